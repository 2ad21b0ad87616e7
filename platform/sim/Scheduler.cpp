/*
 * Runs real host threads one at a time over a virtual clock. A thread that blocks, yields or
 * finishes calls DispatchNext, which takes the earliest entry of queue_, moves now_ up to it and
 * names its thread in running_; that thread sits in WaitForTurn until it sees itself there. mu_
 * guards the queue, clock and thread states, while waiter lists, APCs and kernel items rely on
 * being touched only by the thread holding the turn. A wake-up from an object is a hint, so
 * WaitForObjects tests again after it. Termination unwinds a thread with ThreadTerminated, thrown
 * from Block or Yield.
 */
#include "Scheduler.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace sim {

namespace {
// Set by the trampolines and by Enter, cleared by Leave; null on a host thread that is not
// registered.
thread_local SimThread* tlsThread = nullptr;

// The fraction is padded to seven digits, one per 100 ns tick: 10,000,500 ticks print as
// "1.0000500 s".
std::string FormatTime(VTime t) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%07lld s", static_cast<long long>(t / kTicksPerSecond),
                  static_cast<long long>(t % kTicksPerSecond));
    return buf;
}
}  // namespace

SimThread* CurrentThread() { return tlsThread; }
Scheduler* CurrentScheduler() { return tlsThread ? &tlsThread->Owner() : nullptr; }

Waitable::~Waitable() = default;

void Waitable::NotifyWaiters() {
    // A copy, so that changes to waiters_ while threads are being woken cannot invalidate the
    // loop.
    auto waiters = waiters_;
    for (SimThread* w : waiters) {
        // Nothing is acquired here. Two waiters on an auto-reset object may both wake; the first
        // to run takes it and the other blocks again.
        if (IsSignaled(w)) w->Owner().Wake(w, WakeReason::Signaled);
    }
}

// Only queues the kernel thread; a later call that finds nobody running, such as Spawn or Enter,
// dispatches. Its sequence number 0 then gives it the first turn.
Scheduler::Scheduler() {
    std::unique_lock lock(mu_);
    SimThread* k = NewThread("kernel", nullptr, true, false);
    k->irql = kDispatchLevel;
    kernelThread_ = k;
    Enqueue(k, now_);
    k->host_ = std::thread([this, k] {
        tlsThread = k;
        {
            std::unique_lock l(mu_);
            WaitForTurn(l, k);
        }
        try {
            KernelLoop();
        } catch (const ThreadTerminated&) {
        }
        Finish(k);
    });
}

Scheduler::~Scheduler() { Shutdown(); }

VTime Scheduler::Now() const {
    std::lock_guard lock(mu_);
    // In real time a waiter's deadline counts from the wall clock, not from the last dispatch: a thread the
    // host kept off the CPU would otherwise wake at once.
    if (realTime_) {
        // Nanoseconds over 100 are ticks: 1 ms of wall time is 1,000,000 ns, or 10,000 ticks.
        VTime wall = vAnchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - wallAnchor_)
                                        .count() /
                                    100;
        return std::max(now_, wall);
    }
    return now_;
}

// Needs mu_ held. The record stays in threads_ after the thread finishes, so pointers handed out
// remain valid while the scheduler lives.
SimThread* Scheduler::NewThread(std::string name, void* process, bool daemon, bool external) {
    auto t = std::make_unique<SimThread>();
    t->name_ = std::move(name);
    t->scheduler_ = this;
    t->id_ = nextId_++;
    t->daemon_ = daemon;
    t->external_ = external;
    t->process = process;
    SimThread* raw = t.get();
    threads_.push_back(std::move(t));
    ++liveThreads_;
    return raw;
}

// A thread has at most one entry. The sequence number breaks ties: of two threads queued for tick
// 100 with numbers 7 and 8, number 7 runs first. The key is kept in the thread so that Dequeue can
// find the exact entry.
void Scheduler::Enqueue(SimThread* t, VTime at) {
    assert(!t->inQueue_);
    t->queueKey_ = {at, seq_++};
    t->inQueue_ = true;
    queue_.insert({t->queueKey_, t});
}

void Scheduler::Dequeue(SimThread* t) {
    // A thread blocked without a deadline has no entry, so this is a normal case.
    if (!t->inQueue_) return;
    queue_.erase({t->queueKey_, t});
    t->inQueue_ = false;
}

// Returns null once shutdown has begun. The body waits for its turn, so a registered caller keeps
// running until its own next wait.
SimThread* Scheduler::Spawn(std::string name, void* process, std::function<void()> body, bool daemon) {
    std::unique_lock lock(mu_);
    if (shuttingDown_) return nullptr;
    SimThread* t = NewThread(std::move(name), process, daemon, false);
    Enqueue(t, now_);
    t->host_ = std::thread([this, t, body = std::move(body)] {
        tlsThread = t;
        {
            std::unique_lock l(mu_);
            WaitForTurn(l, t);
        }
        try {
            // A thread terminated before its first turn skips its body but still reaches Finish,
            // which keeps liveThreads_ right.
            if (!t->terminateRequested_) body();
        } catch (const ThreadTerminated&) {
        }
        Finish(t);
    });
    if (!running_) DispatchNext(lock);
    return t;
}

// Holds the calling host thread until it gets the turn. A host thread can be registered only once
// at a time.
SimThread* Scheduler::Enter(std::string name, void* process) {
    assert(!tlsThread && "already registered");
    std::unique_lock lock(mu_);
    SimThread* t = NewThread(std::move(name), process, false, true);
    tlsThread = t;
    if (realTime_) {
        auto wall = vAnchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - wallAnchor_)
                                       .count() /
                                   100;
        // Brings the clock up to the wall first, so the arrival is queued for the present and not
        // for the last dispatch. The flag then releases a dispatcher sleeping in DispatchNext.
        now_ = std::max(now_, wall);
        externalArrived_ = true;
        idleCv_.notify_all();
    }
    Enqueue(t, now_);
    if (!running_) DispatchNext(lock);
    WaitForTurn(lock, t);
    return t;
}

void Scheduler::Leave() {
    SimThread* self = tlsThread;
    assert(self && self->external_);
    // The thread stays current during Finish, so its onExit callback still sees it through
    // CurrentThread.
    Finish(self);
    tlsThread = nullptr;
}

void Scheduler::Finish(SimThread* self) {
    if (self->onExit) {
        // Runs before mu_ is taken and while the thread still holds the turn, so the callback may
        // itself wait. In a terminated thread such a wait throws, hence the catch.
        auto exit = std::move(self->onExit);
        self->onExit = nullptr;
        try {
            exit();
        } catch (const ThreadTerminated&) {
        }
    }
    std::unique_lock lock(mu_);
    assert(running_ == self);
    self->state_ = SimThread::State::Finished;
    --liveThreads_;
    running_ = nullptr;
    DispatchNext(lock);
    allDoneCv_.notify_all();
}

bool Scheduler::IsFinished(const SimThread* t) const {
    std::lock_guard lock(mu_);
    return t->state_ == SimThread::State::Finished;
}

// Entered and left with mu_ held, but released while spinning, so state read before the call may
// have changed afterwards.
void Scheduler::WaitForTurn(std::unique_lock<std::mutex>& lock, SimThread* self) {
    // The turn mostly comes back within microseconds (a request and its completion on the kernel thread),
    // far sooner than a sleeping host thread wakes: look for it a little while before sleeping.
    if (running_ != self) {
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        for (unsigned i = 1; running_.load(std::memory_order_acquire) != self; ++i) {
            // The clock is read only on every 64th pass to keep the spin cheap.
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            std::this_thread::yield();
        }
        lock.lock();
    }
    // The condition is tested under the lock before sleeping, so a turn handed over during the
    // spin is not missed.
    self->cv_.wait(lock, [&] { return running_ == self; });
    self->state_ = SimThread::State::Running;
}

// The dispatcher may pick self again. A lone sleeper does just that: time jumps to its deadline
// and it goes on without a host sleep, unless real time is on.
void Scheduler::SwitchAway(std::unique_lock<std::mutex>& lock, SimThread* self) {
    DispatchNext(lock);
    WaitForTurn(lock, self);
}

// Gives up the turn and returns either with running_ set or with nothing to run. mu_ is held on
// entry and return, but real-time waits release it in between.
void Scheduler::DispatchNext(std::unique_lock<std::mutex>& lock) {
    running_ = nullptr;
    for (;;) {
        if (queue_.empty()) {
            bool stuck = false;
            if (!realTime_) {
                for (auto& t : threads_) {
                    // With an empty queue, a blocked thread has no deadline, and no running thread
                    // is left to wake it. Daemons may wait like that; in real time a host thread
                    // may still arrive through Enter.
                    if (t->state_ == SimThread::State::Blocked && !t->daemon_) stuck = true;
                }
            }
            if (!stuck) return;  // idle: the next arrival dispatches
            HandleDeadlock(lock);
            continue;
        }
        auto it = queue_.begin();
        VTime due = it->first.first;
        SimThread* t = it->second;
        if (due > now_) {
            if (realTime_) {
                auto wallNow = [&] {
                    return vAnchor_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - wallAnchor_)
                                              .count() /
                                          100;
                };
                if (wallNow() < due) {
                    ++hostSleeps_;
                    externalArrived_ = false;
                    auto until = wallAnchor_ + std::chrono::nanoseconds((due - vAnchor_) * 100);
                    // Releases mu_ while asleep, which is what lets Enter queue an earlier thread.
                    idleCv_.wait_until(lock, until, [&] { return externalArrived_; });
                    // Capped at due, so the clock never passes the entry being waited for; the
                    // loop then looks at the queue afresh.
                    now_ = std::max(now_, std::min(due, wallNow()));
                    // An arriving host thread may have dispatched meanwhile: one dispatcher at a time.
                    if (running_) return;
                    continue;
                }
            }
            now_ = due;
        }
        queue_.erase(it);
        t->inQueue_ = false;
        // Wake and Terminate set Ready before queuing, so a thread still Blocked here was reached
        // through its deadline.
        if (t->state_ == SimThread::State::Blocked) t->wakeReason_ = WakeReason::Timeout;
        t->state_ = SimThread::State::Ready;
        running_ = t;
        t->cv_.notify_one();
        return;
    }
}

void Scheduler::HandleDeadlock(std::unique_lock<std::mutex>& lock) {
    std::ostringstream report;
    report << "deadlock at " << FormatTime(now_) << ": every thread is blocked with nothing due";
    for (auto& t : threads_) {
        if (t->state_ != SimThread::State::Blocked) continue;
        report << "\n  thread '" << t->name_ << "' waits for " << t->waitingFor_ << (t->daemon_ ? " (idle)" : "");
    }
    deadlockReports_.push_back(report.str());
    if (deadlockHandler_) {
        // Called with mu_ held, so the handler must not call methods that lock it, such as Now or
        // DeadlockReports.
        deadlockHandler_(deadlockReports_.back());
    } else {
        std::fprintf(stderr, "%s\n", deadlockReports_.back().c_str());
    }
    // Daemons stay blocked. The others are queued now, so DispatchNext finds work when it loops.
    for (auto& t : threads_) {
        if (t->state_ == SimThread::State::Blocked && !t->daemon_) {
            t->state_ = SimThread::State::Ready;
            t->wakeReason_ = WakeReason::Deadlock;
            Enqueue(t.get(), now_);
        }
    }
}

// Takes an absolute deadline; with kInfinite the thread gets no queue entry and only a wake,
// termination or the deadlock handling brings it back.
WakeReason Scheduler::Block(VTime deadline, const std::string& what, bool alertable) {
    SimThread* self = tlsThread;
    assert(self && running_ == self && "Block outside a registered thread");
    // Only the kernel thread, idle between work items, may wait at this level. If a fault handler
    // returns, the wait goes ahead.
    if (self->irql >= kDispatchLevel && !(self == kernelThread_ && kernelIdle_)) {
        Fault("wait at DISPATCH_LEVEL by thread '" + self->name_ + "' for " + what);
    }
    std::unique_lock lock(mu_);
    if (self->terminateRequested_) {
        lock.unlock();
        // Throwing while another exception unwinds the stack could end the program, so a wait
        // inside a destructor gets Terminated as a result instead.
        if (std::uncaught_exceptions() == 0) throw ThreadTerminated{};
        return WakeReason::Terminated;
    }
    if (alertable && !self->userApcs.empty()) return WakeReason::Apc;
    self->state_ = SimThread::State::Blocked;
    self->alertable_ = alertable;
    self->waitingFor_ = what;
    self->wakeReason_ = WakeReason::None;
    // A deadline already past is raised to now_, so the thread queues behind those already due.
    if (deadline != kInfinite) Enqueue(self, std::max(deadline, now_));
    SwitchAway(lock, self);
    self->alertable_ = false;
    WakeReason r = self->wakeReason_;
    // Terminate only sets the flag on a thread that is already Ready, so the stored reason may
    // still be Signaled.
    if (self->terminateRequested_) r = WakeReason::Terminated;
    if (r == WakeReason::Terminated) {
        lock.unlock();
        if (std::uncaught_exceptions() == 0) throw ThreadTerminated{};
    }
    return r;
}

void Scheduler::Wake(SimThread* t, WakeReason why) {
    std::unique_lock lock(mu_);
    // The first wake wins: a second one finds the thread Ready and cannot replace its reason.
    if (t->state_ != SimThread::State::Blocked) return;
    // Removes the timeout entry before the thread is queued again for now.
    Dequeue(t);
    t->state_ = SimThread::State::Ready;
    t->wakeReason_ = why;
    Enqueue(t, now_);
    if (!running_) DispatchNext(lock);
}

void Scheduler::Yield() {
    SimThread* self = tlsThread;
    assert(self && running_ == self);
    std::unique_lock lock(mu_);
    self->state_ = SimThread::State::Ready;
    // The fresh sequence number places this thread behind all others already queued for the same
    // tick.
    Enqueue(self, now_);
    SwitchAway(lock, self);
    if (self->terminateRequested_) {
        lock.unlock();
        if (std::uncaught_exceptions() == 0) throw ThreadTerminated{};
    }
}

// A blocked thread is made runnable to unwind; a ready or running one is only marked and ends at
// its next Block or Yield.
void Scheduler::Terminate(SimThread* t) {
    std::unique_lock lock(mu_);
    if (t->state_ == SimThread::State::Finished) return;
    t->terminateRequested_ = true;
    if (t->state_ == SimThread::State::Blocked) {
        Dequeue(t);
        t->state_ = SimThread::State::Ready;
        t->wakeReason_ = WakeReason::Terminated;
        Enqueue(t, now_);
    }
    if (!running_) DispatchNext(lock);
}

WaitResult Scheduler::WaitForObjects(std::span<Waitable* const> objects, bool waitAll, VTime timeout,
                                     bool alertable, const std::string& what) {
    SimThread* self = tlsThread;
    assert(self);
    VTime start = Now();
    // Avoids overflow: with start 100, a timeout of kInfinite - 50 would pass the maximum, so it
    // counts as infinite.
    VTime deadline = (timeout == kInfinite || timeout > kInfinite - start) ? kInfinite : start + timeout;
    bool registered = false;
    auto unregister = [&] {
        if (!registered) return;
        for (Waitable* o : objects) {
            auto& w = o->waiters_;
            // Removes every entry of this thread, which also covers an object listed twice.
            w.erase(std::remove(w.begin(), w.end(), self), w.end());
        }
        registered = false;
    };
    for (;;) {
        if (waitAll && !objects.empty()) {
            // All objects are tested before any is acquired, so an unfinished wait-all takes
            // nothing. An empty list goes to the other branch and can end only by APC, timeout,
            // deadlock or termination.
            bool all = std::all_of(objects.begin(), objects.end(), [&](Waitable* o) { return o->IsSignaled(self); });
            if (all) {
                unregister();
                for (Waitable* o : objects) o->Acquire(self);
                return {WakeReason::Signaled, 0};
            }
        } else {
            // The lowest index wins: with objects 1 and 2 signaled, only 1 is acquired and
            // returned.
            for (size_t i = 0; i < objects.size(); ++i) {
                if (objects[i]->IsSignaled(self)) {
                    unregister();
                    objects[i]->Acquire(self);
                    return {WakeReason::Signaled, static_cast<int>(i)};
                }
            }
        }
        if (alertable && DeliverApcs()) {
            unregister();
            return {WakeReason::Apc, -1};
        }
        // Comes after the object test, so a timeout of 0 polls: it takes a signaled object or
        // returns Timeout without blocking.
        if (Now() >= deadline) {
            unregister();
            return {WakeReason::Timeout, -1};
        }
        if (!registered) {
            // The turn is held from the test above until Block, so no other simulated thread can
            // signal in between unnoticed.
            for (Waitable* o : objects) o->waiters_.push_back(self);
            registered = true;
        }
        WakeReason r;
        try {
            r = Block(deadline, what, alertable);
        } catch (...) {
            // Termination leaves through here; without this the objects would keep a pointer to a
            // thread that no longer waits.
            unregister();
            throw;
        }
        if (r == WakeReason::Timeout) {
            unregister();
            return {WakeReason::Timeout, -1};
        }
        if (r == WakeReason::Deadlock || r == WakeReason::Terminated) {
            unregister();
            return {r, -1};
        }
    }
}

// A plain sleep of 0 yields the turn. An alertable one runs pending APCs or returns Timeout at
// once, without yielding. A Signaled wake does not end a sleep; it waits on to the same deadline.
WakeReason Scheduler::Sleep(VTime duration, bool alertable) {
    if (duration <= 0 && !alertable) {
        Yield();
        return WakeReason::Timeout;
    }
    VTime start = Now();
    VTime deadline = duration == kInfinite ? kInfinite : start + duration;
    for (;;) {
        if (alertable && DeliverApcs()) return WakeReason::Apc;
        if (Now() >= deadline) return WakeReason::Timeout;
        WakeReason r = Block(deadline, "sleep", alertable);
        if (r == WakeReason::Timeout || r == WakeReason::Deadlock || r == WakeReason::Terminated) return r;
    }
}

void Scheduler::QueueUserApc(SimThread* t, std::function<void()> apc) {
    t->userApcs.push_back(std::move(apc));
    bool wake;
    {
        // The lock ends before Wake, which takes mu_ itself. A thread in a non-alertable wait is
        // left alone and keeps the APC for later.
        std::lock_guard lock(mu_);
        wake = t->state_ == SimThread::State::Blocked && t->alertable_;
    }
    if (wake) Wake(t, WakeReason::Apc);
}

bool Scheduler::DeliverApcs() {
    SimThread* self = tlsThread;
    if (!self || self->userApcs.empty()) return false;
    while (!self->userApcs.empty()) {
        // Taken off the queue before it runs, so an APC may queue more; the loop runs those too.
        auto apc = std::move(self->userApcs.front());
        self->userApcs.pop_front();
        apc();
    }
    return true;
}

void Scheduler::QueueKernelWork(std::function<void()> work) { SetKernelTimer(Now(), std::move(work)); }

uint64_t Scheduler::SetKernelTimer(VTime due, std::function<void()> work) {
    uint64_t id = nextTimerId_++;
    // A past due time becomes now, so the item cannot overtake work already queued for the
    // present.
    due = std::max(due, Now());
    kernelItems_.push_back({due, kernelSeq_++, id, std::move(work)});
    bool wake;
    {
        std::lock_guard lock(mu_);
        // Wakes the kernel thread only if it would sleep too long: asleep until 500, it is woken
        // for an item due at 300 but not for one at 800.
        wake = kernelThread_->state_ == SimThread::State::Blocked &&
               (!kernelThread_->inQueue_ || kernelThread_->queueKey_.first > due);
    }
    if (wake) Wake(kernelThread_, WakeReason::Signaled);
    return id;
}

// False means the item is unknown or has been taken to run; work cancelling its own timer gets
// false.
bool Scheduler::CancelKernelTimer(uint64_t id) {
    auto it = std::find_if(kernelItems_.begin(), kernelItems_.end(), [&](const KernelItem& k) { return k.id == id; });
    if (it == kernelItems_.end()) return false;
    kernelItems_.erase(it);
    return true;
}

void Scheduler::KernelLoop() {
    for (;;) {
        for (;;) {
            VTime now = Now();
            auto next = kernelItems_.end();
            for (auto it = kernelItems_.begin(); it != kernelItems_.end(); ++it) {
                // Picks the lowest due time, then the lowest sequence number, so items due
                // together run in the order they were set.
                if (it->due <= now && (next == kernelItems_.end() || std::pair(it->due, it->seq) <
                                                                         std::pair(next->due, next->seq))) {
                    next = it;
                }
            }
            if (next == kernelItems_.end()) break;
            // Moved out and erased first, because the work may add or cancel items and so
            // invalidate the iterator.
            auto work = std::move(next->work);
            kernelItems_.erase(next);
            work();
        }
        VTime deadline = kInfinite;
        for (auto& k : kernelItems_) deadline = std::min(deadline, k.due);
        // Lets Block accept a wait at DISPATCH_LEVEL here, while a wait made inside a work item
        // still faults.
        kernelIdle_ = true;
        try {
            Block(deadline, "kernel work");
        } catch (...) {
            kernelIdle_ = false;
            throw;
        }
        kernelIdle_ = false;
    }
}

void Scheduler::SetRealTime(bool on) {
    std::lock_guard lock(mu_);
    realTime_ = on;
    // Ties the present wall time to the present virtual time, so the clock continues without a
    // jump.
    wallAnchor_ = std::chrono::steady_clock::now();
    vAnchor_ = now_;
}

uint64_t Scheduler::HostSleepCount() const {
    std::lock_guard lock(mu_);
    return hostSleeps_;
}

void Scheduler::SetDeadlockHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mu_);
    deadlockHandler_ = std::move(handler);
}

std::vector<std::string> Scheduler::DeadlockReports() const {
    std::lock_guard lock(mu_);
    return deadlockReports_;
}

void Scheduler::SetFaultHandler(std::function<void(const std::string&)> handler) { faultHandler_ = std::move(handler); }

// With a handler set, this returns and the caller carries on; without one the process aborts.
void Scheduler::Fault(const std::string& message) {
    if (faultHandler_) {
        faultHandler_(message);
        return;
    }
    std::fprintf(stderr, "simulated system fault: %s\n", message.c_str());
    std::abort();
}

void Scheduler::Shutdown() {
    assert(!tlsThread && "Shutdown from a registered thread");
    std::unique_lock lock(mu_);
    // A repeated call, such as the destructor's after an explicit one, skips the marking and only
    // waits.
    if (!shuttingDown_) {
        shuttingDown_ = true;
        for (auto& t : threads_) {
            if (t->state_ == SimThread::State::Finished) continue;
            t->terminateRequested_ = true;
            if (t->state_ == SimThread::State::Blocked) {
                Dequeue(t.get());
                t->state_ = SimThread::State::Ready;
                t->wakeReason_ = WakeReason::Terminated;
                Enqueue(t.get(), now_);
            }
        }
        if (!running_) DispatchNext(lock);
    }
    // Releases mu_ so the threads can take turns to unwind. Entered host threads count as well, so
    // this waits until each has called Leave.
    allDoneCv_.wait(lock, [&] { return liveThreads_ == 0; });
    lock.unlock();
    for (auto& t : threads_) {
        // Entered host threads have no host_ to join, and threads joined by an earlier call are
        // passed over.
        if (t->host_.joinable()) t->host_.join();
    }
}

}  // namespace sim
