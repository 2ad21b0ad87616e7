// The DCC image fuzz target's seeds, replayed in every build: each DCC file is refused or framed to the
// length written next to it (the image, its terminator and the 9 framing bytes), and the player takes it.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "SeedReplay.h"

namespace dccfuzz {
std::string BuildAndCheck(std::span<const uint8_t> file);
}

namespace {

TEST(DccImageSeeds, EachFileIsFramedOrRefused) {
    const seedreplay::Expected expected = {
        {"good_file", "framed:24"},
        {"bad_checksum", "refused"},
        // One empty S1 record: 12 image bytes from 10 of text.
        {"image_longer_than_file", "refused"},
        {"record_past_the_text", "refused"},
        // Memory space 5 loads with code 0, space 3 in six-byte words.
        {"memory_digits", "framed:36"},
        {"terminator_in_data", "framed:30"},
        // Text and an S7 between the records are skipped.
        {"versions_and_noise", "framed:24"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_DCC_CORPUS, expected, dccfuzz::BuildAndCheck);
}

}  // namespace
