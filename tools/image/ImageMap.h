// A player's flash drawn as a grid of its blocks, from the same block map `image info` prints: the CIS, the
// system area with its file tags, the FAT head, data in use, free, bad and unreadable blocks at a glance.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FlashImage.h"

namespace imagetools {

enum class MapKind : uint8_t {
    Cis,
    System,   // with the file's tag where page 1 names one
    FatHead,  // logical blocks from the partition table up to the first data sector
    Data,     // other logical blocks the host reads
    Free,
    Stale,       // good, but holds nothing the host reads (superseded, or an address beyond its zone)
    Bad,         // bad, worn, or before the CIS block
    Unreadable,  // in use, with a page the host cannot read (ECC beyond repair or bad status bytes)
};
inline constexpr size_t kMapKinds = 8;
const char* MapKindName(MapKind kind);

struct FlashMapView {
    std::vector<MapKind> blocks;               // one per physical block
    std::vector<std::optional<uint8_t>> tags;  // per block; the file tag of a system block
    std::array<uint32_t, kMapKinds> counts{};  // blocks of each kind
    std::vector<std::pair<std::optional<uint8_t>, uint32_t>> systemTags;  // in order of first appearance
    uint32_t fatHeadLogicalBlocks = 0;                                    // 0 without a readable boot sector
    uint32_t Count(MapKind kind) const { return counts[static_cast<size_t>(kind)]; }
};

FlashMapView BuildFlashMapView(const player::NandFlash& flash, const BlockMap& map);
// A standalone SVG document: the grid, row labels and a legend with the count of every kind.
std::string FlashMapSvg(const BlockMap& map, const FlashMapView& view);

// Reads the image, draws it and writes OUT (created or replaced).
bool WriteFlashMap(const std::filesystem::path& image, const std::filesystem::path& out,
                   const ReserveInfo* reserve, FlashMapView* view, std::string* error);

}  // namespace imagetools
