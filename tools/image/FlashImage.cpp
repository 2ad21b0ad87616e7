/*
 * Turns a raw NAND dump into a BlockMap and reads pages of the volume through it. BuildBlockMap
 * walks the physical blocks once in ascending order, classifies each from its first page's spare
 * bytes and fills logicalToPhysical. Zone totals, the reserve and the partition table are worked
 * out afterwards, because a later block can still change what an earlier one counts as.
 * ReadVolumePage resolves a logical block through that finished table, then checks status bytes
 * and ECC. The reserve is optional input, which ReadMachineReserve can supply from a machine's
 * saved registry.
 */
#include "FlashImage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "BlockAddress.h"
#include "BlockStatus.h"
#include "FatLayout.h"
#include "MediaGeometry.h"
#include "Registry.h"
#include "SpareArea.h"
#include "VolumeRead.h"

namespace imagetools {

namespace fs = std::filesystem;
using player::kPageDataSize;
using player::kPageSpareSize;

namespace {

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

using Spare = std::array<uint8_t, kPageSpareSize>;

// The buffer starts as 0xFF, the erased state of NAND, so bytes that Peek does not fill read as
// erased. Its result can therefore be dropped. The spare bytes follow the data in a page, hence
// kPageDataSize as the column.
Spare ReadSpare(const player::NandFlash& flash, uint32_t block, uint32_t page) {
    Spare spare;
    spare.fill(0xFF);
    (void)flash.Peek(flash.RowOf(block, page), kPageDataSize, spare);
    return spare;
}

// Without the machine's file set every tag counts: a block carrying the marks is the player's.
constexpr std::array<uint8_t, 256> kEveryTag = [] {
    std::array<uint8_t, 256> tags{};
    for (size_t i = 0; i < tags.size(); ++i) tags[i] = static_cast<uint8_t>(i);
    return tags;
}();

// The tag is the byte right after the mark. Page 1 takes precedence and page 0 is the fallback;
// the caller has already read page 0 and passes it in. A block with the mark in neither page is
// still a system block, just one without a tag.
std::optional<uint8_t> SystemBlockTag(const player::NandFlash& flash, uint32_t block, const Spare& page0) {
    const Spare page1 = ReadSpare(flash, block, 1);
    if (page1[kvmp3::kSpareAddressField1Offset] == kvmp3::kFileNameMark) {
        return page1[kvmp3::kSpareAddressField1Offset + 1];
    }
    if (page0[kvmp3::kSpareAddressField1Offset] == kvmp3::kFileNameMark) {
        return page0[kvmp3::kSpareAddressField1Offset + 1];
    }
    return std::nullopt;
}

// Needs the final blocks and logicalToPhysical, since a block first entered as Data may have
// become Superseded during the scan.
void SummarizeZones(BlockMap& map) {
    const uint32_t blocks = map.geometry.physicalBlocks;
    // Rounds up so that a partial last zone gets its own entry: 1025 blocks give 2 zones, the
    // second with 1 block.
    const uint32_t zoneCount = (blocks + kZonePhysicalBlocks - 1) / kZonePhysicalBlocks;
    map.zones.assign(zoneCount, {});
    for (uint32_t z = 0; z < zoneCount; ++z) {
        ZoneSummary& zone = map.zones[z];
        zone.zone = z;
        zone.firstBlock = z * kZonePhysicalBlocks;
        zone.blocks = std::min(kZonePhysicalBlocks, blocks - zone.firstBlock);
    }
    for (uint32_t b = 0; b < blocks; ++b) {
        ZoneSummary& zone = map.zones[b / kZonePhysicalBlocks];
        switch (map.blocks[b]) {
            case BlockUse::Free:
                ++zone.freeBlocks;
                break;
            case BlockUse::System:
                ++zone.systemBlocks;
                break;
            // Data blocks are counted below through the logical table and the CIS block in no
            // counter, so a zone's counters need not add up to its block total.
            case BlockUse::Data:
            case BlockUse::Cis:
                break;
            case BlockUse::Unusable:
            case BlockUse::Bad:
            case BlockUse::Superseded:
            case BlockUse::BadAddress:
                ++zone.unusableBlocks;
                break;
        }
    }
    for (uint32_t logical = 0; logical < map.logicalToPhysical.size(); ++logical) {
        const uint32_t z = logical / kZoneLogicalBlocks;
        // The zone check keeps the index in range if the geometry has more logical zones than
        // physical ones.
        if (map.logicalToPhysical[logical] != kNoBlock && z < zoneCount) ++map.zones[z].logicalBlocksInUse;
    }
    for (ZoneSummary& zone : map.zones) {
        // Capping the start at the media's logical size keeps the unsigned subtraction below from
        // wrapping; a zone past the end gets 0 logical blocks.
        const uint32_t zoneStart = std::min(map.geometry.logicalBlocks, zone.zone * kZoneLogicalBlocks);
        const uint32_t logicalInZone = std::min(kZoneLogicalBlocks, map.geometry.logicalBlocks - zoneStart);
        // Both subtractions stop at 0. With 1000 logical blocks, 900 in use and 90 free, 100 are
        // wanted and 10 stay unbacked.
        const uint32_t wanted = logicalInZone - std::min(logicalInZone, zone.logicalBlocksInUse);
        zone.unbackedLogicalBlocks = wanted - std::min(wanted, zone.freeBlocks);
    }
}

void WorkOutReserve(BlockMap& map, const ReserveInfo* reserve) {
    ReservedArea& area = map.reserved;
    area.systemBlockCount = kvmp3::CountSystemBlocks(map.blockStatus);
    kvmp3::ReserveMode mode = kvmp3::ReserveMode::Scan;
    // A non-null reserve selects registry mode even when its value was missing and counts as 0; it
    // does not fall back to the system blocks.
    if (reserve != nullptr) {
        area.source = ReserveSource::Registry;
        area.registry = *reserve;
        area.reservedBlocks =
            kvmp3::ReservedBlocks(reserve->totalKiloBytesReserved, map.geometry.pagesPerBlock);
        mode = kvmp3::ReserveMode::Registry;
    } else {
        area.source = ReserveSource::SystemBlocks;
        area.reservedBlocks = area.systemBlockCount;
    }
    area.firstReservedBlock = kvmp3::FindFirstReservedBlock(map.blockStatus, area.reservedBlocks);
    area.partitionSectors = kvmp3::PartitionSectorCount(map.geometry.sizeCode, mode, area.reservedBlocks);
    // Can differ only in registry mode; without a registry both sides are the same count.
    area.systemAreaMatches = area.reservedBlocks == area.systemBlockCount;
}

}  // namespace

const char* BlockUseName(BlockUse use) {
    switch (use) {
        case BlockUse::Unusable:
            return "unusable";
        case BlockUse::Cis:
            return "cis";
        case BlockUse::Bad:
            return "bad";
        case BlockUse::System:
            return "system";
        case BlockUse::Free:
            return "free";
        case BlockUse::Data:
            return "data";
        case BlockUse::Superseded:
            return "superseded";
        case BlockUse::BadAddress:
            return "badAddress";
    }
    return "?";
}

// Extends the last range while the next number follows directly, so 3, 4, 5, 9 become 3-5 and 9-9.
// Input out of order or with repeats would be split into extra ranges.
std::vector<BlockRange> ToRanges(const std::vector<uint32_t>& blocks) {
    std::vector<BlockRange> ranges;
    for (uint32_t block : blocks) {
        if (!ranges.empty() && ranges.back().last + 1 == block) {
            ranges.back().last = block;
        } else {
            ranges.push_back({block, block});
        }
    }
    return ranges;
}

bool ReadMachineReserve(const fs::path& machineDir, ReserveInfo* reserve, std::string* error) {
    const fs::path file = machineDir / kMachineRegistryFile;
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be queried is reported like a
    // missing file. On either failure *reserve keeps its old content.
    if (!fs::is_regular_file(file, ec)) {
        SetError(error, "no machine in " + machineDir.string() + ": " + file.string() + " is missing");
        return false;
    }
    win32::RegistryStore store;
    std::string why;
    if (!store.Load(file, &why)) {
        SetError(error, "cannot read the machine's registry " + file.string() + ": " + why);
        return false;
    }
    // The library reads the value as a DWORD; anything else reads as no reserve, as a missing value does.
    const std::optional<DWORD> value =
        store.GetDword(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kReserveValueName);
    *reserve = ReserveInfo{value.has_value(), value.value_or(0)};
    return true;
}

std::unique_ptr<player::NandFlash> LoadFlashImage(const fs::path& image, std::string* error) {
    return player::NandFlash::LoadImage(image, player::NandConfig{}, error);
}

// Fills out on each path, so the caller has bytes to use whatever the result says. A logical block
// beyond the table is treated as unmapped.
PageRead ReadVolumePage(const player::NandFlash& flash, const BlockMap& map, uint32_t logicalBlock,
                        uint32_t page, std::span<uint8_t, kPageDataSize> out) {
    const uint32_t block =
        logicalBlock < map.logicalToPhysical.size() ? map.logicalToPhysical[logicalBlock] : kNoBlock;
    if (block == kNoBlock) {
        std::fill(out.begin(), out.end(), uint8_t{0xFF});
        return PageRead::Unmapped;
    }
    std::array<uint8_t, player::kStoredPageSize> stored;
    stored.fill(0xFF);
    (void)flash.Peek(flash.RowOf(block, page), 0, stored);
    // Copied before the status checks, so a BadStatus page still delivers its raw data, without
    // ECC repair.
    std::copy_n(stored.begin(), kPageDataSize, out.begin());
    const kvmp3::PageSpare spare(stored.data() + kPageDataSize, kPageSpareSize);
    // Counts the 0 bits of the data status byte: 0xF8 has three and passes, 0xF0 has four and is
    // rejected below.
    const unsigned dataStatusZeros =
        8 - std::popcount(static_cast<unsigned>(spare[kvmp3::kSpareDataStatusOffset]));
    if (spare[kvmp3::kSpareBlockStatusOffset] != 0xFF || dataStatusZeros >= 4) {
        return PageRead::BadStatus;
    }
    // Repairs are made in out itself, so the caller receives the corrected data.
    switch (kvmp3::CorrectPage(out, spare)) {
        case kvmp3::EccResult::Clean:
            return PageRead::Clean;
        case kvmp3::EccResult::CorrectedEcc:
            return PageRead::CorrectedEcc;
        case kvmp3::EccResult::CorrectedData:
            return PageRead::CorrectedData;
        case kvmp3::EccResult::Uncorrectable:
            break;
    }
    return PageRead::Uncorrectable;
}

std::optional<PartitionInfo> ParsePartitionTable(std::span<const uint8_t, kPageDataSize> sector) {
    kvmp3::PartitionTableSector table;
    std::memcpy(&table, sector.data(), sizeof table);
    const kvmp3::PartitionEntry& entry = table.entries[0];
    // An entry counts as empty only if type and sector count are both 0. The start and length are
    // not compared with the media size here.
    if (table.signature != kvmp3::kSectorSignature || (entry.systemId == 0 && entry.totalSectors == 0)) {
        return std::nullopt;
    }
    return PartitionInfo{entry.bootIndicator, entry.systemId, entry.relativeSectors, entry.totalSectors};
}

BlockMap BuildBlockMap(const player::NandFlash& flash, const ReserveInfo* reserve) {
    BlockMap map;
    map.geometry = flash.Geometry();
    const uint32_t blocks = map.geometry.physicalBlocks;
    // Each block starts as unusable and bad, so blocks ahead of the CIS need no further marking;
    // without any CIS the whole media stays that way.
    map.blocks.assign(blocks, BlockUse::Unusable);
    map.blockStatus.assign(blocks, kvmp3::BLOCK_BAD);
    map.logicalToPhysical.assign(map.geometry.logicalBlocks, kNoBlock);

    for (uint32_t b = 0; b < blocks; ++b) {
        const Spare spare = ReadSpare(flash, b, 0);
        const kvmp3::BlockFlagsRecord flags{
            spare[kvmp3::kSpareDataStatusOffset],
            spare[kvmp3::kSpareBlockStatusOffset],
            {spare[kvmp3::kSpareAddressField1Offset], spare[kvmp3::kSpareAddressField1Offset + 1]},
            {spare[kvmp3::kSpareAddressField2Offset], spare[kvmp3::kSpareAddressField2Offset + 1]}};
        // The first candidate in physical order becomes the CIS; blocks before it go to badBlocks
        // whatever their spare bytes hold.
        if (!map.cisBlock) {
            if (kvmp3::IsCisCandidate(flags)) {
                map.cisBlock = b;
                map.blocks[b] = BlockUse::Cis;
                map.blockStatus[b] = kvmp3::BLOCK_CIS;
            } else {
                map.badBlocks.push_back(b);
            }
            continue;
        }
        map.blockStatus[b] = kvmp3::ClassifyBlock(flags, kEveryTag);
        // Tested before the address field is decoded, so a system block never claims a logical
        // block.
        if (map.blockStatus[b] == kvmp3::BLOCK_SYSTEM) {
            map.blocks[b] = BlockUse::System;
            map.systemBlocks.push_back({b, SystemBlockTag(flash, b, spare)});
            continue;
        }
        // BLOCK_FREE here means good, whether erased or holding data; the address field then tells
        // those apart.
        if (map.blockStatus[b] != kvmp3::BLOCK_FREE) {
            map.blocks[b] = BlockUse::Bad;
            map.badBlocks.push_back(b);
            continue;
        }
        // The low byte comes first: bytes 0x34 0x12 give 0x1234.
        const uint16_t field = static_cast<uint16_t>(flags.address[0] | flags.address[1] << 8);
        if (field == kvmp3::kErasedBlockAddress) {
            map.blocks[b] = BlockUse::Free;
            map.freeBlocks.push_back(b);
            continue;
        }
        // The host takes the number bits as they stand, parity unchecked.
        const uint32_t address = kvmp3::BlockAddressNumber(field);
        // Addresses count within a zone: physical block 1030 lies in zone 1, so address 5 is
        // logical block 1005.
        const uint32_t logical = b / kZonePhysicalBlocks * kZoneLogicalBlocks + address;
        // Without the first test, address 1000 in zone 0 would land on zone 1's first logical
        // block; the second keeps the index inside the table.
        if (address >= kZoneLogicalBlocks || logical >= map.logicalToPhysical.size()) {
            map.blocks[b] = BlockUse::BadAddress;
            map.badAddressBlocks.push_back(b);
            continue;
        }
        uint32_t& slot = map.logicalToPhysical[logical];
        // The later block takes the slot. If blocks 10, 20 and 30 claim the same logical block,
        // the pairs 20 over 10 and 30 over 20 are recorded, and the loop after the scan sets kept
        // to 30 in both.
        if (slot != kNoBlock) {
            map.blocks[slot] = BlockUse::Superseded;
            map.duplicates.push_back({logical, b, slot});
        }
        slot = b;
        map.blocks[b] = BlockUse::Data;
    }
    // A block claimed three times: every superseded one names the block that finally holds it.
    for (DuplicateClaim& claim : map.duplicates) claim.kept = map.logicalToPhysical[claim.logicalBlock];
    map.logicalBlocksInUse =
        static_cast<uint32_t>(std::count_if(map.logicalToPhysical.begin(), map.logicalToPhysical.end(),
                                            [](uint32_t block) { return block != kNoBlock; }));

    SummarizeZones(map);
    WorkOutReserve(map, reserve);
    if (map.cisBlock) {
        std::array<uint8_t, kPageDataSize> sector;
        const PageRead read = ReadVolumePage(flash, map, 0, 0, sector);
        // Unmapped is tested separately because IsUnreadable does not cover it, and its 0xFF
        // filler is no sector content.
        if (read != PageRead::Unmapped && !IsUnreadable(read)) map.partition = ParsePartitionTable(sector);
    }
    return map;
}

bool ReadBlockMap(const fs::path& image, const ReserveInfo* reserve, BlockMap* map, std::string* error) {
    const std::unique_ptr<player::NandFlash> flash = LoadFlashImage(image, error);
    if (!flash) return false;
    *map = BuildBlockMap(*flash, reserve);
    // Set last, because the assignment of the new map replaces the whole struct and BuildBlockMap
    // does not know the path. If loading fails, *map is left untouched.
    map->image = image;
    return true;
}

}  // namespace imagetools
