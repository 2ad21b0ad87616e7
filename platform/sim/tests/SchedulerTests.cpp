/*
 * Runs the scheduler from the gtest host thread, which takes turns through ThreadScope while
 * spawned threads or kernel work record what happened and at which virtual time. As one registered
 * thread runs at a time, the lambdas share plain locals with the test body, and exact times can be
 * asserted. The test body sleeps or waits to let its peers run. The Scheduler is declared before
 * the scope so that the host thread leaves before the destructor calls Shutdown.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "Scheduler.h"

namespace {

using sim::Milliseconds;
using sim::Scheduler;
using sim::ThreadScope;
using sim::VTime;
using sim::WakeReason;

// A settable object: Acquire clears it in auto-reset mode, otherwise it stays signaled. Assigning
// set directly wakes nobody; Set also notifies.
class Flag : public sim::Waitable {
public:
    bool set = false;
    bool autoReset = false;
    bool IsSignaled(const sim::SimThread*) const override { return set; }
    void Acquire(sim::SimThread*) override {
        if (autoReset) set = false;
    }
    void Set() {
        set = true;
        NotifyWaiters();
    }
};

TEST(Scheduler, TimeoutFiresExactlyAtItsDeadline) {
    Scheduler s;
    ThreadScope scope(s);
    Flag never;
    sim::Waitable* objs[] = {&never};
    VTime start = s.Now();
    // A peer thread looks at the waiter one tick before and at the deadline.
    std::vector<std::pair<VTime, bool>> seen;
    bool waiterDone = false;
    s.Spawn("observer", nullptr, [&] {
        s.Sleep(Milliseconds(2000) - 1);
        seen.push_back({s.Now() - start, waiterDone});
        s.Sleep(1);
        s.Yield();
        seen.push_back({s.Now() - start, waiterDone});
    });
    auto r = s.WaitForObjects(objs, false, Milliseconds(2000), false, "never");
    waiterDone = true;
    EXPECT_EQ(r.reason, WakeReason::Timeout);
    EXPECT_EQ(s.Now() - start, Milliseconds(2000));
    // At the deadline the waiter runs before the observer, which queued later, so the test has to
    // give up its turn once more for the second entry to be recorded.
    s.Sleep(Milliseconds(1));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, Milliseconds(2000) - 1);
    EXPECT_FALSE(seen[0].second);
    EXPECT_EQ(seen[1].first, Milliseconds(2000));
}

// Thread a appends at 0, 10, 20, 30 and 40 ms, b at 0, 15, 30, 45 and 60 ms. Their last sleeps end
// at 50 and 75 ms, so both are done within the outer one-second sleep.
std::string RunAlternation() {
    Scheduler s;
    std::string trace;
    {
        ThreadScope scope(s);
        for (char c : std::string("ab")) {
            s.Spawn(std::string(1, c), nullptr, [&, c] {
                for (int i = 0; i < 5; ++i) {
                    trace += c;
                    s.Sleep(Milliseconds(c == 'a' ? 10 : 15));
                }
            });
        }
        s.Sleep(sim::Seconds(1));
    }
    return trace;
}

TEST(Scheduler, SleepingThreadsInterleaveTheSameWayEveryRun) {
    std::string first = RunAlternation();
    // At 30 ms both wake; b went to sleep first, so it runs first.
    EXPECT_EQ(first, "abababaabb");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(RunAlternation(), first);
}

TEST(Scheduler, LongPollsCostNoHostTime) {
    Scheduler s;
    ThreadScope scope(s);
    VTime start = s.Now();
    // Nothing else is due, so each sleep jumps now_ forward by 10,000,000 ticks and the same
    // thread gets the turn back.
    for (int i = 0; i < 300; ++i) s.Sleep(Milliseconds(1000));
    EXPECT_EQ(s.Now() - start, sim::Seconds(300));
    EXPECT_EQ(s.HostSleepCount(), 0u);
}

TEST(Scheduler, WaitAnyAndWaitAll) {
    Scheduler s;
    ThreadScope scope(s);
    Flag a, b;
    sim::Waitable* objs[] = {&a, &b};
    s.Spawn("setter", nullptr, [&] {
        s.Sleep(Milliseconds(5));
        b.Set();
        s.Sleep(Milliseconds(5));
        a.Set();
    });
    auto any = s.WaitForObjects(objs, false, sim::kInfinite, false, "any");
    EXPECT_EQ(any.index, 1);
    EXPECT_EQ(s.Now(), Milliseconds(5));
    // b is not auto-reset, so it ends up signaled as before and the wait-all lacks only a, which
    // comes at 10 ms.
    b.set = false;
    b.Set();
    auto all = s.WaitForObjects(objs, true, sim::kInfinite, false, "all");
    EXPECT_EQ(all.reason, WakeReason::Signaled);
    EXPECT_EQ(s.Now(), Milliseconds(10));
}

TEST(Scheduler, AutoResetReleasesOneWaiter) {
    Scheduler s;
    ThreadScope scope(s);
    Flag ev;
    ev.autoReset = true;
    int released = 0;
    for (int i = 0; i < 3; ++i) {
        s.Spawn("waiter", nullptr, [&] {
            sim::Waitable* objs[] = {&ev};
            if (s.WaitForObjects(objs, false, Milliseconds(100), false, "ev").reason == WakeReason::Signaled) ++released;
        });
    }
    // Lets the three waiters register first. Set then wakes all of them, the first clears the
    // flag, and the other two block again until their 100 ms timeout, which the 200 ms sleep
    // covers.
    s.Sleep(Milliseconds(1));
    ev.Set();
    s.Sleep(Milliseconds(200));
    EXPECT_EQ(released, 1);
}

TEST(Scheduler, ApcRunsOnlyInAlertableWait) {
    Scheduler s;
    ThreadScope scope(s);
    sim::SimThread* me = sim::CurrentThread();
    bool ran = false;
    s.QueueUserApc(me, [&] { ran = true; });
    EXPECT_EQ(s.Sleep(Milliseconds(10), false), WakeReason::Timeout);
    EXPECT_FALSE(ran);
    // The APC is still pending, so it runs before the sleep blocks and no virtual time passes.
    EXPECT_EQ(s.Sleep(Milliseconds(10), true), WakeReason::Apc);
    EXPECT_TRUE(ran);
    // An APC queued while the thread waits alertably wakes it early.
    ran = false;
    s.Spawn("queuer", nullptr, [&] {
        s.Sleep(Milliseconds(3));
        s.QueueUserApc(me, [&] { ran = true; });
    });
    VTime start = s.Now();
    EXPECT_EQ(s.Sleep(Milliseconds(50), true), WakeReason::Apc);
    EXPECT_TRUE(ran);
    EXPECT_EQ(s.Now() - start, Milliseconds(3));
}

TEST(Scheduler, KernelWorkRunsInOrderOfDueTime) {
    Scheduler s;
    ThreadScope scope(s);
    std::vector<std::pair<int, VTime>> order;
    int levelSeen = -1;
    s.SetKernelTimer(Milliseconds(20), [&] { order.push_back({2, s.Now()}); });
    uint64_t cancelled = s.SetKernelTimer(Milliseconds(15), [&] { order.push_back({9, s.Now()}); });
    s.SetKernelTimer(Milliseconds(10), [&] { order.push_back({1, s.Now()}); });
    // Added last but due at time 0, so it runs before the timers, once the test body sleeps and
    // gives the kernel thread a turn.
    s.QueueKernelWork([&] {
        order.push_back({0, s.Now()});
        levelSeen = sim::CurrentThread()->irql;
    });
    EXPECT_TRUE(s.CancelKernelTimer(cancelled));
    s.Sleep(Milliseconds(30));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], std::make_pair(0, VTime{0}));
    EXPECT_EQ(order[1], std::make_pair(1, Milliseconds(10)));
    EXPECT_EQ(order[2], std::make_pair(2, Milliseconds(20)));
    EXPECT_EQ(levelSeen, sim::kDispatchLevel);
}

TEST(Scheduler, WaitAtDispatchLevelIsAFault) {
    Scheduler s;
    std::string fault;
    // With a handler in place the fault returns, so the sleep in the kernel work goes on instead
    // of aborting the process.
    s.SetFaultHandler([&](const std::string& m) { fault = m; });
    ThreadScope scope(s);
    s.QueueKernelWork([&] { s.Sleep(Milliseconds(1)); });
    s.Sleep(Milliseconds(5));
    EXPECT_NE(fault.find("DISPATCH_LEVEL"), std::string::npos);
}

TEST(Scheduler, DeadlockIsReportedWithEveryBlockedThread) {
    Flag a, b;  // outlive the worker, which runs once more after the report
    Scheduler s;
    std::string report;
    s.SetDeadlockHandler([&](const std::string& r) { report = r; });
    ThreadScope scope(s, "main");
    s.Spawn("worker", nullptr, [&] {
        sim::Waitable* objs[] = {&b};
        s.WaitForObjects(objs, false, sim::kInfinite, false, "event B");
    });
    sim::Waitable* objs[] = {&a};
    // The kernel thread is blocked too, but as a daemon it neither prevents the report nor is
    // woken.
    auto r = s.WaitForObjects(objs, false, sim::kInfinite, false, "event A");
    EXPECT_EQ(r.reason, WakeReason::Deadlock);
    EXPECT_NE(report.find("'main' waits for event A"), std::string::npos) << report;
    EXPECT_NE(report.find("'worker' waits for event B"), std::string::npos) << report;
}

TEST(Scheduler, TerminateUnwindsAWaitingThread) {
    Scheduler s;
    ThreadScope scope(s);
    bool after = false, exitRan = false;
    sim::SimThread* t = s.Spawn("victim", nullptr, [&] {
        s.Sleep(sim::kInfinite);
        after = true;
    });
    // Still in time: the test body holds the turn, so the victim has not started.
    t->onExit = [&] { exitRan = true; };
    // Lets the victim block, so that Terminate finds it waiting; the second sleep gives it the
    // turn to unwind.
    s.Sleep(Milliseconds(1));
    s.Terminate(t);
    s.Sleep(Milliseconds(1));
    EXPECT_TRUE(s.IsFinished(t));
    EXPECT_FALSE(after);
    EXPECT_TRUE(exitRan);
}

TEST(Scheduler, RealTimeModeWaitsOnTheWallClock) {
    Scheduler s;
    s.SetRealTime(true);
    ThreadScope scope(s);
    // Only lower bounds: a loaded host may take longer, never shorter.
    const auto start = std::chrono::steady_clock::now();
    // The deadline lies 20,000 ticks ahead, and DispatchNext sleeps on the host until the wall
    // clock reaches it.
    s.Sleep(Milliseconds(2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
    EXPECT_GE(s.Now(), Milliseconds(2));
}

}  // namespace
