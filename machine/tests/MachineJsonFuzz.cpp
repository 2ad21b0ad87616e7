// machine.json as a person may have edited it, through the reader a boot uses: it refuses what it cannot
// run with a reason, never throws, and what it accepts writes back to a description that reads the same.
// The players' flashes are made as a boot makes them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "Machine.h"
#include "NandFlash.h"
#include "PlayerSettings.h"

namespace machinefuzz {

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "machine json fuzz: %s\n", what);
    std::abort();
}

}  // namespace

// "not json", "refused: <reason>", or the OS, the players (each "ok" or why its flash cannot be made) and
// how many unknown sections are kept.
std::string ReadMachineJson(std::span<const uint8_t> input) {
    const nlohmann::json j = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (j.is_discarded()) return "not json";
    machine::MachineDescription description;
    std::string error;
    if (!machine::MachineDescription::FromJson(j, &description, &error)) {
        Require(!error.empty(), "a refusal without a reason");
        return "refused: " + error;
    }
    // What Save writes must read back as the same description.
    const nlohmann::json saved = description.ToJson();
    const std::string text = saved.dump(2);
    machine::MachineDescription again;
    Require(machine::MachineDescription::FromJson(nlohmann::json::parse(text), &again, &error),
            "the saved description is refused");
    Require(again.ToJson() == saved, "the saved description reads differently");

    std::string out = std::string("os ") + win32::OsName(description.os) + " players " +
                      std::to_string(description.players.size());
    for (const nlohmann::json& p : description.players) {
        std::string why;
        const auto settings = player::PlayerSettingsFromJson(p, &why);
        Require(settings.has_value(), "an accepted player's settings are refused");
        const auto reread = player::PlayerSettingsFromJson(player::PlayerSettingsToJson(*settings), &why);
        Require(reread.has_value() &&
                    player::PlayerSettingsToJson(*reread) == player::PlayerSettingsToJson(*settings),
                "a player's settings do not survive writing");
        std::string flashError;
        auto flash = player::NandFlash::Create(settings->flash, &flashError);
        Require(flash != nullptr || !flashError.empty(), "a flash refused without a reason");
        out += flash ? " [ok]" : " [" + flashError + "]";
    }
    out += " extra " + std::to_string(description.extra.size());
    return out;
}

}  // namespace machinefuzz

#ifdef VOLA_FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)machinefuzz::ReadMachineJson({data, size});
    return 0;
}
#endif
