// The updaters' windows on booted machines: the set-up's refusals through the update command, closing the
// window while the worker runs, and the windows drawn offscreen by the Qt back end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "FormatCommand.h"
#include "Headless.h"
#include "InstalledSuite.h"
#include "RecoveryLoad.h"
#include "UiScreens.h"
#include "UpdateCommands.h"

namespace {

namespace fs = std::filesystem;

constexpr char kNotConnected[] =
    "A search of USB devices indicates that the\n\n            Vantrel VRZ-OLA 440 Mini-MP3-Player\n\nis not "
    "connected to the system.  Please ensure that the device\nis powered on, and properly connected to a USB "
    "port.";

struct CommandOutput {
    int exitCode = -1;
    std::string out, err;
};

CommandOutput UpdateOn(machine::Machine& m) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CommandOutput r;
    r.exitCode = cli::Update(m, cli::UpdateOptions{cli::kUpdateFull, {}}, false);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Players whose flash boots the player's own firmware, as after a full update.
std::unique_ptr<machine::Machine> BootWithPlayers(const fs::path& folder, win32::OsFlavour os,
                                                  const char* personality, int players) {
    const std::string image = e2e::WriteBootableFlash(folder, 4);
    machine::MachineDescription d;
    d.os = os;
    for (int i = 0; i < players; ++i) {
        const std::string name = "player" + std::to_string(i) + ".nand";
        if (i) fs::copy_file(folder / image, folder / name, fs::copy_options::overwrite_existing);
        d.players.push_back({{"personality", personality}, {"sizeCode", 4}, {"flashImage", name}});
    }
    std::string error;
    if (!machine::Machine::Create(folder, d, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto m = machine::Machine::Boot(folder, &error);
    if (!m) ADD_FAILURE() << error;
    return m;
}

// Two players, or none: the set-up's message, Start stays disabled and the command fails with it.
TEST(UpdaterSetUp, OnlyOnePlayerIsUpdated) {
    struct Case {
        const char* name;
        win32::OsFlavour os;
        const char* personality;
        int players;
        bool unplug;
        const char* message;
    } cases[] = {
        {"xp, two mass-storage players", win32::OsFlavour::WinXP, "massStorage", 2, false,
         "This application works with only one device."},
        {"98, two vendor-protocol players", win32::OsFlavour::Win98, "vendor", 2, false,
         "This application works with only one device"},
        {"98, the player unplugged", win32::OsFlavour::Win98, "vendor", 1, true, kNotConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ScratchFolder folder;
        auto m = BootWithPlayers(folder.Path(), c.os, c.personality, c.players);
        ASSERT_TRUE(m);
        if (c.unplug) m->UnplugPlayer(0);
        const CommandOutput r = UpdateOn(*m);
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_NE(r.out.find(nlohmann::json(c.message).dump()), std::string::npos) << r.out;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n', r.err.find(c.message) + std::strlen(c.message))),
                  "ola440: " + std::string(c.message))
            << r.err;
        EXPECT_EQ(r.out.find("> click 1012"), std::string::npos) << "Start was enabled\n" << r.out;
    }
}

// One updater process on the machine, driven through the headless back end.
class UpdaterWindow {
  public:
    UpdaterWindow(machine::Machine& m, const std::string& program) : m_(m), d_(m.System()) {
        std::string line = "\"" + std::string(machine::kDefaultInstallFolder) + "\\" + program + "\"";
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
    }
    ~UpdaterWindow() {
        if (process_) CloseHandle(process_);
    }
    ui::Desktop& Desktop() { return d_; }
    DWORD Pid() const { return pid_; }

    // The main window, once the recovery window and the set-up's messages are through (each box OK).
    HWND Main() {
        HWND main = nullptr;
        d_.WaitUntil(
            [&] {
                for (HWND box : d_.MessageBoxes(pid_)) d_.Answer(box, IDOK);
                main = Find(1012);
                return main && d_.WaitsForUser(pid_) && d_.MessageBoxes(pid_).empty();
            },
            sim::Seconds(600), sim::Milliseconds(100));
        return main;
    }
    // The window of this process that has a control of that number.
    HWND Find(int control) const {
        for (HWND w : d_.Windows(pid_)) {
            if (d_.Control(w, control)) return w;
        }
        return nullptr;
    }
    std::string Text(HWND w, int id) const { return d_.State(d_.Control(w, id)).text; }
    bool Enabled(HWND w, int id) const { return d_.State(d_.Control(w, id)).enabled; }
    // Waits for one message box and answers it.
    std::string Answer(int result) {
        std::string text;
        EXPECT_TRUE(d_.WaitUntil([&] { return !d_.MessageBoxes(pid_).empty(); }, sim::Seconds(30)));
        auto boxes = d_.MessageBoxes(pid_);
        if (boxes.empty()) return text;
        text = d_.State(d_.Control(boxes.front(), 0xFFFF)).text;
        d_.Answer(boxes.front(), result);
        d_.WaitUntil([&] { return d_.MessageBoxes(pid_).empty(); }, sim::Seconds(5));
        return text;
    }
    bool Ends() { return WaitForSingleObject(process_, 20000) == WAIT_OBJECT_0; }

  private:
    machine::Machine& m_;
    ui::Desktop d_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// No to the not-a-boot-media question on 98: the quick download's failure, and the player's settings file,
// which only a written update may delete, stays.
TEST(UpdaterSetUp, NoToTheBootMediaQuestionDeletesNothing) {
    e2e::ScratchFolder folder;
    auto m = e2e::BootMachine(folder.Path(), win32::OsFlavour::Win98,
                              {{"personality", "vendor"}, {"sizeCode", 4}});
    ASSERT_TRUE(m);
    testing::internal::CaptureStdout();
    const int formatted = cli::FormatWithProgram(*m, false);  // a FAT volume, no boot area
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(formatted, 0);
    std::string settings;
    m->Call([&] {
        const DWORD drives = GetLogicalDrives();
        for (char letter = 'D'; letter <= 'Z' && settings.empty(); ++letter) {
            if (drives & (1u << (letter - 'A'))) settings = std::string(1, letter) + ":\\settings.dat";
        }
        ASSERT_FALSE(settings.empty());
        HANDLE h = CreateFileA(settings.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(h, "volume=4", 8, &n, nullptr);
        CloseHandle(h);
    });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = cli::Update(*m, cli::UpdateOptions{cli::kUpdateQuick, {}}, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("This is not a boot smartmedia"), std::string::npos) << out;
    EXPECT_EQ(err, "ola440: Quick download failed, uncheck the quick download option.\n");
    m->Call([&] { EXPECT_NE(GetFileAttributesA(settings.c_str()), INVALID_FILE_ATTRIBUTES) << settings; });
}

// On XP the library counts a vendor-protocol player that runs its recovery firmware, but no drive finder
// finds a drive of it: there is no slot for the worker to use, and Start stays disabled.
TEST(UpdaterWindows, StartNeedsTheDeviceTheWorkerUses) {
    e2e::ScratchFolder folder;
    auto m = e2e::BootMachine(folder.Path(), win32::OsFlavour::WinXP,
                              {{"personality", "vendor"}, {"sizeCode", 4}});
    ASSERT_TRUE(m);
    m->Call([&] {
        {
            // A blank player: the recovery download, after which the updater asks to be started again.
            UpdaterWindow first(*m, "KvMp3Upgrade.exe");
            EXPECT_EQ(first.Answer(IDOK),
                      "Please start the firmware update utility again to perform a firmware update.");
            EXPECT_TRUE(first.Ends());
        }
        ui::Desktop d(m->System());
        ASSERT_TRUE(d.WaitUntil([] { return NormalDriverAnswers(); }, sim::Seconds(300), sim::Seconds(1)));
        UpdaterWindow u(*m, "KvMp3Upgrade.exe");
        HWND main = u.Main();
        ASSERT_NE(main, nullptr);
        EXPECT_FALSE(u.Enabled(main, 1012));
        u.Desktop().Close(main);
        EXPECT_TRUE(u.Ends());
    });
}

// Closing the window while the worker runs shows the updater's text and keeps the window; the update goes
// on to "Complete", after which the window closes.
TEST(UpdaterWindows, ClosingWhileTheWorkerRunsIsRefused) {
    struct Case {
        win32::OsFlavour os;
        const char* personality;
        const char* program;
        const char* text;
    } cases[] = {
        {win32::OsFlavour::WinXP, "massStorage", "KvUsbMscUpgrade.exe", "Wait for the operation to complete"},
        {win32::OsFlavour::Win98, "vendor", "KvMp3Upgrade.exe", "Wait for the operation to complete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        e2e::ScratchFolder folder;
        auto m = BootWithPlayers(folder.Path(), c.os, c.personality, 1);
        ASSERT_TRUE(m);
        if (c.os == win32::OsFlavour::WinXP) {
            // The mass-storage updater starts from recovery mode.
            player::Player* p = m->Player(0);
            m->Call([&] { p->SetPlayHeld(true); });
            m->UnplugPlayer(0);
            std::string error;
            ASSERT_TRUE(m->PlugPlayer(0, &error)) << error;
            m->Call([&] { p->SetPlayHeld(false); });
        }
        m->Call([&] {
            UpdaterWindow u(*m, c.program);
            ui::Desktop& d = u.Desktop();
            HWND main = u.Main();
            ASSERT_NE(main, nullptr);
            ASSERT_TRUE(u.Enabled(main, 1012));
            d.SetCheck(d.Control(main, 1008), false);
            EXPECT_NE(u.Answer(IDOK).find("erase all file"), std::string::npos);
            d.Click(d.Control(main, 1012));
            ASSERT_TRUE(d.WaitUntil([&] { return !u.Enabled(main, 1); }, sim::Seconds(5)));
            d.Close(main);
            EXPECT_EQ(u.Answer(IDOK), c.text);
            EXPECT_TRUE(IsWindow(main));
            EXPECT_TRUE(d.WaitUntil([&] { return u.Text(main, 1013) == "Complete" && u.Enabled(main, 1); },
                                    sim::Seconds(120)));
            d.Close(main);
            EXPECT_TRUE(u.Ends());
        });
    }
}

// The windows drawn offscreen through the Qt back end: every control's text is on the picture.
TEST(UpdaterWindows, ScreenshotsShowEveryControlWithItsText) {
    if (!ui::HaveQt()) GTEST_SKIP() << "no Qt back end in this build";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    e2e::ScratchFolder folder;
    auto m = e2e::BootMachine(folder.Path(), win32::OsFlavour::WinXP,
                              {{"chip", 3410}, {"personality", "massStorage"}, {"sizeCode", 4}});
    ASSERT_TRUE(m);
    m->Call([&] {
        UpdaterWindow u(*m, "KvUsbMscUpgrade.exe");
        ui::Desktop& d = u.Desktop();
        HWND main = u.Main();  // a blank player: the recovery window first
        ASSERT_NE(main, nullptr);
        auto shoot = [&](HWND w, const char* name, const std::vector<std::string>& expected) {
            SCOPED_TRACE(name);
            std::vector<std::string> texts;
            std::string error;
            ASSERT_TRUE(ui::SaveScreenshot(m->System(), w, (folder.Path() / name).string(), &error, &texts))
                << error;
            EXPECT_TRUE(fs::file_size(folder.Path() / name) > 0);
            for (const auto& text : expected)
                EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
        };
        shoot(main, "main.png",
              {"Update", "Version", "Current firmware version", "No version available",
               "Upgrade firmware version", "  1.020", "Show details", "Download options", "Quick download",
               "Start", "Close"});

        d.Click(d.Control(main, 1017));
        HWND details = nullptr;
        ASSERT_TRUE(d.WaitUntil(
            [&] { return (details = u.Find(1039)) != nullptr && d.WaitsForUser(u.Pid()); }, sim::Seconds(5)));
        shoot(details, "details.png",
              {"Firmware Version Details", "Current version", "Upgrade version", "Boot Manager", "Player",
               "USB MSC", "Resource", "Recovery", "  0.000", "  3.001", "OK"});
        d.Close(details);
        ASSERT_TRUE(d.WaitUntil([&] { return u.Find(1039) == nullptr; }, sim::Seconds(5)));

        d.SysCommand(main, 16);
        HWND about = nullptr;
        ASSERT_TRUE(d.WaitUntil(
            [&] {
                for (HWND w : d.Windows(u.Pid())) {
                    if (d.Title(w) == "About Update") about = w;
                }
                return about != nullptr;
            },
            sim::Seconds(5)));
        shoot(about, "about.png", {"About Update", "Update Version 1.84.3.139", "OK"});
        d.Close(about);
        ASSERT_TRUE(d.WaitUntil([&] { return !IsWindow(about); }, sim::Seconds(5)));
        d.Close(main);
        EXPECT_TRUE(u.Ends());
    });
}

}  // namespace
