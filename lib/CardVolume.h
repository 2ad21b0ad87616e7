// The FAT volume of a memory card, computed from the card's size: a partition from sector 1 to the end,
// the boot sector in sector 1, two FATs from sector 2, a 256-entry root directory after them and clusters
// of 32 sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "FatLayout.h"

namespace kvmp3 {

constexpr std::uint32_t kCardPartitionStart = 1;
constexpr std::uint32_t kCardSectorsPerCluster = 32;
constexpr std::uint32_t kCardFirstFatSector = 2;
// Below this a card holds no cluster worth a volume.
constexpr std::uint32_t kCardMinimumSectors = 64;
// The most clusters a FAT16 volume can address.
constexpr std::uint32_t kFat16MaximumClusters = 65524;

struct CardVolumeLayout {
    std::uint8_t fatBits;            // 12 or 16
    std::uint32_t fatSectors;        // F, per FAT
    std::uint32_t partitionSectors;  // the card's sectors less the partition table
    std::uint32_t clusters;

    std::uint32_t SecondFatSector() const { return kCardFirstFatSector + fatSectors; }
    std::uint32_t RootDirectorySector() const { return kCardFirstFatSector + 2 * fatSectors; }
    // Sectors 0 to HeadSectors() - 1 are what the format writes.
    std::uint32_t HeadSectors() const { return RootDirectorySector() + kRootDirectorySectors; }
};

// The FAT sizes a card's volume is laid out with at first: FAT16 above 0x20000 partition sectors, and F
// from the cluster count of the whole partition (1.5 or 2 bytes per cluster, in whole sectors).
std::uint8_t CardFatBitsBySize(std::uint32_t partitionSectors);
std::uint32_t CardFatSectorsBySize(std::uint8_t fatBits, std::uint32_t partitionSectors);

// The layout for a card of this many sectors, or nothing for a card too small or too large to format.
// From the size rule above, F grows until the FAT has an entry for every cluster and the two reserved
// ones, and the type follows the cluster count the way every FAT reader decides it (FAT12 below 4085
// clusters); where the size rule is already sound it stands unchanged.
std::optional<CardVolumeLayout> PlanCardVolume(std::uint32_t cardSectors);

// Sector 0: one active partition from sector 1 to the end of the card, no CHS values.
void BuildCardPartitionSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> sector);
// Sector 1: the boot sector, with an extended boot signature, no serial number and a blank label.
void BuildCardBootSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> sector);
// The first sector of each FAT: the media descriptor and the end-of-chain entry of cluster 1.
void BuildCardFirstFatSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> sector);

}  // namespace kvmp3
