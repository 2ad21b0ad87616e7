/*
 * Lays out a FAT12 or FAT16 volume from a card's sector count and fills in the sectors that
 * describe it. Planning comes first: it sizes the FATs for both types, picks one by cluster count
 * and returns a layout or nothing. The three sector builders copy that layout's numbers without
 * checking them, so they need one that planning accepted. Each builder fills its whole output
 * sector and touches no device.
 */
#include "CardVolume.h"

#include <cstring>

namespace kvmp3 {

namespace {

constexpr std::uint32_t kFat12SizeLimit = 0x20000;  // partition sectors; above it the size rule says FAT16
constexpr std::uint32_t kTotalSectors16Limit = 0x10000;
constexpr std::uint8_t kExtendedBootSignature = 0x29;
constexpr std::uint8_t kActivePartition = 0x80;
constexpr std::uint32_t kFatCount = 2;
constexpr std::uint32_t kReservedSectors = 1;  // the boot sector

std::uint32_t Clusters(std::uint32_t partitionSectors, std::uint32_t fatSectors) {
    // The sum is 64 bits wide so that a large FAT size cannot overflow it. The check below returns
    // 0 before the subtraction could wrap.
    const std::uint64_t overhead =
        kReservedSectors + kFatCount * std::uint64_t{fatSectors} + kRootDirectorySectors;
    if (overhead >= partitionSectors) return 0;
    return static_cast<std::uint32_t>((partitionSectors - overhead) / kCardSectorsPerCluster);
}

std::uint64_t FatEntries(std::uint8_t fatBits, std::uint32_t fatSectors) {
    // Rounds down to whole entries: one FAT12 sector gives 4096 / 12 = 341.
    return std::uint64_t{fatSectors} * kSectorSize * 8 / fatBits;
}

// F grown until the FAT has an entry for each cluster and the two reserved entries.
std::uint32_t GrowToFit(std::uint8_t fatBits, std::uint32_t partitionSectors, std::uint32_t fatSectors) {
    // This ends because a larger FAT adds entries and never adds clusters.
    while (FatEntries(fatBits, fatSectors) < std::uint64_t{Clusters(partitionSectors, fatSectors)} + 2) {
        ++fatSectors;
    }
    return fatSectors;
}

void CopyText(char* target, const char* text, std::size_t size) { std::memcpy(target, text, size); }

}  // namespace

std::uint8_t CardFatBitsBySize(std::uint32_t partitionSectors) {
    return partitionSectors > kFat12SizeLimit ? 16 : 12;
}

std::uint32_t CardFatSectorsBySize(std::uint8_t fatBits, std::uint32_t partitionSectors) {
    // Counts clusters over the whole partition, ignoring the space the FATs and root directory
    // take, so it is a first estimate. 131072 sectors give 4096 clusters, 6144 bytes at 12 bits
    // each, and so 12 sectors.
    const std::uint64_t clusters =
        (std::uint64_t{partitionSectors} + kCardSectorsPerCluster - 1) / kCardSectorsPerCluster;
    const std::uint64_t fatBytes = (clusters * fatBits + 7) / 8;  // 1.5 or 2 bytes a cluster, rounded up
    return static_cast<std::uint32_t>((fatBytes + kSectorSize - 1) / kSectorSize);
}

std::optional<CardVolumeLayout> PlanCardVolume(std::uint32_t cardSectors) {
    // Must come before the subtraction below, which would wrap for a card of 0 sectors.
    if (cardSectors < kCardMinimumSectors) return std::nullopt;
    const std::uint32_t n = cardSectors - kCardPartitionStart;
    // Both types are sized in full because the choice below compares their cluster counts. With n
    // = 131072 the size rule says FAT12, but 12 FAT sectors leave 4094 clusters, too many for
    // FAT12. FAT16 with 16 sectors also leaves 4094, so FAT16 is chosen.
    const std::uint32_t fat12Sectors = GrowToFit(12, n, CardFatSectorsBySize(12, n));
    const std::uint32_t fat16Sectors = GrowToFit(16, n, CardFatSectorsBySize(16, n));
    // FAT16 where the size rule asks for it or FAT12 would hold too many clusters, and only if FAT16's own
    // larger tables still leave it 4085 clusters or more.
    const bool fat16 = Clusters(n, fat16Sectors) >= kFat16MinimumClusters &&
                       (CardFatBitsBySize(n) == 16 || Clusters(n, fat12Sectors) >= kFat16MinimumClusters);

    CardVolumeLayout layout{};
    layout.partitionSectors = n;
    if (fat16) {
        layout.fatBits = 16;
        layout.fatSectors = fat16Sectors;
    } else {
        // Near 4085 clusters FAT16's tables pull the count back under the limit: stay FAT12 and give up
        // data sectors until the count is one FAT12 stands for.
        layout.fatBits = 12;
        // For n = 130761, 12 sectors leave 4085 clusters while FAT16 would have just 4084. The
        // loop below raises F to 13, which costs two sectors and brings FAT12 down to 4084.
        layout.fatSectors = fat12Sectors;
        while (Clusters(n, layout.fatSectors) >= kFat16MinimumClusters) ++layout.fatSectors;
    }
    layout.clusters = Clusters(n, layout.fatSectors);
    // Clusters stay at 32 sectors whatever the card size, so the upper limit refuses cards beyond
    // about 1 GB.
    if (layout.clusters == 0 || layout.clusters > kFat16MaximumClusters) return std::nullopt;
    return layout;
}

void BuildCardPartitionSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> out) {
    PartitionTableSector sector{};
    // The other entries keep their zeros, which marks them unused.
    PartitionEntry& entry = sector.entries[0];
    entry.bootIndicator = kActivePartition;
    entry.systemId = layout.fatBits == 16 ? kPartitionTypeFat16 : kPartitionTypeFat12;
    entry.relativeSectors = kCardPartitionStart;
    entry.totalSectors = layout.partitionSectors;
    sector.signature = kSectorSignature;
    std::memcpy(out.data(), &sector, sizeof sector);
}

void BuildCardBootSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> out) {
    BootSector boot{};
    boot.jump[0] = 0xEB;
    boot.jump[1] = 0x00;
    boot.jump[2] = 0x90;
    // The text fields are padded with spaces and have no terminator. Each literal must be at least
    // as long as its field, since the copy takes the field's full size.
    CopyText(boot.oemName, "        ", sizeof boot.oemName);
    boot.bytesPerSector = kSectorSize;
    boot.sectorsPerCluster = kCardSectorsPerCluster;
    boot.reservedSectors = kReservedSectors;
    boot.numberOfFats = kFatCount;
    boot.rootEntries = kRootDirectoryEntries;
    // Just one of the two total fields is filled and the other stays 0: 0xFFFF sectors go in the
    // 16-bit field, 0x10000 in the 32-bit one.
    const bool small = layout.partitionSectors < kTotalSectors16Limit;
    boot.totalSectors16 = small ? static_cast<std::uint16_t>(layout.partitionSectors) : 0;
    boot.mediaDescriptor = kMediaDescriptor;
    // The cast loses nothing for a planned layout, because the cluster limit keeps F to a few
    // hundred sectors.
    boot.sectorsPerFat = static_cast<std::uint16_t>(layout.fatSectors);
    boot.sectorsPerTrack = 1;
    boot.heads = 1;
    // Must equal the partition entry's relativeSectors.
    boot.hiddenSectors = kCardPartitionStart;
    boot.totalSectors32 = small ? 0 : layout.partitionSectors;
    boot.bootSignature = kExtendedBootSignature;
    CopyText(boot.volumeLabel, "           ", sizeof boot.volumeLabel);
    CopyText(boot.fileSystemType, layout.fatBits == 16 ? "FAT16   " : "FAT12   ", sizeof boot.fileSystemType);
    boot.signature = kSectorSignature;
    std::memcpy(out.data(), &boot, sizeof boot);
}

void BuildCardFirstFatSector(const CardVolumeLayout& layout, std::span<std::uint8_t, kSectorSize> out) {
    // Zero entries mean free clusters. The two reserved entries then take 3 bytes at 12 bits each
    // or 4 bytes at 16 bits, which is why the fourth byte is set for FAT16 alone.
    std::memset(out.data(), 0, out.size());
    out[0] = kMediaDescriptor;
    out[1] = 0xFF;
    out[2] = 0xFF;
    if (layout.fatBits == 16) out[3] = 0xFF;
}

}  // namespace kvmp3
