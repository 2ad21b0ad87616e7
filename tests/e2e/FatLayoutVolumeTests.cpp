// The file system on the volumes the suite's formatters write: the head of every size code's FAT layout,
// as the quick format lays it down, mounts, takes files and stays a volume the host's tools accept.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "FatFileSystem.h"
#include "FatLayout.h"
#include "HostTools.h"
#include "Scheduler.h"
#include "Win32System.h"

namespace {

namespace fs = std::filesystem;

// A partition's sectors, kept only where written; the rest reads as the erased flash does.
class SparseVolume : public storage::SectorDevice {
  public:
    explicit SparseVolume(ULONGLONG sectors) : sectors_(sectors) {}
    ULONG BytesPerSector() const override { return 512; }
    ULONGLONG SectorCount() const override { return sectors_; }
    // Sector numbers count from the partition's start, and the sectors land in the buffer back to
    // back, 512 bytes apart.
    NTSTATUS ReadSectors(ULONGLONG first, ULONG count, void* buffer) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (ULONG i = 0; i < count; ++i) {
            auto it = data_.find(first + i);
            if (it == data_.end())
                std::memset(out + i * 512, 0xFF, 512);
            else
                std::memcpy(out + i * 512, it->second.data(), 512);
        }
        return 0;
    }
    NTSTATUS WriteSectors(ULONGLONG first, ULONG count, const void* buffer) override {
        const auto* in = static_cast<const uint8_t*>(buffer);
        // The bytes are copied, so a caller may reuse its buffer for the next sector, as
        // QuickFormatted does. A second write to a sector replaces the first.
        for (ULONG i = 0; i < count; ++i) data_[first + i].assign(in + i * 512, in + (i + 1) * 512);
        return 0;
    }
    // A sparse host file of the partition for the FAT tools.
    void Save(const fs::path& file) const {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        std::vector<char> erased(512, static_cast<char>(0xFF));
        // All sectors go out in order, the unwritten ones as 0xFF, so sector s lands at byte s *
        // 512 and the image is as long as the partition.
        for (ULONGLONG s = 0; s < sectors_; ++s) {
            auto it = data_.find(s);
            if (it != data_.end())
                out.write(reinterpret_cast<const char*>(it->second.data()), 512);
            else
                out.write(erased.data(), 512);
        }
    }

  private:
    ULONGLONG sectors_;
    std::map<ULONGLONG, std::vector<uint8_t>> data_;
};

// The partition of a size code as the quick format leaves it: boot sector, both FATs, the root directory.
std::shared_ptr<SparseVolume> QuickFormatted(kvmp3::SizeCode code, uint32_t* partitionSectors) {
    // The result is dereferenced unchecked, so the code must be one that has a layout.
    auto layout = *kvmp3::GetFatLayout(code);
    uint32_t n = kvmp3::PartitionSectorCount(code, kvmp3::ReserveMode::Registry, 0);
    *partitionSectors = n;
    auto volume = std::make_shared<SparseVolume>(n);
    std::array<uint8_t, 512> sector{};
    // The layout counts sectors from the medium's start, the volume from the partition's: with a
    // partitionStart of 10, sector 10 is written as sector 0. The loop runs to the later of the
    // last head sector and the sector before the data area, so no part of the FATs or the root
    // directory is left out.
    for (uint32_t s = layout.partitionStart; s <= std::max(layout.lastHeadSector, layout.firstDataSector - 1);
         ++s) {
        // Sectors the tables do not describe must be written as zeros, which mean free clusters
        // and unused directory entries. Left out, they would read as 0xFF and look occupied. The
        // memset also clears what the previous round left in the shared buffer.
        if (!kvmp3::BuildHeadSector(code, n, s, sector)) std::memset(sector.data(), 0, 512);
        volume->WriteSectors(s - layout.partitionStart, 1, sector.data());
    }
    return volume;
}

// What fsck.fat -n reports beyond the one complaint the tables' layout always draws: its boot sector has no
// extended fields, so no label there.
std::string ComplaintsBeyondTheLabel(const e2e::ToolRun& fsck) {
    std::string rest;
    for (const auto& line : fsck.lines) {
        if (line.empty() || line.starts_with("fsck.fat ") ||
            line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector." || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos) {
            continue;
        }
        rest += line + "\n";
    }
    // fsck.fat exits with 1 when it found errors, which the label alone causes. A higher code
    // means the check itself did not run properly, so it counts even if no line looked unusual.
    if (fsck.exitCode > 1) rest += "exit code " + std::to_string(fsck.exitCode) + "\n";
    return rest;
}

// Gives the tests a simulated XP system whose Win32 functions they call directly from the test's
// own thread. The system is built from the scheduler and the folder, so those two members must be
// declared before it.
class FlashLayoutVolumes : public ::testing::Test {
  protected:
    FlashLayoutVolumes() : system(scheduler, win32::OsFlavour::WinXP, folder.Path()) {
        process = system.CreateHostProcess("test.exe");
        scope.emplace(scheduler, "test", process.get());
    }
    // The order is explicit because plain member destruction would drop the scope before the
    // process was ended. The scheduler is shut down last, once nothing of the test runs on it.
    ~FlashLayoutVolumes() override {
        system.EndHostProcess(*process, 0);
        scope.reset();
        scheduler.Shutdown();
    }

    e2e::ScratchFolder folder;
    sim::Scheduler scheduler;
    win32::System system;
    std::shared_ptr<win32::Process> process;
    std::optional<sim::ThreadScope> scope;
};

TEST_F(FlashLayoutVolumes, EverySizeCodeMountsWithItsTablesFatAndTakesFiles) {
    for (kvmp3::SizeCode code = 0; code <= kvmp3::kLastSizeCode; ++code) {
        SCOPED_TRACE("size code " + std::to_string(code));
        uint32_t n = 0;
        auto volume = QuickFormatted(code, &n);
        NTSTATUS status = -1;
        auto fat = storage::MountFat(volume, {}, &status);
        ASSERT_TRUE(fat) << std::hex << status;
        auto layout = *kvmp3::GetFatLayout(code);
        EXPECT_EQ(fat->FatBits(), layout.fatBits);
        system.MountDrive('E', fat);
        DWORD spc = 0, bps = 0, free = 0, total = 0;
        ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total));
        EXPECT_EQ(spc, layout.sectorsPerCluster);
        // Only whole clusters count, so the division drops a remainder. With n = 1000, 100 sectors
        // ahead of the data and 8 sectors per cluster, 900 / 8 gives 112 clusters and 4 sectors
        // stay unused.
        EXPECT_EQ(total, (n - (layout.firstDataSector - layout.partitionStart)) / layout.sectorsPerCluster);
        // Holds just on the fresh volume; the folder and the file created next take clusters.
        EXPECT_EQ(free, total);
        ASSERT_TRUE(CreateDirectoryA("E:\\Music", nullptr));
        // 40,000 bytes fill 78 sectors and part of a 79th, so the size read back later must come
        // from the directory entry and not from whole sectors.
        std::string song(40'000, 'x');
        HANDLE h =
            CreateFileA("E:\\Music\\First song.mp3", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(h, song.data(), static_cast<DWORD>(song.size()), &put, nullptr));
        CloseHandle(h);
        ASSERT_TRUE(SetVolumeLabelA("E:\\", "OLA440"));
        // The second mount reads the medium itself, so whatever the first still holds in memory
        // has to be written out before it.
        ASSERT_EQ(fat->Flush(), 0);
        // Mounted afresh from the medium, it holds the same.
        auto again = storage::MountFat(volume, {}, &status);
        ASSERT_TRUE(again);
        system.MountDrive('E', again);
        // Opens the file by its short alias and the folder in another case. "First song.mp3" loses
        // its blank, is put in capitals and cut to six characters, which gives FIRSTS~1.MP3.
        h = CreateFileA("E:\\music\\FIRSTS~1.MP3", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(h, nullptr), song.size());
        CloseHandle(h);
        // A FAT label has at most 11 characters, so 16 bytes hold it with its closing zero.
        char label[16] = {};
        ASSERT_TRUE(
            GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
        EXPECT_STREQ(label, "OLA440");
        system.UnmountDrive('E');
    }
}

TEST_F(FlashLayoutVolumes, TheHostsToolsAcceptWhatWasWrittenOnTheTablesLayout) {
    const std::string fsckFat = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdir = hosttools::Require("mdir", "mtools");
    // An empty path means the tool was not found, and the test fails here before it builds any
    // volume.
    ASSERT_FALSE(fsckFat.empty() || mdir.empty());
    for (kvmp3::SizeCode code : {3u, 7u, 8u}) {
        SCOPED_TRACE("size code " + std::to_string(code));
        uint32_t n = 0;
        auto volume = QuickFormatted(code, &n);
        auto fat = storage::MountFat(volume, {}, nullptr);
        ASSERT_TRUE(fat);
        system.MountDrive('E', fat);
        ASSERT_TRUE(CreateDirectoryA("E:\\Music", nullptr));
        for (int i = 0; i < 20; ++i) {
            // Track 1 and Tracks 10 to 19 share the first six characters TRACK1 once blanks are
            // dropped, so their short aliases need different tails to stay unique in the folder.
            std::string name = "E:\\Music\\Track " + std::to_string(i) + " of the album.mp3";
            HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
            // The sizes grow from 1000 to 20,000 bytes, each file filled with its own letter from
            // 'a' to 't'.
            std::string content(1000 * (i + 1), static_cast<char>('a' + i));
            DWORD put = 0;
            ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr));
            CloseHandle(h);
        }
        // Deleting from the middle leaves a gap among the entries. The long-name entries and the
        // clusters of the file must be released too, or fsck.fat would complain.
        ASSERT_TRUE(DeleteFileA("E:\\Music\\Track 3 of the album.mp3"));
        ASSERT_EQ(fat->Flush(), 0);
        auto image = folder.Path() / ("code" + std::to_string(code) + ".img");
        volume->Save(image);
        auto fsck = e2e::RunTool(fsckFat + " -n " + image.string());
        EXPECT_EQ(ComplaintsBeyondTheLabel(fsck), "");
        auto dir = e2e::RunTool("MTOOLS_SKIP_CHECK=1 " + mdir + " -/ -a -i " + image.string() + " ::/Music");
        std::string text;
        for (auto& l : dir.lines) text += l + "\n";
        EXPECT_NE(text.find("Track 19 of the album.mp3"), std::string::npos) << text;
        // "Track 13 of the album.mp3" cannot match by accident, since the 3 must follow the blank
        // directly.
        EXPECT_EQ(text.find("Track 3 of the album.mp3"), std::string::npos) << text;
        // An image is as large as its partition, so it is removed before the next code writes its
        // own.
        std::filesystem::remove(image);
        system.UnmountDrive('E');
    }
}

}  // namespace
