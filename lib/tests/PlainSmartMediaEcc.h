// Byte-at-a-time SmartMedia ECC written straight from the definition: the reference the fast one is
// checked and measured against.
#pragma once

#include <cstdint>
#include <span>

#include "SmartMediaEcc.h"

namespace kvmp3::testing {

inline std::uint32_t PlainBitParity(std::uint32_t value) {
    std::uint32_t parity = 0;
    for (; value != 0; value >>= 1) {
        parity ^= value & 1;
    }
    return parity;
}

inline SmartMediaEcc PlainSmartMediaEcc(std::span<const std::uint8_t, kEccDataSize> data) {
    std::uint32_t columns = 0;   // bit j: parity of bit j over all bytes
    std::uint32_t lineOdd = 0;   // bit k: LP(2k+1), bytes whose index has bit k set
    std::uint32_t lineEven = 0;  // bit k: LP(2k), bytes whose index has bit k clear
    for (std::uint32_t index = 0; index < kEccDataSize; ++index) {
        columns ^= data[index];
        if (PlainBitParity(data[index]) != 0) {
            lineOdd ^= index;
            lineEven ^= ~index & 0xFF;
        }
    }
    std::uint32_t line = 0;  // bit n: LP(n)
    for (std::uint32_t k = 0; k < 8; ++k) {
        line |= ((lineEven >> k) & 1) << (2 * k);
        line |= ((lineOdd >> k) & 1) << (2 * k + 1);
    }
    const std::uint32_t columnSets[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};  // CP0..CP5
    std::uint32_t column = 0;
    for (std::uint32_t k = 0; k < 6; ++k) {
        column |= PlainBitParity(columns & columnSets[k]) << k;
    }
    return {static_cast<std::uint8_t>(~line & 0xFF), static_cast<std::uint8_t>(~(line >> 8) & 0xFF),
            static_cast<std::uint8_t>((~(column << 2) & 0xFC) | 0x03)};
}

}  // namespace kvmp3::testing
