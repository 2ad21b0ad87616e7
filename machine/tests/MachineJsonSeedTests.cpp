// The machine.json fuzz target's seeds, replayed in every build: each seed is read, or refused, as written
// next to it.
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

namespace machinefuzz {
std::string ReadMachineJson(std::span<const uint8_t> input);
}

namespace {

namespace fs = std::filesystem;

TEST(MachineJsonSeeds, EachSeedReadsOrIsRefusedAsExpected) {
    const std::map<std::string, std::string> expected = {
        {"created_by_cli", "os xp players 1 [ok] extra 0"},
        {"empty_object", "os xp players 0 extra 0"},
        {"extra_section_kept", "os 98 players 1 [ok] extra 1"},
        {"fault_plan", "os me players 1 [ok] extra 0"},
        // The description holds; the flash it names cannot be made, which the boot reports.
        {"bad_block_outside_flash",
         "os xp players 1 [factory bad block in block 5000 lies outside the flash] extra 0"},
        {"not_json", "not json"},
        {"not_an_object", "refused: machine.json: not a JSON object"},
        {"bad_os", "refused: machine.json: \"os\" must be one of 95, 98, me, 2000, xp"},
        {"admin_not_bool", "refused: machine.json: \"userIsAdmin\" must be true or false"},
        {"players_not_list", "refused: machine.json: \"players\" must be a list"},
        {"size_code_unknown",
         "refused: machine.json: player 0: sizeCode 99 is not modelled; size codes 3 to 35 are"},
        {"misspelt_setting", "refused: machine.json: player 0: chpi is not a setting"},
        {"number_too_big", "refused: machine.json: player 0: chip must be a whole number up to 4294967295"},
    };
    seedreplay::ExpectEachSeedsOutcome(VOLA_MACHINE_JSON_CORPUS, expected,
                                       [](std::span<const uint8_t> bytes) { return machinefuzz::ReadMachineJson(bytes); });
}

}  // namespace
