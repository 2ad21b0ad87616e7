// Media geometry and block status: the flash size query, the block scan and its buffers, the tagging pass
// and the reserve read from the installation's registry key.
#include <algorithm>
#include <cstring>
#include <optional>

#include "BlockStatus.h"
#include "CardOperations.h"
#include "Commands.h"
#include "KvMp3.h"
#include "MediaOperations.h"

namespace kvmp3 {

namespace {

// The scan entry point takes over the phase only from the first value, and block steps are
// reported only during the second.
constexpr DWORD kPhaseInitializing = 1;
constexpr DWORD kPhaseScanning = 2;

// VirtualAlloc returns zero-filled pages, or null on failure, so a new status table starts out as
// zeros.
BYTE* AllocatePages(DWORD size) {
    return static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE));
}

void FreePages(BYTE*& buffer) {
    // MEM_RELEASE requires a size of 0. The pointer is taken by reference and cleared, so a
    // repeated call does nothing.
    if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
    buffer = nullptr;
}

BlockFlagsRecord FlagsOf(std::span<const std::uint8_t, kBlockFlagsReplyLength> flags, std::uint32_t block) {
    BlockFlagsRecord record;
    // block is the absolute number; the remainder picks its record within one reply. The caller
    // must therefore hold the reply of the group that block belongs to. memcpy avoids reading a
    // record at an unaligned address.
    std::memcpy(&record, flags.data() + (block % kBlockFlagsPerRead) * kBlockFlagsRecordSize, sizeof record);
    return record;
}

// A block before the CIS block is made unusable for good: erased, then every page written with zero data
// and a zero spare area.
bool ZeroMark(LibraryState& state, BYTE media, MediaState& ms, std::uint32_t block,
              std::uint32_t pagesPerBlock) {
    if (!EraseSucceeded(state, media, block, pagesPerBlock)) return false;
    // Borrows the media's transfer buffer, so its previous contents are lost, and it must hold a
    // whole block of stored pages.
    const std::span<std::uint8_t> zeros = ms.Transfer().first(pagesPerBlock * kStoredPageSize);
    std::fill(zeros.begin(), zeros.end(), std::uint8_t{0});
    if (!WritePages(state, media, block * pagesPerBlock, pagesPerBlock, zeros)) return false;
    // Set only after both the erase and the write succeeded.
    ms.blockStatus[block] = BLOCK_BAD;
    return true;
}

void StepScanProgress(const LibraryState& state, double step) {
    if (state.phase == kPhaseScanning) KvMp3SetProgress(step);
}

}  // namespace

// A missing key, a missing value, another type and a wrong size all read as 0, so a caller cannot
// tell them from a stored 0.
DWORD ReadTotalKiloBytesReserved() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kInstallParamsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LONG result = RegQueryValueExA(key, kTotalKiloBytesReservedValue, nullptr, &type,
                                         reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
    return value;
}

std::uint32_t RegistryReservedBlocks(std::uint32_t pagesPerBlock) {
    return ReservedBlocks(ReadTotalKiloBytesReserved(), pagesPerBlock);
}

const MediaDescriptor* FindMedia(const LibraryState& state, BYTE media) {
    return media < state.mediaTable.size() ? &state.mediaTable[media] : nullptr;
}

MediaState* FindMediaState(LibraryState& state, BYTE media) {
    return media < state.mediaStates.size() ? &state.mediaStates[media] : nullptr;
}

FileTags FileTagsOf(const _BinaryFilesInformation* files) {
    FileTags result;
    if (!files) return result;
    // The count comes from the caller and is capped before the copy; tags beyond kMaxBinaryFiles
    // are ignored.
    result.count = std::min<std::size_t>(files->NumberOfBinaryFiles, kMaxBinaryFiles);
    std::copy_n(files->FileTag, result.count, result.tags.begin());
    return result;
}

bool EraseSucceeded(LibraryState& state, BYTE media, std::uint32_t block, std::uint32_t pagesPerBlock) {
    const std::optional<EraseReply> reply = EraseBlock(state, media, block, pagesPerBlock);
    // No reply at all and a reply with a nonzero status both count as failure.
    return reply && reply->status == 0;
}

EraseResult TryErase(LibraryState& state, BYTE media, std::uint32_t block, std::uint32_t pagesPerBlock) {
    const std::optional<EraseReply> reply = EraseBlock(state, media, block, pagesPerBlock);
    if (!reply) return EraseResult::NoReply;
    return reply->status == 0 ? EraseResult::Erased : EraseResult::Refused;
}

void FreeMediaBuffers(MediaState& media) {
    media.scanned = false;
    FreePages(media.blockStatus);
    FreePages(media.transferBuffer);
    media.blockCount = 0;
    media.transferBufferSize = 0;
}

// Builds the block table in two walks: one finds the CIS block, the other zero-marks what precedes
// it and classifies what follows. The return value tells whether something failed, not whether a
// table exists: a size code without a geometry gives true with scanned still false. Callers
// needing the table must look at scanned.
bool ScanBlocks(LibraryState& state, BYTE media, SizeCode sizeCode, std::span<const std::uint8_t> fileTags) {
    if (media != 0) return false;
    MediaState& ms = state.mediaStates[media];
    ms.sizeCode = sizeCode;
    ms.scanned = false;
    ms.systemBlockCount = 0;
    // Nothing of an earlier scan may pass for this one's result.
    ms.cisBlock = 0;
    ms.firstReservedBlock = 0;
    const std::optional<MediaGeometry> geometry = GetMediaGeometry(sizeCode);
    if (!geometry) return true;
    const std::uint32_t pagesPerBlock = geometry->pagesPerBlock;
    const std::uint32_t blocks = geometry->physicalBlocks;

    FreeMediaBuffers(ms);
    ms.transferBuffer = AllocatePages(pagesPerBlock * kStoredPageSize);
    // The table is requested only if the first allocation worked, so one null test covers both
    // failures and FreeMediaBuffers releases whatever was obtained.
    ms.blockStatus = ms.transferBuffer ? AllocatePages(blocks) : nullptr;
    if (!ms.blockStatus) {
        FreeMediaBuffers(ms);
        return false;
    }
    ms.transferBufferSize = pagesPerBlock * kStoredPageSize;
    ms.blockCount = blocks;
    std::array<std::uint8_t, kBlockFlagsReplyLength> flags{};

    // Each block accounts for one step. With 1024 blocks and the CIS at block 3, that is 3
    // zero-marked, 1 CIS and 1020 classified blocks, together 100 percent.
    const double step = 100.0 / blocks;
    // The CIS block is looked for before anything is erased: a media without a candidate would otherwise
    // lose every block, its volume and its system area, to the zero-marking. The flags of the groups before
    // the candidate's are not needed again, since all of their blocks are zero-marked.
    std::optional<std::uint32_t> cis;
    // The search stops at the first candidate, before another read could overwrite flags.
    for (std::uint32_t groupStart = 0; groupStart < blocks && !cis; groupStart += kBlockFlagsPerRead) {
        if (!ReadBlockFlags(state, media, groupStart, pagesPerBlock, flags)) return false;
        // The minimum keeps the last group within the media when the block count is not a multiple
        // of the group size.
        for (std::uint32_t k = groupStart; k < std::min(groupStart + kBlockFlagsPerRead, blocks); ++k) {
            if (IsCisCandidate(FlagsOf(flags, k))) {
                cis = k;
                break;
            }
        }
    }
    if (!cis) return false;

    for (std::uint32_t k = 0; k < *cis; ++k) {
        // A failure ends the scan with scanned still false, but the blocks already erased stay
        // erased.
        if (!ZeroMark(state, media, ms, k, pagesPerBlock)) return false;
        StepScanProgress(state, step);
    }
    ms.blockStatus[*cis] = BLOCK_CIS;
    ms.cisBlock = *cis;
    StepScanProgress(state, step);

    // flags holds the group of the CIS block; later groups are read as the walk reaches them.
    for (std::uint32_t k = *cis + 1; k < blocks; ++k) {
        // If the CIS is the last block of its group, the first k is already a multiple of the
        // group size and the next group is read before it is used.
        if (k % kBlockFlagsPerRead == 0 && !ReadBlockFlags(state, media, k, pagesPerBlock, flags))
            return false;
        ms.blockStatus[k] = ClassifyBlock(FlagsOf(flags, k), fileTags);
        StepScanProgress(state, step);
    }

    // Both figures are derived from the table, so they wait until it is complete. scanned is set
    // last, and an early return above leaves it false.
    ms.systemBlockCount = CountSystemBlocks(ms.Blocks());
    ms.firstReservedBlock = FindFirstReservedBlock(ms.Blocks(), RegistryReservedBlocks(pagesPerBlock));
    ms.scanned = true;
    return true;
}

// Refines the entries that a scan left as BLOCK_SYSTEM, using the spare areas of their first two
// pages. It relies on the table and cisBlock of that scan. A block that cannot be read, or whose
// tags give no code, keeps BLOCK_SYSTEM.
void TagSystemBlocks(LibraryState& state, BYTE media, std::span<const std::uint8_t> fileTags) {
    MediaState* ms = FindMediaState(state, media);
    if (!ms || !ms->HasTable()) return;
    const std::optional<MediaGeometry> geometry = GetMediaGeometry(ms->sizeCode);
    if (!geometry || ms->Transfer().size() < PagesReadLength(2)) return;
    for (std::uint32_t block = ms->cisBlock + 1; block < ms->blockCount; ++block) {
        if (ms->blockStatus[block] != BLOCK_SYSTEM) continue;
        if (!ReadPages(state, media, block * geometry->pagesPerBlock, 2, ms->Transfer())) continue;
        const std::span<const std::uint8_t> pages = ms->Transfer();
        const auto page0Spare = pages.subspan(kPageDataSize).first<kSpareSize>();
        // A stored page is its data followed by its spare area, so the second spare lies one whole
        // stored page further on.
        const auto page1Spare = pages.subspan(kStoredPageSize + kPageDataSize).first<kSpareSize>();
        if (auto code = TagSystemBlock(page0Spare, page1Spare, fileTags)) ms->blockStatus[block] = *code;
    }
}

// Compares the reserve in the registry with the system blocks counted by the last scan; an unknown
// size code counts as no match.
bool SystemAreaMatches(const MediaState& media) {
    const std::optional<MediaGeometry> geometry = GetMediaGeometry(media.sizeCode);
    return geometry && RegistryReservedBlocks(geometry->pagesPerBlock) == media.systemBlockCount;
}

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

ACCESS_DEVICE_STATUS KvMp3GetFlashSizes(DWORD* sizeCodes, DWORD* failed) {
    LibraryState* state = CurrentLibraryState();
    if (!state || !sizeCodes) {
        if (failed) *failed = 1;
        return ACCESS_DEVICE_FAILED;
    }
    // The lock belongs to the state, so it can only be taken after the null test.
    OperationLock lock(*state);
    if (failed) *failed = 0;
    if (state->mediaTable[0].kind == MEDIA_KIND_CARD) return QueryCardSize(*state, 0, sizeCodes, failed);
    const std::optional<FlashInformation> info = ReadFlashInformation(*state, 0);
    if (!info) {
        if (failed) *failed = 1;
        return ACCESS_DEVICE_FAILED;
    }
    // Only the first entry is written, for media 0.
    sizeCodes[0] = SizeCodeFromFlashInfo(info->status, info->makerCode, info->deviceCode);
    return ACCESS_DEVICE_OK;
}

// Returns TRUE in every case, also without a library state, for an unknown media number and for a
// card, where nothing is released.
BOOL KvMp3FreeMemoryDevice(BYTE media) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return TRUE;
    const MediaDescriptor* descriptor = FindMedia(*state, media);
    if (descriptor && descriptor->kind == MEDIA_KIND_FLASH) FreeMediaBuffers(state->mediaStates[media]);
    return TRUE;
}

// A card succeeds at once without a scan. A missing library state, a media number outside the
// table, a null sizeCodes and a failed scan all give PROGRAM_MEDIA_NO_DEVICE.
PROGRAM_MEDIA_STATUS KvMp3BuildBlockStatus(DWORD* sizeCodes, BYTE media, INT flag,
                                           _BinaryFilesInformation* files, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    if (!state) return PROGRAM_MEDIA_NO_DEVICE;
    const MediaDescriptor* descriptor = FindMedia(*state, media);
    if (descriptor && descriptor->kind == MEDIA_KIND_CARD) return PROGRAM_MEDIA_OK;
    // Only the initializing phase is taken over: a caller that reports phases of its own keeps them.
    const bool ownPhase = state->phase == kPhaseInitializing;
    if (ownPhase) KvMp3SetPhase(kPhaseScanning, 0.0, event);
    // A media number the table does not hold has no size code to read.
    const FileTags tags = FileTagsOf(files);
    const bool scanned = descriptor && sizeCodes && ScanBlocks(*state, media, sizeCodes[media], tags.View());
    if (!scanned) return PROGRAM_MEDIA_NO_DEVICE;
    if (ownPhase) KvMp3SetPhase(kPhaseScanning, 100.0, event);
    return PROGRAM_MEDIA_OK;
}

}  // extern "C"
