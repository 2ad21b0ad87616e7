#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Headless.h"
#include "InstallParams.h"
#include "InstallTestWorld.h"
#include "Module.h"
#include "Setup.h"

namespace {

using installtest::World;
using win32::RegistryRoot;

struct Box {
    std::string caption, text;
};
struct Outcome {
    DWORD exitCode = STILL_ACTIVE;
    std::vector<Box> boxes;
};

// Starts Uninstaller.exe as the Start menu does and answers its box.
Outcome RunUninstaller(World& w) {
    w.PutFile("C:\\Menu\\Uninstaller.exe");
    return w.Call([&] {
        Outcome o;
        std::string line = "\"C:\\Menu\\Uninstaller.exe\"";
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
        ui::Desktop desktop(w.M().System());
        for (;;) {
            GetExitCodeProcess(pi.hProcess, &o.exitCode);
            if (o.exitCode != STILL_ACTIVE) break;
            for (HWND box : desktop.MessageBoxes(pi.dwProcessId)) {
                o.boxes.push_back({desktop.Title(box), desktop.State(desktop.Control(box, 0xFFFF)).text});
                desktop.Answer(box, IDOK);
            }
            w.M().Scheduler().Sleep(sim::Milliseconds(20));
        }
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        // What the uninstaller started runs on a little.
        w.M().Scheduler().Sleep(sim::Milliseconds(200));
        return o;
    });
}

// Programs that note how they were started instead of doing anything.
struct Started {
    std::vector<std::string> programs;
};
void RegisterRecorder(World& w, const std::string& fileName, std::shared_ptr<Started> started) {
    win32::ModuleImage image;
    image.fileName = fileName;
    image.program = [started, fileName](const std::string&) -> DWORD {
        started->programs.push_back(fileName);
        return 0;
    };
    win32::RegisterModule(w.M().System(), std::move(image));
}

void SetFolder(World& w, const std::string& folder) {
    w.Reg().SetString(RegistryRoot::LocalMachine, kParamsKeyPath, kUninstallFolderValue, folder);
}

TEST(Uninstaller, StartsSetupFromTheUninstallFolder) {
    struct Case {
        const char* folder;
        const char* setupFile;
    };
    const Case cases[] = {
        {"C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup",
         "C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup\\setup.exe"},
        // A folder that already ends with a backslash gives two, which the system accepts.
        {"C:\\Program Files\\Vantrel\\Setup\\", "C:\\Program Files\\Vantrel\\Setup\\setup.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        World w;
        auto started = std::make_shared<Started>();
        RegisterRecorder(w, setup::kSetupFileName, started);
        RegisterRecorder(w, "Program.exe", started);
        w.PutFile("C:\\Program.exe");
        w.PutFile(c.setupFile);
        SetFolder(w, c.folder);
        Outcome o = RunUninstaller(w);
        EXPECT_EQ(o.exitCode, 0u);
        EXPECT_TRUE(o.boxes.empty());
        EXPECT_EQ(started->programs, std::vector<std::string>{setup::kSetupFileName});
    }
}

TEST(Uninstaller, WarnsAndEndsWithTheReason) {
    struct Case {
        const char* what;
        const char* folder;  // null: no value
        DWORD exitCode;
    };
    const std::string tooLong = "C:\\" + std::string(300, 'x');
    const Case cases[] = {
        {"no value", nullptr, 2},
        {"an empty folder", "", 2},
        {"a folder longer than the buffer", tooLong.c_str(), 2},
        // A quote would end the program's name and hand the rest over as its arguments.
        {"a folder with a quote", "C:\\Program\" C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup", 2},
        {"no setup program in the folder", "C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        auto started = std::make_shared<Started>();
        RegisterRecorder(w, setup::kSetupFileName, started);
        RegisterRecorder(w, "Program.exe", started);
        // An unquoted command line would start this instead.
        w.PutFile("C:\\Program.exe");
        if (c.folder) SetFolder(w, c.folder);
        Outcome o = RunUninstaller(w);
        EXPECT_EQ(o.exitCode, c.exitCode);
        ASSERT_EQ(o.boxes.size(), 1u);
        EXPECT_EQ(o.boxes[0].caption, "VRZ-OLA 440 Uninstaller");
        EXPECT_EQ(o.boxes[0].text, "Uninstaller cannot be launched");
        EXPECT_TRUE(started->programs.empty());
    }
}

TEST(Uninstaller, AFolderValueThatIsNoStringIsNoFolder) {
    World w;
    auto started = std::make_shared<Started>();
    RegisterRecorder(w, setup::kSetupFileName, started);
    w.PutFile("C:\\Setup\\setup.exe");
    // "C:\Setup" as bytes of a binary value.
    const std::string folder = "C:\\Setup";
    w.Reg().SetBinary(RegistryRoot::LocalMachine, kParamsKeyPath, kUninstallFolderValue,
                      std::vector<uint8_t>(folder.begin(), folder.end()));
    Outcome o = RunUninstaller(w);
    EXPECT_EQ(o.exitCode, 2u);
    EXPECT_EQ(o.boxes.size(), 1u);
    EXPECT_TRUE(started->programs.empty());
}

TEST(Uninstaller, MissingStringsFallBackToTheBuiltInTexts) {
    struct Case {
        UINT missing;
        const char* caption;
        const char* text;
    };
    const Case cases[] = {
        {1, "VRZ-OLA 440 Uninstaller", "Uninstaller cannot be launched"},
        {2, "Uninstaller", "Uninstaller cannot be launched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        World w;
        win32::ModuleImage image = setup::UninstallerImage("");
        image.resources.strings.erase(c.missing);
        win32::RegisterModule(w.M().System(), std::move(image));
        Outcome o = RunUninstaller(w);
        EXPECT_EQ(o.exitCode, 2u);
        ASSERT_EQ(o.boxes.size(), 1u);
        EXPECT_EQ(o.boxes[0].caption, c.caption);
        EXPECT_EQ(o.boxes[0].text, c.text);
    }
}

}  // namespace
