// Finding the player's drive and releasing it, as a person types it: ola440 machine create, then
// player-drives and eject.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DiscoveryCommands.h"
#include "E2eSupport.h"
#include "Machine.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

using e2e::CommandRun;

CommandRun Ola(const std::vector<std::string>& words, bool separateErrors = false) {
    return e2e::Ola440(words, separateErrors);
}

// Create must run first, since it sets dir, which the other helpers pass on as the machine folder.
// Create and Prepare return void because gtest's ASSERT macros need that, while the helpers that
// return a value use EXPECT.
class DriveCommands : public ::testing::Test {
  protected:
    void Create(const std::vector<std::string>& options) {
        dir = (folder.Path() / "pc").string();
        std::vector<std::string> words = {"machine", "create", dir};
        words.insert(words.end(), options.begin(), options.end());
        auto run = Ola(words);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        // Remembered for Prepare, which then leaves a shipped player as the factory made it.
        shipped = std::find(options.begin(), options.end(), "--shipped") != options.end();
    }
    // A factory-fresh player starts its boot ROM: the formatter and a full update give it its firmware.
    void Prepare() {
        if (shipped) return;
        auto format = Ola({"-m", dir, "format"});
        ASSERT_EQ(format.exitCode, 0) << format.out;
        auto update = Ola({"-m", dir, "update", "--full"});
        ASSERT_EQ(update.exitCode, 0) << update.out;
    }
    // Changes machine.json as a person would in an editor.
    void Edit(const std::function<void(nlohmann::json&)>& change) {
        std::string path = dir + "/machine.json";
        // The temporary stream closes at the end of this statement, before the same file is opened
        // again for writing.
        nlohmann::json j = nlohmann::json::parse(std::ifstream(path));
        change(j);
        // Opening truncates the old file, and the temporary closes at the end of the statement, so
        // the next command reads the complete new description.
        std::ofstream(path) << j.dump(2);
    }
    // The drive letters beyond C: the machine shows.
    std::vector<std::string> PlayerLetters() {
        auto show = Ola({"-m", dir, "machine", "show", "--json"}, true);
        EXPECT_EQ(show.exitCode, 0) << show.out;
        std::vector<std::string> letters;
        // Kept in a named variable because at() returns a reference into it, which the loop below
        // walks.
        const nlohmann::json shown = nlohmann::json::parse(show.out);
        for (auto& d : shown.at("drives")) {
            std::string name = d.get<std::string>();
            if (name != "C:") letters.push_back(name);
        }
        return letters;
    }
    nlohmann::json Drives() {
        auto run = Ola({"-m", dir, "player-drives", "--json"}, true);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        // With exceptions off, output that is not JSON gives a discarded value, so the is_array
        // check fails and prints what the command really said.
        auto j = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_TRUE(j.is_array()) << run.out;
        return j;
    }
    e2e::ScratchFolder folder;
    std::string dir;
    bool shipped = false;  // the factory gave the player its firmware and volume
};

struct FinderCase {
    const char* name;
    std::vector<std::string> options;
    // When false, the test sets aspiLayer to false in machine.json before it looks for drives.
    bool aspiLayer;
    const char* finder;    // the finder that finds the player; "" when none may
    const char* notTaken;  // a reason another path was not taken, "" for none
};

class PlayerDrives : public DriveCommands, public ::testing::WithParamInterface<FinderCase> {};

TEST_P(PlayerDrives, FindThePlayersLetterThroughTheFlavoursFinder) {
    const FinderCase& c = GetParam();
    Create(c.options);
    Prepare();
    // Done after Prepare, so the format and the update still run on the machine as created and
    // only the search for drives lacks the layer.
    if (!c.aspiLayer) Edit([](nlohmann::json& j) { j["aspiLayer"] = false; });
    auto text = Ola({"-m", dir, "player-drives"});
    ASSERT_EQ(text.exitCode, 0) << text.out;
    if (*c.notTaken) {
        EXPECT_NE(text.out.find(c.notTaken), std::string::npos) << text.out;
    }

    auto letters = PlayerLetters();
    ASSERT_FALSE(letters.empty()) << Ola({"-m", dir, "machine", "show"}).out;
    auto drives = Drives();
    bool found = false;
    for (auto& d : drives) {
        // More than one finder may list a drive, so entries under other names are passed over.
        // Where the expected finder does appear, its letter must be the first one beyond C: that
        // the machine shows.
        if (d.at("finder") == c.finder) {
            found = true;
            EXPECT_EQ(d.at("letter").get<std::string>(), letters.front()) << d.dump();
            EXPECT_EQ(d.at("media"), 0);
        }
    }
    // An empty finder name starts with the terminating zero, so the right side is false and the
    // player must not be found. MeWithoutAspi is such a case; a case naming NtScsiDriveAccess
    // needs found to be true.
    EXPECT_EQ(found, *c.finder != 0) << drives.dump(2);
}

// The two XpVendor cases differ in --standard-user alone, which moves the find from the product id
// to the registry. Without the ASPI layer the vendor player on 98 is still found by
// FindPlayerDrivesBySetup, while the mass storage player on ME is not found. The lambda turns each
// name into a test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Flavours, PlayerDrives,
    ::testing::Values(
        FinderCase{"XpMassStorage", {"--os", "xp", "--player", "msc"}, true, "NtScsiDriveAccess", ""},
        FinderCase{"W2kMassStorage", {"--os", "2000", "--player", "msc"}, true, "NtScsiDriveAccess", ""},
        FinderCase{"MeMassStorage", {"--os", "me", "--player", "msc"}, true, "AspiScsiDriveAccess", ""},
        FinderCase{"MeWithoutAspi", {"--os", "me", "--player", "msc"}, false, "", "no ASPI layer"},
        FinderCase{"XpVendorAdministrator",
                   {"--os", "xp", "--player", "vendor", "--shipped"},
                   true,
                   "FindPlayerDrivesByProductId",
                   ""},
        FinderCase{"XpVendorStandardUser",
                   {"--os", "xp", "--player", "vendor", "--standard-user", "--shipped"},
                   true,
                   "FindPlayerDrivesByRegistry",
                   "FindPlayerDrivesByProductId: not administrator"},
        FinderCase{"W98Vendor", {"--os", "98", "--player", "vendor"}, true, "FindPlayerDrivesBySetup", ""},
        FinderCase{"W98WithoutAspi",
                   {"--os", "98", "--player", "vendor"},
                   false,
                   "FindPlayerDrivesBySetup",
                   "AspiScsiDriveAccess: no ASPI layer (WNASPI32.DLL)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveCommands, TwoPlayersAtOnceGetTwoLetters) {
    Create({"--os", "xp", "--player", "msc"});
    Prepare();
    // A second player with the same firmware and media.
    fs::copy_file(dir + "/player0.nand", dir + "/player1.nand");
    Edit([](nlohmann::json& j) {
        // A copy, not a reference: changing flashImage must leave the first player alone, and
        // push_back may move the array's elements. The image was copied after Prepare, so the
        // second player needs no format or update of its own.
        nlohmann::json second = j["players"][0];
        second["flashImage"] = "player1.nand";
        j["players"].push_back(second);
    });
    auto letters = PlayerLetters();
    ASSERT_EQ(letters.size(), 2u) << Ola({"-m", dir, "machine", "show"}).out;
    std::vector<std::string> found;
    for (auto& d : Drives()) {
        if (d.at("finder") == "NtScsiDriveAccess") found.push_back(d.at("letter").get<std::string>());
    }
    // Compares order as well as content: the finder must list the two letters in the same sequence
    // as machine show.
    EXPECT_EQ(found, letters);
}

TEST_F(DriveCommands, EjectReleasesThePlayersDriveAndTheMediumGoes) {
    Create({"--os", "xp", "--player", "msc"});
    Prepare();
    auto letters = PlayerLetters();
    ASSERT_FALSE(letters.empty()) << Ola({"-m", dir, "machine", "show"}).out;
    std::string drive = letters.front();
    // Releasing alone comes first, and the plain eject below must still succeed on the same drive
    // afterwards.
    auto release = Ola({"-m", dir, "eject", drive, "--release-only", "--json"}, true);
    EXPECT_EQ(release.exitCode, 0) << release.out;
    EXPECT_EQ(nlohmann::json::parse(release.out).at("function"), "EjectVolumeNt");
    auto eject = Ola({"-m", dir, "eject", drive});
    EXPECT_EQ(eject.exitCode, 0) << eject.out;
    EXPECT_NE(eject.out.find(drive + " released and ejected"), std::string::npos) << eject.out;
}

TEST_F(DriveCommands, EjectRefusesADriveThatIsNoRemovableDisk) {
    Create({"--os", "xp", "--player", "msc"});
    auto run = Ola({"-m", dir, "eject", "C:"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("Cannot eject.  Drive type is incorrect."), std::string::npos) << run.out;
    auto nine = Ola({"-m", dir, "eject", "Q:", "--json"}, true);
    EXPECT_EQ(nine.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(nine.out).at("ok"), false);
    // Exit code 2 is for an argument that is a path and not a bare drive; a drive that is refused,
    // like C: above, gives 1.
    EXPECT_EQ(Ola({"-m", dir, "eject", "E:\\music"}).exitCode, 2);
}

TEST_F(DriveCommands, EjectOnNineXGoesThroughVwin32) {
    Create({"--os", "98", "--player", "vendor"});
    // Nothing in this test opens a file on Q:, so the message checked below is how the 9x path
    // words this failure, not a sign of an open handle. The XP path is told apart by its function
    // name, EjectVolumeNt.
    auto run = Ola({"-m", dir, "eject", "Q:", "--json"}, true);
    EXPECT_EQ(run.exitCode, 1);
    auto j = nlohmann::json::parse(run.out);
    EXPECT_EQ(j.at("function"), "EjectVolume9x");
    EXPECT_EQ(j.at("message"), "Volume is in use by another application");
}

}  // namespace

namespace {

// A file another program holds open on the player's drive keeps the eject from releasing it.
TEST(EjectWhileInUse, AnOpenFileMakesTheReleaseFail) {
    e2e::ScratchFolder folder;
    std::string dir = (folder.Path() / "pc").string();
    ASSERT_EQ(Ola({"machine", "create", dir, "--os", "xp", "--player", "msc"}).exitCode, 0);
    ASSERT_EQ(Ola({"-m", dir, "format"}).exitCode, 0);
    ASSERT_EQ(Ola({"-m", dir, "update", "--full"}).exitCode, 0);
    std::string error;
    // Booted inside the test process because the file handle must stay open while the eject runs;
    // the separate commands above have finished with the folder by now.
    auto m = machine::Machine::Boot(dir, &error);
    ASSERT_TRUE(m) << error;
    char letter = 0;
    // Bit i of the mask stands for the letter 'A' + i, so the search starts at D: (3) and ends at
    // Z: (25), taking the first bit set. With bits 2 and 4 set, C: is skipped and the letter is E.
    for (int i = 3; i < 26 && !letter; ++i) {
        if (m->System().LogicalDrives() & (1u << i)) letter = static_cast<char>('A' + i);
    }
    ASSERT_NE(letter, 0) << "the player has no drive letter";
    std::string path = std::string(1, letter) + ":\\busy.txt";
    // Share mode 0 and the open handle keep the volume busy. CREATE_ALWAYS also leaves busy.txt on
    // the drive for the later checks to open.
    HANDLE file = m->Call(
        [&] { return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); });
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    testing::internal::CaptureStderr();
    int rc = cli::Eject(*m, std::string(1, letter) + ":", false, false);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(said.find("Volume is in use by another application"), std::string::npos) << said;
    // The handle is closed through Call, just as it was opened. The success that follows shows
    // that the open file alone had blocked the release.
    m->Call([&] { CloseHandle(file); });
    EXPECT_EQ(cli::Eject(*m, std::string(1, letter) + ":", true, false), 0);

    // Ejected, the drive has no medium until the player comes back.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cli::Eject(*m, std::string(1, letter) + ":", false, false), 0);
    // Ends the capture; the text is dropped, since only the exit code matters here.
    testing::internal::GetCapturedStdout();
    // OPEN_EXISTING never creates the file, so success means that the medium is there and still
    // holds busy.txt. The handle is closed at once so that the probe itself does not keep the
    // volume in use.
    auto opens = [&] {
        return m->Call([&] {
            HANDLE h =
                CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            return true;
        });
    };
    EXPECT_FALSE(opens());
    // Unplugging and plugging in player 0 brings the medium back. The same path must open again,
    // so the drive letter has to be the same as before.
    m->UnplugPlayer(0);
    ASSERT_TRUE(m->PlugPlayer(0, &error)) << error;
    EXPECT_TRUE(opens());
}

}  // namespace
