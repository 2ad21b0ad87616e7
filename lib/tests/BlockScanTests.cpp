// The flash size query and the block scan, against scripted replies and against a NAND model.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "BlockStatus.h"
#include "FlashBackedPlayer.h"
#include "MediaOperations.h"

namespace kvmp3::testing {
namespace {

// ---- size query

TEST(FlashSizes, ReplyGivesTheSizeCode) {
    struct Case {
        const char* name;
        Bytes reply;  // status word, maker, device code
        DWORD sizeCode;
    };
    // Byte 0 carries the status, byte 3 the maker and byte 4 the device code or the unit count: 24
    // units of 4 MB are 96 MB. Sizes and devices that are not recognised give the same code 36 as
    // a set status word.
    const Case cases[] = {
        {"maker 0 counts 4 MB units", {0, 0, 0, 0x00, 24, 0}, 9},
        {"maker 0, a size not in the table", {0, 0, 0, 0x00, 6, 0}, 36},
        {"maker 0, the largest size", {0, 0, 0, 0x00, 128, 0}, 35},
        {"maker 0x98 with a known device code", {0, 0, 0, 0x98, 0x76, 0}, 7},
        {"maker 0x98 with an unknown device code", {0, 0, 0, 0x98, 0x42, 0}, 36},
        {"status word set: no media", {1, 0, 0, 0xEC, 0x76, 0}, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        auto player = bench.Plug("VOLA440r0");
        ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
        player->answers.push_back({c.reply, {}});
        // Neither start value is an expected result: 17 is no case's size code and failed must
        // drop to 0, so a query that writes nothing cannot pass.
        DWORD sizeCodes[1] = {17};
        DWORD failed = 1;
        EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(sizeCodes[0], c.sizeCode);
        ASSERT_EQ(player->writes.size(), 1u);
        EXPECT_EQ(player->writes[0], (Bytes{0x06, 0x01, 0x00, 0x00, 0x00, 0x00}));
        // The read asks for 64 bytes although the scripted reply has only 6, so a short reply has
        // to count as a complete one.
        ASSERT_EQ(player->reads.size(), 1u);
        EXPECT_EQ(player->reads[0].length, 64u);
    }
}

TEST(FlashSizes, FailedQueryKeepsTheSizeCode) {
    Bench bench;
    auto player = bench.Plug("VOLA440r0");
    ASSERT_TRUE(KvMp3OpenDriverNoBlock(0, DEVICE_STATUS_UNAVAILABLE));
    // The request gets an error and no reply bytes. The caller's 17 must then survive, and the
    // failure shows both in the result and in the failed count.
    player->answers.push_back({{}, {.error = ERROR_GEN_FAILURE}});
    DWORD sizeCodes[1] = {17};
    DWORD failed = 0;
    EXPECT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(sizeCodes[0], 17u);
}

// ---- the scan

class BlockScan : public FlashMediaTest {};

TEST_F(BlockScan, FindsTheCisBlockAndZeroMarksTheBlocksBeforeIt) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> factoryBad;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> dataStatus;  // block, flag of its first page
        std::uint32_t cisBlock;
    };
    std::vector<std::uint32_t> first300(300);
    std::iota(first300.begin(), first300.end(), 0u);
    // A block is passed over once its data status byte has four 0 bits. In the third case 0xF0 has
    // four, which rules block 0 out, while 0xF8 has three, which leaves block 1 as the candidate.
    // In the last case the flags come 256 blocks per read, so block 300 is only found in the
    // second read.
    const Case cases[] = {
        {"a good block 0", {}, {}, 0},
        {"bad blocks 0 to 2", {0, 1, 2}, {}, 3},
        {"three 0 bits still make a candidate, four do not", {}, {{0, 0xF0}, {1, 0xF8}}, 1},
        {"the candidate in the second flags group", first300, {}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(3, {.factoryBadBlocks = c.factoryBad});
        for (auto [block, flag] : c.dataStatus) ProgramSpare(block, 0, 4, {flag});
        // Taken after the flags are programmed and before the scan, so the comparison at the end
        // shows that the scan left the first page of the CIS block alone.
        const Bytes cisBefore = Stored(c.cisBlock, 0);

        ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
        EXPECT_EQ(Media().cisBlock, c.cisBlock);
        // All 1024 blocks are compared, not just the marked ones: bad below the CIS block, the CIS
        // block itself, free above it. With the CIS block at 0 nothing is marked bad and nothing
        // may be erased.
        std::vector<std::uint8_t> expected(1024, BLOCK_FREE);
        std::fill_n(expected.begin(), c.cisBlock, BLOCK_BAD);
        expected[c.cisBlock] = BLOCK_CIS;
        EXPECT_EQ(StatusTable(), expected);

        // Exactly the blocks before the CIS block are erased, once each, and left all zero.
        std::vector<std::uint32_t> before(c.cisBlock);
        std::iota(before.begin(), before.end(), 0u);
        EXPECT_EQ(device->ErasedBlocks(), before);
        EXPECT_EQ(device->CountPackets(0x01), c.cisBlock);  // one zero-fill write per block
        for (std::uint32_t block : before) EXPECT_TRUE(BlockIs(block, 0x00)) << "block " << block;
        EXPECT_EQ(Stored(c.cisBlock, 0), cisBefore);
        EXPECT_EQ(device->CountPackets(0x0C), 4u);  // 1024 blocks, 256 per read
    }
}

// With no candidate at all, the zero-marking would wipe the whole media, system area included, and the
// scan would still succeed. It is refused instead, before anything is erased.
TEST_F(BlockScan, MediaWithoutCisCandidateIsRefusedBeforeAnyErase) {
    std::vector<std::uint32_t> all(1024);
    std::iota(all.begin(), all.end(), 0u);
    Plug(3, {.factoryBadBlocks = all});
    Open();
    // Gives the media something to lose: a system mark in the top block, which the zero-marking
    // would reach if the scan went on.
    MarkSystemBlock(1023);
    DWORD failed = 0;
    ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
    // Drops the packets of opening and of the size query, so the counts below cover the scan
    // alone.
    device->packets.clear();

    EXPECT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_NO_DEVICE);
    EXPECT_EQ(device->CountPackets(0x0C), 4u);
    EXPECT_EQ(device->packets.size(), 4u) << "only the flags reads";
    EXPECT_EQ(device->Flash().TotalCounters().erases, 0u);
    // A stored page is its data followed by its spare bytes, so this reads spare byte 6 of page 0,
    // the first byte of the system mark.
    EXPECT_EQ(Stored(1023, 0)[kPageDataSize + 6], 'K');
}

TEST_F(BlockScan, FailuresEndTheScan) {
    struct Case {
        const char* name;
        player::NandFaultPlan faults;
        std::function<bool(const Bytes&)> failPacket;
        BYTE media;
    };
    // The last two cases need block 0 factory-bad: the scan erases and zero-fills only blocks
    // before the CIS block, and with a good block 0 there would be none, so the faults would never
    // be met.
    const Case cases[] = {
        {"a media number other than 0", {}, {}, 1},
        {"the flags read fails", {}, [](const Bytes& p) { return p[0] == 0x0C; }, 0},
        {"a block before the CIS block will not erase",
         {.factoryBadBlocks = {0}, .eraseFaults = {{.block = 0}}},
         {},
         0},
        {"the zero-fill write fails",
         {.factoryBadBlocks = {0}},
         [](const Bytes& p) { return p[0] == 0x01; },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(3, c.faults);
        Open();
        // Two entries, so that media 1 also has a valid size code and its refusal can only come
        // from the media number.
        DWORD codes[2] = {3, 3};
        device->packets.clear();
        // Set only after the media is open, so that the failing packet belongs to the scan and not
        // to the setup.
        device->failPacket = c.failPacket;
        EXPECT_EQ(KvMp3BuildBlockStatus(codes, c.media, 1, nullptr, nullptr), PROGRAM_MEDIA_NO_DEVICE);
        // A wrong media number must be turned down before anything is sent to the player.
        if (c.media != 0) {
            EXPECT_TRUE(device->packets.empty());
        }
    }
}

TEST_F(BlockScan, SystemBlocksAndTheReservedArea) {
    // Code 4: 1024 blocks of 32 pages, 16 KB each. System blocks from 1000 up with two factory-bad ones
    // among them, a good block 999 and below it one more system block and a block named by tag '9'.
    struct Case {
        const char* name;
        std::optional<DWORD> reserveKiloBytes;
        std::vector<std::uint8_t> tags;
        std::uint32_t firstReservedBlock;
        std::uint8_t block997;
    };
    // With 16 KB blocks, 1024 KB are 64 blocks: 1024 - 64 = 960, and the bad blocks 1010 and 1011
    // move the start down to 958. In the same way 2048 KB give 1024 - 128 - 2 = 894. Without a
    // reserve, or with 0, the area still starts at the last block, 1023.
    const Case cases[] = {
        {"no reserve in the registry", {}, {'P', '9'}, 1023, BLOCK_SYSTEM},
        {"1024 KB: 64 blocks, two bad ones push it down", 1024, {'P', '9'}, 958, BLOCK_SYSTEM},
        {"2048 KB: 128 blocks", 2048, {'P', '9'}, 894, BLOCK_SYSTEM},
        {"'M' '9' without tag '9' is not a system block", 0, {'P'}, 1023, BLOCK_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(4, {.factoryBadBlocks = {1010, 1011}});
        for (std::uint32_t block = 1000; block < 1024; ++block)
            if (block != 1010 && block != 1011) MarkSystemBlock(block);
        // Lies under the good block 999, which ends the run from the top. It must be marked as a
        // system block in the table but stay out of the count.
        MarkSystemBlock(998);
        ProgramSpare(997, 0, 4, {0x00, 0x00, 'M', '9'});
        if (c.reserveKiloBytes) SetReserve(*c.reserveKiloBytes);
        _BinaryFilesInformation files{};
        files.NumberOfBinaryFiles = static_cast<DWORD>(c.tags.size());
        std::copy(c.tags.begin(), c.tags.end(), files.FileTag);

        ASSERT_EQ(OpenAndScan(&files), PROGRAM_MEDIA_OK);
        const auto table = StatusTable();
        EXPECT_EQ(table[1023], BLOCK_SYSTEM);
        EXPECT_EQ(table[1010], BLOCK_BAD);
        EXPECT_EQ(table[999], BLOCK_FREE);
        EXPECT_EQ(table[998], BLOCK_SYSTEM);
        EXPECT_EQ(table[997], c.block997);
        // Counted from the top down to the first good block: 998 is not among them.
        EXPECT_EQ(Media().systemBlockCount, 22u);
        EXPECT_EQ(Media().firstReservedBlock, c.firstReservedBlock);
        // Block 0 is good and becomes the CIS block, so there is nothing before it to zero-mark.
        // Bad blocks further up are recorded without being erased.
        EXPECT_EQ(device->Flash().TotalCounters().erases, 0u);
    }
}

TEST_F(BlockScan, ReserveValueOfAnotherTypeCountsAsNone) {
    Plug(4);
    const char text[] = "1024";
    // Read as a number, 1024 would put the start at block 960 on this media. A string value must
    // instead give the same 1023 as no value at all.
    SetParamsValue(REG_SZ, text, sizeof text);
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    EXPECT_EQ(Media().firstReservedBlock, 1023u);
    EXPECT_EQ(RegistryReservedBlocks(32), 0u);
}

// The scan takes over the initializing phase only; it steps the progress by 100 / blocks per block while
// the phase is 2.
TEST_F(BlockScan, PhaseAndProgress) {
    struct Case {
        const char* name;
        DWORD phaseBefore;
        double progressBefore;
        DWORD phaseAfter;
        double stepPerGroup;  // progress gained per 256 blocks
        double progressAfter;
    };
    // The step per group follows from the media: 100 / 2048 per block times 256 blocks is 12.5,
    // and eight groups make 100.
    const Case cases[] = {
        {"initializing: phase 2 from 0 to 100", 1, 30.0, 2, 12.5, 100.0},
        {"phase 2 set by the caller: only the steps", 2, 0.0, 2, 12.5, 100.0},
        {"another phase: progress untouched", 5, 40.0, 5, 0.0, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        Plug(5);  // 2048 blocks: 8 flags reads
        Open();
        DWORD failed = 0;
        ASSERT_EQ(KvMp3GetFlashSizes(sizeCodes, &failed), ACCESS_DEVICE_OK);
        // Phase and progress have to be set between the size query and the scan, so the scan is
        // called directly here and not through OpenAndScan.
        KvMp3SetPhase(c.phaseBefore, 0.0, nullptr);
        KvMp3SetProgress(c.progressBefore);
        std::vector<std::pair<DWORD, double>> atFlagsRead;
        // Samples phase and progress as each flags read goes out, before the blocks of that group
        // are counted. The first sample is therefore the start value and the eighth is 87.5, not
        // 100.
        device->onPacket = [&](const Bytes& p) {
            if (p[0] != 0x0C) return;
            double progress = 0;
            DWORD phase = 0;
            KvMp3GetProgress(&progress, &phase);
            atFlagsRead.emplace_back(phase, progress);
        };
        ASSERT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
        ASSERT_EQ(atFlagsRead.size(), 8u);
        // Taking over from phase 1 restarts the progress, so the 30 set before must be gone by the
        // first read. In the other phases the caller's value is the base.
        const double start = c.phaseBefore == 1 ? 0.0 : c.progressBefore;
        for (std::size_t g = 0; g < atFlagsRead.size(); ++g) {
            EXPECT_EQ(atFlagsRead[g].first, c.phaseAfter);
            EXPECT_DOUBLE_EQ(atFlagsRead[g].second, start + g * c.stepPerGroup) << "group " << g;
        }
        double progress = 0;
        DWORD phase = 0;
        KvMp3GetProgress(&progress, &phase);
        EXPECT_EQ(phase, c.phaseAfter);
        EXPECT_DOUBLE_EQ(progress, c.progressAfter);
    }
}

// Nothing an earlier scan found may pass for the result of a later one.
TEST_F(BlockScan, EveryScanStartsAfresh) {
    struct Case {
        const char* name;
        DWORD sizeCode;
        bool failFlags;
        PROGRAM_MEDIA_STATUS result;
    };
    const Case cases[] = {
        {"no media", kSizeCodeNoMedia, false, PROGRAM_MEDIA_OK},
        {"a scan that fails", 4, true, PROGRAM_MEDIA_NO_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot();
        // The first scan must leave a nonzero value in each field checked later, or a stale result
        // could not be told from a fresh one. Three bad blocks put the CIS block at 3, and the
        // reserve of 64 blocks starts at 960.
        Plug(4, {.factoryBadBlocks = {0, 1, 2}});
        MarkSystemBlock(1023);
        SetReserve(1024);
        ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
        ASSERT_EQ(Media().cisBlock, 3u);
        ASSERT_EQ(Media().systemBlockCount, 1u);
        ASSERT_EQ(Media().firstReservedBlock, 960u);

        // Changed by hand rather than by a new size query, so the second scan sees the new code
        // while the media in the player stays the same.
        sizeCodes[0] = c.sizeCode;
        if (c.failFlags) device->failPacket = [](const Bytes& p) { return p[0] == 0x0C; };
        EXPECT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), c.result);
        // The new size code is recorded even when the scan fails, but the positions and the count
        // must be back at 0 in both cases.
        EXPECT_EQ(Media().sizeCode, c.sizeCode);
        EXPECT_EQ(Media().cisBlock, 0u);
        EXPECT_EQ(Media().systemBlockCount, 0u);
        EXPECT_EQ(Media().firstReservedBlock, 0u);
    }
}

TEST_F(BlockScan, BuffersLiveFromTheScanToTheFree) {
    Plug(4);
    Open();
    win32::Process& process = *bench->System().process;
    // Counted after opening, so that the differences below are the allocations of the scan alone.
    const std::size_t open = process.LivePageAllocations();
    ASSERT_EQ(OpenAndScan(), PROGRAM_MEDIA_OK);
    // Room for one whole block as stored: 32 pages of 512 data bytes and 16 spare bytes each.
    EXPECT_EQ(Media().transferBufferSize, 32u * 528u);
    EXPECT_EQ(Media().blockCount, 1024u);
    EXPECT_EQ(process.LivePageAllocations(), open + 2);
    ASSERT_EQ(KvMp3BuildBlockStatus(sizeCodes, 0, 1, nullptr, nullptr), PROGRAM_MEDIA_OK);
    EXPECT_EQ(process.LivePageAllocations(), open + 2) << "a second scan replaces the buffers";
    EXPECT_EQ(KvMp3FreeMemoryDevice(0), TRUE);
    EXPECT_EQ(process.LivePageAllocations(), open);
    EXPECT_FALSE(Media().HasTable());
    // Freeing again with no buffers left must still succeed, so a caller may repeat it without
    // checking first.
    EXPECT_EQ(KvMp3FreeMemoryDevice(0), TRUE);
}

TEST_F(BlockScan, TaggingNamesTheFileOfEachSystemBlock) {
    Plug(4);
    MarkSystemBlock(1023, 'P');
    MarkSystemBlock(1022, 'B');
    MarkSystemBlock(1021, 'Z');                        // not a tag of the set
    ProgramSpare(1020, 0, 4, {0x00, 0x00, 'K', 'V'});  // no name in page 1
    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = 2;
    files.FileTag[0] = 'P';
    files.FileTag[1] = 'B';
    ASSERT_EQ(OpenAndScan(&files), PROGRAM_MEDIA_OK);
    const FileTags tags = FileTagsOf(&files);
    // The scan itself only finds that a block belongs to the system; which file it belongs to is
    // settled in this second step, from the name in page 1.
    TagSystemBlocks(bench->State(), 0, tags.View());
    const auto table = StatusTable();
    // Block 1023 keeps BLOCK_SYSTEM although its tag 'P' is in the set, the same value as the two
    // blocks below that match no file. Only the 'B' block gets a code of its own.
    EXPECT_EQ(table[1023], BLOCK_SYSTEM);
    EXPECT_EQ(table[1022], 'B' + 4);
    EXPECT_EQ(table[1021], BLOCK_SYSTEM);
    EXPECT_EQ(table[1020], BLOCK_SYSTEM);
    // As many reads as there are system blocks, so the tagging must not touch the free ones.
    EXPECT_EQ(device->CountPackets(0x03), 4u);
}

TEST_F(BlockScan, FileCountBeyondTheRecordIsClamped) {
    _BinaryFilesInformation files{};
    files.NumberOfBinaryFiles = 1000;
    // Index 11 is the last slot of the record. Finding 'Q' at the back shows that the clamped view
    // ends exactly there, neither short of it nor past it.
    files.FileTag[11] = 'Q';
    const FileTags tags = FileTagsOf(&files);
    EXPECT_EQ(tags.count, kMaxBinaryFiles);
    EXPECT_EQ(tags.View().back(), 'Q');
    EXPECT_EQ(FileTagsOf(nullptr).count, 0u);
}

}  // namespace
}  // namespace kvmp3::testing
