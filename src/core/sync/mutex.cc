#include "core/sync/mutex.h"

#include "core/sync/runtime_assert.h"

namespace Common {

// ---- Mutex ----

Mutex::Mutex(uint32_t /*spinCount*/) noexcept {}

Mutex::~Mutex() {
    const bool owned = OwningThread.load(std::memory_order_relaxed) != 0;
    RUNTIME_ASSERT(!owned, "MUTEX_DATA.OwningThread == 0");
    // A held pthread mutex must not be destroyed; it is left as it is.
    if (owned) MUTEX_DATA.Abandon();
}

void Mutex::Lock() noexcept {
    MUTEX_DATA.Lock();
    if (RecursionCount++ == 0) OwningThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void Mutex::Unlock() noexcept {
    const bool owner = IsOwnedByCurrentThread();
    RUNTIME_ASSERT(owner, "*reinterpret_cast<DWORD*>(&MUTEX_DATA.OwningThread) == GetCurrentThreadId()");
    // Leaving a lock that the caller does not hold would corrupt it; the report is all it gets.
    if (!owner) return;
    if (--RecursionCount == 0) OwningThread.store(0, std::memory_order_relaxed);
    MUTEX_DATA.Unlock();
}

bool Mutex::IsOwnedByCurrentThread() const noexcept {
    return OwningThread.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

// ---- LightweightMutex ----

void LightweightMutex::Lock() noexcept {
    const uint64_t self = GetCurrentThreadId();
    if (LockCount.fetch_add(1, std::memory_order_acq_rel) == 0) {
        // Nobody held it: the caller owns it now.
        OwnerThreadId.store(self, std::memory_order_relaxed);
        RecursionCount = 1;
        return;
    }
    if (OwnerThreadId.load(std::memory_order_relaxed) == self) {
        ++RecursionCount;
        return;
    }
    // Wait for an unlocking owner to hand the lock over.
    for (;;) {
        uint32_t pending = Handover.load(std::memory_order_acquire);
        if (pending != 0) {
            if (Handover.compare_exchange_weak(pending, pending - 1, std::memory_order_acquire)) break;
            continue;
        }
        Platform::FutexWait(Handover, 0);
    }
    OwnerThreadId.store(self, std::memory_order_relaxed);
    RecursionCount = 1;
}

void LightweightMutex::Unlock() noexcept {
    if (RecursionCount > 1) {
        --RecursionCount;
        LockCount.fetch_sub(1, std::memory_order_release);
        return;
    }
    RecursionCount = 0;
    OwnerThreadId.store(0, std::memory_order_relaxed);
    if (LockCount.fetch_sub(1, std::memory_order_acq_rel) == 1) return; // nobody waits
    Handover.fetch_add(1, std::memory_order_release);
    Platform::FutexWake(Handover, 1);
}

void LightweightMutex::Close() noexcept {
    Lock();
    Closing.store(1, std::memory_order_relaxed);
    Unlock();
}

} // namespace Common
