// The fuzz target's seed corpus, replayed in every build: each seed passes the target's own checks (which
// abort on a violation) and gives the outcome its name promises, so a seed that stopped exercising what it
// was written for fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FirmwareImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kvmp3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The unframed image of an S-record seed (end record included), or nothing when it is refused; and the
// version words it carries.
struct Outcome {
    std::optional<Bytes> payload;
    VersionWords version{};
};

Bytes WithEnd(Bytes b) {
    b.insert(b.end(), kEndRecord.begin(), kEndRecord.end());
    return b;
}

constexpr VersionWords kSeedVersion = {0x0001, 0x0203, 0x0000, 0x0004};

TEST(FirmwareImageCorpus, EverySeedGivesItsOwnOutcome) {
    const std::map<std::string, Outcome> expected = {
        {"srec_bad_checksum", {}},
        {"srec_s1_before_s0", {}},
        {"srec_truncated", {}},
        // A binary file: no S-records, its trailer names the version.
        {"binary_version", {WithEnd({}), {}}},
        // The companion's words swapped in front, then type 2 (code 1).
        {"srec_companion",
         {WithEnd({0xA3, 0xA2, 0xA1, 0xB3, 0xB2, 0xB1, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x81, 0x82, 0x83}),
          kSeedVersion}},
        // Lower-case digits are hex too; a lower-case 's' starts no record.
        {"srec_lowercase", {WithEnd({0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0xAB, 0xCD, 0xEF}), kSeedVersion}},
        // Types 1 to 4 as codes 2, 1, 3 (6-byte words) and 4; the S5 record is checked and skipped.
        {"srec_memory_types",
         {WithEnd({0x03, 0x00, 0x20, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x06, 0x00, 0x10, 0x01,
                   0x00, 0x00, 0x02, 0x02, 0x02, 0x09, 0x00, 0x30, 0x01, 0x00, 0x00, 0x03, 0x03,
                   0x03, 0x03, 0x03, 0x03, 0x0C, 0x00, 0x40, 0x01, 0x00, 0x00, 0x04, 0x04, 0x04}),
          {}}},
        {"srec_records",
         {WithEnd({0x34, 0x12, 0x20, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                   0x40, 0x00, 0x30, 0x01, 0x00, 0x00, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}),
          kSeedVersion}},
    };
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VOLA_FIRMWARE_IMAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        const auto it = expected.find(name);
        ASSERT_NE(it, expected.end()) << "a seed without an expected outcome";
        ++seeds;

        // The target's input: the first byte says how many bytes of companion follow, then the file.
        ASSERT_FALSE(bytes.empty());
        const std::size_t companionBytes = std::min<std::size_t>(bytes[0], bytes.size() - 1);
        const std::span<const std::uint8_t> companion(bytes.data() + 1, companionBytes);
        const std::span<const std::uint8_t> text(bytes.data() + 1 + companionBytes,
                                                 bytes.size() - 1 - companionBytes);
        if (name == "binary_version") {
            EXPECT_EQ(ReadBinaryVersion(bytes), (VersionWords{1, 2, 3, 4}));
            continue;
        }
        Bytes payload;
        VersionWords version{};
        const ImageStatus status = BuildSRecordPayload(text, companion, payload, version);
        if (!it->second.payload) {
            EXPECT_EQ(status, ImageStatus::BadFile);
            continue;
        }
        ASSERT_EQ(status, ImageStatus::Ok);
        EXPECT_EQ(payload, *it->second.payload);
        EXPECT_EQ(version, it->second.version);
    }
    EXPECT_EQ(seeds, expected.size());
}

}  // namespace
}  // namespace kvmp3
