// Explorer's context menu of the player's drive, through the commands a person types: a machine made by
// "ola440 machine create", the player formatted, then "explorer menu" and "explorer invoke".
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "E2eSupport.h"

namespace {

namespace fs = std::filesystem;

// Keeps output and errors apart, so JSON on stdout can be parsed even when something was written
// to stderr. rc stays -1 unless the command exited normally.
struct CliRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs ola440 with the arguments (each quoted for the shell) and collects what it printed.
CliRun Ola440(const fs::path& scratch, const std::vector<std::string>& args) {
    std::string command = "'" OLA440_PATH "'";
    // The quotes are plain, so an argument must not contain a single quote itself.
    for (auto& a : args) command += " '" + a + "'";
    // Every run in a scratch folder reuses these two files. The shell empties them at each start,
    // so nothing is left from the run before, but runs must follow one another.
    fs::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
    command += " >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(command.c_str());
    CliRun r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream o, e;
    // An empty file sets the stream's fail bit here, which does no harm: str() still gives "", and
    // each stream is used only once.
    o << std::ifstream(out).rdbuf();
    e << std::ifstream(err).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
}

nlohmann::json Json(const CliRun& r) {
    // Text that is not JSON gives a discarded value instead of an exception. The check is not
    // fatal, so the caller still gets that value.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
}

// The owner of the item showing that text, "" when the menu has none.
std::string OwnerOf(const nlohmann::json& menu, const std::string& text) {
    for (auto& item : menu) {
        if (item["text"] == text) return item["owner"];
    }
    // The empty string matches neither "shell" nor "golxhook", so a missing item fails the
    // caller's comparison.
    return "";
}

// googletest builds a new fixture for each test, so each has its own scratch folder and machine.
// The captured output lies beside the machine's folder "m", not in it.
class Explorer : public ::testing::Test {
  protected:
    fs::path Machine() const { return scratch.Path() / "m"; }
    CliRun Cli(std::vector<std::string> args) {
        // Puts the machine in front, so {"explorer", "menu", "C:"} runs as "-m <folder> explorer
        // menu C:". Creating a machine takes the folder as an argument of its own and calls Ola440
        // directly.
        args.insert(args.begin(), {"-m", Machine().string()});
        return Ola440(scratch.Path(), args);
    }
    // A machine with a player formatted and given its firmware, as a person prepares one; its drive is the
    // one the machine shows beside C:.
    void MakeMachineWithPlayer(const std::string& os, const std::string& player) {
        // A fatal assertion leaves only this helper, not the test that called it, so callers check
        // HasFatalFailure() before they use drive or playerMenu.
        ASSERT_EQ(
            Ola440(scratch.Path(), {"machine", "create", Machine().string(), "--os", os, "--player", player})
                .rc,
            0);
        for (auto step :
             {std::vector<std::string>{"format"}, std::vector<std::string>{"update", "--full"}}) {
            CliRun r = Cli(step);
            ASSERT_EQ(r.rc, 0) << "the player cannot be prepared: " << r.out << r.err;
        }
        auto shown = Json(Cli({"machine", "show", "--json"}));
        // With "C:" and "D:" shown this picks "D:"; with more letters the last one other than C:
        // would win.
        for (auto& d : shown["drives"]) {
            if (d != "C:") drive = d;
        }
        ASSERT_FALSE(drive.empty()) << "the player's volume has no drive letter";
        CliRun menu = Cli({"explorer", "menu", drive, "--json"});
        ASSERT_EQ(menu.rc, 0) << menu.err;
        playerMenu = Json(menu);
    }
    e2e::ScratchFolder scratch;
    nlohmann::json playerMenu;
    std::string drive;
};

TEST_F(Explorer, ABlankMachineShowsExplorersOwnItemsAndRefusesBadDrives) {
    ASSERT_EQ(Ola440(scratch.Path(), {"machine", "create", Machine().string()}).rc, 0);
    CliRun menu = Cli({"explorer", "menu", "C:", "--json"});
    ASSERT_EQ(menu.rc, 0) << menu.err;
    auto items = Json(menu);
    ASSERT_TRUE(items.is_array());
    EXPECT_EQ(OwnerOf(items, "Format..."), "shell");
    for (auto& item : items) {
        EXPECT_TRUE(item.contains("text") && item.contains("owner")) << item.dump();
        EXPECT_EQ(item["owner"], "shell") << item.dump();
    }
    // Format on C: belongs to the shell, so the command succeeds and only says whose item it is.
    CliRun invoke = Cli({"explorer", "invoke", "C:", "format"});
    EXPECT_EQ(invoke.rc, 0) << invoke.err;
    EXPECT_NE(invoke.out.find("Explorer's own item"), std::string::npos) << invoke.out;

    EXPECT_EQ(Cli({"explorer", "menu", "Q:"}).rc, 1);
    EXPECT_EQ(Cli({"explorer", "invoke", "C:", "eject"}).rc, 1);  // a fixed disk has no Eject
    // These are malformed requests and exit with 2: a letter without its colon, an unsupported
    // language, an unknown verb. The two above are well formed but cannot be met, and exit with 1.
    for (auto bad : std::vector<std::vector<std::string>>{{"explorer", "menu", "Q"},
                                                          {"explorer", "menu", "C:", "--lang", "fr"},
                                                          {"explorer", "invoke", "C:", "open"}}) {
        EXPECT_EQ(Cli(bad).rc, 2) << bad.back();
    }
}

TEST_F(Explorer, AnotherLanguageForOneCommandLeavesTheMachinesOwn) {
    ASSERT_EQ(Ola440(scratch.Path(), {"machine", "create", Machine().string(), "--os", "98"}).rc, 0);
    auto german = Json(Cli({"explorer", "menu", "C:", "--lang", "de", "--json"}));
    EXPECT_EQ(OwnerOf(german, "Formatieren..."), "shell");
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the
    // "ff" of "ffnen" would become part of \x96. The two bytes are the UTF-8 form of the capital O
    // with umlaut.
    EXPECT_EQ(OwnerOf(german,
                      "\xC3\x96"
                      "ffnen"),
              "shell");  // UTF-8 on the way out
    // Asked again without --lang, the menu must be back in English, which shows that the option
    // was not stored in the machine.
    auto again = Json(Cli({"explorer", "menu", "C:", "--json"}));
    EXPECT_EQ(OwnerOf(again, "Format..."), "shell");
}

TEST_F(Explorer, OnXpOnlyFormatIsTakenOverAndStartsTheFormatterByItsQuotedPath) {
    MakeMachineWithPlayer("xp", "msc");
    // Returns when preparing the player failed, since the menu and the drive letter would then be
    // empty.
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(OwnerOf(playerMenu, "Format..."), "golxhook");
    EXPECT_EQ(OwnerOf(playerMenu, "Eject"), "shell");
    for (auto& item : playerMenu) {
        if (item["text"] == "Format...") {
            EXPECT_EQ(item["helpText"], "Formats the selected drive.");
        }
    }
    // Someone planted C:\Program.exe; the formatter's path has blanks in it.
    std::ofstream(Machine() / "c" / "Program.exe") << "MZ";
    CliRun invoke = Cli({"explorer", "invoke", drive, "format", "--json"});
    EXPECT_EQ(invoke.rc, 0) << invoke.err;
    auto result = Json(invoke);
    ASSERT_EQ(result["started"].size(), 1u) << invoke.out << invoke.err;
    // Given an unquoted path, CreateProcess tries each part that ends at a blank, beginning with
    // C:\Program.exe. The quotes make the whole path one name, and the drive follows as the only
    // argument.
    EXPECT_EQ(result["started"][0]["commandLine"],
              "\"C:\\Program Files\\Vantrel\\VRZ-OLA 440\\kvusbmscformat.exe\" " + drive);
    // The formatter came up with its window, which the command closed.
    ASSERT_FALSE(result["started"][0]["windows"].empty());
    // The entry holds more than the title, so only this part of it is looked for.
    EXPECT_NE(result["started"][0]["windows"][0].get<std::string>().find("window \"Format\""),
              std::string::npos);
    EXPECT_TRUE(result["started"][0]["ended"].get<bool>());
}

TEST_F(Explorer, On98FormatAndEjectAreTakenOverAndEjectSaysItIsSafe) {
    MakeMachineWithPlayer("98", "vendor");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(OwnerOf(playerMenu, "Format..."), "golxhook");
    EXPECT_EQ(OwnerOf(playerMenu, "Eject"), "golxhook");
    // The same machine's fixed disk keeps the shell's Format, so the takeover depends on the drive
    // and not just on the system.
    auto c = Json(Cli({"explorer", "menu", "C:", "--json"}));
    EXPECT_EQ(OwnerOf(c, "Format..."), "shell");
    CliRun eject = Cli({"explorer", "invoke", drive, "eject", "--json"});
    EXPECT_EQ(eject.rc, 0) << eject.err;
    auto result = Json(eject);
    // Exactly one box, asserted before its entries are read by index.
    ASSERT_EQ(result["messageBoxes"].size(), 1u);
    EXPECT_EQ(result["messageBoxes"][0]["caption"], "VRZ-OLA 440 Media Eject");
    EXPECT_EQ(result["messageBoxes"][0]["text"], "It is safe to eject the media.");
    EXPECT_EQ(result["messageBoxes"][0]["icon"], "information");
}

}  // namespace
