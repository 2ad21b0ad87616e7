#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FirmwareSet.h"
#include "HostTools.h"
#include "InstallParams.h"

#ifdef VOLA_WITH_PLAYER
#include "DownloadReceiver.h"
#endif

namespace {

namespace fs = std::filesystem;
using firmware::FirmwareSet;
using firmware::FirmwareVersion;

// ---- an S-record reader written from the download image format, independent of the writer

struct Record {
    char type = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the player's loaders take upper-case digits only
}

// Every line a record with a good checksum, CRLF ends, 16-bit addresses; nullopt otherwise.
std::optional<std::vector<Record>> ParseRecords(std::string_view text) {
    std::vector<Record> records;
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 2);
        if (line.size() < 10 || line[0] != 'S' || line.size() % 2 != 0) return std::nullopt;
        std::vector<uint8_t> bytes;
        for (size_t i = 2; i < line.size(); i += 2) {
            int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        if (bytes[0] + 1u != bytes.size()) return std::nullopt;
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
        if (sum != 0xFF) return std::nullopt;
        Record r;
        r.type = line[1];
        r.address = bytes[1] << 8 | bytes[2];
        r.data.assign(bytes.begin() + 3, bytes.end() - 1);
        records.push_back(std::move(r));
    }
    return records;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<uint8_t> DataOf(const std::vector<Record>& records) {
    std::vector<uint8_t> data;
    for (const Record& r : records) {
        if (r.type == '1') data.insert(data.end(), r.data.begin(), r.data.end());
    }
    return data;
}

// The unframed system-area image of an S-record file and its companion: the companion with the first and
// third byte of each word swapped, a header and the data per S1 record, the end record.
std::vector<uint8_t> UnframedImage(const std::vector<Record>& records,
                                   const std::vector<uint8_t>& companion) {
    std::vector<uint8_t> image = companion;
    for (size_t i = 0; i + 2 < image.size(); i += 3) std::swap(image[i], image[i + 2]);
    int memoryType = 0;
    for (const Record& r : records) {
        if (r.type == '0') memoryType = r.address & 0xF;
        if (r.type != '1') continue;
        const uint8_t codes[] = {0, 2, 1, 3, 4};
        const size_t words = r.data.size() / (memoryType == 3 ? 6 : 3);
        image.insert(image.end(), {static_cast<uint8_t>(r.address), static_cast<uint8_t>(r.address >> 8),
                                   static_cast<uint8_t>(codes[memoryType] << 4), static_cast<uint8_t>(words),
                                   static_cast<uint8_t>(words >> 8), 0});
        image.insert(image.end(), r.data.begin(), r.data.end());
    }
    image.insert(image.end(), {0xFF, 0xFF, 0xFF, 0, 0, 0});
    return image;
}

// Words 1 to 4 as the version reader finds them: the last S9 record of count 0B, big-endian fields.
std::optional<FirmwareVersion> SRecordVersion(const std::vector<Record>& records) {
    std::optional<FirmwareVersion> v;
    for (const Record& r : records) {
        if (r.type != '9') continue;
        if (r.data.size() != 8) return FirmwareVersion{};
        v.emplace();
        for (int i = 0; i < 4; ++i)
            v->words[i] = static_cast<uint16_t>(r.data[2 * i] << 8 | r.data[2 * i + 1]);
    }
    return v;
}

FirmwareVersion BinaryVersion(const std::vector<uint8_t>& file) {
    FirmwareVersion v;
    if (file.size() < 15 || std::string(file.end() - 15, file.end() - 8) != "Version") return v;
    for (int i = 0; i < 4; ++i)
        v.words[i] =
            static_cast<uint16_t>(file[file.size() - 8 + 2 * i] | file[file.size() - 7 + 2 * i] << 8);
    return v;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

struct TempFolder {
    TempFolder() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("vola-firmware-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// ---- single files

TEST(SRecordFile, RecordsCarryTheMemoryTypeWholeWordsAndTheVersion) {
    const std::vector<uint8_t> data = RandomBytes(99, 1);  // four full records and one of a single word
    std::string text, error;
    ASSERT_TRUE(firmware::MakeSRecordFile("Booty.s", 1, data, FirmwareVersion{{1, 515, 0, 4}}, &text, &error))
        << error;
    auto records = ParseRecords(text);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 7u);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "S00A0001426F6F74792E7346");
    std::vector<uint32_t> addresses, sizes;
    for (size_t i = 1; i + 1 < records->size(); ++i) {
        EXPECT_EQ((*records)[i].type, '1');
        addresses.push_back((*records)[i].address);
        sizes.push_back(static_cast<uint32_t>((*records)[i].data.size()));
    }
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 24, 48, 72, 96}));
    EXPECT_EQ(sizes, (std::vector<uint32_t>{24, 24, 24, 24, 3}));
    EXPECT_EQ(DataOf(*records), data);
    // Count 0B, address 0000, the words 0001 0203 0000 0004.
    EXPECT_EQ(text.substr(text.rfind("S9")), "S90B00000001020300000004EA\r\n");
    EXPECT_EQ(SRecordVersion(*records), (FirmwareVersion{{1, 515, 0, 4}}));

    for (int type : {2, 3, 4}) {
        ASSERT_TRUE(firmware::MakeSRecordFile("x", type, RandomBytes(48, 2), {}, &text, &error)) << error;
        EXPECT_EQ(ParseRecords(text)->front().address, static_cast<uint32_t>(type));
    }
}

TEST(SRecordFile, RefusesWhatItsRecordsCannotCarry) {
    struct Case {
        int memoryType;
        size_t dataBytes;
        size_t headerBytes;
        bool made;
    };
    const Case cases[] = {
        {0, 24, 4, false},   {5, 24, 4, false}, {3, 27, 4, false},   {1, 25, 4, false}, {1, 65538, 4, false},
        {1, 24, 253, false}, {3, 30, 4, true},  {1, 65535, 4, true}, {4, 0, 4, true},   {2, 24, 252, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.memoryType << ", " << c.dataBytes << " bytes, header " << c.headerBytes);
        std::string text = "unchanged", error;
        EXPECT_EQ(firmware::MakeSRecordFile(std::string(c.headerBytes, 'h'), c.memoryType,
                                            std::vector<uint8_t>(c.dataBytes, 0x5A), {}, &text, &error),
                  c.made);
        if (!c.made) {
            EXPECT_EQ(text, "unchanged");
            EXPECT_FALSE(error.empty());
        } else {
            EXPECT_TRUE(ParseRecords(text));
        }
    }
}

TEST(BinaryFile, EndsWithVersionAndTheWordsLittleEndian) {
    const std::vector<uint8_t> body = {'a', 'b', 'c'};
    auto file = firmware::MakeBinaryFile(body, FirmwareVersion{{1, 2, 3, 0x1234}});
    EXPECT_EQ(file, (std::vector<uint8_t>{'a', 'b', 'c', 'V', 'e', 'r', 's', 'i', 'o', 'n', 1, 0, 2, 0, 3, 0,
                                          0x34, 0x12}));
    EXPECT_EQ(BinaryVersion(file), (FirmwareVersion{{1, 2, 3, 0x1234}}));
}

TEST(FirmwareImages, BlockBudgetsAndReserve) {
    struct Case {
        uint32_t imageLength, pagesPerBlock, blocks;
    };
    // 510 bytes per 512-byte page: 32 × 510 bytes fill one 32-page block exactly.
    for (const Case& c : {Case{1, 32, 1}, Case{16320, 32, 1}, Case{16321, 32, 2}, Case{8160, 16, 1},
                          Case{8161, 16, 2}, Case{0, 32, 0}})
        EXPECT_EQ(firmware::BudgetBlocks(c.imageLength, c.pagesPerBlock), c.blocks) << c.imageLength;
    EXPECT_EQ(firmware::ReservedBlocks(1024, 32), 64u);
    EXPECT_EQ(firmware::ReservedBlocks(1024, 16), 128u);
    EXPECT_EQ(firmware::ReservedBlocks(2048, 32), 128u);
    EXPECT_EQ(firmware::ReservedBlocks(17, 32), 2u);
    EXPECT_EQ(firmware::ReservedBlocks(0, 32), 0u);
    EXPECT_EQ(firmware::BinaryImageLength(1020), 1024u);
    EXPECT_EQ(firmware::BinaryImageLength(1021), 1536u);
    EXPECT_EQ(firmware::SRecordImageLength(0, 0), 15u);  // a file without data records
}

TEST(FirmwareVersionText, ParsesFourNumbers) {
    EXPECT_EQ(firmware::ParseFirmwareVersion("1.20.3.65535"), (FirmwareVersion{{1, 20, 3, 65535}}));
    for (const char* bad :
         {"", "1.2.3", "1.2.3.4.5", "1.2.3.65536", "1..3.4", "1.2.3.4 ", "a.b.c.d", "-1.2.3.4"})
        EXPECT_FALSE(firmware::ParseFirmwareVersion(bad)) << bad;
    EXPECT_EQ(firmware::FormatFirmwareVersion({{1, 20, 3, 1}}), "1.20.3.1");
}

// ---- sets

class FirmwareSets : public ::testing::TestWithParam<int> {
  protected:
    FirmwareSet Build(uint32_t kiloBytes = firmware::kDefaultFirmwareKiloBytes,
                      FirmwareVersion version = firmware::kDefaultFirmwareVersion) {
        FirmwareSet set;
        std::string error;
        EXPECT_TRUE(firmware::BuildFirmwareSet(GetParam(), version, kiloBytes, &set, &error)) << error;
        return set;
    }
    const DefaultBinaryFileSet& Defaults() { return DefaultBinaryFiles(static_cast<DWORD>(GetParam())); }
};

// The image the library builds from each file, measured by the reference reader.
std::vector<uint32_t> ImageLengths(const FirmwareSet& set) {
    std::vector<uint32_t> lengths;
    for (size_t i = 0; i < set.files.size(); ++i) {
        const auto& f = set.files[i];
        if (f.companion) continue;
        if (f.name.ends_with(".bin")) {
            lengths.push_back(static_cast<uint32_t>((f.contents.size() + 509) / 510 * 512));
            continue;
        }
        auto records = ParseRecords(Text(f.contents));
        if (!records) return {};
        bool companion = i + 1 < set.files.size() && set.files[i + 1].companion;
        lengths.push_back(static_cast<uint32_t>(
            UnframedImage(*records, companion ? set.files[i + 1].contents : std::vector<uint8_t>{}).size() +
            9));
    }
    return lengths;
}

TEST_P(FirmwareSets, HoldTheChipsDefaultFilesEachWithItsVersion) {
    const FirmwareVersion version{{2, 7, 11, 999}};
    FirmwareSet set = Build(firmware::kDefaultFirmwareKiloBytes, version);
    std::vector<std::string> expected;
    for (size_t k = 0; k < Defaults().files.size(); ++k) {
        expected.push_back(Defaults().files[k].name);
        if (static_cast<INT>(k) + 1 == Defaults().playerFileNumber)
            expected.push_back(expected.back() + ".ppd");
    }
    std::vector<std::string> names;
    for (const auto& f : set.files) names.push_back(f.name);
    ASSERT_EQ(names, expected);

    std::vector<uint32_t> lengths = ImageLengths(set);
    size_t file = 0;
    for (const auto& f : set.files) {
        SCOPED_TRACE(f.name);
        if (f.companion) {
            EXPECT_EQ(f.contents.size() % 3, 0u);
            EXPECT_GT(f.contents.size(), 0u);
            continue;
        }
        ASSERT_LT(file, lengths.size());
        EXPECT_EQ(f.imageLength, lengths[file++]);
        if (f.name.ends_with(".bin")) {
            EXPECT_EQ(BinaryVersion(f.contents), version);
            continue;
        }
        auto records = ParseRecords(Text(f.contents));
        ASSERT_TRUE(records);
        ASSERT_EQ(records->front().type, '0');
        EXPECT_EQ(std::count_if(records->begin(), records->end(), [](auto& r) { return r.type == '0'; }), 1);
        const uint32_t word = firmware::WordBytes(records->front().address & 0xF);
        ASSERT_NE(word, 0u);
        for (const Record& r : *records) {
            if (r.type == '1') {
                EXPECT_EQ(r.data.size() % word, 0u);
            }
        }
        EXPECT_EQ(SRecordVersion(*records), version);
    }
    // The recovery file downloads alone: no companion goes with it, and its image fits the loader.
    const std::string recovery = Defaults().files[Defaults().recoveryFileNumber - 1].name;
    for (size_t i = 0; i < set.files.size(); ++i) {
        if (set.files[i].name != recovery) continue;
        EXPECT_FALSE(i + 1 < set.files.size() && set.files[i + 1].companion);
        EXPECT_LT(set.files[i].imageLength, 1024u * 1024u);
    }
}

TEST_P(FirmwareSets, ImagesAddUpToTheSizeAskedFor) {
    const uint32_t least = firmware::MinimumFirmwareKiloBytes(GetParam());
    for (uint32_t kiloBytes : {least, least + 1, 300u, 512u, 1024u, 4096u}) {
        SCOPED_TRACE(kiloBytes);
        uint64_t total = 0;
        for (uint32_t length : ImageLengths(Build(kiloBytes))) total += length;
        EXPECT_LE(total, kiloBytes * 1024ull);
        EXPECT_GT(total, kiloBytes * 1024ull - 512);
    }
    FirmwareSet set;
    std::string error;
    EXPECT_FALSE(firmware::BuildFirmwareSet(GetParam(), {}, least - 1, &set, &error));
    EXPECT_NE(error.find(std::to_string(least)), std::string::npos) << error;
    EXPECT_FALSE(
        firmware::BuildFirmwareSet(GetParam(), {}, firmware::kMaximumFirmwareKiloBytes + 1, &set, &error));
}

TEST_P(FirmwareSets, FitTheDefaultReserveButNotOneOfTheirOwnSize) {
    std::string error;
    FirmwareSet set = Build();
    EXPECT_TRUE(firmware::FitsReservedArea(set, 1024, &error)) << error;
    // The boot manager fits the boot copy even on 8 KB blocks.
    EXPECT_LE(firmware::BudgetBlocks(set.files.front().imageLength, 16), 3u);
    // Images of exactly the reserve's size need more blocks than it has: the room check is strict.
    EXPECT_FALSE(firmware::FitsReservedArea(Build(1024), 1024, &error));
    EXPECT_NE(error.find("reserved 1024 KB"), std::string::npos) << error;
    EXPECT_FALSE(firmware::FitsReservedArea(set, 0, &error));
}

TEST_P(FirmwareSets, AreReproducibleAndFollowTheVersion) {
    FirmwareSet a = Build(), b = Build(), c = Build(firmware::kDefaultFirmwareKiloBytes, {{1, 21, 0, 0}});
    ASSERT_EQ(a.files.size(), c.files.size());
    for (size_t i = 0; i < a.files.size(); ++i) {
        SCOPED_TRACE(a.files[i].name);
        EXPECT_EQ(a.files[i].contents, b.files[i].contents);
        // Another version: other contents of the same size, so an update changes every file in place.
        EXPECT_NE(a.files[i].contents, c.files[i].contents);
        EXPECT_EQ(a.files[i].contents.size(), c.files[i].contents.size());
        EXPECT_EQ(a.files[i].imageLength, c.files[i].imageLength);
    }
}

TEST_P(FirmwareSets, WrittenFilesAreTheBuiltOnes) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(firmware::WriteFirmwareSet(dir.path / "set", GetParam(), firmware::kDefaultFirmwareVersion,
                                           200, &error))
        << error;
    for (const auto& f : Build(200).files) {
        std::ifstream in(dir.path / "set" / f.name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, f.contents) << f.name;
    }
}

#ifdef VOLA_WITH_PLAYER
TEST_P(FirmwareSets, RecoveryFileDownloadsIntoThePlayer) {
    FirmwareSet set = Build();
    const std::string recovery = Defaults().files[Defaults().recoveryFileNumber - 1].name;
    for (const auto& f : set.files) {
        if (f.name != recovery) continue;
        auto records = ParseRecords(Text(f.contents));
        ASSERT_TRUE(records);
        const std::vector<uint8_t> image = UnframedImage(*records, {});
        const std::vector<uint8_t> framed = player::FrameDownloadImage(image);
        for (auto kind : {player::DownloadKind::Recovery, player::DownloadKind::Dcc}) {
            player::DownloadReceiver receiver(kind);
            player::DownloadOutcome outcome = player::DownloadOutcome::Ignored;
            for (size_t offset = 0; offset < framed.size(); offset += receiver.PieceSize()) {
                size_t n = std::min(receiver.PieceSize(), framed.size() - offset);
                outcome = receiver.Out(std::span(framed).subspan(offset, n));
            }
            EXPECT_EQ(outcome, player::DownloadOutcome::Complete);
            EXPECT_EQ(receiver.Image(), image);
        }
        return;
    }
    FAIL() << "no " << recovery << " in the set";
}
#endif

TEST(FirmwareSetsRefuse, ChipsOtherThan3400And3410) {
    FirmwareSet set;
    std::string error;
    EXPECT_FALSE(firmware::BuildFirmwareSet(3401, {}, 512, &set, &error));
    EXPECT_NE(error.find("3401"), std::string::npos);
    TempFolder dir;
    EXPECT_FALSE(firmware::WriteFirmwareSet(dir.path, 0, {}, 512, &error));
    EXPECT_TRUE(fs::is_empty(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Chips, FirmwareSets, ::testing::Values(3400, 3410));

// ---- the srecord package as an independent reader

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun Shell(const std::string& command, const fs::path& errors) {
    ToolRun run;
    FILE* pipe = popen((command + " 2>'" + errors.string() + "'").c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tools wrap their messages to the terminal width.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out.push_back(space ? ' ' : c);
    }
    return out;
}

class SRecordTools : public ::testing::Test {
  protected:
    void SetUp() override {
        srecInfo_ = hosttools::Require("srec_info", "srecord");
        srecCat_ = hosttools::Require("srec_cat", "srecord");
        ASSERT_FALSE(srecInfo_.empty() || srecCat_.empty());
    }
    ToolRun Info(const fs::path& file) {
        return Shell(srecInfo_ + " '" + file.string() + "'", dir.path / "stderr");
    }
    ToolRun Binary(const fs::path& file) {
        return Shell(srecCat_ + " '" + file.string() + "' -o - -binary", dir.path / "stderr");
    }
    fs::path WriteText(const std::string& name, const std::string& text) {
        std::ofstream(dir.path / name, std::ios::binary) << text;
        return dir.path / name;
    }
    TempFolder dir;
    std::string srecInfo_;
    std::string srecCat_;
};

TEST_F(SRecordTools, SrecInfoReadsEverySRecordFileOfBothSets) {
    for (int chip : {3400, 3410}) {
        std::string error;
        fs::path folder = dir.path / std::to_string(chip);
        ASSERT_TRUE(firmware::WriteFirmwareSet(folder, chip, firmware::kDefaultFirmwareVersion, 512, &error))
            << error;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".s") continue;
            SCOPED_TRACE(entry.path().filename().string());
            ToolRun run = Info(entry.path());
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("Motorola S-Record"), std::string::npos) << run.out;
            // Only what the player's records do on purpose: the memory type in the S0 address and the
            // version words in the S9 record.
            const std::string err = OneLine(run.err);
            size_t warnings = 0;
            for (size_t at = err.find("warning:"); at != std::string::npos; at = err.find("warning:", at + 1))
                ++warnings;
            EXPECT_EQ(warnings, 2u) << run.err;
            EXPECT_NE(err.find("warning: address in header record ignored"), std::string::npos) << run.err;
            EXPECT_NE(err.find("warning: data in termination record ignored"), std::string::npos) << run.err;
        }
    }
}

TEST_F(SRecordTools, SrecCatGivesExactlyTheDataPlaced) {
    struct Case {
        int memoryType;
        size_t bytes;
    };
    for (const Case& c : {Case{1, 99}, Case{3, 6000}, Case{2, 65535}, Case{4, 0}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.memoryType << ", " << c.bytes << " bytes");
        const std::vector<uint8_t> data = RandomBytes(c.bytes, static_cast<unsigned>(c.bytes));
        std::string text, error;
        ASSERT_TRUE(firmware::MakeSRecordFile("t.s", c.memoryType, data, {{1, 2, 3, 4}}, &text, &error))
            << error;
        ToolRun run = Binary(WriteText("t.s", text));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, std::string(data.begin(), data.end()));
    }
    FirmwareSet set;
    std::string error;
    ASSERT_TRUE(firmware::BuildFirmwareSet(3410, firmware::kDefaultFirmwareVersion, 512, &set, &error))
        << error;
    for (const auto& f : set.files) {
        if (!f.name.ends_with(".s")) continue;
        SCOPED_TRACE(f.name);
        ToolRun run = Binary(WriteText(f.name, Text(f.contents)));
        EXPECT_EQ(run.status, 0) << run.err;
        auto data = DataOf(*ParseRecords(Text(f.contents)));
        EXPECT_EQ(run.out, std::string(data.begin(), data.end()));
    }
}

TEST_F(SRecordTools, OneWrongChecksumDigitIsRefused) {
    FirmwareSet set;
    std::string error;
    ASSERT_TRUE(firmware::BuildFirmwareSet(3400, firmware::kDefaultFirmwareVersion, 512, &set, &error))
        << error;
    const std::string text = Text(set.files.front().contents);
    const std::vector<std::string> lines = Lines(text);
    for (size_t line : {size_t{0}, size_t{1}, lines.size() / 2, lines.size() - 1}) {
        SCOPED_TRACE(lines[line]);
        // The last hex digit of the line's checksum, before its CR LF.
        size_t at = 0;
        for (size_t i = 0; i < line; ++i) at = text.find("\r\n", at) + 2;
        at = text.find("\r\n", at) - 1;
        std::string spoiled = text;
        spoiled[at] = spoiled[at] == '0' ? '1' : '0';
        fs::path file = WriteText("spoiled.s", spoiled);
        ToolRun info = Info(file);
        EXPECT_NE(info.status, 0);
        EXPECT_NE(OneLine(info.err).find("checksum mismatch"), std::string::npos) << info.err;
        EXPECT_NE(Binary(file).status, 0);
        EXPECT_FALSE(ParseRecords(spoiled));
    }
}

}  // namespace
