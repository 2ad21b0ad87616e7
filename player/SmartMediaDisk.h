// The mass-storage firmware's own SmartMedia translation: the FAT volume's logical sectors over the flash.
//
// It reads the flash the way the host's media layer does, so both see the same volume: blocks form zones of
// 1024 physical and 1000 logical blocks; spare bytes 6 and 7 of a block's first page name its logical block
// within the zone; the blocks before the CIS block, bad blocks and system blocks are left out; the reserved
// system area at the top is not part of the disk. Unlike the host it never erases a block in place: a write
// goes to a free block of the zone, is read back, and only then is the old block erased, so a write cut
// short leaves the old block whole. Mount() settles a block claimed twice, which is what such a cut leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "NandFlash.h"

namespace player {

inline constexpr uint32_t kZonePhysicalBlocks = 1024;
inline constexpr uint32_t kZoneLogicalBlocks = 1000;

enum class DiskStatus {
    Ok,
    NotReady,    // not mounted: no CIS block on the flash
    OutOfRange,  // sectors beyond the disk
    ReadError,   // a page with bad status bytes or an ECC error it cannot correct
    WriteError,  // no block of the zone would take the data
    PowerLost,
};

struct MountReport {
    bool mounted = false;
    uint32_t cisBlock = 0;
    uint32_t systemBlocks = 0;  // counted from the top, as the host's scan counts them
    uint32_t mappedBlocks = 0;
    uint32_t freeBlocks = 0;
    uint32_t claimsSettled = 0;  // blocks erased because another block holds the same logical block
};

class SmartMediaDisk {
  public:
    explicit SmartMediaDisk(NandFlash& flash);

    MountReport Mount();
    void Unmount();
    bool Mounted() const { return report_.mounted; }
    const MountReport& LastMount() const { return report_; }

    uint32_t SectorCount() const;
    uint32_t SectorsPerBlock() const { return flash_.Geometry().pagesPerBlock; }
    const FlashGeometry& Geometry() const { return flash_.Geometry(); }

    DiskStatus Read(uint32_t sector, std::span<uint8_t, kPageDataSize> out);
    // Whole sectors; a run that crosses blocks is written block by block.
    DiskStatus Write(uint32_t sector, std::span<const uint8_t> data);

    // The physical block that holds a logical block, if any.
    std::optional<uint32_t> PhysicalBlock(uint32_t logicalBlock) const;
    Ticks TakeBusyTime();

  private:
    enum class Use : uint8_t { Unusable, Free, Used, Cis };
    static constexpr uint32_t kUnmapped = UINT32_MAX;

    DiskStatus WriteBlock(uint32_t logicalBlock, uint32_t firstPage, std::span<const uint8_t> data);
    // Erases, programs and reads back a whole block. Ok, WriteError (it would not take the data) or
    // PowerLost.
    DiskStatus Program(uint32_t block, const std::vector<StoredPage>& pages, const std::vector<bool>& raw);
    bool Retire(uint32_t block);   // false on power loss
    bool MarkBad(uint32_t block);  // false on power loss
    std::optional<uint32_t> NextFree(uint32_t zone, uint32_t after) const;
    std::optional<uint32_t> Score(uint32_t block, uint32_t logicalBlock);  // nullopt on power loss
    bool Account(NandResult result);

    NandFlash& flash_;
    MountReport report_;
    std::vector<Use> use_;
    std::vector<uint32_t> map_;  // logical block -> physical block
    uint32_t exposedBlocks_ = 0;
    Ticks busy_ = 0;
};

}  // namespace player
