// Block-address field of the spare area: the logical block number a physical block holds.
//
// As a 16-bit little-endian value (spare byte 6 low, byte 7 high): byte 6 = 0x10 | (L >> 7) & 7,
// byte 7 = ((L << 1) & 0xFE) | P, where P makes the number of 1 bits of the whole field even.
#pragma once

#include <cstdint>

namespace kvmp3 {

constexpr std::uint16_t kNoBlockAddress = 0x0000;      // pages written without a logical block (the CIS)
constexpr std::uint16_t kErasedBlockAddress = 0xFFFF;  // never programmed
constexpr std::uint16_t kLogicalBlockMask = 0x03FF;    // the field holds 10 bits of block number

enum class BlockAddressStatus : std::uint8_t {
    Valid,
    None,         // kNoBlockAddress
    Erased,       // kErasedBlockAddress
    ParityError,  // odd number of 1 bits
    Invalid,      // even parity but not the 0x10 frame of byte 6
};

struct DecodedBlockAddress {
    BlockAddressStatus status;
    std::uint16_t logicalBlock;  // meaningful for Valid only, else 0
};

// Field for a logical block number; bits above the tenth are dropped.
constexpr std::uint16_t EncodeBlockAddress(std::uint16_t logicalBlock) noexcept {
    const std::uint32_t low = 0x10u | ((logicalBlock >> 7) & 7u);
    const std::uint32_t high = (static_cast<std::uint32_t>(logicalBlock) << 1) & 0xFEu;
    std::uint32_t fold = low ^ high;
    fold ^= fold >> 4;
    const std::uint32_t parity = (0x6996u >> (fold & 0xF)) & 1u;  // 1 when the field so far has odd weight
    return static_cast<std::uint16_t>(low | (high | parity) << 8);
}

DecodedBlockAddress DecodeBlockAddress(std::uint16_t field) noexcept;

// The number bits of a field without any check (how the miniport reads it).
constexpr std::uint16_t BlockAddressNumber(std::uint16_t field) noexcept {
    return static_cast<std::uint16_t>(((field & 0x07u) << 7) | ((field >> 8) >> 1));
}

}  // namespace kvmp3
