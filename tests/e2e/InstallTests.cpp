// The product's setup and removal as a person runs them: `ola440 machine create` (which runs setup on a new
// system), then `ola440 install` and `ola440 uninstall`, with what the machine holds before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "InstallParams.h"
#include "LegacyPlayers.h"
#include "Machine.h"
#include "Setup.h"

namespace {

namespace fs = std::filesystem;
using e2e::Ola440;

// What a saved machine holds: every registry value (as "key: value" lines of registry.reg, so that empty
// keys do not count) and every file of its C: drive.
struct Listing {
    std::set<std::string> values;
    std::set<std::string> files;
};

Listing ListMachine(const fs::path& folder) {
    Listing l;
    std::ifstream in(folder / "registry.reg");
    std::string key, line, value;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.front() == '[') {
            key = line.substr(1, line.size() - 2);
            continue;
        }
        if (key.empty()) continue;
        value += line;
        if (!value.empty() && value.back() == '\\') {
            value.pop_back();
            continue;
        }
        l.values.insert(key + ": " + value);
        value.clear();
    }
    const fs::path c = folder / "c";
    for (auto& e : fs::recursive_directory_iterator(c)) {
        if (e.is_regular_file()) l.files.insert(fs::relative(e.path(), c).generic_string());
    }
    return l;
}

std::vector<std::string> Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::vector<std::string> only;
    for (const auto& x : a) {
        if (!b.count(x)) only.push_back(x);
    }
    return only;
}

nlohmann::json Json(const e2e::CommandRun& run) {
    auto j = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    return j;
}

bool HasValue(const Listing& l, const std::string& keyPrefix) {
    for (const auto& v : l.values) {
        if (v.rfind(keyPrefix, 0) == 0) return true;
    }
    return false;
}

class InstallFamilies : public ::testing::TestWithParam<const char*> {
  protected:
    e2e::ScratchFolder scratch;
    std::string dir = (scratch.Path() / "m").string();

    void Create(std::vector<std::string> options = {}) {
        std::vector<std::string> words = {"machine", "create", dir, "--os", GetParam()};
        words.insert(words.end(), options.begin(), options.end());
        auto run = Ola440(words);
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
};

// Uninstalling leaves the machine as the same system was before setup ran: nothing else changes.
TEST_P(InstallFamilies, UninstallRemovesExactlyTheProductsEntries) {
    Create();
    const Listing installed = ListMachine(dir);
    ASSERT_TRUE(HasValue(installed, std::string("HKEY_LOCAL_MACHINE\\") + kParamsKeyPath));

    // The same system with the same player, never set up.
    const fs::path fresh = scratch.Path() / "fresh";
    {
        std::ifstream in(fs::path(dir) / "machine.json");
        machine::MachineDescription d;
        std::string error;
        ASSERT_TRUE(machine::MachineDescription::FromJson(nlohmann::json::parse(in), &d, &error)) << error;
        ASSERT_TRUE(machine::Machine::Create(fresh, d, &error, /*installSuite=*/false)) << error;
        auto m = machine::Machine::Boot(fresh, &error);
        ASSERT_TRUE(m) << error;
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }

    auto run = Ola440({"-m", dir, "uninstall", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto j = Json(run);
    EXPECT_EQ(j["exitCode"], 0);
    EXPECT_EQ(j["setupExitCode"], 0);
    EXPECT_TRUE(j["messageBoxes"].empty());
    // The next start drops what was still in use (the drivers of the plugged player).
    ASSERT_EQ(Ola440({"-m", dir, "drives"}).exitCode, 0);

    const Listing after = ListMachine(dir);
    const Listing before = ListMachine(fresh);
    EXPECT_EQ(Difference(after.values, before.values), std::vector<std::string>{});
    EXPECT_EQ(Difference(before.values, after.values), std::vector<std::string>{});
    EXPECT_EQ(Difference(after.files, before.files), std::vector<std::string>{});
    EXPECT_EQ(Difference(before.files, after.files), std::vector<std::string>{});

    // Once removed, the Start menu has no uninstaller left to run.
    auto again = Ola440({"-m", dir, "uninstall"});
    EXPECT_EQ(again.exitCode, 1) << again.out;

    // Installed anew, the product's INF copies, services and parameters come back, and setup says so.
    auto reinstall = Ola440({"-m", dir, "install", "--json"});
    ASSERT_EQ(reinstall.exitCode, 0) << reinstall.out;
    auto changes = Json(reinstall)["changes"];
    const std::string os = GetParam();
    const bool nt = os == "xp" || os == "2000";
    EXPECT_EQ(changes["infStore"]["added"].size(), nt ? 4u : (os == "me" ? 2u : 1u)) << changes["infStore"];
    bool filterAdded = false;
    for (const auto& s : changes["services"]["added"]) filterAdded = filterAdded || s == "Kvfilter";
    EXPECT_EQ(filterAdded, nt) << changes["services"];
    EXPECT_TRUE(HasValue(ListMachine(dir), std::string("HKEY_LOCAL_MACHINE\\") + kParamsKeyPath));
}

// A second setup over the first keeps the filter service and the player's drive.
TEST_P(InstallFamilies, ASecondInstallKeepsTheFilterAndThePlayer) {
    // A player with its firmware and volume, which shows a drive.
    Create({"--shipped"});
    auto run = Ola440({"-m", dir, "install", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto j = Json(run);
    const bool nt = std::string(GetParam()) == "xp" || std::string(GetParam()) == "2000";
    bool filterCall = false;
    for (const auto& line : j["setup"]) {
        if (line.get<std::string>().rfind("InstallFilter(", 0) == 0) {
            filterCall = true;
            EXPECT_NE(line.get<std::string>().find(") = 0"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(filterCall, nt);
    EXPECT_TRUE(j["changes"]["services"]["removed"].empty()) << j["changes"]["services"];
    EXPECT_TRUE(j["changes"]["infStore"]["added"].empty()) << j["changes"]["infStore"];
    const Listing l = ListMachine(dir);
    EXPECT_EQ(HasValue(l, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kvfilter:"), nt);

    auto drives = Ola440({"-m", dir, "drives", "--json"}, true);
    ASSERT_EQ(drives.exitCode, 0) << drives.out;
    bool playerDrive = false;
    for (const auto& d : Json(drives)) playerDrive = playerDrive || !d["player"].is_null();
    EXPECT_TRUE(playerDrive) << drives.out;
}

INSTANTIATE_TEST_SUITE_P(Families, InstallFamilies, ::testing::Values("95", "98", "me", "2000", "xp"));

// With two earlier products on the PC, setup removes the first of the table order, and only it.
class LegacyFamilies : public ::testing::TestWithParam<const char*> {};

TEST_P(LegacyFamilies, SetupRemovesTheFirstLegacyProductAndOnlyIt) {
    e2e::ScratchFolder scratch;
    const std::string dir = (scratch.Path() / "m").string();
    ASSERT_EQ(Ola440({"machine", "create", dir, "--os", GetParam()}).exitCode, 0);
    const std::string os = GetParam();
    const bool nt = os == "xp" || os == "2000";
    const size_t first = 3, second = 7;
    auto run = Ola440({"-m", dir, "install", "--legacy", std::to_string(second), "--legacy",
                       std::to_string(first), "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto j = Json(run);
    const std::string name = kvinstall::LegacyDisplayName(first);
    std::vector<std::string> calls;
    for (const auto& line : j["setup"]) calls.push_back(line.get<std::string>());
    auto called = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_TRUE(called("FindLegacyPlayers() = 1")) << run.out;
    EXPECT_TRUE(called("RemoveInstalledLegacyPlayer(3, \"" + name + "\") = 1")) << run.out;
    EXPECT_TRUE(called("RemoveLegacyPlayerRemnants(3) = 0")) << run.out;

    const Listing l = ListMachine(dir);
    const std::string hklm = "HKEY_LOCAL_MACHINE\\";
    const std::string uninstall = hklm + "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string classes = hklm + (nt ? "SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                           : "SYSTEM\\CurrentControlSet\\Services\\Class\\");
    const std::string usb = hklm + (nt ? "SYSTEM\\CurrentControlSet\\Enum\\USB\\" : "Enum\\USB\\");
    const std::string windows = os == "2000" ? "WINNT" : "WINDOWS";
    const std::string menu =
        nt ? "Documents and Settings/All Users/Start Menu/Programs/" : windows + "/Start Menu/Programs/";
    const auto& rows = kvinstall::kLegacyPlayers;
    EXPECT_FALSE(HasValue(l, uninstall + rows[first].uninstallId));
    EXPECT_FALSE(HasValue(l, hklm + "SOFTWARE\\Dunmore\\"));
    EXPECT_FALSE(HasValue(l, classes + rows[first].deviceClass));
    EXPECT_FALSE(HasValue(l, usb + "Vid_066F&Pid_3410\\legacy&3"));
    EXPECT_FALSE(l.files.count("Program Files/Dunmore/DM-3410/Booty.s"));
    EXPECT_FALSE(l.files.count(menu + name + "/Uninstall.exe"));
    EXPECT_TRUE(HasValue(l, uninstall + rows[second].uninstallId));
    EXPECT_TRUE(HasValue(l, hklm + "SOFTWARE\\Hollis\\Hollis HL-3410 MP3 Player\\Params"));
    EXPECT_TRUE(HasValue(l, classes + rows[second].deviceClass));
    EXPECT_TRUE(HasValue(l, usb + "Vid_066F&Pid_3410\\legacy&7"));
    EXPECT_TRUE(l.files.count("Program Files/Hollis/HL-3410/Booty.s"));
    EXPECT_TRUE(l.files.count(menu + "Hollis HL-3410 MP3 Player/Uninstall.exe"));
    // This product is in place again after the clean-up.
    EXPECT_TRUE(HasValue(l, hklm + kParamsKeyPath));
    EXPECT_TRUE(l.files.count(windows + (nt ? "/system32/drivers/kvusb.sys" : "/SYSTEM/kvusb.sys")));
    EXPECT_EQ(HasValue(l, hklm + "SYSTEM\\CurrentControlSet\\Services\\Kvusb:"), nt);

    // The second product is the one the next setup finds.
    auto next = Ola440({"-m", dir, "install", "--json"});
    ASSERT_EQ(next.exitCode, 0) << next.out;
    bool foundSecond = false;
    const auto nextJson = Json(next);
    for (const auto& line : nextJson["setup"])
        foundSecond = foundSecond || line.get<std::string>().rfind("RemoveInstalledLegacyPlayer(7,", 0) == 0;
    EXPECT_TRUE(foundSecond) << next.out;
}

INSTANTIATE_TEST_SUITE_P(Families, LegacyFamilies, ::testing::Values("98", "me", "2000", "xp"));

// The product's drivers serve the vendor-protocol player only while their INF is in the INF store: gone
// with the uninstall, back with the next setup.
TEST(Install, ThePlayersDriversComeAndGoWithTheProduct) {
    for (const char* os : {"98", "2000"}) {
        SCOPED_TRACE(os);
        e2e::ScratchFolder scratch;
        const std::string dir = (scratch.Path() / "m").string();
        ASSERT_EQ(
            Ola440({"machine", "create", dir, "--os", os, "--player", "vendor", "--shipped"}, true).exitCode,
            0);
        auto playerDrive = [&] {
            auto drives = Ola440({"-m", dir, "drives", "--json"}, true);
            EXPECT_EQ(drives.exitCode, 0) << drives.out;
            bool found = false;
            for (const auto& d : Json(drives)) found = found || !d["player"].is_null();
            return found;
        };
        EXPECT_TRUE(playerDrive());
        ASSERT_EQ(Ola440({"-m", dir, "uninstall"}).exitCode, 0);
        EXPECT_FALSE(playerDrive());
        ASSERT_EQ(Ola440({"-m", dir, "install"}).exitCode, 0);
        EXPECT_TRUE(playerDrive());
    }
}

// The uninstall folder lies below "C:\Program Files": a program planted as "C:\Program.exe" is never what
// the Start menu's uninstaller starts.
TEST(Install, APlantedProgramExeNeverRuns) {
    e2e::ScratchFolder scratch;
    const std::string dir = (scratch.Path() / "m").string();
    ASSERT_EQ(Ola440({"machine", "create", dir, "--os", "xp"}).exitCode, 0);
    std::ofstream(fs::path(dir) / "c" / "Program.exe") << "MZ";
    auto run = Ola440({"-m", dir, "uninstall", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto j = Json(run);
    EXPECT_EQ(j["exitCode"], 0);
    EXPECT_EQ(j["setupExitCode"], 0);
    EXPECT_TRUE(j["messageBoxes"].empty());
    EXPECT_FALSE(HasValue(ListMachine(dir), std::string("HKEY_LOCAL_MACHINE\\") + kParamsKeyPath));
    EXPECT_TRUE(fs::exists(fs::path(dir) / "c" / "Program.exe"));
}

TEST(Install, CommandLineContract) {
    e2e::ScratchFolder scratch;
    const std::string dir = (scratch.Path() / "m").string();
    ASSERT_EQ(Ola440({"machine", "create", dir, "--os", "xp", "--standard-user"}).exitCode, 0);
    // A standard user cannot install drivers: setup says so and the command fails with its message.
    auto denied = Ola440({"-m", dir, "install"});
    EXPECT_EQ(denied.exitCode, 1) << denied.out;
    EXPECT_NE(denied.out.find("setup failed"), std::string::npos) << denied.out;
    EXPECT_EQ(Ola440({"-m", dir, "install", "--legacy", "38"}).exitCode, 2);
    EXPECT_EQ(Ola440({"-m", dir, "install", "--help"}).exitCode, 0);
    EXPECT_EQ(Ola440({"-m", dir, "uninstall", "--help"}).exitCode, 0);
    EXPECT_EQ(Ola440({"-m", (scratch.Path() / "none").string(), "uninstall"}).exitCode, 1);
}

}  // namespace
