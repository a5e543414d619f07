// The non-recursive lock (Platform::StdMutex, a std::mutex the lock-rule analysis can see) and its
// scoped guard, which also waits on a std::condition_variable.
#pragma once

#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/thread_annotations.h"

namespace Platform {

// A std::mutex marked as a lock, so that fields it guards can say so: the standard library's
// own mutex carries no such mark. Not recursive; taking it twice on one thread deadlocks.
class CAPABILITY("mutex") StdMutex {
public:
    StdMutex() noexcept = default;
    StdMutex(const StdMutex&) = delete;
    StdMutex& operator=(const StdMutex&) = delete;

    void Lock() ACQUIRE() { Native.lock(); }
    void Unlock() RELEASE() { Native.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return Native.try_lock(); }

    // Makes the lock new and unlocked in a child after fork, whatever state the parent's threads
    // left it in (the thread that held it does not exist in the child). Only the child's single
    // thread may call it, before anything else uses the lock.
    void ResetInForkedChild() noexcept { new (&Native) std::mutex(); }

private:
    friend class StdMutexLock;
    std::mutex Native;
};

// Holds a StdMutex for its scope; may leave it and take it again inside the scope, and waits on
// a condition variable (leaving the lock while it sleeps, holding it again on return).
class SCOPED_CAPABILITY StdMutexLock {
public:
    explicit StdMutexLock(StdMutex& mutex) ACQUIRE(mutex) : Held(mutex.Native) {}
    StdMutexLock(const StdMutexLock&) = delete;
    StdMutexLock& operator=(const StdMutexLock&) = delete;
    ~StdMutexLock() RELEASE() {}

    void Lock() ACQUIRE() { Held.lock(); }
    void Unlock() RELEASE() { Held.unlock(); }

    // One wait: returns when woken, also spuriously, so the caller tests its condition in a loop
    // (there the analysis sees the fields read with the lock held).
    void Wait(std::condition_variable& condition) { condition.wait(Held); }

private:
    std::unique_lock<std::mutex> Held;
};

} // namespace Platform
