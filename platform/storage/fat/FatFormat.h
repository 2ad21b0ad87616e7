// The FAT12/16 on-disk records: the BIOS parameter block of the boot sector, short directory entries and
// VFAT long-name entries, with the values a driver reads from them.
#pragma once

#include <bit>
#include <cstdint>

namespace storage::fat {

static_assert(std::endian::native == std::endian::little, "on-disk records are laid out little-endian");

#pragma pack(push, 1)
struct BiosParameterBlock {
    uint8_t jump[3];
    char oemName[8];
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    uint16_t reservedSectors;
    uint8_t numberOfFats;
    uint16_t rootEntries;
    uint16_t totalSectors16;
    uint8_t mediaDescriptor;
    uint16_t sectorsPerFat;
    uint16_t sectorsPerTrack;
    uint16_t heads;
    uint32_t hiddenSectors;
    uint32_t totalSectors32;
    uint8_t driveNumber;
    uint8_t reserved1;
    uint8_t bootSignature;  // 0x29: serial number, label and type follow
    uint32_t volumeId;
    char volumeLabel[11];
    char fileSystemType[8];
};
static_assert(sizeof(BiosParameterBlock) == 62);

struct DirEntry {
    char name[11];  // 8 + 3, blank padded; name[0] 0x00 ends the directory, 0xE5 marks a free slot
    uint8_t attributes;
    uint8_t caseFlags;  // NT: base (0x08) and extension (0x10) shown in lower case
    uint8_t createTimeTenths;
    uint16_t createTime;
    uint16_t createDate;
    uint16_t accessDate;
    uint16_t firstClusterHigh;  // FAT32 only; 0 here
    uint16_t writeTime;
    uint16_t writeDate;
    uint16_t firstCluster;
    uint32_t fileSize;
};
static_assert(sizeof(DirEntry) == 32);

struct LongNameEntry {
    uint8_t order;  // 1-based, 0x40 on the last (first stored) piece
    uint16_t name1[5];
    uint8_t attributes;  // always kAttrLongName
    uint8_t type;        // 0
    uint8_t checksum;    // of the short name the piece belongs to
    uint16_t name2[6];
    uint16_t firstCluster;  // 0
    uint16_t name3[2];
};
static_assert(sizeof(LongNameEntry) == 32);
#pragma pack(pop)

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kLongNameLast = 0x40;
constexpr uint8_t kCaseLowerBase = 0x08;
constexpr uint8_t kCaseLowerExtension = 0x10;
constexpr uint8_t kSlotFree = 0xE5;
constexpr uint8_t kSlotEnd = 0x00;
constexpr int kCharsPerLongEntry = 13;
constexpr size_t kMaxLongName = 255;

constexpr uint16_t kSectorSignature = 0xAA55;
constexpr uint32_t kFat12MaxClusters = 4084;   // 4085 and more make FAT16
constexpr uint32_t kFat16MaxClusters = 65524;  // 65525 and more make FAT32

// The checksum of an 11-byte short name that each of its long-name pieces carries.
constexpr uint8_t ShortNameChecksum(const char* name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name[i]));
    return sum;
}

}  // namespace storage::fat
