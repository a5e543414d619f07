// Synchronisation services of the platform layer: thread ids, the millisecond tick, futex waits,
// events, semaphores and thread-local-storage keys. On Linux these stand on futexes, POSIX
// semaphores and pthread keys; the core runtime's locks and events are built on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

namespace Platform {

// A wait without time-out (the Windows INFINITE).
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The operating system's id of the calling thread (gettid); never 0.
uint64_t GetCurrentThreadId() noexcept;

// Milliseconds of a monotonic clock, cut to 32 bits (wraps about every 49.7 days).
uint32_t GetTickCount() noexcept;

// Milliseconds of a monotonic clock, 64-bit.
uint64_t GetMonotonicMilliseconds() noexcept;

// Sleeps the calling thread; 0 only gives up the rest of its time slice.
void Sleep(uint32_t milliseconds) noexcept;

// A recursive mutex (a pthread mutex of the recursive kind).
class MutexObject {
public:
    MutexObject() noexcept;
    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;
    // Destroys the mutex; callers make sure it is not held (destroying a held one is undefined).
    ~MutexObject();

    void Lock() noexcept;
    void Unlock() noexcept;
    bool TryLock() noexcept;
    // Forgets the mutex without destroying it (for a mutex that is still held at destruction).
    void Abandon() noexcept { Abandoned = true; }

private:
    pthread_mutex_t Handle;
    bool Abandoned = false;
};

// Futex operations on a 32-bit word shared by the threads of this process.
// FutexWait returns when woken, when the word no longer holds `expected`, or spuriously.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept;
// As FutexWait, waiting at most `milliseconds` (kInfinite: no limit). False when the time ran out.
bool FutexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) noexcept;
// As FutexWait, waiting at most until `when`, an absolute time of the monotonic clock (null: no
// limit). Both this and FutexWake are single system calls, which a signal handler may make; they
// may change errno.
void FutexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, const timespec* when) noexcept;
// Wakes up to `count` waiters of the word.
void FutexWake(std::atomic<uint32_t>& word, int count) noexcept;

// How an event goes back to not signalled: a manual-reset event stays signalled until Reset and
// releases every waiter; an automatic one releases one waiter and so returns to not signalled.
enum class EventReset { Manual, Automatic };
// Whether an event starts signalled.
enum class EventStart { NotSignalled, Signalled };

// An event: signalled or not (see EventReset). A waiter that was released may destroy the event at
// once: Set touches nothing of it after signalling.
class EventObject {
public:
    EventObject(EventReset reset, EventStart start) noexcept;
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    void Set() noexcept;
    void Reset() noexcept;
    void Wait() noexcept;
    // True when the event was signalled within the time (0 only tests it; kInfinite waits on).
    bool WaitFor(uint32_t milliseconds) noexcept;

private:
    bool TryConsume() noexcept;

    const bool ManualReset;
    // Bit 0: signalled. The bits above: twice the number of threads inside Wait/WaitFor.
    std::atomic<uint32_t> State;
};

// A counting semaphore without name (maximum count 0x7FFFFFFF). Operations answer 0 or an errno.
class SemaphoreObject {
public:
    SemaphoreObject() noexcept = default;
    SemaphoreObject(const SemaphoreObject&) = delete;
    SemaphoreObject& operator=(const SemaphoreObject&) = delete;
    ~SemaphoreObject();

    int Init(uint32_t initialCount) noexcept;
    int Post(uint32_t count) noexcept;
    int Wait() noexcept;
    bool IsValid() const noexcept { return Valid; }

private:
    sem_t Sem{};
    bool Valid = false;
};

// Thread-local-storage keys. kTlsOutOfIndexes is the failed index. A key made with a destructor
// calls it at the exit of every thread whose value is not null (the value is cleared first).
inline constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;
uint32_t TlsAllocKey(void (*destructor)(void*)) noexcept;
bool TlsFreeKey(uint32_t key) noexcept;
void* TlsGetValue(uint32_t key) noexcept;
bool TlsSetValue(uint32_t key, void* value) noexcept;

} // namespace Platform
