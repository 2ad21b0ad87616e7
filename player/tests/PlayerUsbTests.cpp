// The player on the bus: each firmware's descriptors, downloads, commands and disk, seen from the host side
// of the bus model and its trace.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "BulkOnlyTransport.h"
#include "Player.h"
#include "PlayerTestSupport.h"
#include "Scheduler.h"
#include "UsbBus.h"

namespace {

using namespace player;
using namespace playertest;
using sim::Milliseconds;
using sim::VTime;
using usb::TransferStatus;

// Outcome of one bus transfer. While done is false, result holds just its defaults, so check done
// before trusting a status.
struct Done {
    bool done = false;
    usb::TransferResult result;
};

class PlayerUsbTest : public testing::Test {
  protected:
    // Declared first because the bus is built on it and members are destroyed in reverse order, so
    // bus and player go before the scheduler.
    sim::Scheduler s;
    usb::Bus bus{s};
    // Optional so that TearDown can end the test thread's scope before it shuts the scheduler
    // down.
    std::optional<sim::ThreadScope> scope;
    std::shared_ptr<Player> player;
    int port = 0;
    usb::DeviceId id = 0;

    void SetUp() override { scope.emplace(s); }
    void TearDown() override {
        scope.reset();
        s.Shutdown();
    }

    // Copies the size code from the flash into the settings so the two cannot disagree. This has
    // to happen before std::move hands the flash over. The function returns void because
    // ASSERT_TRUE needs that.
    void Make(PlayerSettings settings, std::unique_ptr<NandFlash> flash) {
        settings.flash.sizeCode = flash->Geometry().sizeCode;
        std::string error;
        player = Player::Create(settings, std::move(flash), &error);
        ASSERT_TRUE(player) << error;
    }
    std::unique_ptr<NandFlash> Bootable() {
        auto flash = MakeFlash(4);
        MakeBootable(*flash, 4);
        return flash;
    }
    // Looks up the address the player now has on its port, then selects configuration 1. id is
    // stored before the request because Control sends to it. Each new enumeration needs this
    // again, or later transfers would go to the old address.
    usb::DeviceId Configure() {
        id = bus.DeviceOnPort(port);
        EXPECT_NE(id, 0u);
        std::vector<uint8_t> none;
        EXPECT_EQ(Control({0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}, none).status,
                  TransferStatus::Success);
        return id;
    }
    void Plug() {
        port = bus.Plug(player);
        Configure();
    }
    // Waits for the player to come back under a new address after dropping off the bus.
    bool WaitForReturn(VTime limit = sim::Seconds(2)) {
        // Control and the bulk helpers use id, so the old value is kept here for comparison until
        // Configure replaces it.
        const usb::DeviceId old = id;
        for (VTime waited = 0; waited < limit; waited += Milliseconds(1)) {
            s.Sleep(Milliseconds(1));
            const usb::DeviceId now = bus.DeviceOnPort(port);
            // Zero means nothing is on the port, and the old address means the player has not left
            // yet. Just a different, non-zero address counts as a return.
            if (now != 0 && now != old) {
                Configure();
                return true;
            }
        }
        return false;
    }
    // The callback holds a reference to d, so d has to stay alive until the transfer has completed
    // or been cancelled.
    usb::TransferCompletion Into(Done& d) {
        return [&d](const usb::TransferResult& r) {
            d.done = true;
            d.result = r;
        };
    }
    // Sleeps in 1 ms steps so that simulated time moves on and the transfer can progress. Running
    // into the limit is no failure here; callers look at d.done.
    void Wait(Done& d, VTime limit = sim::Seconds(1)) {
        for (VTime waited = 0; !d.done && waited < limit; waited += Milliseconds(1)) s.Sleep(Milliseconds(1));
    }
    // For an IN request, data is the buffer the reply lands in, sized by the caller to match the
    // setup length; requests without a data stage pass an empty vector.
    usb::TransferResult Control(usb::SetupPacket setup, std::vector<uint8_t>& data) {
        Done d;
        bus.SubmitControl(id, setup, data, Into(d));
        Wait(d);
        return d.result;
    }
    // Fails the test if nothing completes, but hands back a stall as an ordinary result, since
    // some tests expect one.
    usb::TransferResult Out(uint8_t endpoint, std::span<const uint8_t> data) {
        Done d;
        bus.SubmitOut(id, endpoint, data, Into(d));
        Wait(d);
        EXPECT_TRUE(d.done);
        return d.result;
    }
    // An IN transfer; one that gets no answer within `limit` is cancelled (done stays false).
    std::pair<Done, std::vector<uint8_t>> In(uint8_t endpoint, uint32_t length,
                                             VTime limit = sim::Seconds(1)) {
        std::vector<uint8_t> buffer(length);
        Done d;
        const usb::TransferId t = bus.SubmitIn(id, endpoint, buffer, Into(d));
        Wait(d, limit);
        // The sleep lets a completion caused by the cancel arrive while d and buffer still exist.
        // Such a completion would set done, so it is cleared again to keep meaning "no answer".
        if (!d.done) {
            bus.Cancel(t);
            s.Sleep(Milliseconds(1));
            d.done = false;
        }
        // Cuts the buffer to the bytes that arrived, so callers recognise a short read by the
        // vector's size.
        buffer.resize(d.result.length);
        return {d, buffer};
    }
    // One command and its reply on the vendor endpoints. length is the most the reply may take; a
    // shorter reply gives a shorter vector.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& packet, uint32_t length = 64) {
        EXPECT_EQ(Out(kVendorOutEndpoint, packet).status, TransferStatus::Success);
        auto [d, reply] = In(kVendorInEndpoint, length);
        EXPECT_TRUE(d.done);
        EXPECT_EQ(d.result.status, TransferStatus::Success);
        return reply;
    }
    // Sends an image as the host's loaders do: whole pieces, a pause between them.
    void Download(std::span<const uint8_t> image, size_t piece, VTime pause) {
        for (size_t at = 0; at < image.size(); at += piece) {
            // The last piece is whatever remains; without the min, subspan would reach past the
            // end of the image. A piece that arrives counts as Success even if the image is later
            // refused.
            EXPECT_EQ(Out(kVendorOutEndpoint, image.subspan(at, std::min(piece, image.size() - at))).status,
                      TransferStatus::Success);
            s.Sleep(pause);
        }
    }
    // Looks the device up by the current id on each call. Fetch it again after a re-enumeration
    // instead of keeping the reference.
    const usb::EnumeratedDevice& Device() { return *bus.Find(id); }
    const usb::ConfigurationLayout& Layout() { return Device().layouts.at(0); }
    // Counts over the whole trace, so an earlier unplug or firmware restart in the same test is
    // included.
    size_t Detaches() const {
        return static_cast<size_t>(
            std::count_if(bus.Trace().begin(), bus.Trace().end(),
                          [](const usb::Transaction& t) { return t.kind == usb::TransactionKind::Detach; }));
    }
};

// ---- identity and personalities

struct PersonalityCase {
    // Becomes part of the test's name, so it has to be unique and made of characters gtest accepts
    // there.
    const char* name;
    // False leaves the flash as MakeFlash returns it, with no firmware to start, so the boot ROM
    // stays in charge.
    bool bootable;
    bool playHeld;
    Personality personality;
    uint32_t chip;
    Firmware firmware;
    uint16_t bcdDevice;
    std::vector<std::array<uint8_t, 3>> interfaces;  // class, subclass, protocol
    // One list per interface, in the same order as interfaces.
    std::vector<std::vector<uint8_t>> endpoints;
};

class PlayerPersonality : public PlayerUsbTest, public testing::WithParamInterface<PersonalityCase> {};

// Boots with the case's flash, key and personality, then compares the running firmware and its
// descriptors with the expected ones.
TEST_P(PlayerPersonality, EnumeratesAsItBooted) {
    const PersonalityCase& c = GetParam();
    PlayerSettings settings;
    settings.chip = c.chip;
    settings.playHeld = c.playHeld;
    settings.personality = c.personality;
    Make(settings, c.bootable ? Bootable() : MakeFlash(4));
    Plug();
    EXPECT_EQ(player->Running(), c.firmware);
    const USB_DEVICE_DESCRIPTOR& d = Device().descriptor;
    EXPECT_EQ(d.idVendor, 0x066F);
    // The chip is a decimal number, while the product ID shows the same digits in hex: decimal
    // 3410 would be 0x0D52, hence the explicit mapping.
    EXPECT_EQ(d.idProduct, c.chip == 3410 ? 0x3410 : 0x3400);
    EXPECT_EQ(d.bcdDevice, c.bcdDevice);
    // An assertion that stops the test, because the loop below indexes both lists with the same i.
    ASSERT_EQ(Layout().interfaces.size(), c.interfaces.size());
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
        const usb::InterfaceLayout& in = Layout().interfaces[i];
        EXPECT_EQ(in.number, i);
        EXPECT_EQ((std::array<uint8_t, 3>{in.interfaceClass, in.interfaceSubClass, in.interfaceProtocol}),
                  c.interfaces[i]);
        // Gathered in descriptor order, so the comparison below checks the order of the endpoints
        // as well as their addresses.
        std::vector<uint8_t> addresses;
        for (const auto& e : in.endpoints) {
            addresses.push_back(e.address);
            EXPECT_EQ(e.attributes & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_BULK);
            EXPECT_EQ(e.maxPacketSize, 64);
        }
        EXPECT_EQ(addresses, c.endpoints[i]);  // OUT first, then IN
    }
}

// Class 0xFF is vendor-specific. Subclass 0 is what the boot ROM and the DCC loader show; subclass
// 1 below is shown once the DCC itself answers.
const std::array<uint8_t, 3> kVendor0 = {0xFF, 0, 0};
const std::array<uint8_t, 3> kVendor1 = {0xFF, 1, 0};
// Mass storage class, SCSI command set, Bulk-Only Transport.
const std::array<uint8_t, 3> kBulkOnly = {0x08, 0x06, 0x50};
// Bit 7 of an endpoint address is the direction: 0x01 is endpoint 1 OUT, 0x82 is endpoint 2 IN.
const std::vector<uint8_t> kVendorEndpoints = {0x01, 0x82};

// The play-held case has bootable flash and the mass-storage personality, yet expects the boot
// ROM: the key wins over both.
INSTANTIATE_TEST_SUITE_P(Boot, PlayerPersonality,
                         testing::Values(PersonalityCase{"FreshFlashStartsTheBootRom",
                                                         false,
                                                         false,
                                                         Personality::VendorProtocol,
                                                         3400,
                                                         Firmware::BootRom,
                                                         0x0000,
                                                         {kVendor0},
                                                         {kVendorEndpoints}},
                                         PersonalityCase{"PlayHeldStartsTheBootRom",
                                                         true,
                                                         true,
                                                         Personality::MassStorage,
                                                         3410,
                                                         Firmware::BootRom,
                                                         0x0000,
                                                         {kVendor0},
                                                         {kVendorEndpoints}},
                                         PersonalityCase{"VendorProtocolBeforeTheDcc",
                                                         true,
                                                         false,
                                                         Personality::VendorProtocol,
                                                         3410,
                                                         Firmware::DccLoader,
                                                         0x0100,
                                                         {kVendor0},
                                                         {kVendorEndpoints}},
                                         PersonalityCase{"MassStorageIsComposite",
                                                         true,
                                                         false,
                                                         Personality::MassStorage,
                                                         3400,
                                                         Firmware::MassStorage,
                                                         0x0100,
                                                         {kBulkOnly, kVendor1},
                                                         {{0x03, 0x84}, kVendorEndpoints}}),
                         [](const testing::TestParamInfo<PersonalityCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the boot ROM

TEST_F(PlayerUsbTest, BootRomTakesAGoodRecoveryImageOfTwoWholePieces) {
    Make({}, MakeFlash(4));
    Plug();
    ASSERT_EQ(player->Running(), Firmware::BootRom);
    // The boot ROM answers no IN request.
    EXPECT_FALSE(In(kVendorInEndpoint, 64, Milliseconds(50)).first.done);

    Download(FramedImage(8192), kRecoveryPieceSize, Milliseconds(250));
    ASSERT_TRUE(WaitForReturn());
    EXPECT_EQ(player->Running(), Firmware::DccFromMemory);
    EXPECT_EQ(Device().descriptor.bcdDevice, kDccFromMemoryBcdDevice);
    ASSERT_EQ(Layout().interfaces.size(), 1u);
    EXPECT_EQ(Layout().interfaces[0].interfaceSubClass, 1);
    EXPECT_EQ(Word(Ask(DevicePacket(dcc::CMD_DEVICE_INFO)), 0), 3u);
    // It runs from memory: the next power-on finds the flash as it was.
    bus.Unplug(port);
    s.Sleep(Milliseconds(1));
    Plug();
    EXPECT_EQ(player->Running(), Firmware::BootRom);
    // One count for each plug. The restart into the downloaded DCC dropped off the bus too, but
    // was no power-on.
    EXPECT_EQ(player->PowerOnCount(), 2u);
}

TEST_F(PlayerUsbTest, BootRomRefusesAnImageWithOneWrongBit) {
    Make({}, MakeFlash(4));
    Plug();
    auto image = FramedImage(10000);
    // Flips a single bit well inside the image and leaves its length unchanged, so the refusal
    // must come from checking the content.
    image[6000] ^= 0x04;
    Download(image, kRecoveryPieceSize, Milliseconds(250));
    // Time in which a wrongly accepted image would have restarted the player under a new address.
    s.Sleep(sim::Seconds(1));
    EXPECT_EQ(bus.DeviceOnPort(port), id);  // never left the bus
    EXPECT_EQ(player->Running(), Firmware::BootRom);
    EXPECT_EQ(player->Download().LastRefusal(), DownloadRefusal::BadImage);
    // The host may try again.
    Download(FramedImage(10000), kRecoveryPieceSize, Milliseconds(250));
    // No replug in between: the refused bytes must not be left over in front of the second image.
    ASSERT_TRUE(WaitForReturn());
    EXPECT_EQ(player->Running(), Firmware::DccFromMemory);
}

// ---- the vendor protocol

TEST_F(PlayerUsbTest, DccDownloadStartsTheDccWithSubclassOne) {
    Make({}, Bootable());
    Plug();
    ASSERT_EQ(player->Running(), Firmware::DccLoader);
    // Before the download, packets go unanswered.
    EXPECT_EQ(Out(kVendorOutEndpoint, DevicePacket(dcc::CMD_DEVICE_INFO)).status, TransferStatus::Success);
    EXPECT_FALSE(In(kVendorInEndpoint, 64, Milliseconds(50)).first.done);

    Download(FramedImage(40000), kDccPieceSize, 0);
    ASSERT_TRUE(WaitForReturn());
    EXPECT_EQ(player->Running(), Firmware::Dcc);
    // The revision tells the two routes to a DCC apart: one started through the boot ROM reports
    // kDccFromMemoryBcdDevice instead.
    EXPECT_EQ(Device().descriptor.bcdDevice, 0x0100);
    EXPECT_EQ(Layout().interfaces[0].interfaceSubClass, 1);

    // Commands answer; a refused one answers too and leaves the channel working.
    const auto info = Ask(FlashPacket(dcc::CMD_FLASH_INFO, 6));
    EXPECT_EQ(info[3], kMakerSamsung);
    EXPECT_EQ(info[4], 0x73);
    const auto refused = Ask(FlashPacket(dcc::CMD_FLASH_INFO, 6, 0x100));
    EXPECT_EQ(Word(refused, 0), static_cast<uint32_t>(dcc::ReplyStatus::BadPacket));
    const auto data = StoredPages(32, 4);
    // A write is two OUT transfers, the packet and then the pages. Each page travels with its
    // spare bytes: 32 * (512 + 16) = 16896, the length read back below.
    EXPECT_EQ(Out(kVendorOutEndpoint, PagesPacket(dcc::CMD_WRITE_PAGES, 64 * 32, 32)).status,
              TransferStatus::Success);
    EXPECT_EQ(Out(kVendorOutEndpoint, data).status, TransferStatus::Success);
    EXPECT_EQ(Ask(PagesPacket(dcc::CMD_READ_PAGES, 64 * 32, 32), 16896), data);
    // The reply waits for the flash: 32 page reads at least after the packet.
    const usb::Transaction& packet = bus.Trace()[bus.Trace().size() - 2];
    // Relies on the read's packet and its reply being the last two entries in the trace, so no
    // other transfer may come between that Ask and this check.
    const usb::Transaction& reply = bus.Trace().back();
    EXPECT_GE(reply.start - packet.time, 32 * player->Flash().Timing().pageRead);
}

// ---- the mass-storage firmware

class MassStorageTest : public PlayerUsbTest {
  protected:
    // Tag of the newest command. Csw compares against it, so read each command's status before
    // building the next wrapper.
    uint32_t tag = 0;
    // The base SetUp comes first because plugging and configuring sleep on the scheduler and need
    // its thread scope.
    void SetUp() override {
        PlayerUsbTest::SetUp();
        PlayerSettings settings;
        settings.personality = Personality::MassStorage;
        Make(settings, Bootable());
        Plug();
        ASSERT_EQ(player->Running(), Firmware::MassStorage);
    }
    // length is what the host announces, separate from any length inside cdb. Tests let the two
    // differ to provoke short reads and phase errors.
    std::vector<uint8_t> Cbw(uint32_t length, bool in, std::vector<uint8_t> cdb) {
        // Zeroed so that the LUN and the command bytes beyond cdb go out as zero.
        CommandBlockWrapper cbw{};
        cbw.signature = kCbwSignature;
        cbw.tag = ++tag;
        cbw.dataTransferLength = length;
        cbw.flags = in ? 0x80 : 0;
        cbw.cbLength = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.cb);
        std::vector<uint8_t> bytes(kCbwLength);
        // Copies kCbwLength bytes rather than sizeof, so the wire length does not depend on
        // padding at the end of the struct.
        std::memcpy(bytes.data(), &cbw, kCbwLength);
        return bytes;
    }
    // The status stage as a host runs it: a stalled read of it is retried once after clearing the halt.
    std::optional<CommandStatusWrapper> Csw() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto [d, bytes] = In(kStorageInEndpoint, kCswLength);
            // The device halts the IN endpoint after sending less data than announced, and the
            // status waits behind that halt. A second stall ends the loop with no status.
            if (d.result.status == TransferStatus::Stall) {
                ClearHalt(kStorageInEndpoint);
                continue;
            }
            if (!d.done || bytes.size() != kCswLength) return std::nullopt;
            CommandStatusWrapper csw;
            std::memcpy(&csw, bytes.data(), kCswLength);
            EXPECT_EQ(csw.tag, tag);
            return csw;
        }
        return std::nullopt;
    }
    uint8_t Status() {
        const auto csw = Csw();
        // 0xFF stands for "no valid status"; the transport defines just 0, 1 and 2, so it cannot
        // be mistaken for one.
        return csw ? csw->status : 0xFF;
    }
    // A standard request to an endpoint (0x02), with the endpoint's address as the index.
    void ClearHalt(uint8_t endpoint) {
        std::vector<uint8_t> none;
        EXPECT_EQ(
            Control({0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, endpoint, 0}, none).status,
            TransferStatus::Success);
    }
    // The class reset goes first and the halts are cleared after it. After an invalid wrapper,
    // clearing a halt without the reset just leads to the next stall.
    void ResetRecovery() {
        std::vector<uint8_t> none;
        EXPECT_EQ(Control({0x21, kBulkOnlyReset, 0, 0, 0}, none).status, TransferStatus::Success);
        ClearHalt(kStorageInEndpoint);
        ClearHalt(kStorageOutEndpoint);
    }
    // This command has no data stage, so the status follows at once: 0 for ready, 1 for failed
    // with the reason left in the sense data.
    uint8_t TestUnitReady() {
        EXPECT_EQ(Out(kStorageOutEndpoint, Cbw(0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0})).status,
                  TransferStatus::Success);
        return Status();
    }
};

TEST_F(MassStorageTest, GoodCommandShortReadPhaseErrorAndResetRecovery) {
    // Filled with a non-zero value so that the zero checked below must have come from the device.
    std::vector<uint8_t> lun(1, 0xEE);
    EXPECT_EQ(Control({0xA1, kGetMaxLun, 0, 0, 1}, lun).status, TransferStatus::Success);
    EXPECT_EQ(lun[0], 0);

    // Good command: INQUIRY of exactly its length.
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(56, true, {SCSIOP_INQUIRY, 0, 0, 0, 56, 0})).status,
              TransferStatus::Success);
    auto [inquiry, bytes] = In(kStorageInEndpoint, 56);
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 32), "ZOLTA   OLA 440 Player  ");
    EXPECT_EQ(bytes[41] << 8 | bytes[42], 16);
    auto csw = Csw();
    ASSERT_TRUE(csw);
    EXPECT_EQ(csw->status, 0);
    EXPECT_EQ(csw->dataResidue, 0u);

    // Short read: the host allows 96 bytes, the device has 56, then stalls; the status tells the residue.
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(96, true, {SCSIOP_INQUIRY, 0, 0, 0, 96, 0})).status,
              TransferStatus::Success);
    auto [shortRead, data] = In(kStorageInEndpoint, 96);
    EXPECT_EQ(data.size(), 56u);
    csw = Csw();
    ASSERT_TRUE(csw);
    EXPECT_EQ(csw->status, 0);
    // The 96 bytes announced less the 56 sent leave 40. Csw met the stall on its first read and
    // got this status on its second.
    EXPECT_EQ(csw->dataResidue, 40u);

    // Phase error: the host expects less than the command reads.
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(512, true, {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 2, 0})).status,
              TransferStatus::Success);
    EXPECT_EQ(In(kStorageInEndpoint, 512).second.size(), 512u);
    csw = Csw();
    ASSERT_TRUE(csw);
    EXPECT_EQ(csw->status, static_cast<uint8_t>(CswStatus::PhaseError));
    ResetRecovery();
    EXPECT_EQ(TestUnitReady(), 0);

    // An invalid CBW halts both endpoints; clearing the halts is not enough, a reset is.
    auto bad = Cbw(0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    // Spoils the last byte of the signature while the length stays right, so the signature alone
    // makes the wrapper invalid.
    bad[3] = 0;
    EXPECT_EQ(Out(kStorageOutEndpoint, bad).status, TransferStatus::Stall);
    EXPECT_EQ(In(kStorageInEndpoint, 13).first.result.status, TransferStatus::Stall);
    ClearHalt(kStorageOutEndpoint);
    EXPECT_EQ(Out(kStorageOutEndpoint, Cbw(0, false, {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0})).status,
              TransferStatus::Stall);
    ResetRecovery();
    EXPECT_EQ(TestUnitReady(), 0);
}

TEST_F(MassStorageTest, VendorRequestZeroSwitchesToTheVendorProtocol) {
    // The vendor interface runs the DCC next to the disk.
    EXPECT_EQ(Word(Ask(DevicePacket(dcc::CMD_DEVICE_INFO)), 0), 3u);
    std::vector<uint8_t> none;
    // The request itself has to complete with Success; the player leaves the bus after that, not
    // in the middle of the request.
    EXPECT_EQ(Control({0x60, kSwitchToVendorRequest, 0, 0, 0}, none).status, TransferStatus::Success);
    ASSERT_TRUE(WaitForReturn());
    EXPECT_EQ(player->Running(), Firmware::DccLoader);
    ASSERT_EQ(Layout().interfaces.size(), 1u);
    EXPECT_EQ(Layout().interfaces[0].interfaceClass, 0xFF);
    EXPECT_EQ(Layout().interfaces[0].interfaceSubClass, 0);
}

// While the vendor interface writes the flash, the disk has no medium; once the vendor side has been quiet
// for two seconds, the disk reports one medium change and is ready again.
TEST_F(MassStorageTest, VendorFlashWritesHoldTheDiskThenReportAMediumChange) {
    // Expects a failed status and then fetches the reason. Passing TestUnitReady() as the argument
    // makes it run before REQUEST SENSE. Bytes 2, 12 and 13 are the sense key and its two
    // qualifiers; a reply of the wrong size gives a triple of 0xFF that fails the comparison.
    auto senseAfter = [&](uint8_t status) {
        EXPECT_EQ(status, 1);
        EXPECT_EQ(Out(kStorageOutEndpoint, Cbw(18, true, {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0})).status,
                  TransferStatus::Success);
        auto [d, bytes] = In(kStorageInEndpoint, 18);
        EXPECT_EQ(Status(), 0);
        return bytes.size() == 18 ? Sense{bytes[2], bytes[12], bytes[13]} : Sense{0xFF, 0xFF, 0xFF};
    };
    EXPECT_EQ(TestUnitReady(), 0);
    const uint32_t pagesPerBlock = player->Flash().Geometry().pagesPerBlock;
    EXPECT_EQ(Word(Ask(ErasePacket(200, pagesPerBlock)), 0), 0u);
    EXPECT_EQ(senseAfter(TestUnitReady()), kSenseMediumNotPresent);
    s.Sleep(sim::Milliseconds(1500));
    // Restarts the quiet time. The next check comes about 3 s after the first erase but 1.5 s
    // after this one, so the disk must still be held; 600 ms later it is 2.1 s and the medium is
    // back.
    EXPECT_EQ(Word(Ask(ErasePacket(201, pagesPerBlock)), 0), 0u);
    s.Sleep(sim::Milliseconds(1500));
    EXPECT_EQ(senseAfter(TestUnitReady()), kSenseMediumNotPresent) << "quiet for less than two seconds";
    s.Sleep(sim::Milliseconds(600));
    EXPECT_EQ(senseAfter(TestUnitReady()), kSenseMediumChanged);
    // The change is reported once: fetching its sense data clears it.
    EXPECT_EQ(TestUnitReady(), 0);
}

// A power cut while a block is being written drops the player off the bus at once; plugged in again, it
// boots from its flash and the disk holds one whole version of the block.
TEST_F(MassStorageTest, PowerCutDuringABlockWriteAndReplug) {
    std::vector<uint8_t> oldData(32 * 512), newData(32 * 512);
    for (size_t i = 0; i < oldData.size(); ++i) {
        oldData[i] = static_cast<uint8_t>(i * 7);
        // The two patterns differ at each byte: they would match where 4 * i + 1 is a multiple of
        // 256, and that sum is odd. A mix of old and new data therefore cannot pass as either
        // version.
        newData[i] = static_cast<uint8_t>(i * 11 + 1);
    }
    // Bytes 2 to 5 are the start sector, 64, and bytes 7 and 8 the count, 32, both big-endian.
    // With 32 sectors to a block, 64 / 32 gives block 2.
    const std::vector<uint8_t> write = {SCSIOP_WRITE, 0, 0, 0, 0, 64, 0, 0, 32, 0};  // logical block 2
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(16384, false, write)).status, TransferStatus::Success);
    ASSERT_EQ(Out(kStorageOutEndpoint, oldData).status, TransferStatus::Success);
    ASSERT_EQ(Status(), 0);

    NandFaultPlan faults;
    faults.seed = 9;
    // Operations are counted from SetFaults on: the first is the new block's erase, so the 12th is
    // its 11th page program.
    faults.powerCutAt = 12;  // the 11th page of the new block
    ASSERT_TRUE(player->Flash().SetFaults(faults));
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(16384, false, write)).status, TransferStatus::Success);
    std::vector<uint8_t> status(kCswLength);
    Done pendingStatus;
    // Submitted before the data so that it is still waiting when the power goes; it has to end
    // with DeviceGone rather than hang.
    bus.SubmitIn(id, kStorageInEndpoint, status, Into(pendingStatus));
    // The result is not checked, because the power may go while this transfer is still running.
    Out(kStorageOutEndpoint, newData);
    s.Sleep(Milliseconds(2));
    EXPECT_FALSE(player->Powered());
    EXPECT_EQ(bus.DeviceOnPort(port), 0u);
    EXPECT_EQ(Detaches(), 1u);
    ASSERT_TRUE(pendingStatus.done);
    EXPECT_EQ(pendingStatus.result.status, TransferStatus::DeviceGone);
    s.Sleep(sim::Seconds(1));
    EXPECT_EQ(bus.DeviceOnPort(port), 0u);  // power comes back only with a plug

    // Cleared before the plug so that the boot and the read back run without injected faults.
    player->Flash().SetFaults({});
    Plug();
    EXPECT_EQ(player->PowerOnCount(), 2u);
    ASSERT_EQ(player->Running(), Firmware::MassStorage);
    EXPECT_EQ(TestUnitReady(), 0);
    ASSERT_EQ(Out(kStorageOutEndpoint, Cbw(16384, true, {SCSIOP_READ, 0, 0, 0, 0, 64, 0, 0, 32, 0})).status,
              TransferStatus::Success);
    // The cut came at page 11 of 32, so the new copy was incomplete and the old block, not yet
    // erased, still counts.
    EXPECT_EQ(In(kStorageInEndpoint, 16384).second, oldData);
    EXPECT_EQ(Status(), 0);
}

}  // namespace
