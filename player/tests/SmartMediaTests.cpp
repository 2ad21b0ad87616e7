/*
 * Checks the SmartMedia page codes: the 3-byte ECC over a 256-byte half page and the 2-byte
 * logical block address in the spare area. ComputeEcc is pinned by fixed vectors and by the
 * definition of its parities, because the other ECC tests use it as the reference for the fast
 * code, the damage cases and the page layout. The correction tests build good data, damage it, run
 * the check, then compare both the verdict and the bytes left behind. Random input comes from
 * fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "SmartMedia.h"

namespace {

using namespace player;
using namespace player::smartmedia;

using Chunk = std::array<uint8_t, kEccChunk>;

std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    char buffer[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
        // Breaks the line before every 32nd byte except the first, so a 256-byte chunk prints as 8
        // rows and a 3-byte ECC stays on one.
        text += (i % 32 == 0 ? (i ? "\n  " : "  ") : " ") + std::string(buffer);
    }
    return text;
}

Chunk RandomChunk(std::mt19937& rng) {
    Chunk chunk;
    for (uint8_t& b : chunk) b = static_cast<uint8_t>(rng());
    return chunk;
}

// Parities are stored inverted: all-zero and all-one chunks both have even parity everywhere and
// give FF FF FF. Bit 0 of byte 0 moves the even-numbered parity of every pair, so FF ^ 55 = AA
// twice, and FF ^ 54 = AB because the low two bits of the third byte carry no parity.
TEST(SmartMediaEcc, KnownVectors) {
    Chunk zeros{}, ones, firstBit{};
    ones.fill(0xFF);
    firstBit[0] = 0x01;
    EXPECT_EQ(ComputeEcc(zeros), (Ecc{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ComputeEcc(ones), (Ecc{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ComputeEcc(firstBit), (Ecc{0xAA, 0xAA, 0xAB}));
}

// The firmware's fast code against the bit-at-a-time one: every single bit, every byte value in the first
// and the last byte, alternating and seeded random data.
TEST(SmartMediaEcc, FastCodeEqualsThePlainOne) {
    std::vector<Chunk> chunks;
    Chunk ones, stripes, checker;
    ones.fill(0xFF);
    stripes.fill(0x55);
    for (uint32_t i = 0; i < kEccChunk; ++i) checker[i] = (i & 1) ? 0xF0 : 0x0F;
    chunks.insert(chunks.end(), {Chunk{}, ones, stripes, checker});
    for (uint32_t bit = 0; bit < kEccChunk * 8; ++bit) {
        Chunk c{};
        c[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        chunks.push_back(c);
    }
    for (uint32_t value = 0; value < 256; ++value) {
        // One byte varies over a zero background and the other over an all-one background, so a
        // table entry is tried at both ends of the line numbering.
        Chunk first{}, last = ones;
        first[0] = static_cast<uint8_t>(value);
        last[kEccChunk - 1] = static_cast<uint8_t>(value);
        chunks.insert(chunks.end(), {first, last});
    }
    std::mt19937 rng(77);
    for (int i = 0; i < 500; ++i) chunks.push_back(RandomChunk(rng));
    for (const Chunk& c : chunks) ASSERT_EQ(ComputeEccFast(c), ComputeEcc(c)) << Hex(c);
}

// One flipped data bit moves exactly one line parity of each of the 8 pairs and one column parity of each
// of the 3 pairs: checked here for every bit position, against the definition.
TEST(SmartMediaEcc, SingleBitSyndromeSpellsItsPosition) {
    Chunk zeros{};
    for (uint32_t index = 0; index < kEccChunk; ++index) {
        for (uint32_t bit = 0; bit < 8; ++bit) {
            Chunk data{};
            data[index] = static_cast<uint8_t>(1u << bit);
            const Ecc a = ComputeEcc(zeros), b = ComputeEcc(data);
            uint32_t expected0 = 0, expected1 = 0, expected2 = 0;
            // Address bit k picks the odd or even member of pair k. For index 5, bit 3 the three
            // masks are 0x66, 0x55 and 0x68.
            for (uint32_t k = 0; k < 4; ++k) expected0 |= 1u << (2 * k + ((index >> k) & 1));
            for (uint32_t k = 4; k < 8; ++k) expected1 |= 1u << (2 * (k - 4) + ((index >> k) & 1));
            for (uint32_t k = 0; k < 3; ++k) expected2 |= 1u << (2 + 2 * k + ((bit >> k) & 1));
            ASSERT_EQ(a[0] ^ b[0], expected0) << index << "." << bit;
            ASSERT_EQ(a[1] ^ b[1], expected1) << index << "." << bit;
            ASSERT_EQ(a[2] ^ b[2], expected2) << index << "." << bit;
        }
    }
}

// Each kind of damage up to two bits, and what the check makes of it.
enum class Damage { None, OneDataBit, OneEccBit, TwoDataBits, DataAndEccBit, TwoEccBits };

struct EccCase {
    const char* name;
    Damage damage;
    EccOutcome expected;
};

class EccCorrection : public ::testing::TestWithParam<EccCase> {};

TEST_P(EccCorrection, OutcomeAndRepair) {
    const EccCase& c = GetParam();
    // Reseeded for each case, and every iteration makes the same draws whatever the damage, so all
    // the cases run on the same chunks and bit positions.
    std::mt19937 rng(1234);
    for (int iteration = 0; iteration < 200; ++iteration) {
        const Chunk good = RandomChunk(rng);
        const Ecc goodEcc = ComputeEcc(good);
        Chunk data = good;
        Ecc ecc = goodEcc;
        const uint32_t dataBit = rng() % 2048;
        uint32_t otherDataBit = rng() % 2047;
        // Drawing from one value fewer and stepping over dataBit gives a different bit without a
        // retry: with dataBit 5, a draw of 4 stays 4 and a draw of 5 becomes 6. Two equal
        // positions would cancel out and leave clean data.
        if (otherDataBit >= dataBit) ++otherDataBit;
        const uint32_t eccBit = rng() % 24;
        uint32_t otherEccBit = rng() % 23;
        if (otherEccBit >= eccBit) ++otherEccBit;
        const auto flipData = [&](uint32_t bit) { data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); };
        const auto flipEcc = [&](uint32_t bit) { ecc[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8)); };
        switch (c.damage) {
            case Damage::None:
                break;
            case Damage::OneDataBit:
                flipData(dataBit);
                break;
            case Damage::OneEccBit:
                flipEcc(eccBit);
                break;
            case Damage::TwoDataBits:
                flipData(dataBit), flipData(otherDataBit);
                break;
            case Damage::DataAndEccBit:
                flipData(dataBit), flipEcc(eccBit);
                break;
            case Damage::TwoEccBits:
                flipEcc(eccBit), flipEcc(otherEccBit);
                break;
        }
        // Taken before the check, which repairs data in place; the uncorrectable cases need it to
        // show that nothing was touched.
        const Chunk damaged = data;
        const EccCheck check = CheckAndCorrect(data, ecc);
        const auto dump = [&] {
            return "iteration " + std::to_string(iteration) + "\ngood data:\n" + Hex(good) +
                   "\ndamaged data:\n" + Hex(damaged) + "\nafter check:\n" + Hex(data) + "\ngood ECC " +
                   Hex(goodEcc) + ", stored ECC " + Hex(ecc);
        };
        ASSERT_EQ(check.outcome, c.expected) << dump();
        if (c.expected == EccOutcome::Uncorrectable) {
            ASSERT_EQ(data, damaged) << dump();  // nothing is "repaired" on a guess
        } else {
            ASSERT_EQ(data, good) << dump();
        }
        if (c.expected == EccOutcome::CorrectedData) {
            // Undoes the split in flipData: bit 1003 is byte 125, bit 3.
            ASSERT_EQ(check.byte * 8 + check.bit, dataBit) << dump();
        }
        if (c.expected == EccOutcome::CorrectedEcc) {
            // Here the byte counts within the 3 ECC bytes, so bit 17 is byte 2, bit 1.
            ASSERT_EQ(check.byte * 8 + check.bit, eccBit) << dump();
        }
    }
}

// The last argument names each test after its case, so names must be unique and made only of
// characters allowed in an identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, EccCorrection,
    ::testing::Values(EccCase{"NoError", Damage::None, EccOutcome::Clean},
                      EccCase{"OneBitInData", Damage::OneDataBit, EccOutcome::CorrectedData},
                      EccCase{"OneBitInEcc", Damage::OneEccBit, EccOutcome::CorrectedEcc},
                      EccCase{"TwoBitsInData", Damage::TwoDataBits, EccOutcome::Uncorrectable},
                      EccCase{"OneInDataOneInEcc", Damage::DataAndEccBit, EccOutcome::Uncorrectable},
                      EccCase{"TwoBitsInEcc", Damage::TwoEccBits, EccOutcome::Uncorrectable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmartMediaEcc, PageHalvesUseTheirOwnSpareFields) {
    StoredPage page{};
    std::mt19937 rng(5);
    for (uint8_t& b : page.data) b = static_cast<uint8_t>(rng());
    page.spare = {};
    WritePageEcc(page);
    const std::span<const uint8_t> data(page.data);
    EXPECT_EQ(page.spare.eccLow, ComputeEcc(data.first<kEccChunk>()));
    EXPECT_EQ(page.spare.eccHigh, ComputeEcc(data.last<kEccChunk>()));
    // The cast to raw bytes pins the stored layout: the first half's ECC starts at spare byte 13
    // and the second half's at spare byte 8.
    const auto raw = std::bit_cast<std::array<uint8_t, kStoredPageSize>>(page);
    EXPECT_EQ(raw[512 + 13], page.spare.eccLow[0]);
    EXPECT_EQ(raw[512 + 8], page.spare.eccHigh[0]);

    const StoredPage good = page;
    // Byte 300 lies in the second half, which reports it relative to its own start, as 44; 0x10 is
    // bit 4.
    page.data[300] ^= 0x10;
    const PageEccCheck check = CheckAndCorrectPage(page);
    EXPECT_EQ(check.low.outcome, EccOutcome::Clean);
    EXPECT_EQ(check.high.outcome, EccOutcome::CorrectedData);
    EXPECT_EQ(check.high.byte, 300u - 256u);
    EXPECT_EQ(check.high.bit, 4u);
    EXPECT_EQ(page.data, good.data);
}

// The field is 0x10 plus the top 3 block bits, then the low 7 bits shifted left, with bit 0 making
// the parity of both bytes even. Block 777 gives 0x16 and 0x12, five set bits, so the second byte
// becomes 0x13.
TEST(BlockAddressField, EveryLogicalBlockRoundTripsAndEveryFlippedBitIsCaught) {
    for (uint32_t block = 0; block < kLogicalBlockLimit; ++block) {
        const std::array<uint8_t, 2> field = *EncodeBlockAddress(block);
        ASSERT_EQ(field[0], 0x10 | ((block >> 7) & 7)) << block;
        ASSERT_EQ(field[1] & 0xFE, (block << 1) & 0xFE) << block;
        ASSERT_EQ((std::popcount(field[0]) + std::popcount(field[1])) % 2, 0) << block;
        const BlockAddress decoded = DecodeBlockAddress(field[0], field[1]);
        ASSERT_EQ(decoded.status, BlockAddressStatus::Valid) << block;
        ASSERT_EQ(decoded.logicalBlock, block);
        for (uint32_t bit = 0; bit < 16; ++bit) {
            // Bits 0 to 7 hit the first byte and 8 to 15 the second. Parity has to be judged
            // before the fixed bits, or a flip among those would come back as InvalidFormat.
            const uint16_t value = static_cast<uint16_t>((field[0] | field[1] << 8) ^ (1u << bit));
            ASSERT_EQ(DecodeBlockAddress(value & 0xFF, value >> 8).status, BlockAddressStatus::InvalidParity)
                << block << " bit " << bit;
        }
    }
    // Ten bits hold 0 to 1023, so 1024 has no encoding.
    EXPECT_FALSE(EncodeBlockAddress(1024));
}

TEST(BlockAddressField, SpecialAndMalformedFields) {
    // All ones and all zeros have even parity too, so they must be recognised apart from the
    // parity and format checks.
    EXPECT_EQ(DecodeBlockAddress(0xFF, 0xFF).status, BlockAddressStatus::Unassigned);
    EXPECT_EQ(DecodeBlockAddress(0x00, 0x00).status, BlockAddressStatus::NoBlock);
    EXPECT_EQ(DecodeBlockAddress(0x30, 0x00).status,
              BlockAddressStatus::InvalidFormat);  // even, wrong top bits
    EXPECT_EQ(DecodeBlockAddress(0x18, 0x00).status, BlockAddressStatus::InvalidFormat);

    // A damaged first field falls back to the second.
    SpareArea spare{};
    const auto field = *EncodeBlockAddress(777);
    spare.blockAddress1 = {static_cast<uint8_t>(field[0] ^ 1), field[1]};
    spare.blockAddress2 = field;
    EXPECT_EQ(DecodeBlockAddress(spare).logicalBlock, 777u);
    // With the second field unassigned there is nothing to fall back on, and the result keeps the
    // first field's error.
    spare.blockAddress2 = {0xFF, 0xFF};
    EXPECT_EQ(DecodeBlockAddress(spare).status, BlockAddressStatus::InvalidParity);
}

}  // namespace
