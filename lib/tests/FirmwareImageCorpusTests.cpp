// The fuzz target's seed corpus, replayed in every build: each seed must pass the target's checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FirmwareImageCorpus, EverySeedPassesTheFuzzChecks) {
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VOLA_FIRMWARE_IMAGE_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    EXPECT_GE(seeds, 5u);
}

}  // namespace
