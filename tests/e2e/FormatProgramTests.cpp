// The formatter programs through `ola440 format` on machines made with `ola440 machine create`: the program
// runs headless, the command picks page, drive and options and reports the program's verdict. The volumes
// are checked with dosfstools and mtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "HostTools.h"
#include "InstalledSuite.h"
#include "Machine.h"
#include "RunCommand.h"
#include "ScreenshotCheck.h"
#include "ShellHost.h"

namespace {

namespace fs = std::filesystem;

std::string Create(const e2e::ScratchFolder& folder, const std::vector<std::string>& options) {
    const std::string dir = (folder.Path() / "pc").string();
    std::vector<std::string> words = {"machine", "create", dir};
    words.insert(words.end(), options.begin(), options.end());
    const e2e::CommandRun r = e2e::Ola440(words);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return dir;
}

// A second player like the first, with a flash of its own.
void AddSecondPlayer(const std::string& dir) {
    fs::copy_file(fs::path(dir) / "player0.nand", fs::path(dir) / "player1.nand");
    const fs::path file = fs::path(dir) / "machine.json";
    std::ifstream in(file);
    nlohmann::json machine = nlohmann::json::parse(in);
    in.close();
    nlohmann::json second = machine["players"][0];
    second["flashImage"] = "player1.nand";
    machine["players"].push_back(second);
    std::ofstream(file) << machine.dump(2);
}

void Put(const std::string& dir, const std::string& target, const fs::path& scratch) {
    const fs::path song = scratch / "song.mp3";
    std::ofstream(song) << "a song";
    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "files", "put", song.string(), target});
    ASSERT_EQ(r.exitCode, 0) << r.out;
}

std::string List(const std::string& dir, const std::string& drive) {
    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "files", "ls", drive + "\\"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
}

// The volume of the player's flash as a file of its own, and where it started on the disk.
struct Exported {
    fs::path volume;
    fs::path disk;
    unsigned start = 0;
};
Exported ExportVolume(const std::string& dir, const fs::path& scratch,
                      const std::string& player = "player0") {
    Exported e;
    e.disk = scratch / (player + "-disk.img");
    e.volume = scratch / (player + "-volume.img");
    const e2e::CommandRun r =
        e2e::Ola440({"image", "export", (fs::path(dir) / (player + ".nand")).string(), e.disk.string()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const size_t at = r.out.find("Partition table: start sector ");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return e;
    e.start = static_cast<unsigned>(std::stoul(r.out.substr(at + 30)));
    const e2e::CommandRun cut =
        e2e::RunShell("dd if='" + e.disk.string() + "' of='" + e.volume.string() +
                      "' bs=512 skip=" + std::to_string(e.start) + " conv=sparse status=none 2>&1");
    EXPECT_EQ(cut.exitCode, 0) << cut.out;
    return e;
}

// fsck.fat -n's complaints: every line but its banner and summary, and the label lines a layout without an
// extended boot record always gets (its boot sector has no label field to agree with the root's).
std::vector<std::string> FsckComplaints(const std::string& fsck, const fs::path& volume, int* exitCode) {
    const e2e::ToolRun run = e2e::RunTool(fsck + " -n " + e2e::Quoted(volume.string()));
    *exitCode = run.exitCode;
    std::vector<std::string> complaints;
    for (const std::string& line : run.lines) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.")
            continue;
        if (line.find("stored in boot sector") != std::string::npos ||
            line.rfind("  Auto-copying volume label", 0) == 0 || line.rfind("  Auto-removing label", 0) == 0)
            continue;
        if (line.rfind(volume.string() + ": ", 0) == 0 && line.find(" files, ") != std::string::npos)
            continue;
        complaints.push_back(line);
    }
    return complaints;
}

// ME writes through VWIN32 from the volume's first sector, 2000 and XP through the locked NT volume.
class DiskPageOnEachFamily : public ::testing::TestWithParam<const char*> {};

TEST_P(DiskPageOnEachFamily, WritesALabelledVolumeTheToolsAndTheSystemAccept) {
    const std::string fsck = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdir = hosttools::Require("mdir", "mtools");
    ASSERT_FALSE(fsck.empty() || mdir.empty());
    e2e::ScratchFolder folder;
    const std::string dir =
        Create(folder, {"--os", GetParam(), "--player", "msc", "--size-mb", "64", "--shipped"});
    Put(dir, "D:\\", folder.Path());

    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "format", "--disk", "--label", "MUSIC"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The phases as the window showed them, in order, and the program's own verdict.
    const size_t creating = r.out.find("Creating FAT"), closing = r.out.find("Closing Device");
    EXPECT_NE(creating, std::string::npos) << r.out;
    EXPECT_LT(creating, closing) << r.out;
    EXPECT_NE(r.out.find("[100%] Complete"), std::string::npos) << r.out;

    EXPECT_EQ(List(dir, "D:").find("song.mp3"), std::string::npos);
    Put(dir, "D:\\", folder.Path());
    EXPECT_NE(List(dir, "D:").find("song.mp3"), std::string::npos);

    const Exported e = ExportVolume(dir, folder.Path());
    EXPECT_EQ(e.start, 55u);
    const e2e::CommandRun listing =
        e2e::RunShell("MTOOLSRC=/dev/null " + mdir + " -i '" + e.volume.string() + "' :: 2>&1");
    EXPECT_EQ(listing.exitCode, 0) << listing.out;
    EXPECT_NE(listing.out.find("Volume in drive : is MUSIC"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("song     mp3"), std::string::npos) << listing.out;
    int fsckExit = 0;
    const auto complaints = FsckComplaints(fsck, e.volume, &fsckExit);
    EXPECT_LE(fsckExit, 1);
    EXPECT_TRUE(complaints.empty()) << complaints.front();
}

INSTANTIATE_TEST_SUITE_P(Families, DiskPageOnEachFamily, ::testing::Values("me", "2000", "xp"),
                         [](const auto& info) { return std::string("Win") + info.param; });

TEST(FormatCommand, VendorPlayerOn98QuickAndFullThroughTheProgram) {
    const std::string fsck = hosttools::Require("fsck.fat", "dosfstools");
    ASSERT_FALSE(fsck.empty());
    e2e::ScratchFolder folder;
    const std::string dir =
        Create(folder, {"--os", "98", "--player", "vendor", "--size-mb", "32", "--shipped"});
    for (const char* option : {"--quick", "--full"}) {
        SCOPED_TRACE(option);
        Put(dir, "D:\\", folder.Path());
        const e2e::CommandRun r = e2e::Ola440({"-m", dir, "--json", "format", option}, true);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["message"], "Complete");
        EXPECT_EQ(j["program"], "KvMp3Format.exe");
        std::vector<std::string> phases = j["phases"];
        // Only a full format erases the data area after the FAT is made.
        const auto fat = std::find(phases.begin(), phases.end(), "Creating FAT");
        ASSERT_NE(fat, phases.end());
        EXPECT_EQ(std::find(fat, phases.end(), "Erasing blocks") != phases.end(),
                  std::string(option) == "--full")
            << r.out;
        EXPECT_EQ(List(dir, "D:").find("song.mp3"), std::string::npos);
        const Exported e = ExportVolume(dir, folder.Path());
        int fsckExit = 0;
        const auto complaints = FsckComplaints(fsck, e.volume, &fsckExit);
        EXPECT_LE(fsckExit, 1);
        EXPECT_TRUE(complaints.empty()) << complaints.front();
    }
}

// Explorer's form, "KvUsbMscFormat.exe E:", and the vendor-protocol formatter: with two players the drive
// named is the one formatted, the other keeps its files.
TEST(FormatCommand, NamedDriveOfTwoPlayersIsTheOneFormatted) {
    struct Case {
        const char* os;
        const char* player;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"xp", "msc", {"--disk"}}, Case{"98", "vendor", {}}}) {
        SCOPED_TRACE(c.player);
        e2e::ScratchFolder folder;
        const std::string dir = Create(folder, {"--os", c.os, "--player", c.player, "--shipped"});
        AddSecondPlayer(dir);
        Put(dir, "D:\\", folder.Path());
        Put(dir, "E:\\", folder.Path());
        // Started as Explorer starts it, the program opens on the drive it was given.
        const char* program = std::string(c.player) == "msc" ? "KvUsbMscFormat.exe" : "KvMp3Format.exe";
        const e2e::CommandRun opened = e2e::Ola440({"-m", dir, "run", program, "E:"});
        EXPECT_EQ(opened.exitCode, 0) << opened.out;
        EXPECT_NE(opened.out.find("list 1004: \"E:\" [\"D:\", \"E:\"]"), std::string::npos) << opened.out;
        std::vector<std::string> words = {"-m", dir, "format", "E:"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const e2e::CommandRun r = e2e::Ola440(words);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(List(dir, "D:").find("song.mp3"), std::string::npos);
        EXPECT_EQ(List(dir, "E:").find("song.mp3"), std::string::npos);
    }
}

// The vendor-protocol formatter locks and dismounts the drive it formats: the shell is told that the
// selected drive's media went away and came back, not the other player's.
TEST(FormatCommand, VendorFormatterLocksTheSelectedDrive) {
    e2e::ScratchFolder folder;
    const std::string dir = Create(folder, {"--os", "98", "--player", "vendor", "--shipped"});
    AddSecondPlayer(dir);
    std::string error;
    auto m = machine::Machine::Boot(dir, &error);
    ASSERT_TRUE(m) << error;
    m->Settle(sim::Seconds(3));
    shell32::ClearChangeNotifications(m->System());
    cli::RunOptions o;
    o.program = "KvMp3Format.exe";
    o.arguments = {"E:"};
    o.steps = {{cli::RunStep::Click, "1012", ""}};
    o.answerUnlisted = true;
    o.quiet = true;
    bool complete = false;
    o.observer = [&](const nlohmann::json& e) {
        if (e.value("event", "") == "changed" &&
            e.value("control", "").find("edit 1013: \"Complete\"") != std::string::npos)
            complete = true;
    };
    EXPECT_EQ(cli::RunProgramHeadless(*m, o), 0);
    EXPECT_TRUE(complete);
    std::vector<std::string> removed, inserted;
    for (const auto& n : shell32::ChangeNotifications(m->System())) {
        if (n.eventId == SHCNE_MEDIAREMOVED) removed.push_back(n.item1);
        if (n.eventId == SHCNE_MEDIAINSERTED) inserted.push_back(n.item1);
    }
    EXPECT_EQ(removed, std::vector<std::string>{"E:\\"});
    EXPECT_EQ(inserted, std::vector<std::string>{"E:\\"});
    ASSERT_TRUE(m->Shutdown(&error)) << error;
}

TEST(FormatCommand, PlanPrintsTheLayoutAndWritesNothing) {
    e2e::ScratchFolder folder;
    const std::string dir = Create(folder, {"--os", "xp", "--player", "msc", "--size-mb", "16", "--shipped"});
    Put(dir, "D:\\", folder.Path());
    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "--json", "format", "--plan"}, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["drives"].size(), 1u);
    const auto& d = j["drives"][0];
    EXPECT_EQ(d["drive"], "D:");
    EXPECT_EQ(d["layout"], "table");
    EXPECT_EQ(d["fatType"], "FAT12");
    EXPECT_EQ(d["start"], 41);
    EXPECT_EQ(d["sectorsPerFat"], 3);
    EXPECT_GT(d["clusters"].get<unsigned>(), 0u);
    const e2e::CommandRun text = e2e::Ola440({"-m", dir, "format", "D:", "--plan"});
    EXPECT_NE(text.out.find("D: table layout: start 41, FAT12, 3 sectors per FAT"), std::string::npos)
        << text.out;
    EXPECT_NE(List(dir, "D:").find("song.mp3"), std::string::npos);
}

TEST(FormatCommand, UsageErrorsAndPagesThePlayerCannotShow) {
    e2e::ScratchFolder msc, vendor;
    const std::string massStorage = Create(msc, {"--os", "xp", "--player", "msc", "--shipped"});
    const std::string vendorProtocol = Create(vendor, {"--os", "98", "--player", "vendor", "--shipped"});
    struct Case {
        const std::string* dir;
        std::vector<std::string> words;
        int exitCode;
    };
    const Case cases[] = {
        {&massStorage, {"--quick"}, 2},
        {&massStorage, {"--full"}, 2},
        {&massStorage, {"--disk", "--recovery"}, 2},
        {&massStorage, {"--disk", "--media", "card"}, 2},
        {&massStorage, {"--recovery", "--label", "X"}, 2},
        {&massStorage, {"--media", "floppy"}, 2},
        {&massStorage, {"EE:"}, 2},
        {&vendorProtocol, {"--label", "MUSIC"}, 2},
        {&vendorProtocol, {"--disk"}, 2},
        {&vendorProtocol, {"--quick", "--full"}, 2},
        {&vendorProtocol, {"--plan"}, 2},
        // A player drive puts the program on its Media Format page: the recovery page cannot be reached.
        {&massStorage, {"--recovery"}, 1},
        // Not a player's drive: the program does not list it, and nothing is formatted.
        {&massStorage, {"F:", "--disk"}, 1},
        {&vendorProtocol, {"F:"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"-m", *c.dir, "format"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const e2e::CommandRun r = e2e::Ola440(words);
        std::string line;
        for (auto& w : c.words) line += w + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.out;
    }
    // None of that touched the players.
    Put(massStorage, "D:\\", msc.Path());
    EXPECT_EQ(e2e::Ola440({"-m", massStorage, "format", "--recovery"}, true).exitCode, 1);
    EXPECT_NE(List(massStorage, "D:").find("song.mp3"), std::string::npos);
}

// Without administrator rights on XP neither formatter formats: the mass-storage one ends at start-up with
// its message, the vendor-protocol one says so and keeps Start disabled.
TEST(FormatCommand, StandardUserOnXpGetsTheAdministratorMessage) {
    for (const char* player : {"msc", "vendor"}) {
        SCOPED_TRACE(player);
        e2e::ScratchFolder folder;
        const std::string dir =
            Create(folder, {"--os", "xp", "--player", player, "--standard-user", "--shipped"});
        const e2e::CommandRun r = e2e::Ola440({"-m", dir, "--json", "format"}, true);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        ASSERT_TRUE(j.contains("messages")) << r.out;
        EXPECT_EQ(j["messages"][0], "Formatting requires administrator rights.");
        EXPECT_TRUE(j["phases"].empty()) << r.out;
    }
}

// A player held in recovery mode: the program loads the recovery firmware at start and formats on its
// Media Recovery page, the page it opens itself.
TEST(FormatCommand, RecoveryModePlayerFormatsOnTheMediaRecoveryPage) {
    e2e::ScratchFolder folder;
    const std::string dir = Create(folder, {"--os", "xp", "--player", "recovery", "--size-mb", "32"});
    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "--json", "format", "--media", "internal"}, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["program"], "KvUsbMscFormat.exe");
    const std::vector<std::string> phases = j["phases"];
    EXPECT_EQ(phases.front(), "Initializing");
    EXPECT_NE(std::find(phases.begin(), phases.end(), "Scanning blocks"), phases.end());
    EXPECT_EQ(phases.back(), "Complete");
}

// A media whose size is not known shows "No media" and keeps Start disabled: the library reports no size
// for the card slot, so "External0" cannot be formatted and nothing runs.
TEST(FormatCommand, MediaWithoutKnownSizeKeepsStartDisabled) {
    e2e::ScratchFolder folder;
    const std::string dir = Create(folder, {"--os", "xp", "--player", "recovery", "--size-mb", "16"});
    const e2e::CommandRun r = e2e::Ola440({"-m", dir, "--json", "format", "--media", "card"}, true);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["capacity"], "No media");
    EXPECT_EQ(j["message"], "Start is disabled in KvUsbMscFormat.exe (capacity: No media)");
    EXPECT_FALSE(j.contains("messages")) << "no format was started";
    EXPECT_TRUE(j["phases"].empty());
}

// A second formatter started with a drive hands it to the running one: an idle window switches to it, a
// window that formats says to wait; no second window opens.
TEST(FormatCommand, SecondFormatterSwitchesAnIdleWindowAndWaitsForAFormattingOne) {
    e2e::ScratchFolder folder;
    const std::string dir = Create(folder, {"--os", "xp", "--player", "msc", "--shipped"});
    AddSecondPlayer(dir);
    std::string error;
    auto m = machine::Machine::Boot(dir, &error);
    ASSERT_TRUE(m) << error;
    m->Settle(sim::Seconds(3));
    m->Call([&] {
        ui::Desktop d(m->System());
        auto start = [&](const std::string& arguments, DWORD* pid) {
            std::string line =
                std::string("\"") + machine::kDefaultInstallFolder + "\\KvUsbMscFormat.exe\" " + arguments;
            PROCESS_INFORMATION pi{};
            EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       nullptr, &pi));
            CloseHandle(pi.hThread);
            *pid = pi.dwProcessId;
            return pi.hProcess;
        };
        DWORD first = 0, second = 0;
        HANDLE running = start("", &first);
        ASSERT_TRUE(d.WaitForUser(first, sim::Seconds(30)));
        HWND sheet = d.Windows(first).back();
        HWND list = d.Control(sheet, 1004);
        ASSERT_EQ(d.State(list).text, "D:");
        HANDLE late = start("E:", &second);
        EXPECT_EQ(WaitForSingleObject(late, 10000), WAIT_OBJECT_0);
        CloseHandle(late);
        EXPECT_TRUE(d.Windows(second, false).empty());
        EXPECT_TRUE(d.WaitUntil([&] { return d.State(list).text == "E:"; }, sim::Seconds(5)));

        // Formatting E:, the window keeps its drive and says why.
        ASSERT_TRUE(d.Click(d.Control(sheet, IDOK)));
        HWND phase = d.Control(sheet, 1013);
        ASSERT_TRUE(d.WaitUntil([&] { return !d.State(phase).text.empty(); }, sim::Seconds(5)));
        late = start("D:", &second);
        ASSERT_TRUE(d.WaitUntil([&] { return !d.MessageBoxes(first).empty(); }, sim::Seconds(10)));
        HWND box = d.MessageBoxes(first).front();
        EXPECT_EQ(d.State(d.Control(box, 0xFFFF)).text, "Wait for the operation to complete.");
        d.Answer(box, IDOK);
        EXPECT_EQ(WaitForSingleObject(late, 10000), WAIT_OBJECT_0);
        CloseHandle(late);
        EXPECT_TRUE(d.WaitUntil([&] { return d.State(phase).text == "Complete"; }, sim::Seconds(120)));
        EXPECT_EQ(d.State(list).text, "E:");
        ASSERT_TRUE(d.WaitForUser(first, sim::Seconds(30)));
        d.Close(sheet);
        EXPECT_EQ(WaitForSingleObject(running, 15000), WAIT_OBJECT_0);
        CloseHandle(running);
    });
    ASSERT_TRUE(m->Shutdown(&error)) << error;
}

// The sheet's two pages and the vendor-protocol dialog as a person sees them, with a player behind each:
// every control of the templates is there, and drawn with its text.
TEST(FormatWindowsShown, EachWindowShowsEveryControlOfItsTemplate) {
    struct Case {
        const char* name;
        std::vector<std::string> create;
        const char* program;
        std::vector<int> controls;  // the template's, the window's own buttons with them
    };
    const Case cases[] = {
        {"media-format-page",
         {"--os", "xp", "--player", "msc", "--shipped"},
         "KvUsbMscFormat.exe",
         {1, 2, 1004, 1010, 1000, 1001, 1002, 1003, 1006, 1005, 1011, 1013, 1014}},
        {"media-recovery-page",
         {"--os", "xp", "--player", "recovery"},
         "KvUsbMscFormat.exe",
         {1, 2, 1017, 1016, 1019, 1018, 1021, 1020, 1023, 1022, 1024, 1025, 1026}},
        {"player-format-dialog",
         {"--os", "98", "--player", "vendor", "--shipped"},
         "KvMp3Format.exe",
         {1, 1004, 1010, 1000, 1001, 1002, 1003, 1006, 1005, 1007, 1008, 1011, 1012, 1013, 1014}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ScratchFolder folder;
        const std::string dir = Create(folder, c.create);
        std::string error;
        auto m = machine::Machine::Boot(dir, &error);
        ASSERT_TRUE(m) << error;
        m->Settle(sim::Seconds(3));
        m->Call([&] {
            ui::Desktop d(m->System());
            std::string line = std::string("\"") + machine::kDefaultInstallFolder + "\\" + c.program + "\"";
            PROCESS_INFORMATION pi{};
            ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                       nullptr, &pi));
            CloseHandle(pi.hThread);
            ASSERT_TRUE(d.WaitForUser(pi.dwProcessId, sim::Seconds(120)));
            const auto windows = d.Windows(pi.dwProcessId);
            ASSERT_FALSE(windows.empty());
            HWND window = windows.back();
            EXPECT_EQ(d.Title(window), "Format");
            for (int id : c.controls) EXPECT_NE(d.Control(window, id), nullptr) << id;
            // Each window opens ready: a known size and Start enabled.
            const int start = std::string(c.program) == "KvMp3Format.exe" ? 1012 : 1;
            EXPECT_TRUE(d.State(d.Control(window, start)).enabled);
            uitest::ExpectEveryTextDrawn(m->System(), d, window,
                                         folder.Path() / (std::string(c.name) + ".png"));
            d.Close(window);
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 15000), WAIT_OBJECT_0);
            CloseHandle(pi.hProcess);
        });
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }
}

}  // namespace
