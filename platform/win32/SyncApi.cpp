// Events, mutexes, semaphores, critical sections, waits, sleeps, APCs and interlocked operations.
#include <algorithm>
#include <vector>

#include "Objects.h"

namespace win32 {

namespace {
thread_local DWORD tlsLastError = 0;

std::mutex gOwnedMutex;
std::map<sim::SimThread*, std::vector<std::weak_ptr<MutexObject>>> gOwned;

sim::Scheduler* Sched() { return sim::CurrentScheduler(); }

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
            if (!std::dynamic_pointer_cast<T>(existing)) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            HANDLE h = p->Handles().Insert(existing);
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

struct CsImpl : sim::Waitable {
    sim::SimThread* owner = nullptr;
    LONG count = 0;
    bool IsSignaled(const sim::SimThread* t) const override { return owner == nullptr || owner == t; }
    void Acquire(sim::SimThread* t) override {
        owner = t;
        ++count;
    }
    std::string Describe() const override { return "critical section"; }
};
}  // namespace

void MutexObject::Acquire(sim::SimThread* t) {
    if (owner_ != t) {
        owner_ = t;
        std::lock_guard lock(gOwnedMutex);
        gOwned[t].push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    ++count_;
}

bool MutexObject::Release(sim::SimThread* t) {
    if (owner_ != t || count_ == 0) return false;
    if (--count_ == 0) {
        owner_ = nullptr;
        NotifyWaiters();
    }
    return true;
}

void MutexObject::Abandon() {
    owner_ = nullptr;
    count_ = 0;
    abandoned_ = true;
    NotifyWaiters();
}

void AbandonMutexesOf(sim::SimThread* t) {
    std::vector<std::weak_ptr<MutexObject>> owned;
    {
        std::lock_guard lock(gOwnedMutex);
        auto it = gOwned.find(t);
        if (it == gOwned.end()) return;
        owned = std::move(it->second);
        gOwned.erase(it);
    }
    for (auto& w : owned) {
        if (auto m = w.lock(); m && m->Owner() == t) m->Abandon();
    }
}

bool SemaphoreObject::Release(LONG n, LONG* previous) {
    if (n <= 0 || count_ + n > maximum_) return false;
    if (previous) *previous = count_;
    count_ += n;
    NotifyWaiters();
    return true;
}

}  // namespace win32

using namespace win32;

DWORD WINAPI GetLastError() { return tlsLastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { tlsLastError = dwErrCode; }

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
    std::shared_ptr<Object> object = source.get() == CurrentProcess() ? Resolve(hSourceHandle)
                                                                     : source->Handles().Get(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle) *lpTargetHandle = target->Handles().Insert(object);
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
    if (impl->owner != sim::CurrentThread() || impl->count == 0) return;
    if (--impl->count == 0) {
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
    std::vector<std::shared_ptr<Object>> objects;
    std::vector<sim::Waitable*> waitables;
    std::string what;
    for (DWORD i = 0; i < nCount; ++i) {
        auto o = Resolve(lpHandles[i]);
        sim::Waitable* w = o ? o->AsWaitable() : nullptr;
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
                if (bWaitAll || static_cast<int>(i) == r.index) {
                    if (auto m = std::dynamic_pointer_cast<MutexObject>(objects[i]); m && m->TakeAbandoned()) abandoned = true;
                }
            }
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
    if (!t || !pfnAPC || t->finished) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    Sched()->QueueUserApc(t->thread, [pfnAPC, dwData] { pfnAPC(dwData); });
    return 1;
}

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(Sched()->Now() / sim::kTicksPerMillisecond); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    lpPerformanceCount->QuadPart = Sched()->Now();
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = sim::kTicksPerSecond;
    return TRUE;
}

LONG WINAPI InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
