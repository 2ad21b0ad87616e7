// A player's raw flash image read on the host: the block map that the library's scan and the host's media
// layer build from it, and the FAT volume it holds, written out as a plain disk image.
//
// The volume is read the way the host's media layer reads it: blocks form zones of 1024 physical and 1000
// logical blocks, the first page's block-address field names a block's logical block within its zone, the
// later block in physical order wins a logical block claimed twice, and every page is checked against its
// ECC and corrected where one bit is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FlashLayout.h"
#include "NandFlash.h"

namespace imagetools {

inline constexpr uint32_t kZonePhysicalBlocks = 1024;
inline constexpr uint32_t kZoneLogicalBlocks = 1000;
inline constexpr uint32_t kNoBlock = UINT32_MAX;

// Where the installation keeps the size of the player's system area, and the file a machine saves its
// registry to.
inline constexpr char kParamsKeyPath[] = "SOFTWARE\\Vantrel\\Vantrel VRZ-OLA 440 Mini-MP3-Player\\Params";
inline constexpr char kReserveValueName[] = "TotalKiloBytesReserved";
inline constexpr char kMachineRegistryFile[] = "registry.reg";

// "TotalKiloBytesReserved" of an installation. A missing value counts as 0 (no reserve), as the library
// reads it.
struct ReserveInfo {
    bool valuePresent = false;
    uint32_t totalKiloBytesReserved = 0;
};

// Reads the reserve from DIR/registry.reg of a machine folder without booting the machine. False when the
// file is missing or does not parse; a missing key or value is no error.
bool ReadMachineReserve(const std::filesystem::path& machineDir, ReserveInfo* reserve, std::string* error);

// ---- Block map

enum class BlockUse : uint8_t {
    Unusable,    // before the CIS block: the scan zero-marks it
    Cis,         // the card information block
    Bad,         // block status not 0xFF, and no system block
    System,      // block status 0x00 with the system marks
    Free,        // good, no block address
    Data,        // good, holds the logical block its address names
    Superseded,  // good, but a later block claims the same logical block
    BadAddress,  // good, but its address names no logical block of a zone (1000 or more)
};
const char* BlockUseName(BlockUse use);

struct SystemBlock {
    uint32_t block = 0;
    std::optional<uint8_t> tag;  // the file's tag ('M' and the tag in page 1), when the block names one
};

struct DuplicateClaim {
    uint32_t logicalBlock = 0;  // over the whole media: zone × 1000 + address
    uint32_t kept = 0;          // the later block, the one the host reads
    uint32_t superseded = 0;
};

struct ZoneSummary {
    uint32_t zone = 0;
    uint32_t firstBlock = 0;
    uint32_t blocks = 0;
    uint32_t logicalBlocksInUse = 0;
    uint32_t freeBlocks = 0;
    uint32_t systemBlocks = 0;
    uint32_t unusableBlocks = 0;  // before the CIS, bad, superseded and bad-address blocks
    // Logical blocks of the zone that the host's media layer finds neither in use nor a free block for; it
    // then takes one of the system blocks off its count, and refuses the medium when those run out.
    uint32_t unbackedLogicalBlocks = 0;
};

enum class ReserveSource : uint8_t {
    Registry,      // "TotalKiloBytesReserved" of a machine
    SystemBlocks,  // the system blocks counted from the top of the media
};

struct ReservedArea {
    ReserveSource source = ReserveSource::SystemBlocks;
    ReserveInfo registry;         // what the machine holds, for ReserveSource::Registry
    uint32_t reservedBlocks = 0;  // blocks of the reserved area at the top
    uint32_t firstReservedBlock = 0;
    uint32_t systemBlockCount = 0;  // system blocks from the top down to the first good block
    // Partition sectors a format with this reserve writes; 0 when the reserve leaves no volume.
    uint32_t partitionSectors = 0;
    // The reserve equals the system blocks found: a firmware update that keeps the volume accepts the media.
    bool systemAreaMatches = false;
};

// First entry of the partition table in logical sector 0.
struct PartitionInfo {
    uint8_t bootIndicator = 0;
    uint8_t type = 0;
    uint32_t startSector = 0;
    uint32_t sectors = 0;
    uint64_t OffsetBytes() const { return uint64_t{startSector} * player::kPageDataSize; }
};

struct BlockRange {
    uint32_t first = 0;
    uint32_t last = 0;
    friend bool operator==(const BlockRange&, const BlockRange&) = default;
};
// Ascending block numbers folded into runs.
std::vector<BlockRange> ToRanges(const std::vector<uint32_t>& blocks);

struct BlockMap {
    std::filesystem::path image;
    player::FlashGeometry geometry;
    std::optional<uint32_t> cisBlock;  // none: the media holds no volume
    std::vector<BlockUse> blocks;      // one per physical block
    // The library's block status table: BLOCK_CIS, BLOCK_SYSTEM, BLOCK_FREE (every good block) or BLOCK_BAD.
    std::vector<uint8_t> blockStatus;
    std::vector<uint32_t> logicalToPhysical;  // one per logical block; kNoBlock when none holds it
    std::vector<uint32_t> badBlocks;          // Unusable and Bad
    std::vector<SystemBlock> systemBlocks;
    std::vector<uint32_t> freeBlocks;
    std::vector<uint32_t> badAddressBlocks;
    std::vector<DuplicateClaim> duplicates;
    uint32_t logicalBlocksInUse = 0;
    std::vector<ZoneSummary> zones;
    ReservedArea reserved;
    // The volume's partition table, when logical sector 0 reads cleanly and carries one.
    std::optional<PartitionInfo> partition;
};

// Loads a raw dump as the flash model does (the file's size picks the size code).
std::unique_ptr<player::NandFlash> LoadFlashImage(const std::filesystem::path& image, std::string* error);

// reserve: the machine's reserve, or null to take it from the system blocks found.
BlockMap BuildBlockMap(const player::NandFlash& flash, const ReserveInfo* reserve);
bool ReadBlockMap(const std::filesystem::path& image, const ReserveInfo* reserve, BlockMap* map,
                  std::string* error);

std::string BlockMapText(const BlockMap& map);
std::string BlockMapJson(const BlockMap& map);  // an object, indented, with a final newline

// ---- Volume export

// A page the host could not read: its data as read from the flash (the ECC repair of the other half
// included), or zeros.
enum class UnreadablePageFill : uint8_t { AsRead, Zeros };
// A logical block no block holds: 0xFF as the host reads it (it maps such a block to an erased free block),
// or zeros, which leave holes in the output.
enum class UnmappedBlockFill : uint8_t { Erased, Zeros };
enum class ExportScope : uint8_t {
    Disk,       // the whole logical sector space from sector 0 (the partition table)
    Partition,  // the sectors of the partition table's first entry only
};

struct ExportOptions {
    UnreadablePageFill unreadable = UnreadablePageFill::AsRead;
    UnmappedBlockFill unmapped = UnmappedBlockFill::Erased;
    ExportScope scope = ExportScope::Disk;
};

enum class PageFault : uint8_t {
    CorrectedData,  // one data bit was wrong and has been repaired
    CorrectedEcc,   // one bit of the stored ECC was wrong; the data stands
    Uncorrectable,  // more than one bit wrong in a half
    BadStatus,      // block status not 0xFF or data status with 4 or more 0 bits
};
const char* PageFaultName(PageFault fault);

struct PageReport {
    uint32_t logicalBlock = 0;
    uint32_t physicalBlock = 0;
    uint32_t page = 0;
    uint64_t sector = 0;  // logical sector, counted from the partition table
    PageFault fault = PageFault::CorrectedData;
};

struct ExportReport {
    std::filesystem::path image;
    std::filesystem::path output;
    player::FlashGeometry geometry;
    ExportOptions options;
    uint64_t firstSector = 0;  // logical sector written at offset 0 of the output
    uint64_t sectors = 0;
    uint64_t bytes = 0;         // size of the output
    uint64_t bytesWritten = 0;  // data written; the rest of the output is holes
    uint32_t mappedBlocks = 0;  // logical blocks of the exported range held by a block
    uint32_t unmappedBlocks = 0;
    uint64_t pagesRead = 0;
    std::vector<PageReport> corrected;
    std::vector<PageReport> unreadable;
    std::vector<DuplicateClaim> duplicates;
    std::optional<PartitionInfo> partition;
};

// Writes the volume to out, a regular file that is created or replaced. Everything is checked before out is
// touched; a failure while writing removes out again.
bool ExportVolume(const std::filesystem::path& image, const std::filesystem::path& out, ExportReport* report,
                  std::string* error, const ExportOptions& options = {});
bool ExportVolume(const player::NandFlash& flash, const std::filesystem::path& out, ExportReport* report,
                  std::string* error, const ExportOptions& options = {});

std::string ExportReportText(const ExportReport& report);
std::string ExportReportJson(const ExportReport& report);

}  // namespace imagetools
