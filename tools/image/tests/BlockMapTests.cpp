// The block map of a flash image: what the scan and the host's media layer make of every block, and the
// reserved area from the machine's registry or from the system blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "BlockStatus.h"
#include "FlashImage.h"
#include "Registry.h"
#include "TestImages.h"

namespace imagetools {
namespace {

namespace fs = std::filesystem;
using fixtures::ImageBuilder;
using fixtures::ScratchFolder;

// A 64 MB media (4 zones) with one block of every kind:
//   0, 1 factory bad (before the CIS), 2 CIS, 3-5 boot copy (tag 'B'), 6 logical block 0 (the head),
//   7 logical 1, 8, 9 and 11 all claim logical 2 (11 wins), 10 an address of 1010, 500 factory bad,
//   1030 logical 1005 (zone 1, address 5), 4000 zero-marked, 4050 factory bad, 4090-4092 tag 'P',
//   4093-4095 tag 'A'.
class SixtyFourMegabyteMedia : public ::testing::Test {
  protected:
    // The largest partition this media can hold: 4000 logical blocks of 32 sectors are 128000,
    // less the 55 sectors before the partition.
    static constexpr uint32_t kPartitionSectors = 127945;

    void SetUp() override {
        ImageBuilder& b = builder_;
        // Block 2 is the first good block, as 0 and 1 are factory bad.
        b.WriteCis(2);
        for (uint32_t block = 3; block <= 5; ++block) b.WriteSystemBlock(block, 'B');
        b.WriteHeadBlock(6, 0, kPartitionSectors);
        b.WritePatternBlock(7, 1);
        // Blocks 8, 9 and 11 get the same logical address, with block 10 between them, so the
        // winner is not simply the neighbour of the last loser.
        b.WritePatternBlock(8, 2);
        b.WritePatternBlock(9, 2);
        // Each zone has 4000 / 4 = 1000 logical blocks, so 1010 lies outside zone 0, where block
        // 10 sits. One programmed page is enough to give the block its address.
        b.Program(10, 0, ImageBuilder::DataPage(fixtures::PatternSector(0), 1010));
        b.WritePatternBlock(11, 2);
        // Block 1030 is in zone 1, which starts at physical block 1024 and logical block 1000, so
        // 1005 is address 5 there.
        b.WritePatternBlock(1030, 1005);
        // Block 4000 is missing from the factory list below; the scan has to find it bad from what
        // is written in it.
        b.WriteZeroBlock(4000);
        for (uint32_t block = 4090; block <= 4092; ++block) b.WriteSystemBlock(block, 'P');
        for (uint32_t block = 4093; block <= 4095; ++block) b.WriteSystemBlock(block, 'A');
    }

    ImageBuilder builder_{7, {0, 1, 500, 4050}};
};

TEST_F(SixtyFourMegabyteMedia, ClassifiesBlocksAsTheScanAndTheHostDo) {
    // A null reserve makes the map take the reserved area from the system blocks.
    const BlockMap map = BuildBlockMap(builder_.Flash(), nullptr);

    ASSERT_EQ(map.cisBlock, 2u);
    EXPECT_EQ(map.badBlocks, (std::vector<uint32_t>{0, 1, 500, 4000, 4050}));
    std::vector<std::pair<uint32_t, uint8_t>> system;
    // A missing tag becomes 0, which matches none of the expected letters and so fails the
    // comparison.
    for (const SystemBlock& s : map.systemBlocks) system.push_back({s.block, s.tag.value_or(0)});
    EXPECT_EQ(system, (std::vector<std::pair<uint32_t, uint8_t>>{{3, 'B'},
                                                                 {4, 'B'},
                                                                 {5, 'B'},
                                                                 {4090, 'P'},
                                                                 {4091, 'P'},
                                                                 {4092, 'P'},
                                                                 {4093, 'A'},
                                                                 {4094, 'A'},
                                                                 {4095, 'A'}}));
    EXPECT_EQ(map.badAddressBlocks, (std::vector<uint32_t>{10}));
    // The 22 blocks that are not free: 5 bad, 1 CIS, 9 system, 4 that hold logical blocks, 2
    // superseded and 1 with a bad address.
    EXPECT_EQ(map.freeBlocks.size(), 4096u - 22);

    // The later block in physical order holds a logical block claimed more than once.
    EXPECT_EQ(map.logicalToPhysical[0], 6u);
    EXPECT_EQ(map.logicalToPhysical[1], 7u);
    EXPECT_EQ(map.logicalToPhysical[2], 11u);
    EXPECT_EQ(map.logicalToPhysical[1005], 1030u);
    // A logical block that nothing claims maps to kNoBlock, not to block 0.
    EXPECT_EQ(map.logicalToPhysical[5], kNoBlock);
    EXPECT_EQ(map.blocks[8], BlockUse::Superseded);
    EXPECT_EQ(map.blocks[9], BlockUse::Superseded);
    // Three claims leave two records. Both name the final winner, block 11, although block 9 also
    // comes after block 8.
    ASSERT_EQ(map.duplicates.size(), 2u);
    for (const DuplicateClaim& d : map.duplicates) {
        EXPECT_EQ(d.logicalBlock, 2u);
        EXPECT_EQ(d.kept, 11u);
    }
    // Logical blocks 0, 1, 2 and 1005; the superseded copies of 2 do not count again.
    EXPECT_EQ(map.logicalBlocksInUse, 4u);

    // The library's view: every good block is free, whatever it holds.
    EXPECT_EQ(map.blockStatus[10], kvmp3::BLOCK_FREE);
    EXPECT_EQ(map.blockStatus[6], kvmp3::BLOCK_FREE);
    EXPECT_EQ(map.blockStatus[4000], kvmp3::BLOCK_BAD);

    ASSERT_EQ(map.zones.size(), 4u);
    struct Expected {
        uint32_t inUse, free, system, unusable;
    };
    // Zone 0 adds up to 1023 of its 1024 blocks, as the CIS block belongs to none of the four
    // counts. Its 6 unusable blocks are 0, 1 and 500 (bad), 8 and 9 (superseded) and 10 (bad
    // address). The free blocks of the four zones sum to 4096 - 22.
    const Expected expected[] = {{3, 1011, 3, 6}, {1, 1023, 0, 0}, {0, 1024, 0, 0}, {0, 1016, 6, 2}};
    for (uint32_t z = 0; z < 4; ++z) {
        SCOPED_TRACE("zone " + std::to_string(z));
        EXPECT_EQ(map.zones[z].firstBlock, z * 1024);
        EXPECT_EQ(map.zones[z].logicalBlocksInUse, expected[z].inUse);
        EXPECT_EQ(map.zones[z].freeBlocks, expected[z].free);
        EXPECT_EQ(map.zones[z].systemBlocks, expected[z].system);
        EXPECT_EQ(map.zones[z].unusableBlocks, expected[z].unusable);
        // Zone 0 has 1000 - 3 = 997 logical blocks without a holder and 1011 free blocks to take
        // them, so none is left unbacked.
        EXPECT_EQ(map.zones[z].unbackedLogicalBlocks, 0u);
    }

    ASSERT_TRUE(map.partition);
    // 55 + 127945 = 128000, so the partition ends exactly at the end of the volume.
    EXPECT_EQ(map.partition->startSector, 55u);
    EXPECT_EQ(map.partition->sectors, kPartitionSectors);
    EXPECT_EQ(map.partition->type, kvmp3::kPartitionTypeFat12);
}

TEST_F(SixtyFourMegabyteMedia, ReservedAreaFromRegistryOrSystemBlocks) {
    struct Case {
        const char* name;
        std::optional<ReserveInfo> reserve;
        uint32_t reservedBlocks, firstReservedBlock, partitionSectors;
        bool matches;
    };
    // A block holds 32 pages of 512 bytes, or 16 KB, so 1024 KB is 64 blocks and 96 KB is 6.
    // Counting 64 down from 4095 would end at 4032; passing over bad block 4050 moves it to 4031.
    // A missing value reserves nothing and leaves the full partition.
    const Case cases[] = {
        // The three boot copies low down are not counted: the count stops at the first good block.
        {"from the system blocks", std::nullopt, 6, 4090, (4000 - 6) * 32 - 55, true},
        // 64 good or system blocks from the top, passing over the bad block 4050.
        {"1024 KB", ReserveInfo{true, 1024}, 64, 4031, kPartitionSectors - 64 * 32, false},
        {"96 KB, the size of the system area", ReserveInfo{true, 96}, 6, 4090, kPartitionSectors - 6 * 32,
         true},
        {"value missing", ReserveInfo{false, 0}, 0, 4095, kPartitionSectors, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer refers to the optional inside the case, which outlives the call. No reserve
        // becomes a null pointer, which is different from a reserve whose value is missing.
        const BlockMap map = BuildBlockMap(builder_.Flash(), c.reserve ? &*c.reserve : nullptr);
        const ReservedArea& r = map.reserved;
        EXPECT_EQ(r.source, c.reserve ? ReserveSource::Registry : ReserveSource::SystemBlocks);
        // The count of system blocks at the top is the same in each case, whichever source sets
        // the reserve.
        EXPECT_EQ(r.systemBlockCount, 6u);
        EXPECT_EQ(r.reservedBlocks, c.reservedBlocks);
        EXPECT_EQ(r.firstReservedBlock, c.firstReservedBlock);
        EXPECT_EQ(r.partitionSectors, c.partitionSectors);
        EXPECT_EQ(r.systemAreaMatches, c.matches);
    }
}

TEST_F(SixtyFourMegabyteMedia, TextAndJsonFromTheSavedImage) {
    ScratchFolder dir;
    // Goes through a saved file, so that reading the image is covered along with building the map.
    const auto image = builder_.Save(dir / "flash.bin");
    BlockMap map;
    std::string error;
    ASSERT_TRUE(ReadBlockMap(image, nullptr, &map, &error)) << error;

    const std::string text = BlockMapText(map);
    // The newline at the end pins the whole line: "CIS block: 2" alone would also match a block
    // 23. The order of the lines is not checked.
    for (const char* line :
         {"  size code 7: 64 MB, 4096 blocks of 32 pages, 4000 logical blocks in 4 zones\n",
          "  CIS block: 2\n", "  Bad blocks: 5 (0-1, 500, 4000, 4050)\n", "    tag 'B': 3 (3-5)\n",
          "    tag 'P': 3 (4090-4092)\n", "  Blocks with an address beyond their zone: 1 (10)\n",
          "  Logical blocks in use: 4 of 4000\n",
          "  Claimed twice: logical block 2 read from block 11, block 8 superseded\n",
          "  Reserved area: 6 blocks (the system blocks at the top) from block 4090\n",
          "  Partition table: start sector 55, 127945 sectors, type 0x01 (FAT12), active\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << text;
    }

    const nlohmann::json j = nlohmann::json::parse(BlockMapJson(map));
    EXPECT_EQ(j["image"], image.string());
    EXPECT_EQ(j["cisBlock"], 2);
    EXPECT_EQ(j["badBlocks"], nlohmann::json({0, 1, 500, 4000, 4050}));
    // Entries 0-2 are the boot copies in blocks 3-5, so entry 3 is block 4090 and entry 6 is block
    // 4093. Tags are stored as numbers, 'P' as 80.
    EXPECT_EQ(j["systemBlocks"][3]["tag"], 'P');
    EXPECT_EQ(j["systemBlocks"][3]["fileCode"], kvmp3::BLOCK_SYSTEM);
    EXPECT_EQ(j["systemBlocks"][6]["fileCode"], 'A' + 4);
    EXPECT_EQ(j["freeBlocks"]["count"], 4096 - 22);
    // The first free range starts after block 11 and stops before bad block 500; both ends are
    // inclusive.
    EXPECT_EQ(j["freeBlocks"]["ranges"][0], nlohmann::json({12, 499}));
    EXPECT_EQ(j["duplicates"][1], nlohmann::json({{"logicalBlock", 2}, {"kept", 11}, {"superseded", 9}}));
    EXPECT_EQ(j["zones"][1]["logicalBlocksInUse"], 1);
    EXPECT_EQ(j["reservedArea"]["source"], "systemBlocks");
    // Null because no registry was given, not because the value was zero.
    EXPECT_EQ(j["reservedArea"]["totalKiloBytesReserved"], nullptr);
    EXPECT_EQ(j["partition"]["offsetBytes"], 55 * 512);
}

TEST(BlockMap, MediaWithoutCisCandidateHoldsNoVolume) {
    // Lists the 1024 blocks of the media as factory bad, so no block is left to serve as the CIS.
    std::vector<uint32_t> everyBlock(1024);
    for (uint32_t b = 0; b < everyBlock.size(); ++b) everyBlock[b] = b;
    ImageBuilder builder(3, everyBlock);
    const BlockMap map = BuildBlockMap(builder.Flash(), nullptr);
    EXPECT_FALSE(map.cisBlock);
    EXPECT_EQ(map.badBlocks.size(), 1024u);
    EXPECT_EQ(map.logicalBlocksInUse, 0u);
    EXPECT_FALSE(map.partition);
    // The text stops after this line, but it must still be produced without a partition or a
    // mapped block.
    EXPECT_NE(BlockMapText(map).find("CIS block: none"), std::string::npos) << BlockMapText(map);
}

TEST(BlockMap, RefusesAFileOfNoFlashSize) {
    ScratchFolder dir;
    const auto file = dir / "short.bin";
    std::ofstream(file, std::ios::binary) << std::string(1000, '\xFF');
    BlockMap map;
    std::string error;
    EXPECT_FALSE(ReadBlockMap(file, nullptr, &map, &error));
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    // 8650752 is 1024 blocks of 16 pages of 528 bytes, the image size of an 8 MB media.
    EXPECT_NE(error.find("8650752"), std::string::npos) << error;  // the sizes it would take
}

TEST(MachineReserve, ReadFromTheMachineRegistryFile) {
    struct Case {
        const char* name;
        std::function<void(win32::RegistryStore&)> setUp;
        bool present;
        uint32_t value;
    };
    const Case cases[] = {
        {"DWORD value",
         [](auto& r) {
             r.SetDword(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kReserveValueName, 2048);
         },
         true, 2048},
        {"key without the value",
         [](auto& r) {
             // Another value under the same key creates the key without the one that is looked up.
             r.SetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath, "Install Folder", "C:\\X");
         },
         false, 0},
        {"value of the wrong type",
         [](auto& r) {
             // A string that reads as a number is not converted; it counts as missing.
             r.SetString(win32::RegistryRoot::LocalMachine, kParamsKeyPath, kReserveValueName, "2048");
         },
         false, 0},
        {"no installation", [](auto&) {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        win32::RegistryStore registry;
        c.setUp(registry);
        ASSERT_TRUE(registry.Save(dir / kMachineRegistryFile));
        // Starts with values no case expects, so a field the function left untouched would show up
        // as true or 77.
        ReserveInfo reserve{true, 77};
        std::string error;
        // A missing key or value is still a successful read. Failure is kept for a registry file
        // that is absent or cannot be parsed, as checked below.
        ASSERT_TRUE(ReadMachineReserve(dir.Path(), &reserve, &error)) << error;
        EXPECT_EQ(reserve.valuePresent, c.present);
        EXPECT_EQ(reserve.totalKiloBytesReserved, c.value);
    }

    ScratchFolder empty;
    ReserveInfo reserve;
    std::string error;
    EXPECT_FALSE(ReadMachineReserve(empty.Path(), &reserve, &error));
    EXPECT_NE(error.find((empty / kMachineRegistryFile).string()), std::string::npos) << error;

    // The folder now has the file, so this failure comes from its content and carries a different
    // message.
    std::ofstream(empty / kMachineRegistryFile) << "not a registry file\n";
    EXPECT_FALSE(ReadMachineReserve(empty.Path(), &reserve, &error));
    EXPECT_NE(error.find("cannot read the machine's registry"), std::string::npos) << error;
}

}  // namespace
}  // namespace imagetools
