/*
 * Checks the conversion of player settings to and from JSON. One test sends a fully populated
 * settings object through both directions, one reads a sparse object and expects defaults for the
 * absent keys, and one feeds in invalid documents and expects an error that names the offending
 * key.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PlayerSettings.h"

namespace {

using namespace player;
using nlohmann::json;

// Gives the fields distinctive values so that a dropped or swapped one can show up.
TEST(PlayerSettings, JsonRoundTripKeepsEverySetting) {
    PlayerSettings s;
    s.chip = 3410;
    s.personality = Personality::MassStorage;
    s.bcdDevice = 0x0102;
    s.versions = {0x101, 0x100, 0x0FF};
    s.batteryLevel = 15;
    s.playHeld = true;
    s.mediaSerial = "0123456789";
    s.flash.sizeCode = 11;
    s.flash.maker = 0;
    s.flash.programsPerPage = 2;
    s.flash.timing = {300, 2500, 25000, 40};
    s.flash.faults.seed = 77;
    s.flash.faults.factoryBadBlocks = {5, 900};
    s.flash.faults.eraseFaults = {{12, 3}};
    s.flash.faults.programFaults = {{20, kAnyPage, 1, kAllBits}, {21, 4, 0, 2}};
    s.flash.faults.readFlips = {{30, 2, 1, 0, 5, FlipArea::Spare}};
    s.flash.faults.stuckBits = {{40, 1, 4000, true}};
    s.flash.faults.powerCutAt = 1234;
    s.flashImage = "players/first.nand";
    s.timing = {sim::Milliseconds(50), sim::Milliseconds(700), sim::Seconds(3)};

    const json j = PlayerSettingsToJson(s);
    std::string error;
    const auto back = PlayerSettingsFromJson(j, &error);
    ASSERT_TRUE(back) << error << "\n" << j.dump(2);
    // Compares the JSON forms. A field the writer leaves out would be absent from both sides, so
    // the checks below look at some fields directly.
    EXPECT_EQ(PlayerSettingsToJson(*back), j);
    EXPECT_EQ(back->flash.faults.programFaults[0].page, kAnyPage);
    EXPECT_EQ(back->flash.faults.programFaults[0].bitsKept, kAllBits);
    EXPECT_EQ(back->flash.faults.readFlips[0].area, FlipArea::Spare);
    EXPECT_EQ(back->timing, s.timing);
    EXPECT_EQ(j["personality"], "massStorage");
    // The `kAnyPage` marker is written as a word and has to come back as the same marker.
    EXPECT_EQ(j["faults"]["programFaults"][0]["page"], "any");
}

TEST(PlayerSettings, MissingKeysTakeTheDefaults) {
    // The error pointer may be null when the caller wants no message.
    const auto s = PlayerSettingsFromJson(json::parse(R"({"chip": 3410, "sizeCode": 7})"), nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->chip, 3410u);
    EXPECT_EQ(s->flash.sizeCode, 7u);
    EXPECT_EQ(s->personality, Personality::VendorProtocol);
    EXPECT_EQ(s->bcdDevice, 0x0100);
    EXPECT_EQ(s->versions, ProtocolVersions{});
}

TEST(PlayerSettings, BadSettingsAreRefusedWithTheirName) {
    // Each text has one fault, and `mentions` must appear in the error. The cases include 70000,
    // too large for 16 bits, and `playheld`, refused because key names are case-sensitive and
    // unknown keys are not ignored. Nested faults are reported by path, with the array index.
    const struct {
        const char* text;
        const char* mentions;
    } cases[] = {
        {R"({"chip": 3420})", "chip"},
        {R"({"sizeCode": 2})", "sizeCode"},
        {R"({"personality": "disk"})", "personality"},
        {R"({"batteryLevel": 101})", "batteryLevel"},
        {R"({"bcdDevice": 70000})", "bcdDevice"},
        {R"({"playheld": true})", "playheld"},
        {R"({"faults": {"eraseFaults": [{"block": 1, "after": 2}]}})", "faults.eraseFaults[0].after"},
        {R"({"faults": {"readFlips": [{"block": 1, "area": "ecc"}]}})", "area"},
        {R"({"protocolVersions": {"flash": "0x102"}})", "protocolVersions.flash"},
        {R"([1, 2])", "player settings"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(PlayerSettingsFromJson(json::parse(c.text), &error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << ": " << error;
    }
}

}  // namespace
