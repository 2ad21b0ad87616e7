// Firmware versions: the four words each file carries, and the copy of them kept next to the file's first
// block in the player's reserved area.
#include <algorithm>
#include <optional>

#include "BlockStatus.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "KvMp3.h"
#include "MediaOperations.h"

namespace kvmp3 {

namespace {

// Pages 2 to 5 of a file's first reserved block carry words 1 to 4 in spare bytes 6 and 7.
constexpr std::uint32_t kVersionFirstPage = 2;
constexpr std::uint32_t kVersionPages = 4;

void StoreVersion(WORD (&first)[kMaxBinaryFiles][2], WORD (&second)[kMaxBinaryFiles][2], std::size_t k,
                  const VersionWords& words) {
    second[k][0] = words[0];
    second[k][1] = words[1];
    first[k][0] = words[2];
    first[k][1] = words[3];
}

// The words of a file's copy on the player: false when the set has no block of it in the reserved area or
// its pages cannot be read.
bool ReadStoredVersion(LibraryState& state, BYTE media, MediaState& ms, std::uint8_t tag,
                       VersionWords& words) {
    const std::span<const std::uint8_t> table = ms.Blocks();
    const auto it = std::find(table.begin() + std::min<std::size_t>(ms.firstReservedBlock, table.size()),
                              table.end(), FileCodeFromTag(tag));
    if (it == table.end()) return false;
    const std::uint32_t pagesPerBlock = kMediaGeometryTable[ms.sizeCode].pagesPerBlock;
    const auto block = static_cast<std::uint32_t>(it - table.begin());
    if (!ReadPages(state, media, block * pagesPerBlock + kVersionFirstPage, kVersionPages, ms.Transfer()))
        return false;
    const std::span<const std::uint8_t> pages = ms.Transfer();
    for (std::uint32_t w = 0; w < kVersionPages; ++w) {
        const std::uint8_t* spare = pages.data() + w * kStoredPageSize + kPageDataSize;
        words[w] = static_cast<std::uint16_t>(spare[6] | spare[7] << 8);
    }
    return true;
}

}  // namespace

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

PROGRAM_MEDIA_STATUS KvMp3GetFileVersion(BYTE* files[], DWORD fileSizes[], _BinaryFilesInformation* fileSet) {
    if (!fileSet) return PROGRAM_MEDIA_BAD_FILE;
    const std::size_t count = std::min<std::size_t>(fileSet->NumberOfBinaryFiles, kMaxBinaryFiles);
    if (count && (!files || !fileSizes)) return PROGRAM_MEDIA_BAD_FILE;
    for (std::size_t k = 0; k < count; ++k) {
        if (fileSizes[k] && !files[k]) return PROGRAM_MEDIA_BAD_FILE;
        const std::span<const std::uint8_t> file(files[k], fileSizes[k]);
        VersionWords words{};
        if (fileSet->FileFormatType[k] == kFileFormatSRecord) {
            std::optional<VersionWords> found;
            if (ReadSRecordVersion(file, found) != ImageStatus::Ok) return PROGRAM_MEDIA_BAD_FILE;
            if (!found) continue;
            words = *found;
        } else {
            words = ReadBinaryVersion(file);
        }
        StoreVersion(fileSet->UpgradeVersionFirst, fileSet->UpgradeVersionSecond, k, words);
    }
    return PROGRAM_MEDIA_OK;
}

PROGRAM_MEDIA_STATUS KvMp3GetFirmwareVersion(DWORD* sizeCodes, BYTE media, _BinaryFilesInformation* fileSet) {
    LibraryState* state = CurrentLibraryState();
    const MediaDescriptor* descriptor = state ? FindMedia(*state, media) : nullptr;
    if (!descriptor || !sizeCodes || !IsValidSizeCode(sizeCodes[media])) return PROGRAM_MEDIA_UNSUPPORTED;
    if (!fileSet) return PROGRAM_MEDIA_BAD_FILE;
    OperationLock lock(*state);
    DWORD version = 0;
    if (!KvMp3DDGetDeviceVersion(&version)) return PROGRAM_MEDIA_NO_DEVICE;
    // A memory card has no system area, and flash commands are not for it.
    if (descriptor->kind != MEDIA_KIND_FLASH) return PROGRAM_MEDIA_NOT_SYSTEM_MEDIA;
    const FileTags tags = FileTagsOf(fileSet);
    if (!ScanBlocks(*state, media, sizeCodes[media], tags.View())) return PROGRAM_MEDIA_NO_DEVICE;
    TagSystemBlocks(*state, media, tags.View());
    MediaState& ms = state->mediaStates[media];
    if (!SystemAreaMatches(ms)) return PROGRAM_MEDIA_NOT_SYSTEM_MEDIA;

    for (std::size_t k = 0; k < tags.count; ++k) {
        VersionWords words{};
        if (!ReadStoredVersion(*state, media, ms, tags.tags[k], words)) {
            StoreVersion(fileSet->CurrentVersionFirst, fileSet->CurrentVersionSecond, k, {});
            return PROGRAM_MEDIA_WRITE_FAILED;
        }
        StoreVersion(fileSet->CurrentVersionFirst, fileSet->CurrentVersionSecond, k, words);
    }
    return PROGRAM_MEDIA_OK;
}

}  // extern "C"
