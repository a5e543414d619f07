// A recursive reader-writer lock. The shared lock is granted while no other thread holds it
// exclusively; the exclusive lock is granted to the thread that already holds it exclusively
// (counted), and otherwise only when no other thread holds it at all: a thread that is the only
// reader may so take it exclusively as well, and the writer may take shared locks. Every waiter
// is woken at each release and competes again; neither side is preferred.
#pragma once

#include <cstdint>

#include "core/sync/mutex.h"
#include "core/sync/semaphore.h"

namespace Common {

class RwMutex {
public:
    RwMutex();
    RwMutex(const RwMutex&) = delete;
    RwMutex& operator=(const RwMutex&) = delete;
    ~RwMutex();

    void LockShared();
    void LockExclusive();
    void UnlockShared();
    void UnlockExclusive();

private:
    struct Node {
        Node* Next;
        uint64_t ThreadId;
    };

    Node* TakeFreeNode();
    static void FreeList(Node* list) noexcept;
    void WakeWaiters();

    int32_t RecursionCount = 0; // how often the writer holds it; touched only by the writer
    int32_t ReaderCount = 0;    // read locks held, all threads together
    int32_t WaitCount = 0;      // threads sleeping on the semaphore
    std::atomic<uint64_t> WrOwnerId{0};
    Node* Readers = nullptr; // one node per read lock held, newest first
    Node* FreeNodes = nullptr;
    Semaphore Wakeup;
    Mutex Guard; // guards every field except RecursionCount
};

// Holds a shared or an exclusive lock of an RwMutex for its scope.
class RwMutexSharedLock {
public:
    explicit RwMutexSharedLock(RwMutex& mutex) : Held(mutex) { Held.LockShared(); }
    RwMutexSharedLock(const RwMutexSharedLock&) = delete;
    RwMutexSharedLock& operator=(const RwMutexSharedLock&) = delete;
    ~RwMutexSharedLock() { Held.UnlockShared(); }

private:
    RwMutex& Held;
};

class RwMutexExclusiveLock {
public:
    explicit RwMutexExclusiveLock(RwMutex& mutex) : Held(mutex) { Held.LockExclusive(); }
    RwMutexExclusiveLock(const RwMutexExclusiveLock&) = delete;
    RwMutexExclusiveLock& operator=(const RwMutexExclusiveLock&) = delete;
    ~RwMutexExclusiveLock() { Held.UnlockExclusive(); }

private:
    RwMutex& Held;
};

} // namespace Common
