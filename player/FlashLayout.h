// Geometry, stored page layout and ID bytes of the player's NAND flash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace player {

// Virtual time in 100 ns units, the same unit as the machine's clock.
using Ticks = int64_t;

inline constexpr uint32_t kPageDataSize = 512;
inline constexpr uint32_t kPageSpareSize = 16;
inline constexpr uint32_t kStoredPageSize = kPageDataSize + kPageSpareSize;  // 528

// Size codes the flash model supports; 0 to 2 are the small-page media, not modelled.
inline constexpr uint32_t kFirstFlashSizeCode = 3;
inline constexpr uint32_t kLastFlashSizeCode = 35;
inline constexpr uint32_t kNoMediaSizeCode = 36;

// Offsets inside the 16-byte spare area.
inline constexpr uint32_t kSpareDataStatus = 4;
inline constexpr uint32_t kSpareBlockStatus = 5;  // 0x00 in the first page marks a factory bad block
inline constexpr uint32_t kSpareBlockAddress1 = 6;
inline constexpr uint32_t kSpareEccHigh = 8;  // ECC of data bytes 256..511
inline constexpr uint32_t kSpareBlockAddress2 = 11;
inline constexpr uint32_t kSpareEccLow = 13;  // ECC of data bytes 0..255

struct SpareArea {
    std::array<uint8_t, 4> reserved;
    uint8_t dataStatus;
    uint8_t blockStatus;
    std::array<uint8_t, 2> blockAddress1;
    std::array<uint8_t, 3> eccHigh;
    std::array<uint8_t, 2> blockAddress2;
    std::array<uint8_t, 3> eccLow;
};
static_assert(sizeof(SpareArea) == kPageSpareSize);

struct StoredPage {
    std::array<uint8_t, kPageDataSize> data;
    SpareArea spare;
};
static_assert(sizeof(StoredPage) == kStoredPageSize);

struct FlashGeometry {
    uint32_t sizeCode = 0;
    uint32_t sizeMegabytes = 0;
    uint32_t pagesPerBlock = 0;
    uint32_t physicalBlocks = 0;
    uint32_t logicalBlocks = 0;

    uint64_t TotalPages() const { return uint64_t{pagesPerBlock} * physicalBlocks; }
    uint64_t StoredBlockBytes() const { return uint64_t{pagesPerBlock} * kStoredPageSize; }
    // Size of a raw dump: every page as 512 data bytes then its 16 spare bytes.
    uint64_t ImageBytes() const { return TotalPages() * kStoredPageSize; }
};

// nullopt for codes 0 to 2 and above 35.
std::optional<FlashGeometry> GeometryForSizeCode(uint32_t sizeCode);
// The size code whose raw dump has exactly this many bytes.
std::optional<uint32_t> SizeCodeForImageBytes(uint64_t bytes);
// "8650752 (size code 3, 8 MB), 17301504 (size code 4, 16 MB), ..." for messages about wrong image sizes.
std::string ExpectedImageSizesText();

inline constexpr uint8_t kMakerToshiba = 0x98;
inline constexpr uint8_t kMakerSamsung = 0xEC;

// What the flash-information command reports: a maker code and its device code, or maker 0 and the size
// in 4 MB units.
struct FlashId {
    uint8_t maker = 0;
    uint8_t device = 0;
    friend bool operator==(const FlashId&, const FlashId&) = default;
};

// The sizes with a standard device code (8, 16, 32, 64 and 128 MB) report it under the given maker; every
// other size, or any size when maker is 0, reports maker 0 with the size in 4 MB units. nullopt for codes
// the model does not support.
std::optional<FlashId> FlashIdForSizeCode(uint32_t sizeCode, uint8_t maker = kMakerSamsung);

}  // namespace player
