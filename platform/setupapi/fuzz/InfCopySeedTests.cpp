// The INF fuzz target's seeds, replayed in every build: each pair of INFs gives the copy or the refusal
// written next to it (80 is ERROR_FILE_EXISTS).
#include <gtest/gtest.h>

#include "InfCopyFuzz.h"
#include "SeedReplay.h"

namespace {

TEST(InfCopySeeds, EachSeedGetsItsOutcome) {
    const seedreplay::Expected expected = {
        {"newer_replaces", "copied oem0.inf"},
        {"older_is_refused", "refused 80 C:\\WINDOWS\\INF\\oem0.inf"},
        {"same_version_is_refused", "refused 80 C:\\WINDOWS\\INF\\oem0.inf"},
        {"store_without_version_is_replaced", "copied oem0.inf"},
        {"pnf_of_another_inf", "copied oem1.inf"},
        {"version_in_another_section", "copied oem0.inf"},
        {"comment_and_spacing", "copied oem0.inf"},
        {"unterminated_lines", "copied oem0.inf"},
        {"huge_numbers", "refused 80 C:\\WINDOWS\\INF\\oem0.inf"},
        {"empty_texts", "copied oem1.inf"},
    };
    inffuzz::InfWorld world;
    seedreplay::ExpectEachSeedsOutcome(VOLA_INF_CORPUS, expected,
                                       [&](std::span<const uint8_t> bytes) { return world.Run(bytes); });
}

}  // namespace
