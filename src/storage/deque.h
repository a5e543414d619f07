// Jarvel::Concurrency::Deque: a bounded blocking double-ended queue guarded by a spin lock, with
// a stop that drains it (no more posts, wait until every item has been taken, release every
// waiter) and a restart. Posters block while the queue is full; acquirers block while it is empty.
//
// States: running; releasing (SetNoMoreData is waking surplus acquirers); no more data (posts
// refused, items still taken); shutting down; shut down (posts answer false, takes answer none).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/assert.h"
#include "core/error.h"
#include "core/sync/event.h"
#include "core/trace_location.h"
#include "messages/message_keys.h"
#include "platform/thread_annotations.h"

namespace Jarvel::Concurrency {

enum DequeState : uint32_t {
    SV_RUNNING = 0,
    SV_RELEASING = 1,
    SV_NO_MORE_DATA = 2,
    SV_SHUTTING_DOWN = 4,
    SV_SHUTDOWN = 8,
};

// Pop flags.
enum : uint32_t {
    kPopFront = 1,  // take from the front (otherwise from the back)
    kPopNoWait = 2, // answer none instead of waiting
};

// 0x15D001F "Internal error: An expression test has failed." with the field "Expression".
inline constexpr uint32_t kDequeErrorCode = 0x15D001F;
// An error whose field "Expression" holds the violated `condition`.
Common::Error MakeExpressionError(const Common::TraceLocation& location, uint32_t code,
                                  Common::MessageKey text, const char* condition) noexcept;

// The queue's spin lock: 4 immediate retries, 12 with the processor's pause, 16 yields, then
// 1-millisecond sleeps.
class CAPABILITY("mutex") SpinLock {
public:
    void Lock() noexcept ACQUIRE();
    void Unlock() noexcept RELEASE() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<uint32_t> m_word{0};
};

// Gives the processor away once (a zero-length sleep).
void YieldProcessor() noexcept;

// The function names that the queue's errors carry; specialise for an item type to name it.
template <typename T>
struct DequeNames {
    static constexpr const char* PreparePush = "Jarvel::Concurrency::Deque<T>::PreparePush";
    static constexpr const char* Restart = "Jarvel::Concurrency::Deque<T>::Restart";
};

template <typename T>
class Deque {
public:
    struct PopResult {
        bool none = true;
        T item{};
    };

    explicit Deque(uint64_t capacity) : Capacity(capacity) {}
    Deque(const Deque&) = delete;
    Deque& operator=(const Deque&) = delete;

    ~Deque() {
        Data.clear();
        if ((State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) == 0) {
            Guard guard(Lock);
            ShutdownLocked();
        }
    }

    // Appends a copy of `item` at the back, waiting while the queue is full. False when the queue
    // is stopping or stopped; throws the queue error after SetNoMoreData.
    bool PreparePush(const T& item) {
        Guard guard(Lock);
        if (State & SV_NO_MORE_DATA)
            throw MakeExpressionError(TRACE_LOCATION_NAMED(DequeNames<T>::PreparePush), kDequeErrorCode,
                                      Msg::StorageExpressionFailed, "!(State & SV_NO_MORE_DATA)");
        if (State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) return false;
        for (;;) {
            if (Data.size() < Capacity) {
                Data.push_back(item);
                if (FreeItemWaitersCount != 0) ItemAvailable.Set();
                if (Data.size() < Capacity && ReductionWaitersCount != 0) Reduced.Set();
                return true;
            }
            WaitCounted(ReductionWaitersCount, Reduced);
            if (State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) return false;
        }
    }

    // Takes one item (kPopFront: from the front), waiting while the queue is empty unless
    // kPopNoWait is given. none = true when no item was taken (end of data, stop, or no wait).
    PopResult Pop(uint32_t flags) {
        PopResult result;
        Guard guard(Lock);
        for (;;) {
            if (State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) return result;
            if (Data.empty()) {
                if ((State & SV_NO_MORE_DATA) && FreeItemWaitersCount >= ReductionWaitersCount) return result;
            } else {
                if (flags & kPopFront) {
                    result.item = std::move(Data.front());
                    Data.pop_front();
                } else {
                    result.item = std::move(Data.back());
                    Data.pop_back();
                }
                result.none = false;
                if (ReductionWaitersCount != 0) Reduced.Set();
                if ((!Data.empty() || (State & SV_NO_MORE_DATA)) && FreeItemWaitersCount != 0)
                    ItemAvailable.Set();
                return result;
            }
            if (flags & kPopNoWait) return result;
            WaitCounted(FreeItemWaitersCount, ItemAvailable);
        }
    }

    // No more posts; waits until every queued item has been taken, then shuts down.
    void Stop() {
        Guard guard(Lock);
        SetNoMoreDataLocked();
        while ((State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) == 0 &&
               (!Data.empty() || ReductionWaitersCount != 0)) {
            WaitCounted(ReductionWaitersCount, Reduced);
            if (ReductionWaitersCount != 0) Reduced.Set();
            guard.Unlock();
            YieldProcessor();
            guard.Lock();
        }
        ShutdownLocked();
    }

    // Back to running: allowed after a shutdown, or while running with an empty queue.
    void Restart() {
        Guard guard(Lock);
        if (!(((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && Data.empty())))
            throw MakeExpressionError(
                TRACE_LOCATION_NAMED(DequeNames<T>::Restart), kDequeErrorCode, Msg::StorageExpressionFailed,
                "((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && Data.empty())");
        if (FreeItemWaitersCount != 0) SafeAssertFailed("!FreeItemWaitersCount", __FILE__, __LINE__);
        if (ReductionWaitersCount != 0) SafeAssertFailed("!ReductionWaitersCount", __FILE__, __LINE__);
        if (StopAcquiringWaitersCount != 0)
            SafeAssertFailed("!StopAcquiringWaitersCount", __FILE__, __LINE__);
        if (StopPostingWaitersCount != 0) SafeAssertFailed("!StopPostingWaitersCount", __FILE__, __LINE__);
        State = SV_RUNNING;
    }

    // For observers (tests, diagnostics): a snapshot taken under the lock.
    uint32_t GetState() {
        Guard guard(Lock);
        return State;
    }
    uint64_t Size() {
        Guard guard(Lock);
        return Data.size();
    }
    uint64_t GetCapacity() const { return Capacity; }
    // Threads blocked in Pop / in PreparePush (or Stop).
    uint64_t AcquirersWaiting() {
        Guard guard(Lock);
        return FreeItemWaitersCount;
    }
    uint64_t PostersWaiting() {
        Guard guard(Lock);
        return ReductionWaitersCount;
    }
    // Stops accepting posts (and releases the acquirers that no item will reach) without
    // waiting for the queue to drain.
    void SetNoMoreData() {
        Guard guard(Lock);
        SetNoMoreDataLocked();
    }

private:
    // Holds the spin lock for its scope, released on every way out; can leave and retake it.
    class SCOPED_CAPABILITY Guard {
    public:
        explicit Guard(SpinLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
        ~Guard() RELEASE() {
            if (m_held) m_lock.Unlock();
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        void Unlock() RELEASE() {
            m_held = false;
            m_lock.Unlock();
        }
        void Lock() ACQUIRE() {
            m_lock.Lock();
            m_held = true;
        }

    private:
        SpinLock& m_lock;
        bool m_held = true;
    };

    void SignalWaiterLeftIfWatched() REQUIRES(Lock) {
        if ((State & SV_RELEASING) || StopAcquiringWaitersCount != 0 || StopPostingWaitersCount != 0)
            WaiterLeft.Set();
    }

    // The helpers below leave the lock while they wait and hold it again when they return, so the
    // caller's Guard holds it again as well.

    // Waits on `event` counted in `waiters` (the lock released meanwhile), then tells a releasing
    // or stopping thread that this waiter has left.
    void WaitCounted(uint64_t& waiters, Common::Event& event) REQUIRES(Lock) {
        ++waiters;
        Lock.Unlock();
        event.Wait();
        Lock.Lock();
        --waiters;
        SignalWaiterLeftIfWatched();
    }

    void SetNoMoreDataLocked() REQUIRES(Lock) {
        if (State & SV_NO_MORE_DATA) return;
        State |= SV_NO_MORE_DATA;
        if (State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) return;
        State |= SV_RELEASING;
        while (FreeItemWaitersCount > Data.size() + ReductionWaitersCount &&
               (State & (SV_SHUTTING_DOWN | SV_SHUTDOWN)) == 0) {
            ItemAvailable.Set();
            Lock.Unlock();
            WaiterLeft.Wait();
            Lock.Lock();
        }
        State &= ~static_cast<uint32_t>(SV_RELEASING);
    }

    void ShutdownLocked() REQUIRES(Lock) {
        if (State & SV_SHUTDOWN) return;
        State |= SV_SHUTTING_DOWN;
        while (State & SV_RELEASING) {
            WaiterLeft.Set();
            Lock.Unlock();
            YieldProcessor();
            Lock.Lock();
        }
        ReleaseWaiters(StopAcquiringWaitersCount, FreeItemWaitersCount, ItemAvailable);
        ReleaseWaiters(StopPostingWaitersCount, ReductionWaitersCount, Reduced);
        if (!Data.empty()) SafeAssertFailed("Data.empty()", __FILE__, __LINE__);
        State = (State & ~static_cast<uint32_t>(SV_SHUTTING_DOWN)) | SV_SHUTDOWN;
    }

    // Wakes the waiters counted in `waiters` until none is left (one signal each, each answered
    // by WaiterLeft), then waits for other threads doing the same.
    void ReleaseWaiters(uint64_t& stopCount, const uint64_t& waiters, Common::Event& event) REQUIRES(Lock) {
        ++stopCount;
        while (waiters != 0) {
            event.Set();
            Lock.Unlock();
            WaiterLeft.Wait();
            Lock.Lock();
        }
        --stopCount;
        while (stopCount != 0) {
            WaiterLeft.Set();
            Lock.Unlock();
            YieldProcessor();
            Lock.Lock();
        }
    }

    const uint64_t Capacity;
    SpinLock Lock;
    std::deque<T> Data GUARDED_BY(Lock);
    uint64_t FreeItemWaitersCount GUARDED_BY(Lock) = 0;
    uint64_t ReductionWaitersCount GUARDED_BY(Lock) = 0;
    uint64_t StopAcquiringWaitersCount GUARDED_BY(Lock) = 0;
    uint64_t StopPostingWaitersCount GUARDED_BY(Lock) = 0;
    Common::Event ItemAvailable{Common::EventReset::Automatic};
    Common::Event Reduced{Common::EventReset::Automatic};
    Common::Event WaiterLeft{Common::EventReset::Automatic};
    uint32_t State GUARDED_BY(Lock) = SV_RUNNING;
};

} // namespace Jarvel::Concurrency
