// The drawn block map: what kind each block is drawn as, and an SVG that independent readers accept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FatLayout.h"
#include "HostTools.h"
#include "ImageMap.h"
#include "TestImages.h"

namespace imagetools {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageBuilder;
using fixtures::ScratchFolder;

// A 64 MB media with one block of every kind:
//   0, 1 factory bad, 2 CIS, 3-5 boot copy (tag 'B'), 6.. the volume head (logical 0 on), 20 logical 10,
//   21 logical 11 with a page beyond repair, 22 and 23 both logical 12 (23 wins), 24 an address of 1010,
//   4000 zero-marked, 4090-4092 tag 'P', 4093-4095 tag 'A'.
class DrawnMedia : public ::testing::Test {
  protected:
    static constexpr uint32_t kPartitionSectors = 127945;

    void SetUp() override {
        ImageBuilder& b = builder_;
        const kvmp3::FatLayout layout = *kvmp3::GetFatLayout(7);
        // Rounded up, so a block where the last sectors before the data area share pages with the
        // first data sectors still counts as a head block.
        headBlocks_ = (layout.firstDataSector + b.PagesPerBlock() - 1) / b.PagesPerBlock();
        // Keeps the fixture's ranges apart: at most 9 head blocks take physical blocks 6 to 14 and
        // logical blocks 0 to 8, clear of physical 20 and logical 10, which the pattern blocks
        // below use.
        ASSERT_LT(headBlocks_, 10u);
        b.WriteCis(2);
        for (uint32_t block = 3; block <= 5; ++block) b.WriteSystemBlock(block, 'B');
        for (uint32_t l = 0; l < headBlocks_; ++l) b.WriteHeadBlock(6 + l, l, kPartitionSectors);
        b.WritePatternBlock(20, 10);
        // The damage is applied after the spare area was built, so the stored ECC still describes
        // the undamaged data. One such page is enough for the whole block to be drawn as
        // unreadable.
        b.WritePatternBlock(21, 11, [](uint32_t page, fixtures::Page& bytes) {
            if (page == 7) {
                bytes[10] ^= 0x02;  // two bits in one half
                bytes[20] ^= 0x40;
            }
        });
        // Both blocks get identical pages and the same address, so nothing in their contents tells
        // the superseded one from the current one.
        b.WritePatternBlock(22, 12);
        b.WritePatternBlock(23, 12);
        // Built with DataPage directly because WritePatternBlock takes the logical block modulo
        // 1000: 1010 would be stored as 10 and make this a second copy of block 20 instead of an
        // address beyond the zone.
        b.Program(24, 0, ImageBuilder::DataPage(fixtures::PatternSector(0), 1010));
        b.WriteZeroBlock(4000);
        for (uint32_t block = 4090; block <= 4092; ++block) b.WriteSystemBlock(block, 'P');
        for (uint32_t block = 4093; block <= 4095; ++block) b.WriteSystemBlock(block, 'A');
    }

    // Blocks 0 and 1 are bad from the start, which is why the CIS goes into block 2. The test
    // framework makes a new fixture for each test, so no test sees another's flash.
    ImageBuilder builder_{7, {0, 1}};
    uint32_t headBlocks_ = 0;
};

TEST_F(DrawnMedia, EachBlockIsDrawnAsWhatTheHostMakesOfIt) {
    const BlockMap map = BuildBlockMap(builder_.Flash(), nullptr);
    const FlashMapView view = BuildFlashMapView(builder_.Flash(), map);
    EXPECT_EQ(view.fatHeadLogicalBlocks, headBlocks_);

    const std::pair<uint32_t, MapKind> expected[] = {
        {0, MapKind::Bad},    {1, MapKind::Bad},       {2, MapKind::Cis},       {3, MapKind::System},
        {5, MapKind::System}, {6, MapKind::FatHead},   {20, MapKind::Data},     {21, MapKind::Unreadable},
        {22, MapKind::Stale}, {23, MapKind::Data},     {24, MapKind::Stale},    {25, MapKind::Free},
        {4000, MapKind::Bad}, {4090, MapKind::System}, {4095, MapKind::System},
    };
    for (const auto& [block, kind] : expected) {
        // Compared by name, so that a failure prints the two kinds as words.
        EXPECT_EQ(MapKindName(view.blocks[block]), std::string(MapKindName(kind))) << "block " << block;
    }
    // The last head block's number depends on the layout, so it is checked here and not in the
    // table.
    EXPECT_EQ(view.blocks[6 + headBlocks_ - 1], MapKind::FatHead);
    EXPECT_EQ(view.Count(MapKind::Cis), 1u);
    // Factory bad blocks 0 and 1, and the zero-marked block 4000.
    EXPECT_EQ(view.Count(MapKind::Bad), 3u);
    EXPECT_EQ(view.Count(MapKind::System), 9u);
    EXPECT_EQ(view.Count(MapKind::FatHead), headBlocks_);
    EXPECT_EQ(view.Count(MapKind::Data), 2u);
    EXPECT_EQ(view.Count(MapKind::Unreadable), 1u);
    EXPECT_EQ(view.Count(MapKind::Stale), 2u);
    uint32_t total = 0;
    for (uint32_t c : view.counts) total += c;
    EXPECT_EQ(total, 4096u);
    // The order counts in this comparison: tags are expected by their lowest block (3, 4090,
    // 4093), not alphabetically.
    const std::vector<std::pair<std::optional<uint8_t>, uint32_t>> tags = {{'B', 3}, {'P', 3}, {'A', 3}};
    EXPECT_EQ(view.systemTags, tags);
}

// Independent readers: python's XML parser and librsvg.
TEST_F(DrawnMedia, SvgParsesAndItsLegendCountsTheKinds) {
    ScratchFolder folder;
    // The name holds characters that XML reserves; it has to appear escaped in the drawing, or the
    // parser below would reject the file.
    const fs::path image = builder_.Save(folder / "a&b <player>.nand");
    const fs::path svg = folder / "map.svg";
    FlashMapView view;
    std::string error;
    ASSERT_TRUE(WriteFlashMap(image, svg, nullptr, &view, &error)) << error;

    std::ifstream in(svg);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (const char* line :
         {"CIS block: 1 block", "system area: 9 blocks", "tag 'B': 3", "tag 'A': 3",
          "unreadable (ECC beyond repair or bad status bytes): 1 block",
          "stale (superseded, or an address beyond its zone): 2 blocks", "a&amp;b &lt;player&gt;"}) {
        EXPECT_NE(s.find(line), std::string::npos) << line;
    }
    EXPECT_NE(s.find("<title>block 21: unreadable</title>"), std::string::npos);

    const std::string python = hosttools::Require("python3", "python3");
    const std::string rsvg = hosttools::Require("rsvg-convert", "librsvg2-bin");
    // Without both tools the test ends here, with the text checks above already made.
    if (python.empty() || rsvg.empty()) return;
    const auto parsed =
        fixtures::RunTool(python +
                          " -c \"import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); "
                          "print(d.documentElement.tagName, len(d.getElementsByTagName('rect')))\" " +
                          fixtures::Quoted(svg));
    ASSERT_EQ(parsed.exitCode, 0) << parsed.Text();
    // RunTool merges stderr into the output, so a warning from python would show up as an extra
    // line and fail here.
    ASSERT_EQ(parsed.lines.size(), 1u);
    EXPECT_EQ(parsed.lines[0].rfind("svg ", 0), 0u) << parsed.lines[0];
    const fs::path png = folder / "map.png";
    const auto drawn = fixtures::RunTool(rsvg + " -o " + fixtures::Quoted(png) + " " + fixtures::Quoted(svg));
    EXPECT_EQ(drawn.exitCode, 0) << drawn.Text();
    EXPECT_GT(fs::file_size(png), 1000u);
}

TEST(FlashMapErrors, RefusesWhatIsNoFlashImageAndWritesNothing) {
    ScratchFolder folder;
    const fs::path image = folder / "short.nand";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // WriteFlashMap opens the file.
    std::ofstream(image) << "not a flash";
    FlashMapView view;
    std::string error;
    EXPECT_FALSE(WriteFlashMap(image, folder / "map.svg", nullptr, &view, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(folder / "map.svg"));
}

}  // namespace
}  // namespace imagetools
