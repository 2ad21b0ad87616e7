/*
 * Sorts a 16-bit field into a status, testing the two reserved values first because both have even
 * parity and would otherwise come out as Invalid.
 */
#include "BlockAddress.h"

namespace kvmp3 {

DecodedBlockAddress DecodeBlockAddress(std::uint16_t field) noexcept {
    if (field == kNoBlockAddress) {
        return {BlockAddressStatus::None, 0};
    }
    if (field == kErasedBlockAddress) {
        return {BlockAddressStatus::Erased, 0};
    }
    // Folds the parity of all 16 bits into four, which index the bit table 0x6996. Block 5 is
    // stored as 0x0B10: the fold ends in 0xA, bit 10 is 0, so parity is even.
    std::uint32_t fold = field ^ (field >> 8);
    fold ^= fold >> 4;
    if (((0x6996u >> (fold & 0xF)) & 1u) != 0) {
        return {BlockAddressStatus::ParityError, 0};
    }
    if ((field & 0xF8u) != 0x10u) {
        return {BlockAddressStatus::Invalid, 0};
    }
    return {BlockAddressStatus::Valid, BlockAddressNumber(field)};
}

}  // namespace kvmp3
