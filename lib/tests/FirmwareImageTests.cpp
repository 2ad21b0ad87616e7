// The firmware images and version words of the files, checked against hand-made records, the player's own
// framing checker and the firmware sets a vendor ships.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DownloadImage.h"
#include "FirmwareImage.h"
#include "FirmwareSet.h"

namespace kvmp3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds hand-made S-record texts and binary files to the image builders and version readers, then
// compares status, bytes and version words with values worked out here. Record and Header assemble
// the record lines, View passes a text on as bytes without copying it, so the string must outlive
// the span, and Payload returns the unframed form. Framed images go through
// player::CheckDownloadImage, which must hand back the payload that went in. The last test does
// the same with whole firmware sets, whose writer states the length and version to expect.
std::span<const std::uint8_t> View(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One record line: type, count, the address and data bytes as given, the checksum, CRLF.
std::string Record(char type, const Bytes& addressAndData) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = {'S', type};
    const auto hex = [&](std::uint8_t b) {
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
    };
    // The count includes the checksum byte but not itself. It has to fit in one byte, so address
    // and data together may take at most 254 bytes.
    const auto count = static_cast<std::uint8_t>(addressAndData.size() + 1);
    std::uint8_t sum = count;
    hex(count);
    for (std::uint8_t b : addressAndData) {
        hex(b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The checksum is the complement of the low byte of the sum. For type 5 with 00 02 the count
    // is 3, the sum 3 + 0 + 2 = 5, and its complement FA, giving S5030002FA.
    hex(static_cast<std::uint8_t>(~sum));
    return line + "\r\n";
}

// The memory type sits in the low address byte of the S0 record and holds for the S1 records that
// follow it.
std::string Header(int memoryType) {
    return Record('0', {0x00, static_cast<std::uint8_t>(memoryType), 'h', 'd'});
}

// A refused text is reported but does not stop the caller, which then compares whatever payload
// came back. The version words are dropped here.
Bytes Payload(const std::string& text, const Bytes& companion = {}) {
    Bytes payload;
    VersionWords version{};
    EXPECT_EQ(BuildSRecordPayload(View(text), companion, payload, version), ImageStatus::Ok);
    return payload;
}

TEST(SRecordImage, CompanionRecordsAndEndRecordInOrder) {
    // The S5 and S9 records leave no bytes in the payload. The end record there is not made from
    // the S9: it is also added to a text without one.
    const std::string text = Header(1) + Record('1', {0x12, 0x34, 1, 2, 3, 4, 5, 6}) + Header(3) +
                             Record('1', {0x00, 0x40, 7, 8, 9, 10, 11, 12}) + Record('5', {0x00, 0x02}) +
                             Record('9', {0x00, 0x00});
    const Bytes companion = {0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3};
    // Each S1 record turns into a 6-byte head and its data. The head holds the address with its
    // low byte first, the code in the high half of the third byte, the word count and two zeros.
    // The data bytes keep their order, unlike those of the companion.
    const Bytes expected = {
        0xA3, 0xA2, 0xA1, 0xB3, 0xB2, 0xB1,   // companion, first and third byte of each word swapped
        0x34, 0x12, 0x20, 0x02, 0x00, 0x00,   // address 0x1234, memory type 1 is code 2, two words
        1,    2,    3,    4,    5,    6,      //
        0x40, 0x00, 0x30, 0x01, 0x00, 0x00,   // memory type 3: one 6-byte word
        7,    8,    9,    10,   11,   12,     //
        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};  // end record
    EXPECT_EQ(Payload(text, companion), expected);
}

TEST(SRecordImage, MemoryTypesGiveTheirCodesAndWordSizes) {
    struct Case {
        int memoryType;
        std::uint8_t codeByte;
        std::uint8_t words;  // of 12 data bytes
    };
    // Twelve bytes divide evenly by both word sizes: four words of 3 bytes, or two words of 6 for
    // memory type 3.
    for (const Case c : {Case{1, 0x20, 4}, Case{2, 0x10, 4}, Case{3, 0x30, 2}, Case{4, 0x40, 4}}) {
        SCOPED_TRACE(c.memoryType);
        Bytes record = {0x00, 0x00};
        record.resize(2 + 12, 0x5A);
        const Bytes payload = Payload(Header(c.memoryType) + Record('1', record));
        // A 6-byte head, the 12 data bytes and the 6-byte end record.
        ASSERT_EQ(payload.size(), 6u + 12 + 6);
        EXPECT_EQ(payload[2], c.codeByte);
        EXPECT_EQ(payload[3], c.words);
    }
}

TEST(SRecordImage, FramingIsWhatThePlayerChecks) {
    // Framed directly: payloads of every length modulo 3 (a last partial word counts as zero-padded), and
    // one that frames into exactly 8192 bytes.
    for (const std::size_t body : {0u, 1u, 2u, 3u, 100u, 8177u}) {
        SCOPED_TRACE(body);
        // The largest body makes 8177 + 6 = 8183 bytes with the end record, and framing adds 9 to
        // reach 8192. That is 16 full pages, so the stored copy below gets no padding at all.
        Bytes payload(body);
        for (std::size_t i = 0; i < body; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 0x31);
        payload.insert(payload.end(), kEndRecord.begin(), kEndRecord.end());
        Bytes framed;
        ASSERT_EQ(FrameImage(payload, framed), ImageStatus::Ok);
        // The player's side has its own framing routine, and both must agree byte for byte.
        EXPECT_EQ(framed, player::FrameDownloadImage(payload));
        // As the boot code reads it from the flash: the image, then the zeros of the rest of its page.
        Bytes stored = framed;
        // Rounds up to whole 512-byte pages: 15 bytes become 512, while 8192 stay 8192.
        stored.resize((stored.size() + 511) / 512 * 512, 0);
        const player::DownloadImageCheck check = player::CheckDownloadImage(stored);
        ASSERT_TRUE(check.valid);
        // The payload must come back at its exact length although the stored copy may be longer,
        // so page padding may not leak into it.
        EXPECT_EQ(check.payload, payload);
    }
    // Built from a companion and records.
    Bytes companion(3 * 41);
    // The companion's 123 bytes are 41 whole 3-byte words; a length that is no multiple of 3 would
    // be refused.
    for (std::size_t i = 0; i < companion.size(); ++i) companion[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::string text = Header(2) + Record('1', {0x00, 0x10, 0x81, 0x82, 0x83}) + Record('9', {0, 0});
    FirmwareImage image;
    ASSERT_EQ(BuildSRecordImage(View(text), companion, image), ImageStatus::Ok);
    const player::DownloadImageCheck check = player::CheckDownloadImage(image.bytes);
    ASSERT_TRUE(check.valid);
    EXPECT_EQ(check.payload, Payload(text, companion));
    // Here that is 123 for the companion, 6 for the record head, 3 for the data, 6 for the end
    // record and 9 for the framing, 147 in all.
    EXPECT_EQ(image.bytes.size(), companion.size() + 6 + 3 + 6 + 9);
}

TEST(SRecordImage, WithoutDataRecordsIsTheEndRecordFramed) {
    // A text with nothing to load is valid input, even when it is empty or holds no record at all.
    for (const std::string& text :
         {std::string(), Header(1) + Record('9', {0, 0}), std::string("no records\r\n")}) {
        FirmwareImage image;
        ASSERT_EQ(BuildSRecordImage(View(text), {}, image), ImageStatus::Ok);
        // Six bytes of end record and nine of framing.
        EXPECT_EQ(image.bytes.size(), 15u);
        const player::DownloadImageCheck check = player::CheckDownloadImage(image.bytes);
        ASSERT_TRUE(check.valid);
        EXPECT_EQ(check.payload, Bytes(kEndRecord.begin(), kEndRecord.end()));
    }
}

TEST(SRecordImage, RefusesWhatTheRecordsCannotMean) {
    const std::string s1 = Record('1', {0x00, 0x00, 1, 2, 3});
    std::string badChecksum = s1;
    // The line ends in CR LF, so the third character from the end is the last checksum digit.
    // Flipping its low bit turns F3 into F2, which is still hex, so only the checksum can be the
    // reason for the refusal.
    badChecksum[badChecksum.size() - 3] ^= 1;
    std::string nonHex = s1;
    // Index 9 is the second digit of the first data byte, after two characters of type, two of
    // count and four of address.
    nonHex[9] = 'G';
    struct Case {
        const char* name;
        std::string text;
        Bytes companion;
    };
    // Apart from the named fault the records are well formed, so that each case reaches its own
    // check. S10200FD, for one, has a correct checksum (02 + 00 gives FD) and can be refused only
    // for its count.
    const Case cases[] = {
        {"a wrong checksum in an S1 record", Header(1) + badChecksum, {}},
        {"a wrong checksum in a record of an ignored type", Header(1) + "S5030001FA\r\n", {}},
        {"a wrong checksum in the S9 record", Header(1) + "S9030000FB\r\n", {}},
        {"a count below 3", Header(1) + "S10200FD\r\n", {}},
        {"a record longer than the rest of the text", Header(1) + s1.substr(0, s1.size() - 4), {}},
        {"a count digit missing at the end", Header(1) + "S1", {}},
        {"a non-hex digit inside a record", Header(1) + nonHex, {}},
        {"S1 data not whole 3-byte words", Header(1) + Record('1', {0, 0, 1, 2, 3, 4}), {}},
        {"S1 data not whole 6-byte words of memory type 3", Header(3) + s1, {}},
        {"memory type 0", Header(0) + s1, {}},
        {"memory type 5", Header(5) + s1, {}},
        {"an S1 record before any S0 record", s1 + Header(1), {}},
        {"a companion of 7 bytes", Header(1) + s1, Bytes(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirmwareImage image;
        EXPECT_EQ(BuildSRecordImage(View(c.text), c.companion, image), ImageStatus::BadFile);
    }
    // Around the records: text that is no record start, lower-case digits, an S0 of another type later on.
    const Bytes payload = Payload("; S-record S: x\r\n" + Header(4) + "s1 S1060000abcdef92\r\n" + Header(7));
    // The one S1 record uses type 4 from the S0 before it. The later S0 names type 7, which is
    // accepted because no S1 record follows to use it; types 0 and 5 above are refused with data
    // behind them.
    EXPECT_EQ(payload,
              (Bytes{0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
}

// Count 0B is 11 bytes: two of address, eight for the four words with their high byte first, and
// the checksum. The field 0203 therefore reads as 515.
TEST(FileVersion, S9RecordOfCount0BCarriesTheFourWords) {
    // Count 0B, address 0000, the fields 0001 0203 0000 0004 and their checksum.
    const std::string vector = "S90B00000001020300000004EA\r\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<VersionWords> version;
    };
    const Case cases[] = {
        {"the vector", Header(1) + vector, VersionWords{1, 515, 0, 4}},
        {"the last S9 decides", vector + Record('9', {0, 0, 0, 9, 0, 8, 0, 7, 0, 6}),
         VersionWords{9, 8, 7, 6}},
        {"an S9 of another count sets all words to 0", vector + Record('9', {0, 0}), VersionWords{}},
        {"no S9", Header(1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from words that no case expects shows that the reader overwrites them, and that
        // it clears the optional when there is no S9.
        std::optional<VersionWords> version = VersionWords{5, 5, 5, 5};
        ASSERT_EQ(ReadSRecordVersion(View(c.text), version), ImageStatus::Ok);
        EXPECT_EQ(version, c.version);
        // The image carries the same words (all 0 when there is no S9).
        FirmwareImage image;
        ASSERT_EQ(BuildSRecordImage(View(c.text), {}, image), ImageStatus::Ok);
        // The image has no way to say that a version is absent: a missing S9 and an S9 of another
        // count both end as zeros.
        EXPECT_EQ(image.version, c.version.value_or(VersionWords{}));
    }
    std::string bad = vector;
    // Turns the checksum EA into ED, again the third character from the end.
    bad[bad.size() - 3] = 'D';
    std::optional<VersionWords> version;
    EXPECT_EQ(ReadSRecordVersion(View(Header(1) + bad), version), ImageStatus::BadFile);
    // Only S9 records are read: a bad checksum elsewhere is the image builder's business.
    std::string badS0 = Header(1);
    badS0[badS0.size() - 3] ^= 1;
    EXPECT_EQ(ReadSRecordVersion(View(badS0 + vector), version), ImageStatus::Ok);
    EXPECT_EQ(version, (VersionWords{1, 515, 0, 4}));
}

TEST(BinaryImage, PiecesOf510BytesPerUnit) {
    Bytes file(1020);
    // The values run from 1 to 251 and never hit 0, so the zeros checked at the end of each unit
    // cannot have come from the file. The period does not divide 510, so the two pieces differ and
    // a repeated one would show.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i % 251 + 1);
    FirmwareImage image;
    ASSERT_EQ(BuildBinaryImage(file, image), ImageStatus::Ok);
    ASSERT_EQ(image.bytes.size(), 1024u);
    for (std::size_t unit = 0; unit < 2; ++unit) {
        EXPECT_TRUE(std::equal(file.begin() + unit * 510, file.begin() + unit * 510 + 510,
                               image.bytes.begin() + unit * 512));
        EXPECT_EQ(image.bytes[unit * 512 + 510], 0);
        EXPECT_EQ(image.bytes[unit * 512 + 511], 0);
    }
    file.push_back(0xEE);
    // The same image object is used again, so the builder must replace the old bytes and not
    // append to them. The 1021st byte opens a third unit, hence 3 * 512 = 1536.
    ASSERT_EQ(BuildBinaryImage(file, image), ImageStatus::Ok);
    ASSERT_EQ(image.bytes.size(), 1536u);
    EXPECT_EQ(image.bytes[1024], 0xEE);
    EXPECT_EQ(image.bytes[1025], 0);
}

TEST(FileVersion, BinaryTrailer) {
    const std::string mark = "Version";
    struct Case {
        const char* name;
        Bytes file;
        VersionWords version;
    };
    Bytes vector(mark.begin(), mark.end());
    // The trailer is the 7-letter mark and four 2-byte words, 15 bytes that must be the last of
    // the file.
    vector.insert(vector.end(), {1, 0, 2, 0, 3, 0, 4, 0});
    Bytes longer = {9, 9, 9};
    longer.insert(longer.end(), vector.begin(), vector.end());
    // The last byte is the high half of the fourth word, so 04 12 reads as 0x1204.
    longer.back() = 0x12;
    Bytes misspelt = vector;
    // Only the case of the last letter changes, so the mark has to match exactly.
    misspelt[6] = 'N';
    // A file without a usable trailer is no error for the reader: it gives four zero words. The
    // short case drops the V and keeps 14 bytes.
    const Case cases[] = {
        {"the vector", vector, {1, 2, 3, 4}},
        {"after a body, words little-endian", longer, {1, 2, 3, 0x1204}},
        {"fewer than 15 bytes", Bytes(vector.begin() + 1, vector.end()), {}},
        {"no trailer", misspelt, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadBinaryVersion(c.file), c.version);
    }
}

TEST(FirmwareImage, BudgetCountsPiecesOf510Bytes) {
    struct Case {
        std::uint64_t length;
        std::uint32_t pagesPerBlock;
        std::uint64_t blocks;
    };
    // Length is rounded up twice, to pages of 510 bytes and then to blocks. 8192 bytes need 17
    // pages, one more than a 16-page block holds, so 2 blocks. The last case needs 8421505 pages,
    // or 263173 blocks of 32.
    for (const Case c : {Case{0, 16, 0}, Case{1, 16, 1}, Case{16 * 510, 16, 1}, Case{16 * 510 + 1, 16, 2},
                         Case{8192, 16, 2}, Case{32 * 510, 32, 1}, Case{0x1'0000'0000ull, 32, 263173}}) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(BudgetBlocks(c.length, c.pagesPerBlock), c.blocks);
        // The byte budget counts full 512-byte pages of whole blocks. For the last case it is
        // 4311826432, past 32 bits, so the product has to stay in 64 bits.
        EXPECT_EQ(BudgetBytes(c.length, c.pagesPerBlock), c.blocks * 512 * c.pagesPerBlock);
    }
}

// The vendor's sets convert to the images their writer planned, each with the set's version.
TEST(FirmwareImage, FirmwareSetsConvertAsPlanned) {
    for (const int chip : {3400, 3410}) {
        firmware::FirmwareSet set;
        std::string error;
        ASSERT_TRUE(firmware::BuildFirmwareSet(chip, {{2, 31, 4, 5}}, 600, &set, &error)) << error;
        for (std::size_t k = 0; k < set.files.size(); ++k) {
            const firmware::FirmwareFile& f = set.files[k];
            // A companion makes no image of its own; it is used together with the file just before
            // it.
            if (f.companion) continue;
            SCOPED_TRACE(f.name);
            const bool sRecord = f.name.ends_with(".s");
            // This relies on the set listing a companion directly behind its S-record file. The
            // index test comes first so that the last file does not look past the end.
            const bool hasCompanion = k + 1 < set.files.size() && set.files[k + 1].companion;
            FirmwareImage image;
            ASSERT_EQ(sRecord ? BuildSRecordImage(f.contents,
                                                  hasCompanion ? set.files[k + 1].contents : Bytes(), image)
                              : BuildBinaryImage(f.contents, image),
                      ImageStatus::Ok);
            EXPECT_EQ(image.bytes.size(), f.imageLength);
            EXPECT_EQ(image.version, (VersionWords{2, 31, 4, 5}));
            // Binary images are only cut into 510-byte pieces and carry no framing for the
            // player's checker to verify.
            if (sRecord) {
                EXPECT_TRUE(player::CheckDownloadImage(image.bytes).valid);
            }
        }
    }
}

}  // namespace
}  // namespace kvmp3
