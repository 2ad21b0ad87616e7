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

// Setup of a later version over an earlier one replaces the earlier INF copies in the store.
TEST(SetupInstall, AnUpgradeReplacesTheOlderInfCopy) {
    World w;
    std::string error;
    ASSERT_TRUE(w.Call([&] { return machine::InstallSuite(w.M().System(), {}, &error); })) << error;
    std::string media;
    ASSERT_TRUE(w.Call([&] {
        return machine::PlaceSetupMedia(firmware::kDefaultFirmwareVersion,
                                        firmware::kDefaultFirmwareKiloBytes, &media, &error);
    })) << error;
    const std::string newer = "[Version]\r\nSignature=\"$Windows NT$\"\r\nDriverVer=06/01/2004,1.1.0.0\r\n";
    w.PutFile(media + "\\" + setup::kDriverSubfolder + "\\vola440.inf", newer);
    DWORD exitCode = 1;
    ASSERT_TRUE(w.Call([&] {
        return machine::RunAndWait("\"" + media + "\\" + setup::kSetupFileName + "\" /install", &exitCode,
                                   &error);
    })) << error;
    EXPECT_EQ(exitCode, setup::kSetupDone);
    std::string copy;
    w.Call([&] {
        HANDLE h =
            CreateFileA("C:\\WINDOWS\\INF\\oem0.inf", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        char buffer[4096];
        DWORD got = 0;
        ReadFile(h, buffer, sizeof buffer, &got, nullptr);
        CloseHandle(h);
        copy.assign(buffer, got);
    });
    EXPECT_EQ(copy, newer);
    EXPECT_FALSE(w.Exists("C:\\WINDOWS\\INF\\oem2.inf"));
    EXPECT_TRUE(
        w.Logged("setup: UpdateInf(\"C:\\Program Files\\Vantrel\\VRZ-OLA 440\\Setup\\drivers\", "
                 "\"vola440.inf\") = 0\n"));
}

}  // namespace
