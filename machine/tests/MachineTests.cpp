/*
 * Boots machines in temporary host folders and checks what survives a restart, how the description
 * is read or refused, and how a program is run. Code that acts inside a machine goes through
 * Machine::Call or a registered program, while the tests reach the same files from outside through
 * the host folder, where "c" is drive C:.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "Machine.h"
#include "Player.h"

namespace {

namespace fs = std::filesystem;

// Only names a folder; creating it is left to the boot or to Machine::Create.
fs::path TempFolder() {
    std::random_device rd;
    auto p = fs::temp_directory_path() / ("vola-machine-" + std::to_string(rd()));
    return p;
}

struct Folder {
    fs::path path = TempFolder();
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(Machine, BootCreatesADescribedFolderAndKeepsTheRegistry) {
    Folder f;
    std::string error;
    {
        // The inner scope destroys the first machine, so the second boot can take its values only
        // from the folder.
        auto m = machine::Machine::Boot(f.path, &error);
        ASSERT_TRUE(m) << error;
        EXPECT_TRUE(fs::exists(f.path / "machine.json"));
        m->Call([] {
            HKEY key;
            ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vantrel", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr),
                      ERROR_SUCCESS);
            DWORD v = 2048;
            RegSetValueExA(key, "TotalKiloBytesReserved", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
            RegCloseKey(key);
            HANDLE h = CreateFileA("C:\\boot.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD n = 0;
            WriteFile(h, "x", 1, &n, nullptr);
            CloseHandle(h);
        });
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }
    EXPECT_TRUE(fs::exists(f.path / "c" / "boot.ini"));
    auto m = machine::Machine::Boot(f.path, &error);
    ASSERT_TRUE(m) << error;
    DWORD v = 0, size = sizeof v;
    LONG r = m->Call([&] {
        HKEY key;
        // The key was created as "SOFTWARE\\Vantrel"; opening it in lower case checks that names
        // ignore case. Both returns must have one type for the lambda's result to be deduced,
        // hence -1L and the cast to long.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\vantrel", 0, KEY_READ, &key) != ERROR_SUCCESS) return -1L;
        LONG q = RegQueryValueExA(key, "TotalKiloBytesReserved", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        RegCloseKey(key);
        return static_cast<long>(q);
    });
    EXPECT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(v, 2048u);
}

TEST(Machine, DescriptionSelectsTheOsAndRejectsNonsense) {
    Folder f;
    std::string error;
    machine::MachineDescription d;
    d.os = win32::OsFlavour::Win98;
    // The inner pair of settings becomes one JSON object, so the list holds a single player.
    d.players = nlohmann::json::array({{{"chip", 3410}, {"personality", "massStorage"}}});
    d.extra["notes"] = "kept as written";
    ASSERT_TRUE(machine::Machine::Create(f.path, d, &error)) << error;
    {
        auto m = machine::Machine::Boot(f.path, &error);
        ASSERT_TRUE(m) << error;
        EXPECT_EQ(m->System().Os(), win32::OsFlavour::Win98);
        EXPECT_EQ(m->Description().extra["notes"], "kept as written");
        ASSERT_EQ(m->PlayerCount(), 1u);
        ASSERT_NE(m->Player(0), nullptr);
        EXPECT_TRUE(m->Player(0)->Powered());
    }
    // The player's flash is kept beside the description.
    EXPECT_TRUE(fs::exists(f.path / "player0.nand"));
    // The temporary stream closes at the end of the statement, so the text is on disk before Boot
    // reads it. Each such write replaces the whole file.
    std::ofstream(f.path / "machine.json") << R"({"players": [{"chip": 3300}]})";
    EXPECT_FALSE(machine::Machine::Boot(f.path, &error));
    EXPECT_NE(error.find("player 0"), std::string::npos) << error;
    std::ofstream(f.path / "machine.json") << R"({"os": "vista"})";
    EXPECT_FALSE(machine::Machine::Boot(f.path, &error));
    EXPECT_NE(error.find("\"os\" must be one of"), std::string::npos) << error;
    std::ofstream(f.path / "machine.json") << "{nope";
    EXPECT_FALSE(machine::Machine::Boot(f.path, &error));
    EXPECT_NE(error.find("not valid JSON"), std::string::npos) << error;
}

TEST(Machine, RunsARegisteredProgramAndReportsItsExitCode) {
    Folder f;
    std::string error;
    auto m = machine::Machine::Boot(f.path, &error);
    ASSERT_TRUE(m) << error;
    // The file only has to exist on the drive; what runs is the function registered under its
    // name.
    std::ofstream(f.path / "c" / "hello.exe") << "MZ";
    std::string seen;
    m->System().RegisterProgram("hello.exe", [&](const std::string& args) -> DWORD {
        seen = args;
        // Keeps the program alive for a while, so RunProgram gets exit code 3 only if it really
        // waits.
        Sleep(5000);
        return 3;
    });
    DWORD code = 0;
    ASSERT_TRUE(m->RunProgram("C:\\hello.exe /x", &code, &error)) << error;
    EXPECT_EQ(code, 3u);
    // The program receives the arguments without its own path: "C:\\hello.exe /x" arrives as "/x".
    EXPECT_EQ(seen, "/x");
    EXPECT_FALSE(m->RunProgram("C:\\absent.exe", &code, &error));
}

}  // namespace
