// The device access library on booted machines: each system's driver, opened as the programs open it, with
// the device-information command checked byte for byte on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "E2eSupport.h"
#include "KvMp3.h"
#include "RecoveryLoad.h"
#include "UsbBus.h"

namespace e2e {
namespace {

using win32::OsFlavour;

// Opens the access library against simulated machines and compares its answers with the settings
// the player was created with. The normal test boots a player from a written flash image, sends
// the firmware download if the player waits in its loader, then opens the driver, queries it and
// checks one raw command on the bus trace. The recovery test boots a player without that image and
// expects just the recovery open to succeed. Library calls run inside the machine's Call. They
// take no handle, so the opened driver is the library's own state and is closed before the next
// open.
constexpr size_t kDccPieceBytes = 16896;

// One machine and player to boot. The values serve twice, as the player's settings and as the
// answers expected from the library.
struct LibraryCase {
    // Becomes part of the test's name, so it may hold just letters, digits and underscores.
    const char* name;
    OsFlavour os;
    const char* personality;
    uint32_t chip;
    uint32_t sizeCode;
    uint32_t batteryLevel;
    uint32_t deviceVersion;  // the protocol versions the player reports
    uint32_t flashVersion;
    uint32_t cardVersion;
};
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

// Keeps the bulk transfers of endpoint 1 out (0x01) and endpoint 2 in (0x82), in trace order. The
// result points at the trace's own entries, so it must be used before the trace is cleared.
std::vector<const usb::Transaction*> VendorBulk(const usb::Bus& bus) {
    std::vector<const usb::Transaction*> v;
    for (const usb::Transaction& t : bus.Trace()) {
        if (t.kind == usb::TransactionKind::Bulk && (t.endpoint == 0x01 || t.endpoint == 0x82)) v.push_back(&t);
    }
    return v;
}

// The DCC download the miniport makes on a vendor-protocol player: the framed recovery-file image in pieces.
bool DownloadDcc(uint32_t chip) {
    std::vector<BYTE> image;
    if (!LoadRecoveryFile(chip, &image)) return false;
    HANDLE h = CreateFileA("\\\\.\\VOLA440u0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    // An image of 40,000 bytes goes out as 16896, 16896 and 6208 bytes. A failed or short write
    // ends the loop, and the handle is still closed below.
    for (size_t at = 0; ok && at < image.size(); at += kDccPieceBytes) {
        const DWORD n = static_cast<DWORD>(std::min(kDccPieceBytes, image.size() - at));
        DWORD written = 0;
        ok = WriteFile(h, image.data() + at, n, &written, nullptr) && written == n;
    }
    CloseHandle(h);
    return ok;
}

class LibraryOnBootedMachine : public testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryOnBootedMachine, OpensAndQueriesThePlayerThroughItsDriver) {
    const LibraryCase& c = GetParam();
    ScratchFolder folder;
    const nlohmann::json player = {{"chip", c.chip},
                                   {"personality", c.personality},
                                   {"sizeCode", c.sizeCode},
                                   {"batteryLevel", c.batteryLevel},
                                   {"protocolVersions",
                                    {{"device", c.deviceVersion}, {"flash", c.flashVersion}, {"card", c.cardVersion}}},
                                   {"flashImage", WriteBootableFlash(folder.Path(), c.sizeCode)}};
    auto m = BootMachine(folder.Path(), c.os, player);
    ASSERT_TRUE(m);
    player::Player* p = m->Player(0);
    ASSERT_NE(p, nullptr);
    // Just a player waiting in its loader needs the download. The simulated time after it lets the
    // new firmware come up before the check below asks for it.
    if (p->Running() == player::Firmware::DccLoader) {
        ASSERT_TRUE(m->Call([&] { return DownloadDcc(c.chip); }));
        m->Settle(sim::Milliseconds(800));
    }
    ASSERT_TRUE(p->Running() == player::Firmware::Dcc || p->Running() == player::Firmware::MassStorage)
        << player::ToString(p->Running());

    // A failed ASSERT inside the lambda ends the lambda, not the whole test.
    m->Call([&] {
        ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
        EXPECT_EQ(KvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
        // Index 0 gives the USB ids in one word, 0x066F above and the product id below; index 1
        // gives the chip number.
        EXPECT_EQ(KvMp3GetChipId(0), 0x066F0000u | player::ProductIdForChip(c.chip));
        EXPECT_EQ(KvMp3GetChipId(1), c.chip);
        DWORD version = 0;
        EXPECT_EQ(KvMp3GetDeviceVersion(&version), 1);
        EXPECT_EQ(version, 0x0100u);
        // The starting values 36 and 7 differ from the expected answers, so a call that reports
        // success but writes nothing still fails. The 99 for the battery below does the same.
        DWORD codes[2] = {36, 36}, failed = 7;
        EXPECT_EQ(KvMp3GetFlashSizes(codes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(codes[0], c.sizeCode);
        EXPECT_TRUE(KvMp3CloseDriver());

        ASSERT_TRUE(KvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
        DWORD lowBattery = 99;
        EXPECT_EQ(KvMp3GetPowerStatus(&lowBattery), ACCESS_DEVICE_OK);
        // The library reports a flag, not the level: 100 gives 0 and 5 gives 1, with the limit at
        // 20.
        EXPECT_EQ(lowBattery, c.batteryLevel >= 20 ? 0u : 1u);

        // Clearing after the open drops its traffic, so the trace holds just the command and its
        // reply.
        m->Bus().ClearTrace();
        std::array<BYTE, 3> packet = {0x03, 0x00, 0x00};
        std::array<BYTE, 64> reply{};
        ASSERT_TRUE(KvMp3DDWrite(packet.data(), packet.size()));
        ASSERT_TRUE(KvMp3DDRead(reply.data(), reply.size()));
        EXPECT_TRUE(KvMp3CloseDriver());

        // Three records of (type word, value word) after the count word.
        auto word = [](uint32_t v) { return std::array<BYTE, 3>{BYTE(v), BYTE(v >> 8), BYTE(v >> 16)}; };
        // Words are three bytes, lowest first, so 0x10203 becomes 03 02 01. The count fills bytes
        // 0 to 2, the records start at 3, 9 and 15, and from byte 21 on the reply must be zero.
        std::vector<BYTE> expected(64, 0);
        auto put = [&](size_t at, uint32_t v) { std::ranges::copy(word(v), expected.begin() + at); };
        put(0, 3);
        put(3, 0), put(6, c.deviceVersion);
        put(9, 1), put(12, c.flashVersion);
        put(15, 2), put(18, c.cardVersion);
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), expected.begin()));

        const auto bulk = VendorBulk(m->Bus());
        ASSERT_EQ(bulk.size(), 2u);
        EXPECT_EQ(bulk[0]->endpoint, 0x01);
        EXPECT_EQ(bulk[0]->status, usb::TransferStatus::Success);
        EXPECT_EQ(bulk[0]->first, std::vector<uint8_t>(packet.begin(), packet.end()));
        EXPECT_EQ(bulk[1]->endpoint, 0x82);
        EXPECT_EQ(bulk[1]->length, 64u);
        // The trace keeps just the first kTraceBytes of a transfer, while length tells the full
        // 64.
        EXPECT_EQ(bulk[1]->first, std::vector<uint8_t>(expected.begin(), expected.begin() + usb::kTraceBytes));
    });
}

// The low-battery case uses 0x10203, whose three bytes all differ, so a wrong byte order in the
// reply would show.
INSTANTIATE_TEST_SUITE_P(
    E2e, LibraryOnBootedMachine,
    testing::Values(LibraryCase{"Win98_Kvusb_Vendor", OsFlavour::Win98, "vendor", 3400, 8, 100, 0x101, 0x102, 0x101},
                    LibraryCase{"WinXP_KvMscDrv_MassStorage3410", OsFlavour::WinXP, "massStorage", 3410, 11, 100,
                                0x101, 0x102, 0x101},
                    LibraryCase{"WinMe_KvMscDrv_MassStorage_LowBattery", OsFlavour::WinMe, "massStorage", 3400, 19,
                                5, 0x234, 0x100, 0x10203}),
    [](const auto& info) { return std::string(info.param.name); });

// A factory-fresh flash starts the boot ROM: only the recovery name opens, and it answers with the chip.
class LibraryInRecoveryMode : public testing::TestWithParam<OsFlavour> {};

TEST_P(LibraryInRecoveryMode, OpensTheRecoveryDriverOnly) {
    ScratchFolder folder;
    const uint32_t chip = GetParam() == OsFlavour::WinXP ? 3410 : 3400;
    // No flash image is given here, unlike in the test above, and so the player stays in its boot
    // ROM.
    auto m = BootMachine(folder.Path(), GetParam(), {{"chip", chip}, {"personality", "massStorage"}, {"sizeCode", 7}});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Player(0)->Running(), player::Firmware::BootRom);
    m->Call([&] {
        // The refused normal open comes first, which also shows that it does not keep the recovery
        // open from working.
        EXPECT_FALSE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
        ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_RECOVERY));
        EXPECT_EQ(KvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
        // In recovery, index 0 answers with the bare chip number and not with the USB ids of a
        // normal open.
        EXPECT_EQ(KvMp3GetChipId(0), chip);
        EXPECT_TRUE(KvMp3CloseDriver());
    });
}

INSTANTIATE_TEST_SUITE_P(E2e, LibraryInRecoveryMode,
                         testing::Values(OsFlavour::Win95, OsFlavour::Win98, OsFlavour::WinMe, OsFlavour::Win2000,
                                         OsFlavour::WinXP),
                         [](const auto& info) { return std::string("Win") + win32::OsName(info.param); });

}  // namespace
}  // namespace e2e
