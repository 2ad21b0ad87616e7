#include <gtest/gtest.h>

#include <string>

#include "InstallParams.h"
#include "InstallTestWorld.h"
#include "InstalledSuite.h"
#include "Setup.h"

namespace {

using installtest::World;
using win32::OsFlavour;

// The file list setup keeps for the removal is only a text file: a line that names a file setup never put
// there does not make the removal delete it.
TEST(SetupRemoval, DeletesOnlyFilesWhereSetupPutThem) {
    for (OsFlavour os : {OsFlavour::Win98, OsFlavour::Win2000}) {
        SCOPED_TRACE(win32::OsName(os));
        World w(os);
        std::string error;
        ASSERT_TRUE(w.Call([&] { return machine::InstallSuite(w.M().System(), {}, &error); })) << error;
        const std::string windows = os == OsFlavour::Win2000 ? "C:\\WINNT" : "C:\\WINDOWS";
        const std::string foreign[] = {
            "C:\\keep.dat",
            windows + "\\system32\\drivers\\disk.sys",
            std::string(machine::kDefaultInstallFolder) + "\\..\\..\\keep.txt",
            std::string(machine::kDefaultUninstallFolder) + "x\\other.exe",
        };
        const std::string log = std::string(machine::kDefaultUninstallFolder) + "\\" + setup::kInstallLogName;
        std::string lines;
        w.Call([&] {
            HANDLE h = CreateFileA(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            char buffer[8192];
            DWORD got = 0;
            ReadFile(h, buffer, sizeof buffer, &got, nullptr);
            CloseHandle(h);
            lines.assign(buffer, got);
        });
        for (const std::string& f : foreign) {
            w.PutFile(f);
            lines += f + "\r\n";
        }
        w.PutFile(log, lines);
        const std::string installed = std::string(machine::kDefaultInstallFolder) + "\\KvMp3.dll";
        ASSERT_TRUE(w.Exists(installed));

        DWORD exitCode = 1;
        const std::string command = "\"" + std::string(machine::kDefaultUninstallFolder) + "\\" +
                                    setup::kSetupFileName + "\" /remove";
        ASSERT_TRUE(w.Call([&] { return machine::RunAndWait(command, &exitCode, &error); })) << error;
        EXPECT_EQ(exitCode, setup::kSetupDone);
        EXPECT_FALSE(w.Exists(installed));
        EXPECT_FALSE(w.Exists(log));
        for (const std::string& f : foreign) EXPECT_TRUE(w.Exists(f)) << f;
    }
}

}  // namespace
