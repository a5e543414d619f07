#include "platform/writer_gate.h"

#include <cerrno>
#include <climits>

#include "platform/sync.h"

namespace Platform {

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free, "a pass may be made in a signal handler");

// Sleeps while `word` holds `expected`, until `deadline` (an absolute time on the monotonic clock,
// as every deadline is) at the latest; a wake, a change of the word or a signal ends it earlier.
void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected, const Deadline& deadline) noexcept {
    const int saved = errno;
    FutexWaitUntil(word, expected, deadline.IsNever() ? nullptr : &deadline.When());
    errno = saved;
}

} // namespace

bool WriterGate::Enter() noexcept {
    uint32_t word = m_word.load(std::memory_order_acquire);
    do {
        // A count that would run into the flags is refused like a closed gate: no caller has
        // a billion passes under way.
        if ((word & kClosed) != 0 || (word & kCount) == kCount) return false;
    } while (
        !m_word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

void WriterGate::EnterEvenClosed() noexcept { m_word.fetch_add(1, std::memory_order_acq_rel); }

void WriterGate::Leave() noexcept {
    const uint32_t word = m_word.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((word & kCount) != 0 || (word & kWaited) == 0) return;
    // The last pass under way has left and somebody waits: the word changes (so that a waiter
    // about to sleep does not), and every waiter wakes. One system call, errno kept: a signal
    // handler may leave a pass.
    const int saved = errno;
    m_word.fetch_and(~kWaited, std::memory_order_acq_rel);
    FutexWake(m_word, INT_MAX);
    errno = saved;
}

bool WriterGate::Close(const Deadline& deadline) noexcept {
    m_word.fetch_or(kClosed, std::memory_order_acq_rel);
    return WaitOut(deadline);
}

bool WriterGate::WaitOut(const Deadline& deadline) noexcept {
    for (;;) {
        if ((m_word.load(std::memory_order_acquire) & kCount) == 0) return true;
        // Marked before the look, so that the pass that leaves last after it wakes this thread.
        const uint32_t word = m_word.fetch_or(kWaited, std::memory_order_acq_rel) | kWaited;
        if ((word & kCount) == 0) return true;
        if (!deadline.IsNever() && deadline.Passed()) return false;
        SleepWhile(m_word, word, deadline);
    }
}

} // namespace Platform
