#include <gtest/gtest.h>

#include "PlayerTestSupport.h"
#include "SmartMediaDisk.h"

namespace {

using namespace player;
using namespace playertest;

std::vector<uint8_t> Sectors(uint32_t count, uint8_t seed) {
    std::vector<uint8_t> v(size_t{count} * 512);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 3 + i / 512);
    return v;
}

class SmartMediaDiskTest : public testing::Test {
  protected:
    std::unique_ptr<NandFlash> flash;
    std::unique_ptr<SmartMediaDisk> disk;

    void Make(uint32_t sizeCode = 5, const NandFaultPlan& faults = {}, uint32_t systemBlocks = 8) {
        flash = MakeFlash(sizeCode, faults);
        MakeBootable(*flash, systemBlocks);
        disk = std::make_unique<SmartMediaDisk>(*flash);
        ASSERT_TRUE(disk->Mount().mounted);
    }
    std::vector<uint8_t> Read(uint32_t sector, uint32_t count) {
        std::vector<uint8_t> out(size_t{count} * 512);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(disk->Read(sector + i, std::span<uint8_t, 512>(out.data() + i * 512, 512)),
                      DiskStatus::Ok);
        }
        return out;
    }
    // The host's reading of the flash: the block whose first page names the logical block.
    std::vector<uint32_t> HostClaims(uint32_t logical) {
        std::vector<uint32_t> blocks;
        const uint32_t zone = logical / 1000;
        for (uint32_t b = zone * 1024; b < (zone + 1) * 1024; ++b) {
            std::array<uint8_t, 16> spare;
            flash->Peek(flash->RowOf(b, 0), 512, spare);
            if (spare[5] != 0xFF || (spare[6] == 0xFF && spare[7] == 0xFF)) continue;
            if ((((spare[6] & 7u) << 7) | (spare[7] >> 1)) == logical % 1000) blocks.push_back(b);
        }
        return blocks;
    }
};

TEST_F(SmartMediaDiskTest, CapacityLeavesOutTheSystemArea) {
    Make(5, {}, 8);  // 32 MB: 2048 physical, 2000 logical blocks of 32 pages
    EXPECT_EQ(disk->LastMount().cisBlock, 0u);
    EXPECT_EQ(disk->LastMount().systemBlocks, 8u);
    EXPECT_EQ(disk->SectorCount(), (2000u - 8) * 32);
}

// What the player writes, the host's block map finds in the same place, one block per logical block; and a
// sector the host wrote the player reads.
TEST_F(SmartMediaDiskTest, WritesAgreeWithTheHostsFormat) {
    Make();
    const uint32_t ppb = 32;
    const auto data = Sectors(40, 7);  // zone 1: logical blocks 1000 and 1001
    ASSERT_EQ(disk->Write(1000 * ppb + 10, data), DiskStatus::Ok);
    EXPECT_EQ(Read(1000 * ppb + 10, 40), data);
    for (uint32_t logical : {1000u, 1001u}) {
        const auto claims = HostClaims(logical);
        ASSERT_EQ(claims.size(), 1u) << logical;
        EXPECT_GE(claims[0], 1024u);  // inside zone 1
        EXPECT_EQ(claims[0], *disk->PhysicalBlock(logical));
    }
    // Never written: reads as erased.
    EXPECT_EQ(Read(5, 1), std::vector<uint8_t>(512, 0xFF));

    // The host writes logical block 2 into physical block 600, as its media layer does.
    const auto hostSector = Sectors(1, 99);
    const StoredPage page = DataPage(2, hostSector);
    ProgramPage(*flash, 600, 3, {reinterpret_cast<const uint8_t*>(&page), sizeof page});
    const StoredPage first = DataPage(2, Sectors(1, 1));
    ProgramPage(*flash, 600, 0, {reinterpret_cast<const uint8_t*>(&first), sizeof first});
    disk->Mount();
    EXPECT_EQ(Read(2 * ppb + 3, 1), hostSector);
    // Rewriting one sector keeps the block's others.
    ASSERT_EQ(disk->Write(2 * ppb + 4, Sectors(1, 5)), DiskStatus::Ok);
    EXPECT_EQ(Read(2 * ppb + 3, 1), hostSector);
    EXPECT_EQ(HostClaims(2).size(), 1u);
    EXPECT_NE(HostClaims(2)[0], 600u);
    EXPECT_FALSE(flash->IsBlockAllocated(600));
}

TEST_F(SmartMediaDiskTest, EccCorrectsOneBitAndReportsTwo) {
    NandFaultPlan faults;
    faults.seed = 3;
    Make(5, faults);
    const auto data = Sectors(2, 1);
    ASSERT_EQ(disk->Write(0, data), DiskStatus::Ok);
    const uint32_t block = *disk->PhysicalBlock(0);
    faults.readFlips = {{block, 0, 1, 0, 0, FlipArea::Data}};
    // Two cells of page 1's first half that hold the opposite of what was written.
    for (uint32_t byte : {10u, 20u}) {
        const bool bit = (data[512 + byte] & 1) != 0;
        faults.stuckBits.push_back({block, 1, byte * 8, !bit});
    }
    ASSERT_TRUE(flash->SetFaults(faults));
    std::vector<uint8_t> out(512);
    EXPECT_EQ(disk->Read(0, std::span<uint8_t, 512>(out)), DiskStatus::Ok);
    EXPECT_EQ(out, std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(flash->InjectedCount(NandEventKind::ReadFlip), 1u);
    EXPECT_EQ(disk->Read(1, std::span<uint8_t, 512>(out)), DiskStatus::ReadError);
}

// A program that fails silently is caught by the read-back: the block is retired and the data lands in
// the next free block of the zone.
TEST_F(SmartMediaDiskTest, FailedProgramIsRetiredAndRewritten) {
    Make();
    const uint32_t firstFree = 4;  // after the CIS block and the boot copy
    NandFaultPlan faults;
    faults.programFaults = {{firstFree, 3, 0, kAllBits}};  // the page does not take the data
    ASSERT_TRUE(flash->SetFaults(faults));
    const auto data = Sectors(32, 4);
    ASSERT_EQ(disk->Write(0, data), DiskStatus::Ok);
    EXPECT_EQ(*disk->PhysicalBlock(0), firstFree + 1);
    std::array<uint8_t, 16> spare;
    flash->Peek(flash->RowOf(firstFree, 0), 512, spare);
    EXPECT_EQ(spare[5], 0x00);  // retired
    disk->Mount();
    EXPECT_EQ(Read(0, 32), data);
}

// A power cut at any program or erase of a rewrite leaves either the old data or the new, never a mix, and
// after the next mount the host sees one block for the logical block.
TEST_F(SmartMediaDiskTest, PowerCutDuringARewriteKeepsOneWholeVersion) {
    const auto oldData = Sectors(32, 1);
    const auto newData = Sectors(32, 2);
    // A rewrite of one 32-page block: 1 erase, 32 programs, then the old block's erase.
    for (uint64_t cut : {1u, 2u, 17u, 33u, 34u}) {
        SCOPED_TRACE(cut);
        Make();
        ASSERT_EQ(disk->Write(32, oldData), DiskStatus::Ok);
        NandFaultPlan faults;
        faults.seed = cut;
        faults.powerCutAt = cut;
        ASSERT_TRUE(flash->SetFaults(faults));
        EXPECT_EQ(disk->Write(32, newData), DiskStatus::PowerLost);
        flash->RestorePower();
        flash->SetFaults({});
        const MountReport report = disk->Mount();
        ASSERT_TRUE(report.mounted);
        const auto after = Read(32, 32);
        // Up to the last program the old block is the whole one; once the new block is read back, the cut
        // can only hit the old block's erase.
        EXPECT_EQ(after, cut <= 33 ? oldData : newData);
        EXPECT_EQ(HostClaims(1).size(), 1u);
    }
}

TEST_F(SmartMediaDiskTest, NoCisMeansNoDisk) {
    flash = MakeFlash(4);
    for (uint32_t b = 0; b < 1024; ++b) {
        ASSERT_TRUE(
            flash->ProgramPage(flash->RowOf(b, 0), kPageDataSize + kSpareBlockStatus, std::vector<uint8_t>{0})
                .Ok());
    }
    SmartMediaDisk d(*flash);
    EXPECT_FALSE(d.Mount().mounted);
    std::vector<uint8_t> out(512);
    EXPECT_EQ(d.Read(0, std::span<uint8_t, 512>(out)), DiskStatus::NotReady);
}

}  // namespace
