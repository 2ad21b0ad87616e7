/*
 * Drives the library's phase and progress calls on a Bench with no player plugged in. One test
 * walks a table of phase changes and progress steps that build on each other, reading the result
 * back after each. The other times how long a phase change blocks on the event passed with it, in
 * simulated time, so durations compare exactly.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ScriptedPlayer.h"

namespace kvmp3::testing {
namespace {

TEST(Progress, PhaseResetsAndStepsAddWithTheTopClamped) {
    Bench bench;
    enum class Op { Phase, Add };
    struct Step {
        Op op;
        DWORD phase;
        double value;
        double progress;
    };
    // A phase value of 0 resets the progress and another value is added to it: from -5, phase 5
    // with -5 gives -10, and 250 more makes 240, shown as 100. Nothing clamps at the bottom.
    const Step steps[] = {
        {Op::Phase, 3, 0, 0},     {Op::Add, 3, 30, 30},    {Op::Add, 3, 30, 60}, {Op::Phase, 3, 100, 100},
        {Op::Add, 3, 1, 100},     {Op::Phase, 4, 0, 0},    {Op::Add, 4, -5, -5}, {Op::Phase, 5, -5, -10},
        {Op::Phase, 5, 250, 100}, {Op::Phase, 6, 20, 100},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(s.op == Op::Phase ? KvMp3SetPhase(s.phase, s.value, nullptr) : KvMp3SetProgress(s.value));
        double progress = -1;
        DWORD phase = 99;
        EXPECT_TRUE(KvMp3GetProgress(&progress, &phase));
        EXPECT_EQ(progress, s.progress);
        EXPECT_EQ(phase, s.phase);
    }
    EXPECT_TRUE(KvMp3GetProgress(nullptr, nullptr));
    double progress = -1;
    EXPECT_TRUE(KvMp3GetProgress(&progress, nullptr));
    EXPECT_EQ(progress, 100.0);
}

struct Acknowledge {
    HANDLE event;
    DWORD afterMs;
};

DWORD WINAPI AcknowledgeLater(LPVOID parameter) {
    auto* a = static_cast<Acknowledge*>(parameter);
    Sleep(a->afterMs);
    SetEvent(a->event);
    return 0;
}

TEST(Progress, SetPhaseWaitsForTheMonitorAtMostTwoSeconds) {
    struct Case {
        const char* name;
        std::optional<DWORD> acknowledgedAfterMs;
        bool signalledBefore;
        sim::VTime returnsAfter;
    };
    const Case cases[] = {
        {"acknowledged at 1999 ms", 1999, false, sim::Milliseconds(1999)},
        {"acknowledged at 2001 ms", 2001, false, sim::Milliseconds(2000)},
        {"never acknowledged", std::nullopt, false, sim::Milliseconds(2000)},
        {"a signal from before the change does not count", std::nullopt, true, sim::Milliseconds(2000)},
    };
    for (const Case& c : cases) {
        Bench bench;
        // Manual-reset, so a signal set beforehand would stay and end the wait at once; the last
        // case still expects the full 2000 ms.
        HANDLE event = CreateEvent(nullptr, TRUE, c.signalledBefore, nullptr);
        Acknowledge ack{event, c.acknowledgedAfterMs.value_or(0)};
        HANDLE monitor =
            c.acknowledgedAfterMs ? CreateThread(nullptr, 0, AcknowledgeLater, &ack, 0, nullptr) : nullptr;
        const sim::VTime start = bench.Now();
        EXPECT_TRUE(KvMp3SetPhase(2, 0, event)) << c.name;
        EXPECT_EQ(bench.Now() - start, c.returnsAfter) << c.name;
        DWORD phase = 0;
        KvMp3GetProgress(nullptr, &phase);
        EXPECT_EQ(phase, 2u);
        if (monitor) {
            // In the 2001 ms case the thread still sleeps when the call returns, and it uses ack
            // and event, so it must end before they go.
            WaitForSingleObject(monitor, INFINITE);
            CloseHandle(monitor);
        }
        CloseHandle(event);
    }
}

}  // namespace
}  // namespace kvmp3::testing
