/*
 * Builds the head of a FAT12 or FAT16 volume one sector at a time from two constant tables indexed
 * by size code. PartitionSectorCount takes the reserve off the media size and checks the result
 * with FitsFatLayout; that count then goes into BuildHeadSector, which asks ClassifyHeadSector
 * what the sector is and calls the matching builder. The partition table and the boot sector have
 * to be built with the same code and count, because both record where the partition starts and how
 * long it is. No state is kept between calls, and output goes into the caller's buffer.
 */
#include "FatLayout.h"

#include <algorithm>
#include <cstring>

namespace kvmp3 {

namespace {

// The player's own head layouts. The partition start puts the first data sector on a block boundary; the
// sizes above 128 MB are the player's own and are kept as they are.
constexpr std::array<FatLayout, kSizeCodeCount> kFatLayoutTable{{
    {12, 8, 1, 13, 14, 15, 16, 32, 31, 1987},            // 0
    {12, 8, 2, 11, 12, 14, 16, 32, 31, 3989},            // 1
    {12, 16, 2, 27, 28, 30, 32, 48, 47, 7973},           // 2
    {12, 16, 3, 25, 26, 29, 32, 48, 63, 15975},          // 3
    {12, 32, 3, 41, 42, 45, 48, 64, 95, 31959},          // 4
    {12, 32, 6, 35, 36, 42, 48, 64, 95, 63965},          // 5
    {12, 32, 9, 61, 62, 71, 80, 96, 127, 95939},         // 6
    {12, 32, 12, 55, 56, 68, 80, 96, 127, 127945},       // 7
    {16, 32, 20, 39, 40, 60, 80, 96, 127, 159961},       // 8
    {16, 32, 24, 63, 64, 88, 112, 128, 160, 191937},     // 9
    {16, 32, 28, 55, 56, 84, 112, 128, 160, 223945},     // 10
    {16, 32, 32, 47, 48, 80, 112, 128, 127, 255953},     // 11
    {16, 32, 36, 39, 40, 76, 112, 128, 160, 287961},     // 12
    {16, 32, 40, 63, 64, 104, 144, 160, 192, 319937},    // 13
    {16, 32, 43, 57, 58, 101, 144, 160, 192, 351687},    // 14
    {16, 32, 47, 49, 50, 97, 144, 160, 192, 383951},     // 15
    {16, 32, 51, 41, 42, 93, 144, 160, 192, 415703},     // 16
    {16, 32, 55, 33, 34, 89, 144, 160, 192, 447967},     // 17
    {16, 32, 59, 57, 58, 117, 176, 192, 224, 479687},    // 18
    {16, 32, 63, 49, 50, 113, 176, 192, 224, 511951},    // 19
    {16, 32, 67, 41, 42, 109, 176, 192, 224, 543703},    // 20
    {16, 32, 71, 33, 34, 105, 176, 192, 224, 575967},    // 21
    {16, 32, 75, 57, 58, 133, 208, 224, 256, 607175},    // 22
    {16, 32, 79, 49, 50, 129, 208, 224, 256, 639951},    // 23
    {16, 32, 82, 43, 44, 126, 208, 224, 256, 671701},    // 24
    {16, 32, 86, 35, 36, 122, 208, 224, 256, 703453},    // 25
    {16, 32, 90, 59, 60, 150, 240, 256, 288, 735173},    // 26
    {16, 32, 94, 51, 52, 146, 240, 256, 288, 767949},    // 27
    {16, 32, 98, 43, 44, 142, 240, 256, 288, 799701},    // 28
    {16, 32, 102, 35, 36, 138, 240, 256, 288, 831453},   // 29
    {16, 32, 106, 59, 60, 166, 272, 288, 320, 863173},   // 30
    {16, 32, 110, 51, 52, 162, 272, 288, 320, 895949},   // 31
    {16, 32, 114, 43, 44, 158, 272, 288, 320, 927701},   // 32
    {16, 32, 118, 35, 36, 154, 272, 288, 320, 959453},   // 33
    {16, 32, 121, 61, 62, 183, 304, 320, 352, 991171},   // 34
    {16, 32, 125, 53, 54, 179, 304, 320, 352, 1023947},  // 35
}};

// CHS values as the player writes them; above 128 MB they do not follow from the LBA values.
constexpr std::array<PartitionGeometry, kSizeCodeCount> kPartitionGeometryTable{{
    {4, 4, 1, 3, 2, 0, 3, 4, 124},        // 0
    {8, 4, 1, 1, 4, 0, 3, 8, 124},        // 1
    {8, 4, 1, 3, 4, 0, 3, 8, 249},        // 2
    {16, 4, 1, 1, 10, 0, 3, 16, 249},     // 3
    {16, 4, 1, 2, 10, 0, 3, 80, 243},     // 4
    {16, 8, 1, 2, 4, 0, 7, 80, 243},      // 5
    {16, 8, 1, 3, 14, 0, 7, 144, 237},    // 6
    {32, 8, 1, 1, 24, 0, 7, 96, 243},     // 7
    {32, 8, 6, 1, 8, 0, 7, 160, 112},     // 8
    {32, 8, 6, 2, 0, 0, 7, 160, 237},     // 9
    {32, 8, 6, 1, 24, 0, 7, 224, 106},    // 10
    {32, 16, 6, 1, 16, 0, 15, 96, 243},   // 11
    {16, 16, 6, 2, 8, 0, 15, 160, 49},    // 12
    {32, 16, 6, 2, 0, 0, 15, 160, 112},   // 13
    {32, 16, 6, 1, 26, 0, 15, 160, 174},  // 14
    {32, 16, 6, 1, 18, 0, 15, 160, 237},  // 15
    {32, 16, 6, 1, 10, 0, 15, 224, 43},   // 16
    {32, 16, 6, 1, 2, 0, 15, 224, 106},   // 17
    {32, 16, 6, 1, 26, 0, 15, 224, 168},  // 18
    {32, 16, 6, 1, 18, 0, 15, 224, 231},  // 19
    {32, 16, 6, 1, 10, 0, 15, 224, 37},   // 20
    {32, 32, 6, 1, 2, 0, 31, 160, 49},    // 21
    {32, 32, 6, 1, 26, 0, 31, 160, 80},   // 22
    {32, 32, 6, 1, 18, 0, 31, 160, 112},  // 23
    {32, 32, 6, 1, 12, 0, 31, 160, 143},  // 24
    {32, 32, 6, 1, 4, 0, 31, 160, 174},   // 25
    {32, 32, 6, 1, 28, 0, 31, 160, 205},  // 26
    {32, 32, 6, 1, 20, 0, 31, 160, 237},  // 27
    {32, 32, 6, 1, 12, 0, 31, 224, 12},   // 28
    {32, 32, 6, 1, 4, 0, 31, 224, 43},    // 29
    {32, 32, 6, 1, 28, 0, 31, 224, 74},   // 30
    {32, 32, 6, 1, 20, 0, 31, 224, 106},  // 31
    {32, 32, 6, 1, 12, 0, 31, 224, 137},  // 32
    {32, 32, 6, 1, 4, 0, 31, 224, 168},   // 33
    {32, 32, 6, 1, 30, 0, 31, 224, 199},  // 34
    {32, 32, 6, 1, 22, 0, 31, 224, 231},  // 35
}};

// Codes up to this one keep the total in the 16-bit field of the boot sector.
constexpr SizeCode kLastSmallTotalCode = 5;

// Sectors of the partition before its first cluster: boot sector, both FATs, root directory.
constexpr std::uint32_t SystemAreaSectors(const FatLayout& layout) {
    // Code 0 has one sector per FAT: 1 + 2 * 1 + 16 = 19, and its partition start 13 plus 19 gives
    // the table's first data sector, 32. A changed table row has to keep this sum, or clusters
    // would not begin where the row says.
    return 1 + 2u * layout.fatSectors + kRootDirectorySectors;
}

// The highest cluster count that fits one FAT and keeps its type. Code 7 has 12 FAT sectors: 12 *
// 512 * 8 / 12 = 4096 entries, less 2 gives 4094, cut to 4084 because 4085 clusters would make the
// volume FAT16. Code 8 has 20 sectors of 16-bit entries, so 5120 - 2 = 5118 without a cap.
constexpr std::uint32_t MaximumClusters(const FatLayout& layout) {
    const std::uint32_t fatEntries = layout.fatSectors * kSectorSize * 8 / layout.fatBits;
    const std::uint32_t addressable = fatEntries - 2;  // entries 0 and 1 hold the media marks
    return layout.fatBits == 12 ? std::min(addressable, kFat16MinimumClusters - 1) : addressable;
}

// Readers derive the FAT type from the cluster count, so a FAT16 layout with fewer than 4085
// clusters would be read with 12-bit entries.
constexpr std::uint32_t MinimumClusters(const FatLayout& layout) {
    return layout.fatBits == 16 ? kFat16MinimumClusters : 1;
}

// Fills a fixed-width field without a terminator. The text must hold at least size bytes, as the
// eight-character literals below do for their eight-byte fields.
void CopyText(char* target, const char* text, std::size_t size) { std::memcpy(target, text, size); }

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file.
const std::array<std::uint8_t, kCisRecordSize> kCisRecord{{
    0x01, 0x03, 0xD9, 0x01, 0xFF, 0x18, 0x02, 0xDF, 0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21,
    0x02, 0x04, 0x01, 0x22, 0x02, 0x01, 0x01, 0x22, 0x03, 0x02, 0x04, 0x07, 0x1A, 0x05, 0x01, 0x03,
    0x00, 0x02, 0x0F, 0x1B, 0x08, 0xC0, 0xC0, 0xA1, 0x01, 0x55, 0x08, 0x00, 0x20, 0x1B, 0x0A, 0xC1,
    0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF, 0x20, 0x1B, 0x0C, 0x82, 0x41, 0x18, 0xEA, 0x61,
    0xF0, 0x01, 0x07, 0xF6, 0x03, 0x01, 0xEE, 0x1B, 0x0C, 0x83, 0x41, 0x18, 0xEA, 0x61, 0x70, 0x01,
    0x07, 0x76, 0x03, 0x01, 0xEE, 0x15, 0x14, 0x05, 0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x30, 0x2E, 0x30, 0x00, 0xFF, 0x14, 0x00, 0xFF, 0x00, 0x00,
}};

// Hands out a copy of the row. The code is checked first because the array index itself has no
// bounds check.
std::optional<FatLayout> GetFatLayout(SizeCode code) {
    if (!IsValidSizeCode(code)) {
        return std::nullopt;
    }
    return kFatLayoutTable[code];
}

std::optional<PartitionGeometry> GetPartitionGeometry(SizeCode code) {
    if (!IsValidSizeCode(code)) {
        return std::nullopt;
    }
    return kPartitionGeometryTable[code];
}

void BuildCisPage(std::span<std::uint8_t, kPageDataSize> page) noexcept {
    // Clearing the whole page first leaves bytes 112 to 255 and those from 368 on at zero,
    // whatever the buffer held before.
    std::fill(page.begin(), page.end(), std::uint8_t{0});
    std::copy(kCisRecord.begin(), kCisRecord.end(), page.begin());
    std::copy(kCisRecord.begin(), kCisRecord.end(), page.begin() + kCisSecondCopyOffset);
}

bool FitsFatLayout(SizeCode code, std::uint32_t partitionSectors) {
    if (!IsValidSizeCode(code)) {
        return false;
    }
    const FatLayout& layout = kFatLayoutTable[code];
    // These codes store the total in 16 bits, where 65536 sectors would be written as 0.
    if (code <= kLastSmallTotalCode && partitionSectors > 0xFFFF) {
        return false;
    }
    const std::uint32_t systemArea = SystemAreaSectors(layout);
    // Keeps the unsigned subtraction below from wrapping to a huge cluster count.
    if (partitionSectors <= systemArea) {
        return false;
    }
    // Sectors short of a whole cluster are dropped. Code 0 with its 1987 sectors gives (1987 - 19)
    // / 8 = 246 clusters, inside its range of 1 to 339.
    const std::uint32_t clusters = (partitionSectors - systemArea) / layout.sectorsPerCluster;
    return clusters >= MinimumClusters(layout) && clusters <= MaximumClusters(layout);
}

// The modes start from different sizes. Registry takes the reserve off the table's partition size;
// Scan starts from the logical blocks of the media and so also has to take off the sectors ahead
// of the partition. Pages and sectors are counted one for one, and callers must treat 0 as no
// usable volume.
std::uint32_t PartitionSectorCount(SizeCode code, ReserveMode mode, std::uint32_t reserveBlocks) {
    if (!IsValidSizeCode(code)) {
        return 0;
    }
    const FatLayout& layout = kFatLayoutTable[code];
    // The reserve is ignored here: code 0 gives 1987 sectors for whatever reserve is passed.
    if (IsSmallPageMedia(code)) {
        return layout.partitionSectors;
    }
    const MediaGeometry& geometry = kMediaGeometryTable[code];
    // 64-bit and checked: a reserve as large as the media must not wrap around to a huge partition.
    std::uint64_t count = 0;
    if (mode == ReserveMode::Registry) {
        const std::uint64_t reserveSectors = std::uint64_t{reserveBlocks} * geometry.pagesPerBlock;
        if (reserveSectors >= layout.partitionSectors) {
            return 0;
        }
        count = layout.partitionSectors - reserveSectors;
    } else {
        // Has to come before the subtraction below, which is done in unsigned arithmetic and would
        // wrap for a reserve larger than the media.
        if (reserveBlocks >= geometry.logicalBlocks) {
            return 0;
        }
        const std::uint64_t sectors =
            std::uint64_t{geometry.logicalBlocks - reserveBlocks} * geometry.pagesPerBlock;
        // The blocks that are left must reach beyond the partition start, or the next subtraction
        // would wrap.
        if (sectors <= layout.partitionStart) {
            return 0;
        }
        count = sectors - layout.partitionStart;
    }
    // Some layouts' FATs are a few clusters short of the scan-based size: the partition ends where the FAT
    // can no longer address a cluster.
    const std::uint64_t addressable = std::uint64_t{SystemAreaSectors(layout)} +
                                      std::uint64_t{MaximumClusters(layout) + 1} * layout.sectorsPerCluster -
                                      1;
    // The limit is the largest count that still rounds down to the maximum clusters. For code 8 it
    // is 57 + 5119 * 32 - 1 = 163864, which gives 5118 clusters; one more sector would give 5119.
    // It also keeps the count small enough for the 32-bit cast.
    count = std::min(count, addressable);
    const auto sectors = static_cast<std::uint32_t>(count);
    // A large reserve can leave too few clusters for the layout's FAT type. Code 8 needs 57 + 4085
    // * 32 = 130777 sectors; with one fewer the result is 0.
    return FitsFatLayout(code, sectors) ? sectors : 0;
}

// For code 0, sector 0 is the partition table, 13 the boot sector, 14 and 15 start the FATs, and
// the rest up to 31 is Zero. Further FAT sectors and the root directory count as Zero too, which
// makes clusters free and the directory empty. The range can run past the first data sector: code
// 3 has data from 48 but a head up to 63.
std::optional<HeadSectorKind> ClassifyHeadSector(SizeCode code, std::uint32_t sector) {
    if (!IsValidSizeCode(code)) {
        return std::nullopt;
    }
    const FatLayout& layout = kFatLayoutTable[code];
    if (sector > layout.lastHeadSector) {
        return std::nullopt;
    }
    if (sector == 0) {
        return HeadSectorKind::PartitionTable;
    }
    if (sector == layout.partitionStart) {
        return HeadSectorKind::BootSector;
    }
    if (sector == layout.fat1 || sector == layout.fat2) {
        return HeadSectorKind::FirstFatSector;
    }
    return HeadSectorKind::Zero;
}

bool BuildPartitionTableSector(SizeCode code, std::uint32_t partitionSectors, SectorBuffer out) noexcept {
    if (!IsValidSizeCode(code)) {
        return false;
    }
    const FatLayout& layout = kFatLayoutTable[code];
    const PartitionGeometry& geometry = kPartitionGeometryTable[code];
    // Zero initialization leaves the boot code and the other three entries empty, so the media
    // shows a single partition.
    PartitionTableSector sector{};
    PartitionEntry& entry = sector.entries[0];
    entry.bootIndicator = 0x80;
    entry.startHead = geometry.startHead;
    entry.startSector = geometry.startSectorByte;
    entry.startCylinder = geometry.startCylinder;
    entry.systemId = geometry.type;
    entry.endHead = geometry.endHead;
    entry.endSector = geometry.endSectorByte;
    entry.endCylinder = geometry.endCylinder;
    // Must equal hiddenSectors in the boot sector; both come from partitionStart.
    entry.relativeSectors = layout.partitionStart;
    entry.totalSectors = partitionSectors;
    sector.signature = kSectorSignature;
    // The record is packed and has the size of a sector, so it can be copied out as it is on a
    // little-endian machine.
    std::memcpy(out.data(), &sector, sizeof sector);
    return true;
}

bool BuildBootSector(SizeCode code, std::uint32_t partitionSectors, SectorBuffer out) noexcept {
    if (!IsValidSizeCode(code)) {
        return false;
    }
    const FatLayout& layout = kFatLayoutTable[code];
    const PartitionGeometry& geometry = kPartitionGeometryTable[code];
    BootSector boot{};
    boot.jump[0] = 0xE9;
    CopyText(boot.oemName, "        ", sizeof boot.oemName);
    boot.bytesPerSector = kSectorSize;
    boot.sectorsPerCluster = layout.sectorsPerCluster;
    boot.reservedSectors = 1;
    boot.numberOfFats = 2;
    boot.rootEntries = kRootDirectoryEntries;
    boot.mediaDescriptor = kMediaDescriptor;
    boot.sectorsPerFat = layout.fatSectors;
    boot.sectorsPerTrack = geometry.sectorsPerTrack;
    boot.heads = geometry.heads;
    boot.hiddenSectors = layout.partitionStart;
    // One total field is filled and the other stays zero, which tells a reader where to look. The
    // size code decides, not the count: code 6 uses the 32-bit field even when the reserve brings
    // it below 65536. FitsFatLayout refuses counts that the 16-bit cast would cut.
    if (code <= kLastSmallTotalCode) {
        boot.totalSectors16 = static_cast<std::uint16_t>(partitionSectors);
    } else {
        boot.totalSectors32 = partitionSectors;
    }
    CopyText(boot.fileSystemType, layout.fatBits == 12 ? "FAT12   " : "FAT16   ", sizeof boot.fileSystemType);
    boot.signature = kSectorSignature;
    std::memcpy(out.data(), &boot, sizeof boot);
    return true;
}

// The same sector serves as the start of both FATs, so the two copies agree.
bool BuildFirstFatSector(SizeCode code, SectorBuffer out) noexcept {
    if (!IsValidSizeCode(code)) {
        return false;
    }
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // Entry 0 carries the media descriptor, entry 1 the end-of-chain mark.
    const std::size_t markBytes = kFatLayoutTable[code].fatBits == 12 ? 3 : 4;
    out[0] = kMediaDescriptor;
    // Two 12-bit entries take 3 bytes: F8 FF FF reads as 0xFF8 and 0xFFF. Two 16-bit entries take
    // 4: F8 FF FF FF reads as 0xFFF8 and 0xFFFF. The zeros after them mark the clusters as free.
    std::fill(out.begin() + 1, out.begin() + markBytes, std::uint8_t{0xFF});
    return true;
}

// To write a whole head, call this for sectors 0 to lastHeadSector with an unchanged
// partitionSectors. When it returns false the buffer has not been written.
bool BuildHeadSector(SizeCode code, std::uint32_t partitionSectors, std::uint32_t sector,
                     SectorBuffer out) noexcept {
    const std::optional<HeadSectorKind> kind = ClassifyHeadSector(code, sector);
    if (!kind) {
        return false;
    }
    switch (*kind) {
        case HeadSectorKind::PartitionTable:
            return BuildPartitionTableSector(code, partitionSectors, out);
        case HeadSectorKind::BootSector:
            return BuildBootSector(code, partitionSectors, out);
        case HeadSectorKind::FirstFatSector:
            return BuildFirstFatSector(code, out);
        // Leaves the switch for the fill below, which replaces old contents of the buffer with
        // zeros.
        case HeadSectorKind::Zero:
            break;
    }
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return true;
}

}  // namespace kvmp3
