// kvscsi's answers at the SRB level, on a booted Windows 98 machine with a vendor-protocol player: the
// opcodes, sense, the request flow, the medium flags and the arithmetic guards.
#include <cstring>

#include "DownloadImage.h"
#include "KvScsi.h"
#include "KvUsbDrivers.h"
#include "ScsiTestSupport.h"

namespace {

using namespace scsitest;

// A six-byte INQUIRY: evpd set to 1 asks for the vital product page named in byte 2, and byte 4
// caps the reply, so at most 255 bytes can be requested.
std::vector<UCHAR> Inquiry(UCHAR evpd, UCHAR page, UCHAR allocation) {
    return {SCSIOP_INQUIRY, evpd, page, 0, allocation, 0};
}

// The hand-over words as a user program sets them through the USB driver.
void SetUserData(Rig& rig, ULONG lockOut, ULONG mediaChanged) { rig.SetHandOver(lockOut, mediaChanged); }

// Each test gets a freshly booted machine whose disk has not yet reported its medium change. Tests
// that need a mapped medium call rig.Ready first.
class MiniportTest : public testing::Test {
  protected:
    void SetUp() override {
        disk = rig.Disk();
        // A fatal failure in SetUp keeps the test body from running, so the tests use disk without
        // checking it again.
        ASSERT_NE(disk, nullptr);
    }
    Rig rig;
    PDEVICE_OBJECT disk = nullptr;
};

TEST_F(MiniportTest, InquiryNamesTheUnitAndTarget) {
    auto o = rig.Srb(disk, Inquiry(0, 0, 36), 64);
    ASSERT_EQ(o.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(o.data[0], 0);
    EXPECT_EQ(o.data[1], 0x80);
    // Vendor and product fill their fixed fields of 8 and 16 characters exactly, with no
    // terminator after them, hence the explicit lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&o.data[8]), 8), "VRZ-OLA_");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&o.data[16]), 16), "VRZ-OLA_440U0_D0");
    EXPECT_EQ(o.transferred, 36u);
    // Nothing past the reply (the buffer was longer).
    for (size_t i = 36; i < 64; ++i) EXPECT_EQ(o.data[i], 0) << i;

    // A buffer one byte shorter than the 36 asked for fails the whole request; the reply is not
    // cut to fit, as the serial page is.
    EXPECT_EQ(rig.Srb(disk, Inquiry(0, 0, 36), 35).srbStatus, SRB_STATUS_INVALID_REQUEST);
    // A short allocation length is honoured.
    auto shortAllocation = rig.Srb(disk, Inquiry(0, 0, 8), 64);
    EXPECT_EQ(shortAllocation.transferred, 8u);
    EXPECT_EQ(shortAllocation.data[8], 0);
}

TEST(MiniportSerialTest, VitalProductPages) {
    // The serial has to be in the player's description before the machine boots, so this test
    // builds its own Rig instead of using the fixture.
    PlayerSetup setup;
    setup.mediaSerial = "SERIAL-0123456789-ABCDEFGHIJ";  // longer than the page's 20 bytes
    Rig rig(setup);
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(rig.Ready(disk));
    // Serial page: page code in byte 1, the serial clamped to 20 bytes, within buffer and allocation.
    auto serial = rig.Srb(disk, Inquiry(1, 0x80, 64), 64);
    ASSERT_EQ(serial.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(serial.data[1], 0x80);
    EXPECT_EQ(serial.data[3], 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&serial.data[4]), 20), "SERIAL-0123456789-AB");
    // 4 header bytes and 20 of the serial. The smallest of this, the allocation and the buffer is
    // what moves, so the requests below give 5 and 2.
    EXPECT_EQ(serial.transferred, 24u);
    for (size_t i = 24; i < 64; ++i) EXPECT_EQ(serial.data[i], 0) << i;
    auto cut = rig.Srb(disk, Inquiry(1, 0x80, 5), 64);
    EXPECT_EQ(cut.transferred, 5u);
    for (size_t i = 5; i < 64; ++i) EXPECT_EQ(cut.data[i], 0) << i;
    auto tiny = rig.Srb(disk, Inquiry(1, 0x80, 64), 2);
    EXPECT_EQ(tiny.transferred, 2u);

    auto other = rig.Srb(disk, Inquiry(1, 0x83, 64), 64);
    EXPECT_EQ(other.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(other.Key(), SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(other.Asc(), SCSI_ADSENSE_INVALID_CDB);
}

TEST_F(MiniportTest, AMediumChangeIsReportedOnceThenTheDiskWorks) {
    // The system's disk class has mapped the medium at its start; a format by a program changes it.
    ASSERT_TRUE(rig.Ready(disk));
    SetUserData(rig, 0, 1);
    auto first = rig.TestUnitReady(disk);
    EXPECT_EQ(first.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(first.Key(), SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(first.Asc(), SCSI_ADSENSE_MEDIUM_CHANGED);
    EXPECT_EQ(first.sense[0], 0xF0);
    EXPECT_EQ(first.sense[7], 6);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.TestUnitReady(disk).srbStatus, SRB_STATUS_SUCCESS) << i;
    // 16 MB: 1000 logical blocks of 32 sectors, less the reserve of 1 MB (64 blocks) for the system area.
    EXPECT_EQ(rig.Capacity(disk), (1000u - 64u) * 32u);
}

TEST_F(MiniportTest, ReadCapacityRefusesPmiAndShortBuffers) {
    ASSERT_TRUE(rig.Ready(disk));
    // Bit 0 of byte 8 is PMI. The buffer holds the full 8-byte reply here, so the bit alone causes
    // the refusal; the next request has the bit clear and is one byte short.
    EXPECT_EQ(rig.Srb(disk, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 8).srbStatus,
              SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(rig.Srb(disk, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7).srbStatus,
              SRB_STATUS_INVALID_REQUEST);
}

TEST_F(MiniportTest, TransferRangeChecks) {
    ASSERT_TRUE(rig.Ready(disk));
    // 936 blocks of 32 sectors give 29952, so the last valid address is 29951. The first case ends
    // exactly there (29944 + 8 = 29952) and the second runs one sector over.
    const ULONG sectors = rig.Capacity(disk);
    // A length of 0 stands for a buffer that fits the count. In the wrapping case 0xFFFFFFF0 +
    // 0x20 becomes 0x10, which a 32-bit end check would accept; 129 sectors are 66048 bytes
    // against 65536.
    struct Case {
        ULONG lba;
        ULONG count;
        ULONG length;
        UCHAR status;
    } cases[] = {
        {sectors - 8, 8, 0, SRB_STATUS_SUCCESS},
        {sectors - 7, 8, 0, SRB_STATUS_INVALID_REQUEST},
        {0xFFFFFFF0u, 0x20, 0, SRB_STATUS_INVALID_REQUEST},  // wraps in 32 bits
        {0, 129, 0, SRB_STATUS_INVALID_REQUEST},             // beyond the 64 KB staging buffer
        {0, 4, 4 * 512 - 1, SRB_STATUS_INVALID_REQUEST},     // buffer shorter than the count
        {0, 0, 512, SRB_STATUS_SUCCESS},                     // nothing to move
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> cdb(10, 0);
        cdb[0] = SCSIOP_READ;
        ScsiWriteBe32(&cdb[2], c.lba);
        ScsiWriteBe16(&cdb[7], static_cast<USHORT>(c.count));
        const ULONG length = c.length ? c.length : std::max<ULONG>(c.count, 1) * 512;
        EXPECT_EQ(rig.Srb(disk, cdb, length).srbStatus, c.status) << c.lba << " " << c.count;
    }
}

TEST_F(MiniportTest, ModeSenseBuildsItsReplyAndHonoursTheAllocation) {
    // While a program holds the device the medium is not mapped.
    SetUserData(rig, 1, 0);
    rig.Read(disk, 0, 1);
    EXPECT_EQ(rig.Srb(disk, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 52, 0}, 52).Key(), SCSI_SENSE_NOT_READY)
        << "unmapped";
    SetUserData(rig, 0, 0);
    ASSERT_TRUE(rig.Ready(disk));
    auto page8 = rig.Srb(disk, {SCSIOP_MODE_SENSE, 0, 0x08, 0, 52, 0}, 52);
    EXPECT_EQ(page8.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(page8.transferred, 0u);
    // A buffer full of ones: the reply must not take the write-protect bit or page bytes from it.
    std::vector<UCHAR> ones(64, 0xFF);
    auto all = rig.Srb(disk, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 52, 0}, 64, SRB_FLAGS_DATA_IN, ones);
    ASSERT_EQ(all.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(all.data[0], 51);
    EXPECT_EQ(all.data[2], 0) << "write protect";
    EXPECT_EQ(all.data[3], 8);
    EXPECT_EQ((ULONG(all.data[5]) << 16) | (all.data[6] << 8) | all.data[7], rig.Capacity(disk));
    EXPECT_EQ(all.data[12], 0x02);
    EXPECT_EQ(all.data[28], 0x0C);
    EXPECT_EQ(all.data[52], 0xFF) << "past the reply";
    auto header = rig.Srb(disk, {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 4, 0}, 64, SRB_FLAGS_DATA_IN, ones);
    EXPECT_EQ(header.transferred, 4u);
    EXPECT_EQ(header.data[4], 0xFF);
}

TEST_F(MiniportTest, RequestSense) {
    EXPECT_EQ(rig.Srb(disk, {SCSIOP_REQUEST_SENSE, 0, 0, 0, 13, 0}, 13).srbStatus,
              SRB_STATUS_INVALID_REQUEST);
    // Without a sense buffer the sense of a failed request is kept for the REQUEST SENSE that follows.
    ASSERT_TRUE(rig.Ready(disk));
    auto failed = rig.Srb(disk, {SCSIOP_FORMAT_UNIT, 0, 0, 0, 0, 0}, 0, 0, {}, 0);
    EXPECT_EQ(SRB_STATUS(failed.srbStatus), SRB_STATUS_ERROR);
    EXPECT_EQ(failed.scsiStatus, SCSISTAT_CHECK_CONDITION);
    auto sense = rig.Srb(disk, {SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(sense.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(sense.data[2] & 0x0F, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(sense.data[12], SCSI_ADSENSE_ILLEGAL_COMMAND);
}

TEST_F(MiniportTest, UnsupportedOpcodesAndFunctions) {
    ASSERT_TRUE(rig.Ready(disk));
    auto format = rig.Srb(disk, {SCSIOP_FORMAT_UNIT, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(format.Key(), SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(format.Asc(), SCSI_ADSENSE_ILLEGAL_COMMAND);
    // Opcode 0 is TEST UNIT READY, which succeeds on a ready disk, so what is refused here is the
    // length of 12.
    auto longCdb = rig.Srb(disk, std::vector<UCHAR>(12, 0), 0, 0);
    EXPECT_EQ(longCdb.srbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(rig.Srb(disk, {SCSIOP_VERIFY, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 0).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.Srb(disk, {}, 0, 0, {}, 18, SRB_FUNCTION_RESET_DEVICE).srbStatus,
              SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(rig.Srb(disk, {}, 0, 0, {}, 18, SRB_FUNCTION_ABORT_COMMAND).srbStatus, SRB_STATUS_ABORT_FAILED);
}

TEST_F(MiniportTest, HandOverToAUserProgram) {
    ASSERT_TRUE(rig.Ready(disk));
    SetUserData(rig, 1, 0);
    auto held = rig.Read(disk, 0, 1);
    EXPECT_EQ(held.Key(), SCSI_SENSE_NOT_READY);
    EXPECT_EQ(held.Asc(), SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
    // Released after a format: the change is reported once, then the disk works again.
    SetUserData(rig, 0, 1);
    EXPECT_EQ(rig.TestUnitReady(disk).Key(), SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(rig.TestUnitReady(disk).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.Read(disk, 0, 1).srbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(MiniportTest, MediumRemovalKeepsTheHandOverWords) {
    ASSERT_TRUE(rig.Ready(disk));
    // A program holds the device and has formatted it; the system's PREVENT must not undo either.
    rig.M().Call([&] {
        HANDLE h = CreateFileA("\\\\.\\VOLA440u0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        drivers::usb::_USER_DATA u{1, 1, 1, 0};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, drivers::usb::IOCTL_KV_SET_USER_DATA, &u, sizeof u, nullptr, 0, &got,
                                    nullptr));
        CloseHandle(h);
    });
    // Bit 0 of byte 4 set means PREVENT. It is expected to show in removalAllowed, read back below
    // through a new handle.
    rig.Srb(disk, {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}, 0, 0);
    rig.M().Call([&] {
        HANDLE h = CreateFileA("\\\\.\\VOLA440u0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        drivers::usb::_USER_DATA u{};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, drivers::usb::IOCTL_KV_GET_USER_DATA, nullptr, 0, &u, sizeof u, &got,
                                    nullptr));
        EXPECT_EQ(u.lockOut, 1u);
        EXPECT_EQ(u.mediaChanged, 1u);
        EXPECT_EQ(u.removalAllowed, 0u);
        CloseHandle(h);
    });
}

TEST(DccImageTest, RefusesWhatCannotBeAFirmwareFile) {
    std::vector<uint8_t> framed;
    // Each checksum is the complement of the sum of count, address and data: 06 + 00 + 00 + 01 +
    // 02 + 03 = 0C gives F3.
    const std::string good = "S00600014844521A\r\nS1060000010203F3\r\nS9030000FC\r\n";
    EXPECT_TRUE(
        drivers::scsi::BuildDccImage({reinterpret_cast<const uint8_t*>(good.data()), good.size()}, framed));
    // The single S1 record takes 6 bytes and its 3 data bytes; another 6 close the image and the
    // frame adds 9, 24 in all.
    EXPECT_EQ(framed.size(), 6u + 3u + 6u + 9u);
    // The bad checksum is F2 where F3 is right. The record past the text announces 0xFF bytes but
    // has two. The last case is the accepted text padded with spaces, so its size is the reason
    // for the refusal.
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"tiny", "S1"},
        {"bad checksum", "S00600014844521A\r\nS1060000010203F2\r\n"},
        {"record past the text", "S00600014844521A\r\nS1FF0000"},
        {"over a megabyte", good + std::string(1u << 20, ' ')},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(drivers::scsi::BuildDccImage(
            {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, framed))
            << c.name;
    }
}

TEST(DccImageTest, DownloadPieces) {
    struct Case {
        uint64_t bytes;
        std::vector<uint32_t> pieces;
    } cases[] = {
        {40000, {16896, 16896, 6208}}, {16896, {16896}}, {16897, {16896, 1}},
        {33792, {16896, 16896}},       {24, {24}},       {0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(drivers::scsi::DccDownloadPieces(c.bytes), c.pieces) << c.bytes;
}

// A record of a memory space other than 1 to 4, or one before any S0 record, loads with memory code 0; only
// S0, S1 and S9 start records.
TEST(DccImageTest, OtherMemorySpacesGiveCodeZeroAndOnlyUsedRecordsCount) {
    struct Case {
        const char* name;
        std::string text;
        uint8_t headerByte2;
    } cases[] = {
        {"memory 1", "S00600014844521A\r\nS1060000010203F3\r\nS9030000FC\r\n", 0x20},
        {"memory 5", "S006000548445216\r\nS1060000010203F3\r\n", 0x00},
        {"no S0 before it", "S1060000010203F3\r\nS00600014844521A\r\n", 0x00},
        {"an S5 and an S7 between them are text", "S00600014844521A\r\nS5 S7FF\r\nS1060000010203F3\r\n",
         0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> framed;
        ASSERT_TRUE(drivers::scsi::BuildDccImage(
            {reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()}, framed));
        const player::DownloadImageCheck check = player::CheckDownloadImage(framed);
        ASSERT_TRUE(check.valid);
        ASSERT_EQ(check.payload.size(), 6u + 3u + 6u);
        EXPECT_EQ(check.payload[2], c.headerByte2);
        EXPECT_EQ(check.payload[5], 0x00);
    }
}

}  // namespace

namespace {

using namespace scsitest;

// A request whose erase the player takes far too long for: the port's time-out aborts it and resets the
// bus. The reset completes the request once; the chain that still runs answers busy until it ends, and the
// disk is served again afterwards.
TEST(MiniportResetTest, ABusResetDuringAChainCompletesTheRequestOnce) {
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(rig.Ready(disk));
    player::NandFlash& flash = rig.M().Player(0)->Flash();
    player::NandTiming slow = flash.Timing();
    const player::NandTiming normal = slow;
    slow.blockErase = sim::Seconds(5);
    flash.SetTiming(slow);
    std::vector<UCHAR> cdb(10, 0);
    cdb[0] = SCSIOP_WRITE;
    ScsiWriteBe16(&cdb[7], 1);
    SrbOutcome reset;
    rig.M().Call([&] {
        auto data = Pattern(512, 9);
        reset = Rig::SrbHere(disk, cdb, 512, SRB_FLAGS_DATA_OUT, data, 18, SRB_FUNCTION_EXECUTE_SCSI, 1);
    });
    EXPECT_EQ(SRB_STATUS(reset.srbStatus), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(reset.status, STATUS_DEVICE_BUSY);
    flash.SetTiming(normal);
    rig.M().Settle(sim::Seconds(8));
    // The player came through; the disk answers again (after it reports the change).
    EXPECT_TRUE(rig.Ready(rig.Disk()));
    EXPECT_EQ(rig.Read(rig.Disk(), 0, 1).srbStatus, SRB_STATUS_SUCCESS);
}

// The argument string gives the card its own target: its capacity, MODE SENSE, reads and writes go to the
// card in the slot and never to the internal flash.
TEST(MiniportCardTest, TheCardIsTheSecondTarget) {
    constexpr ULONG kCardSectors = 40960;
    PlayerSetup setup;
    setup.extra = {{"card", {{"present", true}, {"sectors", kCardSectors}}}};
    Rig rig(setup);
    EXPECT_EQ(rig.Disks().size(), 1u) << "without an argument string the internal flash alone";
    for (auto [text, targets] : {std::pair{"1", 1u}, std::pair{"2", 2u}}) {
        SCOPED_TRACE(text);
        rig.SetArgumentString(text);
        EXPECT_EQ(rig.Disks().size(), targets);
    }
    PDEVICE_OBJECT flash = rig.DiskNamed("VRZ-OLA_440U0_D0");
    PDEVICE_OBJECT card = rig.DiskNamed("VRZ-OLA_440U0_D1");
    ASSERT_TRUE(flash && card);
    ASSERT_TRUE(rig.Ready(flash) && rig.Ready(card));
    EXPECT_EQ(rig.Capacity(card), kCardSectors);
    EXPECT_LT(rig.Capacity(flash), kCardSectors);
    auto mode = rig.Srb(card, {SCSIOP_MODE_SENSE, 0, MODE_SENSE_RETURN_ALL, 0, 255, 0}, 255);
    ASSERT_EQ(mode.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ULONG(mode.data[5] << 16 | mode.data[6] << 8 | mode.data[7]), kCardSectors);
    EXPECT_EQ(mode.data[9] << 16 | mode.data[10] << 8 | mode.data[11], 512);

    const auto flashBefore = rig.Read(flash, 0, 64).data;
    const auto data = Pattern(64 * 512, 31);
    const ULONG last = kCardSectors - 64;
    ASSERT_EQ(rig.Write(card, last, data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.Read(card, last, 64).data, data);
    std::array<uint8_t, 512> sector{};
    ASSERT_EQ(rig.M().Player(0)->Card().Read(last + 63, sector), player::CardResult::Ok);
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), data.end() - 512))
        << "the card holds what was written";
    EXPECT_EQ(rig.Read(flash, 0, 64).data, flashBefore) << "the internal flash is untouched";
    // The card's last sector is the end of the range.
    EXPECT_EQ(rig.Read(card, kCardSectors - 1, 1).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(rig.Read(card, kCardSectors - 1, 2).srbStatus, SRB_STATUS_INVALID_REQUEST);
}

}  // namespace

namespace {

using namespace scsitest;

// A medium change is told once and then the disk works, whether or not the player's media protocol reads a
// serial number (a new-medium flag that never clears would report a change on every poll).
TEST(MiniportMediumFlagsTest, AChangeIsToldOnceForEveryMediaVersion) {
    for (uint32_t version : {0x101u, 0x102u}) {
        SCOPED_TRACE(version);
        PlayerSetup setup;
        setup.flashVersion = version;
        Rig rig(setup);
        PDEVICE_OBJECT disk = rig.Disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_TRUE(rig.Ready(disk));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.TestUnitReady(disk).srbStatus, SRB_STATUS_SUCCESS) << i;
        SetUserData(rig, 0, 1);
        auto first = rig.TestUnitReady(disk);
        EXPECT_EQ(first.Key(), SCSI_SENSE_UNIT_ATTENTION);
        EXPECT_EQ(first.Asc(), SCSI_ADSENSE_MEDIUM_CHANGED);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.TestUnitReady(disk).srbStatus, SRB_STATUS_SUCCESS) << i;
        EXPECT_EQ(rig.Read(disk, 0, 1).srbStatus, SRB_STATUS_SUCCESS);
    }
}

// A card taken out and put back between two polls, or swapped for another card of the same size, is a new
// medium: told once with 6/28, then served.
TEST(MiniportCardTest, ACardSwappedBetweenPollsIsANewMedium) {
    constexpr uint32_t kCardSectors = 40960;
    struct Case {
        const char* name;
        bool otherCard;
    } cases[] = {{"another card of the same size", true}, {"the same card out and in", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerSetup setup;
        setup.extra = {{"card", {{"present", true}, {"sectors", kCardSectors}}}};
        Rig rig(setup);
        rig.SetArgumentString("2");
        PDEVICE_OBJECT card = rig.DiskNamed("VRZ-OLA_440U0_D1");
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(rig.Ready(card));
        ASSERT_EQ(rig.TestUnitReady(card).srbStatus, SRB_STATUS_SUCCESS);
        player::MemoryCard& slot = rig.M().Player(0)->Card();
        if (c.otherCard) {
            player::MemoryCardConfig other;
            other.sectors = kCardSectors;
            other.serialNumber = 2;
            slot = player::MemoryCard(other);
        } else {
            slot.Remove();
        }
        slot.Insert();
        auto first = rig.TestUnitReady(card);
        EXPECT_EQ(first.Key(), SCSI_SENSE_UNIT_ATTENTION);
        EXPECT_EQ(first.Asc(), SCSI_ADSENSE_MEDIUM_CHANGED);
        EXPECT_EQ(rig.TestUnitReady(card).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(rig.Capacity(card), kCardSectors);
    }
}

// The reserve is counted in 64 bits: one that wraps in 32 bits must not give the system area back to the
// disk, and a reserve larger than the medium leaves no medium rather than a huge one.
TEST(MiniportArithmeticTest, TheReserveIsCountedIn64Bits) {
    struct Case {
        DWORD kiloBytes;
        ULONG sectors;  // 0: no medium offered
    } cases[] = {{1024, (1000 - 64) * 32}, {0x400000, 0}, {0x400001, 0}, {0xFFFFFFFF, 0}};
    Rig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kiloBytes);
        rig.M().System().Registry().SetDword(win32::RegistryRoot::LocalMachine,
                                             "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params",
                                             "TotalKiloBytesReserved", c.kiloBytes);
        std::string error;
        ASSERT_TRUE(rig.Replug(&error)) << error;
        PDEVICE_OBJECT disk = rig.Disk();
        ASSERT_NE(disk, nullptr);
        if (c.sectors) {
            ASSERT_TRUE(rig.Ready(disk));
            EXPECT_EQ(rig.Capacity(disk), c.sectors);
            continue;
        }
        SrbOutcome last;
        for (int i = 0; i < 3; ++i) last = rig.TestUnitReady(disk);
        EXPECT_EQ(last.Key(), SCSI_SENSE_NOT_READY);
        EXPECT_EQ(last.Asc(), SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
        EXPECT_EQ(rig.Capacity(disk), 0u);
    }
}

// A player that takes longer than 2 seconds over one command: the link cancels it, the request fails as not
// ready, and the disk is served again once the player has come through.
TEST(MiniportLinkTest, ACommandPastTwoSecondsIsCancelled) {
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_TRUE(disk && rig.Ready(disk));
    player::NandFlash& flash = rig.M().Player(0)->Flash();
    const player::NandTiming normal = flash.Timing();
    player::NandTiming slow = normal;
    slow.blockErase = sim::Seconds(3);
    flash.SetTiming(slow);
    auto write = rig.Write(disk, 0, Pattern(32 * 512, 140));
    EXPECT_EQ(write.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(write.Key(), SCSI_SENSE_NOT_READY);
    EXPECT_EQ(write.Asc(), SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
    flash.SetTiming(normal);
    rig.M().Settle(sim::Seconds(8));
    disk = rig.Disk();
    ASSERT_TRUE(disk && rig.Ready(disk));
    const auto data = Pattern(32 * 512, 141);
    ASSERT_EQ(rig.Write(disk, 0, data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(rig.Read(disk, 0, 32).data == data);
}

// PREVENT asks the player for its power: a player too low on battery for a transfer takes the disk away
// (every media opcode answers no medium) until it comes back; ALLOW does not ask.
TEST(MiniportPowerTest, PreventChecksThePlayersPower) {
    struct Case {
        uint32_t battery;
        bool kept;
    } cases[] = {{100, true}, {20, true}, {19, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.battery);
        PlayerSetup setup;
        setup.extra = {{"batteryLevel", c.battery}};
        Rig rig(setup);
        PDEVICE_OBJECT disk = rig.Disk();
        ASSERT_TRUE(disk && rig.Ready(disk));
        EXPECT_EQ(rig.Srb(disk, {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 0, 0}, 0, 0).srbStatus, SRB_STATUS_SUCCESS)
            << "allow";
        auto prevent = rig.Srb(disk, {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}, 0, 0);
        auto read = rig.Read(disk, 0, 1);
        if (c.kept) {
            EXPECT_EQ(prevent.srbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(read.srbStatus, SRB_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(prevent.Key(), SCSI_SENSE_NOT_READY);
            EXPECT_EQ(prevent.Asc(), SCSI_ADSENSE_NO_MEDIA_IN_DEVICE);
            EXPECT_EQ(read.Key(), SCSI_SENSE_NOT_READY);
            EXPECT_EQ(rig.TestUnitReady(disk).Key(), SCSI_SENSE_NOT_READY);
        }
    }
}

}  // namespace
