// The quick format, the data-area erase and the full format's erase above the CIS block, against the NAND
// model: what ends up on the flash, the block table, the phases and the progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "BlockAddress.h"
#include "BlockStatus.h"
#include "FatLayout.h"
#include "FlashBackedPlayer.h"
#include "MediaOperations.h"
#include "SmartMedia.h"

namespace kvmp3::testing {
namespace {

namespace sm = player::smartmedia;

// The top byte is widened to unsigned before its shift, because shifting a promoted int by 24
// would run into the sign bit. The caller must make sure that offset + 3 lies inside the bytes;
// nothing is checked here. It serves both for packet addresses (offset 3) and for fields of stored
// sectors.
std::uint32_t Le32At(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The expected contents come from the library's own builders (BuildHeadSector, BuildCisPage),
// while the spare bytes are decoded with the player's SmartMedia code, so a wrong address field or
// ECC is not hidden by reusing the writer's encoder.
class MediaFormat : public FlashMediaTest {
  public:
    // A data page as the device's own reference format reads it: status flags good, the address fields
    // both naming the logical block (or none), both ECCs right.
    void ExpectDataPage(const Bytes& stored, std::optional<std::uint32_t> logicalBlock) {
        // Works on a copy, so the check, which may correct the page, leaves the caller's bytes
        // alone.
        player::StoredPage page;
        std::memcpy(&page, stored.data(), sizeof page);
        EXPECT_TRUE(std::all_of(page.spare.reserved.begin(), page.spare.reserved.end(),
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(page.spare.dataStatus, 0xFF);
        EXPECT_EQ(page.spare.blockStatus, 0xFF);
        // Both copies of the address field must decode by themselves; a reader may fall back on
        // either one.
        for (const auto& field : {page.spare.blockAddress1, page.spare.blockAddress2}) {
            const sm::BlockAddress address = sm::DecodeBlockAddress(field[0], field[1]);
            if (logicalBlock) {
                EXPECT_EQ(address.status, sm::BlockAddressStatus::Valid);
                EXPECT_EQ(address.logicalBlock, *logicalBlock);
            } else {
                EXPECT_EQ(address.status, sm::BlockAddressStatus::NoBlock);
            }
        }
        // Clean is demanded for each half, so a page that is merely correctable fails too.
        const sm::PageEccCheck ecc = sm::CheckAndCorrectPage(page);
        EXPECT_EQ(ecc.low.outcome, sm::EccOutcome::Clean);
        EXPECT_EQ(ecc.high.outcome, sm::EccOutcome::Clean);
    }

    // Every sector of the volume head in its logical block's physical block, as the builder makes it, and
    // nothing written after the last one.
    void ExpectHead(SizeCode code, std::uint32_t partitionSectors,
                    const std::vector<std::uint32_t>& physical) {
        const FatLayout layout = *GetFatLayout(code);
        const std::uint32_t p = PagesPerBlock();
        // One physical block per logical block of the head, for example 63 / 16 + 1 = 4 on code 3.
        // Being fatal, the assertion also keeps the index physical[s / p] below in range.
        ASSERT_EQ(physical.size(), layout.lastHeadSector / p + 1);
        for (std::uint32_t s = 0; s <= layout.lastHeadSector; ++s) {
            SCOPED_TRACE("sector " + std::to_string(s));
            const Bytes stored = Stored(physical[s / p], s % p);
            std::array<std::uint8_t, kSectorSize> expected{};
            ASSERT_TRUE(BuildHeadSector(code, partitionSectors, s, expected));
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin()));
            ExpectDataPage(stored, s / p);
        }
        // When the head ends exactly at a block's end the loop does not run: on code 3, 63 % 16 +
        // 1 is 16, which is already p.
        for (std::uint32_t page = layout.lastHeadSector % p + 1; page < p; ++page)
            EXPECT_TRUE(AllBytes(Stored(physical.back(), page), 0xFF))
                << "page " << page << " after the head";
    }

    // The CIS block belongs to no logical block, hence the nullopt. Its record takes page 0 alone,
    // and the other pages must still be erased.
    void ExpectCisBlock(std::uint32_t block) {
        const Bytes stored = Stored(block, 0);
        std::array<std::uint8_t, kPageDataSize> expected{};
        BuildCisPage(expected);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stored.begin()));
        ExpectDataPage(stored, std::nullopt);
        for (std::uint32_t page = 1; page < PagesPerBlock(); ++page)
            EXPECT_TRUE(AllBytes(Stored(block, page), 0xFF));
    }

    // Sectors are numbered from the start of the media: logical block s / p, page s mod p.
    Bytes Sector(std::uint32_t s, const std::vector<std::uint32_t>& physical) {
        // The list must cover logical block s / PagesPerBlock(), since the index is not checked.
        return Stored(physical[s / PagesPerBlock()], s % PagesPerBlock());
    }
};

// ---- quick format

class QuickFormatLayouts : public MediaFormat, public ::testing::WithParamInterface<std::uint32_t> {};

// Runs the whole quick format on a flash with bad blocks, a block that will not erase, a system
// block and leftovers of an older volume, then compares flash contents, erase order, block table
// and driver state. Block 0 is bad, so the CIS has to land in block 1.
TEST_P(QuickFormatLayouts, WritesExactlyTheHeadSectorsOfTheTables) {
    const SizeCode code = GetParam();
    const MediaGeometry geometry = kMediaGeometryTable[code];
    const std::uint32_t last = geometry.physicalBlocks - 1;
    const std::uint32_t zone = 1024;
    Plug(code, {.factoryBadBlocks = {0, 3, 40, last}, .eraseFaults = {{.block = 5}}});
    MarkSystemBlock(2);  // the system area's boot copy right after the CIS block
    // Blocks of an earlier volume, in the first zone and above it.
    const std::uint16_t oldField = EncodeBlockAddress(7);
    // The low byte of the field comes first. The two leading 0xFF bytes fall on the status flags
    // and program nothing, so the block looks like a good block with old data, which the scan is
    // expected to count as free.
    const Bytes oldAddress = {0xFF, 0xFF, static_cast<std::uint8_t>(oldField),
                              static_cast<std::uint8_t>(oldField >> 8)};
    ProgramSpare(60, 0, 4, oldAddress);
    // Block 1500 lies above the first 1024 blocks and has to keep its old address: the quick
    // format erases within the first zone.
    if (geometry.physicalBlocks > zone) ProgramSpare(1500, 0, 4, oldAddress);
    SetReserve(1024);

    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(sizeCodes[0], code) << "size query";
    ASSERT_EQ(Media().cisBlock, 1u);
    // Snapshot before the format: both the expected erases and the expected final table are
    // derived from it. The packets are cleared next so that ErasedBlocks() sees the format alone.
    const auto scanned = StatusTable();
    device->packets.clear();
    ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);

    const std::uint32_t partitionSectors =
        PartitionSectorCount(code, ReserveMode::Registry, ReservedBlocks(1024, geometry.pagesPerBlock));
    ASSERT_NE(partitionSectors, 0u);
    ExpectCisBlock(1);
    // Logical blocks in the lowest free blocks: past the system block, the bad ones and the one that
    // would not erase.
    const std::set<std::uint32_t> skipped = {0, 1, 2, 3, 5, 40};
    // With the skipped set the list starts 4, 6, 7, 8. Logical block k of the head is expected in
    // entry k.
    std::vector<std::uint32_t> physical;
    const std::uint32_t logicalBlocks = GetFatLayout(code)->lastHeadSector / geometry.pagesPerBlock + 1;
    for (std::uint32_t b = 0; physical.size() < logicalBlocks; ++b)
        if (!skipped.count(b)) physical.push_back(b);
    ExpectHead(code, partitionSectors, physical);

    // Every free block of the zone was erased once, the CIS block again for its record; nothing else.
    std::vector<std::uint32_t> erased;
    // Block 5 belongs in this list although its erase fails, because the scan saw it as free and
    // the erase packet is still sent. The order counts too: ascending, with the CIS block last.
    for (std::uint32_t b = 0; b < zone; ++b)
        if (scanned[b] == BLOCK_FREE) erased.push_back(b);
    erased.push_back(1);
    EXPECT_EQ(device->ErasedBlocks(), erased);
    EXPECT_FALSE(device->Flash().IsBlockAllocated(60));
    EXPECT_EQ(Stored(2, 0)[kPageDataSize + 6], 'K') << "the system block is untouched";
    if (geometry.physicalBlocks > zone) {
        EXPECT_EQ(Stored(1500, 0)[kPageDataSize + 6], oldAddress[2]);
    }

    // Just two kinds of change are allowed against the scan: the block that failed its erase turns
    // bad, and the blocks of the head turn taken. The CIS entry, the system block and the
    // remaining free blocks stay as scanned.
    std::vector<std::uint8_t> expected = scanned;
    expected[5] = BLOCK_BAD;
    for (std::uint32_t b : physical) expected[b] = BLOCK_TAKEN;
    EXPECT_EQ(StatusTable(), expected);
    EXPECT_EQ(device->userData.lockOut, 1u);
    EXPECT_EQ(device->userData.mediaChanged, 1u);
}

// The upper bound is exclusive, so the codes run from 3 to 35. Code 36 is the refused one in
// QuickFormatFailures.
INSTANTIATE_TEST_SUITE_P(SizeCodes, QuickFormatLayouts, ::testing::Range(3u, 36u));

TEST_F(MediaFormat, QuickFormatPhasesAndProgress) {
    Plug(3);  // 16 pages per block; the head is sectors 0 to 63
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    struct Seen {
        std::uint8_t command;
        std::uint32_t page;
        DWORD phase;
        double progress;
    };
    std::vector<Seen> seen;
    // The hook runs before the engine gets the packet, so each record holds the progress left by
    // the steps before it, not the one after this command.
    device->onPacket = [&](const Bytes& p) {
        if (p[1] != 0x01) return;
        // The packet carries a byte address counted in 512-byte pages, so dividing by 512 gives
        // the page number across the media.
        Seen s{p[0], Le32At(p, 3) / 512, 0, 0};
        KvMp3GetProgress(&s.progress, &s.phase);
        seen.push_back(s);
    };
    ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);

    std::vector<Seen> erases, pageWrites;
    for (const Seen& s : seen) {
        if (s.command == 0x04) erases.push_back(s);
        if (s.command == 0x00) pageWrites.push_back(s);
    }
    // Phase 8: 100 / 1024 per erased block of the zone (blocks 1 to 1023); then the CIS block in phase 7.
    ASSERT_EQ(erases.size(), 1024u);
    // The step 100 / 1024 is an exact binary fraction, so even a running sum matches the product;
    // erase 2, for instance, sees 0.1953125.
    for (std::size_t k = 0; k < 1023; ++k) {
        EXPECT_EQ(erases[k].phase, 8u);
        EXPECT_DOUBLE_EQ(erases[k].progress, k * 100.0 / 1024) << "erase " << k;
    }
    EXPECT_EQ(erases.back().page, 0u);
    EXPECT_EQ(erases.back().phase, 7u);
    EXPECT_EQ(erases.back().progress, 0.0);
    // Phase 7: 1 after the CIS erase, 1 after its record, then 100 / (63 + 2) per head sector.
    ASSERT_EQ(pageWrites.size(), 65u);
    EXPECT_EQ(pageWrites[0].page, 0u);
    EXPECT_DOUBLE_EQ(pageWrites[0].progress, 1.0);
    // 100 / 65 is not exact in binary, so the summed steps are compared with a tolerance. The last
    // sector, 63, is sent at about 98.92.
    for (std::size_t s = 0; s < 64; ++s) {
        EXPECT_EQ(pageWrites[s + 1].phase, 7u);
        EXPECT_NEAR(pageWrites[s + 1].progress, 2.0 + s * 100.0 / 65, 1e-9) << "sector " << s;
    }
    double progress = 0;
    DWORD phase = 0;
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 7u);
    // The steps would add up to 2 + 64 * 100 / 65, about 100.46, yet the caller must read exactly
    // 100.
    EXPECT_EQ(progress, 100.0);
}

TEST_F(MediaFormat, ReadBackMismatchRetiresTheBlockAndRewritesItsLogicalBlock) {
    // Code 4 (32 pages per block): the CIS in block 0, logical block 0 in 1, logical block 1 in 2, whose
    // second page does not take its program.
    Plug(4, {.programFaults = {{.block = 2, .page = 1, .bitsKept = player::kAllBits}}});
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);

    const auto table = StatusTable();
    EXPECT_EQ(table[2], BLOCK_BAD);
    EXPECT_EQ(table[3], BLOCK_TAKEN);
    EXPECT_EQ(table[4], BLOCK_TAKEN);
    EXPECT_EQ(table[5], BLOCK_FREE);
    // Logical block 1 moves from block 2 to block 3 as a whole, including the page that had been
    // written well, and logical block 2 follows in block 4.
    ExpectHead(4, 31959, {1, 3, 4});
    // Retired: erased again and zero-filled, so that every later scan finds it bad.
    EXPECT_EQ(device->Flash().Counters(2).erases, 2u);
    EXPECT_TRUE(AllBytes(Stored(2, 0), 0x00));
    std::vector<std::uint32_t> pagesWrittenInBlock2;
    for (const Bytes& p : device->packets)
        if (p[0] == 0x00 && p[1] == 0x01 && Le32At(p, 3) / 512 / 32 == 2)
            pagesWrittenInBlock2.push_back(Le32At(p, 3) / 512 % 32);
    // Writing stops at the page that failed its read-back: pages 2 to 31 of the block never get a
    // data write. The zero fill does not show up among these packets.
    EXPECT_EQ(pagesWrittenInBlock2, (std::vector<std::uint32_t>{0, 1}));
}

// Checks that the reserve is taken off the partition in sectors: 2048 KB is 4096 sectors, or 128
// blocks of 32. The last case leaves 2048 KB in the registry but passes 0 for the registry flag,
// so the 10 marked blocks must count instead: 3990 * 32 - 55 = 127625.
TEST_F(MediaFormat, PartitionSizeAfterTheReserve) {
    struct Case {
        const char* name;
        SizeCode code;
        std::optional<DWORD> reserveKiloBytes;
        INT useRegistryReserve;
        std::uint32_t topSystemBlocks;
        std::uint32_t partitionSectors;
    };
    const Case cases[] = {
        {"2048 KB on code 11: 128 blocks of 32 sectors", 11, 2048, 1, 0, 255953 - 4096},
        {"1024 KB on code 7: 64 blocks", 7, 1024, 1, 0, 127945 - 2048},
        {"no reserve in the registry", 7, {}, 1, 0, 127945},
        {"reserve from the scan: 10 system blocks", 7, 2048, 0, 10, (4000 - 10) * 32 - 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(c.code);
        const std::uint32_t blocks = kMediaGeometryTable[c.code].physicalBlocks;
        // The marks must be on the flash before OpenAndScan(), since the reserve is taken from
        // what the scan finds.
        for (std::uint32_t i = 0; i < c.topSystemBlocks; ++i) MarkSystemBlock(blocks - 1 - i);
        if (c.reserveKiloBytes) SetReserve(*c.reserveKiloBytes);
        ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
        ASSERT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, c.useRegistryReserve, nullptr, nullptr),
                  PROGRAM_MEDIA_OK);
        // CIS in block 0, the head from block 1 on.
        std::vector<std::uint32_t> physical;
        for (std::uint32_t b = 1; b <= GetFatLayout(c.code)->lastHeadSector / 32 + 1; ++b)
            physical.push_back(b);
        const Bytes table = Sector(0, physical);
        // The size stands in two places that have to agree: the sector count of the first
        // partition entry (446 + 12 = 458) and the boot sector's 32-bit total at offset 32. These
        // volumes exceed 65535 sectors, too many for the 16-bit total.
        EXPECT_EQ(Le32At(table, 458), c.partitionSectors);
        const Bytes boot = Sector(GetFatLayout(c.code)->partitionStart, physical);
        EXPECT_EQ(Le32At(boot, 32), c.partitionSectors);
    }
}

TEST_F(MediaFormat, QuickFormatFailures) {
    struct Case {
        const char* name;
        SizeCode code;
        player::NandFaultPlan faults;
        std::function<void(MediaFormat&)> beforeScan;
        std::function<void(MediaFormat&)> afterScan;
        PROGRAM_MEDIA_STATUS result;
        bool erases;  // whether anything was erased
    };
    // Leaves blocks 0 to 2 good. The CIS takes block 0, and two blocks cannot hold the four that
    // the head needs on code 3.
    std::vector<std::uint32_t> allButThree;
    for (std::uint32_t b = 3; b < 1024; ++b) allButThree.push_back(b);
    // The erases flag shows how far each run gets before it fails. Size, connection and reserve
    // are checked before the first erase: 16 MB of reserve exceeds the 8 MB of code 3 (1024 blocks
    // of 16 pages). The later cases fail with the zone already being erased. With afterErases = 1,
    // block 2 survives the clearing of the zone and fails at the erase that retires it.
    const Case cases[] = {
        {"size code above 35",
         3,
         {},
         {},
         [](MediaFormat& t) { t.sizeCodes[0] = 36; },
         PROGRAM_MEDIA_UNSUPPORTED,
         false},
        {"the device-version request fails",
         3,
         {},
         {},
         [](MediaFormat& t) { t.device->failingControls.insert(0x222018); },
         PROGRAM_MEDIA_NO_DEVICE,
         false},
        {"no block table from this connection",
         3,
         {},
         {},
         [](MediaFormat&) { KvMp3FreeMemoryDevice(0); },
         PROGRAM_MEDIA_NO_DEVICE,
         false},
        {"the reserve leaves no volume",
         3,
         {},
         [](MediaFormat& t) { t.SetReserve(16 * 1024); },
         {},
         PROGRAM_MEDIA_ERASE_FAILED,
         false},
        {"no free block left for the head",
         3,
         {.factoryBadBlocks = allButThree},
         {},
         {},
         PROGRAM_MEDIA_ERASE_FAILED,
         true},
        {"the CIS block will not erase",
         3,
         {.eraseFaults = {{.block = 0}}},
         {},
         {},
         PROGRAM_MEDIA_ERASE_FAILED,
         true},
        {"a retired block reports a failed erase",
         3,
         {.eraseFaults = {{.block = 2, .afterErases = 1}},
          .programFaults = {{.block = 2, .page = 1, .bitsKept = player::kAllBits}}},
         {},
         {},
         PROGRAM_MEDIA_ERASE_FAILED,
         true},
        {"the format status cannot be set",
         3,
         {},
         {},
         [](MediaFormat& t) { t.device->failingControls.insert(0x222004); },
         PROGRAM_MEDIA_ERASE_FAILED,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(c.code, c.faults);
        // An empty std::function converts to false; calling one would throw, so cases without a
        // hook are skipped here.
        if (c.beforeScan) c.beforeScan(*this);
        ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
        if (c.afterScan) c.afterScan(*this);
        device->packets.clear();
        EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), c.result);
        EXPECT_EQ(!device->ErasedBlocks().empty(), c.erases);
        EXPECT_EQ(device->userData.mediaChanged, 0u) << "no format reported";
    }
}

// ---- data-area erase

TEST_F(MediaFormat, DataAreaEraseOnOneZoneOnlyCompletesTheProgress) {
    for (SizeCode code : {3u, 4u}) {
        SCOPED_TRACE(code);
        Reboot();
        Plug(code);
        ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
        // Starts from another phase and value, so that phase 8 at 100 can come from the erase call
        // and not from what was there before.
        KvMp3SetPhase(3, 40.0, nullptr);
        device->packets.clear();
        EXPECT_EQ(KvMp3FatEraseDataArea(sizeCodes, 0, nullptr), PROGRAM_MEDIA_OK);
        EXPECT_TRUE(device->packets.empty());
        double progress = 0;
        DWORD phase = 0;
        KvMp3GetProgress(&progress, &phase);
        EXPECT_EQ(phase, 8u);
        EXPECT_EQ(progress, 100.0);
    }
}

TEST_F(MediaFormat, DataAreaEraseClearsTheFreeBlocksAboveTheFirstZone) {
    // Code 5: 2048 blocks, the data area from 1024.
    Plug(5, {.factoryBadBlocks = {1500}, .eraseFaults = {{.block = 1600}}});
    // The system block at the top and the bad block 1500 must not be erased. Blocks 1100 and 700
    // both carry old address bytes, one on each side of the border at 1024.
    MarkSystemBlock(2047);
    ProgramSpare(1100, 0, 6, {0x10, 0x8C});
    ProgramSpare(700, 0, 6, {0x10, 0x8C});
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    std::vector<std::pair<std::uint32_t, double>> erases;
    device->onPacket = [&](const Bytes& p) {
        if (p[0] != 0x04) return;
        double progress = 0;
        KvMp3GetProgress(&progress, nullptr);
        erases.emplace_back(Le32At(p, 3) / 512 / 32, progress);
    };
    // Drops messages from the open and the scan, so the exact comparison of the log below sees
    // just the failed erase of block 1600.
    bench->System().system.ClearDebugLog();
    ASSERT_EQ(KvMp3FatEraseDataArea(sizeCodes, 0, nullptr), PROGRAM_MEDIA_OK);

    std::vector<std::pair<std::uint32_t, double>> expected;
    // Progress follows the block number counted from the start of the media, not the number of
    // erases. Block 1024 is sent at 0, block 1025 already at 1024 * 100 / 2048 = 50, and the
    // skipped block 1500 still counts for those after it. Block 1600 is in the list because its
    // erase is attempted.
    for (std::uint32_t b = 1024; b < 2047; ++b)
        if (b != 1500) expected.emplace_back(b, b == 1024 ? 0.0 : (b - 1) * 100.0 / 2048);
    EXPECT_EQ(erases, expected);
    EXPECT_FALSE(device->Flash().IsBlockAllocated(1100));
    EXPECT_TRUE(device->Flash().IsBlockAllocated(700)) << "the first zone is the quick format's";
    EXPECT_EQ(Stored(2047, 0)[kPageDataSize + 6], 'K');
    const auto table = StatusTable();
    EXPECT_EQ(table[1600], BLOCK_BAD);
    EXPECT_EQ(table[1500], BLOCK_BAD);
    EXPECT_EQ(table[2047], BLOCK_SYSTEM);
    // The three that are not free are 1500, 1600 and 2047.
    EXPECT_EQ(std::count(table.begin() + 1024, table.end(), BLOCK_FREE), 1024 - 3);
    EXPECT_EQ(bench->System().system.DebugText(), "Bad Block: erase failed \n");
    double progress = 0;
    DWORD phase = 0;
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 8u);
    EXPECT_EQ(progress, 100.0);
}

TEST_F(MediaFormat, DataAreaEraseRefusals) {
    Plug(5);
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    // Phase 8 at 0 comes before the size check.
    KvMp3SetPhase(3, 50.0, nullptr);
    DWORD noMedia[1] = {36};
    device->packets.clear();
    EXPECT_EQ(KvMp3FatEraseDataArea(noMedia, 0, nullptr), PROGRAM_MEDIA_UNSUPPORTED);
    // Starts at -1, so a 0 can only have been written by the progress query.
    double progress = -1;
    DWORD phase = 0;
    KvMp3GetProgress(&progress, &phase);
    EXPECT_EQ(phase, 8u);
    EXPECT_EQ(progress, 0.0);
    // Without the connection's block table there is nothing it may erase.
    KvMp3FreeMemoryDevice(0);
    EXPECT_EQ(KvMp3FatEraseDataArea(sizeCodes, 0, nullptr), PROGRAM_MEDIA_NO_DEVICE);
    // The packets were not cleared between the two calls, so this covers both refusals.
    EXPECT_TRUE(device->packets.empty());
}

// ---- media kinds

TEST_F(MediaFormat, CardKindIsLeftToTheCardOperations) {
    Plug(3);
    Open();
    EXPECT_EQ(KvMp3FatPrepareSupported(0), 1);
    EXPECT_EQ(KvMp3FatPrepareSupported(1), 0) << "no such media";
    // Turns the connected flash media into a card in the library's table alone. The size code is
    // then preset to 3, so the change to no media is visible.
    bench->State().mediaTable[0].kind = MEDIA_KIND_CARD;
    device->packets.clear();
    sizeCodes[0] = 3;
    DWORD failed = 1;
    // The player's card slot is empty: the size query says no media.
    EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(sizeCodes[0], kSizeCodeNoMedia);
    device->packets.clear();
    // A valid size code is put back so that the calls get past the size check; the quick format
    // then fails for want of a card size.
    sizeCodes[0] = 3;
    EXPECT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(KvMp3FatEraseDataArea(sizeCodes, 0, nullptr), PROGRAM_MEDIA_OK);
    // No card size was kept, so there is no volume to lay out and nothing is erased.
    EXPECT_EQ(KvMp3QuickFormatGolx(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_ERASE_FAILED);
    EXPECT_EQ(KvMp3FatPrepareSupported(0), 0);
    EXPECT_TRUE(device->packets.empty());
}

// ---- the full format's first step

TEST_F(MediaFormat, EraseAboveTheCisBlockTakesFreeAndFileBlocks) {
    Plug(3, {.factoryBadBlocks = {0}, .eraseFaults = {{.block = 9}}});
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    ASSERT_EQ(Media().cisBlock, 1u);
    MediaState& ms = Media();
    // The entries are changed by hand after the scan while the flash blocks stay blank, so the
    // choice of blocks can rest on the table alone. A file's blocks carry its tag plus 4.
    ms.blockStatus[5] = 'B' + 4;       // a file of the set
    ms.blockStatus[6] = BLOCK_SYSTEM;  // the file tagged 'P'
    ms.blockStatus[7] = 'Q' + 4;       // a file the set does not have
    ms.blockStatus[8] = BLOCK_TAKEN;
    KvMp3SetPhase(3, 0.0, nullptr);
    device->packets.clear();
    const std::uint8_t tags[] = {'P', 'B'};
    EXPECT_TRUE(EraseAboveCisBlock(bench->State(), 0, tags));

    std::vector<std::uint32_t> expected;
    // Block 9 is listed although it will not erase: the packet goes out, and the table marks it
    // bad afterwards.
    for (std::uint32_t b = 2; b < 1024; ++b)
        if (b != 7 && b != 8) expected.push_back(b);
    EXPECT_EQ(device->ErasedBlocks(), expected);
    const auto table = StatusTable();
    EXPECT_EQ(table[0], BLOCK_BAD);
    EXPECT_EQ(table[1], BLOCK_CIS);
    EXPECT_EQ(table[5], BLOCK_FREE);
    EXPECT_EQ(table[6], BLOCK_FREE);
    EXPECT_EQ(table[7], 'Q' + 4);
    EXPECT_EQ(table[8], BLOCK_TAKEN);
    EXPECT_EQ(table[9], BLOCK_BAD);
    double progress = 0;
    KvMp3GetProgress(&progress, nullptr);
    // 1022 blocks lie above the CIS block and 1020 were tried, the failed one included. The two
    // that were passed over add nothing, so the step ends near 99.8 and does not round itself up
    // to 100.
    EXPECT_NEAR(progress, 1020 * 100.0 / 1022, 1e-9);
}

}  // namespace
}  // namespace kvmp3::testing
