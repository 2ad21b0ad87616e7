// Virtual time and the thread model of one simulated machine.
//
// Every registered thread is a real std::thread, but exactly one of them runs at a time. Control passes only
// at platform waits; the next thread is chosen by wake time, then by sequence number, and when nothing is
// runnable now, time jumps to the earliest deadline. A run is therefore deterministic and a long wait costs
// no host time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// Virtual time in 100 ns units since boot.
using VTime = int64_t;
constexpr VTime kInfinite = INT64_MAX;
constexpr VTime kTicksPerMicrosecond = 10;
constexpr VTime kTicksPerMillisecond = 10'000;
constexpr VTime kTicksPerSecond = 10'000'000;

constexpr VTime Milliseconds(int64_t ms) { return ms * kTicksPerMillisecond; }
constexpr VTime Microseconds(int64_t us) { return us * kTicksPerMicrosecond; }
constexpr VTime Seconds(int64_t s) { return s * kTicksPerSecond; }

// Run levels the kernel stand-in checks; the values are the NT ones.
constexpr int kPassiveLevel = 0;
constexpr int kApcLevel = 1;
constexpr int kDispatchLevel = 2;

enum class WakeReason { None, Signaled, Timeout, Apc, Deadlock, Terminated };

class Scheduler;

// Unwinds a thread whose process ended while it was waiting. Caught by the thread's own trampoline only.
struct ThreadTerminated {};

class SimThread {
public:
    const std::string& Name() const { return name_; }
    Scheduler& Owner() const { return *scheduler_; }
    uint32_t Id() const { return id_; }
    bool IsDaemon() const { return daemon_; }

    // The simulated process this thread belongs to (opaque here; the user-mode layer owns its meaning).
    void* process = nullptr;
    // Current run level; DISPATCH_LEVEL and above may not wait.
    int irql = kPassiveLevel;
    // Set by the owner of the thread, run by the thread itself just before it leaves the scheduler.
    std::function<void()> onExit;

    // Pending user APCs, delivered only in alertable waits.
    std::deque<std::function<void()>> userApcs;

private:
    friend class Scheduler;
    enum class State { Ready, Running, Blocked, Finished };

    std::string name_;
    Scheduler* scheduler_ = nullptr;
    uint32_t id_ = 0;
    bool daemon_ = false;
    bool external_ = false;  // a host thread that entered for a turn
    State state_ = State::Ready;
    bool inQueue_ = false;
    std::pair<VTime, uint64_t> queueKey_{};
    bool alertable_ = false;
    bool terminateRequested_ = false;
    WakeReason wakeReason_ = WakeReason::None;
    std::string waitingFor_;
    std::condition_variable cv_;
    std::thread host_;
};

// A dispatcher object a thread can wait on. State is touched only by the running thread.
class Waitable {
public:
    virtual ~Waitable();
    virtual bool IsSignaled(const SimThread* t) const = 0;
    // Called once for each object a successful wait takes (auto-reset, mutex ownership, semaphore count).
    virtual void Acquire(SimThread* t) {}
    virtual std::string Describe() const { return "object"; }

    // The state may now satisfy waiters: wake them so they re-check.
    void NotifyWaiters();

private:
    friend class Scheduler;
    std::vector<SimThread*> waiters_;
};

struct WaitResult {
    WakeReason reason = WakeReason::None;  // Signaled, Timeout, Apc or Deadlock
    int index = -1;                         // the object that satisfied a wait-any
};

class Scheduler {
public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    VTime Now() const;

    // --- threads
    // Starts a registered thread, runnable now, in the given process.
    SimThread* Spawn(std::string name, void* process, std::function<void()> body, bool daemon = false);
    // Lets an unregistered host thread take turns (tests, GUI threads). Pairs with Leave.
    SimThread* Enter(std::string name, void* process = nullptr);
    void Leave();
    // Asks a thread to end: its current or next wait unwinds it.
    void Terminate(SimThread* t);
    bool IsFinished(const SimThread* t) const;

    // --- waiting (the running thread only)
    // Blocks until woken or until the absolute deadline passes.
    WakeReason Block(VTime deadline, const std::string& what, bool alertable = false);
    // Makes a blocked thread runnable now.
    void Wake(SimThread* t, WakeReason why = WakeReason::Signaled);
    // Gives other threads runnable at the same time their turn.
    void Yield();
    // Waits on dispatcher objects (wait-all or wait-any), with a relative timeout.
    WaitResult WaitForObjects(std::span<Waitable* const> objects, bool waitAll, VTime timeout, bool alertable,
                              const std::string& what);
    // Waits for the given relative time (alertable waits may end early on an APC).
    WakeReason Sleep(VTime duration, bool alertable = false);

    // --- APCs
    void QueueUserApc(SimThread* t, std::function<void()> apc);
    // Runs the current thread's pending APCs; true if any ran.
    bool DeliverApcs();

    // --- the kernel thread: DPCs, timer DPCs and device completions, in order, at DISPATCH_LEVEL
    void QueueKernelWork(std::function<void()> work);
    uint64_t SetKernelTimer(VTime due, std::function<void()> work);  // absolute due time
    bool CancelKernelTimer(uint64_t id);
    SimThread* KernelThread() const { return kernelThread_; }

    // --- modes and diagnostics
    // Ties virtual time to the wall clock (for interactive use); off by default.
    void SetRealTime(bool on);
    uint64_t HostSleepCount() const;
    // Called with the report when every non-daemon thread is blocked with nothing due. Blocked threads are
    // then woken with WakeReason::Deadlock so that no test hangs.
    void SetDeadlockHandler(std::function<void(const std::string&)> handler);
    std::vector<std::string> DeadlockReports() const;
    // Reports a run-level violation or another simulated-system bug (default: print and abort).
    void SetFaultHandler(std::function<void(const std::string&)> handler);
    void Fault(const std::string& message);

    // Ends every thread (daemons too) and joins them. Called from an unregistered host thread.
    void Shutdown();

private:
    using Key = std::pair<VTime, uint64_t>;
    struct KernelItem {
        VTime due;
        uint64_t seq;
        uint64_t id;
        std::function<void()> work;
    };

    void Enqueue(SimThread* t, VTime at);   // mu_ held
    void Dequeue(SimThread* t);             // mu_ held
    void SwitchAway(std::unique_lock<std::mutex>& lock, SimThread* self);  // mu_ held
    void DispatchNext(std::unique_lock<std::mutex>& lock);                 // mu_ held
    void WaitForTurn(std::unique_lock<std::mutex>& lock, SimThread* self);
    void HandleDeadlock(std::unique_lock<std::mutex>& lock);
    void Finish(SimThread* self);
    void KernelLoop();
    SimThread* NewThread(std::string name, void* process, bool daemon, bool external);

    mutable std::mutex mu_;
    std::condition_variable idleCv_;  // external arrivals while time is held back in real-time mode
    std::condition_variable allDoneCv_;
    VTime now_ = 0;
    uint64_t seq_ = 0;
    uint32_t nextId_ = 1;
    std::atomic<SimThread*> running_{nullptr};  // written under mu_; read without it by a thread spinning for its turn
    std::set<std::pair<Key, SimThread*>> queue_;
    std::vector<std::unique_ptr<SimThread>> threads_;
    size_t liveThreads_ = 0;
    bool realTime_ = false;
    bool externalArrived_ = false;
    std::chrono::steady_clock::time_point wallAnchor_{};
    VTime vAnchor_ = 0;
    bool shuttingDown_ = false;
    uint64_t hostSleeps_ = 0;
    std::vector<std::string> deadlockReports_;
    std::function<void(const std::string&)> deadlockHandler_;
    std::function<void(const std::string&)> faultHandler_;

    // Kernel work, touched only by the running thread.
    SimThread* kernelThread_ = nullptr;
    std::vector<KernelItem> kernelItems_;  // few at a time: a linear scan is cheapest
    uint64_t kernelSeq_ = 0;
    uint64_t nextTimerId_ = 1;
    bool kernelIdle_ = false;
};

// The registered thread running on this host thread, or null.
SimThread* CurrentThread();
Scheduler* CurrentScheduler();

// Enters a scheduler for the lifetime of the object (for tests and front ends).
class ThreadScope {
public:
    explicit ThreadScope(Scheduler& s, std::string name = "host", void* process = nullptr) : s_(s) {
        s_.Enter(std::move(name), process);
    }
    ~ThreadScope() { s_.Leave(); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    Scheduler& s_;
};

}  // namespace sim
