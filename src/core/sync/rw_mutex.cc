/*
 * Lock requests are decided under Guard from the writer's id, the waiting writers and the list of
 * reader nodes. A refused caller counts itself as a sleeper, leaves Guard, sleeps on its semaphore
 * and, once woken, starts the decision again. Releases turn the sleeper counts into that many
 * signals, so waking grants nothing by itself. Reader nodes move between the active and the free
 * list and are deleted only with the lock.
 */
#include "core/sync/rw_mutex.h"

#include <new>

#include "core/sync/runtime_assert.h"

namespace Common {

// Both semaphores start empty, so a sleeper blocks until a release signals it.
RwMutex::RwMutex() : Wakeup(0), WriterWakeup(0) {}

// Both lists are freed without Guard, so no other thread may still be using the lock.
RwMutex::~RwMutex() {
    RUNTIME_ASSERT(WrOwnerId.load() == 0 && RecursionCount == 0 && WaitCount == 0 && WriterWaitCount == 0,
                   "WrOwnerId == 0 && RecursionCount == 0 && WaitCount == 0");
    FreeList(Readers);
    FreeList(FreeNodes);
}

void RwMutex::FreeList(Node* list) noexcept {
    while (list) {
        Node* next = list->Next;
        delete list;
        list = next;
    }
}

// A recycled node keeps its old fields; the caller must set both. Allocation happens only when the
// free list is empty, and if it throws, no count has changed yet.
RwMutex::Node* RwMutex::TakeFreeNode() {
    if (FreeNodes) {
        Node* node = FreeNodes;
        FreeNodes = node->Next;
        return node;
    }
    return new Node{nullptr, 0};
}

bool RwMutex::HoldsShared(uint64_t id) const {
    for (const Node* node = Readers; node; node = node->Next) {
        if (node->ThreadId == id) return true;
    }
    return false;
}

// Each count is cleared as its signals are sent, and a thread that must sleep again counts itself
// anew. With two sleeping writers both wake, one wins, and the other raises the count from 0 to 1.
void RwMutex::WakeWaiters() {
    if (WriterWaitCount > 0) {
        const int32_t waiters = WriterWaitCount;
        WriterWaitCount = 0;
        WriterWakeup.Signal(static_cast<uint32_t>(waiters));
    }
    if (WaitCount > 0) {
        const int32_t waiters = WaitCount;
        WaitCount = 0;
        Wakeup.Signal(static_cast<uint32_t>(waiters));
    }
}

void RwMutex::LockShared() {
    const uint64_t id = GetCurrentThreadId();
    RUNTIME_ASSERT(id != 0, "id != 0");
    for (;;) {
        MutexLock lock(Guard);
        const uint64_t writer = WrOwnerId.load(std::memory_order_relaxed);
        // A new reader waits behind a waiting writer; one that holds the lock already does not
        // (the writer waits for it).
        if (writer == id || (writer == 0 && (WritersWaiting == 0 || HoldsShared(id)))) {
            // Each read lock gets its own node, so a thread that reads twice has two nodes and
            // must unlock twice.
            Node* node = TakeFreeNode();
            node->ThreadId = id;
            node->Next = Readers;
            Readers = node;
            ++ReaderCount;
            return;
        }
        // Counting under the same hold of Guard as the test means no release can slip in between
        // and miss this reader. A signal sent before the thread reaches Wait stays in the
        // semaphore.
        ++WaitCount;
        lock.Unlock();
        Wakeup.Wait();
    }
}

void RwMutex::LockExclusive() {
    const uint64_t id = GetCurrentThreadId();
    RUNTIME_ASSERT(id != 0, "id != 0");
    bool waiting = false; // counted in WritersWaiting
    for (;;) {
        MutexLock lock(Guard);
        const uint64_t writer = WrOwnerId.load(std::memory_order_relaxed);
        bool granted = false;
        if (writer == id) {
            ++RecursionCount;
            granted = true;
        } else if (writer == 0) {
            // Stays true for an empty list as well as for one holding only the caller's nodes.
            // Those nodes remain after the grant and still need their own UnlockShared.
            bool onlyOwn = true;
            for (const Node* node = Readers; node; node = node->Next) {
                if (node->ThreadId != id) {
                    onlyOwn = false;
                    break;
                }
            }
            if (onlyOwn) {
                // No readers, or the caller is the only reader: it becomes the writer as well.
                WrOwnerId.store(id, std::memory_order_relaxed);
                RecursionCount = 1;
                granted = true;
            } else if (ReaderCount == 0) {
                // Stale nodes only (cannot happen while counts and nodes agree): recycle them.
                while (Readers) {
                    Node* node = Readers;
                    Readers = node->Next;
                    node->Next = FreeNodes;
                    FreeNodes = node;
                }
                WrOwnerId.store(id, std::memory_order_relaxed);
                RecursionCount = 1;
                granted = true;
            }
        }
        if (granted) {
            // The count stays raised through every sleep and retry, so new readers hold back even
            // between this writer's wake-up and its grant.
            if (waiting) --WritersWaiting;
            return;
        }
        if (!waiting) {
            waiting = true;
            ++WritersWaiting;
        }
        // Somebody holds the lock: its release wakes this writer.
        ++WriterWaitCount;
        lock.Unlock();
        WriterWakeup.Wait();
    }
}

void RwMutex::UnlockShared() {
    const uint64_t id = GetCurrentThreadId();
    RUNTIME_ASSERT(id != 0, "id != 0");
    // Readable without Guard: while the caller holds a read lock, no other thread can become the
    // writer.
    const uint64_t writer = WrOwnerId.load(std::memory_order_relaxed);
    RUNTIME_ASSERT(writer == 0 || writer == id, "WrOwnerId == 0 || WrOwnerId == id");
    MutexLock lock(Guard);
    // Following the link instead of the node lets the first node and later ones be unlinked alike.
    Node** link = &Readers;
    while (*link && (*link)->ThreadId != id) link = &(*link)->Next;
    if (!*link) {
        // The caller holds no read lock: lowering the count would let a writer in while other
        // readers are inside.
        RUNTIME_ASSERT(false, "the calling thread holds a read lock");
        return;
    }
    Node* node = *link;
    *link = node->Next;
    node->Next = FreeNodes;
    FreeNodes = node;
    --ReaderCount;
    // Waking cannot wait for ReaderCount to reach 0: if A and B read and A wants the exclusive
    // lock, B's release leaves 1, yet A can now proceed.
    WakeWaiters();
}

void RwMutex::UnlockExclusive() {
    const uint64_t id = GetCurrentThreadId();
    const uint64_t writer = WrOwnerId.load(std::memory_order_relaxed);
    RUNTIME_ASSERT(writer == 0 || writer == id,
                   "WrOwnerId == 0 || WrOwnerId == Common::GetCurrentThreadId()");
    if (writer != id) return; // not the writer: nothing of the caller's to release
    // Only the writer gets here, so no Guard is needed; an inner release, say from 2 to 1, wakes
    // nobody.
    if (--RecursionCount > 0) return;
    MutexLock lock(Guard);
    // Read locks the writer also holds stay in the list, so it continues as a plain reader and
    // other writers keep waiting.
    WrOwnerId.store(0, std::memory_order_relaxed);
    WakeWaiters();
}

} // namespace Common
