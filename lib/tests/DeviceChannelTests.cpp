// The device channel against a scripted player: names, opens and closes, I/O controls, transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "CommandPackets.h"
#include "DeviceChannel.h"
#include "ScriptedPlayer.h"

// Found by the comparisons inside GoogleTest, so it lives beside the record.
static bool operator==(const _USER_DATA& a, const _USER_DATA& b) {
    // Compares raw bytes, so two records are equal only if every byte of the structure matches. A
    // failing comparison does not say which field differs.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace kvmp3::testing {
namespace {

using win32::OsFlavour;

// The copy is bounded by the smaller of the two sizes. An input shorter than the record leaves the
// remaining fields zero instead of reading past its end, and a longer one is cut.
_USER_DATA RecordOf(const Bytes& input) {
    _USER_DATA u{};
    std::memcpy(&u, input.data(), std::min(input.size(), sizeof u));
    return u;
}

// Keeps the order in which the player received the requests. Comparing the result with a literal
// vector therefore checks count and sequence at once, so an extra or swapped request fails the
// test.
std::vector<DWORD> CodesOf(const ScriptedPlayer& player) {
    std::vector<DWORD> codes;
    for (const auto& c : player.controls) codes.push_back(c.code);
    return codes;
}

// ---------------------------------------------------------------- names and opens

TEST(DeviceNames, FollowTheOperatingSystemAndTheMode) {
    struct Case {
        OsFlavour os;
        DEVICE_STATUS mode;
        char instance;
        const char* expected;
    };
    // The mode outranks the operating system: in recovery mode all three systems share one name
    // stem. Otherwise Win95 and Win98 take the "u" stem, and WinMe, Win2000 and WinXP the "r"
    // stem. The instance is a number despite its char type and is appended in decimal without
    // padding, so 12 gives "VOLA440r12".
    const Case cases[] = {
        {OsFlavour::Win95, DEVICE_STATUS_NORMAL, 0, "VOLA440u0"},
        {OsFlavour::Win98, DEVICE_STATUS_UNAVAILABLE, 3, "VOLA440u3"},
        {OsFlavour::WinMe, DEVICE_STATUS_NORMAL, 0, "VOLA440r0"},
        {OsFlavour::Win2000, DEVICE_STATUS_NO_ANSWER, 12, "VOLA440r12"},
        {OsFlavour::WinXP, DEVICE_STATUS_NORMAL, 0, "VOLA440r0"},
        {OsFlavour::Win98, DEVICE_STATUS_RECOVERY, 0, "KvMp3RecDevice0"},
        {OsFlavour::WinMe, DEVICE_STATUS_RECOVERY, 0, "KvMp3RecDevice0"},
        {OsFlavour::WinXP, DEVICE_STATUS_RECOVERY, 1, "KvMp3RecDevice1"},
    };
    // Each row needs its own bench, because the flavour is set at construction and the list of
    // asked names grows with every open. An open by instance must ask for exactly one name, with
    // no search around it.
    for (const Case& c : cases) {
        Bench bench(c.os);
        bench.Plug(c.expected);
        EXPECT_TRUE(KvMp3DDOpenDriverNoBlock(c.instance, 0, c.mode)) << c.expected;
        EXPECT_EQ(bench.asked, std::vector<std::string>{c.expected});
        EXPECT_TRUE(KvMp3DDCloseDriver());
    }
}

TEST(DeviceNames, RecoveryScanStartsAtInstanceZeroEvenOnWindows98) {
    Bench bench(OsFlavour::Win98);
    // Both names are plugged, so either would open. The single entry in the list of asked names is
    // what shows that the recovery scan began at number 0 and never tried the ordinary name.
    bench.Plug("KvMp3RecDevice0");
    bench.Plug("VOLA440u0");
    EXPECT_TRUE(KvMp3OpenDriverNoBlockEx(DEVICE_STATUS_RECOVERY));
    EXPECT_EQ(bench.asked, std::vector<std::string>{"KvMp3RecDevice0"});
    EXPECT_TRUE(KvMp3CloseDriver());
}

TEST(DeviceOpen, ScanKeepsTheFirstInstanceThatOpens) {
    Bench bench;
    bench.Plug("VOLA440r7");
    bench.Plug("VOLA440r9");
    EXPECT_TRUE(KvMp3OpenDriverNoBlockEx(DEVICE_STATUS_UNAVAILABLE));
    // Instances 0 to 7 make eight names. The scan stops at the first success, so the player
    // plugged at 9 is never asked for. The size is asserted first because front and back need a
    // list that is not empty.
    ASSERT_EQ(bench.asked.size(), 8u);
    EXPECT_EQ(bench.asked.front(), "VOLA440r0");
    EXPECT_EQ(bench.asked.back(), "VOLA440r7");
    EXPECT_TRUE(KvMp3CloseDriver());
}

TEST(DeviceOpen, NoDeviceKeepsNothing) {
    Bench bench;
    auto& process = *bench.System().process;
    // Taken before the first open attempt, as the baseline that the counts after the failed opens
    // must return to.
    const size_t handles = process.Handles().Count();
    const size_t pages = process.LivePageAllocations();

    EXPECT_FALSE(KvMp3OpenDriver(DEVICE_STATUS_NORMAL));
    // With nothing plugged the scan runs through instances 0 to 99, a hundred names, and then
    // gives up. The open with a fixed instance adds only its own name, which makes 101.
    ASSERT_EQ(bench.asked.size(), 100u);
    EXPECT_EQ(bench.asked.back(), "VOLA440r99");
    EXPECT_FALSE(KvMp3OpenDriverEx(5, DEVICE_STATUS_NORMAL));
    EXPECT_EQ(bench.asked.back(), "VOLA440r5");
    EXPECT_EQ(bench.asked.size(), 101u);

    EXPECT_EQ(process.Handles().Count(), handles);
    EXPECT_EQ(process.LivePageAllocations(), pages);
    // A failed open must not leave the operation lock initialised, since no successful close would
    // follow to delete it. The write and both closes below must also fail while no channel is
    // open.
    EXPECT_FALSE(bench.State().operationLockLive);
    BYTE packet[3] = {0x0A, 0, 0};
    EXPECT_FALSE(KvMp3DDWrite(packet, 3));
    EXPECT_FALSE(KvMp3CloseDriver());
    EXPECT_FALSE(KvMp3DDCloseDriver());
}

TEST(DeviceOpen, BlockingOpensTakeTheDeviceOverAndTheCloseGivesItBack) {
    struct Case {
        const char* name;
        std::function<BOOL()> open;
        std::function<BOOL()> close;
        bool takesOver;
    };
    // The lambdas bind the differing parameters so that all six opens fit one signature. Each row
    // closes through the layer it opened with. The three opens with NoBlock in their name are the
    // ones that must not take the device over.
    const Case cases[] = {
        {"KvMp3OpenDriver", [] { return KvMp3OpenDriver(DEVICE_STATUS_UNAVAILABLE); }, KvMp3CloseDriver,
         true},
        {"KvMp3OpenDriverEx", [] { return KvMp3OpenDriverEx(0, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3CloseDriver, true},
        {"KvMp3DDOpenDriver", [] { return KvMp3DDOpenDriver(0, 1, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3DDCloseDriver, true},
        {"KvMp3OpenDriverNoBlock", [] { return KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3CloseDriver, false},
        {"KvMp3OpenDriverNoBlockEx", [] { return KvMp3OpenDriverNoBlockEx(DEVICE_STATUS_UNAVAILABLE); },
         KvMp3CloseDriver, false},
        {"KvMp3DDOpenDriverNoBlock", [] { return KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3DDCloseDriver, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        // The record starts with values that differ from the ones a take-over sends, so a record
        // merely copied from the player would not pass the checks below.
        player->userData = {0, 1, 0, 0x77};
        auto& process = *bench.System().process;
        const size_t handles = process.Handles().Count();
        const size_t pages = process.LivePageAllocations();

        ASSERT_TRUE(c.open());
        if (c.takesOver) {
            // A take-over is a single 0x222004 with no read before it. The record it sends is
            // therefore built afresh: mediaChanged goes out as 0 although the player holds 1.
            ASSERT_EQ(CodesOf(*player), std::vector<DWORD>{0x222004});
            const _USER_DATA sent = RecordOf(player->controls[0].input);
            EXPECT_EQ(sent.lockOut, 1u);
            EXPECT_EQ(sent.mediaChanged, 0u);
            EXPECT_EQ(sent.removalAllowed, 1u);
        } else {
            EXPECT_TRUE(player->controls.empty());
        }

        // The close writes back what it read, with only lockOut cleared.
        player->userData.mediaChanged = 1;
        // The player's record is changed after the open, so a close that reused the values sent by
        // the open would write back the wrong ones. Clearing the list of controls separates the
        // requests of the close from those of the open.
        player->userData.removalAllowed = 0;
        player->userData.spare = 0x77;
        player->controls.clear();
        EXPECT_TRUE(c.close());
        if (c.takesOver) {
            // Read first, then write: the write carries the other fields just read. Without a
            // take-over lockOut is already 0 in the player's record, and the close is expected to
            // stop after the read.
            ASSERT_EQ(CodesOf(*player), (std::vector<DWORD>{0x222000, 0x222004}));
            EXPECT_EQ(RecordOf(player->controls[1].input), (_USER_DATA{0, 1, 0, 0x77}));
        } else {
            EXPECT_EQ(CodesOf(*player), std::vector<DWORD>{0x222000});
        }
        // Open and close must balance in both the handle count and the page count, whichever way
        // the device was opened.
        EXPECT_EQ(process.Handles().Count(), handles);
        EXPECT_EQ(process.LivePageAllocations(), pages);
    }
}

TEST(DeviceOpen, ARefusedTakeOverStillOpens) {
    Bench bench;
    auto player = bench.Plug("VOLA440r0");
    // Only the request that writes the record fails. The open must still report success, and the
    // write that follows shows that the channel can really be used and that the result is not just
    // a return value.
    player->failingControls = {0x222004};
    EXPECT_TRUE(KvMp3OpenDriver(DEVICE_STATUS_UNAVAILABLE));
    BYTE packet[3] = {0x0A, 0, 0};
    EXPECT_TRUE(KvMp3DDWrite(packet, 3));
    EXPECT_TRUE(KvMp3CloseDriver());
}

TEST(OperationLock, LivesFromALockedOpenToASuccessfulLockedClose) {
    Bench bench;
    bench.Plug("VOLA440r0");
    // The raw layer neither creates nor needs the operation lock, so it stays dead through a raw
    // open and close.
    ASSERT_TRUE(KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE));
    EXPECT_FALSE(bench.State().operationLockLive);
    ASSERT_TRUE(KvMp3DDCloseDriver());

    // Mixes the layers on purpose. The library open creates the lock, and the raw close then
    // removes the handle without touching the lock. The library close that follows finds no
    // handle, and a failed close must not delete the lock.
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
    EXPECT_TRUE(bench.State().operationLockLive);
    ASSERT_TRUE(KvMp3DDCloseDriver());
    EXPECT_FALSE(KvMp3CloseDriver());  // no handle: fails and keeps the lock
    EXPECT_TRUE(bench.State().operationLockLive);

    // This open finds the lock still live from the previous round and must cope with that. The
    // successful library close is what finally ends it.
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
    EXPECT_TRUE(KvMp3CloseDriver());
    EXPECT_FALSE(bench.State().operationLockLive);
}

// Thread body that keeps the operation lock busy for 500 ms. The parameter must point to a state
// whose lock is already initialised and which outlives the thread, so the caller waits for the
// thread before moving on.
DWORD WINAPI HoldOperationLock(LPVOID parameter) {
    auto* state = static_cast<LibraryState*>(parameter);
    EnterCriticalSection(&state->operationLock);
    Sleep(500);
    LeaveCriticalSection(&state->operationLock);
    return 0;
}

TEST(OperationLock, TakenByExactlyTheLockedExports) {
    Bench bench;
    auto player = bench.Plug("VOLA440r0");
    // The library open comes first because it is what initialises the lock. Entering the critical
    // section before that would be undefined.
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
    _USER_DATA userData{};
    DWORD value = 0;
    double progress = 0;
    BYTE packet[3] = {0x0A, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> call;
        bool locked;
    };
    // The return values are dropped, because only the time spent waiting matters here. The chip id
    // call depends on its argument: 0 and 2 take the lock, 1 does not. The raw KvMp3DD calls
    // listed here run without it.
    const Case cases[] = {
        {"KvMp3GetStatus", [&] { KvMp3GetStatus(&userData); }, true},
        {"KvMp3SetStatus", [&] { KvMp3SetStatus(&userData); }, true},
        {"KvMp3GetDeviceStatus", [] { KvMp3GetDeviceStatus(); }, true},
        {"KvMp3GetChipId(0)", [] { KvMp3GetChipId(0); }, true},
        {"KvMp3GetChipId(2)", [] { KvMp3GetChipId(2); }, true},
        {"KvMp3GetPowerStatus", [&] { KvMp3GetPowerStatus(&value); }, true},
        {"KvMp3GetDeviceVersion", [&] { KvMp3GetDeviceVersion(&value); }, true},
        {"KvMp3GetChipId(1)", [] { KvMp3GetChipId(1); }, false},
        {"KvMp3SetPhase", [] { KvMp3SetPhase(1, 0, nullptr); }, false},
        {"KvMp3GetProgress", [&] { KvMp3GetProgress(&progress, &value); }, false},
        {"KvMp3SetProgress", [] { KvMp3SetProgress(1); }, false},
        {"KvMp3DDGetStatus", [&] { KvMp3DDGetStatus(&userData); }, false},
        {"KvMp3DDSetStatus", [&] { KvMp3DDSetStatus(&userData); }, false},
        {"KvMp3DDSetFormatStatus", [] { KvMp3DDSetFormatStatus(0); }, false},
        {"KvMp3DDGetDeviceStatus", [] { KvMp3DDGetDeviceStatus(); }, false},
        {"KvMp3DDGetDeviceVersion", [&] { KvMp3DDGetDeviceVersion(&value); }, false},
        {"KvMp3DDGetChipId", [] { KvMp3DDGetChipId(); }, false},
        {"KvMp3DDWrite", [&] { KvMp3DDWrite(packet, 3); }, false},
    };
    for (const Case& c : cases) {
        HANDLE holder = CreateThread(nullptr, 0, HoldOperationLock, &bench.State(), 0, nullptr);
        Sleep(1);  // the holder takes the lock and keeps it until 500 ms after its start
        const sim::VTime start = bench.Now();
        c.call();
        // The holder starts at 0 and this thread measures from 1 ms, so a call that needs the lock
        // waits until 500 and shows 499 ms. The others must show exactly 0, which also means that
        // the calls themselves use no time on the bench clock.
        EXPECT_EQ(bench.Now() - start, c.locked ? sim::Milliseconds(499) : 0) << c.name;
        // The holder must be finished before the next row. Otherwise the next holder would queue
        // behind it and the 499 ms would no longer hold.
        WaitForSingleObject(holder, INFINITE);
        CloseHandle(holder);
    }
    EXPECT_TRUE(KvMp3CloseDriver());
}

// ---------------------------------------------------------------- I/O controls

class Controls : public ::testing::Test {
  protected:
    // Opens through the library layer so that the operation lock exists and the tests can call
    // both layers. The controls are cleared afterwards, so the lists compared in a test hold only
    // its own requests.
    void SetUp() override {
        player = bench.Plug("VOLA440r0");
        ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
        player->controls.clear();
    }
    // Both sets are emptied first, so at most one code is scripted at a time and a new call
    // cancels the previous one. Passing false twice restores normal answers. A failing request and
    // one that succeeds without data are separate cases.
    void Answer(DWORD code, bool fails, bool empty) {
        player->failingControls.clear();
        player->emptyControls.clear();
        if (fails) player->failingControls.insert(code);
        if (empty) player->emptyControls.insert(code);
    }

    Bench bench;
    std::shared_ptr<ScriptedPlayer> player;
};

TEST_F(Controls, StatusRecordRoundTripsAndFormatStatusSetsTwoWords) {
    player->userData = {0, 0, 1, 9};
    _USER_DATA read{};
    EXPECT_TRUE(KvMp3GetStatus(&read));
    EXPECT_EQ(read, (_USER_DATA{0, 0, 1, 9}));
    _USER_DATA written{0, 1, 1, 5};
    EXPECT_TRUE(KvMp3SetStatus(&written));
    EXPECT_EQ(player->userData, written);
    // Null records must be refused before anything reaches the device. The list checked below
    // still holds just the two requests made with real records.
    EXPECT_FALSE(KvMp3DDGetStatus(nullptr));
    EXPECT_FALSE(KvMp3DDSetStatus(nullptr));
    EXPECT_EQ(CodesOf(*player), (std::vector<DWORD>{0x222000, 0x222004}));

    player->userData = {0, 0, 1, 9};
    player->controls.clear();
    EXPECT_TRUE(KvMp3DDSetFormatStatus(1));
    // The call is a read followed by a write. The first two words become 1, while the last two
    // keep the 1 and 9 that were read, so a record built from scratch would fail here.
    EXPECT_EQ(player->userData, (_USER_DATA{1, 1, 1, 9}));
    EXPECT_EQ(CodesOf(*player), (std::vector<DWORD>{0x222000, 0x222004}));

    // Without the record read there is nothing to write back.
    Answer(0x222000, true, false);
    player->controls.clear();
    EXPECT_FALSE(KvMp3DDSetFormatStatus(0));
    EXPECT_EQ(CodesOf(*player), std::vector<DWORD>{0x222000});
}

TEST_F(Controls, DeviceModeMapsToTheDeviceStatus) {
    struct Case {
        const char* name;
        bool fails;
        bool empty;
        DWORD mode;
        DWORD expected;
    };
    // The first two rows keep mode 1, which would map to the normal status, so a call that ignored
    // the failure or the missing data would be caught. Of the modes tried, only 1 means normal;
    // both 0 and 2 map to recovery.
    const Case cases[] = {
        {"request fails", true, false, 1, DEVICE_STATUS_UNAVAILABLE},
        {"no data", false, true, 1, DEVICE_STATUS_NO_ANSWER},
        {"firmware running", false, false, 1, DEVICE_STATUS_NORMAL},
        {"recovery", false, false, 2, DEVICE_STATUS_RECOVERY},
        {"zero", false, false, 0, DEVICE_STATUS_RECOVERY},
    };
    for (const Case& c : cases) {
        Answer(0x22201C, c.fails, c.empty);
        player->deviceMode = c.mode;
        EXPECT_EQ(KvMp3DDGetDeviceStatus(), c.expected) << c.name;
        EXPECT_EQ(static_cast<DWORD>(KvMp3GetDeviceStatus()), c.expected) << c.name;
    }
}

TEST_F(Controls, VersionAndChipIdByIoControl) {
    struct Case {
        const char* name;
        bool fails;
        bool empty;
        BYTE versionOk;
        DWORD chipId;
    };
    // The two queries treat failure differently. The version call reports 0 and leaves its output
    // alone, while the chip id call has no way to report an error and returns 0x066F3410 instead.
    const Case cases[] = {
        {"answered", false, false, 1, 0x066F3400},
        {"request fails", true, false, 0, 0x066F3410},
        {"no data", false, true, 0, 0x066F3410},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player->releaseNumber = 0x0123;
        Answer(0x222018, c.fails, c.empty);
        // A marker the player never sends. If it is still there after a failed query, the output
        // was not written.
        DWORD version = 0xDEAD;
        EXPECT_EQ(KvMp3DDGetDeviceVersion(&version), c.versionOk);
        EXPECT_EQ(version, c.versionOk ? 0x0123u : 0xDEADu);
        EXPECT_EQ(KvMp3GetDeviceVersion(&version), INT{c.versionOk});

        // Replaces the script for 0x222018, so from here on only the chip id request is disturbed.
        Answer(0x222020, c.fails, c.empty);
        EXPECT_EQ(KvMp3DDGetChipId(), c.chipId);
        EXPECT_EQ(KvMp3GetChipId(0), c.chipId);
    }
}

TEST_F(Controls, ReconfigureTriesElevenTimesAQuarterSecondApart) {
    struct Case {
        int failures;
        BOOL expected;
        size_t attempts;
    };
    // The failure count is the number of attempts refused before one succeeds. Ten refusals still
    // leave the eleventh attempt to succeed, and eleven use up the limit. A count of 1000 shows
    // that the limit does not grow with the failures.
    const Case cases[] = {{0, TRUE, 1}, {2, TRUE, 3}, {10, TRUE, 11}, {11, FALSE, 11}, {1000, FALSE, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        player->reconfigureFailures = c.failures;
        player->controls.clear();
        const sim::VTime start = bench.Now();
        EXPECT_EQ(KvMp3DDReconfigure(), c.expected);
        ASSERT_EQ(player->controls.size(), c.attempts);
        // Each attempt comes after its own wait, the first one included. With two failures the
        // requests arrive at 250, 500 and 750 ms.
        for (size_t k = 0; k < c.attempts; ++k) {
            EXPECT_EQ(player->controls[k].code, 0x222008u);
            EXPECT_EQ(player->controls[k].at - start, sim::Milliseconds(250 * static_cast<int64_t>(k + 1)));
        }
        // The total equals the time of the last attempt, so nothing is waited after it, whether it
        // succeeded or not. Eleven attempts take 2750 ms.
        EXPECT_EQ(bench.Now() - start, sim::Milliseconds(250 * static_cast<int64_t>(c.attempts)));
    }
}

// ---------------------------------------------------------------- transfers

class Channel : public ::testing::Test {
  protected:
    // Opens through the raw layer, so these tests exercise transfers without the library's
    // operation lock being created.
    void SetUp() override {
        player = bench.Plug("VOLA440r0");
        ASSERT_TRUE(KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE));
    }

    Bench bench;
    std::shared_ptr<ScriptedPlayer> player;
};

TEST_F(Channel, ReadsOfPartPacketsGoThroughTheBounceBuffer) {
    player->answers.push_back({Bytes{1, 2, 3, 4, 5}});
    std::array<BYTE, 8> reply;
    reply.fill(0xEE);
    EXPECT_TRUE(KvMp3DDRead(reply.data(), 3));
    ASSERT_EQ(player->reads.size(), 1u);
    // Three bytes are rounded up to one 64-byte packet, and the player sees another buffer than
    // the caller's. Only the three requested bytes are copied back. The 4 and 5 that the player
    // also sent must not reach the caller, whose remaining bytes keep 0xEE.
    EXPECT_EQ(player->reads[0].length, 64u);
    EXPECT_NE(player->reads[0].buffer, reply.data());
    EXPECT_EQ(reply, (std::array<BYTE, 8>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    std::vector<BYTE> whole(128);
    player->answers.push_back({Bytes(128, 0x42)});
    EXPECT_TRUE(KvMp3DDRead(whole.data(), 128));
    // 128 is already a multiple of 64, so the read goes straight into the caller's memory. That
    // memory must then stay valid until the transfer is over, which the timeout tests below depend
    // on.
    EXPECT_EQ(player->reads[1].length, 128u);
    EXPECT_EQ(player->reads[1].buffer, whole.data());
    EXPECT_EQ(whole, std::vector<BYTE>(128, 0x42));

    BYTE packet[3] = {0x03, 0, 0};
    EXPECT_TRUE(KvMp3DDWrite(packet, 3));
    EXPECT_EQ(player->writes.back(), (Bytes{0x03, 0, 0}));  // writes are never rounded
}

TEST_F(Channel, ARoundedReadLongerThanTheBounceBufferIsRefused) {
    std::vector<BYTE> buffer(8192);
    struct Case {
        DWORD length;
        BOOL expected;
        DWORD asked;  // 0: nothing sent
    };
    // 4095 rounds to 4096 and still fits. 4097 rounds to 4160 and 8001 to 8064, both too long, so
    // they are refused before anything is sent. 4160 itself is 65 whole packets, bypasses the
    // bounce buffer and is not bound by its size.
    const Case cases[] = {{4095, TRUE, 4096}, {4097, FALSE, 0}, {8001, FALSE, 0}, {4160, TRUE, 4160}};
    for (const Case& c : cases) {
        player->reads.clear();
        // A refused read leaves its answer unused in the queue. Without this the next row would
        // receive the wrong one.
        player->answers.clear();
        player->answers.push_back({Bytes(c.length, 0x11)});
        EXPECT_EQ(KvMp3DDRead(buffer.data(), c.length), c.expected) << c.length;
        if (c.asked) {
            ASSERT_EQ(player->reads.size(), 1u);
            EXPECT_EQ(player->reads[0].length, c.asked);
        } else {
            EXPECT_TRUE(player->reads.empty()) << c.length;
        }
    }
    EXPECT_FALSE(KvMp3DDRead(nullptr, 64));
    EXPECT_FALSE(KvMp3DDWrite(nullptr, 3));
}

TEST_F(Channel, OnlyACompleteTransferWithinASecondSucceeds) {
    struct Case {
        const char* name;
        bool read;
        Completion completion;
        BOOL expected;
        sim::VTime took;
    };
    // Reads here ask for 3 bytes, rounded to 64. A transfer of 63 therefore fails although it
    // covers what the caller wanted, because the rounded count is the one compared. An answer at
    // 999 ms is in time; one due at 1001 ms is cut off, and the call returns at 1000.
    const Case cases[] = {
        {"full read", true, {}, TRUE, 0},
        {"short read of the rounded count", true, {.transferred = 63}, FALSE, 0},
        {"read error", true, {.error = ERROR_GEN_FAILURE}, FALSE, 0},
        {"full write", false, {}, TRUE, 0},
        {"short write", false, {.transferred = 2}, FALSE, 0},
        {"write error", false, {.error = ERROR_GEN_FAILURE}, FALSE, 0},
        {"read answered at 999 ms", true, {.delayMs = 999}, TRUE, sim::Milliseconds(999)},
        {"read answered at 1001 ms", true, {.delayMs = 1001}, FALSE, sim::Milliseconds(1000)},
        {"write never answered", false, {.never = true}, FALSE, sim::Milliseconds(1000)},
    };
    for (const Case& c : cases) {
        BYTE buffer[3] = {0x0A, 0, 0};
        const sim::VTime start = bench.Now();
        if (c.read) {
            player->answers.push_back({Bytes{7, 7, 7}, c.completion});
            EXPECT_EQ(KvMp3DDRead(buffer, 3), c.expected) << c.name;
        } else {
            player->writeCompletions.push_back(c.completion);
            EXPECT_EQ(KvMp3DDWrite(buffer, 3), c.expected) << c.name;
        }
        EXPECT_EQ(bench.Now() - start, c.took) << c.name;
        // Whatever the outcome, no request may still be in flight when the call returns, since it
        // could complete later into a buffer that is gone.
        EXPECT_EQ(player->PendingCount(), 0u) << c.name;
    }
}

TEST(TimedOutTransfer, IsOverBeforeTheCallReturnsSoLaterRepliesKeepTheirPlace) {
    struct Case {
        const char* name;
        Completion late;
        sim::VTime returnsAt;
    };
    // The timeout ends at 1000 ms, but the call returns only when the request has really ended. A
    // cancel that takes 300 ms moves the return to 1300. A request that ignores the cancel ends
    // with its own answer at 1500, and the read still reports failure.
    const Case cases[] = {
        {"never answers", {.never = true}, sim::Milliseconds(1000)},
        {"cancel takes 300 ms", {.never = true, .cancelDelayMs = 300}, sim::Milliseconds(1300)},
        {"ignores the cancel and answers at 1500 ms",
         {.delayMs = 1500, .ignoresCancel = true},
         sim::Milliseconds(1500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        ASSERT_TRUE(KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE));

        player->answers.push_back({Bytes(64, 0xAA), c.late});
        // A whole packet on the heap: a 64-byte read is not bounced, so the player writes directly
        // into this block. Being on the heap, it can be freed right after the call.
        auto doomed = std::make_unique<BYTE[]>(64);
        const sim::VTime start = bench.Now();
        EXPECT_FALSE(KvMp3DDRead(doomed.get(), 64));
        EXPECT_EQ(bench.Now() - start, c.returnsAt);
        EXPECT_EQ(player->PendingCount(), 0u);
        doomed.reset();  // a read still in flight would now land in freed memory

        // The next command gets its own reply, not the cancelled one's completion.
        BYTE packet[3] = {0x0A, 0, 0};
        player->answers.push_back({Bytes{0x11, 0x22, 0x33}});
        std::array<BYTE, 3> reply{};
        EXPECT_TRUE(KvMp3DDWrite(packet, 3));
        EXPECT_TRUE(KvMp3DDRead(reply.data(), 3));
        EXPECT_EQ(reply, (std::array<BYTE, 3>{0x11, 0x22, 0x33}));
        // The second exchange uses different bytes, so replies that had slipped by one place would
        // show up here at the latest.
        player->answers.push_back({Bytes{0x44, 0x55, 0x66}});
        EXPECT_TRUE(KvMp3DDWrite(packet, 3));
        EXPECT_TRUE(KvMp3DDRead(reply.data(), 3));
        EXPECT_EQ(reply, (std::array<BYTE, 3>{0x44, 0x55, 0x66}));
        EXPECT_TRUE(KvMp3DDCloseDriver());
    }
}

// ---------------------------------------------------------------- closing under a pending transfer

struct CloseCall {
    std::function<BOOL()> close;
    DWORD afterMs = 0;
    BOOL result = -1;
    sim::VTime at = 0;
};

// Thread body for a delayed close. The CloseCall belongs to the creating thread, which must wait
// for this one before it reads the result. The time comes from the scheduler's clock, so it can be
// compared with the bench's.
DWORD WINAPI CloseLater(LPVOID p) {
    auto* call = static_cast<CloseCall*>(p);
    Sleep(call->afterMs);
    call->result = call->close();
    call->at = sim::CurrentScheduler()->Now();
    return 0;
}

TEST(CloseFromAnotherThread, CancelsThePendingTransferAndReturnsAtOnce) {
    struct Case {
        const char* name;
        std::function<BOOL()> open;
        std::function<BOOL()> close;
    };
    const Case cases[] = {
        {"library layer", [] { return KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3CloseDriver},
        {"raw layer", [] { return KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE); },
         KvMp3DDCloseDriver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        auto& process = *bench.System().process;
        const size_t handles = process.Handles().Count();
        const size_t pages = process.LivePageAllocations();
        ASSERT_TRUE(c.open());

        // A read the player answers only when it is cancelled; a rounded one, so the bounce buffer is in use.
        player->answers.push_back({Bytes(64, 0xAA), {.never = true}});
        // The close happens 100 ms into a read that would otherwise last until its timeout at 1000
        // ms. The gap makes it plain which of the two ended the read.
        CloseCall call{c.close, 100};
        HANDLE closer = CreateThread(nullptr, 0, CloseLater, &call, 0, nullptr);
        ASSERT_NE(closer, nullptr);
        const sim::VTime start = bench.Now();
        std::array<BYTE, 3> reply{};
        EXPECT_FALSE(KvMp3DDRead(reply.data(), 3));
        // The close cut the read short instead of its timeout.
        EXPECT_EQ(bench.Now() - start, sim::Milliseconds(100));
        // A wait with a limit turns a close that hangs into a failed assertion instead of a test
        // that never ends.
        ASSERT_EQ(WaitForSingleObject(closer, 10000), WAIT_OBJECT_0) << "the close hangs";
        CloseHandle(closer);
        EXPECT_TRUE(call.result);
        EXPECT_EQ(call.at - start, sim::Milliseconds(100));
        EXPECT_EQ(player->PendingCount(), 0u);

        // The channel is closed, nothing of it is left behind, and the next connection works.
        BYTE packet[3] = {0x0A, 0, 0};
        EXPECT_FALSE(KvMp3DDWrite(packet, 3));
        // The thread handle was closed above, so it cannot disturb this count. The baseline was
        // taken before the open, which means the close must have released everything even though a
        // read was pending.
        EXPECT_EQ(process.Handles().Count(), handles);
        EXPECT_EQ(process.LivePageAllocations(), pages);
        ASSERT_TRUE(c.open());
        player->answers.push_back({Bytes{1, 2, 3}});
        EXPECT_TRUE(KvMp3DDWrite(packet, 3));
        EXPECT_TRUE(KvMp3DDRead(reply.data(), 3));
        EXPECT_EQ(reply, (std::array<BYTE, 3>{1, 2, 3}));
        EXPECT_TRUE(c.close());
    }
}

TEST(TimedOutTransfer, ADriverThatNeverCompletesTheCancelEndsTheWaitWithFailure) {
    Bench bench;
    auto player = bench.Plug("VOLA440r0");
    ASSERT_TRUE(KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE));
    // The worst case: the request neither answers nor reacts to the cancel, so only the library's
    // own limit can end the wait.
    player->answers.push_back({Bytes(64), {.never = true, .ignoresCancel = true}});
    // Unlike the buffer in the earlier timeout test, this one is not released after the read,
    // because the request was never completed and still refers to it.
    auto stuck = std::make_unique<BYTE[]>(64);
    sim::VTime start = bench.Now();
    EXPECT_FALSE(KvMp3DDRead(stuck.get(), 64));
    // Two waits in a row: first the normal transfer timeout, then the limited wait for the
    // cancelled request to finish.
    EXPECT_EQ(bench.Now() - start, sim::Milliseconds(kTransferTimeoutMs + kCancelledTransferWaitMs));

    // The request still owns the record: the close ends after the same bound, later transfers are refused.
    start = bench.Now();
    EXPECT_TRUE(KvMp3DDCloseDriver());
    EXPECT_EQ(bench.Now() - start, sim::Milliseconds(kCancelledTransferWaitMs));
    ASSERT_TRUE(KvMp3DDOpenDriverNoBlock(0, 0, DEVICE_STATUS_UNAVAILABLE));
    BYTE packet[3] = {0x0A, 0, 0};
    // The reopen succeeds, yet the write must be turned down before it reaches the player. The
    // unchanged count shows this, where the return value alone could also mean a failed transfer.
    const size_t writes = player->writes.size();
    EXPECT_FALSE(KvMp3DDWrite(packet, 3));
    EXPECT_EQ(player->writes.size(), writes);
    EXPECT_TRUE(KvMp3DDCloseDriver());
}

TEST(DccVersion, EndsWithTheConnection) {
    Bench bench;
    auto first = bench.Plug("VOLA440r0");
    auto second = bench.Plug("VOLA440r1");
    first->deviceInfo = {{0, 0x101}, {1, 0x102}, {2, 0x100}};
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
    // The three entries give 0x101, 0x102 and 0x100. The expected value is the largest and sits in
    // the middle, so code that took the first or the last entry would fail.
    EXPECT_EQ(bench.State().dccVersion, 0x102u);
    ASSERT_TRUE(KvMp3CloseDriver());
    EXPECT_EQ(bench.State().dccVersion, 0u);

    // Another device opened without the version query speaks the plain packets, not the first one's.
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(1, DEVICE_STATUS_UNAVAILABLE));
    // Gives the first command a reply of zeros. What the call makes of it does not matter, as only
    // the first packet sent is examined.
    second->answers.push_back({Bytes(64)});
    DWORD codes[1] = {36};
    DWORD failed = 0;
    KvMp3GetFlashSizes(codes, &failed);
    ASSERT_FALSE(second->writes.empty());
    const CommandPacket plain = FlashInfoPacket(0, 0);
    // Only the first length bytes of the packet count, so the expected bytes are cut there before
    // the comparison.
    EXPECT_EQ(second->writes.front(), Bytes(plain.bytes.begin(), plain.bytes.begin() + plain.length));
    EXPECT_TRUE(KvMp3CloseDriver());
}

}  // namespace
}  // namespace kvmp3::testing
