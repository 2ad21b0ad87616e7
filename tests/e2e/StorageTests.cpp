// The player as a removable disk: from "ola440 machine create" through the commands a person types
// (drives, sectors, image export), and the hand-over of the disk to the library on a booted machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

using e2e::CommandRun;

CommandRun Ola(const std::vector<std::string>& words) { return e2e::Ola440(words, true); }

std::vector<uint8_t> ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ULONG PartitionStart(const std::vector<uint8_t>& disk) {
    return disk[454] | disk[455] << 8 | disk[456] << 16 | static_cast<ULONG>(disk[457]) << 24;
}

class PlayerDrive : public ::testing::TestWithParam<const char*> {};

TEST_P(PlayerDrive, AFormattedPlayerGetsALetterAndItsRawSectorsAreThePartitions) {
    e2e::ScratchFolder folder;
    const std::string pc = (folder.Path() / "pc").string();
    ASSERT_EQ(Ola({"machine", "create", pc, "--os", GetParam(), "--player", "msc"}).exitCode, 0);
    auto update = Ola({"-m", pc, "update", "--full"});
    ASSERT_EQ(update.exitCode, 0) << update.out;

    auto drives = Ola({"-m", pc, "drives", "--json"});
    ASSERT_EQ(drives.exitCode, 0) << drives.out;
    const auto list = nlohmann::json::parse(drives.out);
    ASSERT_TRUE(list.is_array());
    std::string letter;
    for (const auto& d : list) {
        if (d["type"] == "removable" && d["player"] == 0) letter = d["letter"];
    }
    ASSERT_EQ(letter, "D:") << drives.out;
    EXPECT_EQ(list[0]["letter"], "C:");
    EXPECT_EQ(list[0]["type"], "fixed");
    EXPECT_TRUE(list[0]["player"].is_null());

    // Sectors read through \\.\D: are the partition's sectors of the exported flash.
    const fs::path raw = folder.Path() / "raw.bin", disk = folder.Path() / "disk.img";
    ASSERT_EQ(Ola({"-m", pc, "sectors", "read", letter, "0", "80", raw.string()}).exitCode, 0);
    ASSERT_EQ(Ola({"image", "export", (fs::path(pc) / "player0.nand").string(), disk.string()}).exitCode, 0);
    auto exported = ReadHostFile(disk);
    const auto sectors = ReadHostFile(raw);
    ASSERT_EQ(sectors.size(), 80u * 512u);
    const ULONG start = PartitionStart(exported);
    ASSERT_GT(start, 0u);
    EXPECT_TRUE(std::equal(sectors.begin(), sectors.end(), exported.begin() + start * 512));

    // A sector written through it lands in the flash.
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    const fs::path in = folder.Path() / "one.bin";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 512);
    auto written = Ola({"-m", pc, "sectors", "write", letter, "300", in.string(), "--json"});
    ASSERT_EQ(written.exitCode, 0) << written.out;
    EXPECT_EQ(nlohmann::json::parse(written.out)["count"], 1);
    ASSERT_EQ(Ola({"image", "export", (fs::path(pc) / "player0.nand").string(), disk.string()}).exitCode, 0);
    exported = ReadHostFile(disk);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), exported.begin() + (start + 300) * 512));
}

INSTANTIATE_TEST_SUITE_P(E2e, PlayerDrive, ::testing::Values("xp", "me", "2000"));

// What the capture of an update on XP shows: the disk's bulk-only SCSI commands (the storage stack's
// look at the medium at boot) beside the vendor channel's bulk data, dissected by tshark without errors.
TEST(Capture, TsharkReadsTheDisksBulkOnlyCommandsAndTheVendorChannel) {
    ASSERT_TRUE(fs::exists("/usr/bin/tshark")) << "tshark is installed by scripts/deps.sh";
    e2e::ScratchFolder folder;
    const std::string pc = (folder.Path() / "pc").string();
    const std::string pcap = (folder.Path() / "update.pcap").string();
    ASSERT_EQ(Ola({"machine", "create", pc, "--os", "xp", "--player", "msc"}).exitCode, 0);
    ASSERT_EQ(Ola({"-m", pc, "update", "--full"}).exitCode, 0)
        << "the player then boots its mass-storage firmware";
    ASSERT_EQ(Ola({"-m", pc, "--capture", pcap, "update", "--full"}).exitCode, 0);
    auto scsi = e2e::RunTool("tshark -r " + e2e::Quoted(pcap) + " -Y scsi");
    ASSERT_EQ(scsi.exitCode, 0) << scsi.Text();
    const std::string text = scsi.Text();
    for (const char* command : {"SCSI: Inquiry", "SCSI: Test Unit Ready", "SCSI: Read Capacity(10)",
                                "SCSI: Mode Sense(6)", "SCSI: Read(10)"})
        EXPECT_NE(text.find(command), std::string::npos) << command << "\n" << text;
    auto vendor = e2e::RunTool("tshark -r " + e2e::Quoted(pcap) +
                               " -Y 'usb.capdata && usb.endpoint_address.number == 1'");
    ASSERT_EQ(vendor.exitCode, 0);
    EXPECT_GT(vendor.lines.size(), 100u) << "the command packets of the update";
}

TEST(SectorsCommand, UsageAndFailuresHaveTheirExitCodes) {
    e2e::ScratchFolder folder;
    const std::string pc = (folder.Path() / "pc").string();
    ASSERT_EQ(Ola({"machine", "create", pc}).exitCode, 0);
    EXPECT_EQ(Ola({"-m", pc, "sectors", "read", "D:"}).exitCode, 2) << "missing arguments";
    EXPECT_EQ(Ola({"-m", pc, "sectors", "read", "XY", "0", "1", "out"}).exitCode, 2);
    // A blank player has no disk: there is no D: to open.
    EXPECT_EQ(Ola({"-m", pc, "sectors", "read", "D:", "0", "1", (folder.Path() / "x").string()}).exitCode, 1);
    EXPECT_EQ(Ola({"-m", pc, "sectors", "write", "D:", "0", (folder.Path() / "missing").string()}).exitCode,
              1);
}

// The library's quick format of the mass-storage player while the system has its volume mounted: during
// the hand-over the disk has no medium, afterwards the volume mounts afresh and shows the new, empty FAT.
TEST(HandOver, AfterTheLibrarysFormatTheVolumeMountsAfreshWithoutStaleCache) {
    e2e::ScratchFolder folder;
    const std::string image = e2e::WriteBootableFlash(folder.Path(), 7);
    auto m = e2e::BootMachine(folder.Path(), win32::OsFlavour::WinXP,
                              {{"personality", "massStorage"}, {"sizeCode", 7}, {"flashImage", image}});
    ASSERT_TRUE(m);
    ASSERT_EQ(e2e::RunFormatter(*m, true).status, 0) << "a first format gives a FAT volume";
    m->Settle(sim::Seconds(3));
    m->Call([&] {
        HANDLE f = CreateFileA("D:\\old.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(f, "cached", 6, &put, nullptr));
        CloseHandle(f);
    });
    ASSERT_EQ(e2e::RunFormatter(*m, true).status, 0);
    m->Call([&] {
        WIN32_FIND_DATAA found;
        HANDLE h = FindFirstFileA("D:\\*", &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                EXPECT_STRNE(found.cFileName, "OLD.TXT");
                EXPECT_STRNE(found.cFileName, "old.txt");
            } while (FindNextFileA(h, &found));
            FindClose(h);
        } else {
            // An empty root, or no medium while the player still holds the disk.
            const DWORD error = GetLastError();
            EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_NOT_READY) << error;
        }
    });
    m->Settle(sim::Seconds(3));
    m->Call([&] {
        EXPECT_EQ(GetFileAttributesA("D:\\old.txt"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        HANDLE f = CreateFileA("D:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        EXPECT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
        CloseHandle(f);
    });
}

}  // namespace
