// The FAT volume on a mass-storage player, checked both ways after the machine's run: a long workload
// through the Win32 calls is exactly what mtools and fsck.fat find in the exported flash, and files mtools
// wrote into an exported volume, put back through the volume's raw sectors, read back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "FatWorkload.h"
#include "FlashImage.h"
#include "HostTools.h"
#include "KvMp3.h"
#include "winioctl.h"

namespace {

namespace fs = std::filesystem;

// A machine with a bootable player whose volume the formatter has just laid down: by default a mass-storage
// player on XP (its own translation serves the drive), or a vendor-protocol one (the miniport serves it).
std::unique_ptr<machine::Machine> FormattedPlayer(const fs::path& folder, uint32_t sizeCode,
                                                  win32::OsFlavour os = win32::OsFlavour::WinXP,
                                                  const char* personality = "massStorage") {
    // The flash image has to exist before the boot, because the player's settings name it by path.
    const std::string image = e2e::WriteBootableFlash(folder, sizeCode);
    auto m = e2e::BootMachine(
        folder, os,
        {{"chip", 3410}, {"personality", personality}, {"sizeCode", sizeCode}, {"flashImage", image}});
    if (!m) return nullptr;
    // ASSERT needs a function returning void, so the failure is recorded by hand and null is
    // returned; callers must test the pointer before using it.
    if (e2e::RunFormatter(*m, true).status != PROGRAM_MEDIA_OK) {
        ADD_FAILURE() << "the quick format failed";
        return nullptr;
    }
    m->Settle();
    return m;
}

std::string PlayerRoot(machine::Machine& m) {
    DWORD drives = m.Call([] { return GetLogicalDrives(); });
    // Bit 0 of the mask stands for A:, so the search starts at D: and takes the lowest letter set.
    // A mask of 0x0C, for C: and D:, gives "D:\". With nothing beyond C: the result is an empty
    // string.
    for (int i = 3; i < 26; ++i) {
        if (drives & (1u << i)) return std::string(1, static_cast<char>('A' + i)) + ":\\";
    }
    return {};
}

// The partition of the player's flash, as the image export writes it.
bool ExportPartition(const fs::path& folder, const fs::path& out) {
    imagetools::ExportOptions options;
    // With this scope the image begins at the volume's own first sector, so the tools need no
    // offset. Both callers shut the machine down first, so that the export reads the flash file in
    // its final state.
    options.scope = imagetools::ExportScope::Partition;
    imagetools::ExportReport report;
    std::string error;
    bool ok = imagetools::ExportVolume(folder / "player0.nand", out, &report, &error, options);
    EXPECT_TRUE(ok) << error;
    return ok;
}

std::vector<char> HostBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

struct PlayerKind {
    win32::OsFlavour os;
    const char* personality;
};

class PlayerVolumeWorkload : public ::testing::TestWithParam<PlayerKind> {};

TEST_P(PlayerVolumeWorkload, AWorkloadOnThePlayersDriveIsWhatTheToolsFindInTheExportedFlash) {
    const std::string fsckFat = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdir = hosttools::Find("mdir");
    ASSERT_FALSE(fsckFat.empty() || mdir.empty());
    e2e::ScratchFolder folder;
    // The model of expected files must outlive the machine, so it is declared outside the block.
    // This first value only holds the place: the drive letter is known after the boot, and the
    // workload is then built again with the same seed and the real root.
    storage::testing::Workload w(1218, "");
    {
        auto m = FormattedPlayer(folder.Path(), 7, GetParam().os, GetParam().personality);
        ASSERT_TRUE(m);
        const std::string root = PlayerRoot(*m);
        ASSERT_FALSE(root.empty());
        w = storage::testing::Workload(1218, root);
        m->Call([&] { w.Run(300); });
        ASSERT_EQ(w.failures, 0);
        std::string error;
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }
    const fs::path image = folder.Path() / "partition.img";
    ASSERT_TRUE(ExportPartition(folder.Path(), image));
    // An empty string means the image and the model agree; otherwise the text says what differs.
    // The last argument is the folder that mdir was found in.
    EXPECT_EQ(
        storage::testing::CheckImageAgainstModel(image, w.files, "'" + hosttools::Find("fsck.fat") + "'",
                                                 fs::path(mdir).parent_path().string()),
        "");
    // Guards against a hollow pass: a workload that left few files would make the comparison prove
    // little.
    EXPECT_GT(w.files.size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Players, PlayerVolumeWorkload,
                         ::testing::Values(PlayerKind{win32::OsFlavour::WinXP, "massStorage"},
                                           PlayerKind{win32::OsFlavour::Win98, "vendor"}),
                         [](const auto& info) {
                             return std::string(info.param.os == win32::OsFlavour::Win98 ? "Win98Vendor"
                                                                                        : "XpMassStorage");
                         });

TEST(PlayerVolume, FilesMtoolsWroteIntoTheExportedVolumeReadBackThroughTheDrive) {
    const std::string mcopy = hosttools::Require("mcopy", "mtools");
    const std::string mmd = hosttools::Require("mmd", "mtools");
    ASSERT_FALSE(mcopy.empty() || mmd.empty());
    e2e::ScratchFolder folder;
    {
        // This machine exists only to leave a freshly formatted volume in the flash file. The
        // later boot from the same folder picks that player up again.
        auto m = FormattedPlayer(folder.Path(), 7);
        ASSERT_TRUE(m);
        std::string error;
        ASSERT_TRUE(m->Shutdown(&error)) << error;
    }
    const fs::path before = folder.Path() / "before.img", after = folder.Path() / "after.img";
    ASSERT_TRUE(ExportPartition(folder.Path(), before));
    // One copy stays untouched, so that comparing the two images later gives exactly the sectors
    // that mtools changed.
    fs::copy_file(before, after);
    const std::map<std::string, std::string> files = {
        {"Music\\A song mtools copied.mp3", storage::testing::Content(90'000, 1)},
        {"Music\\second.mp3", storage::testing::Content(1'000, 2)},
        {"readme.txt", "written by mtools"},
    };
    const std::string env = "MTOOLS_SKIP_CHECK=1 ";
    // The folder must be there before the files whose names begin with Music are copied into it.
    ASSERT_EQ(e2e::RunTool(env + mmd + " -i " + after.string() + " ::/Music").exitCode, 0);
    for (auto& [name, content] : files) {
        auto host = folder.Path() / "source";
        // The stream is a temporary and closes at the end of this statement, so the content is on
        // disk before mcopy reads it. The same host file serves all entries in turn, hence the
        // truncation.
        std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
        std::string target = name;
        // The names are kept in Windows form for reading back through the drive; mtools takes
        // forward slashes, so "Music\second.mp3" becomes "::/Music/second.mp3".
        std::replace(target.begin(), target.end(), '\\', '/');
        auto run = e2e::RunTool(env + mcopy + " -i " + after.string() + " " + host.string() + " \"::/" +
                                target + "\"");
        ASSERT_EQ(run.exitCode, 0) << run.Text();
    }

    // The sectors mtools changed go back onto the player through the locked volume.
    auto old = HostBytes(before), now = HostBytes(after);
    ASSERT_EQ(old.size(), now.size());
    std::string error;
    auto m = machine::Machine::Boot(folder.Path(), &error);
    ASSERT_TRUE(m) << error;
    const std::string root = PlayerRoot(*m);
    ASSERT_FALSE(root.empty());
    m->Call([&] {
        // Only the letter and colon are used, giving \\.\D: for a root of "D:\". With a trailing
        // backslash the path would name the root folder instead of the volume.
        const std::string volume = "\\\\.\\" + root.substr(0, 2);
        HANDLE v = CreateFileA(volume.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD n = 0;
        // The lock comes before the first write, so that no other handle uses the volume while its
        // FAT and folders change underneath. A failed assertion here leaves only the lambda, and
        // the test goes on to the shutdown.
        ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr))
            << GetLastError();
        int written = 0;
        for (size_t at = 0; at < now.size(); at += 512) {
            if (std::memcmp(old.data() + at, now.data() + at, 512) == 0) continue;
            // The 64-bit offset is passed in two halves: 0x100000200 would give 1 and 0x200.
            // Offsets and lengths are whole sectors, as raw volume access requires.
            LONG high = static_cast<LONG>(static_cast<uint64_t>(at) >> 32);
            SetFilePointer(v, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
            ASSERT_TRUE(WriteFile(v, now.data() + at, 512, &n, nullptr)) << GetLastError();
            ++written;
        }
        // The song of 90,000 bytes alone covers 176 sectors, so a handful of writes would mean the
        // two images hardly differed.
        EXPECT_GT(written, 3);
        // Dismounting drops what the file system remembers of the old FAT and folders, so the
        // reads below mount the volume anew and see the written sectors. It is done while the lock
        // is still held.
        ASSERT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
        ASSERT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
        CloseHandle(v);
        for (auto& [name, content] : files)
            EXPECT_EQ(storage::testing::ReadAll(root + name), content) << name;
    });
    ASSERT_TRUE(m->Shutdown(&error)) << error;
}

}  // namespace
