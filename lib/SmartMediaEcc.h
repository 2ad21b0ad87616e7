// SmartMedia ECC: 3 bytes over each 256 data bytes, able to correct one bit and detect two.
//
// Byte 0 holds the inverted line parities LP7..LP0, byte 1 LP15..LP8, byte 2 the inverted column parities
// CP5..CP0 in bits 7..2 with bits 1 and 0 set. LP(2k) covers the bytes whose index has bit k clear, LP(2k+1)
// those with bit k set; CP0/CP1 cover the even/odd bit columns, CP2/CP3 columns {0,1,4,5}/{2,3,6,7}, CP4/CP5
// columns 0-3/4-7.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kvmp3 {

constexpr std::size_t kEccDataSize = 256;  // data bytes covered by one ECC
constexpr std::size_t kEccSize = 3;

using SmartMediaEcc = std::array<std::uint8_t, kEccSize>;

// Ordered by severity, so the worse of two results is the larger one.
enum class EccResult : std::uint8_t {
    Clean,          // stored and computed ECC agree
    CorrectedEcc,   // one bit of the stored ECC is wrong; the data stands
    CorrectedData,  // one data bit was wrong and has been flipped back
    Uncorrectable,  // more than one bit is wrong
};

SmartMediaEcc ComputeSmartMediaEcc(std::span<const std::uint8_t, kEccDataSize> data) noexcept;

// Compares the stored ECC of 256 data bytes with the one computed over them and repairs a single data bit.
EccResult CorrectSmartMediaEcc(std::span<std::uint8_t, kEccDataSize> data, const SmartMediaEcc& stored,
                               const SmartMediaEcc& computed) noexcept;

}  // namespace kvmp3
