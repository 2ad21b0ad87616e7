// The FAT volume on the player's flash: fixed head layouts per size code, the on-disk records of the head,
// the card information (CIS) record and the partition size after the reserve.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "MediaGeometry.h"

namespace kvmp3 {

static_assert(std::endian::native == std::endian::little, "on-disk records are laid out little-endian");

constexpr std::uint32_t kRootDirectoryEntries = 256;
constexpr std::uint32_t kRootDirectorySectors = kRootDirectoryEntries * 32 / kSectorSize;
constexpr std::uint8_t kMediaDescriptor = 0xF8;
constexpr std::uint8_t kPartitionTypeFat12 = 0x01;
constexpr std::uint8_t kPartitionTypeFat16 = 0x06;
constexpr std::uint32_t kFat16MinimumClusters = 4085;  // fewer clusters make a volume FAT12

#pragma pack(push, 1)
struct PartitionEntry {
    std::uint8_t bootIndicator;
    std::uint8_t startHead;
    std::uint8_t startSector;  // sector in bits 0-5, cylinder bits 8-9 in bits 6-7
    std::uint8_t startCylinder;
    std::uint8_t systemId;
    std::uint8_t endHead;
    std::uint8_t endSector;
    std::uint8_t endCylinder;
    std::uint32_t relativeSectors;
    std::uint32_t totalSectors;
};
static_assert(sizeof(PartitionEntry) == 16);

struct PartitionTableSector {
    std::uint8_t bootCode[446];
    PartitionEntry entries[4];
    std::uint16_t signature;
};
static_assert(sizeof(PartitionTableSector) == kSectorSize);

// FAT12/16 boot sector. The player's layout leaves the extended fields (from driveNumber) zero: no
// extended boot signature, no serial number and no label.
struct BootSector {
    std::uint8_t jump[3];
    char oemName[8];
    std::uint16_t bytesPerSector;
    std::uint8_t sectorsPerCluster;
    std::uint16_t reservedSectors;
    std::uint8_t numberOfFats;
    std::uint16_t rootEntries;
    std::uint16_t totalSectors16;
    std::uint8_t mediaDescriptor;
    std::uint16_t sectorsPerFat;
    std::uint16_t sectorsPerTrack;
    std::uint16_t heads;
    std::uint32_t hiddenSectors;
    std::uint32_t totalSectors32;
    std::uint8_t driveNumber;
    std::uint8_t reserved1;
    std::uint8_t bootSignature;
    std::uint32_t volumeId;
    char volumeLabel[11];
    char fileSystemType[8];
    std::uint8_t bootCode[448];
    std::uint16_t signature;
};
static_assert(sizeof(BootSector) == kSectorSize);
#pragma pack(pop)

constexpr std::uint16_t kSectorSignature = 0xAA55;  // bytes 0x55 0xAA at offset 510

// Head layout of one size code; sector numbers count from the start of the media.
struct FatLayout {
    std::uint8_t fatBits;  // 12 or 16
    std::uint8_t sectorsPerCluster;
    std::uint16_t fatSectors;
    std::uint32_t partitionStart;  // the boot sector
    std::uint32_t fat1;
    std::uint32_t fat2;
    std::uint32_t rootDirectory;     // 16 sectors
    std::uint32_t firstDataSector;   // on a block boundary
    std::uint32_t lastHeadSector;    // the last sector the quick format writes
    std::uint32_t partitionSectors;  // before the reserve is taken off
};

// CHS values of the partition entry and the geometry fields of the boot sector.
struct PartitionGeometry {
    std::uint16_t sectorsPerTrack;
    std::uint16_t heads;
    std::uint8_t type;
    std::uint8_t startHead;
    std::uint8_t startSectorByte;
    std::uint8_t startCylinder;
    std::uint8_t endHead;
    std::uint8_t endSectorByte;
    std::uint8_t endCylinder;
};

std::optional<FatLayout> GetFatLayout(SizeCode code);
std::optional<PartitionGeometry> GetPartitionGeometry(SizeCode code);

// Card information record, written at offsets 0 and 256 of page 0 of the CIS block.
constexpr std::size_t kCisRecordSize = 112;
constexpr std::size_t kCisSecondCopyOffset = 256;
extern const std::array<std::uint8_t, kCisRecordSize> kCisRecord;

// Page 0 data of the CIS block: the record twice, zeros elsewhere.
void BuildCisPage(std::span<std::uint8_t, kPageDataSize> page) noexcept;

enum class ReserveMode : std::uint8_t {
    Registry,  // reserve = reserved blocks from "TotalKiloBytesReserved"
    Scan,      // reserve = system blocks found by the scan
};

// Partition sectors after the reserve (the count of the partition entry and the boot sector). reserveBlocks
// is the registry's reserved block count or the scan's system block count, as the mode says. The count is
// kept within what the layout's FAT can address; 0 when the reserve leaves no volume of the layout's FAT
// type. Codes 0 to 2 always get the table value.
std::uint32_t PartitionSectorCount(SizeCode code, ReserveMode mode, std::uint32_t reserveBlocks);

// Whether a partition of this many sectors is a sound volume for the code's layout: its cluster count fits
// the FAT and gives the layout's FAT type.
bool FitsFatLayout(SizeCode code, std::uint32_t partitionSectors);

// What a sector of the volume head is.
enum class HeadSectorKind : std::uint8_t { PartitionTable, BootSector, FirstFatSector, Zero };
std::optional<HeadSectorKind> ClassifyHeadSector(SizeCode code, std::uint32_t sector);

using SectorBuffer = std::span<std::uint8_t, kSectorSize>;

// The single records of the head; false (buffer untouched) for an invalid size code.
bool BuildPartitionTableSector(SizeCode code, std::uint32_t partitionSectors, SectorBuffer out) noexcept;
bool BuildBootSector(SizeCode code, std::uint32_t partitionSectors, SectorBuffer out) noexcept;
bool BuildFirstFatSector(SizeCode code, SectorBuffer out) noexcept;

// Sector s (0 to the last head sector) of the volume head; false for an invalid code or a sector beyond.
bool BuildHeadSector(SizeCode code, std::uint32_t partitionSectors, std::uint32_t sector,
                     SectorBuffer out) noexcept;

}  // namespace kvmp3
