/*
 * Fills the spare bytes that go with a page and later uses them to check and repair its data. Both
 * directions split the 512 data bytes into halves of 256, each with its own ECC at a fixed offset.
 * No state is kept; the functions work directly on the caller's spans.
 */
#include "SpareArea.h"

#include <algorithm>

namespace kvmp3 {

namespace {

// Only the lowest bit of half counts, so 2 selects the first half again.
constexpr std::size_t EccOffset(std::size_t half) {
    return (half & 1) == 0 ? kSpareFirstHalfEccOffset : kSpareSecondHalfEccOffset;
}

std::uint16_t ReadField(PageSpare spare, std::size_t offset) {
    return static_cast<std::uint16_t>(spare[offset] | spare[offset + 1] << 8);
}

// Low byte first, as ReadField expects: 0x1234 is stored as 0x34, 0x12.
void WriteField(MutablePageSpare spare, std::size_t offset, std::uint16_t field) {
    spare[offset] = static_cast<std::uint8_t>(field);
    spare[offset + 1] = static_cast<std::uint8_t>(field >> 8);
}

}  // namespace

void BuildDataPageSpare(PageData data, std::uint16_t addressField, MutablePageSpare spare) noexcept {
    // Must run first, since the writes below cover bytes 6 to 15 and would be wiped by a later
    // fill.
    std::fill(spare.begin(), spare.end(), std::uint8_t{0xFF});
    WriteField(spare, kSpareAddressField1Offset, addressField);
    WriteField(spare, kSpareAddressField2Offset, addressField);
    WritePageEcc(data, spare);
}

void WritePageEcc(PageData data, MutablePageSpare spare) noexcept {
    const SmartMediaEcc first = ComputeSmartMediaEcc(data.first<kEccDataSize>());
    const SmartMediaEcc second = ComputeSmartMediaEcc(data.last<kEccDataSize>());
    std::copy(first.begin(), first.end(), spare.begin() + kSpareFirstHalfEccOffset);
    std::copy(second.begin(), second.end(), spare.begin() + kSpareSecondHalfEccOffset);
}

SmartMediaEcc StoredEcc(PageSpare spare, std::size_t half) noexcept {
    const std::size_t offset = EccOffset(half);
    return {spare[offset], spare[offset + 1], spare[offset + 2]};
}

EccResult CorrectPage(MutablePageData data, PageSpare spare) noexcept {
    const EccResult first = CorrectSmartMediaEcc(data.first<kEccDataSize>(), StoredEcc(spare, 0),
                                                 ComputeSmartMediaEcc(data.first<kEccDataSize>()));
    // Runs even when the first half is uncorrectable, so a single-bit error here is still repaired
    // in data.
    const EccResult second = CorrectSmartMediaEcc(data.last<kEccDataSize>(), StoredEcc(spare, 1),
                                                  ComputeSmartMediaEcc(data.last<kEccDataSize>()));
    return std::max(first, second);
}

std::uint16_t BlockAddressField1(PageSpare spare) noexcept {
    return ReadField(spare, kSpareAddressField1Offset);
}

std::uint16_t BlockAddressField2(PageSpare spare) noexcept {
    return ReadField(spare, kSpareAddressField2Offset);
}

}  // namespace kvmp3
