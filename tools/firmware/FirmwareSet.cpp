/*
 * Builds reproducible firmware sets in memory, works out how much flash their images take, and
 * writes them to a folder. BuildFirmwareSet checks the chip and size, then walks the chip's
 * default file list and fills each file from a pseudo-random stream, framed as S-records or as a
 * binary file with a version trailer. The image length stored with each file comes from the same
 * length functions that set the minimum size, and FitsReservedArea later turns it into blocks.
 * WriteFirmwareSet builds the whole set before it touches the disk. Failures return false with a
 * message in the caller's error string, which must not be null.
 */
#include "FirmwareSet.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "InstallParams.h"

namespace firmware {

namespace {

constexpr uint32_t kPageBytes = 512;
constexpr uint32_t kPieceBytes = 510;  // bytes of a binary file per 512-byte unit
constexpr uint32_t kRecordHeaderBytes = 6;
constexpr uint32_t kEndRecordBytes = 6;
constexpr uint32_t kFramingBytes = 9;
constexpr uint32_t kBootCopyBlocks = 3;
constexpr char kVersionMark[] = "Version";
// The mark without its terminating zero, then four 16-bit words: 15 bytes that a binary file's
// body must leave free.
constexpr uint32_t kVersionTrailerBytes = 7 + 8;
// With 252 header bytes the count is 2 + 252 + 1 = 255, the most its single byte can hold.
constexpr uint32_t kMaximumHeader = 255 - 3;  // the count byte also counts the address and the checksum

// What each kind of file of a set loads: the boot manager runs from program memory, the player keeps its
// code in the companion image and its tables in long-word memory, the flash driver loads into X memory and
// any further firmware into Y memory. Sizes are whole records.
struct Load {
    // A multiple of 24, so it is also whole 3-byte or 6-byte words. The largest load, 1024 * 24 =
    // 24576, stays below the 65536 that MakeSRecordFile accepts.
    uint32_t dataBytes;
    int memoryType;
};
constexpr Load kBootManagerLoad{256 * kRecordDataBytes, 1};
constexpr Load kPlayerLoad{512 * kRecordDataBytes, 3};
constexpr Load kRecoveryLoad{1024 * kRecordDataBytes, 2};
constexpr Load kOtherLoad{768 * kRecordDataBytes, 4};

// The set numbers its files from 1 while k counts from 0. The tests run in order, so a number
// shared by two roles takes the earlier one.
Load LoadOf(const DefaultBinaryFileSet& set, size_t k) {
    INT number = static_cast<INT>(k) + 1;
    if (number == set.bootManagerFileNumber) return kBootManagerLoad;
    if (number == set.playerFileNumber) return kPlayerLoad;
    if (number == set.recoveryFileNumber) return kRecoveryLoad;
    return kOtherLoad;
}

// Must stay in step with kPlayerLoad: the file that gets the companion is the one given long-word
// memory.
bool HasCompanion(const DefaultBinaryFileSet& set, size_t k) {
    return static_cast<INT>(k) + 1 == set.playerFileNumber;
}

// Reproducible contents: a splitmix64 stream seeded from the file name and the version.
class ContentStream {
  public:
    // The seed is an FNV-1a hash (xor, then multiply) over the name and both bytes of each version
    // word, so changing either gives the file different contents.
    ContentStream(std::string_view name, const FirmwareVersion& version) {
        uint64_t h = 0xcbf29ce484222325ull;
        auto mix = [&](uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
        for (char c : name) mix(static_cast<uint8_t>(c));
        for (uint16_t w : version.words) {
            mix(static_cast<uint8_t>(w));
            mix(static_cast<uint8_t>(w >> 8));
        }
        state_ = h;
    }
    // Each call continues the stream, so the order of calls is part of the result. A length that
    // is not a multiple of 8 drops the tail of the last value: 10 bytes advance the state twice
    // and discard 6 bytes.
    std::vector<uint8_t> Bytes(size_t n) {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; i += 8) {
            uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(z >> (8 * j));
        }
        return out;
    }

  private:
    uint64_t state_;
};

// Appends one line. Data may be at most 252 bytes, or the count byte wraps; callers check this
// beforehand.
void AppendRecord(std::string* text, char type, uint16_t address, std::span<const uint8_t> data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hex = [&](uint8_t b) {
        text->push_back(kHex[b >> 4]);
        text->push_back(kHex[b & 15]);
    };
    const uint8_t count = static_cast<uint8_t>(2 + data.size() + 1);
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF));
    text->push_back('S');
    text->push_back(type);
    hex(count);
    hex(static_cast<uint8_t>(address >> 8));
    hex(static_cast<uint8_t>(address));
    for (uint8_t b : data) {
        hex(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    hex(static_cast<uint8_t>(~sum));
    text->append("\r\n");
}

// The 64-bit arguments keep a + b - 1 from overflowing. b must not be zero, and the quotient must
// fit 32 bits.
uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Leaves the companion out, because its size is derived from what remains after this sum.
uint32_t FixedImageBytes(const DefaultBinaryFileSet& set) {
    uint32_t fixed = 0;
    for (size_t k = 0; k < set.files.size(); ++k) {
        if (set.files[k].formatType == kFileFormatSRecord)
            fixed += SRecordImageLength(LoadOf(set, k).dataBytes, 0);
    }
    return fixed;
}

size_t BinaryFileCount(const DefaultBinaryFileSet& set) {
    size_t n = 0;
    for (const DefaultBinaryFile& f : set.files) n += f.formatType == kFileFormatBinary;
    return n;
}

}  // namespace

std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text) {
    FirmwareVersion version;
    for (size_t i = 0; i < 4; ++i) {
        size_t dot = text.find('.');
        // Requires a dot after each of the first three numbers and none after the fourth: "1.20.3"
        // stops at the third number and "1.2.3.4.5" at the fourth.
        if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars takes no sign or leading space, and the end check refuses trailing
        // characters. Leading zeros pass, so "020" reads as 20.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 0xFFFF)
            return std::nullopt;
        version.words[i] = static_cast<uint16_t>(value);
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return version;
}

std::string FormatFirmwareVersion(const FirmwareVersion& version) {
    const auto& w = version.words;
    return std::to_string(w[0]) + "." + std::to_string(w[1]) + "." + std::to_string(w[2]) + "." +
           std::to_string(w[3]);
}

uint32_t WordBytes(int memoryType) {
    if (memoryType < 1 || memoryType > 4) return 0;
    return memoryType == 3 ? 6 : 3;
}

bool MakeSRecordFile(std::string_view header, int memoryType, std::span<const uint8_t> data,
                     const FirmwareVersion& version, std::string* text, std::string* error) {
    // WordBytes doubles as the range check, and the zero must be caught here before it becomes a
    // divisor below.
    const uint32_t wordBytes = WordBytes(memoryType);
    if (wordBytes == 0) {
        *error = "memory type " + std::to_string(memoryType) + " is not one of 1 to 4";
        return false;
    }
    if (data.size() % wordBytes != 0) {
        *error = "data of " + std::to_string(data.size()) + " bytes is not a whole number of " +
                 std::to_string(wordBytes) + "-byte words";
        return false;
    }
    if (data.size() > kMaximumRecordData) {
        *error = "data of " + std::to_string(data.size()) + " bytes does not fit 16-bit addresses";
        return false;
    }
    if (header.size() > kMaximumHeader) {
        *error = "header text longer than " + std::to_string(kMaximumHeader) + " bytes";
        return false;
    }
    // Built in a local string, so a refused call leaves the caller's text as it was.
    std::string out;
    out.reserve(data.size() * 2 + data.size() / kRecordDataBytes * 14 + 128);
    AppendRecord(&out, '0', static_cast<uint16_t>(memoryType),
                 std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    // Records of 24 bytes never split a word, as 24 divides by both 3 and 6. The size limit keeps
    // each offset within the 16-bit address; only the last record may be shorter.
    for (size_t offset = 0; offset < data.size(); offset += kRecordDataBytes) {
        size_t n = std::min<size_t>(kRecordDataBytes, data.size() - offset);
        AppendRecord(&out, '1', static_cast<uint16_t>(offset), data.subspan(offset, n));
    }
    std::array<uint8_t, 8> words{};
    for (size_t i = 0; i < 4; ++i) {
        // High byte first here, whereas MakeBinaryFile stores the same words low byte first.
        words[2 * i] = static_cast<uint8_t>(version.words[i] >> 8);
        words[2 * i + 1] = static_cast<uint8_t>(version.words[i]);
    }
    AppendRecord(&out, '9', 0, words);
    *text = std::move(out);
    return true;
}

std::vector<uint8_t> MakeBinaryFile(std::span<const uint8_t> body, const FirmwareVersion& version) {
    std::vector<uint8_t> out(body.begin(), body.end());
    out.insert(out.end(), kVersionMark, kVersionMark + 7);
    for (uint16_t w : version.words) {
        out.push_back(static_cast<uint8_t>(w));
        out.push_back(static_cast<uint8_t>(w >> 8));
    }
    return out;
}

// The header is charged per record, so 6144 data bytes make 256 records and 1536 + 6144 + 6 + 9 =
// 7695 bytes without a companion.
uint32_t SRecordImageLength(uint32_t dataBytes, uint32_t companionBytes) {
    const uint32_t records = CeilDiv(dataBytes, kRecordDataBytes);
    return companionBytes + records * kRecordHeaderBytes + dataBytes + kEndRecordBytes + kFramingBytes;
}

// A started piece costs a full page: 510 bytes give 512, 511 give 1024.
uint32_t BinaryImageLength(uint32_t fileBytes) { return CeilDiv(fileBytes, kPieceBytes) * kPageBytes; }

// Rounds up twice, to pages and then to blocks. With 16 pages per block, 8160 bytes are 16 pages
// and one block, while 8161 need a 17th page and so a second block. Images of binary files are cut
// into 510-byte pieces again here, although their length already includes that growth.
uint32_t BudgetBlocks(uint32_t imageLength, uint32_t pagesPerBlock) {
    return CeilDiv(uint64_t{CeilDiv(imageLength, kPieceBytes)} * kPageBytes,
                   uint64_t{kPageBytes} * pagesPerBlock);
}

uint32_t ReservedBlocks(uint32_t kiloBytes, uint32_t pagesPerBlock) {
    return CeilDiv(uint64_t{kiloBytes} * 1024, uint64_t{kPageBytes} * pagesPerBlock);
}

uint32_t MinimumFirmwareKiloBytes(int chip) {
    // The factor 4 guarantees that the quarter left after the companion holds one unit per binary
    // file: two files need 4096 bytes, of which 1024 remain for them.
    const DefaultBinaryFileSet& set = DefaultBinaryFiles(static_cast<DWORD>(chip));
    // Room for a companion and at least one 512-byte unit per binary file (a quarter of the rest goes there).
    uint64_t least = FixedImageBytes(set) + 4 * kPageBytes * std::max<size_t>(1, BinaryFileCount(set));
    return CeilDiv(least, 1024);
}

bool BuildFirmwareSet(int chip, const FirmwareVersion& version, uint32_t kiloBytes, FirmwareSet* set,
                      std::string* error) {
    // Comes first because the minimum size and the default files are both looked up by chip.
    if (chip != static_cast<int>(kChipId3400) && chip != static_cast<int>(kChipId3410)) {
        *error = "chip " + std::to_string(chip) + " is not 3400 or 3410";
        return false;
    }
    const uint32_t least = MinimumFirmwareKiloBytes(chip);
    // The lower bound keeps the subtraction below from wrapping and gives each binary file a unit;
    // the upper bound keeps kiloBytes * 1024 within 32 bits.
    if (kiloBytes < least || kiloBytes > kMaximumFirmwareKiloBytes) {
        *error = "a firmware set for chip " + std::to_string(chip) + " takes " + std::to_string(least) +
                 " to " + std::to_string(kMaximumFirmwareKiloBytes) + " KB, not " + std::to_string(kiloBytes);
        return false;
    }
    const DefaultBinaryFileSet& defaults = DefaultBinaryFiles(static_cast<DWORD>(chip));

    // The S-record loads are fixed; what the size asks for beyond them goes three quarters to the player's
    // companion image and the rest to the resource files, in whole 512-byte units.
    const uint32_t rest = kiloBytes * 1024 - FixedImageBytes(defaults);
    // Rounds down to a multiple of three. A rest of 10000 gives 2500 * 3 = 7500 bytes here and
    // 2500 / 512 = 4 units below, with 452 bytes left unallocated.
    const uint32_t companionBytes = rest / 4 * 3 / 3 * 3;
    const uint32_t binaryFiles = static_cast<uint32_t>(BinaryFileCount(defaults));
    const uint32_t units = binaryFiles ? (rest - companionBytes) / kPageBytes : 0;

    FirmwareSet out;
    out.chip = chip;
    out.version = version;
    uint32_t binaryIndex = 0;
    for (size_t k = 0; k < defaults.files.size(); ++k) {
        const DefaultBinaryFile& file = defaults.files[k];
        ContentStream content(file.name, version);
        FirmwareFile f;
        f.name = file.name;
        if (file.formatType == kFileFormatSRecord) {
            const Load load = LoadOf(defaults, k);
            std::string text;
            if (!MakeSRecordFile(file.name, load.memoryType, content.Bytes(load.dataBytes), version, &text,
                                 error))
                return false;
            f.contents.assign(text.begin(), text.end());
            const bool companion = HasCompanion(defaults, k);
            // The companion's bytes are counted in its owner's image, which is why the companion's
            // own entry has length 0.
            f.imageLength = SRecordImageLength(load.dataBytes, companion ? companionBytes : 0);
            out.files.push_back(std::move(f));
            if (companion) {
                // Drawn from the same stream after the S-record data, so resizing that load also
                // changes the companion's bytes.
                out.files.push_back(
                    {std::string(file.name) + ".ppd", content.Bytes(companionBytes), 0, true});
            }
        } else {
            // The first binary file takes the remainder: 11 units over 3 files become 5, 3 and 3.
            uint32_t share = units / binaryFiles + (binaryIndex++ == 0 ? units % binaryFiles : 0);
            // Leaving 15 bytes for the trailer makes the file fill its units exactly: 4 units give
            // a 2025-byte body, a 2040-byte file and a 2048-byte image. A share of 0 would wrap
            // this subtraction; the minimum size rules that out.
            f.contents = MakeBinaryFile(content.Bytes(share * kPieceBytes - kVersionTrailerBytes), version);
            f.imageLength = BinaryImageLength(static_cast<uint32_t>(f.contents.size()));
            out.files.push_back(std::move(f));
        }
    }
    *set = std::move(out);
    return true;
}

bool FitsReservedArea(const FirmwareSet& set, uint32_t kiloBytesReserved, std::string* error) {
    for (uint32_t pagesPerBlock : {16u, 32u}) {
        const uint32_t reserved = ReservedBlocks(kiloBytesReserved, pagesPerBlock);
        uint32_t blocks = 0;
        for (const FirmwareFile& f : set.files) {
            // Rounded up per file, since no two images share a block in this count.
            if (!f.companion) blocks += BudgetBlocks(f.imageLength, pagesPerBlock);
        }
        const std::string media = " on media with " + std::to_string(pagesPerBlock / 2) + " KB blocks";
        // Equality is refused too: 512 KB is 64 blocks at 16 pages each, so a set may take at most
        // 63.
        if (blocks >= reserved) {
            *error = "the firmware set takes " + std::to_string(blocks) + " blocks" + media +
                     ", the reserved " + std::to_string(kiloBytesReserved) + " KB only " +
                     std::to_string(reserved);
            return false;
        }
        // The order of files matters here, as only the first is held to the boot copy's limit.
        // With 16 pages per block that is 48 pages, or 48 * 510 = 24480 image bytes.
        if (!set.files.empty() &&
            BudgetBlocks(set.files.front().imageLength, pagesPerBlock) > kBootCopyBlocks) {
            *error = set.files.front().name + " does not fit the boot copy" + media;
            return false;
        }
    }
    return true;
}

bool WriteFirmwareSet(const std::filesystem::path& dir, int chip, const FirmwareVersion& version,
                      uint32_t kiloBytes, std::string* error) {
    FirmwareSet set;
    // Arguments that cannot make a set fail here, before the folder is created or a file replaced.
    if (!BuildFirmwareSet(chip, version, kiloBytes, &set, error)) return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    for (const FirmwareFile& f : set.files) {
        const std::filesystem::path path = dir / f.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.contents.data()),
                  static_cast<std::streamsize>(f.contents.size()));
        // Also catches a file that could not be opened, since the stream stays failed through the
        // write. Files written earlier in the loop remain in the folder.
        if (!out) {
            *error = "cannot write " + path.string();
            return false;
        }
    }
    return true;
}

}  // namespace firmware
