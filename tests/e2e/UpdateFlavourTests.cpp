// The updaters as a person types them: ola440 machine create, files put, update and versions, on Windows
// 98 with a vendor-protocol player (KvMp3Upgrade) and on XP with a mass-storage player (KvUsbMscUpgrade).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRecoveryLoading[] =
    "The firmware update utility has detected your device in firmware recovery mode.  Portions of firmware "
    "are being loaded onto the device.\n\nPlease wait...";
constexpr char kNotBootMedia[] =
    "This is not a boot smartmedia, a complete format is required;\nall files will be deleted, proceed? ";
constexpr char kQuickFailed[] = "Quick download failed, uncheck the quick download option.";
constexpr char kLowBattery[] = "Battery is low, replace it before formatting.";

struct Flavour {
    const char* name;
    const char* os;
    const char* player;
    bool deletesSettings;      // the vendor-protocol updater deletes settings.dat after an update
    const char* sameVersions;  // its versions-equal question
    const char* fullWarning;   // its -13 text
    const char* unreadDetail;  // its details window's text for a pair of zeros
};

const Flavour kVendor98 = {
    "Windows98Vendor",
    "98",
    "vendor",
    true,
    "Your current and upgrade versions are the same.\n\nWould you like to perform a full update to ensure "
    "the "
    "settings.dat file is deleted?",
    "A full update is required to update the device.\n\nPerforming a full update will erase all files on the "
    "boot media.\nBack up any files that you would like to keep.",
    "No version available"};
const Flavour kMassStorageXp = {
    "WindowsXpMassStorage",
    "xp",
    "msc",
    false,
    "Your current and upgrade firmware versions are the same.\n\nWould you like to perform a full update to "
    "ensure the settings.dat file is deleted?",
    "Performing a full upgrade will erase all file on the boot media,\nmake sure you back up all the files "
    "you "
    "want to keep.",
    "  0.000"};

// A box's text as the command prints it.
std::string Shown(const std::string& text) { return nlohmann::json(text).dump(); }

std::string LastLine(const std::string& text) {
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class UpdateFlavour : public ::testing::TestWithParam<Flavour> {
  protected:
    void Create(std::vector<std::string> options = {}) {
        std::vector<std::string> words = {"machine",  "create",         dir, "--os", GetParam().os,
                                          "--player", GetParam().player};
        words.insert(words.end(), options.begin(), options.end());
        const auto run = e2e::Ola440(words);
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    e2e::CommandRun On(std::vector<std::string> words) {
        words.insert(words.begin(), {"-m", dir});
        return e2e::Ola440(words, quietErrors);
    }
    nlohmann::json Json(std::vector<std::string> words) {
        words.push_back("--json");
        const auto run = On(words);
        const auto start = run.out.find('{');
        return start == std::string::npos ? nlohmann::json()
                                          : nlohmann::json::parse(run.out.substr(start), nullptr, false);
    }
    // The player's drive letter, as the machine lists it.
    std::string PlayerDrive() {
        const auto run = e2e::Ola440({"-m", dir, "drives", "--json"}, true);
        const auto drives = nlohmann::json::parse(run.out, nullptr, false);
        for (const auto& d : drives) {
            if (!d["player"].is_null()) return d["letter"].get<std::string>();
        }
        ADD_FAILURE() << run.out;
        return "?:";
    }
    // Small files of this computer copied onto the player's drive.
    void PutFiles(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<std::string> words = {"files", "put"};
        for (const auto& [name, contents] : files) {
            std::ofstream(scratch.Path() / name, std::ios::binary) << contents;
            words.push_back((scratch.Path() / name).string());
        }
        words.push_back(PlayerDrive() + "\\");
        const auto run = On(words);
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
    // A file of the player's drive, or nothing when it is not there.
    std::optional<std::string> Get(const std::string& name) {
        const fs::path host = scratch.Path() / ("got-" + name);
        fs::remove(host);
        const auto run = On({"files", "get", PlayerDrive() + "\\" + name, host.string()});
        if (run.exitCode != 0) return std::nullopt;
        return ReadAll(host);
    }

    e2e::ScratchFolder scratch;
    std::string dir = (scratch.Path() / "pc").string();
    bool quietErrors = false;
};

// A blank player goes through the recovery window first; a quick update keeps every file of the volume
// (the vendor-protocol updater deletes only settings.dat), a full one erases them all, and both leave the
// firmware set's versions on the player.
TEST_P(UpdateFlavour, QuickKeepsTheFilesFullErasesThem) {
    const Flavour& f = GetParam();
    Create();
    const auto first = On({"update", "--full"});
    ASSERT_EQ(first.exitCode, 0) << first.out;
    EXPECT_LT(first.out.find(kRecoveryLoading), first.out.find("> click 1012")) << first.out;
    EXPECT_NE(first.out.find(Shown(f.fullWarning)), std::string::npos) << first.out;
    EXPECT_EQ(LastLine(first.out), "Complete");

    const std::vector<std::pair<std::string, std::string>> files = {
        {"song.mp3", std::string(20000, 'm') + "end"},
        {"notes.txt", "a few words\r\n"},
        {"settings.dat", "volume=7"}};
    PutFiles(files);
    const auto quick = On({"update", "--quick"});
    ASSERT_EQ(quick.exitCode, 0) << quick.out;
    // The versions are equal by now: the question comes, and no answer is No.
    EXPECT_NE(quick.out.find(Shown(f.sameVersions) + "\n> answer no"), std::string::npos) << quick.out;
    EXPECT_EQ(quick.out.find("Creating FAT"), std::string::npos) << quick.out;
    EXPECT_EQ(LastLine(quick.out), "Complete");
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        const auto got = Get(name);
        if (name == "settings.dat" && f.deletesSettings) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == contents);
        }
    }

    const nlohmann::json versions = Json({"versions", "--details"});
    ASSERT_TRUE(versions.is_object());
    EXPECT_EQ(versions["current"], "  1.020");
    EXPECT_EQ(versions["upgrade"], "  1.020");
    EXPECT_EQ(versions["details"].size(), 5u) << versions.dump();
    EXPECT_TRUE(versions["versionsEqual"].get<bool>()) << versions.dump();

    const auto full = On({"update", "--full"});
    ASSERT_EQ(full.exitCode, 0) << full.out;
    quietErrors = true;
    for (const auto& [name, contents] : files) EXPECT_FALSE(Get(name).has_value()) << name;
    EXPECT_TRUE(Json({"versions"})["versionsEqual"].get<bool>());
}

// Yes to the versions-equal question runs a full download, which erases the volume: the updater's own
// full-update warning comes first, as when the box is unchecked.
TEST_P(UpdateFlavour, YesToTheSameVersionsQuestionWarnsBeforeErasing) {
    const Flavour& f = GetParam();
    Create({"--shipped"});
    PutFiles({{"song.mp3", "music"}});
    const auto run = On({"update", "--answer", "yes"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const auto question = run.out.find(Shown(f.sameVersions) + "\n> answer yes");
    const auto warning = run.out.find(Shown(f.fullWarning));
    ASSERT_NE(question, std::string::npos) << run.out;
    ASSERT_NE(warning, std::string::npos) << run.out;
    EXPECT_LT(question, warning);
    EXPECT_LT(warning, run.out.find("  Initializing"));
    EXPECT_NE(run.out.find("  Creating FAT"), std::string::npos) << run.out;
    quietErrors = true;
    EXPECT_FALSE(Get("song.mp3").has_value());
}

// A volume without a boot area (the formatter's, on a blank player): the quick download cannot run. No is
// the quick download's failure and writes nothing; Yes runs the full download and leaves the box unchecked.
TEST_P(UpdateFlavour, NotABootMediaQuestionNoFailsYesFormats) {
    Create();
    ASSERT_EQ(On({"format"}).exitCode, 0);

    const auto no = On({"update", "--quick"});
    EXPECT_EQ(no.exitCode, 1) << no.out;
    EXPECT_NE(no.out.find(Shown(kNotBootMedia) + "\n> answer no"), std::string::npos) << no.out;
    EXPECT_EQ(LastLine(no.out), "ola440: " + std::string(kQuickFailed));
    EXPECT_EQ(no.out.find("  Closing Device"), std::string::npos) << no.out;
    EXPECT_EQ(Json({"versions"})["current"], "No version available");

    const nlohmann::json yes = Json({"update", "--quick", "--answer", "yes"});
    ASSERT_TRUE(yes.is_object());
    EXPECT_TRUE(yes["ok"].get<bool>()) << yes.dump();
    EXPECT_EQ(yes["message"], "Complete");
    EXPECT_FALSE(yes["quick"].get<bool>()) << "the box follows the full download that ran";
    EXPECT_NE(std::find(yes["phases"].begin(), yes["phases"].end(), "Creating FAT"), yes["phases"].end());
    EXPECT_EQ(Json({"versions"})["current"], "  1.020");
}

// The default 3400 set has four files: four rows in the details window; a player without a system area has
// zero versions, which only the vendor-protocol updater writes as missing.
TEST_P(UpdateFlavour, DetailsOfTheDefault3400SetOnABlankPlayer) {
    Create({"--chip", "3400"});
    const nlohmann::json v = Json({"versions", "--details"});
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["current"], "No version available");
    const char* files[] = {"Boot Manager", "Player", "Recovery", "Resource"};
    ASSERT_EQ(v["details"].size(), std::size(files)) << v.dump();
    for (size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(v["details"][i]["file"], files[i]);
        EXPECT_EQ(v["details"][i]["current"], GetParam().unreadDetail);
        EXPECT_EQ(v["details"][i]["upgrade"], "  3.001");
    }
    EXPECT_FALSE(v["versionsEqual"].get<bool>());
}

TEST_P(UpdateFlavour, LowBatteryStopsTheUpdateBeforeAnyWrite) {
    Create({"--battery-low"});
    const auto run = On({"update", "--full"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(LastLine(run.out), "ola440: " + std::string(kLowBattery));
    EXPECT_EQ(run.out.find("  Scanning blocks"), std::string::npos) << run.out;
    EXPECT_EQ(Json({"versions"})["current"], "No version available");
}

INSTANTIATE_TEST_SUITE_P(Flavours, UpdateFlavour, ::testing::Values(kVendor98, kMassStorageXp),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
