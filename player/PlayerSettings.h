// The settings of one simulated player, and their form in a machine description.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "MemoryCard.h"
#include "NandFlash.h"
#include "Scheduler.h"

namespace player {

// Which firmware the player runs once it has booted from its flash.
enum class Personality {
    VendorProtocol,  // served by the suite's own USB driver; the host downloads the DCC
    MassStorage,     // a USB disk, with the DCC on a second, vendor interface
};

struct ProtocolVersions {
    uint32_t device = 0x101;
    uint32_t flash = 0x102;
    uint32_t card = 0x101;
    friend bool operator==(const ProtocolVersions&, const ProtocolVersions&) = default;
};

// Times of the player's own firmware, on the machine's clock.
struct PlayerTiming {
    sim::VTime settle = sim::Milliseconds(100);   // quiet time after a good download before it starts
    sim::VTime restart = sim::Milliseconds(300);  // off the bus while the new firmware starts
    sim::VTime abandon = sim::Seconds(2);         // quiet time after which an unfinished download is dropped
    friend bool operator==(const PlayerTiming&, const PlayerTiming&) = default;
};

struct PlayerSettings {
    uint32_t chip = 3400;  // 3400 or 3410: the product id 0x3400 or 0x3410
    Personality personality = Personality::VendorProtocol;
    uint16_t bcdDevice = 0x0100;
    ProtocolVersions versions;
    uint32_t batteryLevel = 100;  // percent
    bool playHeld = false;        // PLAY held at power-on: the boot ROM starts
    std::string mediaSerial;      // the flash's serial as the DCC reports it; empty: none
    // The flash. sizeCode, timing, programsPerPage, maker and the fault plan of a new flash; an image
    // file, when given and present, supplies the content (and must be of the same size code).
    NandConfig flash;
    std::string flashImage;
    PlayerTiming timing;
    MemoryCardConfig card;  // the card slot; empty unless card.present
};

inline constexpr uint16_t kPlayerVendorId = 0x066F;
inline uint16_t ProductIdForChip(uint32_t chip) { return chip == 3410 ? 0x3410 : 0x3400; }

// Checks the values a player can run with; the reason in *error.
bool ValidateSettings(const PlayerSettings& settings, std::string* error);

// The JSON form: every field optional (defaults as above), unknown keys refused so that a misspelt
// setting does not pass unnoticed. Never throws.
std::optional<PlayerSettings> PlayerSettingsFromJson(const nlohmann::json& json, std::string* error);
nlohmann::json PlayerSettingsToJson(const PlayerSettings& settings);

const char* ToString(Personality personality);

}  // namespace player
