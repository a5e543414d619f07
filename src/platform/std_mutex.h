// The non-recursive lock (Platform::StdMutex, a std::mutex the lock-rule analysis can see), the
// condition its holders wait for (Platform::StdCondition), with or without a deadline, and its
// scoped guard, which waits. Above the network library the code takes its locks, conditions and
// waits from here, not from the standard library (scripts/check-layering).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/deadline.h"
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

// A condition that threads holding one StdMutex wait for (StdMutexLock::Wait, WaitUntil) and that
// a thread changing what they wait for wakes, after the change, under that lock or after leaving
// it. Like every wait for another thread's condition, it is ended by that thread, not by a stop:
// the owner of a waiting thread that must end on a stop wakes it (see platform/wait.h).
class StdCondition {
public:
    StdCondition() noexcept = default;
    StdCondition(const StdCondition&) = delete;
    StdCondition& operator=(const StdCondition&) = delete;

    void NotifyOne() noexcept { Native.notify_one(); }
    void NotifyAll() noexcept { Native.notify_all(); }

private:
    friend class StdMutexLock;
    std::condition_variable Native;
};

// Holds a StdMutex for its scope; may leave it and take it again inside the scope, and waits on
// a condition (leaving the lock while it sleeps, holding it again on return).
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
    void Wait(StdCondition& condition) { condition.Native.wait(Held); }

    // One wait of at most until `deadline` (on the monotonic clock, as every deadline; Never waits
    // without one): returns when woken, also spuriously, or once the deadline has passed. False
    // only when the deadline has passed; the caller then tests its condition once more, as after
    // a wake.
    bool WaitUntil(StdCondition& condition, const Deadline& deadline) {
        if (deadline.IsNever()) {
            condition.Native.wait(Held);
            return true;
        }
        const timespec left = deadline.Left();
        if (left.tv_sec == 0 && left.tv_nsec == 0) return false;
        // The standard steady clock is the monotonic clock here: the wait ends at the deadline's
        // point, not later when the system's time is set. A deadline further than a day is waited
        // for a day at a time (the clock's nanoseconds would overflow): that step ends as a wake.
        static_assert(std::chrono::steady_clock::is_steady);
        constexpr time_t kLongestStep = 86400;
        const std::chrono::nanoseconds step =
            left.tv_sec >= kLongestStep
                ? std::chrono::seconds(kLongestStep)
                : std::chrono::seconds(left.tv_sec) + std::chrono::nanoseconds(left.tv_nsec);
        condition.Native.wait_for(Held, step);
        return !deadline.Passed();
    }

private:
    std::unique_lock<std::mutex> Held;
};

} // namespace Platform
