// The fuzz target's seed corpus, replayed in every build: each seed passes the target's checks and gives the
// images written next to it, and every seed has its line here.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kvmp3fuzz {
std::string BuildFirmwareImages(std::span<const std::uint8_t> input);
}

namespace {

// Byte 0 of a seed is the companion's share; "srec N": the unframed payload's length with the end record.
TEST(FirmwareImageCorpus, EverySeedGivesItsImages) {
    const std::map<std::string, std::string> expected = {
        {"binary_version", "srec 6 v0.0.0.0 binary 1536 v1.2.3.4"},
        {"srec_records", "srec 30 v1.515.0.4 binary 512 v0.0.0.0"},
        {"srec_memory_types", "srec 45 v0.0.0.0 binary 512 v0.0.0.0"},
        {"srec_lowercase", "srec 15 v1.515.0.4 binary 512 v0.0.0.0"},
        {"srec_companion", "srec 21 v1.515.0.4 binary 512 v0.0.0.0"},
        {"srec_bad_checksum", "srec bad binary 512 v0.0.0.0"},
        {"srec_truncated", "srec bad binary 512 v0.0.0.0"},
        {"srec_s1_before_s0", "srec bad binary 512 v0.0.0.0"},
    };
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VOLA_FIRMWARE_IMAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const std::string got = kvmp3fuzz::BuildFirmwareImages(bytes);
        const auto it = expected.find(name);
        if (it == expected.end()) {
            ADD_FAILURE() << "seed without an expected outcome: " << got;
            continue;
        }
        EXPECT_EQ(got, it->second);
        ++seen;
    }
    EXPECT_EQ(seen, expected.size()) << "an expected outcome without its seed";
}

}  // namespace
