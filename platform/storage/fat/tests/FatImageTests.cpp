// Volumes shared with the host's FAT tools both ways: what mtools wrote is read here, and a long workload
// written here is seen by mtools and fsck.fat exactly as a model of it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FatFileSystem.h"
#include "FatTestSupport.h"
#include "FatWorkload.h"
#include "windows.h"

namespace {

using namespace storage;
using namespace storage::testing;

// The names and kinds in a folder of E:, through FindFirstFile.
std::map<std::string, bool> ListFolder(const std::string& folder) {
    std::map<std::string, bool> names;
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::string n = fd.cFileName;
        if (n != "." && n != "..") names[n] = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    return names;
}

TEST(FatImages, AVolumeMtoolsWroteReadsBackExactly) {
    ASSERT_TRUE(HaveFatTools());
    auto dir = TempFolder("mtools");
    auto image = dir / "volume.img";
    ASSERT_EQ(RunTool("mkfs.fat -C -F 16 -s 4 " + image.string() + " 20480").exitCode, 0);
    std::map<std::string, std::string> files = {
        {"Music/First song of the album.mp3", Content(70'000, 1)},
        {"Music/Deeper/Another one with a long name.mp3", Content(3'000, 2)},
        {"SHORT.TXT", Content(512, 3)},
        {"empty file", ""},
        {"Music/exactly one cluster.bin", Content(2048, 4)},
    };
    std::string env = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 ";
    RunTool(env + "mmd -i " + image.string() + " ::/Music ::/Music/Deeper");
    for (auto& [name, content] : files) {
        auto host = dir / "source";
        WriteHostFile(host, std::vector<uint8_t>(content.begin(), content.end()));
        auto run = RunTool(env + "mcopy -i " + image.string() + " " + host.string() + " \"::/" + name + "\"");
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    RunTool(env + "mattrib -i " + image.string() + " +r ::/SHORT.TXT");
    RunTool(env + "mlabel -i " + image.string() + " ::TUNES");

    TestMachine machine;
    auto device = std::make_shared<MemoryDevice>(ReadHostFile(image));
    NTSTATUS status = -1;
    auto fat = MountFat(device, {}, &status);
    ASSERT_TRUE(fat) << std::hex << status;
    machine.system.MountDrive('E', fat);
    for (auto& [name, content] : files) {
        std::string path = "E:\\" + name;
        std::replace(path.begin(), path.end(), '/', '\\');
        EXPECT_EQ(ReadAll(path), content) << name;
    }
    EXPECT_EQ(ListFolder("E:\\Music"), (std::map<std::string, bool>{{"Deeper", true},
                                                                    {"First song of the album.mp3", false},
                                                                    {"exactly one cluster.bin", false}}));
    EXPECT_EQ(GetFileAttributesA("E:\\SHORT.TXT") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    char label[16] = {};
    ASSERT_TRUE(GetVolumeInformationA("E:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_STREQ(label, "TUNES");
    EXPECT_EQ(device->writes, 0u);  // reading writes nothing back
    std::filesystem::remove_all(dir);
}

TEST(FatImages, AWorkloadLeavesExactlyTheModelAsMtoolsAndFsckSeeIt) {
    ASSERT_TRUE(HaveFatTools());
    auto dir = TempFolder("workload");
    auto bytes = MakeFatImage("-F 12 -s 8", 12 * 1024);
    ASSERT_TRUE(bytes);
    TestMachine machine;
    auto device = std::make_shared<MemoryDevice>(std::move(*bytes));
    FatMountOptions options;
    options.dirtyLimit = 64 * 1024;  // write back often along the way
    auto fat = MountFat(device, options, nullptr);
    ASSERT_TRUE(fat);
    machine.system.MountDrive('E', fat);
    Workload w(20261218);
    w.Run(400);
    ASSERT_EQ(w.failures, 0);
    ASSERT_EQ(fat->Flush(), 0);
    auto image = dir / "volume.img";
    WriteHostFile(image, device->Bytes());

    const std::string fsckFat = hosttools::Find("fsck.fat");
    const std::string mtools = std::filesystem::path(hosttools::Find("mdir")).parent_path().string();
    EXPECT_EQ(CheckImageAgainstModel(image, w.files, fsckFat, mtools), "");
    EXPECT_GT(w.files.size(), 50u);
    std::filesystem::remove_all(dir);
}

}  // namespace
