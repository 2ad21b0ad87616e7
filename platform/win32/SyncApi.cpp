// Events, mutexes, semaphores, critical sections, waits, sleeps, APCs and interlocked operations.
#include <algorithm>
#include <vector>

#include "Objects.h"

namespace win32 {

namespace {
sim::Scheduler* Sched() { return sim::CurrentScheduler(); }

// INFINITE is 0xFFFFFFFF, so without this case it would be converted as an ordinary span of
// 4,294,967,295 ms, about 49.7 days, and the wait would end.
sim::VTime TimeoutTicks(DWORD ms) { return ms == INFINITE ? sim::kInfinite : sim::Milliseconds(ms); }

// Resolves a handle (pseudo-handles included) to the object it names.
std::shared_ptr<Object> Resolve(HANDLE h) {
    Process* p = CurrentProcess();
    if (h == GetCurrentThread()) return ThreadObjectOf(sim::CurrentThread());
    if (h == GetCurrentProcess() && p) {
        auto sp = p->Owner().FindProcess(p->Id());
        return sp ? std::make_shared<ProcessObject>(sp) : nullptr;
    }
    return p ? p->Handles().Get(h) : nullptr;
}

// The make callback runs only when no object of that name exists, so a caller can tell from it
// whether the object is new, as CreateMutexA does. A null or empty name is neither looked up nor
// registered.
template <class T>
HANDLE CreateNamed(LPCSTR name, const std::function<std::shared_ptr<T>()>& make) {
    Process* p = CurrentProcess();
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    System& sys = p->Owner();
    if (name && *name) {
        if (auto existing = sys.FindNamed(name)) {
            // The lookup spans all kinds of object, so a mutex named "x" makes creating an event
            // named "x" fail with ERROR_INVALID_HANDLE.
            if (!std::dynamic_pointer_cast<T>(existing)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE h = p->Handles().Insert(existing);
            // Set after the insert so that it is the last error the caller sees. The handle is
            // valid; this code is the sign that the object already existed.
            SetLastError(ERROR_ALREADY_EXISTS);
            return h;
        }
    }
    auto object = make();
    if (name && *name) sys.AddNamed(name, object);
    HANDLE h = p->Handles().Insert(object);
    SetLastError(ERROR_SUCCESS);
    return h;
}

template <class T>
HANDLE OpenNamed(LPCSTR name) {
    Process* p = CurrentProcess();
    auto existing = (p && name) ? p->Owner().FindNamed(name) : nullptr;
    if (!existing || !std::dynamic_pointer_cast<T>(existing)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return p->Handles().Insert(existing);
}

// The state behind a CRITICAL_SECTION, waited on through the scheduler. The owner is null while
// count is 0; two enters by one thread make count 2, and two leaves bring it back to 0 and free
// the section.
struct CsImpl : sim::Waitable {
    sim::SimThread* owner = nullptr;
    LONG count = 0;
    // The owning thread counts as signaled too, which lets it enter again without blocking on
    // itself.
    bool IsSignaled(const sim::SimThread* t) const override { return owner == nullptr || owner == t; }
    void Acquire(sim::SimThread* t) override {
        owner = t;
        ++count;
    }
    std::string Describe() const override { return "critical section"; }
};
}  // namespace

}  // namespace win32

using namespace win32;


BOOL WINAPI CloseHandle(HANDLE hObject) {
    Process* p = CurrentProcess();
    if (!p || !p->Handles().Close(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
    auto processOf = [](HANDLE h) -> std::shared_ptr<Process> {
        Process* cur = CurrentProcess();
        if (!cur) return nullptr;
        if (h == GetCurrentProcess()) return cur->Owner().FindProcess(cur->Id());
        auto po = cur->Handles().GetAs<ProcessObject>(h);
        return po ? po->process : nullptr;
    };
    auto source = processOf(hSourceProcessHandle);
    auto target = processOf(hTargetProcessHandle);
    if (!source || !target) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Pseudo-handles have a meaning relative to the caller, so Resolve is used just when the
    // source is the calling process; otherwise the source's own table is searched. Duplicating
    // GetCurrentThread() this way yields a real handle.
    std::shared_ptr<Object> object = source.get() == CurrentProcess() ? Resolve(hSourceHandle)
                                                                     : source->Handles().Get(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = target->Handles().Insert(object);
    // Done last: object still holds a reference, so closing the source handle cannot end the
    // object in the middle of the call.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) source->Handles().Close(hSourceHandle);
    return TRUE;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return CreateNamed<EventObject>(lpName, [&] { return std::make_shared<EventObject>(bManualReset, bInitialState); });
}

HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed<EventObject>(lpName); }

static std::shared_ptr<EventObject> EventOf(HANDLE h) {
    auto e = std::dynamic_pointer_cast<EventObject>(Resolve(h));
    if (!e) SetLastError(ERROR_INVALID_HANDLE);
    return e;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto e = EventOf(hEvent);
    if (!e) return FALSE;
    e->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto e = EventOf(hEvent);
    if (!e) return FALSE;
    e->Reset();
    return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
    auto e = EventOf(hEvent);
    if (!e) return FALSE;
    // Waiters already queued see the signal when they next run; no later waiter does.
    e->Set();
    Sched()->Yield();
    e->Reset();
    return TRUE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
    bool created = false;
    HANDLE h = CreateNamed<MutexObject>(lpName, [&] {
        created = true;
        return std::make_shared<MutexObject>();
    });
    // Initial ownership goes to a new mutex alone. An existing one may belong to another thread,
    // so bInitialOwner is ignored for it and ERROR_ALREADY_EXISTS is left standing.
    if (h && created && bInitialOwner) {
        auto m = CurrentProcess()->Handles().GetAs<MutexObject>(h);
        m->Acquire(sim::CurrentThread());
        SetLastError(ERROR_SUCCESS);
    }
    return h;
}

HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed<MutexObject>(lpName); }

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto m = std::dynamic_pointer_cast<MutexObject>(Resolve(hMutex));
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!m->Release(sim::CurrentThread())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
    // Checked before the name lookup, so bad counts fail even if the named semaphore exists. A
    // start of 0 with a maximum of 1 passes; 2 with 1 is refused.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(lpName,
                                        [&] { return std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount); });
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    auto s = std::dynamic_pointer_cast<SemaphoreObject>(Resolve(hSemaphore));
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!s->Release(lReleaseCount, lpPreviousCount)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    return TRUE;
}

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    *cs = {};
    cs->Impl = new CsImpl();
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    auto* impl = static_cast<CsImpl*>(cs->Impl);
    sim::Waitable* objs[] = {impl};
    Sched()->WaitForObjects(objs, false, sim::kInfinite, false, "critical section");
    // The scheduler performs the acquire as part of the wait, so count is already raised when it
    // is copied here.
    cs->RecursionCount = impl->count;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    auto* impl = static_cast<CsImpl*>(cs->Impl);
    if (!impl->IsSignaled(sim::CurrentThread())) return FALSE;
    impl->Acquire(sim::CurrentThread());
    cs->RecursionCount = impl->count;
    return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    auto* impl = static_cast<CsImpl*>(cs->Impl);
    // A leave by a thread that does not own the section changes nothing.
    if (impl->owner != sim::CurrentThread() || impl->count == 0) return;
    if (--impl->count == 0) {
        // The owner is cleared before the waiters are told, because IsSignaled looks at it; in the
        // other order they could find the section still taken.
        impl->owner = nullptr;
        impl->NotifyWaiters();
    }
    cs->RecursionCount = impl->count;
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<CsImpl*>(cs->Impl);
    cs->Impl = nullptr;
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Keeps a reference to each object during the wait: waitables holds raw pointers, and another
    // thread may close a handle meanwhile.
    std::vector<std::shared_ptr<Object>> objects;
    std::vector<sim::Waitable*> waitables;
    std::string what;
    for (DWORD i = 0; i < nCount; ++i) {
        auto o = Resolve(lpHandles[i]);
        sim::Waitable* w = o ? o->AsWaitable() : nullptr;
        // One bad handle fails the call before the wait starts, so no object has been acquired.
        if (!w) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!what.empty()) what += bWaitAll ? " and " : " or ";
        what += w->Describe();
        objects.push_back(std::move(o));
        waitables.push_back(w);
    }
    auto r = Sched()->WaitForObjects(waitables, bWaitAll, TimeoutTicks(dwMilliseconds), bAlertable, what);
    switch (r.reason) {
        case sim::WakeReason::Signaled: {
            bool abandoned = false;
            for (size_t i = 0; i < objects.size(); ++i) {
                // In a wait for any, just the object that ended it counts. In a wait for all, the
                // loop looks at each object without stopping early, and one abandoned mutex marks
                // the whole result.
                if (bWaitAll || static_cast<int>(i) == r.index) {
                    if (auto m = std::dynamic_pointer_cast<MutexObject>(objects[i]); m && m->TakeAbandoned()) abandoned = true;
                }
            }
            // A wait for any adds the index to the base: the third of three handles gives
            // WAIT_OBJECT_0 + 2 = 2, or 0x80 + 2 = 0x82 if it was an abandoned mutex. A wait for
            // all adds 0.
            return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(bWaitAll ? 0 : r.index);
        }
        case sim::WakeReason::Timeout: return WAIT_TIMEOUT;
        case sim::WakeReason::Apc: return WAIT_IO_COMPLETION;
        case sim::WakeReason::Deadlock: SetLastError(ERROR_POSSIBLE_DEADLOCK); return WAIT_FAILED;
        default: SetLastError(ERROR_OPERATION_ABORTED); return WAIT_FAILED;
    }
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

VOID WINAPI Sleep(DWORD dwMilliseconds) { Sched()->Sleep(TimeoutTicks(dwMilliseconds), false); }

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    auto r = Sched()->Sleep(TimeoutTicks(dwMilliseconds), bAlertable);
    return r == sim::WakeReason::Apc ? WAIT_IO_COMPLETION : 0;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    auto t = std::dynamic_pointer_cast<ThreadObject>(Resolve(hThread));
    // A finished thread has no later alertable wait in which to run the routine, so it is refused
    // like a bad handle.
    if (!t || !pfnAPC || t->finished) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // The routine is queued, not run here; both values are captured by copy because the lambda
    // outlives this call.
    Sched()->QueueUserApc(t->thread, [pfnAPC, dwData] { pfnAPC(dwData); });
    return 1;
}

// The cast keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days; take
// intervals by unsigned subtraction.
DWORD WINAPI GetTickCount() { return static_cast<DWORD>(Sched()->Now() / sim::kTicksPerMillisecond); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    // Scheduler ticks, the unit QueryPerformanceFrequency counts per second, so the difference of
    // two counts divided by the frequency gives seconds.
    lpPerformanceCount->QuadPart = Sched()->Now();
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = sim::kTicksPerSecond;
    return TRUE;
}

