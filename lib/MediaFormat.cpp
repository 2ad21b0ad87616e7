// Media formatting: the quick format (first-zone erase, CIS block, FAT volume head with read-back), the
// data-area erase, the support query and the full format's erase above the CIS block.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "BlockAddress.h"
#include "BlockStatus.h"
#include "CardOperations.h"
#include "Commands.h"
#include "FatLayout.h"
#include "KvMp3.h"
#include "MediaOperations.h"
#include "SpareArea.h"

namespace kvmp3 {

namespace {

constexpr DWORD kPhaseCreateHead = 7;
constexpr DWORD kPhaseEraseBlocks = 8;
constexpr double kFullProgress = 100.0;
constexpr char kEraseFailedText[] = "Bad Block: erase failed \n";

using StoredPage = std::array<std::uint8_t, kStoredPageSize>;

std::optional<std::uint32_t> LowestBlockWithStatus(const MediaState& ms,
                                                   std::initializer_list<std::uint8_t> wanted) {
    const std::span<const std::uint8_t> blocks = ms.Blocks();
    const auto it = std::find_if(blocks.begin(), blocks.end(), [&](std::uint8_t status) {
        return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
    });
    if (it == blocks.end()) return std::nullopt;
    return static_cast<std::uint32_t>(it - blocks.begin());
}

// The free blocks of the first zone are erased; one the flash will not erase is only marked bad. False: an
// erase got no reply.
bool EraseFirstZone(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t pagesPerBlock) {
    const std::uint32_t zone = FirstZoneBlocks(ms.sizeCode);
    const double step = kFullProgress / zone;
    for (std::uint32_t block = 0; block < std::min(zone, ms.blockCount); ++block) {
        if (ms.blockStatus[block] != BLOCK_FREE) continue;
        const EraseResult erase = TryErase(state, media, block, pagesPerBlock);
        if (erase == EraseResult::NoReply) return false;
        if (erase == EraseResult::Refused) ms.blockStatus[block] = BLOCK_BAD;
        KvMp3SetProgress(step);
    }
    return true;
}

bool WriteCisBlock(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t pagesPerBlock) {
    const std::optional<std::uint32_t> block = LowestBlockWithStatus(ms, {BLOCK_CIS, BLOCK_FREE});
    if (!block) return false;
    ms.blockStatus[*block] = BLOCK_CIS;
    ms.cisBlock = *block;
    if (!EraseSucceeded(state, media, *block, pagesPerBlock)) return false;
    KvMp3SetProgress(1.0);
    StoredPage page{};
    const MutablePageData data{page.data(), kPageDataSize};
    BuildCisPage(data);
    BuildDataPageSpare(data, kNoBlockAddress, MutablePageSpare{page.data() + kPageDataSize, kSpareSize});
    if (!WriteStoredPage(state, ms.sizeCode, media, *block * pagesPerBlock, page)) return false;
    KvMp3SetProgress(1.0);
    return true;
}

// A block whose page did not read back as written is retired: erased and zero-filled, so that every later
// scan reads it as bad. An erase that does not go through still retires it; one the flash reports failed
// ends the format.
bool RetireBlock(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t block,
                 std::uint32_t pagesPerBlock) {
    const std::optional<EraseReply> erase = EraseBlock(state, media, block, pagesPerBlock);
    ms.blockStatus[block] = BLOCK_BAD;
    if (erase && erase->status != 0) return false;
    const std::span<std::uint8_t> zeros = ms.Transfer().first(pagesPerBlock * kStoredPageSize);
    std::fill(zeros.begin(), zeros.end(), std::uint8_t{0});
    return WritePages(state, media, block * pagesPerBlock, pagesPerBlock, zeros);
}

// Writes logical sectors 0 to the layout's last head sector, each verified by reading it back. Logical
// blocks go to the lowest free blocks in turn; a block that fails verification is retired and its logical
// block written again from its first sector in the next free one.
bool WriteVolumeHead(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t pagesPerBlock,
                     std::uint32_t partitionSectors) {
    const std::optional<FatLayout> layout = GetFatLayout(ms.sizeCode);
    if (!layout) return false;
    const std::uint32_t lastSector = layout->lastHeadSector;
    const double step = kFullProgress / (lastSector + 2);
    StoredPage page{};
    const MutablePageData data{page.data(), kPageDataSize};
    const MutablePageSpare spare{page.data() + kPageDataSize, kSpareSize};
    std::array<std::uint8_t, PagesReadLength(1)> readBack{};
    std::uint32_t block = 0;
    std::uint32_t blockFirstSector = 0;
    for (std::uint32_t sector = 0; sector <= lastSector;) {
        const std::uint32_t pageInBlock = sector % pagesPerBlock;
        const auto logicalBlock = static_cast<std::uint16_t>(sector / pagesPerBlock);
        if (pageInBlock == 0) {
            const std::optional<std::uint32_t> free = LowestBlockWithStatus(ms, {BLOCK_FREE});
            if (!free) return false;
            block = *free;
            blockFirstSector = sector;
            ms.blockStatus[block] = BLOCK_TAKEN;
        }
        if (!BuildHeadSector(ms.sizeCode, partitionSectors, sector, data)) return false;
        BuildDataPageSpare(data, EncodeBlockAddress(logicalBlock), spare);
        const std::uint32_t physicalPage = block * pagesPerBlock + pageInBlock;
        if (!WriteStoredPage(state, ms.sizeCode, media, physicalPage, page)) return false;
        if (!ReadPages(state, media, physicalPage, 1, readBack)) return false;
        if (std::memcmp(readBack.data(), data.data(), kPageDataSize) != 0) {
            if (!RetireBlock(state, media, ms, block, pagesPerBlock)) return false;
            sector = blockFirstSector;
            continue;
        }
        KvMp3SetProgress(step);
        ++sector;
    }
    return true;
}

// False: an erase got no reply.
bool EraseDataArea(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t pagesPerBlock) {
    state.progress = 0.0;
    const std::uint32_t zone = FirstZoneBlocks(ms.sizeCode);
    const std::uint32_t blocks = ms.blockCount;
    if (zone >= blocks) {
        state.progress = kFullProgress;
        return true;
    }
    for (std::uint32_t block = zone; block < blocks; ++block) {
        if (ms.blockStatus[block] == BLOCK_FREE) {
            const EraseResult erase = TryErase(state, media, block, pagesPerBlock);
            if (erase == EraseResult::NoReply) return false;
            if (erase == EraseResult::Refused) {
                ms.blockStatus[block] = BLOCK_BAD;
                OutputDebugStringA(kEraseFailedText);
            }
        }
        state.progress = block * kFullProgress / blocks;
    }
    return true;
}

}  // namespace

bool EraseAboveCisBlock(LibraryState& state, BYTE media, std::span<const std::uint8_t> fileTags) {
    MediaState* ms = FindMediaState(state, media);
    const std::optional<MediaGeometry> geometry = ms ? GetMediaGeometry(ms->sizeCode) : std::nullopt;
    if (!ms || !ms->HasTable() || !geometry) return true;
    const std::uint32_t above = ms->blockCount - ms->cisBlock - 1;
    const double step = above ? kFullProgress / above : 0.0;
    for (std::uint32_t block = ms->cisBlock + 1; block < ms->blockCount; ++block) {
        const std::uint8_t status = ms->blockStatus[block];
        const bool fileBlock = std::any_of(fileTags.begin(), fileTags.end(), [status](std::uint8_t tag) {
            return FileCodeFromTag(tag) == status;
        });
        if (status != BLOCK_FREE && !fileBlock) continue;
        const EraseResult erase = TryErase(state, media, block, geometry->pagesPerBlock);
        if (erase == EraseResult::NoReply) return false;
        ms->blockStatus[block] = erase == EraseResult::Erased ? BLOCK_FREE : BLOCK_BAD;
        KvMp3SetProgress(step);
    }
    return true;
}

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

BYTE KvMp3FatPrepareSupported(BYTE media) {
    LibraryState* state = CurrentLibraryState();
    const MediaDescriptor* descriptor = state ? FindMedia(*state, media) : nullptr;
    return descriptor && descriptor->kind != MEDIA_KIND_CARD ? 1 : 0;
}

PROGRAM_MEDIA_STATUS KvMp3QuickFormatGolx(DWORD* sizeCodes, BYTE media, INT useRegistryReserve,
                                          _BinaryFilesInformation* files, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    const MediaDescriptor* descriptor = state ? FindMedia(*state, media) : nullptr;
    if (!descriptor || !sizeCodes || !IsValidSizeCode(sizeCodes[media])) return PROGRAM_MEDIA_UNSUPPORTED;
    const SizeCode sizeCode = sizeCodes[media];
    OperationLock lock(*state);
    DWORD version = 0;
    if (!KvMp3DDGetDeviceVersion(&version)) return PROGRAM_MEDIA_NO_DEVICE;
    // A card has no block table: it gets its own erase and volume under the same phases.
    if (descriptor->kind == MEDIA_KIND_CARD) return QuickFormatCard(*state, media, event);
    // Without a scan of this media at this size there is no table that says what is safe to erase.
    MediaState& ms = state->mediaStates[media];
    if (!ms.HasTableFor(sizeCode)) return PROGRAM_MEDIA_NO_DEVICE;
    const std::uint32_t pagesPerBlock = kMediaGeometryTable[sizeCode].pagesPerBlock;
    // A reserve that leaves no sound volume is refused before the first erase, so the old volume stays.
    const std::uint32_t partitionSectors =
        useRegistryReserve
            ? PartitionSectorCount(sizeCode, ReserveMode::Registry, RegistryReservedBlocks(pagesPerBlock))
            : PartitionSectorCount(sizeCode, ReserveMode::Scan, ms.systemBlockCount);
    if (partitionSectors == 0) return PROGRAM_MEDIA_ERASE_FAILED;

    KvMp3SetPhase(kPhaseEraseBlocks, 0.0, event);
    if (!EraseFirstZone(*state, media, ms, pagesPerBlock)) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseEraseBlocks, kFullProgress, event);
    KvMp3SetPhase(kPhaseCreateHead, 0.0, event);
    if (!WriteCisBlock(*state, media, ms, pagesPerBlock) ||
        !WriteVolumeHead(*state, media, ms, pagesPerBlock, partitionSectors)) {
        return PROGRAM_MEDIA_ERASE_FAILED;
    }
    KvMp3SetPhase(kPhaseCreateHead, kFullProgress, event);
    // The miniport's next request reports a media change, so the system reads the new volume.
    if (!KvMp3DDSetFormatStatus(1)) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseCreateHead, kFullProgress, event);
    return PROGRAM_MEDIA_OK;
}

PROGRAM_MEDIA_STATUS KvMp3FatEraseDataArea(DWORD* sizeCodes, BYTE media, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return PROGRAM_MEDIA_UNSUPPORTED;
    KvMp3SetPhase(kPhaseEraseBlocks, 0.0, event);
    const MediaDescriptor* descriptor = FindMedia(*state, media);
    if (!descriptor || !sizeCodes || !IsValidSizeCode(sizeCodes[media])) return PROGRAM_MEDIA_UNSUPPORTED;
    if (descriptor->kind == MEDIA_KIND_CARD) return PROGRAM_MEDIA_OK;
    OperationLock lock(*state);
    MediaState& ms = state->mediaStates[media];
    if (!ms.HasTableFor(sizeCodes[media])) return PROGRAM_MEDIA_NO_DEVICE;
    if (!EraseDataArea(*state, media, ms, kMediaGeometryTable[ms.sizeCode].pagesPerBlock))
        return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseEraseBlocks, kFullProgress, event);
    return PROGRAM_MEDIA_OK;
}

}  // extern "C"
