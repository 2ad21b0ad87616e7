/*
 * Checks the FAT layout tables and the functions that turn them into sectors. One group of tests
 * derives the rules that tie the table columns together and pins single rows as literals. A second
 * builds the head of the medium sector by sector, from the partition table to the last head
 * sector, and reads the bytes back. The rest covers the partition size left after a reserve and
 * the CIS page. Size codes index the tables throughout, and a code without media must yield an
 * empty optional, false or zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FatLayout.h"

namespace kvmp3 {
namespace {

using Sector = std::array<std::uint8_t, kSectorSize>;

// Reads a little-endian word: 0x55 at 510 and 0xAA at 511 give 0xAA55. The shift binds tighter
// than the OR, so no parentheses are needed. The offset must leave room for the second byte.
std::uint32_t Le16(const Sector& s, std::size_t offset) { return s[offset] | s[offset + 1] << 8; }
// The halves are already unsigned 32-bit values, so shifting the upper one by 16 cannot run into a
// sign bit.
std::uint32_t Le32(const Sector& s, std::size_t offset) {
    return Le16(s, offset) | Le16(s, offset + 2) << 16;
}

// The range is half open, so the byte at the end offset is not checked. An empty range counts as
// zero.
bool AllZero(const Sector& s, std::size_t from, std::size_t to) {
    return std::all_of(s.begin() + from, s.begin() + to, [](std::uint8_t b) { return b == 0; });
}

// Takes the sectors ahead of the data area off the partition and drops an incomplete last cluster.
// For code 7 the overhead is 96 - 55 = 41 sectors. The partition must be at least as long as that
// overhead, or the unsigned subtraction wraps.
std::uint32_t ClusterCount(const FatLayout& layout, std::uint32_t partitionSectors) {
    return (partitionSectors - (layout.firstDataSector - layout.partitionStart)) / layout.sectorsPerCluster;
}

// The rules the tables were built by, checked over every row.
TEST(FatLayout, TablesFollowTheirRules) {
    for (SizeCode code = 0; code <= kLastSizeCode; ++code) {
        SCOPED_TRACE(::testing::Message() << "size code " << code);
        const FatLayout layout = *GetFatLayout(code);
        const PartitionGeometry geometry = *GetPartitionGeometry(code);
        const MediaGeometry media = kMediaGeometryTable[code];
        // The areas follow one another without gaps: boot sector, two FATs of equal size, root
        // directory, data. For code 7 this gives 55, 56, 68, 80 and 96.
        EXPECT_EQ(layout.fat1, layout.partitionStart + 1);
        EXPECT_EQ(layout.fat2, layout.fat1 + layout.fatSectors);
        EXPECT_EQ(layout.rootDirectory, layout.fat2 + layout.fatSectors);
        EXPECT_EQ(layout.firstDataSector, layout.rootDirectory + kRootDirectorySectors);
        EXPECT_EQ(layout.firstDataSector % media.pagesPerBlock, 0u) << "data must start on a block boundary";
        EXPECT_GE(layout.lastHeadSector + 1, layout.firstDataSector) << "the head covers the root directory";

        const std::uint32_t clusters = ClusterCount(layout, layout.partitionSectors);
        // The cluster count alone decides between FAT12 and FAT16, because a FAT driver infers the
        // type from it. The next line fixes the resulting boundary: codes up to 7 are FAT12.
        EXPECT_EQ(layout.fatBits, clusters < kFat16MinimumClusters ? 12 : 16);
        EXPECT_EQ(layout.fatBits == 12, code <= 7);
        // Two entries are added because the first two of a FAT describe no cluster. Code 7 has 12
        // sectors of 12-bit entries, which is room for 4096.
        EXPECT_LE(clusters + 2, layout.fatSectors * kSectorSize * 8 / layout.fatBits) << "FAT too small";
        EXPECT_EQ(geometry.type, layout.fatBits == 12 ? kPartitionTypeFat12 : kPartitionTypeFat16);
        // The upper bound is checked from code 3 on. Code 7 meets it exactly, with 55 + 127945 =
        // 128000 sectors.
        if (code >= 3) {
            EXPECT_LE(layout.partitionStart + layout.partitionSectors,
                      media.logicalBlocks * media.pagesPerBlock);
        }
        EXPECT_TRUE(FitsFatLayout(code, layout.partitionSectors));
    }
    EXPECT_FALSE(GetFatLayout(kSizeCodeNoMedia));
    EXPECT_FALSE(GetPartitionGeometry(kSizeCodeNoMedia));
}

// Literal values, because a wrong row could still satisfy the rules above. A change to one of
// these table entries has to be made here as well.
TEST(FatLayout, TabledRows) {
    const FatLayout code7 = *GetFatLayout(7);
    EXPECT_EQ(code7.partitionStart, 55u);
    EXPECT_EQ(code7.partitionSectors, 127945u);
    EXPECT_EQ(code7.fatBits, 12);
    EXPECT_EQ(code7.fatSectors, 12);
    EXPECT_EQ(code7.firstDataSector, 96u);

    const FatLayout code35 = *GetFatLayout(35);
    EXPECT_EQ(code35.partitionStart, 53u);
    EXPECT_EQ(code35.fatSectors, 125);
    EXPECT_EQ(code35.lastHeadSector, 352u);
    EXPECT_EQ(code35.partitionSectors, 1023947u);

    EXPECT_EQ(GetFatLayout(11)->lastHeadSector, 127u);
    EXPECT_EQ(GetFatLayout(14)->partitionSectors, 351687u);

    const PartitionGeometry code9 = *GetPartitionGeometry(9);
    EXPECT_EQ(code9.startHead, 2);
    EXPECT_EQ(code9.startSectorByte, 0);
    const PartitionGeometry code12 = *GetPartitionGeometry(12);
    EXPECT_EQ(code12.sectorsPerTrack, 16);
    EXPECT_EQ(code12.heads, 16);
    EXPECT_EQ(code12.endSectorByte, 160);
    EXPECT_EQ(code12.endCylinder, 49);
}

// Every head sector of every flash size code, read back byte by byte against the tables.
class HeadSectors : public ::testing::TestWithParam<SizeCode> {};

TEST_P(HeadSectors, MatchTheLayout) {
    const SizeCode code = GetParam();
    const FatLayout layout = *GetFatLayout(code);
    const PartitionGeometry geometry = *GetPartitionGeometry(code);
    // Because the count differs from the table, a builder that wrote the table's value instead of
    // its argument would be caught.
    const std::uint32_t partitionSectors = layout.partitionSectors - 64;  // some reserve taken off

    for (std::uint32_t s = 0; s <= layout.lastHeadSector; ++s) {
        SCOPED_TRACE(::testing::Message() << "sector " << s);
        Sector sector;
        // The filler shows that the builder writes the whole sector: any byte it left alone would
        // read 0xCC where zero is expected.
        sector.fill(0xCC);
        ASSERT_TRUE(BuildHeadSector(code, partitionSectors, s, sector));
        if (s == 0) {
            // The first partition entry fills bytes 446 to 461. The code area before it and the
            // three entries after it must be zero, with the signature closing the sector.
            EXPECT_TRUE(AllZero(sector, 0, 446));
            const Sector& e = sector;
            EXPECT_EQ(e[446], 0x80);
            EXPECT_EQ(e[447], geometry.startHead);
            EXPECT_EQ(e[448], geometry.startSectorByte);
            EXPECT_EQ(e[449], geometry.startCylinder);
            EXPECT_EQ(e[450], layout.fatBits == 12 ? 1 : 6);
            EXPECT_EQ(e[451], geometry.endHead);
            EXPECT_EQ(e[452], geometry.endSectorByte);
            EXPECT_EQ(e[453], geometry.endCylinder);
            EXPECT_EQ(Le32(e, 454), layout.partitionStart);
            EXPECT_EQ(Le32(e, 458), partitionSectors);
            EXPECT_TRUE(AllZero(sector, 462, 510));
            EXPECT_EQ(Le16(e, 510), 0xAA55u);
        } else if (s == layout.partitionStart) {
            const Sector& b = sector;
            EXPECT_EQ(b[0], 0xE9);
            EXPECT_EQ(b[1], 0x00);
            EXPECT_EQ(b[2], 0x00);
            EXPECT_EQ(std::memcmp(&b[3], "        ", 8), 0);
            EXPECT_EQ(Le16(b, 11), 512u);
            EXPECT_EQ(b[13], layout.sectorsPerCluster);
            EXPECT_EQ(Le16(b, 14), 1u);
            EXPECT_EQ(b[16], 2);
            EXPECT_EQ(Le16(b, 17), 256u);
            // The sector count goes into exactly one of two fields: the 16-bit one at 19 up to
            // code 5, the 32-bit one at 32 above that. The unused field must be 0. Code 7 with
            // 127945 - 64 = 127881 sectors would not fit into 16 bits.
            EXPECT_EQ(Le16(b, 19), code <= 5 ? partitionSectors : 0u);
            EXPECT_EQ(b[21], 0xF8);
            EXPECT_EQ(Le16(b, 22), layout.fatSectors);
            EXPECT_EQ(Le16(b, 24), geometry.sectorsPerTrack);
            EXPECT_EQ(Le16(b, 26), geometry.heads);
            EXPECT_EQ(Le32(b, 28), layout.partitionStart);
            EXPECT_EQ(Le32(b, 32), code <= 5 ? 0u : partitionSectors);
            EXPECT_TRUE(AllZero(sector, 36, 54)) << "no extended boot signature, serial or label";
            EXPECT_EQ(std::memcmp(&b[54], code <= 7 ? "FAT12   " : "FAT16   ", 8), 0);
            EXPECT_TRUE(AllZero(sector, 62, 510));
            EXPECT_EQ(Le16(b, 510), 0xAA55u);
        } else if (s == layout.fat1 || s == layout.fat2) {
            // The two reserved entries, with the media byte 0xF8 from the boot sector in the
            // lowest place. Two 12-bit entries fill three bytes, so the fourth is 0; two 16-bit
            // entries fill all four.
            EXPECT_EQ(Le32(sector, 0), layout.fatBits == 12 ? 0x00FFFFF8u : 0xFFFFFFF8u);
            EXPECT_TRUE(AllZero(sector, 4, kSectorSize));
        } else {
            EXPECT_TRUE(AllZero(sector, 0, kSectorSize));
        }
    }
    Sector sector;
    // One sector past the head must be refused, so a caller can tell where the head ends.
    EXPECT_FALSE(BuildHeadSector(code, partitionSectors, layout.lastHeadSector + 1, sector));
}

// The end of the range is not included, so the suite runs from code 3 to the last valid one.
INSTANTIATE_TEST_SUITE_P(FlashSizeCodes, HeadSectors, ::testing::Range<SizeCode>(3, kSizeCodeCount));

TEST(FatLayout, HeadSectorKinds) {
    // Code 23 writes up to sector 256: the second FAT from 129, the root directory 208 to 223.
    struct Case {
        SizeCode code;
        std::uint32_t sector;
        std::optional<HeadSectorKind> kind;
    };
    // The first FAT of code 23 starts at 50 and the second at 129, 79 sectors later, and 129 + 79
    // = 208 is the root directory. Only the opening sector of each FAT has content. The last head
    // sector still has a kind and the one after it has none.
    const Case cases[] = {
        {23, 0, HeadSectorKind::PartitionTable},
        {23, 1, HeadSectorKind::Zero},
        {23, 49, HeadSectorKind::BootSector},
        {23, 50, HeadSectorKind::FirstFatSector},
        {23, 51, HeadSectorKind::Zero},
        {23, 129, HeadSectorKind::FirstFatSector},
        {23, 208, HeadSectorKind::Zero},
        {23, 256, HeadSectorKind::Zero},
        {23, 257, std::nullopt},
        {11, 127, HeadSectorKind::Zero},
        {11, 128, std::nullopt},
        {kSizeCodeNoMedia, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyHeadSector(c.code, c.sector), c.kind)
            << "code " << c.code << ", sector " << c.sector;
    }
    Sector sector;
    EXPECT_FALSE(BuildBootSector(kSizeCodeNoMedia, 1000, sector));
    EXPECT_FALSE(BuildPartitionTableSector(kSizeCodeNoMedia, 1000, sector));
    EXPECT_FALSE(BuildFirstFatSector(kSizeCodeNoMedia, sector));
}

TEST(FatLayout, PartitionSectorCount) {
    struct Case {
        const char* name;
        SizeCode code;
        ReserveMode mode;
        std::uint32_t reserveBlocks;
        std::uint32_t expected;
    };
    // The registry mode subtracts the reserve from the table value: 128 blocks of 32 pages are
    // 4096 sectors. The scan mode works from the logical blocks instead: (8000 - 20) * 32 - 47 =
    // 255313 for code 11. Zero means that no usable partition remains. With 0x10000000 blocks the
    // product is a multiple of 2^32 at 16 or 32 pages per block, so 32-bit arithmetic would see no
    // reserve at all.
    const Case cases[] = {
        {"code 7, no registry reserve", 7, ReserveMode::Registry, 0, 127945},
        {"code 11, 2048 KB reserved", 11, ReserveMode::Registry, 128, 255953 - 4096},
        {"code 3, registry reserve in 16-page blocks", 3, ReserveMode::Registry, 10, 15975 - 160},
        {"code 3 from the scan", 3, ReserveMode::Scan, 0, 15975},
        {"code 11 from the scan", 11, ReserveMode::Scan, 20, (8000 - 20) * 32 - 47},
        {"code 14 from the scan exceeds the table", 14, ReserveMode::Scan, 0, 351943},
        {"codes 0 to 2 keep the table value", 1, ReserveMode::Registry, 50, 3989},
        {"codes 0 to 2 keep the table value (scan)", 2, ReserveMode::Scan, 50, 7973},
        {"registry reserve as large as the media", 7, ReserveMode::Registry, 4000, 0},
        {"registry reserve beyond 32 bits of sectors", 35, ReserveMode::Registry, 0x10000000u, 0},
        {"scan reserve of every logical block", 7, ReserveMode::Scan, 4000, 0},
        {"FAT16 code left with a FAT12 cluster count", 8, ReserveMode::Registry, 1000, 0},
        {"invalid size code", kSizeCodeNoMedia, ReserveMode::Registry, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PartitionSectorCount(c.code, c.mode, c.reserveBlocks), c.expected) << c.name;
    }
}

TEST(FatLayout, ScanReserveStopsWhereTheFatEnds) {
    // Codes 24 and 34: with few system blocks the scan-based size has more clusters than the FAT holds.
    for (SizeCode code : {SizeCode{24}, SizeCode{34}}) {
        const FatLayout layout = *GetFatLayout(code);
        const std::uint32_t fatEntries = layout.fatSectors * kSectorSize * 8 / 16;
        const std::uint32_t sectors = PartitionSectorCount(code, ReserveMode::Scan, 0);
        // What the scan formula would give without the FAT limit; the function must return less
        // for these two codes.
        const std::uint32_t unlimited = kMediaGeometryTable[code].logicalBlocks * 32 - layout.partitionStart;
        EXPECT_LT(sectors, unlimited) << code;
        EXPECT_EQ(ClusterCount(layout, sectors), fatEntries - 2) << code;
        // One more sector would complete another cluster, one beyond what the FAT can describe.
        // The returned count is therefore the largest possible and not merely small enough.
        EXPECT_EQ(ClusterCount(layout, sectors + 1), fatEntries - 1) << code << ": the count is the largest";
    }
    // Enough system blocks bring the plain formula back.
    EXPECT_EQ(PartitionSectorCount(34, ReserveMode::Scan, 40), (31000 - 40) * 32 - 61);
}

TEST(FatLayout, CisPage) {
    std::array<std::uint8_t, kPageDataSize> page;
    // A filler other than zero, so the checks on the gaps below prove that the builder cleared
    // them.
    page.fill(0xEE);
    BuildCisPage(page);
    // The start and end of the record are repeated as literals. Comparing only with kCisRecord
    // would let a mistaken edit of that table pass unnoticed.
    const std::array<std::uint8_t, 8> head = {0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF};
    const std::array<std::uint8_t, 8> tail = {0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF};
    for (std::size_t copy : {std::size_t{0}, kCisSecondCopyOffset}) {
        EXPECT_TRUE(std::equal(kCisRecord.begin(), kCisRecord.end(), page.begin() + copy)) << copy;
        EXPECT_TRUE(std::equal(head.begin(), head.end(), page.begin() + copy)) << copy;
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), page.begin() + copy + 102)) << copy;
    }
    // The space between the two copies and the rest of the page after the second must both be
    // zero.
    EXPECT_TRUE(std::all_of(page.begin() + kCisRecordSize, page.begin() + kCisSecondCopyOffset,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(page.begin() + kCisSecondCopyOffset + kCisRecordSize, page.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace kvmp3
