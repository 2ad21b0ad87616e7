// Firmware sets for the player, as a vendor ships them into the install folder: S-record files (one
// memory type each, with an optional ".ppd" companion image) and binary resource files, each carrying its
// four version words, under the file names of the chip's built-in set.
//
// The contents are made up but well-formed: every file converts into the system-area and download images,
// its version words read back, and the images of a set add up to the size asked for.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace firmware {

// Words 1 to 4: main version (1, 2) and detail version (3, 4).
struct FirmwareVersion {
    std::array<uint16_t, 4> words{};
    friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

inline constexpr FirmwareVersion kDefaultFirmwareVersion{{1, 20, 3, 1}};
// Flash-image kilobytes of a default set: well inside the installation's default reserve.
inline constexpr uint32_t kDefaultFirmwareKiloBytes = 512;
inline constexpr uint32_t kMaximumFirmwareKiloBytes = 32768;

// "A.B.C.D" with each number 0 to 65535.
std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text);
std::string FormatFirmwareVersion(const FirmwareVersion& version);

// ---- single files

// Bytes per word of a memory type (1 to 4): 6 for type 3, else 3. 0 for any other type.
uint32_t WordBytes(int memoryType);
// S1 records of this many data bytes (a whole number of words of every type).
inline constexpr uint32_t kRecordDataBytes = 24;
// S1 addresses are 16 bits: a file's data lies at byte addresses 0 up to this.
inline constexpr uint32_t kMaximumRecordData = 0x10000;

// An S-record file: the S0 record with the header text and the memory type in the last digit of its
// address, S1 records with the data at consecutive byte addresses from 0, and the S9 record of count 0B
// carrying the version words. Upper-case hexadecimal, CRLF line ends. Fails for a memory type outside 1 to
// 4, data that is not a whole number of its words or longer than kMaximumRecordData, or a header longer than
// an S0 record holds.
bool MakeSRecordFile(std::string_view header, int memoryType, std::span<const uint8_t> data,
                     const FirmwareVersion& version, std::string* text, std::string* error);

// A binary file: the body, then "Version" and the four words as 16-bit little-endian values.
std::vector<uint8_t> MakeBinaryFile(std::span<const uint8_t> body, const FirmwareVersion& version);

// ---- flash images, as the device access library builds them

// An S-record file's image: the companion, a 6-byte header per S1 record with its data, the 6-byte end
// record and the 9 framing bytes.
uint32_t SRecordImageLength(uint32_t dataBytes, uint32_t companionBytes);
// A binary file's image: 512 bytes for every 510 bytes of the file.
uint32_t BinaryImageLength(uint32_t fileBytes);
// The blocks the room check counts for an image: its 510-byte pieces as 512-byte pages, in whole blocks.
uint32_t BudgetBlocks(uint32_t imageLength, uint32_t pagesPerBlock);
// TotalKiloBytesReserved in blocks, rounded up.
uint32_t ReservedBlocks(uint32_t kiloBytes, uint32_t pagesPerBlock);

// ---- sets

struct FirmwareFile {
    std::string name;  // in the install folder
    std::vector<uint8_t> contents;
    uint32_t imageLength = 0;  // of the flash image built from this file and its companion; 0 for a companion
    bool companion = false;    // the ".ppd" image of the file before it
};

struct FirmwareSet {
    int chip = 3400;
    FirmwareVersion version;
    std::vector<FirmwareFile> files;  // in set order, each companion right after its file
};

// The smallest kiloBytes a set for the chip can be built with.
uint32_t MinimumFirmwareKiloBytes(int chip);

// Builds the set of chip 3400 or 3410 whose flash images add up to at most kiloBytes kilobytes and to
// within 512 bytes of it. The same arguments always give the same bytes.
bool BuildFirmwareSet(int chip, const FirmwareVersion& version, uint32_t kiloBytes, FirmwareSet* set,
                      std::string* error);

// Whether a full update takes the set into a reserved area of that many kilobytes on every media the
// player has (16 and 32 pages per block): the images stay below the reserved blocks, and the first file
// fits the three boot-copy blocks.
bool FitsReservedArea(const FirmwareSet& set, uint32_t kiloBytesReserved, std::string* error);

// Builds the set and writes its files into dir (created when missing; files of the same names replaced).
bool WriteFirmwareSet(const std::filesystem::path& dir, int chip, const FirmwareVersion& version,
                      uint32_t kiloBytes, std::string* error);

}  // namespace firmware
