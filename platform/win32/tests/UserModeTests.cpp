// Device files from user mode: overlapped reads with completion routines and events, CancelIo, DeviceIoControl and
// CloseHandle, through the I/O manager to the test driver.

#include "Objects.h"
#include "TestWorld.h"

namespace nttest {
namespace {

using sim::Milliseconds;

// The error starts at a value other than ERROR_SUCCESS, so a routine that never ran cannot pass
// for a successful read.
struct RoutineSeen {
    int calls = 0;
    DWORD error = 0xFFFFFFFF;
    DWORD bytes = 0;
    LPOVERLAPPED overlapped = nullptr;
    sim::SimThread* thread = nullptr;
};
// Completion routines get no context pointer besides the OVERLAPPED, so they record into globals.
RoutineSeen gSeen;
RoutineSeen gOtherSeen;

VOID WINAPI ReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    gSeen.calls++;
    gSeen.error = error;
    gSeen.bytes = bytes;
    gSeen.overlapped = overlapped;
    gSeen.thread = sim::CurrentThread();
}

VOID WINAPI OtherReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    gOtherSeen.calls++;
    gOtherSeen.error = error;
    gOtherSeen.thread = sim::CurrentThread();
}

class UserModeTest : public MachineTest {
protected:
    void SetUp() override {
        // The globals outlive a single test, so leftovers from an earlier one would spoil the call
        // counts.
        gSeen = {};
        gOtherSeen = {};
        StartBus();
        child = Plug();
    }

    static HANDLE Open(bool overlapped) {
        HANDLE h = CreateFileA("\\\\.\\TestFn0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed open is
        // reported here and the test goes on.
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        return h;
    }

    ChildModel* child = nullptr;
};

TEST_F(UserModeTest, CompletionRoutineRunsOnlyInTheIssuingThreadsAlertableWait) {
    HANDLE h = Open(true);
    OVERLAPPED ov{};
    UCHAR buffer[64] = {};
    // The buffer and OVERLAPPED belong to the pending read and must stay alive until it has
    // completed.
    ASSERT_TRUE(ReadFileEx(h, buffer, sizeof buffer, &ov, ReadDone));

    // Another thread of the process waits alertably while the read completes: the routine is not its.
    bool otherRan = false;
    // This thread's alertable sleep ends at 20 ms, before the test thread wakes at 30, so otherRan
    // is settled when it is checked.
    system.StartThread(*process, "other", [&]() -> DWORD {
        otherRan = SleepEx(20, TRUE) == WAIT_IO_COMPLETION;
        return 0;
    }, nullptr);
    Sleep(30);  // not alertable: the read has completed, its routine waits
    EXPECT_FALSE(otherRan);
    EXPECT_EQ(gSeen.calls, 0);
    // The status and byte count are already in the OVERLAPPED although the routine has not run
    // yet.
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_SUCCESS);
    EXPECT_EQ(ov.InternalHigh, 64u);

    sim::VTime before = scheduler.Now();
    // The routine is already queued, so the call returns without any virtual time passing, despite
    // the 1000 ms allowed.
    EXPECT_EQ(SleepEx(1000, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(scheduler.Now(), before);
    EXPECT_EQ(gSeen.calls, 1);
    EXPECT_EQ(gSeen.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(gSeen.bytes, 64u);
    EXPECT_EQ(gSeen.overlapped, &ov);
    EXPECT_EQ(gSeen.thread, sim::CurrentThread());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], i);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UserModeTest, CancelIoEndsThisThreadsPendingReadWithOperationAborted) {
    // With this latency reads stay pending until something ends them; both are still there after
    // 100 ms.
    child->config.readLatency = -1;
    HANDLE h = Open(true);
    OVERLAPPED ov{}, otherOv{};
    UCHAR buffer[16], otherBuffer[16];
    ASSERT_TRUE(ReadFileEx(h, buffer, sizeof buffer, &ov, ReadDone));
    // A read of another thread on the same handle is not this thread's to cancel.
    system.StartThread(*process, "other", [&]() -> DWORD {
        ReadFileEx(h, otherBuffer, sizeof otherBuffer, &otherOv, OtherReadDone);
        // Waits alertably so that this thread's own routine can run here once its read is ended.
        SleepEx(10'000, TRUE);
        return 0;
    }, nullptr);
    Sleep(100);
    ASSERT_EQ(child->pending.size(), 2u);

    // Takes the pending count from 2 to 1: the other thread's read on the same handle survives.
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(child->pending.size(), 1u);
    EXPECT_EQ(gSeen.calls, 0) << "the routine waits for an alertable wait";
    // Even a zero timeout delivers a queued routine, as long as the wait is alertable.
    EXPECT_EQ(SleepEx(0, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
    EXPECT_EQ(gSeen.calls, 1);
    // The routine sees the Win32 error, while the OVERLAPPED holds the NTSTATUS for the same
    // cancellation.
    EXPECT_EQ(gSeen.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(gSeen.bytes, 0u);
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), STATUS_CANCELLED);
    EXPECT_EQ(gOtherSeen.calls, 0);

    // Ends the other thread's read, so its routine runs there and the thread leaves its long sleep
    // before the locals it captured by reference go away.
    FailPending(child, STATUS_CANCELLED);
    Sleep(10);
    EXPECT_EQ(gOtherSeen.calls, 1);
    EXPECT_NE(gOtherSeen.thread, sim::CurrentThread());
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(UserModeTest, OverlappedReadSignalsItsEventAndSynchronousCallsComplete) {
    HANDLE h = Open(true);
    // Created already signaled, so the timeout after ReadFile proves that starting the read reset
    // it.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    UCHAR buffer[16];
    DWORD n = 99;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "reset when the read starts";
    // Without waiting, an unfinished read is reported as incomplete; the call after it passes TRUE
    // and blocks until the 16 bytes are in.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Without an event, GetOverlappedResult waits on the file itself.
    OVERLAPPED bare{};
    EXPECT_FALSE(ReadFile(h, buffer, 4, &n, &bare));
    EXPECT_TRUE(GetOverlappedResult(h, &bare, &n, TRUE));
    EXPECT_EQ(n, 4u);

    HANDLE sync = Open(false);
    UCHAR in[2] = {1, 2}, out[8] = {};
    DWORD returned = 0;
    // The handle was opened without the overlapped flag, so the call returns with the result in
    // place and needs no OVERLAPPED.
    EXPECT_TRUE(DeviceIoControl(sync, kIoctlFill, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 8u);
    for (UCHAR b : out) EXPECT_EQ(b, kFillByte);
    EXPECT_FALSE(DeviceIoControl(sync, 0x222FFC, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

    sim::VTime before = scheduler.Now();
    EXPECT_TRUE(ReadFile(sync, buffer, 8, &n, nullptr));
    EXPECT_EQ(n, 8u);
    // A synchronous read blocks its caller for exactly the configured latency in virtual time.
    EXPECT_EQ(scheduler.Now() - before, child->config.readLatency);

    // Drops entries from the earlier requests, so the log shows just what closing this handle
    // sends: cleanup first, then close.
    world.fnLog.clear();
    EXPECT_TRUE(CloseHandle(sync));
    EXPECT_EQ(world.fnLog, (std::vector<std::string>{"CLEANUP", "CLOSE"}));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(event));

    // No device has this name, so the open itself fails with file not found.
    EXPECT_EQ(CreateFileA("\\\\.\\TestFn9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace nttest
