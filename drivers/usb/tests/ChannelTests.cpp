// The byte channel: the short-write ordering rule as the bus sees it, the hand-over words on the kernel path,
// the transfer cut, and what becomes of pending and held requests when the player goes.
#include "DriverTestSupport.h"

namespace drvtest {
namespace {

using drivers::usb::IOCTL_KV_RECONFIGURE;
using playertest::DevicePacket;

// A channel driver with the DCC running behind it.
struct Setup {
    const char* name;
    OsFlavour os;
    const char* device;
    const char16_t* kernelName;
    // True for Kvusb alone: with lockOut set it answers kernel-mode transfers with
    // STATUS_DEVICE_BUSY, and with mediaChanged set it fails one of them. KvMscDrv stores both
    // words and lets the transfers through.
    bool refusesKernelIo;  // lockOut and mediaChanged
};
const Setup kKvusb{"Kvusb", OsFlavour::Win98, "VOLA440u0", u"\\Device\\VOLA440u0", true};
const Setup kVendorInterface{"KvMscDrv", OsFlavour::WinXP, "VOLA440r0", u"\\Device\\VOLA440r0", false};

std::ostream& operator<<(std::ostream& os, const Setup& s) { return os << s.name; }

// Every TEST_P below runs once per Setup on a machine of its own, so no trace, hand-over word or
// held command can leak from one test into the next.
class ChannelTest : public testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        m = std::make_unique<Machine>(GetParam().os);
        if (GetParam().os == OsFlavour::Win98) {
            // On Windows 98 the player starts without firmware and has its DCC downloaded through
            // Kvusb. On XP a bootable mass-storage player needs only to be plugged in.
            player = PlugDccPlayer(*m);
        } else {
            player = MakePlayer(Boot::MassStorage);
            m->Plug(player);
        }
        // Drops the traffic of plugging in and of the download, so that Wire and the reset count
        // see only what the test itself causes.
        m->bus->ClearTrace();
    }
    // The channels and kernel clients are locals of the test body, so they are closed by now. An
    // empty leak report means the drivers gave back everything.
    void TearDown() override { EXPECT_EQ(m->Finish(), ""); }

    std::unique_ptr<Machine> m;
    std::shared_ptr<player::Player> player;
};

// The marker in the first byte tells writes of equal length apart in the trace. The length must be
// at least 1, because data[0] is written without a check.
std::vector<uint8_t> Marked(size_t length, uint8_t marker) {
    std::vector<uint8_t> data(length, 0);
    data[0] = marker;
    return data;
}

// Bulk transactions with the first byte of what went out: "OUT 6:30", "IN 64".
std::vector<std::string> Wire(const Machine& m) {
    std::vector<std::string> r;
    for (const auto& t : m.bus->Trace()) {
        // Control transactions and resets are left out, so a list from here can be compared with
        // the transfers the test issued.
        if (t.kind != usb::TransactionKind::Bulk) continue;
        char line[32];
        if (t.direction == usb::Direction::Out && !t.first.empty()) {
            std::snprintf(line, sizeof line, "OUT %u:%02X", t.length, t.first[0]);
        } else {
            std::snprintf(line, sizeof line, "%s %u", t.direction == usb::Direction::In ? "IN" : "OUT",
                          t.length);
        }
        r.push_back(line);
    }
    return r;
}

// ---------------------------------------------------------------- the ordering rule

struct OrderCase {
    const char* name;
    std::vector<std::string> steps;  // "W6" writes 6 bytes marked 0x30 + step, "R64" reads 64
    // {0, 2, 2} for W6, W6, R64 means that the first write finished at once, while the second,
    // issued at step 1, finished only after the read of step 2 had gone out.
    std::vector<int> doneAtStep;     // the step at whose issue each request completed
    std::vector<DWORD> errors;
    std::vector<std::string> wire;
    bool replyLeft;  // the released command's reply is still unread
};

// Issues each step, pumps, and notes which requests have finished by then. Completion steps,
// errors and the bus trace together show whether a command was sent, held or refused.
TEST_P(ChannelTest, ACommandNeverFollowsACommandDirectlyOnTheWire) {
    // In the first case 6:30 goes out at step 0 and the write marked 31 is held. The read of step
    // 2 fetches the reply to 30, and only then does 6:31 reach the wire. In the last case the
    // write marked 32 fails at step 2 with ERROR_BUSY, since one command is already held, and its
    // marker never shows in the trace.
    const OrderCase cases[] = {
        {"two short writes: the second waits for the read",
         {"W6", "W6", "R64"},
         {0, 2, 2},
         {0, 0, 0},
         {"OUT 6:30", "IN 64", "OUT 6:31"},
         true},
        {"short write, read, short write: nothing is held",
         {"W6", "R64", "W6"},
         {0, 1, 2},
         {0, 0, 0},
         {"OUT 6:30", "IN 64", "OUT 6:32"},
         true},
        {"a long write releases the held command",
         {"W6", "W6", "W100", "R64"},
         {0, 2, 2, 3},
         {0, 0, 0, 0},
         {"OUT 6:30", "OUT 100:32", "OUT 6:31", "IN 64"},
         false},
        {"a third short write finds the slot taken",
         {"W6", "W6", "W6", "R64"},
         {0, 3, 2, 3},
         {0, 0, ERROR_BUSY, 0},
         {"OUT 6:30", "IN 64", "OUT 6:31"},
         true},
    };
    // One channel serves all the cases, so a reply or a held command left by one case would change
    // the timing of the next.
    UserChannel channel(GetParam().device);
    ASSERT_TRUE(channel.IsOpen());
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        m->bus->ClearTrace();
        // The requests keep pointers into their UserOp until they complete. Holding each one
        // through a unique_ptr keeps its address fixed while the vector grows.
        std::vector<std::unique_ptr<UserOp>> ops;
        std::vector<int> doneAt(c.steps.size(), -1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            ops.push_back(std::make_unique<UserOp>());
            // The number follows the letter, so "W100" gives 100.
            const DWORD length = static_cast<DWORD>(std::stoul(c.steps[i].substr(1)));
            if (c.steps[i][0] == 'W') {
                ASSERT_TRUE(channel.Write(*ops[i], Marked(length, static_cast<uint8_t>(0x30 + i))));
            } else {
                ASSERT_TRUE(channel.Read(*ops[i], length));
            }
            // Completion routines run only in an alertable wait. Without this pump no request
            // would be seen as done at the step that finished it.
            UserChannel::Pump();
            for (size_t j = 0; j <= i; ++j) {
                // Only the first sighting is recorded. A request that never finishes keeps its -1,
                // which matters because its error would still read 0 and look like success.
                if (ops[j]->done && doneAt[j] < 0) doneAt[j] = static_cast<int>(i);
            }
        }
        EXPECT_EQ(doneAt, c.doneAtStep);
        std::vector<DWORD> errors;
        for (const auto& op : ops) errors.push_back(op->error);
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(Wire(*m), c.wire);
        // The next case starts with nothing queued and no command in flight.
        if (c.replyLeft) {
            UserOp drain;
            ASSERT_TRUE(channel.Read(drain, 64));
            ASSERT_TRUE(UserChannel::WaitFor(drain));
        }
    }
}

// ---------------------------------------------------------------- the hand-over words

TEST_P(ChannelTest, LockOutRefusesOnlyKernelModeTransfersOfKvusb) {
    // Library and miniport hold the same device open at once. They differ only in the mode their
    // requests come from, and that is what lockOut looks at.
    UserChannel library(GetParam().device);
    KernelClient miniport(GetParam().kernelName);
    library.SetUserData(1, 0);
    const NTSTATUS expected = GetParam().refusesKernelIo ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    KernelOp write = miniport.Run(IRP_MJ_WRITE, 3, DevicePacket(player::dcc::CMD_CHIP_REVISION));
    EXPECT_EQ(write.status, expected);
    KernelOp read = miniport.Run(IRP_MJ_READ, 64);
    EXPECT_EQ(read.status, expected);
    EXPECT_EQ(read.information, GetParam().refusesKernelIo ? 0u : 64u);
    // A refused transfer must not reach the bus at all. Where nothing is refused, the trace holds
    // the miniport's write and its read, which makes two.
    EXPECT_EQ(Wire(*m).size(), GetParam().refusesKernelIo ? 0u : 2u);

    // The same kind of exchange from user mode, with lockOut still set, has to succeed on both
    // drivers.
    UserOp userWrite, userRead;
    ASSERT_TRUE(library.Write(userWrite, DevicePacket(player::dcc::CMD_POWER_STATUS)));
    ASSERT_TRUE(UserChannel::WaitFor(userWrite));
    ASSERT_TRUE(library.Read(userRead, 64));
    ASSERT_TRUE(UserChannel::WaitFor(userRead));
    EXPECT_EQ(userWrite.error, 0u);
    EXPECT_EQ(userRead.error, 0u);
    EXPECT_EQ(userRead.bytes, 64u);

    // Reset and reconfigure: refused to the miniport while the library owns the device, on every driver.
    ULONG_PTR information = 0;
    EXPECT_EQ(miniport.Ioctl(IOCTL_KV_RECONFIGURE, nullptr, 0, nullptr, 0, &information),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(library.Ioctl(IOCTL_KV_RECONFIGURE, nullptr, 0, nullptr, 0), 0u);
    // Clearing lockOut hands the device back, after which the request that was just refused to the
    // miniport succeeds.
    library.SetUserData(0, 0);
    EXPECT_EQ(miniport.Ioctl(IOCTL_KV_RECONFIGURE, nullptr, 0, nullptr, 0, &information), STATUS_SUCCESS);
    // The trace has run since SetUp. Two of the three reconfigure requests were accepted, so two
    // resets are expected, and the refused one must not have added a third.
    int resets = 0;
    for (const auto& t : m->bus->Trace()) resets += t.kind == usb::TransactionKind::Reset ? 1 : 0;
    EXPECT_EQ(resets, 2);
    // SetUserData writes 0 into the spare word, so a 1 read back here comes from the driver and
    // not from the caller.
    EXPECT_EQ(library.GetUserData().spare, 1u) << "configured again after the resets";
}

TEST_P(ChannelTest, MediaChangedFailsExactlyOneKernelModeTransfer) {
    UserChannel library(GetParam().device);
    KernelClient miniport(GetParam().kernelName);
    library.SetUserData(0, 1);
    // The library's own transfers neither fail nor use up the signal.
    UserOp userWrite;
    // A write of 100 bytes goes straight out, as the W100 step of the ordering test shows, so this
    // one needs no read to complete it.
    ASSERT_TRUE(library.Write(userWrite, std::vector<uint8_t>(100, 0)));
    ASSERT_TRUE(UserChannel::WaitFor(userWrite));
    EXPECT_EQ(userWrite.error, 0u);
    EXPECT_EQ(library.GetUserData().mediaChanged, 1u);

    std::vector<NTSTATUS> statuses;
    // Three equal writes show where the signal ends: on Kvusb the first one fails and clears it,
    // and the second and third go through.
    for (int i = 0; i < 3; ++i)
        statuses.push_back(miniport.Run(IRP_MJ_WRITE, 100, std::vector<uint8_t>(100)).status);
    if (GetParam().refusesKernelIo) {
        EXPECT_EQ(statuses,
                  (std::vector<NTSTATUS>{STATUS_GENERIC_NOT_MAPPED, STATUS_SUCCESS, STATUS_SUCCESS}));
        EXPECT_EQ(library.GetUserData().mediaChanged, 0u);
    } else {
        EXPECT_EQ(statuses, (std::vector<NTSTATUS>{STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS}));
        EXPECT_EQ(library.GetUserData().mediaChanged, 1u) << "stored and reported, nothing more";
    }
}

TEST_P(ChannelTest, ATwentyThousandByteReadIsCutToTheMaximumTransfer) {
    UserChannel channel(GetParam().device);
    UserOp command, first, second;
    // 40 pages of 528 bytes: 21120 bytes wait on the IN endpoint.
    ASSERT_TRUE(channel.Write(command, playertest::PagesPacket(player::dcc::CMD_READ_PAGES, 0, 40)));
    ASSERT_TRUE(UserChannel::WaitFor(command));
    ASSERT_TRUE(channel.Read(first, 20000));
    ASSERT_TRUE(UserChannel::WaitFor(first));
    EXPECT_EQ(first.error, 0u);
    // 16896 bytes are 32 whole pages of 528. The request for 20000 succeeds with that shorter
    // count instead of failing.
    EXPECT_EQ(first.bytes, 16896u);
    // The rest comes with the next request (whole packets, no short one to end a longer request).
    ASSERT_TRUE(channel.Read(second, 21120 - 16896));
    ASSERT_TRUE(UserChannel::WaitFor(second));
    EXPECT_EQ(second.bytes, 21120u - 16896u);
}

TEST_P(ChannelTest, ATransferWithoutMemoryFailsAtOnce) {
    KernelClient miniport(GetParam().kernelName);
    UserChannel library(GetParam().device);
    // Only allocations with the drivers' own pool tag fail. Both clients are opened before this,
    // so the failure hits the transfers and not the opens.
    m->kernel->SetPoolFailure(
        [](POOL_TYPE, SIZE_T, ULONG tag) { return tag == drivers::usb::detail::kPoolTag; });
    KernelOp write = miniport.Run(IRP_MJ_WRITE, 100, std::vector<uint8_t>(100));
    EXPECT_EQ(write.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(write.information, 0u);
    UserOp read;
    // The read may fail in the call itself or complete with an error. Either counts, and only a
    // read that completes with error 0 fails the test.
    EXPECT_FALSE(library.Read(read, 64) && UserChannel::WaitFor(read) && read.error == 0);
    // Allocation works again before the clients close and the machine shuts down.
    m->kernel->SetPoolFailure(nullptr);
    EXPECT_TRUE(Wire(*m).empty());
}

// The miniport's completion-driven work sends its transfers at DISPATCH_LEVEL; what would wait is refused.
TEST_P(ChannelTest, KernelPathAtDispatchLevel) {
    KernelClient miniport(GetParam().kernelName);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The request is built before the level is raised, because IoBuildDeviceIoControlRequest may
    // be called only at PASSIVE_LEVEL.
    PIRP reset = IoBuildDeviceIoControlRequest(IOCTL_KV_RECONFIGURE, miniport.Device(), nullptr, 0, nullptr,
                                               0, TRUE, &event, &iosb);
    ASSERT_NE(reset, nullptr);
    KernelOp command, reply;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // Start is used here because it returns without waiting. Run sleeps between its checks, which
    // is not allowed at DISPATCH_LEVEL.
    miniport.Start(IRP_MJ_WRITE, command, 3, DevicePacket(player::dcc::CMD_CHIP_REVISION));
    miniport.Start(IRP_MJ_READ, reply, 64);
    // Reconfiguring would have to wait for the bus, so at this level the driver must turn it down
    // with STATUS_INVALID_DEVICE_STATE.
    IoCallDriver(miniport.Device(), reset);
    // The level has to drop first, since a wait without a timeout is not allowed at
    // DISPATCH_LEVEL.
    KeLowerIrql(irql);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_STATE);
    // Gives the two transfers up to 100 ms of virtual time. A KernelOp starts out as
    // STATUS_PENDING, so one that never finishes fails the status checks below.
    for (int i = 0; i < 100 && !reply.done; ++i) m->scheduler.Sleep(Milliseconds(1));
    EXPECT_EQ(command.status, STATUS_SUCCESS);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(player::dcc::Word(reply.buffer, 0), 0x3400u << 8) << "the chip revision";
}

INSTANTIATE_TEST_SUITE_P(Drivers, ChannelTest, testing::Values(kKvusb, kVendorInterface),
                         [](const auto& info) { return std::string(info.param.name); });

// A blocking open lands between the miniport's command and its reply. The refused read still ends the
// miniport's command, so the library's command goes out at once and its read gets its own reply.
TEST(HandOverTest, ALibraryCommandAfterABlockingOpenGetsItsOwnReply) {
    Machine m(OsFlavour::Win98);
    PlugDccPlayer(m);
    {
        // Both clients live in this inner block so that they are closed before Finish shuts the
        // kernel down.
        KernelClient miniport(u"\\Device\\VOLA440u0");
        UserChannel library("VOLA440u0");
        EXPECT_EQ(miniport.Run(IRP_MJ_WRITE, 3, DevicePacket(player::dcc::CMD_CHIP_REVISION)).status,
                  STATUS_SUCCESS);
        library.SetUserData(1, 0);  // the blocking open
        // The reply to the miniport's command is never fetched from the player by this read, as
        // the driver refuses it before the bus.
        EXPECT_EQ(miniport.Run(IRP_MJ_READ, 64).status, STATUS_DEVICE_BUSY);

        UserOp command, reply;
        ASSERT_TRUE(library.Write(command, DevicePacket(player::dcc::CMD_DEVICE_INFO)));
        // No read has been issued yet, so if the driver still counted the miniport's command as
        // open, this write would be held and stay unfinished.
        UserChannel::Pump();
        EXPECT_TRUE(command.done) << "the library's command is not held";
        ASSERT_TRUE(library.Read(reply, 64));
        ASSERT_TRUE(UserChannel::WaitFor(reply));
        ASSERT_EQ(reply.bytes, 64u);
        EXPECT_EQ(player::dcc::Word(reply.buffer, 0), 3u)
            << "three information records, not the chip revision";
        library.SetUserData(0, 0);
    }
    EXPECT_EQ(m.Finish(), "");
}

// ---------------------------------------------------------------- the player goes

TEST(RemovalTest, PendingReadFailsAndHeldWriteIsCancelledWhenThePlayerIsUnplugged) {
    struct Case {
        const char* name;
        OsFlavour os;
        Boot boot;
        const char* device;
    };
    // Neither the DCC loader nor the boot ROM answers a read.
    const Case cases[] = {
        {"Kvusb, remove only", OsFlavour::Win98, Boot::VendorProtocol, "VOLA440u0"},
        {"KvMp3Rec, surprise removal", OsFlavour::WinXP, Boot::BootRom, "KvMp3RecDevice0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m(c.os);
        // The port is kept because the bus is told by port which player to unplug.
        int port = m.Plug(MakePlayer(c.boot));
        UserOp read, command, held;  // outlive the channel: the requests may still be out when it closes
        UserChannel channel(c.device);
        ASSERT_TRUE(channel.IsOpen());
        // With no reply coming, this read stays pending. It is issued before the writes and has
        // not ended, so it does not release the second command either.
        ASSERT_TRUE(channel.Read(read, 64));
        ASSERT_TRUE(channel.Write(command, Marked(6, 0x30)));
        ASSERT_TRUE(channel.Write(held, Marked(6, 0x31)));
        UserChannel::Pump();
        EXPECT_TRUE(command.done);
        EXPECT_FALSE(read.done);
        EXPECT_FALSE(held.done);

        m.bus->Unplug(port);
        // Settle lets the removal run to its end in the kernel. The pump after it then delivers
        // the completions to this thread.
        m.Settle();
        UserChannel::Pump();
        ASSERT_TRUE(read.done);
        // Any error will do for the read that was on the bus, while the held write, which never
        // got there, must report ERROR_OPERATION_ABORTED.
        EXPECT_NE(read.error, 0u);
        EXPECT_EQ(read.bytes, 0u);
        ASSERT_TRUE(held.done);
        EXPECT_EQ(held.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        UserOp late;
        EXPECT_FALSE(channel.Read(late, 64) && UserChannel::WaitFor(late) && late.error == 0);
        // The handles are closed before the name is looked up, as an open handle can keep a
        // removed device alive.
        channel.Close();
        m.Settle();
        EXPECT_EQ(m.kernel->LookupDevice(std::string("\\Device\\") + c.device), nullptr);
        EXPECT_EQ(m.Finish(), "");
    }
}

TEST(RemovalTest, CancelIoAndCloseEndAHeldWrite) {
    for (bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "CloseHandle" : "CancelIo");
        Machine m(OsFlavour::Win98);
        m.Plug(MakePlayer(Boot::VendorProtocol));
        UserOp command, held;
        UserChannel channel("VOLA440u0");
        ASSERT_TRUE(channel.Write(command, Marked(6, 0x30)));
        ASSERT_TRUE(channel.Write(held, Marked(6, 0x31)));
        UserChannel::Pump();
        EXPECT_FALSE(held.done);
        if (byClose) {
            // Closes only the overlapped handle. The control handle stays open, so the held write
            // has to end with its own handle and not with the last one on the device.
            channel.CloseChannel();
        } else {
            // CancelIo reaches only requests that the calling thread issued on this handle, which
            // holds here because one thread does everything.
            CancelIo(channel.Channel());
        }
        // The abort arrives through the completion routine too, so it is not visible before this
        // alertable wait.
        UserChannel::Pump();
        ASSERT_TRUE(held.done);
        EXPECT_EQ(held.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(Wire(m), std::vector<std::string>{"OUT 6:30"}) << "the cancelled command never went out";
        channel.Close();
        EXPECT_EQ(m.Finish(), "");
    }
}

}  // namespace
}  // namespace drvtest
