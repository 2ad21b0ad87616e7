// The dispatcher objects handles refer to, and the thread's last-error slot, which belongs to the thread and
// so to the executive: kernel-side file objects set it as much as the user-mode calls do.
#include "Objects.h"

#include <vector>

namespace win32 {

namespace {
thread_local DWORD tlsLastError = 0;

// Both objects are allocated and never freed, so threads still running during static destruction
// can use them.
std::mutex& gOwnedMutex = *new std::mutex;
std::map<sim::SimThread*, std::vector<std::weak_ptr<MutexObject>>>& gOwned =
    *new std::map<sim::SimThread*, std::vector<std::weak_ptr<MutexObject>>>;
}  // namespace

void MutexObject::Acquire(sim::SimThread* t) {
    // Only a change of owner is recorded; a recursive acquire just raises the count. Ownership by
    // another thread isn't checked here, so the caller must know the mutex is free.
    if (owner_ != t) {
        owner_ = t;
        std::lock_guard lock(gOwnedMutex);
        gOwned[t].push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    ++count_;
}

bool MutexObject::Release(sim::SimThread* t) {
    if (owner_ != t || count_ == 0) return false;
    // Two acquires need two releases: the count goes 2, 1, 0, and only the last clears the owner
    // and notifies waiters.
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
        // Taking the list out lets the lock go before Abandon notifies waiters.
        owned = std::move(it->second);
        gOwned.erase(it);
    }
    for (auto& w : owned) {
        // Release leaves its entry in the list, so a mutex may be destroyed, owned by another
        // thread or listed twice; the owner test skips these.
        if (auto m = w.lock(); m && m->Owner() == t) m->Abandon();
    }
}

bool SemaphoreObject::Release(LONG n, LONG* previous) {
    // All or nothing: with count 2 and maximum 3, releasing 2 fails, leaving the count and
    // *previous untouched.
    if (n <= 0 || count_ + n > maximum_) return false;
    if (previous) *previous = count_;
    count_ += n;
    NotifyWaiters();
    return true;
}

}  // namespace win32

DWORD WINAPI GetLastError() { return win32::tlsLastError; }
VOID WINAPI SetLastError(DWORD dwErrCode) { win32::tlsLastError = dwErrCode; }

// Interlocked operations are processor instructions, the same in both modes.
LONG WINAPI InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    // Returns the value before the addition, unlike InterlockedIncrement: 5 plus 3 stores 8 and
    // returns 5.
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // On a mismatch the builtin writes the current value into Comparand, so returning it gives the
    // old value either way.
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
