// The media layer through the disk: the block map, ECC correction, block writes and their bus traffic, the
// scan's repairs, and power cuts during writes.
#include <set>

#include "BlockAddress.h"
#include "ScsiTestSupport.h"
#include "SpareArea.h"

namespace {

using namespace scsitest;

constexpr uint32_t kPages = 32;  // size code 4

// Physical blocks whose first page claims the logical block (zone 0).
std::vector<uint32_t> BlocksOf(player::NandFlash& flash, uint32_t logical) {
    std::vector<uint32_t> r;
    for (uint32_t b = 0; b < flash.Geometry().physicalBlocks; ++b) {
        std::array<uint8_t, 16> spare{};
        (void)flash.ReadPage(flash.RowOf(b, 0), 512, spare);
        if (spare[5] != 0xFF) continue;
        const auto d = kvmp3::DecodeBlockAddress(static_cast<uint16_t>(spare[6] | spare[7] << 8));
        if (d.status == kvmp3::BlockAddressStatus::Valid && (b / 1024) * 1000 + d.logicalBlock == logical)
            r.push_back(b);
    }
    return r;
}

// The flash commands (class 1) the host sent since the trace was cleared, in order.
std::vector<int> FlashCommands(machine::Machine& m) {
    std::vector<int> r;
    for (const auto& t : m.Bus().Trace()) {
        if (t.kind == usb::TransactionKind::Bulk && t.direction == usb::Direction::Out && t.length <= 24 &&
            t.first.size() >= 3 && t.first[1] == 0x01)
            r.push_back(t.first[0]);
    }
    return r;
}

int Count(const std::vector<int>& v, int x) { return static_cast<int>(std::count(v.begin(), v.end(), x)); }

class MediaTest : public testing::Test {
  protected:
    void SetUp() override {
        disk = rig.Disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_TRUE(rig.Ready(disk));
    }
    player::NandFlash& Flash() { return rig.M().Player(0)->Flash(); }
    Rig rig;
    PDEVICE_OBJECT disk = nullptr;
};

TEST_F(MediaTest, WritesReadBackAcrossBlocks) {
    const auto data = Pattern(100 * 512, 1);
    ASSERT_EQ(rig.Write(disk, 20, data).srbStatus, SRB_STATUS_SUCCESS);
    auto back = rig.Read(disk, 20, 100);
    ASSERT_EQ(back.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(back.data == data);
    auto before = rig.Read(disk, 0, 20);
    EXPECT_EQ(before.data, std::vector<UCHAR>(20 * 512, 0xFF));
}

TEST_F(MediaTest, OneSectorInTheMiddleOfABlockKeepsTheOtherSectors) {
    const auto block = Pattern(kPages * 512, 2);
    ASSERT_EQ(rig.Write(disk, 5 * kPages, block).srbStatus, SRB_STATUS_SUCCESS);
    const auto old = BlocksOf(Flash(), 5);
    ASSERT_EQ(old.size(), 1u);
    rig.M().Bus().ClearTrace();
    const auto one = Pattern(512, 3);
    ASSERT_EQ(rig.Write(disk, 5 * kPages + 15, one).srbStatus, SRB_STATUS_SUCCESS);
    // The block is read whole, the merged block written into another block, and only then the old one
    // erased.
    const auto commands = FlashCommands(rig.M());
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands.front(), 0x03);
    EXPECT_EQ(Count(commands, 0x01), 1);
    EXPECT_EQ(commands.back(), 0x04);
    EXPECT_LT(std::find(commands.begin(), commands.end(), 0x01) - commands.begin(),
              static_cast<long>(commands.size()) - 1);
    const auto now = BlocksOf(Flash(), 5);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old[0]);
    auto back = rig.Read(disk, 5 * kPages, kPages);
    auto expected = block;
    std::copy(one.begin(), one.end(), expected.begin() + 15 * 512);
    EXPECT_TRUE(back.data == expected);
}

TEST_F(MediaTest, OnlyPartialBlocksAreReadBeforeAWrite) {
    rig.M().Bus().ClearTrace();
    ASSERT_EQ(rig.Write(disk, 10 * kPages, Pattern(kPages * 512, 4)).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Count(FlashCommands(rig.M()), 0x03), 0) << "an aligned block";
    rig.M().Bus().ClearTrace();
    ASSERT_EQ(rig.Write(disk, 20 * kPages + 16, Pattern(2 * kPages * 512, 5)).srbStatus, SRB_STATUS_SUCCESS);
    const auto commands = FlashCommands(rig.M());
    EXPECT_EQ(Count(commands, 0x03), 2) << "first and last of three blocks";
    EXPECT_EQ(Count(commands, 0x01), 3);
}

TEST_F(MediaTest, EccCorrectsOneBitAndReportsTwo) {
    const auto data = Pattern(kPages * 512, 6);
    ASSERT_EQ(rig.Write(disk, 7 * kPages, data).srbStatus, SRB_STATUS_SUCCESS);
    const auto blocks = BlocksOf(Flash(), 7);
    ASSERT_EQ(blocks.size(), 1u);
    // Clears a bit that is set in the stored page.
    auto clearBit = [&](uint32_t page, uint32_t column) {
        std::array<uint8_t, 1> byte{};
        (void)Flash().ReadPage(Flash().RowOf(blocks[0], page), column, byte);
        for (int bit = 0; bit < 8; ++bit) {
            if (byte[0] & (1 << bit)) {
                std::array<uint8_t, 1> mask{static_cast<uint8_t>(~(1 << bit))};
                (void)Flash().ProgramPage(Flash().RowOf(blocks[0], page), column, mask);
                return;
            }
        }
    };
    clearBit(3, 100);
    clearBit(4, 512 + 13);  // the stored ECC of the first half
    auto corrected = rig.Read(disk, 7 * kPages, kPages);
    ASSERT_EQ(corrected.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(corrected.data == data);
    clearBit(5, 10);
    clearBit(5, 200);
    auto broken = rig.Read(disk, 7 * kPages + 5, 1);
    EXPECT_EQ(broken.Key(), SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(broken.Asc(), SCSI_ADSENSE_UNRECOVERED_ERROR);
}

// Writes pages of logical block `logical` into physical block `block` with the given address fields.
void WriteBlock(player::NandFlash& flash, uint32_t block, uint32_t pages, uint16_t field1, uint16_t field2,
                uint8_t seed) {
    for (uint32_t p = 0; p < pages; ++p) {
        std::array<uint8_t, 528> stored{};
        auto data = Pattern(512, seed + p);
        std::copy(data.begin(), data.end(), stored.begin());
        kvmp3::BuildDataPageSpare(kvmp3::PageData(stored.data(), 512), field1,
                                  kvmp3::MutablePageSpare(stored.data() + 512, 16));
        stored[512 + 11] = static_cast<uint8_t>(field2);
        stored[512 + 12] = static_cast<uint8_t>(field2 >> 8);
        (void)flash.ProgramPage(flash.RowOf(block, p), 0, stored);
    }
}

TEST(MediaScanTest, RepairsWhatItFindsAndKeepsTheMapInside) {
    PlayerSetup setup;
    Rig rig(setup);
    auto& flash = rig.M().Player(0)->Flash();
    const uint16_t bad = 0x1234;  // odd parity, not a valid field
    // Block 600: a damaged first field, the second one says logical 7.
    WriteBlock(flash, 600, kPages, bad, kvmp3::EncodeBlockAddress(7), 40);
    // Block 601: a well-formed field for 1005, which has no map entry.
    WriteBlock(flash, 601, kPages, kvmp3::EncodeBlockAddress(1005), kvmp3::EncodeBlockAddress(1005), 50);
    // Blocks 602 and 603 both claim logical 9; 603 lost power after its first page.
    WriteBlock(flash, 602, kPages, kvmp3::EncodeBlockAddress(9), kvmp3::EncodeBlockAddress(9), 60);
    WriteBlock(flash, 603, 1, kvmp3::EncodeBlockAddress(9), kvmp3::EncodeBlockAddress(9), 70);
    std::string error;
    ASSERT_TRUE(rig.Replug(&error)) << error;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(rig.Ready(disk));
    auto seven = rig.Read(disk, 7 * kPages, 1);
    ASSERT_EQ(seven.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(seven.data == Pattern(512, 40));
    auto nine = rig.Read(disk, 9 * kPages + 3, 1);
    ASSERT_EQ(nine.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(nine.data == Pattern(512, 63)) << "the complete block is kept";
    std::array<uint8_t, 16> spare{};
    (void)flash.ReadPage(flash.RowOf(603, 0), 512, spare);
    EXPECT_EQ(spare[6], 0xFF) << "the incomplete copy is erased";
    // Block 601 stays out of the map: writing every block of the zone never reuses it.
    std::array<uint8_t, 16> before{};
    (void)flash.ReadPage(flash.RowOf(601, 0), 512, before);
    for (uint32_t logical = 0; logical < 40; ++logical)
        ASSERT_EQ(rig.Write(disk, logical * kPages, Pattern(512, logical)).srbStatus, SRB_STATUS_SUCCESS);
    std::array<uint8_t, 16> after{};
    (void)flash.ReadPage(flash.RowOf(601, 0), 512, after);
    EXPECT_EQ(before, after);
}

TEST(MediaScanTest, AFailedEraseRetiresTheBlock) {
    PlayerSetup setup;
    Rig rig(setup);
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_TRUE(rig.Ready(disk));
    ASSERT_EQ(rig.Write(disk, 3 * kPages, Pattern(kPages * 512, 80)).srbStatus, SRB_STATUS_SUCCESS);
    auto& flash = rig.M().Player(0)->Flash();
    const auto old = BlocksOf(flash, 3);
    ASSERT_EQ(old.size(), 1u);
    player::NandFaultPlan plan;
    plan.eraseFaults.push_back({old[0], 0});
    ASSERT_TRUE(flash.SetFaults(plan));
    const auto fresh = Pattern(kPages * 512, 81);
    ASSERT_EQ(rig.Write(disk, 3 * kPages, fresh).srbStatus, SRB_STATUS_SUCCESS);
    std::array<uint8_t, 16> spare{};
    (void)flash.ReadPage(flash.RowOf(old[0], 0), 512, spare);
    EXPECT_EQ(spare[5], 0x00) << "marked bad";
    EXPECT_TRUE(rig.Read(disk, 3 * kPages, kPages).data == fresh);
    // After a new scan the retired block stays out and the new data is what the disk holds.
    std::string error;
    ASSERT_TRUE(rig.Replug(&error)) << error;
    disk = rig.Disk();
    ASSERT_TRUE(rig.Ready(disk));
    EXPECT_TRUE(rig.Read(disk, 3 * kPages, kPages).data == fresh);
}

// Power cuts during a 1 MB copy onto a disk that already holds data (every 61st program or erase here; the
// end-to-end sweep tries every one).
TEST(PowerCutTest, DataWrittenBeforeTheCopySurvivesCuts) {
    const PowerCutReport report = PowerCutSweep(61);
    EXPECT_GT(report.cuts, 30);
    EXPECT_EQ(report.lostSectors, 0);
    EXPECT_EQ(report.badFatSectors, 0);
}

// A program rewrote a block behind the miniport's back and reported the change: the READ that meets the
// change reports it, and the next transfer goes through a new map, not the old one.
TEST(MediaScanTest, AChangeSeenByAReadBuildsANewMap) {
    Rig rig;
    PDEVICE_OBJECT disk = rig.Disk();
    ASSERT_TRUE(disk && rig.Ready(disk));
    ASSERT_EQ(rig.Write(disk, 5 * kPages, Pattern(kPages * 512, 110)).srbStatus, SRB_STATUS_SUCCESS);
    auto& flash = rig.M().Player(0)->Flash();
    const auto old = BlocksOf(flash, 5);
    ASSERT_EQ(old.size(), 1u);
    uint32_t fresh = 0;
    for (uint32_t b = 100; b < 1000 && !fresh; ++b) {
        std::array<uint8_t, 528> page{};
        (void)flash.ReadPage(flash.RowOf(b, 0), 0, page);
        if (std::all_of(page.begin(), page.end(), [](uint8_t x) { return x == 0xFF; })) fresh = b;
    }
    ASSERT_NE(fresh, 0u);
    WriteBlock(flash, fresh, kPages, kvmp3::EncodeBlockAddress(5), kvmp3::EncodeBlockAddress(5), 120);
    ASSERT_TRUE(flash.EraseBlock(old[0]).Ok());
    rig.SetHandOver(0, 1);
    auto changed = rig.Read(disk, 5 * kPages, 1);
    EXPECT_EQ(changed.Key(), SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(changed.Asc(), SCSI_ADSENSE_MEDIUM_CHANGED);
    ASSERT_TRUE(rig.Ready(disk));
    auto back = rig.Read(disk, 5 * kPages, kPages);
    ASSERT_EQ(back.srbStatus, SRB_STATUS_SUCCESS);
    std::vector<UCHAR> expected;
    for (uint32_t p = 0; p < kPages; ++p) {
        const auto page = Pattern(512, 120 + p);
        expected.insert(expected.end(), page.begin(), page.end());
    }
    EXPECT_TRUE(back.data == expected);
}

// When no block of the zone can be erased, a write ends as a medium error (write error), not as a missing
// medium; the block it could not keep then reads as a medium error too, and the rest of the disk works.
TEST(MediaScanTest, AWriteNoBlockCanTakeIsAMediumError) {
    struct Case {
        const char* name;
        ULONG lba;
        ULONG sectors;
    } cases[] = {{"one sector in the middle of a block", 3 * kPages + 9, 1},
                 {"a whole block", 3 * kPages, kPages}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        PDEVICE_OBJECT disk = rig.Disk();
        ASSERT_TRUE(disk && rig.Ready(disk));
        auto& flash = rig.M().Player(0)->Flash();
        player::NandFaultPlan plan;
        for (uint32_t b = 0; b < flash.Geometry().physicalBlocks; ++b) plan.eraseFaults.push_back({b, 0});
        ASSERT_TRUE(flash.SetFaults(plan));
        auto write = rig.Write(disk, c.lba, Pattern(c.sectors * 512, 130));
        EXPECT_EQ(write.scsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(write.Key(), SCSI_SENSE_MEDIUM_ERROR);
        EXPECT_EQ(write.Asc(), SCSI_ADSENSE_WRITE_ERROR);
        auto read = rig.Read(disk, c.lba, 1);
        EXPECT_EQ(read.Key(), SCSI_SENSE_MEDIUM_ERROR);
        EXPECT_EQ(read.Asc(), SCSI_ADSENSE_UNRECOVERED_ERROR);
        EXPECT_EQ(rig.TestUnitReady(disk).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(rig.Read(disk, 10 * kPages, 1).srbStatus, SRB_STATUS_SUCCESS);
    }
}

}  // namespace
