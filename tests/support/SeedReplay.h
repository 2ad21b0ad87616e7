// The fuzz targets' seed corpora, replayed in every build: each seed must give the outcome written beside
// it, a seed without an expected outcome fails, and so does an expected outcome without its seed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace seedreplay {

using Expected = std::map<std::string, std::string>;

inline void ExpectEachSeedsOutcome(const std::filesystem::path& folder, const Expected& expected,
                                   const std::function<std::string(std::span<const uint8_t>)>& run) {
    size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        const std::string got = run(bytes);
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

}  // namespace seedreplay
