/*
 * Checks the 3-byte SmartMedia ECC of 256-byte blocks and its place in the 16-byte spare area of a
 * 512-byte page. ComputeSmartMediaEcc is first held against fixed vectors and a second, plain
 * implementation, because the correction tests rely on its codes being right. A correction needs
 * three things in step: the data as read, the code stored for the undamaged data, and the code
 * computed again from the data as read. The page tests build a spare area once and then run
 * CorrectPage against it on damaged copies. Random data comes from fixed seeds, so a failing round
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "PlainSmartMediaEcc.h"
#include "SmartMediaEcc.h"
#include "SpareArea.h"

namespace kvmp3 {
namespace {

using Block = std::array<std::uint8_t, kEccDataSize>;

// Codes are compared as text so that a failed check prints the bytes, for example AA AA AB. The
// text takes 8 characters and a terminator, which fits the 16.
std::string Hex(const SmartMediaEcc& ecc) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", ecc[0], ecc[1], ecc[2]);
    return text;
}

Block RandomBlock(std::mt19937& random) {
    Block block;
    // Each byte keeps the low 8 bits of one generator output, so a block uses up 256 outputs.
    for (auto& byte : block) {
        byte = static_cast<std::uint8_t>(random());
    }
    return block;
}

TEST(SmartMediaEcc, KnownVectors) {
    struct Case {
        const char* name;
        Block data;
        SmartMediaEcc ecc;
    };
    Block zeros{};
    Block ones;
    ones.fill(0xFF);
    Block firstBit{};
    firstBit[0] = 0x01;
    // Parities are stored inverted, so even parity everywhere reads 0xFF. All ones give the same
    // code as all zeros, because each parity group covers an even number of bits. A lone bit 0 of
    // byte 0 clears one bit in each of the 11 parity pairs and leaves AA AA AB; the two constant
    // low bits of the last byte stay 1.
    const Case cases[] = {
        {"all 0x00", zeros, {0xFF, 0xFF, 0xFF}},
        {"all 0xFF", ones, {0xFF, 0xFF, 0xFF}},
        {"byte 0 = 0x01", firstBit, {0xAA, 0xAA, 0xAB}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(ComputeSmartMediaEcc(c.data)), Hex(c.ecc)) << c.name;
        EXPECT_EQ(Hex(testing::PlainSmartMediaEcc(c.data)), Hex(c.ecc)) << c.name;
    }
}

TEST(SmartMediaEcc, MatchesPlainVersion) {
    std::mt19937 random(440);
    for (int round = 0; round < 2000; ++round) {
        const Block block = RandomBlock(random);
        ASSERT_EQ(Hex(ComputeSmartMediaEcc(block)), Hex(testing::PlainSmartMediaEcc(block)))
            << "round " << round;
    }
    // Every single set bit exercises each line and column parity on its own.
    for (std::size_t bit = 0; bit < kEccDataSize * 8; ++bit) {
        Block block{};
        block[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(Hex(ComputeSmartMediaEcc(block)), Hex(testing::PlainSmartMediaEcc(block))) << "bit " << bit;
    }
}

// Damage patterns over random data: what the correction makes of each, and whether the data comes back.
TEST(SmartMediaEcc, CorrectionTable) {
    enum class Damage { None, OneDataBit, OneEccBit, TwoDataBits, DataAndEccBit, TwoEccBits };
    struct Case {
        const char* name;
        Damage damage;
        EccResult expected;
        // Speaks of the data alone: with two damaged ECC bits the correction fails, yet the data
        // was not touched and must still equal the original.
        bool dataRestored;
    };
    const Case cases[] = {
        {"no error", Damage::None, EccResult::Clean, true},
        {"one bit in data", Damage::OneDataBit, EccResult::CorrectedData, true},
        {"one bit in ECC", Damage::OneEccBit, EccResult::CorrectedEcc, true},
        {"two bits in data", Damage::TwoDataBits, EccResult::Uncorrectable, false},
        {"one bit in data and one in ECC", Damage::DataAndEccBit, EccResult::Uncorrectable, false},
        {"two bits in ECC", Damage::TwoEccBits, EccResult::Uncorrectable, true},
    };
    std::mt19937 random(3410);
    for (const Case& c : cases) {
        for (int round = 0; round < 200; ++round) {
            const Block original = RandomBlock(random);
            const SmartMediaEcc good = ComputeSmartMediaEcc(original);
            Block data = original;
            SmartMediaEcc stored = good;
            const std::uint32_t dataBit = random() % (kEccDataSize * 8);
            // The offset of 1 to 2047, taken modulo 2048, reaches every bit except dataBit itself:
            // bit 2047 with offset 1 gives bit 0. Hitting the same bit twice would cancel the
            // damage. The ECC bits below use the same scheme with 24.
            const std::uint32_t otherDataBit =
                (dataBit + 1 + random() % (kEccDataSize * 8 - 1)) % (kEccDataSize * 8);
            const std::uint32_t eccBit = random() % 24;
            const std::uint32_t otherEccBit = (eccBit + 1 + random() % 23) % 24;
            auto flipData = [&](std::uint32_t bit) {
                data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            };
            auto flipEcc = [&](std::uint32_t bit) {
                stored[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            };
            // One data bit changes one bit in each of the 11 pairs, and one ECC bit changes a
            // single bit. Two data bits change both bits of a pair or neither, and a data bit with
            // an ECC bit gives 10 or 12 changes, so neither can pass for a single error.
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
            const SmartMediaEcc computed = ComputeSmartMediaEcc(data);
            const EccResult result = CorrectSmartMediaEcc(data, stored, computed);
            ASSERT_EQ(result, c.expected) << c.name << ", round " << round << ": stored " << Hex(stored)
                                          << ", computed " << Hex(computed) << ", good " << Hex(good);
            ASSERT_EQ(data == original, c.dataRestored) << c.name << ", round " << round;
        }
    }
}

TEST(SmartMediaEcc, ElevenBitSyndromeOfSeveralErrorsIsNotCorrected) {
    // Bytes 0x00 and 0x1F differ in five index bits: their two flips leave five pairs with both bits set.
    // One more flip in the stored ECC makes eleven syndrome bits, but not the pattern of one data bit.
    Block data{};
    const SmartMediaEcc stored = ComputeSmartMediaEcc(data);
    data[0x00] ^= 0x01;
    data[0x1F] ^= 0x01;
    SmartMediaEcc damaged = stored;
    damaged[2] ^= 0x02;  // one of the two constant bits
    const Block before = data;
    // A check that only counted eleven differing bits would take this for one data error and
    // damage a third bit.
    EXPECT_EQ(CorrectSmartMediaEcc(data, damaged, ComputeSmartMediaEcc(data)), EccResult::Uncorrectable);
    EXPECT_EQ(data, before) << "no bit may be flipped on a guess";
}

TEST(SpareArea, EccAndAddressPlacement) {
    std::array<std::uint8_t, kPageDataSize> page{};
    page[0] = 0x01;  // first half: AA AA AB, second half all zero: FF FF FF
    std::array<std::uint8_t, kSpareSize> spare{};
    // The block address goes in twice, low byte first, at bytes 6-7 and 11-12. The code of the
    // second half comes before that of the first: bytes 8-10 against 13-15.
    BuildDataPageSpare(page, 0xCF17, spare);
    const std::array<std::uint8_t, kSpareSize> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x17, 0xCF,
                                                           0xFF, 0xFF, 0xFF, 0x17, 0xCF, 0xAA, 0xAA, 0xAB};
    EXPECT_EQ(spare, expected);
    EXPECT_EQ(BlockAddressField1(spare), 0xCF17);
    EXPECT_EQ(BlockAddressField2(spare), 0xCF17);

    page[0] = 0x00;
    page[256] = 0x01;
    // The set bit has moved to the second half, so both codes must be replaced; a leftover AA AA
    // AB in half 0 would show here.
    WritePageEcc(page, spare);
    EXPECT_EQ(Hex(StoredEcc(spare, 1)), "AA AA AB");
    EXPECT_EQ(Hex(StoredEcc(spare, 0)), "FF FF FF");
}

TEST(SpareArea, CorrectPageTakesTheWorseHalf) {
    std::mt19937 random(7);
    std::array<std::uint8_t, kPageDataSize> original;
    for (auto& byte : original) {
        byte = static_cast<std::uint8_t>(random());
    }
    std::array<std::uint8_t, kSpareSize> spare{};
    BuildDataPageSpare(original, 0x0000, spare);

    struct Case {
        const char* name;
        // Bit 300 * 8 + 5 = 2405 is bit 5 of byte 300. Bytes from 256 on belong to the second
        // half, which has its own code.
        std::initializer_list<std::uint32_t> flippedBits;  // bit numbers within the page
        EccResult expected;
        bool dataRestored;
    };
    const Case cases[] = {
        {"clean", {}, EccResult::Clean, true},
        {"one bit in the second half", {300 * 8 + 5}, EccResult::CorrectedData, true},
        {"one bit in each half", {10 * 8 + 0, 511 * 8 + 7}, EccResult::CorrectedData, true},
        {"two bits in the first half, one in the second",
         {1 * 8, 2 * 8 + 3, 400 * 8},
         EccResult::Uncorrectable,
         false},
    };
    for (const Case& c : cases) {
        // CorrectPage repairs in place, so each case damages a fresh copy.
        auto page = original;
        for (std::uint32_t bit : c.flippedBits) {
            page[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        EXPECT_EQ(CorrectPage(page, spare), c.expected) << c.name;
        EXPECT_EQ(page == original, c.dataRestored) << c.name;
    }
    // The second half of the last case was still repaired.
    auto page = original;
    // Two flips in bytes 8 and 9 are beyond repair for the first half, while byte 400 is the only
    // error in its half. Just that byte is compared, because the page as a whole cannot match.
    page[8] ^= 0x01;
    page[9] ^= 0x01;
    page[400] ^= 0x01;
    CorrectPage(page, spare);
    EXPECT_EQ(page[400], original[400]);
}

}  // namespace
}  // namespace kvmp3
