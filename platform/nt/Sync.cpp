// Dispatcher objects and waits, timers and DPCs, spin locks, interlocked lists, time and work items, all in the
// scheduler's virtual time.

#include <algorithm>

#include "KernelInternal.h"

using namespace nt;

namespace {

// These values go into the header's Type field, and ObjectWait::Acquire switches on them to decide
// what a satisfied wait consumes. The two notification kinds fall to its default case, so their
// state outlasts the wait.
constexpr UCHAR kEventNotification = 0;
constexpr UCHAR kEventSynchronization = 1;
constexpr UCHAR kMutant = 2;
constexpr UCHAR kSemaphore = 5;
constexpr UCHAR kTimerNotification = 8;
constexpr UCHAR kTimerSynchronization = 9;

// The list head has to point at itself rather than hold nulls, because CheckInitialized takes a
// null link as the sign that no initialiser has run. Calling this while a wait is linked would cut
// that wait off from the object.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
    h->Type = type;
    h->Absolute = 0;
    h->Size = 0;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// An initialised list never has null links, since even an empty one points at its own head. After
// the report the list head is made usable, so a caller that carries on can link waits or walk the
// list without following null.
bool CheckInitialized(DISPATCHER_HEADER* h, const char* routine) {
    if (h->WaitListHead.Flink && h->WaitListHead.Blink) return true;
    K().Fault(std::string(routine) + " on a dispatcher object that was never initialised");
    InitializeListHead(&h->WaitListHead);
    return false;
}

}  // namespace

namespace nt {

// One wait on one dispatcher object.
struct ObjectWait final : sim::Waitable {
    // Construction links the wait into the object's list and destruction unlinks it. The list
    // stores the address of the link inside this object, which is why copying is deleted: a copy's
    // destructor would unlink the same neighbours a second time.
    explicit ObjectWait(DISPATCHER_HEADER* h) : header(h), link{{}, this} {
        InsertTailList(&header->WaitListHead, &link.entry);
    }
    ~ObjectWait() override { RemoveEntryList(&link.entry); }
    ObjectWait(const ObjectWait&) = delete;
    ObjectWait& operator=(const ObjectWait&) = delete;

    // Only tests; consuming is left to Acquire. A mutex also counts as signalled for the thread
    // that owns it, though its state is 0 or lower by then, so the owner can take it again without
    // blocking on itself.
    bool IsSignaled(const sim::SimThread* t) const override {
        if (header->Type == kMutant) {
            auto* m = reinterpret_cast<const KMUTANT*>(header);
            return header->SignalState > 0 || m->OwnerThread == t;
        }
        return header->SignalState > 0;
    }
    void Acquire(sim::SimThread* t) override {
        switch (header->Type) {
            case kEventSynchronization:
            case kTimerSynchronization: header->SignalState = 0; break;
            case kSemaphore: --header->SignalState; break;
            // Free is state 1 with recursion 0, the first acquisition gives 0 and 1, a nested one
            // -1 and 2. KeReleaseMutex walks the same steps back, so the two fields keep adding up
            // to 1.
            case kMutant: {
                auto* m = reinterpret_cast<KMUTANT*>(header);
                m->OwnerThread = t;
                ++m->RecursionCount;
                --header->SignalState;
                break;
            }
            default: break;
        }
    }
    std::string Describe() const override { return "kernel object"; }

    DISPATCHER_HEADER* header;
    // The list entry has to come first in WaitLink, because Signal casts entries straight back to
    // WaitLink to find the owner.
    WaitLink link;
};

// The object's state may now satisfy waits on it.
void Signal(DISPATCHER_HEADER* h) {
    // The waits are gathered before any is notified, so the walk is over by the time a waiter can
    // react and unlink itself.
    std::vector<ObjectWait*> waits;
    for (PLIST_ENTRY e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        waits.push_back(reinterpret_cast<WaitLink*>(e)->owner);
    }
    for (ObjectWait* w : waits) w->NotifyWaiters();
}

// Turns an NT timeout into a delay in 100 ns ticks. A null pointer means no limit, zero or
// negative is relative, positive is an absolute system time. So -50000 gives 50000 ticks, or 5 ms,
// an absolute time 300 ticks ahead gives 300, and one already past gives 0.
sim::VTime ToRelativeTicks(const LARGE_INTEGER* timeout) {
    if (!timeout) return sim::kInfinite;
    LONGLONG q = timeout->QuadPart;
    if (q <= 0) return -q;
    LONGLONG now = Kernel::kBootSystemTime + K().scheduler.Now();
    return std::max<LONGLONG>(0, q - now);
}

// Wraps each object in an ObjectWait, hands the plain pointers to the scheduler and maps the wake
// reason to a status. Returning destroys the wrappers, which takes them off their objects' lists.
NTSTATUS WaitObjects(ULONG count, PVOID* objects, WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                     PLARGE_INTEGER timeout, const char* routine) {
    Kernel::Impl& k = K();
    sim::VTime ticks = ToRelativeTicks(timeout);
    // A zero timeout only polls, so it skips the IRQL check: testing an object is allowed at
    // DISPATCH_LEVEL, blocking there is not.
    bool mayBlock = ticks != 0;
    if (mayBlock && !k.RequireIrql(APC_LEVEL, routine)) ticks = 0;  // reported; do not hang the kernel thread
    // The first vector owns, the second borrows. Each wait has its own allocation, so growth of
    // the vector does not move links that are already threaded into an object's list.
    std::vector<std::unique_ptr<ObjectWait>> waits;
    std::vector<sim::Waitable*> list;
    for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        CheckInitialized(h, routine);
        waits.push_back(std::make_unique<ObjectWait>(h));
        list.push_back(waits.back().get());
    }
    bool userAlertable = alertable && mode == UserMode;
    sim::WaitResult r = k.scheduler.WaitForObjects(list, type == WaitAll, ticks, userAlertable, routine);
    switch (r.reason) {
        // For WaitAny the status carries the position in the caller's array, so the third object
        // gives STATUS_WAIT_0 + 2.
        case sim::WakeReason::Signaled: return type == WaitAll ? STATUS_SUCCESS : STATUS_WAIT_0 + r.index;
        case sim::WakeReason::Apc: return STATUS_USER_APC;
        default: return STATUS_TIMEOUT;
    }
}

}  // namespace nt

// ---------------------------------------------------------------- events, semaphores, mutexes

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitHeader(&Event->Header, Type == NotificationEvent ? kEventNotification : kEventSynchronization, State ? 1 : 0);
}

// Setting does not count up: two calls before a wait leave the state at 1, and the second returns
// 1. The state is stored before Signal because the notified waits test it again.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    K().RequireIrql(DISPATCH_LEVEL, "KeSetEvent");
    CheckInitialized(&Event->Header, "KeSetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    Signal(&Event->Header);
    return previous;
}

// No Signal is needed here, since a state of 0 cannot satisfy a wait.
LONG NTAPI KeResetEvent(PRKEVENT Event) {
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) { Event->Header.SignalState = 0; }
LONG NTAPI KeReadStateEvent(PRKEVENT Event) { return Event->Header.SignalState; }

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitHeader(&Semaphore->Header, kSemaphore, Count);
    Semaphore->Limit = Limit;
}

// The adjustment is taken whole or not at all. With a count of 8 and a limit of 10, releasing 2
// gives 10, while releasing 3 is reported and leaves 8.
LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    K().RequireIrql(DISPATCH_LEVEL, "KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous + Adjustment > Semaphore->Limit) {
        K().Fault("KeReleaseSemaphore beyond the semaphore's limit (STATUS_SEMAPHORE_LIMIT_EXCEEDED)");
        return previous;
    }
    Semaphore->Header.SignalState = previous + Adjustment;
    Signal(&Semaphore->Header);
    return previous;
}

VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    InitHeader(&Mutex->Header, kMutant, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->RecursionCount = 0;
}

LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    LONG previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != sim::CurrentThread()) {
        K().Fault("KeReleaseMutex by a thread that does not own the mutex");
        return previous;
    }
    // Waiters are notified only when the outermost acquisition ends. After two nested ones the
    // state is -1: the first release brings it to 0 and keeps the owner, the second brings it to
    // 1, clears the owner and signals.
    ++Mutex->Header.SignalState;
    if (--Mutex->RecursionCount == 0) {
        Mutex->OwnerThread = nullptr;
        Signal(&Mutex->Header);
    }
    return previous;
}

LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) { return Mutex->Header.SignalState; }

// Count is 1 when free, 0 when held and one lower for each waiter. The event resets itself, so one
// release lets one waiter through.
VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

// An uncontended acquire takes Count from 1 to 0 and goes straight on. A second thread takes it to
// -1 and blocks on the event until ExReleaseFastMutex sets it.
VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    K().RequireIrql(APC_LEVEL, "ExAcquireFastMutex");
    KIRQL old = CurrentIrql();
    if (FastMutex->Owner == sim::CurrentThread()) K().Fault("ExAcquireFastMutex: the thread already owns it");
    SetIrql(std::max<KIRQL>(old, APC_LEVEL));
    if (--FastMutex->Count != 0) {
        ++FastMutex->Contention;
        KeWaitForSingleObject(&FastMutex->Event, Executive, KernelMode, FALSE, nullptr);
    }
    // Both fields belong to the holder, so they are written only after the wait. Storing them
    // earlier would overwrite the level that the current holder restores on release.
    FastMutex->Owner = sim::CurrentThread();
    FastMutex->OldIrql = old;
}

// With Count at 1 the acquire below decrements it to 0 and so does not wait; any other value means
// the mutex is held.
BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    if (FastMutex->Count != 1) return FALSE;
    ExAcquireFastMutex(FastMutex);
    return TRUE;
}

VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    if (FastMutex->Owner != sim::CurrentThread()) {
        K().Fault("ExReleaseFastMutex by a thread that does not own it");
        return;
    }
    // Read before the mutex is given up, since the next owner stores its own level in the same
    // field.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    FastMutex->Owner = nullptr;
    // From -1 the count rises to 0, so someone is waiting and the event is set. From 0 it returns
    // to 1 and the event stays clear; a signal left behind would let a later contended acquire
    // through while the mutex is held.
    if (++FastMutex->Count != 1) KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    SetIrql(old);
}

// ---------------------------------------------------------------- waits

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
    return WaitObjects(1, &Object, WaitAny, WaitMode, Alertable, Timeout, "KeWaitForSingleObject");
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK) {
    return WaitObjects(Count, Object, WaitType, WaitMode, Alertable, Timeout, "KeWaitForMultipleObjects");
}

// The interval follows the rules of ToRelativeTicks, so null sleeps without limit. If the IRQL
// check fails, the call returns without sleeping.
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    Kernel::Impl& k = K();
    if (!k.RequireIrql(APC_LEVEL, "KeDelayExecutionThread")) return STATUS_SUCCESS;
    sim::VTime ticks = ToRelativeTicks(Interval);
    sim::WakeReason r = k.scheduler.Sleep(ticks, Alertable && WaitMode == UserMode);
    return r == sim::WakeReason::Apc ? STATUS_USER_APC : STATUS_SUCCESS;
}

VOID NTAPI KeStallExecutionProcessor(ULONG) {}

// ---------------------------------------------------------------- time

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = Kernel::kBootSystemTime + K().scheduler.Now();
}

VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // Division drops the tick in progress: 2550000 units of 100 ns give 25.
    TickCount->QuadPart = K().scheduler.Now() / KeQueryTimeIncrement();
}

ULONG NTAPI KeQueryTimeIncrement() { return 100000; }  // a 10 ms clock tick

ULONGLONG NTAPI KeQueryInterruptTime() { return static_cast<ULONGLONG>(K().scheduler.Now()); }

// The counter is the virtual clock itself, hence a frequency of ten million counts per second.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = 10'000'000;
    LARGE_INTEGER now;
    now.QuadPart = K().scheduler.Now();
    return now;
}

// ---------------------------------------------------------------- remove locks

VOID NTAPI IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG, ULONG, ULONG) {
    Lock->Removed = FALSE;
    // The initial count keeps IoCount from reaching 0, and the event from being set, while
    // operations come and go before removal.
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

// The hold is taken before Removed is tested, so a removal cannot complete between the two. When
// removal has begun the hold is given back, and if it was the last one the event is set here.
NTSTATUS NTAPI IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    InterlockedIncrement(&RemoveLock->IoCount);
    if (RemoveLock->Removed) {
        if (InterlockedDecrement(&RemoveLock->IoCount) == 0) KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID NTAPI IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID) {
    LONG left = InterlockedDecrement(&RemoveLock->IoCount);
    if (left < 0) K().Fault("IoReleaseRemoveLock without a matching acquire");
    if (left == 0) KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

// The caller must already hold the lock. Removed is set first so that new acquires fail and the
// count can drain. With one other operation in flight IoCount goes from 3 to 1 here, and that
// operation's release brings it to 0 and ends the wait.
VOID NTAPI IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag) {
    K().RequireIrql(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
    RemoveLock->Removed = TRUE;
    // The caller's own hold and the initial count.
    IoReleaseRemoveLock(RemoveLock, Tag);
    IoReleaseRemoveLock(RemoveLock, Tag);
    KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

// ---------------------------------------------------------------- DPCs and timers

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = 0x13;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    InitializeListHead(&Dpc->DpcListEntry);
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    // Zero means not queued; otherwise this holds the id of the scheduler timer that will run the
    // DPC.
    Dpc->DpcData = 0;
    // The initialising driver is remembered because the routine runs later from a timer callback,
    // where DriverScope needs to know whose code it is.
    DriverRecord* d = K().CurrentDriver();
    Dpc->Owner = d ? &d->object : nullptr;
}

// A DPC is a kernel timer that is due now. One that is already queued is refused with FALSE and
// keeps its first arguments.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Kernel::Impl& k = K();
    if (Dpc->DpcData) return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    k.queuedDpcs.insert(Dpc);
    Dpc->DpcData = static_cast<ULONG_PTR>(k.scheduler.SetKernelTimer(k.scheduler.Now(), [&k, Dpc] {
        // Marked as not queued before the routine runs, so the routine can queue it again. The
        // callback does not touch the DPC after the routine returns, so the routine may also free
        // the memory it lives in.
        k.queuedDpcs.erase(Dpc);
        Dpc->DpcData = 0;
        PKDEFERRED_ROUTINE routine = Dpc->DeferredRoutine;
        DriverScope scope(k, static_cast<PDRIVER_OBJECT>(Dpc->Owner));
        routine(Dpc, Dpc->DeferredContext, Dpc->SystemArgument1, Dpc->SystemArgument2);
        if (CurrentIrql() != DISPATCH_LEVEL) {
            k.Fault("a DPC returned at IRQL " + std::to_string(CurrentIrql()));
            SetIrql(DISPATCH_LEVEL);
        }
    }));
    return TRUE;
}

// Works only until the callback starts, because that clears DpcData first; FALSE therefore also
// covers a DPC whose routine is running.
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    Kernel::Impl& k = K();
    if (!Dpc->DpcData) return FALSE;
    k.scheduler.CancelKernelTimer(Dpc->DpcData);
    k.queuedDpcs.erase(Dpc);
    Dpc->DpcData = 0;
    return TRUE;
}

VOID NTAPI KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    InitHeader(&Timer->Header, Type == NotificationTimer ? kTimerNotification : kTimerSynchronization, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->TimerId = 0;
}

namespace {
// The due time is absolute in scheduler time, while DueTime records it as system time. TimerId is
// nonzero while an expiry is pending, which is what KeCancelTimer tests.
void ArmTimer(Kernel::Impl& k, PKTIMER timer, sim::VTime due) {
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(Kernel::kBootSystemTime + due);
    k.activeTimers.insert(timer);
    timer->TimerId = static_cast<ULONG_PTR>(k.scheduler.SetKernelTimer(due, [&k, timer, due] {
        timer->TimerId = 0;
        k.activeTimers.erase(timer);
        PKDPC dpc = timer->Dpc;
        // The next expiry counts from the planned due time, not from now, so lateness does not add
        // up: due at 1000000 with a period of 10 ms gives 1100000, then 1200000. Arming before the
        // DPC is queued lets a DPC routine cancel the timer and find the next expiry in place.
        if (timer->Period > 0) ArmTimer(k, timer, due + sim::Milliseconds(timer->Period));
        timer->Header.SignalState = 1;
        Signal(&timer->Header);
        if (dpc) {
            LARGE_INTEGER now;
            now.QuadPart = Kernel::kBootSystemTime + k.scheduler.Now();
            // The system time is split into its low and high 32 bits for the two arguments. A DPC
            // still queued from an earlier expiry is not queued twice.
            KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.LowPart)),
                             reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(now.HighPart))));
        }
    }));
}
}  // namespace

// Setting an armed timer replaces its pending expiry, and TRUE reports that there was one. The
// state is cleared so that new waits hold until the new expiry. A DueTime of -10000000 means one
// second from now; a Period of 0 fires once.
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    Kernel::Impl& k = K();
    k.RequireIrql(DISPATCH_LEVEL, "KeSetTimer");
    CheckInitialized(&Timer->Header, "KeSetTimer");
    BOOLEAN wasSet = KeCancelTimer(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    ArmTimer(k, Timer, k.scheduler.Now() + ToRelativeTicks(&DueTime));
    return wasSet;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Stops only the pending expiry. A state that is already signalled stays so, and a DPC the timer
// has already queued still runs unless KeRemoveQueueDpc takes it out.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    Kernel::Impl& k = K();
    if (!Timer->TimerId) return FALSE;
    k.scheduler.CancelKernelTimer(Timer->TimerId);
    k.activeTimers.erase(Timer);
    Timer->TimerId = 0;
    return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) { return Timer->Header.SignalState != 0; }

// The result is the scheduler's own thread object behind a KTHREAD pointer, so it serves as an
// identity and not for reading KTHREAD fields.
PKTHREAD NTAPI KeGetCurrentThread() { return reinterpret_cast<PKTHREAD>(sim::CurrentThread()); }

// ---------------------------------------------------------------- run levels and spin locks

KIRQL NTAPI KeGetCurrentIrql() { return CurrentIrql(); }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL current = CurrentIrql();
    if (NewIrql < current) K().Fault("KeRaiseIrql to a lower IRQL");
    *OldIrql = current;
    SetIrql(NewIrql);
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    Kernel::Impl& k = K();
    if (NewIrql > CurrentIrql()) k.Fault("KeLowerIrql to a higher IRQL");
    // The kernel thread has to stay at DISPATCH_LEVEL, so a lower target is reported and raised
    // back to it. Other threads may go down to PASSIVE_LEVEL.
    if (sim::CurrentThread() == k.scheduler.KernelThread() && NewIrql < DISPATCH_LEVEL) {
        k.Fault("IRQL lowered below DISPATCH_LEVEL on the kernel thread (a DPC or completion released a lock with "
                "the wrong IRQL)");
        NewIrql = DISPATCH_LEVEL;
    }
    SetIrql(NewIrql);
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// The lock word is 0 when free and 1 when held, with no record of the owner.
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    if (CurrentIrql() < DISPATCH_LEVEL) K().Fault("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    if (*SpinLock) {
        // Only one processor: the holder cannot run until this code gives up, so this would hang.
        K().Fault("spin lock acquired while already held (deadlock)");
        return;
    }
    *SpinLock = 1;
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (!*SpinLock) K().Fault("spin lock released while not held");
    *SpinLock = 0;
}

VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    K().RequireIrql(DISPATCH_LEVEL, "KeAcquireSpinLock");
    *OldIrql = CurrentIrql();
    SetIrql(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

// The lock is freed before the level drops; the other way round, code that may run at the lower
// level could meet a lock that is still held.
VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    KeReleaseSpinLockFromDpcLevel(SpinLock);
    KeLowerIrql(NewIrql);
}

// ---------------------------------------------------------------- interlocked lists

PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Read before the insert changes the head. Null tells the caller that the list was empty until
    // now.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // RemoveHeadList on an empty list would return the head itself, so that case is turned into
    // null.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                                    PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PSINGLE_LIST_ENTRY first = PopEntryList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return first;
}

// ---------------------------------------------------------------- work items

struct _IO_WORKITEM {
    // The item itself takes no reference to the device; IoQueueWorkItem takes one for each
    // queueing.
    PDEVICE_OBJECT device;
    bool queued;
};

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    auto* item = static_cast<PIO_WORKITEM>(
        K().Allocate(NonPagedPool, sizeof(_IO_WORKITEM), 0x6B724957, "work item", true));
    if (!item) return nullptr;
    item->device = DeviceObject;
    item->queued = false;
    return item;
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE,
                           PVOID Context) {
    Kernel::Impl& k = K();
    k.RequireIrql(DISPATCH_LEVEL, "IoQueueWorkItem");
    if (IoWorkItem->queued) k.Fault("IoQueueWorkItem: the work item is already queued");
    IoWorkItem->queued = true;
    PDEVICE_OBJECT device = IoWorkItem->device;
    // The device stays while its work item is queued, as on Windows.
    ObReferenceObject(device);
    k.workQueue.Push([&k, IoWorkItem, WorkerRoutine, Context, device] {
        // Cleared before the routine runs, so the routine may queue the item again or free it.
        // From here on the callback uses its own copies and not the item.
        IoWorkItem->queued = false;
        {
            DriverScope scope(k, device->DriverObject);
            WorkerRoutine(device, Context);
        }
        if (CurrentIrql() != PASSIVE_LEVEL) {
            k.Fault("a work item returned at IRQL " + std::to_string(CurrentIrql()));
            SetIrql(PASSIVE_LEVEL);
        }
        // Balances the reference taken at queueing. It comes last because the routine and the
        // driver scope both use the device.
        ObDereferenceObject(device);
    });
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    if (IoWorkItem->queued) K().Fault("IoFreeWorkItem while the work item is queued");
    K().Free(IoWorkItem, "work item", "IoFreeWorkItem");
}
