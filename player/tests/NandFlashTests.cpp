/*
 * Checks the flash model from the caller's side: what programs, erases and reads do to stored
 * bits, what each operation costs, how declared faults and power cuts show up, and whether image
 * files round-trip. Each test takes a flash from Make, drives it through the fixture's Program and
 * Read, then compares the result with pages computed by Filled or Pattern. Stored looks at the
 * cells through Peek, so a test can tell a bad read from bad content. The fault tests rely on the
 * order and number of operations, because a plan counts programs, erases or reads before it acts;
 * an extra access in the middle can move the fault. ImageFileTest adds temporary files to the same
 * fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <set>

#include "NandFlash.h"

namespace {

using namespace player;
using ::testing::HasSubstr;

using Page = std::vector<uint8_t>;

// The default size is a whole stored page, 512 data bytes followed by 16 spare bytes.
Page Filled(uint8_t value, size_t size = kStoredPageSize) { return Page(size, value); }

// A linear congruential generator fills the page, so the same salt gives the same bytes and a test
// can rebuild its expected data instead of keeping a copy. The unsigned arithmetic wraps by
// design.
Page Pattern(uint32_t salt, size_t size = kStoredPageSize) {
    Page page(size);
    uint32_t x = salt * 2654435761u + 12345;
    for (uint8_t& b : page) {
        x = x * 1103515245u + 12345;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps; bit 0 would merely alternate.
        b = static_cast<uint8_t>(x >> 16);
    }
    return page;
}

// Counts bits by XOR and popcount, so 0xF0 against 0x30 counts 2. The loop runs over the length of
// a, so b must be at least as long.
uint32_t DifferentBits(const Page& a, const Page& b) {
    uint32_t bits = 0;
    for (size_t i = 0; i < a.size(); ++i)
        bits += static_cast<uint32_t>(std::popcount(static_cast<uint8_t>(a[i] ^ b[i])));
    return bits;
}

// An 8 MB flash: 1024 blocks of 16 pages.
class NandFlashTest : public ::testing::Test {
  protected:
    // A refused configuration fails the test through EXPECT, which does not stop it, and null is
    // still returned. Tests that need a refusal therefore call NandFlash::Create themselves.
    static std::unique_ptr<NandFlash> Make(const NandFaultPlan& faults = {}, uint32_t sizeCode = 3) {
        NandConfig config;
        config.sizeCode = sizeCode;
        config.faults = faults;
        std::string error;
        auto flash = NandFlash::Create(config, &error);
        EXPECT_NE(flash, nullptr) << error;
        return flash;
    }

    // Goes through ReadPage, so it counts as a read, costs time and is subject to the declared
    // read flips. The buffer starts zeroed, which keeps an untouched buffer from passing for an
    // erased page.
    Page Read(NandFlash& flash, uint32_t row, NandStatus expected = NandStatus::Ok) {
        Page page(kStoredPageSize);
        EXPECT_EQ(flash.ReadPage(row, 0, page).status, expected) << "row " << row;
        return page;
    }
    // Returns the cell content without using up a read: read flips do not appear here, while
    // program faults and stuck bits do.
    Page Stored(const NandFlash& flash, uint32_t row) {
        Page page(kStoredPageSize);
        EXPECT_TRUE(flash.Peek(row, 0, page));
        return page;
    }
    // Programs from column 0 and checks only the status. A program fault still reports Ok, so the
    // content has to be checked separately with Stored or Read.
    void Program(NandFlash& flash, uint32_t row, const Page& data, NandStatus expected = NandStatus::Ok) {
        EXPECT_EQ(flash.ProgramPage(row, 0, data).status, expected) << "row " << row;
    }

    // GoogleTest builds a new fixture for each test, so this fault-free flash starts out
    // factory-fresh every time.
    std::unique_ptr<NandFlash> flash_ = Make();
};

// Programming can only turn 1 into 0, so successive programs combine by AND, and an erase is what
// brings the 1s back.
TEST_F(NandFlashTest, ProgramOnlyClearsBitsAndEraseSetsTheBlock) {
    const uint32_t row = flash_->RowOf(7, 3);
    EXPECT_EQ(Read(*flash_, row), Filled(0xFF));
    Program(*flash_, row, Filled(0xF0));
    Program(*flash_, row, Filled(0x3C));
    EXPECT_EQ(Read(*flash_, row), Filled(0x30));  // 0xF0 AND 0x3C: no bit came back

    // A program of part of the page leaves the rest alone.
    const uint8_t spare[2] = {0x00, 0x0F};
    // Column 518 is spare byte 6. The two-byte span sets the length, so the program covers bytes
    // 518 and 519 alone.
    EXPECT_TRUE(flash_->ProgramPage(row, 512 + 6, spare).Ok());
    Page expected = Filled(0x30);
    expected[518] = 0x00;
    // The old 0x30 AND the new 0x0F is 0x00: the two values share no set bit.
    expected[519] = 0x00;
    EXPECT_EQ(Read(*flash_, row), expected);
    EXPECT_EQ(Read(*flash_, row + 1), Filled(0xFF));
    // Two whole-page programs and the two-byte one: a partial program counts like a full one.
    EXPECT_EQ(flash_->ProgramsSinceErase(row), 3u);

    // An erased block gives up its storage, and reads of it must still return 0xFF rather than
    // fail.
    EXPECT_TRUE(flash_->EraseBlock(7).Ok());
    EXPECT_FALSE(flash_->IsBlockAllocated(7));
    for (uint32_t page = 0; page < 16; ++page) EXPECT_EQ(Read(*flash_, flash_->RowOf(7, page)), Filled(0xFF));
    EXPECT_EQ(flash_->ProgramsSinceErase(row), 0u);
}

// Each mask clears one different bit, so the content tells which programs took effect. The first
// four leave 0xF0; had the fifth been applied, the page would read 0xE0.
TEST_F(NandFlashTest, PageTakesFourProgramsBetweenErases) {
    const uint32_t row = flash_->RowOf(2, 0);
    const uint8_t masks[] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF};
    for (int i = 0; i < 4; ++i) Program(*flash_, row, Filled(masks[i]));
    Program(*flash_, row, Filled(masks[4]), NandStatus::Failed);
    EXPECT_EQ(Read(*flash_, row), Filled(0xF0));    // the refused program changed nothing
    EXPECT_TRUE(flash_->InjectedEvents().empty());  // a real failure, not an injected one

    // The erase starts the count again, so the page that just refused a program takes one.
    EXPECT_TRUE(flash_->EraseBlock(2).Ok());
    Program(*flash_, row, Filled(0x00));
    EXPECT_EQ(Read(*flash_, row), Filled(0x00));

    // An empty span at column 528, just past the last byte, is a valid no-op. The next line starts
    // at 500 with 29 bytes and would end at 529, one byte too far.
    EXPECT_EQ(flash_->ProgramPage(row, 528, std::span<const uint8_t>()).status, NandStatus::Ok);
    EXPECT_EQ(flash_->ProgramPage(row, 500, Filled(0, 29)).status, NandStatus::BadAddress);
    Page one(1);
    // Rows run from 0 to 16383 for 1024 blocks of 16 pages, so 16384 is the first invalid one.
    EXPECT_EQ(flash_->ReadPage(16 * 1024, 0, one).status, NandStatus::BadAddress);
    EXPECT_EQ(flash_->EraseBlock(1024).status, NandStatus::BadAddress);
}

// The mark is ordinary stored content: a successful erase removes it, and only Reset puts it back.
TEST_F(NandFlashTest, FactoryBadBlockIsMarkedAndErasingItClearsTheMark) {
    NandFaultPlan plan;
    plan.factoryBadBlocks = {5, 9};
    // Zero erases are allowed to succeed first, so the very first erase of block 9 fails.
    plan.eraseFaults = {{9, 0}};
    auto flash = Make(plan);
    Page marked = Filled(0xFF);
    // Spare byte 5 of the block's first page carries the mark; the other pages stay at 0xFF.
    marked[512 + 5] = 0x00;
    EXPECT_EQ(Stored(*flash, flash->RowOf(5, 0)), marked);
    EXPECT_EQ(Stored(*flash, flash->RowOf(5, 1)), Filled(0xFF));
    EXPECT_EQ(Stored(*flash, flash->RowOf(6, 0)), Filled(0xFF));

    EXPECT_TRUE(flash->EraseBlock(5).Ok());
    EXPECT_EQ(Stored(*flash, flash->RowOf(5, 0)), Filled(0xFF));
    EXPECT_EQ(flash->EraseBlock(9).status, NandStatus::Failed);  // declared to fail: the mark stays
    EXPECT_EQ(Stored(*flash, flash->RowOf(9, 0)), marked);

    // Reset also clears the counters, including the erase of block 5 above.
    flash->Reset();  // factory-fresh again
    EXPECT_EQ(Stored(*flash, flash->RowOf(5, 0)), marked);
    EXPECT_EQ(flash->TotalCounters().erases, 0u);
}

// Costs are in ticks of 100 ns: 25 us is 250 ticks, and 528 bytes at 50 ns make 26.4 us, or 264
// ticks.
TEST_F(NandFlashTest, OperationsCostTheirVirtualTime) {
    const uint32_t row = flash_->RowOf(1, 1);
    Page page(kStoredPageSize);
    EXPECT_EQ(flash_->ReadPage(row, 0, page).cost, 250 + 264);  // 25 us + 528 bytes at 50 ns
    EXPECT_EQ(flash_->ProgramPage(row, 0, page).cost, 2'000 + 264);
    EXPECT_EQ(flash_->EraseBlock(1).cost, 20'000);
    // The transfer part follows the bytes moved, not the page size: 6 bytes at 50 ns are 300 ns,
    // or 3 ticks, on top of the full page access.
    EXPECT_EQ(flash_->ReadPage(row, 512, std::span(page).first(6)).cost, 250 + 3);
    // Busy time is the sum of the four costs above, 23031 ticks.
    EXPECT_EQ(flash_->BusyTime(), 514 + 2'264 + 20'000 + 253);

    // The three operation times are in ticks but the byte time is in nanoseconds: 528 bytes at 100
    // ns are 52.8 us, which is 528 ticks.
    flash_->SetTiming({.pageRead = 10, .pageProgram = 20, .blockErase = 30, .nanosecondsPerByte = 100});
    EXPECT_EQ(flash_->ReadPage(row, 0, page).cost, 10 + 528);
    EXPECT_EQ(flash_->ProgramPage(row, 0, page).cost, 20 + 528);
    EXPECT_EQ(flash_->EraseBlock(1).cost, 30);

    const BlockCounters& c = flash_->Counters(1);
    // Two reads before the timing change and one after it. The six-byte read counts as one, and
    // SetTiming leaves the counters alone.
    EXPECT_EQ(c.reads, 3u);
    EXPECT_EQ(c.programs, 2u);
    EXPECT_EQ(c.erases, 2u);
    EXPECT_EQ(flash_->Counters(0).reads + flash_->Counters(2).reads, 0u);
}

// ---- Each declared fault acts on its page and nowhere else.

struct FaultCase {
    // Also becomes the suffix of the generated test's name, so it must be unique and hold only
    // characters GoogleTest accepts there.
    const char* name;
    NandFaultPlan plan;
    std::set<std::pair<uint32_t, uint32_t>> changedOnRead;  // (block, page) reading other than programmed
    bool storedDiffers;                                     // the stored content differs too
    // The one kind of event the case may log, with one event for each page in changedOnRead.
    NandEventKind kind;
};

// Joins the fixture's helpers with a parameter, so each fault case runs the same body on its own
// flash.
class FaultPlacement : public NandFlashTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultPlacement, ActsExactlyWhereDeclared) {
    const FaultCase& c = GetParam();
    auto flash = Make(c.plan);
    // Zero every page of blocks 19 to 21, then read everything back.
    std::set<std::pair<uint32_t, uint32_t>> changed;
    // The fault cases aim at blocks 19 to 21, so wrongly placed effects on neighbouring blocks and
    // pages are seen too. All zeros is the most revealing content: a bit left unprogrammed, stuck
    // at 1 or flipped on reading shows as a 1.
    for (uint32_t block = 19; block <= 21; ++block) {
        for (uint32_t page = 0; page < 16; ++page) Program(*flash, flash->RowOf(block, page), Filled(0x00));
    }
    // Reading starts only after every program is done, so a later program that disturbed an
    // earlier page would be noticed. Each page is read once, which keeps the event count equal to
    // the number of changed pages.
    for (uint32_t block = 19; block <= 21; ++block) {
        for (uint32_t page = 0; page < 16; ++page) {
            const uint32_t row = flash->RowOf(block, page);
            if (Read(*flash, row) != Filled(0x00)) {
                changed.insert({block, page});
                // Separates faults in the cells from faults on the way out: a read flip must leave
                // the stored zeros intact.
                EXPECT_EQ(Stored(*flash, row) != Filled(0x00), c.storedDiffers) << block << "/" << page;
            }
        }
    }
    EXPECT_EQ(changed, c.changedOnRead);
    EXPECT_EQ(flash->InjectedCount(c.kind), c.changedOnRead.size());
    for (const NandEvent& e : flash->InjectedEvents()) {
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_TRUE(c.changedOnRead.count({e.block, e.page})) << e.block << "/" << e.page;
    }
}

// The 16 pages match size code 3, which Make uses by default.
std::set<std::pair<uint32_t, uint32_t>> WholeBlock(uint32_t block) {
    std::set<std::pair<uint32_t, uint32_t>> pages;
    for (uint32_t page = 0; page < 16; ++page) pages.insert({block, page});
    return pages;
}

// The positional values of a program fault are block, page, programs spared and bits left at 1. A
// read flip gives block, page, bits, reads spared, reads affected and area. Stuck bits are
// numbered through the page, so bit 4000 is bit 0 of byte 500.
INSTANTIATE_TEST_SUITE_P(Faults, FaultPlacement,
                         ::testing::Values(FaultCase{"ProgramFaultOnOnePage",
                                                     {.programFaults = {{20, 5, 0, 3}}},
                                                     {{20, 5}},
                                                     true,
                                                     NandEventKind::ProgramFailure},
                                           FaultCase{"ProgramFaultOnABlock",
                                                     {.programFaults = {{20, kAnyPage, 0, 1}}},
                                                     WholeBlock(20),
                                                     true,
                                                     NandEventKind::ProgramFailure},
                                           FaultCase{"ReadFlipOnOnePage",
                                                     {.readFlips = {{20, 5, 2}}},
                                                     {{20, 5}},
                                                     false,
                                                     NandEventKind::ReadFlip},
                                           FaultCase{"ReadFlipInTheSpareArea",
                                                     {.readFlips = {{21, 0, 1, 0, 0, FlipArea::Spare}}},
                                                     {{21, 0}},
                                                     false,
                                                     NandEventKind::ReadFlip},
                                           FaultCase{"StuckBitAtOne",
                                                     {.stuckBits = {{19, 15, 4000, true}}},
                                                     {{19, 15}},
                                                     true,
                                                     NandEventKind::StuckBit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NandFlashTest, ProgramFaultKeepsTheDeclaredNumberOfIntendedZerosAndReportsSuccess) {
    NandFaultPlan plan;
    plan.seed = 42;
    // Page 2 of block 30 spares one program and then leaves 5 bits unprogrammed; page 0 of block
    // 31 fails from its first program and clears nothing.
    plan.programFaults = {{30, 2, 1, 5}, {31, 0, 0, kAllBits}};
    auto flash = Make(plan);
    const uint32_t row = flash->RowOf(30, 2);
    const Page data = Pattern(1);
    Program(*flash, row, Filled(0xFE));  // the first program of the page is spared
    Program(*flash, row, data);          // reports success all the same
    // The first program already cleared bit 0 of each byte, so a faultless second one would leave
    // 0xFE AND the pattern.
    Page intended(kStoredPageSize);
    for (size_t i = 0; i < intended.size(); ++i) intended[i] = static_cast<uint8_t>(0xFE & data[i]);
    const Page got = Stored(*flash, row);
    EXPECT_EQ(DifferentBits(got, intended), 5u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i] & intended[i], intended[i]) << i;  // only 1s left over

    // The status is still Ok although no bit changed.
    Program(*flash, flash->RowOf(31, 0), data);
    EXPECT_EQ(Stored(*flash, flash->RowOf(31, 0)), Filled(0xFF));

    // The same plan on the same operations leaves the same bits behind.
    auto replay = Make(plan);
    Program(*replay, row, Filled(0xFE));
    Program(*replay, row, data);
    EXPECT_EQ(Stored(*replay, row), got);
}

// Only erases of the declared block count towards its limit: block 40 succeeds twice and fails
// from its third erase on, whatever happens to blocks 39 and 42 in between.
TEST_F(NandFlashTest, EraseFaultStartsAfterTheDeclaredNumberOfErases) {
    NandFaultPlan plan;
    plan.eraseFaults = {{40, 2}, {41, 0}};
    auto flash = Make(plan);
    const NandStatus ok = NandStatus::Ok, failed = NandStatus::Failed;
    const std::vector<std::pair<uint32_t, NandStatus>> steps = {
        {40, ok}, {39, ok}, {40, ok}, {40, failed}, {42, ok}, {40, failed}, {41, failed}, {39, ok}};
    for (const auto& [block, status] : steps) EXPECT_EQ(flash->EraseBlock(block).status, status) << block;
    // Two refusals of block 40 and one of block 41.
    EXPECT_EQ(flash->InjectedCount(NandEventKind::EraseFailure), 3u);

    // A failed erase leaves the block as it was.
    Program(*flash, flash->RowOf(41, 1), Filled(0x55));
    EXPECT_EQ(flash->EraseBlock(41).status, NandStatus::Failed);
    EXPECT_EQ(Stored(*flash, flash->RowOf(41, 1)), Filled(0x55));
}

TEST_F(NandFlashTest, ReadFlipsHitTheDeclaredReadsOnlyAndReplayFromTheSeed) {
    NandFaultPlan plan;
    plan.seed = 7;
    plan.readFlips = {{50, 4, 3, 1, 2}};  // the 2nd and 3rd reads, 3 bits each
    auto flash = Make(plan);
    const uint32_t row = flash->RowOf(50, 4);
    const Page data = Pattern(2);
    Program(*flash, row, data);
    std::vector<Page> reads;
    // Reads are counted from the first one of this page, so nothing else may read it before this
    // loop.
    for (int i = 0; i < 4; ++i) reads.push_back(Read(*flash, row));
    EXPECT_EQ(reads[0], data);
    EXPECT_EQ(DifferentBits(reads[1], data), 3u);
    EXPECT_EQ(DifferentBits(reads[2], data), 3u);
    EXPECT_EQ(reads[3], data);
    // Without an area in the plan the flips stay within the 512 data bytes, so the spare area must
    // match exactly.
    for (size_t i = 512; i < kStoredPageSize; ++i) EXPECT_EQ(reads[1][i], data[i]);  // data area only
    EXPECT_EQ(Stored(*flash, row), data);

    auto replay = Make(plan);
    Program(*replay, row, data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Read(*replay, row), reads[i]) << "read " << i;
    plan.seed = 8;
    auto other = Make(plan);
    Program(*other, row, data);
    // Uses up the spared first read, so the next one lines up with reads[1], the first flipped
    // read under the other seed.
    Read(*other, row);
    EXPECT_NE(Read(*other, row), reads[1]);
}

TEST_F(NandFlashTest, StuckAtZeroSurvivesErase) {
    NandFaultPlan plan;
    // Bit 803 is bit 3 of byte 100, since 803 is 8 times 100 plus 3. Holding it at 0 turns 0xFF
    // into 0xF7.
    plan.stuckBits = {{60, 1, 8 * 100 + 3, false}};
    auto flash = Make(plan);
    Page expected = Filled(0xFF);
    expected[100] = 0xF7;
    // The stuck bit shows before anything is programmed or erased.
    EXPECT_EQ(Read(*flash, flash->RowOf(60, 1)), expected);
    EXPECT_TRUE(flash->EraseBlock(60).Ok());
    EXPECT_EQ(Read(*flash, flash->RowOf(60, 1)), expected);
    EXPECT_EQ(flash->InjectedCount(NandEventKind::StuckBit), 1u);  // the erase tried to raise it
    EXPECT_EQ(Read(*flash, flash->RowOf(60, 0)), Filled(0xFF));
}

// Each plan breaks one limit: blocks end at 1023, pages at 15 and bits at 4223, as 528 times 8 is
// 4224. A live flash and a new one must both refuse it.
TEST_F(NandFlashTest, FaultPlanOutsideTheFlashIsRefused) {
    const NandFaultPlan plans[] = {
        {.factoryBadBlocks = {1024}}, {.eraseFaults = {{2000, 0}}},     {.programFaults = {{1, 16}}},
        {.readFlips = {{1024}}},      {.stuckBits = {{0, 0, 528 * 8}}},
    };
    for (const NandFaultPlan& plan : plans) {
        std::string error;
        EXPECT_FALSE(flash_->SetFaults(plan, &error));
        EXPECT_THAT(error, HasSubstr("lies outside the flash"));
        NandConfig config;
        config.sizeCode = 3;
        config.faults = plan;
        EXPECT_EQ(NandFlash::Create(config), nullptr);
    }
}

// ---- Power cut

TEST_F(NandFlashTest, PowerCutAtTheNthProgramTakesAPartialEffectAndStopsEverything) {
    NandFaultPlan plan;
    plan.seed = 3;
    // The program of block 70 is the first operation and the erase of block 71 the second, so the
    // next program is the one cut. The read between them must not move it.
    plan.powerCutAt = 3;  // programs and erases count, reads do not
    auto flash = Make(plan);
    int cuts = 0;
    flash->SetPowerLostHandler([&] { ++cuts; });
    const uint32_t row = flash->RowOf(70, 2);
    Program(*flash, flash->RowOf(70, 0), Pattern(5));
    Read(*flash, flash->RowOf(70, 0));
    EXPECT_TRUE(flash->EraseBlock(71).Ok());
    EXPECT_EQ(cuts, 0);
    Program(*flash, row, Filled(0x00), NandStatus::PowerLost);
    EXPECT_EQ(cuts, 1);
    EXPECT_TRUE(flash->IsPowerLost());

    // The page was erased, so each differing bit is one the interrupted program managed to clear.
    // The bounds demand a real partial effect, neither none nor all 4224 bits.
    const uint32_t cleared = DifferentBits(Stored(*flash, row), Filled(0xFF));
    EXPECT_GT(cleared, 0u);
    EXPECT_LT(cleared, kStoredPageSize * 8);
    ASSERT_EQ(flash->InjectedEvents().size(), 1u);
    EXPECT_EQ(flash->InjectedEvents()[0].kind, NandEventKind::PowerCut);
    EXPECT_EQ(flash->InjectedEvents()[0].bits, cleared);

    // Nothing runs, costs or counts until the owner restores power.
    const BlockCounters before = flash->TotalCounters();
    Page page(kStoredPageSize);
    EXPECT_EQ(flash->ReadPage(row, 0, page).status, NandStatus::PowerLost);
    const NandResult refused = flash->ProgramPage(row, 0, page);
    EXPECT_EQ(refused.status, NandStatus::PowerLost);
    EXPECT_EQ(refused.cost, 0);
    EXPECT_EQ(flash->EraseBlock(70).status, NandStatus::PowerLost);
    EXPECT_EQ(flash->TotalCounters().reads, before.reads);
    EXPECT_EQ(flash->TotalCounters().programs + flash->TotalCounters().erases,
              before.programs + before.erases);

    // Restoring power keeps the content, both the finished page and the half-programmed one, and
    // the plan's cut has been used up.
    flash->RestorePower();
    EXPECT_EQ(Read(*flash, flash->RowOf(70, 0)), Pattern(5));
    Program(*flash, row, Filled(0x00));  // the cut does not come back
    EXPECT_EQ(Read(*flash, row), Filled(0x00));
    EXPECT_EQ(cuts, 1);
}

TEST_F(NandFlashTest, PowerCutDuringEraseLeavesTheBlockHalfErased) {
    // The program is operation 1 and the erase operation 2. Starting from all zeros makes each bit
    // the erase raised countable.
    NandFaultPlan plan;
    plan.seed = 11;
    plan.powerCutAt = 2;
    auto flash = Make(plan);
    Program(*flash, flash->RowOf(80, 0), Filled(0x00));
    EXPECT_EQ(flash->EraseBlock(80).status, NandStatus::PowerLost);
    const uint32_t raised = DifferentBits(Stored(*flash, flash->RowOf(80, 0)), Filled(0x00));
    EXPECT_GT(raised, 0u);
    EXPECT_LT(raised, kStoredPageSize * 8);

    flash->RestorePower();
    // A second, complete erase is needed before the half-erased block reads as 0xFF again.
    EXPECT_TRUE(flash->EraseBlock(80).Ok());
    EXPECT_EQ(Read(*flash, flash->RowOf(80, 0)), Filled(0xFF));
}

// ---- Image files and memory

class ImageFileTest : public NandFlashTest {
  protected:
    // The process id keeps test processes running side by side from sharing a file. The path is
    // noted for removal whether or not a file is ever written there.
    std::filesystem::path Temp(const std::string& name) {
        auto path = std::filesystem::temp_directory_path() /
                    ("vola_player_" + std::to_string(::getpid()) + "_" + name);
        paths_.push_back(path);
        return path;
    }
    // Removing a path that does not exist is not an error, so names that were never created or
    // were noted twice do no harm.
    ~ImageFileTest() override {
        for (const auto& path : paths_) std::filesystem::remove(path);
    }
    // The buffer takes its size from the file, so a wrong length shows up in the comparison.
    static std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
        std::vector<uint8_t> bytes(std::filesystem::file_size(path));
        std::ifstream(path, std::ios::binary)
            .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }
    std::vector<std::filesystem::path> paths_;
};

TEST_F(ImageFileTest, SaveAndLoadAreExactByteForByte) {
    // Block 1023 gets both a factory mark and a programmed page, so the image must carry the two
    // together.
    auto flash = Make({.factoryBadBlocks = {3, 1023}});
    Program(*flash, flash->RowOf(0, 0), Pattern(10));
    Program(*flash, flash->RowOf(500, 15), Pattern(11));
    Program(*flash, flash->RowOf(1023, 7), Pattern(12));
    Program(*flash, flash->RowOf(600, 0), Filled(0xFF));  // programmed, yet still all 0xFF
    const auto path = Temp("image.bin");
    std::string error;
    ASSERT_TRUE(flash->SaveImage(path, &error)) << error;

    const std::vector<uint8_t> bytes = FileBytes(path);
    // 1024 blocks of 16 pages at 528 bytes: the file is the bare pages, with no header.
    ASSERT_EQ(bytes.size(), 8'650'752u);
    EXPECT_EQ(bytes, flash->ExportImage());
    const auto pageAt = [&](uint32_t row) {
        return Page(bytes.begin() + size_t{row} * 528, bytes.begin() + size_t{row + 1} * 528);
    };
    EXPECT_EQ(pageAt(500 * 16 + 15), Pattern(11));  // page order, 512 data then 16 spare bytes
    // The offset is 3 times 16 times 528 plus 517, or 25861.
    EXPECT_EQ(bytes[3 * 16 * 528 + 517], 0x00);     // factory mark: spare byte 5 of the first page
    EXPECT_EQ(pageAt(600 * 16), Filled(0xFF));

    auto loaded = NandFlash::LoadImage(path, {}, &error);
    ASSERT_NE(loaded, nullptr) << error;
    // No size code is passed in; it follows from the length of the image.
    EXPECT_EQ(loaded->Geometry().sizeCode, 3u);
    EXPECT_EQ(loaded->ExportImage(), bytes);
    uint32_t allocated = 0;
    for (uint32_t block = 0; block < 1024; ++block) allocated += loaded->IsBlockAllocated(block);
    EXPECT_EQ(allocated, 4u);  // blocks 0, 3, 500 and 1023; nothing for the all-0xFF block 600
    // An image holds no program counts, so a page that comes back with data counts as programmed
    // once.
    EXPECT_EQ(loaded->ProgramsSinceErase(loaded->RowOf(500, 15)), 1u);

    const auto again = Temp("again.bin");
    ASSERT_TRUE(loaded->SaveImage(again, &error)) << error;
    EXPECT_EQ(FileBytes(again), bytes);
    EXPECT_EQ(NandFlash::FromImage(bytes, {})->ExportImage(), bytes);
}

// A save over an existing file writes only the blocks that differ, so what it must get right is which
// ones: whatever the file held before, it ends up as the flash's exact dump.
TEST_F(ImageFileTest, SaveOverAnExistingFileLeavesTheExactDump) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // builds the old content from the flash as it stands before its last changes.
        std::vector<uint8_t> (*before)(const NandFlash& flash);  // the file's content before the save
    };
    const Case cases[] = {
        {"the image it was loaded from",
         [](const NandFlash& f) {
             // Erasing block 700 in the copy makes the file lack data that the flash holds, so the
             // save has to write that block although the flash did not change it afterwards.
             auto other = NandFlash::FromImage(f.ExportImage(), {});
             EXPECT_EQ(other->EraseBlock(700).status, NandStatus::Ok);  // it has data there
             return other->ExportImage();
         }},
        {"another flash's image of the same size",
         [](const NandFlash& f) { return std::vector<uint8_t>(f.ExportImage().size(), 0x5A); }},
        {"an image of another size",
         [](const NandFlash&) { return std::vector<uint8_t>(528 * 16 * 4, 0x00); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto flash = Make();
        Program(*flash, flash->RowOf(0, 0), Pattern(20));
        Program(*flash, flash->RowOf(700, 3), Pattern(21));
        // The same path serves each case; opening it for output below truncates what the previous
        // case left.
        const auto path = Temp("over.bin");
        const std::vector<uint8_t> before = c.before(*flash);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
        // The flash changes after the file was written: a block programmed, one erased that held data.
        Program(*flash, flash->RowOf(900, 1), Pattern(22));
        // The old file may still hold data for block 0. The erased block has no storage of its
        // own, yet its 0xFF bytes must reach the file.
        ASSERT_EQ(flash->EraseBlock(0).status, NandStatus::Ok);
        std::string error;
        ASSERT_TRUE(flash->SaveImage(path, &error)) << error;
        EXPECT_TRUE(FileBytes(path) == flash->ExportImage());
    }
}

// Size code 4 has 32 pages per block, so the dump is 1024 times 32 times 528 bytes and the mark of
// block 8 sits at 135685.
TEST_F(ImageFileTest, NewImageIsFactoryFresh) {
    auto flash = Make({.factoryBadBlocks = {8}}, 4);
    const auto path = Temp("fresh.bin");
    ASSERT_TRUE(flash->SaveImage(path));
    std::vector<uint8_t> expected(17'301'504, 0xFF);
    expected[8 * 32 * 528 + 517] = 0x00;
    EXPECT_TRUE(FileBytes(path) == expected);
}

TEST_F(ImageFileTest, FileOfAnyOtherSizeIsRefusedWithTheExpectedSizes) {
    const auto path = Temp("short.bin");
    { std::ofstream(path, std::ios::binary) << std::string(1000, '\xFF'); }
    std::string error;
    EXPECT_EQ(NandFlash::LoadImage(path, {}, &error), nullptr);
    EXPECT_THAT(error, HasSubstr(path.string() + " is 1000 bytes, which is not the size of a flash image"));
    EXPECT_THAT(
        error,
        HasSubstr("expected exactly one of: 8650752 (size code 3, 8 MB), 17301504 (size code 4, 16 MB)"));
    EXPECT_THAT(error, HasSubstr("553648128 (size code 35, 512 MB)"));

    // Empty, one byte short, one byte long, and 8388608 bytes, which is an 8 MB flash dumped
    // without its spare areas.
    for (size_t size : {size_t{0}, size_t{8'650'751}, size_t{8'650'753}, size_t{8} << 20}) {
        EXPECT_EQ(NandFlash::FromImage(std::vector<uint8_t>(size, 0xFF), {}, &error), nullptr);
        EXPECT_THAT(error, HasSubstr("the image is " + std::to_string(size) + " bytes")) << size;
    }
    EXPECT_EQ(NandFlash::LoadImage(Temp("missing.bin"), {}, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("cannot read flash image"));
}

// Storage is kept for programmed blocks and released by erasing; a full dump of this flash would
// take 553648128 bytes against the limit of 10485760.
TEST_F(NandFlashTest, ErasedFiveHundredTwelveMegabyteFlashHoldsAlmostNoMemory) {
    auto flash = Make({}, 35);
    EXPECT_LT(flash->AllocatedBytes(), size_t{10} << 20);
    // Touches every 512th block, 64 in all, with a single page each.
    for (uint32_t block = 0; block < 32768; block += 512)
        Program(*flash, flash->RowOf(block, 0), Pattern(block));
    // The bound is 64 whole blocks of 32 pages, 1081344 bytes: one programmed page brings in
    // storage for its entire block.
    EXPECT_GT(flash->AllocatedBytes(), 64 * 32 * 528u);
    // Most of these blocks were never programmed, and erasing them must succeed without
    // allocating. ASSERT stops at the first failure instead of reporting thousands.
    for (uint32_t block = 0; block < 32768; ++block) ASSERT_TRUE(flash->EraseBlock(block).Ok());
    EXPECT_LT(flash->AllocatedBytes(), size_t{10} << 20);
    for (uint32_t block = 0; block < 32768; ++block) ASSERT_FALSE(flash->IsBlockAllocated(block));
}

}  // namespace
