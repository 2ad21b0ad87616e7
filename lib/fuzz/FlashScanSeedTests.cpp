// The flash scan fuzz target's seeds, replayed in every build: each flash content scans (and its versions
// read) as written next to it. Statuses: 0 done, 3 no device (no CIS block), 6 a file of the set not
// found, 9 not the player's system area.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "SeedReplay.h"

namespace libfuzz {
std::string ScanFlash(std::span<const std::uint8_t> input);
}

namespace {

TEST(FlashScanSeeds, EachFlashScansAsExpected) {
    const seedreplay::Expected expected = {
        {"fresh_flash", "scan 0 cis 0 sys 0 free 1023 bad 0"},
        // Factory bad blocks 0 and 1 are zero-marked before the CIS block.
        {"bad_first_blocks", "scan 0 cis 2 sys 0 free 1021 bad 2"},
        // Four zero bits in block 0's data status rule it out; three in block 1's do not.
        {"cis_after_four_zero_bits", "scan 0 cis 1 sys 0 free 1022 bad 1"},
        {"system_area_with_versions", "scan 0 cis 0 sys 8 free 1015 bad 0 versions 0 P 1.2.3.4 B 5.6.7.258"},
        {"system_area_without_file_b", "scan 0 cis 0 sys 8 free 1015 bad 0 versions 6"},
        // Two system blocks where the registry reserves 128 KB (16 blocks).
        {"reserve_differs", "scan 0 cis 0 sys 2 free 1021 bad 0 versions 9"},
        {"zeroed_spares_everywhere", "scan 0 cis 0 sys 0 free 964 bad 59 versions 6"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_FLASH_SCAN_CORPUS, expected, libfuzz::ScanFlash);
}

}  // namespace
