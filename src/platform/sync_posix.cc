// Synchronisation services over Linux futexes, POSIX semaphores and pthread keys.
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sync.h"

namespace Platform {
namespace {

// The kernel reads and compares the word as a plain 32-bit integer through the cast in
// FutexAddress, so the atomic may hold nothing beside its value.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word must be 32-bit");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "futex word must be lock-free");

uint32_t* FutexAddress(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Answers -1 with errno set on failure. Only the bitset wait uses `bits`; the plain wait and the
// wake ignore it.
long Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout, uint32_t bits = 0) {
    return ::syscall(SYS_futex, FutexAddress(word), op, value, timeout, nullptr, bits);
}

timespec ToTimespec(uint64_t milliseconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // The remainder keeps tv_nsec below one second, as the kernel requires: 1500 ms gives 1 s and
    // 500000000 ns.
    ts.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    return ts;
}

// 0 means not asked for yet. Since no thread has id 0, each thread makes the gettid call once and
// then reads its own copy.
thread_local uint64_t t_threadId = 0;

} // namespace

uint64_t GetCurrentThreadId() noexcept {
    if (t_threadId == 0) t_threadId = static_cast<uint64_t>(::syscall(SYS_gettid));
    return t_threadId;
}

uint64_t GetMonotonicMilliseconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are cut to whole milliseconds: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(GetMonotonicMilliseconds()); }

void Sleep(uint32_t milliseconds) noexcept {
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec ts = ToTimespec(milliseconds);
    // nanosleep writes the time left back into `ts`, so a sleep broken by a signal goes on with
    // the rest instead of starting over.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
    Futex(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
}

bool FutexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, uint32_t milliseconds) noexcept {
    if (milliseconds == kInfinite) {
        FutexWait(word, expected);
        return true;
    }
    const timespec ts = ToTimespec(milliseconds);
    // Only a time-out answers false. A word that had already changed (EAGAIN) or a signal (EINTR)
    // answers true, so true does not mean woken and the caller tests its condition again.
    if (Futex(word, FUTEX_WAIT_PRIVATE, expected, &ts) != 0 && errno == ETIMEDOUT) return false;
    return true;
}

// The result is dropped, a time-out included: the caller looks at the word and the clock itself.
void FutexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, const timespec* when) noexcept {
    // The bitset wait takes an absolute time of the monotonic clock.
    Futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, when, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<uint32_t>& word, int count) noexcept {
    Futex(word, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(count), nullptr);
}

// ---- MutexObject ----

MutexObject::MutexObject() noexcept {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&Handle, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

MutexObject::~MutexObject() {
    if (!Abandoned) ::pthread_mutex_destroy(&Handle);
}

void MutexObject::Lock() noexcept { ::pthread_mutex_lock(&Handle); }
void MutexObject::Unlock() noexcept { ::pthread_mutex_unlock(&Handle); }
// The mutex is recursive, so this also succeeds on the thread that holds it, and that success
// needs its own Unlock.
bool MutexObject::TryLock() noexcept { return ::pthread_mutex_trylock(&Handle) == 0; }

// ---- EventObject ----

namespace {
constexpr uint32_t kSignalled = 1;
// Waiters are counted in steps of 2 to leave bit 0 alone: a state of 5 is signalled with two
// waiters.
constexpr uint32_t kOneWaiter = 2;
} // namespace

EventObject::EventObject(EventReset reset, EventStart start) noexcept
    : ManualReset(reset == EventReset::Manual), State(start == EventStart::Signalled ? kSignalled : 0u) {}

void EventObject::Set() noexcept {
    const int wakeCount = ManualReset ? INT_MAX : 1;
    std::atomic<uint32_t>& state = State;
    // One atomic step sets the bit and reads the waiter count. A `before` of 0 or 1 means nobody
    // waits, which saves the system call; 4 means two waiters.
    const uint32_t before = state.fetch_or(kSignalled, std::memory_order_seq_cst);
    // Only the address is used from here on: the event may already be gone, and a stray wake of
    // whatever lives there now is a spurious wake-up its waiters tolerate.
    if (before >= kOneWaiter) FutexWake(state, wakeCount);
}

void EventObject::Reset() noexcept { State.fetch_and(~kSignalled, std::memory_order_seq_cst); }

bool EventObject::TryConsume() noexcept {
    uint32_t state = State.load(std::memory_order_seq_cst);
    if (ManualReset) return (state & kSignalled) != 0;
    while ((state & kSignalled) != 0) {
        // Clears only bit 0, so 5 becomes 4 and the waiters stay counted. A failed exchange
        // reloads `state`, and the loop ends with false once another thread has taken the signal.
        if (State.compare_exchange_weak(state, state & ~kSignalled, std::memory_order_seq_cst)) return true;
    }
    return false;
}

void EventObject::Wait() noexcept { WaitFor(kInfinite); }

bool EventObject::WaitFor(uint32_t milliseconds) noexcept {
    if (TryConsume()) return true;
    if (milliseconds == 0) return false;
    const bool infinite = milliseconds == kInfinite;
    // A fixed end point in 64 bits: wake-ups that bring no signal do not lengthen the wait, and
    // the sum cannot wrap as the 32-bit tick would.
    const uint64_t deadline = infinite ? 0 : GetMonotonicMilliseconds() + milliseconds;
    // The waiter must be counted before the signal is tested again. Then either Set sees the count
    // and wakes it, or the test below sees the bit; in the other order a Set in between would wake
    // nobody.
    State.fetch_add(kOneWaiter, std::memory_order_seq_cst);
    bool signalled = false;
    for (;;) {
        // Tested before the deadline, so a signal that arrived just as the time ran out still
        // counts.
        if (TryConsume()) {
            signalled = true;
            break;
        }
        uint32_t wait = kInfinite;
        if (!infinite) {
            const uint64_t now = GetMonotonicMilliseconds();
            if (now >= deadline) break;
            wait = static_cast<uint32_t>(deadline - now);
        }
        const uint32_t state = State.load(std::memory_order_seq_cst);
        // Sleeping with the signalled bit in the expected value would match the word and sleep
        // through a signal already given.
        if ((state & kSignalled) != 0) continue;
        // If the state changes after the load, by a Set or by another waiter coming or going, the
        // kernel refuses to sleep. The result is not needed, as the loop tests signal and time
        // again.
        FutexWaitFor(State, state, wait);
    }
    State.fetch_sub(kOneWaiter, std::memory_order_seq_cst);
    return signalled;
}

// ---- SemaphoreObject ----

SemaphoreObject::~SemaphoreObject() {
    if (Valid) ::sem_destroy(&Sem);
}

int SemaphoreObject::Init(uint32_t initialCount) noexcept {
    if (Valid) return EBUSY;
    if (::sem_init(&Sem, 0, initialCount) != 0) return errno;
    Valid = true;
    return 0;
}

int SemaphoreObject::Post(uint32_t count) noexcept {
    if (!Valid) return EINVAL;
    for (uint32_t i = 0; i < count; ++i) {
        // Posts made before a failure stay: the count is raised one by one and not taken back.
        if (::sem_post(&Sem) != 0) return errno;
    }
    return 0;
}

int SemaphoreObject::Wait() noexcept {
    if (!Valid) return EINVAL;
    while (::sem_wait(&Sem) != 0) {
        // A signal handler that interrupts the wait has not taken a count, so the wait starts
        // again.
        if (errno != EINTR) return errno;
    }
    return 0;
}

// ---- TLS keys ----

uint32_t TlsAllocKey(void (*destructor)(void*)) noexcept {
    pthread_key_t key;
    if (::pthread_key_create(&key, destructor) != 0) return kTlsOutOfIndexes;
    // Makes the cast below lossless, so the other Tls functions get the same key back from the
    // 32-bit index.
    static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "pthread key must fit 32 bits");
    return static_cast<uint32_t>(key);
}

bool TlsFreeKey(uint32_t key) noexcept {
    if (key == kTlsOutOfIndexes) return false;
    return ::pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

void* TlsGetValue(uint32_t key) noexcept {
    if (key == kTlsOutOfIndexes) return nullptr;
    return ::pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool TlsSetValue(uint32_t key, void* value) noexcept {
    if (key == kTlsOutOfIndexes) return false;
    return ::pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

} // namespace Platform
