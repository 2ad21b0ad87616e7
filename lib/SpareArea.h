// Spare area of a data page: status flags, the two block-address fields and the two ECCs.
#pragma once

#include <cstdint>
#include <span>

#include "MediaGeometry.h"
#include "SmartMediaEcc.h"

namespace kvmp3 {

constexpr std::size_t kSpareDataStatusOffset = 4;
constexpr std::size_t kSpareBlockStatusOffset = 5;
constexpr std::size_t kSpareAddressField1Offset = 6;
constexpr std::size_t kSpareSecondHalfEccOffset = 8;  // ECC of data bytes 256-511
constexpr std::size_t kSpareAddressField2Offset = 11;
constexpr std::size_t kSpareFirstHalfEccOffset = 13;  // ECC of data bytes 0-255

using PageData = std::span<const std::uint8_t, kPageDataSize>;
using MutablePageData = std::span<std::uint8_t, kPageDataSize>;
using PageSpare = std::span<const std::uint8_t, kSpareSize>;
using MutablePageSpare = std::span<std::uint8_t, kSpareSize>;

// Spare area of a good data page: bytes 0-5 0xFF, the address field in both places, both ECCs of the data.
void BuildDataPageSpare(PageData data, std::uint16_t addressField, MutablePageSpare spare) noexcept;

// Computes both ECCs of the page data into their places in the spare area.
void WritePageEcc(PageData data, MutablePageSpare spare) noexcept;

// The stored ECC of the first (0) or second (1) 256-byte half of the page.
SmartMediaEcc StoredEcc(PageSpare spare, std::size_t half) noexcept;

// Checks both halves against their stored ECC and repairs single-bit errors; the worse of the two results.
EccResult CorrectPage(MutablePageData data, PageSpare spare) noexcept;

std::uint16_t BlockAddressField1(PageSpare spare) noexcept;
std::uint16_t BlockAddressField2(PageSpare spare) noexcept;

}  // namespace kvmp3
