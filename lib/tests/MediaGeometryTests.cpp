/*
 * Pins down the arithmetic that turns sizes into block counts. Size codes lead to a geometry of
 * megabytes, pages per block, physical and logical blocks, and both the flash's identification and
 * a card's sector count lead to such a code or to kSizeCodeNoMedia. The reserve in kilobytes and
 * the size of the first zone are checked as block counts. The tests share no state and mostly walk
 * tables of inputs, with edge cases for rounding and 32-bit overflow.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "MediaGeometry.h"

namespace kvmp3 {
namespace {

TEST(MediaGeometry, Rows) {
    struct Row {
        SizeCode code;
        MediaGeometry geometry;
    };
    // The geometry columns are megabytes, pages per block, physical blocks and logical blocks.
    const Row rows[] = {
        {0, {1, 8, 256, 250}},         {1, {2, 8, 512, 250}},         {2, {4, 8, 512, 250}},
        {3, {8, 16, 1024, 1000}},      {4, {16, 32, 1024, 1000}},     {5, {32, 32, 2048, 2000}},
        {6, {48, 32, 3072, 3000}},     {7, {64, 32, 4096, 4000}},     {8, {80, 32, 5120, 5000}},
        {9, {96, 32, 6144, 6000}},     {11, {128, 32, 8192, 8000}},   {19, {256, 32, 16384, 16000}},
        {34, {496, 32, 31744, 31000}}, {35, {512, 32, 32768, 32000}},
    };
    for (const Row& row : rows) {
        const auto geometry = GetMediaGeometry(row.code);
        ASSERT_TRUE(geometry) << row.code;
        EXPECT_EQ(geometry->sizeMegaBytes, row.geometry.sizeMegaBytes) << row.code;
        EXPECT_EQ(geometry->pagesPerBlock, row.geometry.pagesPerBlock) << row.code;
        EXPECT_EQ(geometry->physicalBlocks, row.geometry.physicalBlocks) << row.code;
        EXPECT_EQ(geometry->logicalBlocks, row.geometry.logicalBlocks) << row.code;
    }
    // From 8 MB on, the nominal size is exactly the physical blocks and every zone keeps 24 spare blocks.
    for (SizeCode code = 3; code <= kLastSizeCode; ++code) {
        const MediaGeometry& g = kMediaGeometryTable[code];
        EXPECT_EQ(std::uint64_t{g.sizeMegaBytes} << 20,
                  std::uint64_t{g.physicalBlocks} * g.pagesPerBlock * 512)
            << code;
        EXPECT_EQ(g.physicalBlocks / 1024 * 1000, g.logicalBlocks) << code;
    }
    EXPECT_FALSE(GetMediaGeometry(kSizeCodeNoMedia));
    EXPECT_EQ(kStoredPageSize, 528u);
}

TEST(MediaGeometry, SizeCodeFromFlashInfo) {
    struct Case {
        std::uint32_t status;
        std::uint8_t maker;
        std::uint8_t device;
        SizeCode expected;
    };
    // With maker 0 the device value acts as a count of 4 MB units: 12 is 48 MB, code 6, while 6
    // would be 24 MB, for which there is no code. The last row shows that 0xE6 is an identifier
    // only together with a known maker.
    const Case cases[] = {
        {1, 0x98, 0x76, kSizeCodeNoMedia},  // status first, whatever the codes say
        {0, 0x98, 0xE6, 3},
        {0, 0xEC, 0x73, 4},
        {0, 0x98, 0x75, 5},
        {0, 0x98, 0x76, 7},
        {0, 0x01, 0x79, 11},
        {0, 0x98, 0x77, kSizeCodeNoMedia},
        {0, 0, 2, 3},
        {0, 0, 4, 4},
        {0, 0, 8, 5},
        {0, 0, 12, 6},
        {0, 0, 16, 7},
        {0, 0, 24, 9},
        {0, 0, 128, 35},
        {0, 0, 6, kSizeCodeNoMedia},
        {0, 0, 0, kSizeCodeNoMedia},
        {0, 0, 10, kSizeCodeNoMedia},
        {0, 0, 132, kSizeCodeNoMedia},
        {0, 0, 0xE6, kSizeCodeNoMedia},
    };
    for (const Case& c : cases) {
        // The int{} conversions make the codes print as numbers; a std::uint8_t would be streamed
        // as a character.
        EXPECT_EQ(SizeCodeFromFlashInfo(c.status, c.maker, c.device), c.expected)
            << "maker " << int{c.maker} << ", device " << int{c.device};
    }
    EXPECT_EQ(FlashMakerClass(0x98), 0u);
    EXPECT_EQ(FlashMakerClass(0xEC), 1u);
    EXPECT_EQ(FlashMakerClass(0x20), 2u);
}

TEST(MediaGeometry, SizeCodeFromCardSize) {
    constexpr std::uint32_t kMegaByte = 2048;  // sectors
    struct Case {
        std::uint32_t sectors;
        SizeCode expected;
    };
    // Sectors are cut down to whole megabytes, then matched to the next size up: 5 MB gives code 3
    // (8 MB). The steps are coarser than the geometry table, so 257 MB goes straight to code 35.
    // In 32-bit bytes, 4096 MB + 256 MB would wrap to 256 MB and look like code 19.
    const Case cases[] = {
        {0, kSizeCodeNoMedia},
        {1, 0},
        {2 * kMegaByte - 1, 0},
        {2 * kMegaByte, 1},
        {4 * kMegaByte, 2},
        {5 * kMegaByte, 3},
        {16 * kMegaByte, 4},
        {32 * kMegaByte, 5},
        {64 * kMegaByte, 7},
        {128 * kMegaByte, 11},
        {256 * kMegaByte, 19},
        {257 * kMegaByte, 35},
        {512 * kMegaByte + kMegaByte - 1, 35},
        {513 * kMegaByte, kSizeCodeNoMedia},
        // 4 GB and more: the size must not wrap around to a small card.
        {4096u * kMegaByte, kSizeCodeNoMedia},
        {4096u * kMegaByte + 256 * kMegaByte, kSizeCodeNoMedia},
        {0xFFFFFFFFu, kSizeCodeNoMedia},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeCodeFromCardSize(c.sectors), c.expected) << c.sectors << " sectors";
    }
}

TEST(MediaGeometry, ReservedBlocksRoundUp) {
    struct Case {
        std::uint32_t kiloBytes;
        std::uint32_t pagesPerBlock;
        std::uint32_t expected;
    };
    // A block of 32 pages holds 16 KB, so 17 KB takes 2 blocks. The largest value needs a wider
    // product: wrapped to 32 bits it would come out as 262144 blocks.
    const Case cases[] = {
        {0, 32, 0}, {1024, 32, 64}, {2048, 32, 128},
        {1, 32, 1}, {16, 32, 1},    {17, 32, 2},
        {8, 16, 1}, {9, 16, 2},     {0xFFFFFFFFu, 32, 268435456u},  // no 32-bit wrap of value x 1024
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReservedBlocks(c.kiloBytes, c.pagesPerBlock), c.expected) << c.kiloBytes << " KB";
    }
}

TEST(MediaGeometry, FirstZoneBlocks) {
    // Code 1 has 512 physical blocks but a first zone of 256, so the result is not simply the
    // smaller of physicalBlocks and 1024.
    EXPECT_EQ(FirstZoneBlocks(0), 256u);
    EXPECT_EQ(FirstZoneBlocks(1), 256u);
    EXPECT_EQ(FirstZoneBlocks(2), 512u);
    EXPECT_EQ(FirstZoneBlocks(3), 1024u);
    EXPECT_EQ(FirstZoneBlocks(35), 1024u);
}

}  // namespace
}  // namespace kvmp3
