/*
 * Exercises the module calls of the emulated Win32 layer: loading by name or path, reference
 * counting, export lookup, and string and dialog resources. The fixture mounts a host folder as
 * drive C and registers one module, WNASPI32.DLL, whose entry function counts attaches and
 * detaches in per-process data. The tests then go through the ordinary Win32 functions and read
 * those counts back from t.process. A last case registers a program image and starts it as a
 * second process, because a null instance means the calling process's own image.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "FileSystem.h"
#include "Module.h"
#include "TestSystem.h"
#include "windows.h"

namespace {

using win32::testing::TestSystem;

int WINAPI AddOne(int v) { return v + 1; }

// The attach count of the module below, per process (its data segment).
struct AttachCounts {
    int attached = 0;
    int detached = 0;
};

class Modules : public ::testing::Test {
  protected:
    Modules() {
        std::filesystem::create_directories(t.folder / "c");
        t.system.MountDrive('C', std::make_shared<win32::HostFolderDrive>(t.folder / "c"));
        win32::ModuleImage aspi;
        aspi.fileName = "WNASPI32.DLL";
        aspi.folder = "C:\\WINDOWS\\SYSTEM32";
        aspi.exports["AddOne"] = win32::ExportOf(&AddOne);
        aspi.resources.strings[111] = "Format";
        // Any reason other than DLL_PROCESS_ATTACH adds to detached. A thread notice would
        // therefore show up there too, and the later check for exactly one detach also proves that
        // none was delivered.
        aspi.dllMain = [](HMODULE, DWORD reason) -> BOOL {
            auto& c = win32::CurrentProcess()->Data<AttachCounts>();
            (reason == DLL_PROCESS_ATTACH ? c.attached : c.detached)++;
            return TRUE;
        };
        win32::RegisterModule(t.system, std::move(aspi));
    }
    TestSystem t;
};

TEST_F(Modules, LoadFindCallAndFree) {
    HMODULE m = LoadLibraryA("wnaspi32.dll");
    ASSERT_NE(m, nullptr);
    // The path has no extension, so .dll is added before the match. The entry function does not
    // run again for this load, which is why attached is still 1 below.
    EXPECT_EQ(LoadLibraryA("C:\\WINDOWS\\SYSTEM32\\WNASPI32"), m);  // same module, count 2
    EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), m);
    auto add = win32::ProcAs<int WINAPI(int)>(GetProcAddress(m, "AddOne"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(41), 42);
    EXPECT_EQ(t.process->Data<AttachCounts>().attached, 1);
    // The count goes from 2 to 1 here and the name can still be found. The second FreeLibrary
    // takes it to 0, which runs the detach and drops the name.
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), m);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(t.process->Data<AttachCounts>().detached, 1);
    EXPECT_EQ(GetModuleHandleA("WNASPI32.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Modules, FailuresAsWindowsReportsThem) {
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"kvjuke.dll", ERROR_MOD_NOT_FOUND},              // the machine lacks it
        {"C:\\Temp\\WNASPI32.DLL", ERROR_MOD_NOT_FOUND},  // not in that folder
        {"WNASPI32.", ERROR_MOD_NOT_FOUND},               // "no extension": no .dll added
        {"", ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        // Cleared for each case, because neighbouring cases expect the same code and a leftover
        // error would otherwise pass as a fresh one.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    HMODULE m = LoadLibraryA("WNASPI32.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(GetProcAddress(m, "addone"), nullptr);  // names are exact
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // An ordinal travels in the pointer itself, so the lookup must not read it as a string. The
    // module exports by name only, so ordinal 1 finds nothing.
    EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(1)), nullptr);
    win32::UnregisterModule(t.system, "WNASPI32.DLL");
    // A process that holds the module keeps it.
    EXPECT_NE(GetProcAddress(m, "AddOne"), nullptr);
    EXPECT_EQ(LoadLibraryA("WNASPI32.DLL"), nullptr);
}

TEST_F(Modules, StringTableOfAModuleAndOfTheProgram) {
    HMODULE m = LoadLibraryA("WNASPI32.DLL");
    char buffer[16];
    EXPECT_EQ(LoadStringA(m, 111, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "Format");
    EXPECT_EQ(LoadStringA(m, 111, buffer, 4), 3);  // cut to the buffer
    EXPECT_STREQ(buffer, "For");
    // A missing string still writes to the buffer: it held "For" from the call above and must now
    // be empty.
    EXPECT_EQ(LoadStringA(m, 112, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    // A program image's own table is reached through a null instance, in its own process.
    win32::ModuleImage exe;
    exe.fileName = "hello.exe";
    exe.resources.strings[101] = "About Format";
    exe.resources.dialogs[220].caption = "Format";
    std::string seen;
    bool dialogFound = false;
    // The lambda writes to locals of this test by reference, so they may be read only after the
    // wait below. Exit code 7 says that the null name and HELLO.EXE gave the same module.
    exe.program = [&](const std::string&) -> DWORD {
        char text[32];
        LoadStringA(nullptr, 101, text, sizeof text);
        seen = text;
        dialogFound = win32::FindDialogTemplate(nullptr, MAKEINTRESOURCEA(220)) != nullptr;
        return GetModuleHandleA(nullptr) == GetModuleHandleA("HELLO.EXE") ? 7 : 8;
    };
    win32::RegisterModule(t.system, std::move(exe));
    std::ofstream(t.folder / "c" / "hello.exe") << "MZ";
    char line[] = "C:\\hello.exe";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(seen, "About Format");
    EXPECT_TRUE(dialogFound);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // The host process has no program image of its own.
    EXPECT_EQ(LoadStringA(nullptr, 101, buffer, sizeof buffer), 0);
}

}  // namespace
