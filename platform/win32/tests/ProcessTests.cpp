/*
 * Runs small programs written as lambdas on a simulated Windows machine and checks what the Win32
 * calls report about them. The fixture maps a host folder as drive C:, puts a stub file there for
 * each program and ties its file name to the lambda. The test bodies call the API themselves, as a
 * process of that machine, and programs hand back results through captured variables or exit
 * codes. Because WinExec and CreateProcess do not wait, a body has to sleep or wait on a handle
 * before it looks at those results. Tests that depend on the Windows flavour build their own
 * machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "FileSystem.h"
#include "TestSystem.h"
#include "windows.h"

namespace {

using win32::testing::TestSystem;

class Processes : public ::testing::Test {
protected:
    Processes() {
        std::filesystem::create_directories(t.folder / "c");
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
    }
    // A program needs both halves: the file, so that the path search finds it, and the
    // registration, which supplies the code to run. Only the bare file name is registered, so the
    // folder matters for the file alone.
    void InstallProgram(const std::string& hostRelative, win32::EntryPoint entry) {
        std::string relative = hostRelative;
        // The host's path class may not split at backslashes, and parent_path and filename below
        // need the folders apart.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        auto path = t.folder / "c" / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything can start it.
        std::ofstream(path) << "MZ";
        t.system.RegisterProgram(path.filename().string(), std::move(entry));
    }
    // Starts the program, waits for its end and returns its exit code.
    DWORD RunAndWait(const std::string& commandLine) {
        std::string line = commandLine;
        PROCESS_INFORMATION pi{};
        if (!CreateProcess(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
            // A failed start shows up as a value no test expects: file not found, error 2, gives
            // 0xDEAD0002.
            return 0xDEAD0000 | GetLastError();
        }
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        // The exit code has to be read while the process handle is still open.
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        return code;
    }
    TestSystem t;
};

bool gLingererWokeUp = false;
// Sleeps without end, so the flag can be set only if the thread is wrongly resumed when its
// process ends.
DWORD WINAPI Linger(LPVOID) {
    Sleep(INFINITE);
    gLingererWokeUp = true;
    return 0;
}

TEST_F(Processes, ExitCodeIsReturnedAndEveryThreadEnds) {
    // The flag is global and would keep its value if the test ran again in the same host process.
    gLingererWokeUp = false;
    HANDLE lingerer = nullptr;
    InstallProgram("worker.exe", [&](const std::string&) -> DWORD {
        lingerer = CreateThread(nullptr, 0, Linger, nullptr, 0, nullptr);
        Sleep(5);
        return 42;
    });
    EXPECT_EQ(RunAndWait("C:\\worker.exe"), 42u);
    EXPECT_FALSE(gLingererWokeUp);
    ASSERT_NE(lingerer, nullptr);
    Sleep(1);
    // The worker is the first process started after the test's own, and its id is 4 higher. It
    // never closed the thread handle, so a count of 0 shows that the end of the process emptied
    // its table.
    EXPECT_EQ(t.system.FindProcess(t.process->Id() + 4)->Handles().Count(), 0u);
}

// The second thread exits at 10 ms while the main one sleeps until 1000 ms, so the code must be 9
// and not the main thread's 1.
TEST_F(Processes, ExitProcessFromASecondThreadEndsTheMainOne) {
    bool mainResumed = false;
    InstallProgram("quitter.exe", [&](const std::string&) -> DWORD {
        CloseHandle(CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
            Sleep(10);
            ExitProcess(9);
            return 0;
        }, nullptr, 0, nullptr));
        Sleep(1000);
        mainResumed = true;
        return 1;
    });
    EXPECT_EQ(RunAndWait("quitter"), 9u);
    EXPECT_FALSE(mainResumed);
}

TEST_F(Processes, NamedMutexIsSeenByASecondProcess) {
    InstallProgram("first.exe", [](const std::string&) -> DWORD {
        HANDLE m = CreateMutex(nullptr, FALSE, "VOLA440 single instance");
        // CreateMutex gives a valid handle whether or not the mutex existed; only the last error
        // tells the two apart, so it is saved before another call can change it.
        DWORD e = GetLastError();
        Sleep(100);
        CloseHandle(m);
        return e;
    });
    InstallProgram("second.exe", [](const std::string&) -> DWORD {
        HANDLE m = CreateMutex(nullptr, FALSE, "vola440 SINGLE instance");
        DWORD e = GetLastError();
        CloseHandle(m);
        return e;
    });
    std::string first = "C:\\first.exe";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcess(nullptr, first.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    // Lets the first program create its mutex. It holds it for 100 ms, so the second program runs
    // well within that time.
    Sleep(10);
    EXPECT_EQ(RunAndWait("C:\\second.exe"), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts at 1 so that the 0 expected below must really have been written; it means that the
    // first program found no earlier mutex.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Once every handle is gone the name is free again.
    EXPECT_EQ(RunAndWait("C:\\second.exe"), 0u);
}

TEST_F(Processes, CommandLinesFollowTheWindowsRules) {
    std::string seenArgs, seenLine, ran;
    InstallProgram("Program Files\\Vantrel\\KvMp3Format.exe", [&](const std::string& args) -> DWORD {
        ran = "format";
        seenArgs = args;
        seenLine = GetCommandLine();
        return 0;
    });
    // This file makes the unquoted path ambiguous: the prefix "C:\Program" with ".exe" added names
    // it, so the second case below starts it and passes on the rest from "Files" as arguments.
    InstallProgram("Program.exe", [&](const std::string& args) -> DWORD {
        ran = "program";
        seenArgs = args;
        return 0;
    });
    struct Case {
        std::string line;
        std::string ran;
        std::string args;
    } cases[] = {
        {"\"C:\\Program Files\\Vantrel\\KvMp3Format.exe\" E:", "format", "E:"},
        {"C:\\Program Files\\Vantrel\\KvMp3Format.exe E:", "program", "Files\\Vantrel\\KvMp3Format.exe E:"},
        {"\"c:\\program files\\vantrel\\kvmp3format\"   -d E:", "format", "-d E:"},
    };
    for (auto& c : cases) {
        // Cleared for each case, so a program that did not start cannot pass with the name left by
        // the case before.
        ran.clear();
        EXPECT_GT(WinExec(c.line.c_str(), SW_SHOW), 31u) << c.line;
        Sleep(1);
        EXPECT_EQ(ran, c.ran) << c.line;
        EXPECT_EQ(seenArgs, c.args) << c.line;
    }
    // Only the format program records its full line, so this is the third case. The line keeps the
    // path as typed and all three blanks, while the arguments begin at the first character that is
    // not blank.
    EXPECT_EQ(seenLine, "\"c:\\program files\\vantrel\\kvmp3format\"   -d E:");
    EXPECT_LE(WinExec("C:\\nothere.exe", SW_SHOW), 31u);
    EXPECT_LE(WinExec("\"C:\\Program Files\\Vantrel\\Missing.exe\"", SW_SHOW), 31u);
}

// A bare program name is found in the flavour's own system and Windows folders, "C:\WINNT" on 2000.
TEST(ProgramSearch, BareNamesAreLookedForInTheFlavoursFolders) {
    struct Case {
        win32::OsFlavour os;
        const char* folder;
    };
    const Case cases[] = {
        {win32::OsFlavour::Win98, "WINDOWS/SYSTEM"},   {win32::OsFlavour::WinMe, "WINDOWS"},
        {win32::OsFlavour::Win2000, "WINNT/system32"}, {win32::OsFlavour::Win2000, "WINNT"},
        {win32::OsFlavour::WinXP, "WINDOWS/system32"},
    };
    // Each round has a fresh machine with tool.exe in just one folder, so a start proves that this
    // very folder was searched.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(win32::OsName(c.os)) + " " + c.folder);
        TestSystem t(c.os);
        std::filesystem::create_directories(t.folder / "c" / c.folder);
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
        std::ofstream(t.folder / "c" / c.folder / "tool.exe") << "MZ";
        bool ran = false;
        t.system.RegisterProgram("tool.exe", [&](const std::string&) -> DWORD {
            ran = true;
            return 0;
        });
        EXPECT_GT(WinExec("tool /q", SW_SHOW), 31u);
        Sleep(1);
        EXPECT_TRUE(ran);
    }
}

// The members have no initial values, so zeros found in them must come from the process's data
// area.
struct LibraryState {
    int opens;
    char buffer[16];
};

TEST_F(Processes, EachProcessHasItsOwnZeroedDataArea) {
    std::vector<int> seen;
    InstallProgram("user.exe", [&](const std::string&) -> DWORD {
        auto& st = win32::CurrentProcess()->Data<LibraryState>();
        seen.push_back(st.opens);
        st.opens += 5;
        auto* raw = static_cast<unsigned char*>(win32::CurrentProcess()->DataArea("KvMp3", 64));
        seen.push_back(raw[63]);
        raw[63] = 0xAA;
        return 0;
    });
    // Each run adds two entries to the list. If the area outlived its process, the second run
    // would see 5 and 0xAA instead of zeros.
    RunAndWait("user.exe");
    RunAndWait("C:\\user");
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(Processes, PageAllocationsAreZeroedAlignedAndFreed) {
    // 5000 bytes need more than one page of 4096, so the check of byte 4999 reaches into the
    // second page.
    auto* p = static_cast<unsigned char*>(VirtualAlloc(nullptr, 5000, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(p[4999], 0);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // The first release took the block from the process, so the same address must now be refused.
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(Version, EachFlavourReportsItsPlatformAndNumbers) {
    struct Row {
        win32::OsFlavour os;
        DWORD platform, major, minor;
    } rows[] = {
        {win32::OsFlavour::Win95, VER_PLATFORM_WIN32_WINDOWS, 4, 0},
        {win32::OsFlavour::Win98, VER_PLATFORM_WIN32_WINDOWS, 4, 10},
        {win32::OsFlavour::WinMe, VER_PLATFORM_WIN32_WINDOWS, 4, 90},
        {win32::OsFlavour::Win2000, VER_PLATFORM_WIN32_NT, 5, 0},
        {win32::OsFlavour::WinXP, VER_PLATFORM_WIN32_NT, 5, 1},
    };
    for (auto& r : rows) {
        TestSystem t(r.os);
        OSVERSIONINFO v{};
        // The size field is still 0 here, which must make the call fail; the same structure passes
        // once its size is set.
        EXPECT_FALSE(GetVersionEx(&v));
        v.dwOSVersionInfoSize = sizeof v;
        ASSERT_TRUE(GetVersionEx(&v));
        EXPECT_EQ(v.dwPlatformId, r.platform);
        EXPECT_EQ(v.dwMajorVersion, r.major);
        EXPECT_EQ(v.dwMinorVersion, r.minor);
    }
}

TEST(DebugChannel, OutputGoesToTheMachineLog) {
    TestSystem t;
    OutputDebugString("Smartmedia DCC Version: 2\n");
    OutputDebugString("EnumAndDestroyKeys\n");
    // The texts are joined just as they were sent: the line breaks come from the strings
    // themselves.
    EXPECT_EQ(t.system.DebugText(), "Smartmedia DCC Version: 2\nEnumAndDestroyKeys\n");
}

}  // namespace
