// The flash image fuzz target's seeds, replayed in every build: each seed's flash maps, draws and exports
// as written next to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "SeedReplay.h"

namespace imagefuzz {
std::string ReadFlashContent(std::span<const uint8_t> input);
}

namespace {

namespace fs = std::filesystem;

// An 8 MB flash: 1024 blocks of 16 pages, 1000 logical blocks (16000 sectors).
TEST(FlashImageSeeds, EachSeedMapsAndExportsAsExpected) {
    const std::map<std::string, std::string> expected = {
        {"short", "short"},
        {"blank", "cis block 0 cis 1 free 1023 export 16000 sectors 0 unreadable"},
        {"bad_first_block", "cis block 1 cis 1 free 1022 bad 1 export 16000 sectors 0 unreadable"},
        // Taken from an 8 MB player the formatter left: partition at sector 25, data from sector 48 on.
        {"formatted_volume",
         "cis block 0 cis 1 fatHead 3 data 1 free 1019 export 16000 sectors 0 unreadable"},
        {"formatted_partition_only",
         "cis block 0 cis 1 fatHead 3 data 1 free 1019 export 13927 sectors 0 unreadable"},
        // Without a readable boot sector the head cannot be told from the data.
        {"boot_sector_beyond_repair",
         "cis block 0 cis 1 data 3 free 1019 unreadable 1 export 16000 sectors 1 unreadable"},
        {"system_area_with_reserve",
         "cis block 0 cis 1 system 4 free 1019 export 16000 sectors 0 unreadable"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_FLASH_IMAGE_CORPUS, expected,
                                       [](std::span<const uint8_t> bytes) { return imagefuzz::ReadFlashContent(bytes); });
}

}  // namespace
