// The recursive lock over the platform's mutex, which knows its owner (Common::Mutex), and the
// lightweight recursive lock whose all-zero state is a valid unlocked lock
// (Common::LightweightMutex), with their scoped guards. The non-recursive lock is
// Platform::StdMutex (platform/std_mutex.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace Common {

// The calling thread's id as the operating system knows it; never 0.
inline uint64_t GetCurrentThreadId() noexcept { return Platform::GetCurrentThreadId(); }

// A recursive lock. Unlocking by a thread that does not own it, and destroying it while it is
// held, are reported to the assertion handler.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() noexcept = default;
    // The spin count is accepted for compatibility; the lock spins on its own terms.
    explicit Mutex(uint32_t spinCount) noexcept;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex();

    void Lock() noexcept ACQUIRE();
    void Unlock() noexcept RELEASE();
    // True when the calling thread holds the lock.
    bool IsOwnedByCurrentThread() const noexcept;

private:
    Platform::MutexObject MUTEX_DATA;
    std::atomic<uint64_t> OwningThread{0};
    int32_t RecursionCount = 0; // touched only by the owner
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) noexcept ACQUIRE(mutex) : Held(&mutex) { mutex.Lock(); }
    explicit MutexLock(Mutex* mutex) noexcept ACQUIRE(mutex) : Held(mutex) {
        if (Held) Held->Lock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() RELEASE() { Unlock(); }
    // Leaves the lock before the end of the scope.
    void Unlock() noexcept RELEASE() {
        if (Held) Held->Unlock();
        Held = nullptr;
    }

private:
    Mutex* Held;
};

// A recursive lock that needs no constructor: an all-zero object is a valid, unlocked lock, so a
// global one works before any static initialiser has run. Only the owner may unlock.
class CAPABILITY("mutex") LightweightMutex {
public:
    constexpr LightweightMutex() noexcept = default;
    LightweightMutex(const LightweightMutex&) = delete;
    LightweightMutex& operator=(const LightweightMutex&) = delete;

    void Lock() noexcept ACQUIRE();
    void Unlock() noexcept RELEASE();
    // Marks the lock as closing at process exit; it keeps working for threads still using it.
    void Close() noexcept;
    bool IsClosing() const noexcept { return Closing.load(std::memory_order_relaxed) != 0; }

private:
    // The owner plus the threads that want the lock (the owner's recursive holds included).
    std::atomic<int32_t> LockCount{0};
    // How often the owner holds it; touched only by the owner.
    int32_t RecursionCount = 0;
    std::atomic<uint64_t> OwnerThreadId{0};
    // Hand-overs from an unlocking owner to one waiter not yet taken (a futex word; it stands in
    // for an auto-reset event and so needs no handle).
    std::atomic<uint32_t> Handover{0};
    std::atomic<uint8_t> Closing{0};
};

// Holds a LightweightMutex for its scope.
class SCOPED_CAPABILITY LightweightMutexLock {
public:
    explicit LightweightMutexLock(LightweightMutex& mutex) noexcept ACQUIRE(mutex) : Held(&mutex) {
        mutex.Lock();
    }
    LightweightMutexLock(const LightweightMutexLock&) = delete;
    LightweightMutexLock& operator=(const LightweightMutexLock&) = delete;
    ~LightweightMutexLock() RELEASE() { Unlock(); }
    // Leaves the lock before the end of the scope.
    void Unlock() noexcept RELEASE() {
        if (Held) Held->Unlock();
        Held = nullptr;
    }

private:
    LightweightMutex* Held;
};

} // namespace Common
