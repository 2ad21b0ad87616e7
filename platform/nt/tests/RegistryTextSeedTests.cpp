// The registry text fuzz target's seeds, replayed in every build: each seed loads, or is refused, as
// written next to it.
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

namespace ntfuzz {
std::string LoadRegistryText(std::span<const uint8_t> input);
}

namespace {

namespace fs = std::filesystem;

// Counts are of the saved text, which also holds the store's own HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
TEST(RegistryTextSeeds, EachSeedLoadsOrIsRefusedAsExpected) {
    const std::map<std::string, std::string> expected = {
        {"params", "keys 5 values 2"},
        {"classes_root", "keys 5 values 2"},
        {"continuation_hex", "keys 4 values 2"},
        {"hex_types", "keys 4 values 2"},
        {"value_removal", "keys 3 values 1"},
        // The file's last line break leaves an empty line for the continuation to end on.
        {"continuation_onto_last_line", "keys 3 values 1"},
        // A backslash alone joins an empty line: nothing is left of either.
        {"lone_backslash", "keys 3 values 1"},
        {"continuation_at_end", "refused: line 3: continuation at the end of the file"},
        {"empty", "refused: line 1: not a REGEDIT4 file"},
        {"not_regedit", "refused: line 1: not a REGEDIT4 file"},
        {"unknown_root", "refused: line 2: unknown root key"},
        {"empty_key_name", "refused: line 2: empty key name"},
        {"value_in_deleted_key", "refused: line 3: value in a deleted key"},
        {"bad_dword", "refused: line 3: bad dword"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_REGISTRY_CORPUS, expected,
                                       [](std::span<const uint8_t> bytes) { return ntfuzz::LoadRegistryText(bytes); });
}

}  // namespace
