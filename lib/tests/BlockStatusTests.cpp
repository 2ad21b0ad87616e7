/*
 * Tests how a block's status and marker bytes become a one-byte code, and the two walks over a
 * table of such codes. A flags record yields F, S or B, depending in part on the file tags the
 * caller lists. The table tests then take such codes, with C in block 0 of some tables, and work
 * down from the highest block.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "BlockStatus.h"

namespace kvmp3 {
namespace {

constexpr std::uint8_t F = BLOCK_FREE;
constexpr std::uint8_t S = BLOCK_SYSTEM;
constexpr std::uint8_t B = BLOCK_BAD;
constexpr std::uint8_t C = BLOCK_CIS;

TEST(BlockStatus, CisCandidate) {
    struct Case {
        std::uint8_t dataStatus;
        std::uint8_t blockStatus;
        bool expected;
    };
    // The block status must be exactly 0xFF, while the data status may have lost a few bits: 0xF8
    // with five bits set passes, 0xF0 with four does not.
    const Case cases[] = {
        {0xFF, 0xFF, true},  {0xF8, 0xFF, true},  {0x7E, 0xFF, true},  {0xF0, 0xFF, false},
        {0x00, 0xFF, false}, {0xFF, 0xFE, false}, {0xFF, 0x00, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCisCandidate({c.dataStatus, c.blockStatus, {0, 0}, {0, 0}}), c.expected)
            << std::hex << int{c.dataStatus} << "/" << int{c.blockStatus};
    }
}

TEST(BlockStatus, ClassifyAfterCis) {
    const std::array<std::uint8_t, 3> tags = {'P', '1', 0x02};
    struct Case {
        const char* name;
        BlockFlagsRecord flags;
        std::uint8_t expected;
    };
    // At block status 0xFF the block is good whatever the rest holds. At 0x00 the two marker bytes
    // decide: K and V, or M with a listed tag, give S, the rest B.
    const Case cases[] = {
        {"good", {0xFF, 0xFF, {0x10, 0x01}, {0, 0}}, F},
        {"good, any content", {0x00, 0xFF, {'K', 'V'}, {0, 0}}, F},
        {"system marker", {0x00, 0x00, {'K', 'V'}, {0, 0}}, S},
        {"file name with a listed tag", {0x00, 0x00, {'M', '1'}, {0, 0}}, S},
        {"file name with a binary tag", {0x00, 0x00, {'M', 0x02}, {0, 0}}, S},
        {"file name with an unknown tag", {0x00, 0x00, {'M', '9'}, {0, 0}}, B},
        {"zero-marked without marks", {0x00, 0x00, {0x00, 0x00}, {0, 0}}, B},
        {"other block status with marker", {0x00, 0xF0, {'K', 'V'}, {0, 0}}, B},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyBlock(c.flags, tags), c.expected) << c.name;
    }
    const std::array<std::uint8_t, 1> withNine = {'9'};
    EXPECT_EQ(ClassifyBlock({0x00, 0x00, {'M', '9'}, {0, 0}}, withNine), S);
}

TEST(BlockStatus, FileCodesAndTagging) {
    // P maps to the plain system code; the other tags tried give the tag plus 4.
    EXPECT_EQ(FileCodeFromTag('P'), BLOCK_SYSTEM);
    EXPECT_EQ(FileCodeFromTag(0), 4);
    EXPECT_EQ(FileCodeFromTag(3), 7);
    EXPECT_EQ(FileCodeFromTag('A'), 'A' + 4);

    const std::array<std::uint8_t, 2> tags = {'P', 'A'};
    std::array<std::uint8_t, 16> page0;
    std::array<std::uint8_t, 16> page1;
    page0.fill(0xFF);
    page1.fill(0xFF);
    page0[6] = 'K';
    page0[7] = 'V';
    page1[6] = 'M';
    page1[7] = 'A';
    // Both pages must fit: bytes 6 and 7 hold K and V in page 0, M and a listed tag in page 1.
    EXPECT_EQ(TagSystemBlock(page0, page1, tags), std::optional<std::uint8_t>('A' + 4));
    page1[7] = 'P';
    EXPECT_EQ(TagSystemBlock(page0, page1, tags), std::optional<std::uint8_t>(BLOCK_SYSTEM));
    page1[7] = 'Q';
    EXPECT_EQ(TagSystemBlock(page0, page1, tags), std::nullopt) << "tag not in the file list";
    page1[7] = 'A';
    page0[7] = 'W';
    EXPECT_EQ(TagSystemBlock(page0, page1, tags), std::nullopt) << "page 0 without the marker";
}

TEST(BlockStatus, SystemBlockCountFromTheTop) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> table;
        std::uint32_t expected;
    };
    // In the second row the walk counts S, skips B, counts S and stops at F, giving 2. Block 0 is
    // counted apart from the walk, so {S, F, S} gives 2, yet a lone S gives 1.
    const Case cases[] = {
        {"system blocks at the top", {C, F, F, S, S, S}, 3},
        {"bad blocks do not stop the walk", {C, F, S, F, S, B, S}, 2},
        {"a system block below a good block is not counted", {C, S, S, F, S}, 1},
        {"good top block", {C, S, S, F}, 0},
        {"block 0 counts on its own", {S, F, S}, 2},
        {"single block", {S}, 1},
        {"empty table", {}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CountSystemBlocks(c.table), c.expected) << c.name;
    }
}

TEST(BlockStatus, FirstReservedBlock) {
    // 16 blocks: CIS at 0, bad blocks at 15 and 13, a system block at 14.
    std::vector<std::uint8_t> table(16, F);
    table[0] = C;
    table[15] = B;
    table[14] = S;
    table[13] = B;
    struct Case {
        std::uint32_t reserved;
        std::uint32_t expected;
    };
    // Reserving 4 counts blocks 14, 12, 11 and 10. Thirteen reach block 1, and a fourteenth would
    // need block 0, which does not count.
    const Case cases[] = {
        {0, 15},            // no reserve: the last block
        {1, 14},            // the system block counts
        {2, 12},            // bad blocks push the reserve down
        {4, 10},  {13, 1},  // the last countable block is 1
        {14, 15},           // never reached: stays at the last block
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindFirstReservedBlock(table, c.reserved), c.expected) << c.reserved << " reserved";
    }
}

}  // namespace
}  // namespace kvmp3
