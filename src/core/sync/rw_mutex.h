// A recursive reader-writer lock. The shared lock is granted while no other thread holds it
// exclusively and no other thread waits for it exclusively; the exclusive lock is granted to the
// thread that already holds it exclusively (counted), and otherwise only when no other thread
// holds it at all: a thread that is the only reader may so take it exclusively as well, and the
// writer may take shared locks. While a writer waits, new readers wait behind it, so that readers
// who keep coming never keep it waiting; a thread that already holds the lock (shared or
// exclusively) takes it shared again at once, so a recursive read never waits for a writer that
// waits for it. Every waiter is woken at each release and competes again.
//
// So a thread must not take the lock shared for the first time while it holds something that a
// reader already inside may wait for: a writer waiting between them would wait for ever.
#pragma once

#include <cstdint>

#include "core/sync/mutex.h"
#include "core/sync/semaphore.h"

namespace Common {

class CAPABILITY("mutex") RwMutex {
public:
    RwMutex();
    RwMutex(const RwMutex&) = delete;
    RwMutex& operator=(const RwMutex&) = delete;
    ~RwMutex();

    void LockShared() ACQUIRE_SHARED();
    void LockExclusive() ACQUIRE();
    void UnlockShared() RELEASE_SHARED();
    void UnlockExclusive() RELEASE();

private:
    struct Node {
        Node* Next;
        uint64_t ThreadId;
    };

    Node* TakeFreeNode() REQUIRES(Guard);
    bool HoldsShared(uint64_t id) const REQUIRES(Guard);
    static void FreeList(Node* list) noexcept;
    void WakeWaiters() REQUIRES(Guard);

    // Guard guards every field except RecursionCount (and WrOwnerId, which is written under it
    // but read without it).
    Mutex Guard;
    int32_t RecursionCount = 0;                // how often the writer holds it; touched only by the writer
    int32_t ReaderCount GUARDED_BY(Guard) = 0; // read locks held, all threads together
    int32_t WaitCount GUARDED_BY(Guard) = 0;   // readers sleeping on Wakeup
    // Threads in LockExclusive not granted yet (awake or asleep): new readers wait behind them.
    int32_t WritersWaiting GUARDED_BY(Guard) = 0;
    int32_t WriterWaitCount GUARDED_BY(Guard) = 0; // writers sleeping on WriterWakeup
    std::atomic<uint64_t> WrOwnerId{0};
    Node* Readers GUARDED_BY(Guard) = nullptr; // one node per read lock held, newest first
    Node* FreeNodes GUARDED_BY(Guard) = nullptr;
    // Readers and writers sleep apart: a reader that wakes and must wait again (behind a writer
    // that waits while nobody holds the lock) never takes the wake-up meant for that writer.
    Semaphore Wakeup;
    Semaphore WriterWakeup;
};

// Holds a shared or an exclusive lock of an RwMutex for its scope.
class SCOPED_CAPABILITY RwMutexSharedLock {
public:
    explicit RwMutexSharedLock(RwMutex& mutex) ACQUIRE_SHARED(mutex) : Held(mutex) { Held.LockShared(); }
    RwMutexSharedLock(const RwMutexSharedLock&) = delete;
    RwMutexSharedLock& operator=(const RwMutexSharedLock&) = delete;
    ~RwMutexSharedLock() RELEASE() { Held.UnlockShared(); }

private:
    RwMutex& Held;
};

class SCOPED_CAPABILITY RwMutexExclusiveLock {
public:
    explicit RwMutexExclusiveLock(RwMutex& mutex) ACQUIRE(mutex) : Held(mutex) { Held.LockExclusive(); }
    RwMutexExclusiveLock(const RwMutexExclusiveLock&) = delete;
    RwMutexExclusiveLock& operator=(const RwMutexExclusiveLock&) = delete;
    ~RwMutexExclusiveLock() RELEASE() { Held.UnlockExclusive(); }

private:
    RwMutex& Held;
};

} // namespace Common
