// The volume heads checked by dosfstools and mtools: a sparse disk image holds the head sectors, the rest
// reads as zeros. Skipped where the tools are not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FatLayout.h"
#include "HostTools.h"

namespace kvmp3 {
namespace {

namespace fs = std::filesystem;

// Builds disk images from generated head sectors and lets two outside FAT tools judge them, once
// as a bare partition and once as a whole disk. VolumeCases supplies the parameters, SetUp finds
// the tools and makes a temporary directory, and WriteImage fills it with images. RunTool then
// returns what a tool printed and how it ended. The test works out the cluster count from the
// layout and expects both tools to arrive at the same size by themselves.
struct ToolRun {
    int exitCode = -1;
    std::vector<std::string> lines;
};

// The command passes through the shell, so callers must quote paths. An exit code of -1 means that
// the pipe could not be opened or that the command did not exit normally.
ToolRun RunTool(const std::string& command) {
    ToolRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::string output;
    std::array<char, 4096> chunk;
    // The output is drained to its end before pclose, since a tool with a full pipe would
    // otherwise wait for a reader.
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        output.append(chunk.data(), got);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream text(output);
    // Blank lines are kept as empty strings, and the test has to skip them itself.
    for (std::string line; std::getline(text, line);) {
        run.lines.push_back(line);
    }
    return run;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The name becomes the last part of the gtest name, so it must be unique and hold only letters,
// digits and underscores.
struct VolumeCase {
    std::string name;
    SizeCode code;
    ReserveMode mode;
    std::uint32_t reserveBlocks;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

std::vector<VolumeCase> VolumeCases() {
    std::vector<VolumeCase> cases;
    for (SizeCode code = 3; code <= kLastSizeCode; ++code) {
        cases.push_back({"Code" + std::to_string(code), code, ReserveMode::Registry, 0});
    }
    cases.push_back({"Code11Reserve2048K", 11, ReserveMode::Registry, 128});
    cases.push_back({"Code7ScanReserve", 7, ReserveMode::Scan, 10});
    // The two layouts whose FAT is a few clusters short of the scan-based size.
    cases.push_back({"Code24ScanNoSystemBlocks", 24, ReserveMode::Scan, 0});
    cases.push_back({"Code34ScanNoSystemBlocks", 34, ReserveMode::Scan, 0});
    return cases;
}

class FatVolumeCheck : public ::testing::TestWithParam<VolumeCase> {
  protected:
    void SetUp() override {
        fsck_ = hosttools::Require("fsck.fat", "dosfstools");
        mdir_ = hosttools::Require("mdir", "mtools");
        ASSERT_FALSE(fsck_.empty() || mdir_.empty());
        // mkdtemp overwrites the six X's in place, so it needs a writable string. dir_ is set only
        // after it succeeds, which keeps TearDown from removing a directory that was never made.
        std::string pattern = (fs::temp_directory_path() / "kvmp3-volume-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

    // Writes head sectors [first, last] at their place relative to sector `first`, sized to `sectors`.
    void WriteImage(const fs::path& file, SizeCode code, std::uint32_t partitionSectors, std::uint32_t first,
                    std::uint32_t sectors) {
        // The result is dereferenced unchecked, so the code must be one that has a layout.
        const FatLayout layout = *GetFatLayout(code);
        {
            // The inner scope closes the stream, so all head sectors have been written out before
            // the file gets its final size.
            std::ofstream image(file, std::ios::binary | std::ios::trunc);
            std::array<std::uint8_t, kSectorSize> sector;
            for (std::uint32_t s = first; s <= layout.lastHeadSector; ++s) {
                ASSERT_TRUE(BuildHeadSector(code, partitionSectors, s, sector));
                // Sector numbers count from the start of the disk. With `first` at the partition
                // start, that sector lands at offset 0 of the file; with `first` 0 the offsets are
                // those of the disk.
                image.seekp(static_cast<std::streamoff>(s - first) * kSectorSize);
                image.write(reinterpret_cast<const char*>(sector.data()), kSectorSize);
            }
            ASSERT_TRUE(image.good());
        }
        // Growing the file adds zeros without writing them. The product is taken in 64 bits
        // because a volume's byte count can pass 4 GiB.
        fs::resize_file(file, std::uint64_t{sectors} * kSectorSize);
    }

    fs::path dir_;
    std::string fsck_;
    std::string mdir_;
};

TEST_P(FatVolumeCheck, ToolsFindAnEmptyValidVolume) {
    const VolumeCase& c = GetParam();
    const FatLayout layout = *GetFatLayout(c.code);
    const std::uint32_t partitionSectors = PartitionSectorCount(c.code, c.mode, c.reserveBlocks);
    // A count of 0 would also make the unsigned subtraction below wrap around.
    ASSERT_NE(partitionSectors, 0u);
    // Only whole clusters behind the data start count. With 1000 partition sectors, data starting
    // 40 sectors in and 8 sectors per cluster, (1000 - 40) / 8 gives 120.
    const std::uint32_t clusters =
        (partitionSectors - (layout.firstDataSector - layout.partitionStart)) / layout.sectorsPerCluster;

    // fsck.fat checks a file that holds the partition alone.
    const fs::path partition = dir_ / "partition.img";
    WriteImage(partition, c.code, partitionSectors, layout.partitionStart, partitionSectors);
    // With -n the tool only reports and leaves the image as it is.
    const ToolRun fsck = RunTool(fsck_ + " -n '" + partition.string() + "'");
    const std::string summary = partition.string() + ": 0 files, 0/" + std::to_string(clusters) + " clusters";
    std::vector<std::string> complaints;
    bool summarySeen = false;
    // Whatever is not expected here counts as a complaint, so a message nobody thought of fails
    // the test.
    for (const std::string& line : fsck.lines) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.") {
            continue;
        }
        // The layout has no label by design.
        if (line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector.") {
            continue;
        }
        if (line == summary) {
            summarySeen = true;
            continue;
        }
        complaints.push_back(line);
    }
    EXPECT_TRUE(complaints.empty()) << Joined(fsck.lines);
    EXPECT_TRUE(summarySeen) << "expected \"" << summary << "\" in\n" << Joined(fsck.lines);
    // The tolerated label message can itself make fsck.fat end with 1; its usage error, 2, still
    // fails.
    EXPECT_LE(fsck.exitCode, 1) << Joined(fsck.lines);

    // mtools reads the volume from the whole disk at the partition's offset.
    const fs::path disk = dir_ / "disk.img";
    WriteImage(disk, c.code, partitionSectors, 0, layout.partitionStart + partitionSectors);
    // The empty MTOOLSRC keeps a user's own mtools settings out. The number after @@ is a byte
    // offset, and :: names the drive that -i defines.
    const ToolRun mdir = RunTool("MTOOLSRC=/dev/null " + mdir_ + " -i '" + disk.string() + "@@" +
                                 std::to_string(std::uint64_t{layout.partitionStart} * kSectorSize) + "' ::");
    ASSERT_EQ(mdir.exitCode, 0) << Joined(mdir.lines);
    bool noFiles = false;
    std::string freeBytes;
    for (const std::string& line : mdir.lines) {
        noFiles = noFiles || line == "No files";
        if (line.find("bytes free") != std::string::npos) {
            // mdir prints the number in groups split by spaces, so "1 474 560" is gathered as
            // "1474560" before the comparison.
            for (char ch : line.substr(0, line.find("bytes free"))) {
                if (ch >= '0' && ch <= '9') {
                    freeBytes += ch;
                }
            }
        }
    }
    EXPECT_TRUE(noFiles) << Joined(mdir.lines);
    // All clusters must be free, so the empty root directory may not occupy one.
    EXPECT_EQ(freeBytes, std::to_string(std::uint64_t{clusters} * layout.sectorsPerCluster * kSectorSize))
        << Joined(mdir.lines);
}

INSTANTIATE_TEST_SUITE_P(HeadSectors, FatVolumeCheck, ::testing::ValuesIn(VolumeCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kvmp3
