// System-area programming: the firmware images of a file set written into the boot copy after the CIS block
// and into the reserved area at the top of the flash, every block read back, the version words next to each
// file; the full format around it and the quick update of an existing system area.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "BlockStatus.h"
#include "Commands.h"
#include "FirmwareImage.h"
#include "KvMp3.h"
#include "MediaOperations.h"

namespace kvmp3 {

namespace {

constexpr DWORD kPhaseEraseAll = 3;
constexpr DWORD kPhaseReserve = 4;  // also the fill of the quick update
constexpr DWORD kPhaseWriteFiles = 5;
constexpr double kFullProgress = 100.0;
constexpr std::uint32_t kBootCopyBlocks = 3;
// The second round of files starts no lower than this block, whatever the reserve.
constexpr std::uint32_t kSecondRoundFirstBlock = 100;
// Pages 2 to 5 of a file's first reserved block carry its version words in spare bytes 6 and 7.
constexpr std::uint32_t kVersionFirstPage = 2;
constexpr std::uint32_t kMaxPagesPerBlock = 32;

using Images = std::array<std::optional<FirmwareImage>, kMaxBinaryFiles>;

// What the caller handed over for the files of the set, entry k for file k.
struct FileInputs {
    BYTE** files;
    DWORD* fileSizes;
    BYTE** companions;
    DWORD* companionSizes;
};

std::size_t FileCount(const _BinaryFilesInformation& set) {
    return std::min<std::size_t>(set.NumberOfBinaryFiles, kMaxBinaryFiles);
}

// The file the boot copy's blocks are reserved for; the first file when the set names none of its own.
std::uint8_t BootManagerTag(const _BinaryFilesInformation& set) {
    const std::size_t count = FileCount(set);
    const INT number = set.BootManagerFileNumber;
    if (number >= 1 && static_cast<std::size_t>(number) <= count) return set.FileTag[number - 1];
    return count ? set.FileTag[0] : kPrimaryFileTag;
}

// S-record files first, then binary files; a file of size 0 gets no image.
PROGRAM_MEDIA_STATUS BuildImages(const FileInputs& in, const _BinaryFilesInformation& set, Images& images) {
    const std::size_t count = FileCount(set);
    if (count && (!in.files || !in.fileSizes)) return PROGRAM_MEDIA_BAD_FILE;
    for (const bool sRecordPass : {true, false}) {
        for (std::size_t k = 0; k < count; ++k) {
            const bool sRecord = set.FileFormatType[k] == kFileFormatSRecord;
            if (sRecord != sRecordPass || in.fileSizes[k] == 0) continue;
            if (!in.files[k]) return PROGRAM_MEDIA_BAD_FILE;
            const std::span<const std::uint8_t> file(in.files[k], in.fileSizes[k]);
            FirmwareImage image;
            ImageStatus built;
            if (sRecord) {
                const DWORD companionSize = in.companionSizes ? in.companionSizes[k] : 0;
                const BYTE* companion = in.companions ? in.companions[k] : nullptr;
                if (companionSize && !companion) return PROGRAM_MEDIA_BAD_FILE;
                built = BuildSRecordImage(file, {companion, companionSize}, image);
            } else {
                built = BuildBinaryImage(file, image);
            }
            if (built == ImageStatus::BadFile) return PROGRAM_MEDIA_BAD_FILE;
            if (built == ImageStatus::NoMemory) return PROGRAM_MEDIA_NO_MEMORY;
            images[k] = std::move(image);
        }
    }
    return PROGRAM_MEDIA_OK;
}

// The images must stay below the reserved blocks. The first file also goes into the three boot-copy blocks,
// and an image longer than those would run on into blocks the reserved area takes later.
bool ImagesFit(const Images& images, std::uint32_t pagesPerBlock) {
    const std::uint64_t blockBytes = std::uint64_t{kPageDataSize} * pagesPerBlock;
    if (images[0] && images[0]->bytes.size() > kBootCopyBlocks * blockBytes) return false;
    std::uint64_t blocks = 0;
    for (const std::optional<FirmwareImage>& image : images)
        if (image) blocks += BudgetBlocks(image->bytes.size(), pagesPerBlock);
    return blocks < RegistryReservedBlocks(pagesPerBlock);
}

// The spare area of page `page` of a system block of the file tagged `tag`.
void BuildSystemSpare(std::uint32_t page, std::uint8_t tag, std::uint8_t* spare) {
    std::memset(spare, 0xFF, kSpareSize);
    spare[4] = 0x00;  // data status
    spare[5] = 0x00;  // block status
    if (page == 0) {
        spare[6] = kSystemMarker0;
        spare[7] = kSystemMarker1;
    } else if (page == 1) {
        spare[6] = kFileNameMark;
        spare[7] = tag;
    }
}

// Writes firmware into the system blocks of one media for one operation; the block cursor lives as long.
class SystemAreaWriter {
  public:
    SystemAreaWriter(LibraryState& state, BYTE media, MediaState& ms, const _BinaryFilesInformation& set)
        : state_(state),
          media_(media),
          ms_(ms),
          pagesPerBlock_(kMediaGeometryTable[ms.sizeCode].pagesPerBlock),
          fileCount_(FileCount(set)),
          tags_(FileTagsOf(&set)) {}

    void RaiseCursor(std::uint32_t block) { cursor_ = std::max(cursor_, block); }

    // The full format's reserve: the boot copy's blocks for the boot manager, the reserved area for the
    // system, and every one of them written empty with the marks of its file.
    bool Reserve(std::uint8_t bootTag) {
        const std::uint32_t blocks = ms_.blockCount;
        const std::uint32_t first = ms_.firstReservedBlock;
        for (std::uint32_t b = first; b < blocks; ++b)
            if (Usable(b)) ms_.blockStatus[b] = BLOCK_FREE;
        std::uint32_t bootEnd = ms_.cisBlock + 1;
        for (std::uint32_t taken = 0; bootEnd < blocks && taken < kBootCopyBlocks; ++bootEnd) {
            if (!Usable(bootEnd)) continue;
            ms_.blockStatus[bootEnd] = FileCodeFromTag(bootTag);
            ++taken;
        }
        for (std::uint32_t b = first; b < blocks; ++b)
            if (Usable(b)) ms_.blockStatus[b] = BLOCK_SYSTEM;

        // The boot copy with the unusable blocks among it, then the reserved area.
        const std::array<std::pair<std::uint32_t, std::uint32_t>, 2> ranges = {
            {{ms_.cisBlock + 1, bootEnd}, {std::max(first, bootEnd), blocks}}};
        std::uint32_t writes = 0;
        for (const auto& [begin, end] : ranges)
            for (std::uint32_t b = begin; b < end; ++b) writes += TagOfCode(ms_.blockStatus[b]).has_value();
        const double step = writes ? kFullProgress / writes : 0.0;
        for (const auto& [begin, end] : ranges) {
            for (std::uint32_t b = begin; b < end; ++b) {
                const std::optional<std::uint8_t> tag = TagOfCode(ms_.blockStatus[b]);
                if (!tag) continue;
                if (!WriteEmptyBlock(b, *tag)) return false;
                KvMp3SetProgress(step);
            }
        }
        return true;
    }

    // Writes one file's image block by block into the next system blocks from the cursor, each read back;
    // a block that does not read back as written is retired and the image block goes to the next one.
    bool WriteFile(const FirmwareImage& image, std::uint8_t tag) {
        const std::uint8_t code = FileCodeFromTag(tag);
        const std::uint32_t pages =
            static_cast<std::uint32_t>((image.bytes.size() + kPageDataSize - 1) / kPageDataSize);
        const std::uint32_t imageBlocks = (pages + pagesPerBlock_ - 1) / pagesPerBlock_;
        std::uint32_t lastPages = pages % pagesPerBlock_ ? pages % pagesPerBlock_ : pagesPerBlock_;
        // Page 1 carries the file's mark, so every block has it.
        lastPages = std::max<std::uint32_t>(lastPages, 2);
        if (fileCount_ == 0) return false;
        const int share = 50 / static_cast<int>(fileCount_);
        for (std::uint32_t i = 0; i < imageBlocks; ++i) {
            const std::uint32_t count = i + 1 < imageBlocks ? pagesPerBlock_ : lastPages;
            for (;;) {
                const std::optional<std::uint32_t> block = NextSystemBlock();
                if (!block) return false;
                // Staged for every attempt: retiring a block zero-fills the staging buffer.
                StageImageBlock(image, i, count, tag);
                const EraseResult erase = TryErase(state_, media_, *block, pagesPerBlock_);
                if (erase != EraseResult::Erased) {
                    if (erase == EraseResult::Refused) ms_.blockStatus[*block] = BLOCK_BAD;
                    return false;
                }
                const std::uint32_t firstPage = *block * pagesPerBlock_;
                if (!WritePages(state_, media_, firstPage, count, staging_) ||
                    !ReadPages(state_, media_, firstPage, count, ms_.Transfer())) {
                    return false;
                }
                if (ReadsBackAsStaged(count)) {
                    ms_.blockStatus[*block] = code;
                    cursor_ = *block + 1;
                    break;
                }
                if (!Retire(*block)) return false;
            }
            state_.progress = (static_cast<int>(code) - BLOCK_SYSTEM) * kFullProgress / fileCount_ +
                              static_cast<double>(i) * share / imageBlocks + share;
        }
        return true;
    }

    // The four words go into the first block of the file in the reserved area, where the version query
    // looks; the boot copy carries none.
    bool WriteVersionWords(const VersionWords& words, std::uint8_t tag) {
        const std::uint8_t code = FileCodeFromTag(tag);
        const std::span<const std::uint8_t> table = ms_.Blocks();
        const auto it = std::find(table.begin() + std::min<std::size_t>(ms_.firstReservedBlock, table.size()),
                                  table.end(), code);
        if (it == table.end()) return false;
        const auto block = static_cast<std::uint32_t>(it - table.begin());
        for (std::uint32_t w = 0; w < words.size(); ++w) {
            if (!WriteSpareOnly(state_, ms_.sizeCode, media_, block * pagesPerBlock_ + kVersionFirstPage + w,
                                words[w])) {
                return false;
            }
        }
        return true;
    }

    // The quick update's last step: the system blocks past the files, written empty with the marks of the
    // given file. It never reaches below the reserved area, where the volume lies.
    bool FillRest(std::uint8_t tag) {
        const std::uint32_t blocks = ms_.blockCount;
        const std::uint32_t from = std::max(cursor_, ms_.firstReservedBlock);
        if (from >= blocks) return true;
        const double step = kFullProgress / (blocks - from);
        for (std::uint32_t b = from; b < blocks; ++b) {
            if (Usable(b)) {
                const EraseResult erase = TryErase(state_, media_, b, pagesPerBlock_);
                // A player that stopped answering is a failed update, not a run of bad blocks.
                if (erase == EraseResult::NoReply) return false;
                if (erase == EraseResult::Refused) {
                    ms_.blockStatus[b] = BLOCK_BAD;
                } else {
                    if (!WriteEmptyBlock(b, tag)) return false;
                    ms_.blockStatus[b] = FileCodeFromTag(tag);
                }
            }
            KvMp3SetProgress(step);
        }
        return true;
    }

  private:
    bool Usable(std::uint32_t block) const { return ms_.blockStatus[block] != BLOCK_BAD; }

    // The tag of the file of the set whose blocks have this code, if any.
    std::optional<std::uint8_t> TagOfCode(std::uint8_t code) const {
        // Bad, taken, CIS and free blocks are never a file's, whatever tag a set names.
        if (code < BLOCK_SYSTEM || code == BLOCK_FREE) return std::nullopt;
        for (std::uint8_t tag : tags_.View())
            if (FileCodeFromTag(tag) == code) return tag;
        return std::nullopt;
    }

    std::optional<std::uint32_t> NextSystemBlock() const {
        for (std::uint32_t b = cursor_; b < ms_.blockCount; ++b)
            if (ms_.blockStatus[b] == BLOCK_SYSTEM) return b;
        return std::nullopt;
    }

    // Pages of image block i in the staging buffer: the image's bytes (zeros past its end) and system spares.
    void StageImageBlock(const FirmwareImage& image, std::uint32_t i, std::uint32_t count, std::uint8_t tag) {
        for (std::uint32_t page = 0; page < count; ++page) {
            std::uint8_t* stored = staging_.data() + page * kStoredPageSize;
            std::memset(stored, 0, kPageDataSize);
            const std::size_t offset = (std::size_t{i} * pagesPerBlock_ + page) * kPageDataSize;
            if (offset < image.bytes.size()) {
                std::memcpy(stored, image.bytes.data() + offset,
                            std::min<std::size_t>(kPageDataSize, image.bytes.size() - offset));
            }
            BuildSystemSpare(page, tag, stored + kPageDataSize);
        }
    }

    bool ReadsBackAsStaged(std::uint32_t count) const {
        const std::span<const std::uint8_t> read = ms_.Transfer();
        for (std::uint32_t page = 0; page < count; ++page) {
            if (std::memcmp(read.data() + page * kStoredPageSize, staging_.data() + page * kStoredPageSize,
                            kPageDataSize) != 0) {
                return false;
            }
        }
        return true;
    }

    bool WriteEmptyBlock(std::uint32_t block, std::uint8_t tag) {
        for (std::uint32_t page = 0; page < pagesPerBlock_; ++page) {
            std::uint8_t* stored = staging_.data() + page * kStoredPageSize;
            std::memset(stored, 0xFF, kPageDataSize);
            BuildSystemSpare(page, tag, stored + kPageDataSize);
        }
        return WritePages(state_, media_, block * pagesPerBlock_, pagesPerBlock_, staging_);
    }

    // Erased again and its first two pages zeroed, so that every later scan finds the block bad.
    bool Retire(std::uint32_t block) {
        ms_.blockStatus[block] = BLOCK_BAD;
        if (!EraseSucceeded(state_, media_, block, pagesPerBlock_)) return false;
        std::memset(staging_.data(), 0, 2 * kStoredPageSize);
        return WritePages(state_, media_, block * pagesPerBlock_, 2, staging_);
    }

    LibraryState& state_;
    BYTE media_;
    MediaState& ms_;
    std::uint32_t pagesPerBlock_;
    std::size_t fileCount_;
    FileTags tags_;
    std::uint32_t cursor_ = 0;
    std::array<std::uint8_t, kMaxPagesPerBlock * kStoredPageSize> staging_{};
};

// The first file into the boot copy from block 0, then every file into the reserved area from block 100 on;
// each followed by its version words.
bool WriteFirmwareFiles(SystemAreaWriter& writer, const Images& images, const _BinaryFilesInformation& set) {
    const auto write = [&](std::size_t k) {
        return writer.WriteFile(*images[k], set.FileTag[k]) &&
               writer.WriteVersionWords(images[k]->version, set.FileTag[k]);
    };
    if (images[0] && !write(0)) return false;
    writer.RaiseCursor(kSecondRoundFirstBlock);
    for (std::size_t k = 0; k < FileCount(set); ++k)
        if (images[k] && !write(k)) return false;
    return true;
}

// Steps both exports share up to the device check: the media, the images and the room for them.
struct Prepared {
    PROGRAM_MEDIA_STATUS status = PROGRAM_MEDIA_OK;
    MediaState* media = nullptr;  // set when the operation goes on to the device
};

PROGRAM_MEDIA_STATUS CheckMedia(LibraryState* state, const DWORD* sizeCodes, BYTE media) {
    const MediaDescriptor* descriptor = state ? FindMedia(*state, media) : nullptr;
    if (!descriptor || descriptor->kind != MEDIA_KIND_FLASH || !sizeCodes ||
        !IsValidSizeCode(sizeCodes[media]))
        return PROGRAM_MEDIA_UNSUPPORTED;
    return PROGRAM_MEDIA_OK;
}

Prepared Prepare(LibraryState& state, SizeCode sizeCode, BYTE media, bool withFiles, const FileInputs& in,
                 const _BinaryFilesInformation& set, Images& images) {
    if (withFiles) {
        if (const PROGRAM_MEDIA_STATUS built = BuildImages(in, set, images); built != PROGRAM_MEDIA_OK)
            return {built};
    }
    if (!ImagesFit(images, kMediaGeometryTable[sizeCode].pagesPerBlock)) return {PROGRAM_MEDIA_NO_ROOM};
    if (media != 0) return {};
    DWORD version = 0;
    if (!KvMp3DDGetDeviceVersion(&version)) return {PROGRAM_MEDIA_NO_DEVICE};
    // Without a scan of this media at this size there is no table that says where the system area is.
    MediaState& ms = state.mediaStates[media];
    if (!ms.HasTableFor(sizeCode)) return {PROGRAM_MEDIA_NO_DEVICE};
    return {PROGRAM_MEDIA_OK, &ms};
}

}  // namespace

}  // namespace kvmp3

using namespace kvmp3;

extern "C" {

PROGRAM_MEDIA_STATUS KvMp3FatFormatEx(DWORD* sizeCodes, BYTE media, INT withFiles, BYTE* files[],
                                      DWORD fileSizes[], BYTE* companions[], DWORD companionSizes[],
                                      _BinaryFilesInformation* fileSet, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    if (const PROGRAM_MEDIA_STATUS checked = CheckMedia(state, sizeCodes, media); checked != PROGRAM_MEDIA_OK)
        return checked;
    if (!fileSet) return PROGRAM_MEDIA_BAD_FILE;
    OperationLock lock(*state);
    Images images;
    const Prepared prepared = Prepare(*state, sizeCodes[media], media, withFiles != 0,
                                      {files, fileSizes, companions, companionSizes}, *fileSet, images);
    if (prepared.status != PROGRAM_MEDIA_OK || !prepared.media) return prepared.status;

    KvMp3SetPhase(kPhaseEraseAll, 0.0, event);
    const FileTags tags = FileTagsOf(fileSet);
    if (!EraseAboveCisBlock(*state, media, tags.View())) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseEraseAll, kFullProgress, event);

    SystemAreaWriter writer(*state, media, *prepared.media, *fileSet);
    KvMp3SetPhase(kPhaseReserve, 0.0, event);
    if (!writer.Reserve(BootManagerTag(*fileSet))) return PROGRAM_MEDIA_ERASE_FAILED;
    KvMp3SetPhase(kPhaseReserve, kFullProgress, event);

    if (withFiles) {
        KvMp3SetPhase(kPhaseWriteFiles, 0.0, event);
        if (!WriteFirmwareFiles(writer, images, *fileSet)) return PROGRAM_MEDIA_WRITE_FAILED;
        KvMp3SetPhase(kPhaseWriteFiles, kFullProgress, event);
    }
    return PROGRAM_MEDIA_OK;
}

PROGRAM_MEDIA_STATUS KvMp3ProgramGolxMedia(DWORD* sizeCodes, BYTE media, BYTE* files[], DWORD fileSizes[],
                                           BYTE* companions[], DWORD companionSizes[],
                                           _BinaryFilesInformation* fileSet, HANDLE event) {
    LibraryState* state = CurrentLibraryState();
    if (const PROGRAM_MEDIA_STATUS checked = CheckMedia(state, sizeCodes, media); checked != PROGRAM_MEDIA_OK)
        return checked;
    if (!fileSet) return PROGRAM_MEDIA_BAD_FILE;
    OperationLock lock(*state);
    Images images;
    const Prepared prepared = Prepare(*state, sizeCodes[media], media, true,
                                      {files, fileSizes, companions, companionSizes}, *fileSet, images);
    if (prepared.status != PROGRAM_MEDIA_OK || !prepared.media) return prepared.status;
    if (!SystemAreaMatches(*prepared.media)) return PROGRAM_MEDIA_NOT_SYSTEM_MEDIA;

    SystemAreaWriter writer(*state, media, *prepared.media, *fileSet);
    KvMp3SetPhase(kPhaseWriteFiles, 0.0, event);
    if (!WriteFirmwareFiles(writer, images, *fileSet)) return PROGRAM_MEDIA_WRITE_FAILED;
    KvMp3SetPhase(kPhaseWriteFiles, kFullProgress, event);

    const std::size_t count = FileCount(*fileSet);
    KvMp3SetPhase(kPhaseReserve, 0.0, event);
    if (count && !writer.FillRest(fileSet->FileTag[count - 1])) return PROGRAM_MEDIA_WRITE_FAILED;
    KvMp3SetPhase(kPhaseReserve, kFullProgress, event);
    return PROGRAM_MEDIA_OK;
}

}  // extern "C"
