// Flash images of the firmware files and the version words the files carry, as pure functions over the
// files' bytes.
//
// S-record file (format type 1): the download image the player's boot code loads. Its companion image
// (3-byte words, first and third byte swapped) comes first, then each S1 record as a 6-byte header (16-bit
// address, memory code << 4, word count, 0) and its data, then the end record FF FF FF 00 00 00. The whole
// is framed: three header words carrying the checksum, then the image shifted right by one bit.
//
// Binary file (format type 0): 510 bytes of the file per 512-byte unit, the last two bytes of each unit 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kvmp3 {

// Memory type of an S0 record (1 to 4) to the code the boot code loads it by; empty for any other type.
std::optional<std::uint8_t> MemoryCode(int memoryType);

// FileFormatType of a file of the set.
constexpr int kFileFormatBinary = 0;
constexpr int kFileFormatSRecord = 1;

constexpr std::uint32_t kImagePageBytes = 512;
constexpr std::uint32_t kBinaryPieceBytes = 510;
constexpr std::size_t kRecordHeaderBytes = 6;
constexpr std::array<std::uint8_t, 6> kEndRecord = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
constexpr std::size_t kFramingBytes = 9;

// Words 1 to 4 of a firmware file: the main version (1, 2) and the detail version (3, 4).
using VersionWords = std::array<std::uint16_t, 4>;

enum class ImageStatus { Ok, BadFile, NoMemory };

struct FirmwareImage {
    std::vector<std::uint8_t> bytes;  // what goes to the flash; the pages run on with zeros past its end
    VersionWords version{};           // stored next to the file in the reserved area
};

// The unframed image of an S-record file and its companion, end record included. Refused (BadFile) when a
// record's checksum is wrong, a count is below 3, a record runs past the text or holds a non-hex digit, an
// S1 record comes with no memory type from an S0 record before it or one outside 1 to 4, S1 data is not a
// whole number of words (3 bytes, 6 for memory type 3), or the companion is not a whole number of 3-byte
// words. version: the words of the last S9 record of count 0B (all 0 for another count or none).
// The rules change that for the miniport's DCC loader.
struct SRecordRules {
    // The code of an S1 record without a memory type 1 to 4, instead of a refusal.
    std::optional<std::uint8_t> otherMemoryCode;
    // Only "S0", "S1" and "S9" start a record; any other 'S' and digit is text between records.
    bool onlyUsedRecords = false;
};
ImageStatus BuildSRecordPayload(std::span<const std::uint8_t> text, std::span<const std::uint8_t> companion,
                                std::vector<std::uint8_t>& payload, VersionWords& version,
                                const SRecordRules& rules = {});

// Frames an unframed image of n bytes into n + 9: a last partial 24-bit word counts as zero-padded.
ImageStatus FrameImage(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& framed);

// BuildSRecordPayload followed by FrameImage.
ImageStatus BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> companion,
                              FirmwareImage& image);

// The binary file in 512-byte units, and the version of its trailer. An empty file gives an empty image.
ImageStatus BuildBinaryImage(std::span<const std::uint8_t> file, FirmwareImage& image);

// The words of the last "S9" record of an S-record text: empty when there is none, all 0 when its count is
// not 0B. BadFile when an S9 record is malformed or its checksum is wrong; other records are not looked at.
ImageStatus ReadSRecordVersion(std::span<const std::uint8_t> text, std::optional<VersionWords>& version);

// The words after a "Version" trailer at the end of a binary file (the last 15 bytes); all 0 without one.
VersionWords ReadBinaryVersion(std::span<const std::uint8_t> file);

// Bytes the room check counts for an image: its length in 510-byte pieces as 512-byte pages, rounded up
// to whole blocks.
std::uint64_t BudgetBytes(std::uint64_t length, std::uint32_t pagesPerBlock);
std::uint64_t BudgetBlocks(std::uint64_t length, std::uint32_t pagesPerBlock);

}  // namespace kvmp3
