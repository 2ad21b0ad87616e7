/*
 * Pins down the 16-bit block address field of the spare area, with byte 6 in its low half and byte
 * 7 in its high half. Known numbers are first encoded to exact bytes, which fixes the layout. Each
 * number up to the mask then goes through encode and decode, and each single-bit change of its
 * field must be reported as a parity error. Last come the special values and fields that have even
 * parity but a wrong frame.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "BlockAddress.h"

namespace kvmp3 {
namespace {

TEST(BlockAddress, KnownFields) {
    struct Case {
        std::uint16_t logicalBlock;
        std::uint8_t byte6;
        std::uint8_t byte7;
    };
    // Byte 6 holds the frame 0x10 and the top three number bits, byte 7 the low seven bits above
    // the parity bit. For 999 = 7 * 128 + 103 that gives 0x17 and 103 << 1 = 0xCE; nine bits are
    // set, so parity makes it 0xCF.
    const Case cases[] = {
        {0, 0x10, 0x01},                       // the frame bit alone is odd: parity set
        {1, 0x10, 0x02},   {127, 0x10, 0xFE},  // seven number bits and the frame bit: already even
        {128, 0x11, 0x00}, {999, 0x17, 0xCF}, {1023, 0x17, 0xFF},
    };
    for (const Case& c : cases) {
        const std::uint16_t field = EncodeBlockAddress(c.logicalBlock);
        EXPECT_EQ(field & 0xFF, c.byte6) << c.logicalBlock;
        EXPECT_EQ(field >> 8, c.byte7) << c.logicalBlock;
    }
}

TEST(BlockAddress, EveryNumberRoundTripsAndEveryBitFlipIsCaught) {
    for (std::uint16_t logicalBlock = 0; logicalBlock <= kLogicalBlockMask; ++logicalBlock) {
        const std::uint16_t field = EncodeBlockAddress(logicalBlock);
        ASSERT_EQ(std::popcount(field) % 2, 0) << logicalBlock;
        ASSERT_EQ(field & 0xF8, 0x10) << logicalBlock;
        const DecodedBlockAddress decoded = DecodeBlockAddress(field);
        ASSERT_EQ(decoded.status, BlockAddressStatus::Valid) << logicalBlock;
        ASSERT_EQ(decoded.logicalBlock, logicalBlock);
        for (int bit = 0; bit < 16; ++bit) {
            // One flip makes the bit count odd, so even a damaged frame bit must come back as
            // ParityError and not as Invalid.
            const auto damaged = static_cast<std::uint16_t>(field ^ (1u << bit));
            ASSERT_EQ(DecodeBlockAddress(damaged).status, BlockAddressStatus::ParityError)
                << "block " << logicalBlock << ", bit " << bit;
        }
        // The unchecked read ignores the parity bit only.
        ASSERT_EQ(BlockAddressNumber(static_cast<std::uint16_t>(field ^ 0x0100)), logicalBlock);
    }
}

TEST(BlockAddress, SpecialAndMalformedFields) {
    struct Case {
        std::uint16_t field;
        BlockAddressStatus status;
    };
    // 0x0318 has four bits set and passes parity, but its low byte has 0x18 where the frame wants
    // 0x10. 0x0010 has a good frame and a single set bit, so parity decides.
    const Case cases[] = {
        {kNoBlockAddress, BlockAddressStatus::None}, {kErasedBlockAddress, BlockAddressStatus::Erased},
        {0x0120, BlockAddressStatus::Invalid},  // even parity, byte 6 without the 0x10 frame
        {0x0318, BlockAddressStatus::Invalid},       {0x0010, BlockAddressStatus::ParityError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeBlockAddress(c.field).status, c.status) << std::hex << c.field;
    }
    EXPECT_EQ(EncodeBlockAddress(1024 + 5), EncodeBlockAddress(5)) << "bits above the tenth are dropped";
}

}  // namespace
}  // namespace kvmp3
