// The mount fuzz target's seeds, replayed in every build: each damaged volume gives the listing and the
// read outcomes written beside it (1392 is ERROR_FILE_CORRUPT, C000014F
// STATUS_UNRECOGNIZED_VOLUME); an entry longer than its chain reads what the chain holds;
// a name listed twice opens its first entry.
#include <gtest/gtest.h>

#include "FatMountFuzz.h"
#include "SeedReplay.h"

namespace {

TEST(FatMountSeeds, EachSeedGetsItsWalk) {
    const seedreplay::Expected expected = {
        {"small_volume", "fat12 A.TXT:100:100 Long file name.mp3:700:700 SUB:d SUB\\B.TXT:6:6"},
        {"cyclic_file_chain", "fat12 A.TXT:1000000:e1392 Long file name.mp3:700:700 SUB:d SUB\\B.TXT:6:6"},
        {"file_longer_than_chain", "fat12 A.TXT:5000:512 Long file name.mp3:700:700 SUB:d SUB\\B.TXT:6:6"},
        {"cyclic_directory_chain", "fat12 A.TXT:100:100 Long file name.mp3:700:700 SUB:d SUB:e1392"},
        {"cluster_past_volume", "fat12 A.TXT:100:e1392 Long file name.mp3:700:700 SUB:d SUB\\B.TXT:6:6"},
        {"volume_larger_than_device", "C000014F"},
        {"sector_size_mismatch", "C000014F"},
        {"not_a_volume", "C000014F"},
        {"blank_and_dot_names", "fat12 Long file name.mp3:700:700 SUB:d"},
        {"duplicate_names", "fat12 A.TXT:100:100 Long file name.mp3:700:700 SUB:d SUB\\B.TXT:6:6 A.TXT:10:100"},
        {"separator_in_long_name", "fat12 A.TXT:100:100 LONGFI~1.MP3:700:700 SUB:d SUB\\B.TXT:6:6"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_FAT_MOUNT_CORPUS, expected, [](std::span<const uint8_t> bytes) {
        return fatfuzz::MountAndWalk(bytes);
    });
}

}  // namespace
