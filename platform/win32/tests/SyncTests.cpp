/*
 * Checks the Win32 waiting and locking calls, tick counts and interlocked operations against a
 * scheduler whose clock is virtual, so elapsed times can be compared exactly. The Waits tests boot
 * a TestSystem first, because it makes the test thread part of a simulated process; the
 * interlocked test needs none. Helper thread procedures receive a pointer to data on the test's
 * stack, so a test has to stay in scope until its helpers are done with it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TestSystem.h"
#include "windows.h"

namespace {

using win32::testing::TestSystem;

// The delay is kept in the scheduler's own units instead of Win32 milliseconds, so a test can
// place the set a single unit before a timeout.
struct SetLater {
    HANDLE event;
    sim::VTime at;
};

DWORD WINAPI SetEventAt(LPVOID p) {
    auto* s = static_cast<SetLater*>(p);
    sim::CurrentScheduler()->Sleep(s->at);
    SetEvent(s->event);
    return 0;
}

TEST(Waits, TimeoutFiresAtTheDeadlineAndNotATickBefore) {
    TestSystem t;
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // One unit short of the 2000 ms timeout: the event must win, and the measured time must be
    // exactly that much.
    SetLater justBefore{ev, sim::Milliseconds(2000) - 1};
    HANDLE th = CreateThread(nullptr, 0, SetEventAt, &justBefore, 0, nullptr);
    sim::VTime start = t.scheduler.Now();
    EXPECT_EQ(WaitForSingleObject(ev, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(t.scheduler.Now() - start, sim::Milliseconds(2000) - 1);
    // A manual-reset event stays signaled after a satisfied wait, so without this the second wait
    // would succeed at once instead of running to its deadline.
    ResetEvent(ev);
    start = t.scheduler.Now();
    EXPECT_EQ(WaitForSingleObject(ev, 2000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(t.scheduler.Now() - start, sim::Milliseconds(2000));
    CloseHandle(th);
    CloseHandle(ev);
}

struct Waiter {
    HANDLE event;
    int* released;
};

DWORD WINAPI WaitOnce(LPVOID p) {
    auto* w = static_cast<Waiter*>(p);
    // The finite timeout lets waiters that are not released end by themselves; otherwise the
    // test's infinite wait for the threads would hang in the auto-reset pass.
    if (WaitForSingleObject(w->event, 1000) == WAIT_OBJECT_0) ++*w->released;
    return 0;
}

TEST(Waits, AutoResetEventReleasesOneWaiterManualResetAll) {
    for (BOOL manual : {FALSE, TRUE}) {
        TestSystem t;
        int released = 0;
        HANDLE ev = CreateEvent(nullptr, manual, FALSE, nullptr);
        Waiter w{ev, &released};
        std::vector<HANDLE> threads;
        for (int i = 0; i < 3; ++i) threads.push_back(CreateThread(nullptr, 0, WaitOnce, &w, 0, nullptr));
        // Gives the three threads time to block, so SetEvent meets real waiters and not threads
        // that find the event already set.
        Sleep(10);
        SetEvent(ev);
        // Joining first makes the count final: in the auto-reset pass two threads are still
        // waiting until their 1000 ms run out.
        EXPECT_EQ(WaitForMultipleObjects(3, threads.data(), TRUE, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(released, manual ? 3 : 1) << "manual=" << manual;
        for (HANDLE h : threads) CloseHandle(h);
        CloseHandle(ev);
    }
}

TEST(Waits, WaitAnyReportsTheFirstSignaledAndWaitAllNeedsEvery) {
    TestSystem t;
    HANDLE evs[3] = {CreateEvent(nullptr, TRUE, FALSE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr),
                     CreateEvent(nullptr, TRUE, FALSE, nullptr)};
    SetLater second{evs[2], sim::Milliseconds(5)};
    // Closing the handle does not end the thread; the test needs only the event it will set.
    CloseHandle(CreateThread(nullptr, 0, SetEventAt, &second, 0, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(3, evs, FALSE, 100), WAIT_OBJECT_0 + 2);
    SetEvent(evs[0]);
    // Events 0 and 2 are set but 1 is not, so waiting for all times out.
    EXPECT_EQ(WaitForMultipleObjects(3, evs, TRUE, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(evs[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, evs, TRUE, 0), WAIT_OBJECT_0);
    // One invalid handle fails the whole call, even though the wait is for any and the first event
    // is signaled.
    HANDLE bad[2] = {evs[0], reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    for (HANDLE h : evs) CloseHandle(h);
}

int gApcRuns = 0;
// Adds its argument instead of counting calls, so one run queued with 5 leaves 5, which also
// proves that the argument arrived.
VOID WINAPI CountApc(ULONG_PTR n) { gApcRuns += static_cast<int>(n); }

TEST(Waits, ApcRunsOnlyInAnAlertableWait) {
    TestSystem t;
    gApcRuns = 0;
    ASSERT_NE(QueueUserAPC(CountApc, GetCurrentThread(), 5), 0u);
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(ev, 10), static_cast<DWORD>(WAIT_TIMEOUT));
    Sleep(10);
    EXPECT_EQ(gApcRuns, 0);
    // The event is never set; the queued APC ends this wait. The later SleepEx finds the queue
    // empty and returns 0 after its full time.
    EXPECT_EQ(WaitForSingleObjectEx(ev, 10, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(gApcRuns, 5);
    EXPECT_EQ(SleepEx(10, TRUE), 0u);
    CloseHandle(ev);
}

// Ends while still owning the mutex, which is what abandons it. The exit code 7 shows that the
// thread got past its wait and returned normally.
DWORD WINAPI TakeMutexAndQuit(LPVOID p) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}

TEST(Waits, MutexIsRecursiveOwnedAndAbandonedByAnEndedThread) {
    TestSystem t;
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    EXPECT_EQ(ReleaseMutex(m), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    HANDLE th = CreateThread(nullptr, 0, TakeMutexAndQuit, m, 0, nullptr);
    WaitForSingleObject(th, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(th, &code);
    EXPECT_EQ(code, 7u);
    // An abandoned wait still grants ownership. The next wait nests to a count of two, so two
    // releases succeed and the third fails because the thread no longer owns the mutex.
    EXPECT_EQ(WaitForSingleObject(m, 0), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(th);
    CloseHandle(m);
}

struct Counter {
    CRITICAL_SECTION cs;
    int inside = 0;
    int maxInside = 0;
};

DWORD WINAPI Contend(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < 5; ++i) {
        EnterCriticalSection(&c->cs);
        EnterCriticalSection(&c->cs);
        // Sleeping while inside gives the other threads a chance to enter; if exclusion failed,
        // inside would reach 2 and maxInside would keep it.
        c->maxInside = std::max(c->maxInside, ++c->inside);
        Sleep(3);
        --c->inside;
        LeaveCriticalSection(&c->cs);
        LeaveCriticalSection(&c->cs);
        Sleep(1);
    }
    return 0;
}

TEST(Waits, CriticalSectionExcludesAndIsRecursive) {
    TestSystem t;
    Counter c;
    InitializeCriticalSection(&c.cs);
    HANDLE th[3];
    for (auto& h : th) h = CreateThread(nullptr, 0, Contend, &c, 0, nullptr);
    // The threads use the section and counters in c, so they must end before the section is
    // deleted and c goes out of scope.
    WaitForMultipleObjects(3, th, TRUE, INFINITE);
    EXPECT_EQ(c.maxInside, 1);
    DeleteCriticalSection(&c.cs);
    for (auto& h : th) CloseHandle(h);
}

TEST(Waits, TickCountFollowsVirtualTime) {
    TestSystem t;
    DWORD start = GetTickCount();
    // 300 sleeps of 1000 ms make 300000 ticks, while the zero host sleep count shows that none of
    // it was spent in real sleeping.
    for (int i = 0; i < 300; ++i) Sleep(1000);
    EXPECT_EQ(GetTickCount() - start, 300000u);
    EXPECT_EQ(t.scheduler.HostSleepCount(), 0u);
}

// Increment and decrement return the new value, the others the old one. The value goes 5, 6, 5, 9,
// 11; comparing with 3 leaves it at 11, and comparing with 11 stores 1.
TEST(Interlocked, OperationsReturnWindowsValues) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 3), 11);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
    EXPECT_EQ(v, 1);
}

}  // namespace
