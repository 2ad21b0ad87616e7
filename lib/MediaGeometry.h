// Size codes and the flash geometry behind them, plus the pure size and reserve arithmetic of the scan.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kvmp3 {

// Media size code: an index into the geometry table; kSizeCodeNoMedia means no media or an unknown size.
using SizeCode = std::uint32_t;
constexpr SizeCode kSizeCodeCount = 36;
constexpr SizeCode kSizeCodeNoMedia = 36;
constexpr SizeCode kLastSizeCode = 35;

// Every stored page is 512 data bytes followed by a 16-byte spare area.
constexpr std::uint32_t kPageDataSize = 512;
constexpr std::uint32_t kSpareSize = 16;
constexpr std::uint32_t kStoredPageSize = kPageDataSize + kSpareSize;
// The 512-byte sector of the volume and of the card commands: one page's data.
constexpr std::uint32_t kSectorSize = kPageDataSize;
// Small-page media (codes 0 to 2) store 256 data bytes and 8 spare bytes per device page.
constexpr std::uint32_t kSmallDevicePageDataSize = 256;
constexpr std::uint32_t kSmallDevicePageStoredSize = 264;

struct MediaGeometry {
    std::uint32_t sizeMegaBytes;
    std::uint32_t pagesPerBlock;
    std::uint32_t physicalBlocks;
    std::uint32_t logicalBlocks;  // what the FAT layout counts on
};

namespace detail {
constexpr std::array<MediaGeometry, kSizeCodeCount> BuildMediaGeometryTable() {
    std::array<MediaGeometry, kSizeCodeCount> table{{
        {1, 8, 256, 250},
        {2, 8, 512, 250},
        {4, 8, 512, 250},
        {8, 16, 1024, 1000},
        {16, 32, 1024, 1000},
        {32, 32, 2048, 2000},
        {48, 32, 3072, 3000},
        {64, 32, 4096, 4000},
    }};
    // From 80 MB on the sizes go in 16 MB steps, one 1024-block zone per step.
    for (std::uint32_t code = 8; code < kSizeCodeCount; ++code) {
        table[code] = {16 * (code - 3), 32, 1024 * (code - 3), 1000 * (code - 3)};
    }
    return table;
}
}  // namespace detail

inline constexpr std::array<MediaGeometry, kSizeCodeCount> kMediaGeometryTable =
    detail::BuildMediaGeometryTable();

constexpr bool IsValidSizeCode(SizeCode code) { return code <= kLastSizeCode; }

// The geometry of a size code; empty for kSizeCodeNoMedia and above.
std::optional<MediaGeometry> GetMediaGeometry(SizeCode code);

// Codes 0 to 2: one 512-byte sector spans two 264-byte device pages.
constexpr bool IsSmallPageMedia(SizeCode code) { return code <= 2; }

// Blocks of the first zone, the part the quick format erases (the data-area erase covers the rest).
std::uint32_t FirstZoneBlocks(SizeCode code);

// Size code from the flash information reply: status word (0 = media present), maker byte and device code
// byte (with maker 0, the size in 4 MB units).
SizeCode SizeCodeFromFlashInfo(std::uint32_t statusWord, std::uint8_t makerCode, std::uint8_t deviceCode);

// Maker class reported alongside the size: 0x98 gives 0, 0xEC gives 1, any other maker 2.
std::uint32_t FlashMakerClass(std::uint8_t makerCode);

// Size code of a memory card of the given size in 512-byte sectors; 36 for an empty or too large card.
SizeCode SizeCodeFromCardSize(std::uint32_t sectors);

// Reserved system-area blocks for a "TotalKiloBytesReserved" value: the value in kilobytes rounded up to
// whole blocks; 0 means no reserve.
std::uint32_t ReservedBlocks(std::uint32_t totalKiloBytesReserved, std::uint32_t pagesPerBlock);

}  // namespace kvmp3
