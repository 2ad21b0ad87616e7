/*
 * Checks the formatters' progress rules and texts as plain function calls, with no window, thread
 * or machine. A phase number goes through MonitorPhaseText, which gives its text and whether that
 * window knows it. NextPhaseCounter turns that answer into a running count, and OverallProgress
 * turns the count into the position of the overall bar. The tests are tables of inputs and
 * expected results, so a new phase or rule needs a new row.
 */
#include <gtest/gtest.h>

#include <string>

#include "FormatWindows.h"
#include "FormatWorkflow.h"

namespace {

// One row of the table below; known is what MonitorPhaseText must write through its pointer.
struct PhaseCase {
    MonitorKind kind;
    DWORD phase;
    const char* text;
    bool known;
};

// The same number can mean different things: phase 8 is "Erasing blocks" for recovery but unknown
// to the plain format. An unknown phase also reads "Complete", so only known tells it from the
// real end, phase 10.
TEST(FormatMonitor, EachWindowNamesThePhasesItKnowsAndCompletesOnTheRest) {
    const PhaseCase cases[] = {
        {MonitorKind::MediaFormat, 0, "", true},
        {MonitorKind::MediaFormat, 1, "Initializing", true},
        {MonitorKind::MediaFormat, 2, "Complete", false},
        {MonitorKind::MediaFormat, 7, "Creating FAT", true},
        {MonitorKind::MediaFormat, 8, "Complete", false},
        {MonitorKind::MediaFormat, 9, "Closing Device", true},
        {MonitorKind::MediaFormat, 10, "Complete", true},
        {MonitorKind::MediaRecovery, 2, "Scanning blocks", true},
        {MonitorKind::MediaRecovery, 3, "Complete", false},
        {MonitorKind::MediaRecovery, 8, "Erasing blocks", true},
        {MonitorKind::Player, 3, "Erasing blocks", true},
        {MonitorKind::Player, 5, "Complete", false},
    };
    for (const auto& c : cases) {
        bool known = false;
        EXPECT_EQ(std::string(MonitorPhaseText(c.kind, c.phase, &known)), c.text)
            << static_cast<int>(c.kind) << " phase " << c.phase;
        EXPECT_EQ(known, c.known) << static_cast<int>(c.kind) << " phase " << c.phase;
    }
}

// The counter walks a whole run's phase changes; the overall bar follows from it.
TEST(FormatMonitor, CounterFollowsTheRunOfEachWindow) {
    // counters[i] is the value expected after phases[i], so both lists must have the same length.
    struct Run {
        MonitorKind kind;
        std::vector<DWORD> phases;
        std::vector<int> counters;
    };
    const Run runs[] = {
        {MonitorKind::MediaFormat, {0, 1, 7, 9, 10}, {0, 1, 2, 3, 4}},
        {MonitorKind::MediaRecovery, {0, 1, 2, 7, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6}},
        // A phase the recovery page does not know does not count.
        {MonitorKind::MediaRecovery, {0, 1, 2, 4, 7}, {0, 1, 2, 2, 3}},
        {MonitorKind::Player, {0, 1, 2, 7, 3, 9, 10}, {0, 1, 2, 3, 4, 5, 6}},
        // An error sets the phase back to 0, and the counter with it.
        {MonitorKind::Player, {0, 1, 2, 0, 1}, {0, 1, 2, 0, 1}},
    };
    for (const auto& run : runs) {
        int c = 0;
        for (size_t i = 0; i < run.phases.size(); ++i) {
            bool known = true;
            MonitorPhaseText(run.kind, run.phases[i], &known);
            // The count is fed back into the next step. For recovery phases 0, 1, 2, 4, 7 the
            // unknown 4 leaves it at 2, and 7 then makes it 3.
            c = NextPhaseCounter(run.kind, run.phases[i], known, c);
            EXPECT_EQ(c, run.counters[i]) << static_cast<int>(run.kind) << " step " << i;
        }
    }
}

// Phase 7 at 50 percent with two of four phases counted gives 12.5 + 50, expected as 62: the
// fraction is dropped. Phases 0 and 10 give 0 and 100 whatever the other values are.
TEST(FormatMonitor, OverallBar) {
    struct Case {
        DWORD phase;
        double progress;
        int counter, n, expected;
    };
    const Case cases[] = {
        {0, 80, 3, 4, 0},  {10, 0, 4, 4, 100}, {1, 100, 1, 4, 50},  {7, 50, 2, 4, 62},
        {2, 99, 2, 7, 42}, {9, 0, 5, 7, 71},   {7, 100, 4, 4, 100},  // never past the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(OverallProgress(c.phase, c.progress, c.counter, c.n), c.expected)
            << c.phase << " " << c.progress << " " << c.counter << "/" << c.n;
}

TEST(FormatMonitor, PhaseCountsAndIntervals) {
    EXPECT_EQ(MediaRecoveryPhaseCount(kMediaInternal), 7);
    EXPECT_EQ(MediaRecoveryPhaseCount(kMediaCard), 6);
    EXPECT_EQ(PlayerPhaseCount(kMediaCard, false), 5);
    EXPECT_EQ(PlayerPhaseCount(kMediaInternal, true), 6);
    EXPECT_EQ(PlayerPhaseCount(kMediaInternal, false), 7);
    // Only the recovery window's interval is shown to depend on the phase: 100 ms in phase 2, 500
    // ms in phase 10.
    EXPECT_EQ(MonitorIntervalMs(MonitorKind::MediaFormat, 0), 500u);
    EXPECT_EQ(MonitorIntervalMs(MonitorKind::MediaRecovery, 10), 500u);
    EXPECT_EQ(MonitorIntervalMs(MonitorKind::MediaRecovery, 2), 100u);
    EXPECT_EQ(MonitorIntervalMs(MonitorKind::Player, 0), 250u);
    EXPECT_EQ(MonitorIntervalMs(MonitorKind::Player, 7), 250u);
}

TEST(FormatTexts, CapacitiesAndStatusTexts) {
    // Index 0 is the odd one at 8 MB; from 1 to 32 the expected size is the index times 16 MB, and
    // an index outside gives an empty text.
    EXPECT_EQ(CapacityText(0), " 8 MB");
    EXPECT_EQ(CapacityText(1), "16 MB");
    EXPECT_EQ(CapacityText(2), "32 MB");
    EXPECT_EQ(CapacityText(3), "48 MB");
    EXPECT_EQ(CapacityText(32), "512 MB");
    EXPECT_EQ(CapacityText(33), "");
    EXPECT_EQ(CapacityText(-1), "");
    EXPECT_STREQ(MediaStatusText(PROGRAM_MEDIA_WRITE_FAILED), kQuickFormatFailedText);
    EXPECT_STREQ(MediaStatusText(PROGRAM_MEDIA_ERASE_FAILED), kFormatFailedText);
    EXPECT_TRUE(IsValidSizeCode(3));
    EXPECT_TRUE(IsValidSizeCode(35));
    EXPECT_FALSE(IsValidSizeCode(2));
    EXPECT_FALSE(IsValidSizeCode(kNoMediaSizeCode));
}

}  // namespace
