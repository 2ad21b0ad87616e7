// The formatter on a new XP machine with a factory-fresh mass-storage player: recovery download, scan,
// quick format and data-area erase, then the FAT volume read back off the flash and checked by the FAT tools.
#include <gtest/gtest.h>

#include <vector>

#include "E2eSupport.h"
#include "FlashImage.h"
#include "HostTools.h"
#include "KvMp3.h"

namespace e2e {
namespace {

struct FormatCase {
    uint32_t sizeCode;
    bool quick;
    std::vector<uint32_t> factoryBadBlocks;
};
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << "code " << c.sizeCode << (c.quick ? " quick" : " full");
}

// fsck.fat -n: every line but its banner, the summary and the layout's missing label is a complaint.
std::vector<std::string> FsckComplaints(const ToolRun& run, const std::string& file) {
    std::vector<std::string> complaints;
    for (const std::string& line : run.lines) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged.")
            continue;
        if (line == "Label '' stored in boot sector is not valid." ||
            line == "  Auto-removing label from boot sector.")
            continue;
        if (line.rfind(file + ": ", 0) == 0 && line.find(" files, ") != std::string::npos) continue;
        complaints.push_back(line);
    }
    return complaints;
}

class FormattedVolume : public testing::TestWithParam<FormatCase> {};

TEST_P(FormattedVolume, ListsWithMdirAndPassesFsck) {
    const std::string fsckTool = hosttools::Require("fsck.fat", "dosfstools");
    const std::string mdirTool = hosttools::Require("mdir", "mtools");
    ASSERT_FALSE(fsckTool.empty() || mdirTool.empty());
    const FormatCase& c = GetParam();
    ScratchFolder folder;
    auto m = BootMachine(folder.Path(), win32::OsFlavour::WinXP,
                         {{"chip", 3410},
                          {"personality", "massStorage"},
                          {"sizeCode", c.sizeCode},
                          {"faults", {{"factoryBadBlocks", c.factoryBadBlocks}}}});
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Player(0)->Running(), player::Firmware::BootRom);

    const FormatOutcome out = RunFormatter(*m, c.quick);
    ASSERT_TRUE(out.recoveryOk);
    ASSERT_TRUE(out.opened);
    EXPECT_EQ(out.sizeCode, c.sizeCode);
    ASSERT_EQ(out.status, PROGRAM_MEDIA_OK) << out.failedStep;

    const fs::path partition = folder.Path() / "partition.img";
    imagetools::ExportReport report;
    std::string error;
    ASSERT_TRUE(imagetools::ExportVolume(m->Player(0)->Flash(), partition, &report, &error,
                                         {.scope = imagetools::ExportScope::Partition}))
        << error;

    const ToolRun fsck = RunTool(fsckTool + " -n " + Quoted(partition.string()));
    // 1: the label line counts as an error found; 2 and above: fsck could not check the volume.
    EXPECT_LE(fsck.exitCode, 1) << fsck.Text();
    EXPECT_TRUE(FsckComplaints(fsck, partition.string()).empty()) << fsck.Text();
    const ToolRun mdir = RunTool(mdirTool + " -i " + Quoted(partition.string()) + " ::");
    EXPECT_EQ(mdir.exitCode, 0) << mdir.Text();
    EXPECT_NE(mdir.Text().find("No files"), std::string::npos) << mdir.Text();
}

std::vector<FormatCase> Cases() {
    std::vector<FormatCase> v;
    for (uint32_t code : {3u, 7u, 8u, 11u, 19u, 35u}) {
        // Bad blocks among the first blocks move the card information block and the tables' head.
        const std::vector<uint32_t> bad =
            code == 8 ? std::vector<uint32_t>{0, 1, 2} : std::vector<uint32_t>{1, 5};
        v.push_back({code, true, bad});
        v.push_back({code, false, bad});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(E2e, FormattedVolume, testing::ValuesIn(Cases()), [](const auto& info) {
    return "Code" + std::to_string(info.param.sizeCode) + (info.param.quick ? "_Quick" : "_Full");
});

}  // namespace
}  // namespace e2e
