// The volume export: logical blocks through the zone rule, ECC repair, unreadable pages, sparse output,
// and the FAT tools reading what comes out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "FlashImage.h"
#include "HostTools.h"
#include "TestImages.h"

namespace imagetools {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageBuilder;
using fixtures::Page;
using fixtures::Quoted;
using fixtures::RunTool;
using fixtures::ScratchFolder;
using fixtures::ToolRun;

// The buffer is sized from the file first, so one read fills it.
std::vector<uint8_t> ReadFile(const fs::path& file) {
    std::error_code ec;
    std::vector<uint8_t> bytes(fs::file_size(file, ec));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A view into bytes, not a copy, so the vector must outlive it. Sector 21 covers bytes 10752 to
// 11263.
std::span<const uint8_t> SectorOf(const std::vector<uint8_t>& bytes, uint64_t sector) {
    return std::span<const uint8_t>(bytes).subspan(sector * 512, 512);
}

// Compares in pieces of 64 KB with memcmp, which keeps the check quick on a whole volume; the last
// piece may be shorter. An empty span counts as filled.
bool Filled(std::span<const uint8_t> bytes, uint8_t value) {
    std::vector<uint8_t> pattern(64 * 1024, value);
    for (size_t at = 0; at < bytes.size(); at += pattern.size()) {
        const size_t n = std::min(pattern.size(), bytes.size() - at);
        if (std::memcmp(bytes.data() + at, pattern.data(), n) != 0) return false;
    }
    return true;
}

// st_blocks counts units of 512 bytes whatever the block size of the file system, so holes make
// the result smaller than the file's length. A failed stat gives 0.
uint64_t AllocatedBytes(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// fsck.fat -n on a file holding the partition: every line apart from its banner, the summary and the layout's
// missing label is a complaint.
struct FsckResult {
    std::vector<std::string> complaints;
    std::string summary;  // "N files, used/total clusters"
    // Kept so that a failing check can print the tool's full output.
    ToolRun run;
};
// If the tool is missing the result is empty, which by itself looks like a partition without
// complaints. The caller asserts that the tool exists and also checks the summary.
FsckResult CheckPartition(const fs::path& partition) {
    FsckResult result;
    const std::string fsck = hosttools::Require("fsck.fat", "dosfstools");
    if (fsck.empty()) return result;
    // With -n the tool answers no to its own questions and leaves the file as it was, so the
    // partition can be used again afterwards.
    result.run = RunTool(fsck + " -n " + Quoted(partition));
    const std::string prefix = partition.string() + ": ";
    for (const std::string& line : result.run.lines) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.")
            continue;
        if (line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector.") {
            continue;
        }
        // The summary line begins with the path of the file. The path is cut off, which leaves
        // text such as "0 files, 0/..." that does not depend on the scratch folder.
        if (line.rfind(prefix, 0) == 0 && line.find(" files, ") != std::string::npos) {
            result.summary = line.substr(prefix.size());
            continue;
        }
        result.complaints.push_back(line);
    }
    return result;
}

struct VolumeCase {
    const char* name;
    uint32_t sizeCode;
    std::vector<uint32_t> factoryBadBlocks;
};
// GoogleTest finds this by argument lookup and prints the case's name in its messages in place of
// the raw bytes of the struct.
void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

// A quick-formatted media as the player keeps it: bad blocks among the head's blocks, a stale copy of logical
// block 1 that a later block supersedes, a flipped bit in the first FAT sector, system blocks at the top.
class ExportedVolume : public ::testing::TestWithParam<VolumeCase> {
  protected:
    // Used twice: for the partition size in SetUp and for the blocks written at the top. The two
    // must agree, or the partition would not fit the reserve.
    static constexpr uint32_t kSystemBlocks = 4;

    void SetUp() override {
        const VolumeCase& c = GetParam();
        builder_ = std::make_unique<ImageBuilder>(c.sizeCode, c.factoryBadBlocks);
        const player::FlashGeometry& g = builder_->Geometry();
        layout_ = *kvmp3::GetFatLayout(c.sizeCode);
        partitionSectors_ = kvmp3::PartitionSectorCount(c.sizeCode, kvmp3::ReserveMode::Scan, kSystemBlocks);
        ASSERT_NE(partitionSectors_, 0u);

        auto isBad = [&](uint32_t b) {
            return std::find(c.factoryBadBlocks.begin(), c.factoryBadBlocks.end(), b) !=
                   c.factoryBadBlocks.end();
        };
        uint32_t next = 0;
        // Hands out good blocks in rising order, each one once. With 1, 2, 5 and 2100 bad, the
        // first calls give 0, 3, 4 and 6: CIS, stale copy, then logical blocks 0 and 1.
        auto nextGood = [&] {
            while (isBad(next)) ++next;
            return next++;
        };
        builder_->WriteCis(nextGood());
        // The stale copy must be placed before the head, because the later block in physical order
        // wins the claim on logical block 1.
        staleBlock_ = nextGood();
        builder_->WritePatternBlock(staleBlock_, 1);
        // Turns the index of the last sector into a number of blocks: a last sector of 40 with 32
        // pages per block gives 40 / 32 + 1 = 2.
        const uint32_t headBlocks = layout_.lastHeadSector / g.pagesPerBlock + 1;
        for (uint32_t logical = 0; logical < headBlocks; ++logical) {
            const uint32_t block = nextGood();
            if (logical == 1) currentBlock_ = block;
            // Remembers which physical block received the first FAT sector, since the correction
            // is reported with its physical address.
            if (logical == layout_.fat1 / g.pagesPerBlock) fatBlock_ = block;
            builder_->WriteHeadBlock(block, logical, partitionSectors_, [&](uint32_t page, Page& bytes) {
                // The page's volume sector is the logical block times the pages per block, plus
                // the page. One bit is flipped there while the stored ECC still describes the
                // original data, so the export can repair it.
                if (logical * g.pagesPerBlock + page == layout_.fat1) bytes[1] ^= 0x08;
            });
        }
        for (uint32_t b = g.physicalBlocks - kSystemBlocks; b < g.physicalBlocks; ++b) {
            builder_->WriteSystemBlock(b, 'P');
        }
        image_ = builder_->Save(dir_ / "flash.bin");
    }

    ScratchFolder dir_;
    std::unique_ptr<ImageBuilder> builder_;
    kvmp3::FatLayout layout_{};
    uint32_t partitionSectors_ = 0;
    uint32_t staleBlock_ = 0, currentBlock_ = 0, fatBlock_ = 0;
    fs::path image_;
};

TEST_P(ExportedVolume, DiskImageHoldsTheHeadAndMtoolsListsIt) {
    const player::FlashGeometry& g = builder_->Geometry();
    const fs::path disk = dir_ / "disk.img";
    ExportReport report;
    std::string error;
    // No options are passed, so this covers the defaults: the whole disk, with unmapped blocks
    // written as 0xFF.
    ASSERT_TRUE(ExportVolume(image_, disk, &report, &error)) << error;

    // The size follows from the logical blocks, not the physical ones. For size code 7 it is 4000
    // * 32 * 512 = 65536000 bytes.
    const uint64_t capacity = uint64_t{g.logicalBlocks} * g.pagesPerBlock * 512;
    EXPECT_EQ(report.bytes, capacity);
    EXPECT_EQ(fs::file_size(disk), capacity);
    const uint32_t ppb = g.pagesPerBlock;
    // The flipped bit is the one fault on the media, so a second entry would mean that a good page
    // was misread.
    ASSERT_EQ(report.corrected.size(), 1u);
    EXPECT_EQ(report.corrected[0].fault, PageFault::CorrectedData);
    EXPECT_EQ(report.corrected[0].sector, layout_.fat1);
    EXPECT_EQ(report.corrected[0].physicalBlock, fatBlock_);
    EXPECT_EQ(report.corrected[0].page, layout_.fat1 % ppb);
    EXPECT_TRUE(report.unreadable.empty());
    // Checks that the winner is the block written with the head and the loser is the stale copy,
    // by their physical numbers.
    ASSERT_EQ(report.duplicates.size(), 1u);
    EXPECT_EQ(report.duplicates[0].logicalBlock, 1u);
    EXPECT_EQ(report.duplicates[0].kept, currentBlock_);
    EXPECT_EQ(report.duplicates[0].superseded, staleBlock_);
    ASSERT_TRUE(report.partition);
    EXPECT_EQ(report.partition->startSector, layout_.partitionStart);
    EXPECT_EQ(report.partition->sectors, partitionSectors_);

    // The head as the quick format wrote it (the later copy of logical block 1, the FAT bit repaired); the
    // logical blocks nothing holds read as erased.
    const std::vector<uint8_t> bytes = ReadFile(disk);
    ASSERT_EQ(bytes.size(), capacity);
    std::array<uint8_t, 512> expected;
    // Each sector is rebuilt from the size code and the partition size, then compared whole.
    // Sectors of logical block 1 would differ if the stale copy had been read, and the first FAT
    // sector would differ without the repair.
    for (uint32_t s = 0; s <= layout_.lastHeadSector; ++s) {
        ASSERT_TRUE(kvmp3::BuildHeadSector(g.sizeCode, partitionSectors_, s, expected));
        const auto actual = SectorOf(bytes, s);
        ASSERT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin())) << "sector " << s;
    }
    // Starts at the first logical block after the head's blocks, not at the sector after the last
    // head sector, which may lie in the middle of a block.
    EXPECT_TRUE(Filled(std::span(bytes).subspan((layout_.lastHeadSector / ppb + 1) * ppb * 512), 0xFF));

    // mtools reads a file system inside a larger file when "@@" and a byte offset follow the name.
    // For a partition at sector 55 that is 28160. "::" stands for the root of the image.
    const std::string mdirTool = hosttools::Require("mdir", "mtools");
    ASSERT_FALSE(mdirTool.empty());
    const ToolRun mdir =
        RunTool(mdirTool + " -i " +
                Quoted(disk.string() + "@@" + std::to_string(report.partition->OffsetBytes())) + " ::");
    ASSERT_EQ(mdir.exitCode, 0) << mdir.Text();
    EXPECT_NE(mdir.Text().find("No files"), std::string::npos) << mdir.Text();
}

TEST_P(ExportedVolume, PartitionPassesFsckBeforeAndAfterMcopy) {
    const std::string mcopy = hosttools::Require("mcopy", "mtools");
    const std::string mdirTool = hosttools::Require("mdir", "mtools");
    // The tools are required up front, so a missing one stops the test here and is not taken for a
    // good result.
    ASSERT_FALSE(mcopy.empty() || mdirTool.empty() || hosttools::Require("fsck.fat", "dosfstools").empty());
    const fs::path partition = dir_ / "partition.img";
    ExportReport report;
    std::string error;
    // Only the scope is named; the fill options keep their defaults.
    ASSERT_TRUE(ExportVolume(image_, partition, &report, &error, {.scope = ExportScope::Partition})) << error;
    EXPECT_EQ(report.firstSector, layout_.partitionStart);
    // The file holds the partition alone, so its first byte belongs to the boot sector and the
    // tools need no offset.
    EXPECT_EQ(fs::file_size(partition), uint64_t{partitionSectors_} * 512);

    const FsckResult empty = CheckPartition(partition);
    EXPECT_TRUE(empty.complaints.empty()) << empty.run.Text();
    // rfind with position 0 matches at the start only. The total after the slash varies with the
    // size code, so it is not compared.
    EXPECT_EQ(empty.summary.rfind("0 files, 0/", 0), 0u) << empty.run.Text();

    const fs::path song = dir_ / "song.mp3";
    // 70000 bytes are more than 64 KB, so the file takes more than one cluster and mcopy has to
    // link a chain in the FAT.
    std::ofstream(song, std::ios::binary) << std::string(70000, 'x');
    const ToolRun copy = RunTool(mcopy + " -i " + Quoted(partition) + " " + Quoted(song) + " ::SONG.MP3");
    ASSERT_EQ(copy.exitCode, 0) << copy.Text();
    // Checks again after the write: the FAT copies, the directory entry and the chain must still
    // agree.
    const FsckResult one = CheckPartition(partition);
    EXPECT_TRUE(one.complaints.empty()) << one.run.Text();
    EXPECT_EQ(one.summary.rfind("1 files, ", 0), 0u) << one.run.Text();
    const ToolRun mdir = RunTool(mdirTool + " -i " + Quoted(partition) + " ::");
    // mdir pads the 8.3 name into columns, so "SONG" fills eight characters before its extension.
    EXPECT_NE(mdir.Text().find("SONG     MP3     70000"), std::string::npos) << mdir.Text();
}

TEST_P(ExportedVolume, UnmappedBlocksAsZerosLeaveHoles) {
    const fs::path disk = dir_ / "sparse.img";
    ExportReport report;
    std::string error;
    ASSERT_TRUE(ExportVolume(image_, disk, &report, &error, {.unmapped = UnmappedBlockFill::Zeros})) << error;
    const player::FlashGeometry& g = builder_->Geometry();
    // The size of the head rounded up to whole blocks, the part of the volume that blocks hold.
    const uint64_t headBytes = uint64_t{layout_.lastHeadSector / g.pagesPerBlock + 1} * g.pagesPerBlock * 512;
    EXPECT_EQ(fs::file_size(disk), report.bytes);
    // An upper bound rather than an equality, because fewer bytes may be written when a page of
    // the head holds zeros.
    EXPECT_LE(report.bytesWritten, headBytes);
    // Allowing a file system block around each written run.
    EXPECT_LE(AllocatedBytes(disk), headBytes + 64 * 1024) << "of " << report.bytes;
    // No data after the head's blocks: the rest is one hole.
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared first, so that the ENXIO below can only come from lseek.
    errno = 0;
    // SEEK_DATA looks for the next data at or after the offset and fails with ENXIO if there is
    // only a hole up to the end. The file's length was checked above, so the offset is not past
    // its end. This needs a file system that keeps holes.
    EXPECT_EQ(::lseek(fd, static_cast<off_t>(headBytes), SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
}

// GoogleTest builds the test names from the last argument, and it accepts only letters, digits and
// underscores there, hence "Code3".
INSTANTIATE_TEST_SUITE_P(Codes, ExportedVolume,
                         ::testing::Values(VolumeCase{"Code3", 3, {0, 3, 700}},
                                           VolumeCase{"Code7", 7, {1, 2, 5, 2100}},
                                           VolumeCase{"Code11", 11, {4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Page faults on an 8 MB media: CIS 0, logical blocks 0, 1 and 3 in blocks 1, 2 and 3, logical block 2
// held by nothing.
class PageFaults : public ::testing::Test {
  protected:
    // The pages per block of size code 3; a volume sector is the logical block times 16 plus the
    // page.
    static constexpr uint32_t kPages = 16;

    void SetUp() override {
        ImageBuilder b(3);
        b.WriteCis(0);
        b.WritePatternBlock(1, 0, [](uint32_t page, Page& bytes) {
            if (page == 3) bytes[100] ^= 0x04;       // one data bit
            if (page == 4) bytes[512 + 13] ^= 0x01;  // one bit of the stored ECC of the first half
        });
        b.WritePatternBlock(2, 1, [&](uint32_t page, Page& bytes) {
            // Both flips lie in bytes 0 to 255. The ECC covers each half of 256 bytes on its own
            // and repairs one bit in it, so two are beyond repair.
            if (page == 5) {
                bytes[10] ^= 0x02;  // two bits in one half
                bytes[20] ^= 0x40;
                // Copied after the flips, to compare with the export when it writes unreadable
                // pages as read.
                damaged_.assign(bytes.begin(), bytes.begin() + 512);
            }
            if (page == 6) bytes[512 + 4] = 0xF0;  // data status with four 0 bits
            // Page 7 is the boundary case: it must appear in neither list of the report, while
            // page 6, with one more 0 bit, counts as unreadable.
            if (page == 7) bytes[512 + 4] = 0xF8;  // three 0 bits still read
        });
        // Skipping logical block 2 leaves a gap between mapped blocks, so the fill is checked
        // inside the volume as well as at its end.
        b.WritePatternBlock(3, 3);
        image_ = b.Save(dir_ / "flash.bin");
    }

    ScratchFolder dir_;
    fs::path image_;
    std::vector<uint8_t> damaged_;
};

TEST_F(PageFaults, CorrectsWhatItCanAndReportsTheRest) {
    struct Fill {
        UnreadablePageFill unreadable;
        UnmappedBlockFill unmapped;
    };
    // Two runs cover both values of each option.
    const Fill fills[] = {{UnreadablePageFill::AsRead, UnmappedBlockFill::Erased},
                          {UnreadablePageFill::Zeros, UnmappedBlockFill::Zeros}};
    for (const Fill& fill : fills) {
        SCOPED_TRACE(fill.unreadable == UnreadablePageFill::AsRead ? "as read, erased" : "zeros");
        // Both runs use the same path. The leftover file is 9437184 bytes, longer than the 8192000
        // of the export, so the old end has to go as well.
        const fs::path out = dir_ / "disk.img";
        // Left over from before: the export must not show any of it through its holes.
        std::ofstream(out, std::ios::binary) << std::string(9 << 20, '\x5A');
        ExportReport report;
        std::string error;
        // The fills are given by position, so this relies on the order of the members in the
        // options.
        ASSERT_TRUE(ExportVolume(image_, out, &report, &error, {fill.unreadable, fill.unmapped})) << error;

        using F = PageFault;
        // Flattens the reports into tuples, which GoogleTest can compare and print as a list.
        auto entries = [](const std::vector<PageReport>& pages) {
            std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t, PageFault>> list;
            for (const PageReport& p : pages)
                list.emplace_back(p.physicalBlock, p.page, p.logicalBlock, p.sector, p.fault);
            return list;
        };
        // The reports hold volume sectors: page 5 of logical block 1 is 1 * 16 + 5 = 21. Pages 3
        // and 4 of logical block 0 are sectors 3 and 4.
        EXPECT_EQ(entries(report.corrected),
                  (decltype(entries(report.corrected)){{1, 3, 0, 3, F::CorrectedData},
                                                       {1, 4, 0, 4, F::CorrectedEcc}}));
        EXPECT_EQ(entries(report.unreadable),
                  (decltype(entries(report.unreadable)){{2, 5, 1, 21, F::Uncorrectable},
                                                        {2, 6, 1, 22, F::BadStatus}}));
        EXPECT_EQ(report.mappedBlocks, 3u);
        // 1000 logical blocks less the 3 that are held.
        EXPECT_EQ(report.unmappedBlocks, 997u);
        // Unmapped blocks cost no page reads, so 3 * 16 = 48 pages are read in total.
        EXPECT_EQ(report.pagesRead, 3u * kPages);

        const std::vector<uint8_t> bytes = ReadFile(out);
        ASSERT_EQ(bytes.size(), 1000u * kPages * 512);
        // Covers logical blocks 0 to 3, sectors 0 to 63. The pattern is the default expectation
        // and the branches replace it where the export must differ.
        for (uint32_t s = 0; s < 4 * kPages; ++s) {
            SCOPED_TRACE("sector " + std::to_string(s));
            const auto actual = SectorOf(bytes, s);
            std::array<uint8_t, 512> expected = fixtures::PatternSector(s);
            // Sectors 32 to 47 belong to logical block 2, which no block holds.
            if (s / kPages == 2) {
                expected.fill(fill.unmapped == UnmappedBlockFill::Erased ? 0xFF : 0x00);
            } else if (s == 21 || s == 22) {
                if (fill.unreadable == UnreadablePageFill::Zeros) {
                    // Zeros replace the whole sector, including the half that had no fault.
                    expected.fill(0);
                } else if (s == 21) {
                    // Sector 22 needs no such change when written as read: only its status byte
                    // was altered, so its data is still the pattern.
                    std::copy(damaged_.begin(), damaged_.end(), expected.begin());
                }
            }
            // For sectors 3 and 4 this shows the repair: the flipped data bit is back, and the
            // damaged ECC byte left the data alone.
            ASSERT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin()));
        }
        // Logical blocks 4 to 999 are unmapped too and must have the same fill up to the end of
        // the file.
        EXPECT_TRUE(Filled(std::span(bytes).subspan(4 * kPages * 512),
                           fill.unmapped == UnmappedBlockFill::Erased ? 0xFF : 0x00));

        const std::string text = ExportReportText(report);
        EXPECT_NE(
            text.find("    unreadable: block 2 page 5 (logical block 1, sector 21): uncorrectable ECC\n"),
            std::string::npos)
            << text;
        EXPECT_NE(
            text.find(fill.unreadable == UnreadablePageFill::AsRead ? "2 unreadable (written as read)"
                                                                    : "2 unreadable (written as zeros)"),
            std::string::npos)
            << text;
        const nlohmann::json j = nlohmann::json::parse(ExportReportJson(report));
        // Entries follow the order of the pages read, so index 1 is page 6 of block 2.
        EXPECT_EQ(j["unreadable"][1]["fault"], "badStatus");
        EXPECT_EQ(j["corrected"][0]["block"], 1);
        EXPECT_EQ(j["bytes"], 1000 * kPages * 512);
    }
}

TEST(ExportRefusals, NothingIsWrittenForAVolumeThatCannotBeExported) {
    ScratchFolder dir;
    // With the whole media factory bad there is no CIS candidate, so there is no volume to export.
    std::vector<uint32_t> everyBlock(1024);
    for (uint32_t b = 0; b < everyBlock.size(); ++b) everyBlock[b] = b;
    const fs::path noCis = ImageBuilder(3, everyBlock).Save(dir / "nocis.bin");

    // A partition table whose entry runs past the 16000 sectors of the volume.
    ImageBuilder oversized(3);
    oversized.WriteCis(0);
    // The entry starts at sector 25 and claims 20000 sectors, so it would end at 20025, past the
    // 1000 * 16 = 16000 sectors of the volume.
    oversized.WriteHeadBlock(1, 0, 20000);
    const fs::path tooLarge = oversized.Save(dir / "toolarge.bin");
    const fs::path blank = ImageBuilder(3).Save(dir / "blank.bin");  // a CIS candidate but nothing written

    struct Case {
        const char* name;
        fs::path image;
        fs::path out;
        ExportScope scope;
        const char* message;
    };
    // The first four outputs differ in what they name: new files must not appear, and the image
    // given as its own output must be refused before it is opened for writing.
    const Case cases[] = {
        {"no CIS block", noCis, dir / "a.img", ExportScope::Disk, "no block qualifies as the CIS block"},
        {"partition outside the volume", tooLarge, dir / "b.img", ExportScope::Partition,
         "(start sector 25, 20000 sectors) lies outside the volume's 16000 sectors"},
        {"no partition table", blank, dir / "c.img", ExportScope::Partition,
         "has no readable partition table"},
        {"output is the image", blank, dir / "blank.bin", ExportScope::Disk, "is the flash image itself"},
        {"output is a folder", blank, dir.Path(), ExportScope::Disk, "is not a regular file"},
        {"missing image", dir / "none.bin", dir / "d.img", ExportScope::Disk, "cannot read flash image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call, because two of the outputs, the image and the folder, exist
        // already while the others must still be absent afterwards.
        const bool existed = fs::exists(c.out);
        ExportReport report;
        std::string error;
        EXPECT_FALSE(ExportVolume(c.image, c.out, &report, &error, {.scope = c.scope}));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(fs::exists(c.out), existed);
    }
    // That the image still exists does not show it was left alone; its size would have changed if
    // it had been opened and cut short.
    EXPECT_EQ(fs::file_size(blank), player::GeometryForSizeCode(3)->ImageBytes());

    // The oversized table is still exported whole as a disk.
    ExportReport report;
    std::string error;
    // A disk export copies the volume from sector 0 and does not need the partition's bounds, so
    // the same image that was refused as a partition goes through.
    EXPECT_TRUE(ExportVolume(tooLarge, dir / "e.img", &report, &error)) << error;
}

}  // namespace
}  // namespace imagetools
