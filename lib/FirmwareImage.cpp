#include "FirmwareImage.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kvmp3 {

namespace {

constexpr std::uint32_t kWordMask = 0xFFFFFF;
// Added to the sum of the payload words, so an empty payload has the checksum 512.
constexpr std::uint32_t kFramingBias = 512;
constexpr std::uint32_t kFramingMarker = 256;  // in header word 2, under the image's first bit
// Two address bytes, eight version bytes and the checksum make 11.
constexpr std::uint8_t kVersionRecordCount = 0x0B;
constexpr char kVersionMark[] = "Version";
// Leaves out the terminating null, which is not part of the mark in the file.
constexpr std::size_t kVersionMarkBytes = sizeof kVersionMark - 1;
constexpr std::size_t kVersionTrailerBytes = kVersionMarkBytes + 8;
// Bytes after the count of every record: address and checksum at the least.
constexpr std::uint8_t kMinimumRecordCount = 3;

// One parsed record. The count is a single byte, so 255 bytes hold the longest one. Data16 relies
// on ParseRecord having refused counts below 3; otherwise count - 3 would wrap.
struct Record {
    char type = 0;
    std::uint8_t count = 0;
    std::array<std::uint8_t, 255> bytes{};  // address, data, checksum

    std::uint16_t Address16() const { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }
    std::span<const std::uint8_t> Data16() const { return {bytes.data() + 2, count - 3u}; }
};

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool HexByte(std::span<const std::uint8_t> text, std::size_t at, std::uint8_t& value) {
    if (at + 2 > text.size()) return false;
    const int high = HexValue(text[at]);
    const int low = HexValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    value = static_cast<std::uint8_t>(high << 4 | low);
    return true;
}

// The caller guarantees that at lies inside the text; the digit after it is bounds-checked here.
bool IsRecordStart(std::span<const std::uint8_t> text, std::size_t at) {
    return text[at] == 'S' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9';
}

bool IsUsedRecord(std::uint8_t type) { return type == '0' || type == '1' || type == '9'; }

// Parses the record whose 'S' is at `at`; next is the offset after its checksum. False: the record is bad.
bool ParseRecord(std::span<const std::uint8_t> text, std::size_t at, Record& record, std::size_t& next) {
    record.type = static_cast<char>(text[at + 1]);
    std::size_t position = at + 2;
    if (!HexByte(text, position, record.count) || record.count < kMinimumRecordCount) return false;
    position += 2;
    // Cannot wrap: HexByte has just read the count, so position is at most the text size.
    if (text.size() - position < std::size_t{record.count} * 2) return false;
    unsigned sum = record.count;
    for (std::size_t i = 0; i < record.count; ++i, position += 2) {
        if (!HexByte(text, position, record.bytes[i])) return false;
        if (i + 1 < record.count) sum += record.bytes[i];
    }
    // The checksum is the ones' complement of the low byte of the sum over count, address and
    // data. In S9030000FC the sum is 3, and its complement is FC.
    if (static_cast<std::uint8_t>(~sum) != record.bytes[record.count - 1]) return false;
    next = position;
    return true;
}

// The words are stored high byte first. An S9 record of another length is still valid but gives
// all-zero words.
VersionWords VersionOfS9(const Record& record) {
    VersionWords words{};
    if (record.count != kVersionRecordCount) return words;
    const std::span<const std::uint8_t> data = record.Data16();
    for (std::size_t w = 0; w < words.size(); ++w)
        words[w] = static_cast<std::uint16_t>(data[2 * w] << 8 | data[2 * w + 1]);
    return words;
}

// Reads three bytes as a low-byte-first word: 01 02 03 gives 0x030201. Bytes past the end count as
// zero, so FrameImage can ask for the word after the last.
std::uint32_t WordAt(std::span<const std::uint8_t> bytes, std::size_t k) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 3 && 3 * k + i < bytes.size(); ++i)
        word |= static_cast<std::uint32_t>(bytes[3 * k + i]) << (8 * i);
    return word;
}

std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Memory type of the S0 record (1 to 4) to the code the boot code loads it by.
std::optional<std::uint8_t> MemoryCode(int memoryType) {
    switch (memoryType) {
        case 1:
            return 2;
        case 2:
            return 1;
        case 3:
            return 3;
        case 4:
            return 4;
        default:
            return std::nullopt;
    }
}

ImageStatus BuildSRecordPayload(std::span<const std::uint8_t> text, std::span<const std::uint8_t> companion,
                                std::vector<std::uint8_t>& payload, VersionWords& version,
                                const SRecordRules& rules) {
    payload.clear();
    version = {};
    if (companion.size() % 3 != 0) return ImageStatus::BadFile;
    try {
        // Every S1 record takes at least as many characters as the bytes it adds.
        payload.reserve(companion.size() + text.size() + kEndRecord.size());
        payload.assign(companion.begin(), companion.end());
        for (std::size_t i = 0; i < payload.size(); i += 3) std::swap(payload[i], payload[i + 2]);

        std::optional<int> memoryType;
        Record record;
        for (std::size_t at = 0; at < text.size();) {
            if (!IsRecordStart(text, at) || (rules.onlyUsedRecords && !IsUsedRecord(text[at + 1]))) {
                ++at;
                continue;
            }
            if (!ParseRecord(text, at, record, at)) return ImageStatus::BadFile;
            if (record.type == '0') {
                memoryType = record.bytes[1] & 0x0F;
            } else if (record.type == '1') {
                std::optional<std::uint8_t> code = memoryType ? MemoryCode(*memoryType) : std::nullopt;
                if (!code) code = rules.otherMemoryCode;
                if (!code) return ImageStatus::BadFile;
                const std::span<const std::uint8_t> data = record.Data16();
                const std::size_t wordBytes = memoryType == 3 ? 6 : 3;
                if (data.size() % wordBytes != 0) return ImageStatus::BadFile;
                const std::size_t words = data.size() / wordBytes;
                const std::uint16_t address = record.Address16();
                const std::uint8_t header[kRecordHeaderBytes] = {
                    static_cast<std::uint8_t>(address),    static_cast<std::uint8_t>(address >> 8),
                    static_cast<std::uint8_t>(*code << 4), static_cast<std::uint8_t>(words),
                    static_cast<std::uint8_t>(words >> 8), 0};
                payload.insert(payload.end(), std::begin(header), std::end(header));
                payload.insert(payload.end(), data.begin(), data.end());
            } else if (record.type == '9') {
                version = VersionOfS9(record);
            }
        }
        payload.insert(payload.end(), kEndRecord.begin(), kEndRecord.end());
    } catch (const std::bad_alloc&) {
        payload.clear();
        return ImageStatus::NoMemory;
    }
    return ImageStatus::Ok;
}

// The payload must not be a view of framed, which is overwritten before the payload is read. For
// the payload 01 02 03 the checksum is 0x030201 + 512 = 0x030401, and the framed words are 1,
// 0x018200, 0x800100 and 0x018100.
ImageStatus FrameImage(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& framed) {
    const std::size_t n = payload.size();
    const std::size_t words = (n + 2) / 3;
    try {
        framed.assign(n + kFramingBytes, 0);
    } catch (const std::bad_alloc&) {
        framed.clear();
        return ImageStatus::NoMemory;
    }
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < words; ++k) sum = (sum + WordAt(payload, k)) & kWordMask;
    const std::uint32_t checksum = (sum + kFramingBias) & kWordMask;
    // Stores a word low byte first and stops at the end of the buffer, since the last word may be
    // incomplete.
    const auto put = [&](std::size_t k, std::uint32_t word) {
        for (std::size_t i = 0; i < 3 && 3 * k + i < framed.size(); ++i)
            framed[3 * k + i] = static_cast<std::uint8_t>(word >> (8 * i));
    };
    put(0, checksum & 1);
    put(1, checksum >> 1);
    put(2, kFramingMarker | (WordAt(payload, 0) & 1) << 23);
    // Each word gives its lowest bit to the top of the word before it; the first one's went into
    // header word 2.
    for (std::size_t k = 0; k < words; ++k)
        put(3 + k, WordAt(payload, k) >> 1 | (WordAt(payload, k + 1) & 1) << 23);
    return ImageStatus::Ok;
}

ImageStatus BuildSRecordImage(std::span<const std::uint8_t> text, std::span<const std::uint8_t> companion,
                              FirmwareImage& image) {
    std::vector<std::uint8_t> payload;
    const ImageStatus built = BuildSRecordPayload(text, companion, payload, image.version);
    if (built != ImageStatus::Ok) return built;
    return FrameImage(payload, image.bytes);
}

// Each piece starts a new page, and the rest of the page stays zero. The version trailer is copied
// along with the file. An empty file gives an empty image and Ok.
ImageStatus BuildBinaryImage(std::span<const std::uint8_t> file, FirmwareImage& image) {
    const std::size_t pieces = static_cast<std::size_t>(CeilDiv(file.size(), kBinaryPieceBytes));
    try {
        image.bytes.assign(pieces * kImagePageBytes, 0);
    } catch (const std::bad_alloc&) {
        image.bytes.clear();
        return ImageStatus::NoMemory;
    }
    for (std::size_t j = 0; j < pieces; ++j) {
        const std::size_t offset = j * kBinaryPieceBytes;
        const std::size_t length = std::min<std::size_t>(kBinaryPieceBytes, file.size() - offset);
        std::memcpy(image.bytes.data() + j * kImagePageBytes, file.data() + offset, length);
    }
    image.version = ReadBinaryVersion(file);
    return ImageStatus::Ok;
}

// Parses S9 records alone, so damage elsewhere goes unreported, unlike in BuildSRecordPayload.
// Without an S9 the version stays empty, which differs from an S9 with zero words.
ImageStatus ReadSRecordVersion(std::span<const std::uint8_t> text, std::optional<VersionWords>& version) {
    version.reset();
    Record record;
    for (std::size_t at = 0; at + 1 < text.size();) {
        if (text[at] != 'S' || text[at + 1] != '9') {
            ++at;
            continue;
        }
        if (!ParseRecord(text, at, record, at)) return ImageStatus::BadFile;
        version = VersionOfS9(record);
    }
    return ImageStatus::Ok;
}

VersionWords ReadBinaryVersion(std::span<const std::uint8_t> file) {
    VersionWords words{};
    // last() requires at least this many bytes.
    if (file.size() < kVersionTrailerBytes) return words;
    const std::span<const std::uint8_t> trailer = file.last(kVersionTrailerBytes);
    if (std::memcmp(trailer.data(), kVersionMark, kVersionMarkBytes) != 0) return words;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::size_t at = kVersionMarkBytes + 2 * w;
        // Low byte first here, the reverse of the S9 record.
        words[w] = static_cast<std::uint16_t>(trailer[at] | trailer[at + 1] << 8);
    }
    return words;
}

// Rounds up twice, to pages and then to blocks. Two full pieces and one byte take 3 pages; with 2
// pages per block that is 2 blocks. pagesPerBlock must not be zero.
std::uint64_t BudgetBytes(std::uint64_t length, std::uint32_t pagesPerBlock) {
    const std::uint64_t blockBytes = std::uint64_t{kImagePageBytes} * pagesPerBlock;
    return CeilDiv(CeilDiv(length, kBinaryPieceBytes) * kImagePageBytes, blockBytes) * blockBytes;
}

std::uint64_t BudgetBlocks(std::uint64_t length, std::uint32_t pagesPerBlock) {
    return BudgetBytes(length, pagesPerBlock) / (std::uint64_t{kImagePageBytes} * pagesPerBlock);
}

}  // namespace kvmp3
