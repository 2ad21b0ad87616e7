// Kernel objects of the user-mode layer: events, mutexes, semaphores, threads and processes.
#pragma once

#include "Win32System.h"

namespace win32 {

// Models what a handle can be waited on for. AsWaitable leads from the object to its waitable
// side, IsSignaled tells whether a given thread may pass, and Acquire then takes what the wait
// consumes: an auto-reset signal, mutex ownership or one semaphore count. Acquire does not test
// again, so it must follow a true IsSignaled. Calls that make an object available change the state
// first and then call NotifyWaiters.
class EventObject : public Object, public sim::Waitable {
public:
    EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}
    const char* TypeName() const override { return "Event"; }
    sim::Waitable* AsWaitable() override { return this; }
    bool IsSignaled(const sim::SimThread*) const override { return signaled_; }
    void Acquire(sim::SimThread*) override {
        if (!manualReset_) signaled_ = false;
    }
    std::string Describe() const override { return "event '" + Name() + "'"; }
    void Set() {
        signaled_ = true;
        NotifyWaiters();
    }
    void Reset() { signaled_ = false; }

private:
    bool manualReset_;
    bool signaled_;
};

class MutexObject : public Object, public sim::Waitable {
public:
    const char* TypeName() const override { return "Mutex"; }
    sim::Waitable* AsWaitable() override { return this; }
    // The owner passes as well, so a thread can take its own mutex again without blocking on
    // itself.
    bool IsSignaled(const sim::SimThread* t) const override { return owner_ == nullptr || owner_ == t; }
    void Acquire(sim::SimThread* t) override;
    std::string Describe() const override { return "mutex '" + Name() + "'"; }
    bool Release(sim::SimThread* t);
    // The owner ended without releasing it.
    void Abandon();
    // Reading clears the flag, so one abandonment is reported to a single caller.
    bool TakeAbandoned() {
        bool a = abandoned_;
        abandoned_ = false;
        return a;
    }
    sim::SimThread* Owner() const { return owner_; }

private:
    sim::SimThread* owner_ = nullptr;
    // Nesting depth of the owner's acquires; 0 while the mutex is free.
    int count_ = 0;
    bool abandoned_ = false;
};

class SemaphoreObject : public Object, public sim::Waitable {
public:
    SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
    const char* TypeName() const override { return "Semaphore"; }
    sim::Waitable* AsWaitable() override { return this; }
    bool IsSignaled(const sim::SimThread*) const override { return count_ > 0; }
    void Acquire(sim::SimThread*) override { --count_; }
    bool Release(LONG n, LONG* previous);

private:
    LONG count_;
    LONG maximum_;
};

class ThreadObject : public Object, public sim::Waitable {
public:
    explicit ThreadObject(sim::SimThread* t) : thread(t) {}
    const char* TypeName() const override { return "Thread"; }
    sim::Waitable* AsWaitable() override { return this; }
    // The flag alone ends a wait; exitCode is not consulted, so a thread may exit with the value
    // of STILL_ACTIVE.
    bool IsSignaled(const sim::SimThread*) const override { return finished; }
    std::string Describe() const override { return "thread '" + thread->Name() + "'"; }

    sim::SimThread* thread;
    DWORD exitCode = STILL_ACTIVE;
    bool finished = false;
};

// A handle to a process keeps the process record alive.
class ProcessObject : public Object {
public:
    explicit ProcessObject(std::shared_ptr<Process> p) : process(std::move(p)) {}
    const char* TypeName() const override { return "Process"; }
    // The signal belongs to the process record, so different handle objects for one process wait
    // on the same thing.
    sim::Waitable* AsWaitable() override { return &process->ExitSignal(); }
    std::shared_ptr<Process> process;
};

// Marks every mutex the thread still owns as abandoned.
void AbandonMutexesOf(sim::SimThread* t);

// The thread object of a registered thread (created on first use for host threads).
std::shared_ptr<ThreadObject> ThreadObjectOf(sim::SimThread* t);

}  // namespace win32
