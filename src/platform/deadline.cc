/*
 * Does the arithmetic on monotonic times that deadlines rest on. Points are built from the current
 * time and compared by seconds, then nanoseconds, so each step keeps the nanoseconds between zero
 * and one second.
 */
#include "platform/deadline.h"

#include <cerrno>
#include <unistd.h>

namespace Platform {

namespace {

constexpr long kNanosecondsPerSecond = 1000000000;

// True when `a` comes before `b`.
bool Earlier(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

timespec MonotonicNow() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t MillisecondsSince(const timespec& start) noexcept {
    const timespec now = MonotonicNow();
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2000 - 800 =
    // 1200 ms.
    const int64_t ms =
        static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

Deadline Deadline::After(int64_t milliseconds) noexcept {
    timespec at = MonotonicNow();
    if (milliseconds < 0) milliseconds = 0;
    at.tv_sec += static_cast<time_t>(milliseconds / 1000);
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    // One carry is enough, as both parts were under a second: 1.7 s plus 2500 ms is first 3 s and
    // 1200000000 ns, then 4.2 s.
    if (at.tv_nsec >= kNanosecondsPerSecond) {
        at.tv_sec += 1;
        at.tv_nsec -= kNanosecondsPerSecond;
    }
    return Deadline(at);
}

bool Deadline::Passed() const noexcept { return !m_never && !Earlier(MonotonicNow(), m_when); }

timespec Deadline::Left() const noexcept {
    const timespec now = MonotonicNow();
    timespec left{m_when.tv_sec - now.tv_sec, m_when.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += kNanosecondsPerSecond;
    }
    if (left.tv_sec < 0) return timespec{0, 0};
    return left;
}

Deadline Deadline::Earliest(const Deadline& other) const noexcept {
    // Never holds a zero time, which would compare as the earliest, so it is sorted out first.
    if (m_never) return other;
    if (other.m_never) return *this;
    return Earlier(other.m_when, m_when) ? other : *this;
}

void SleepUntil(const Deadline& deadline) noexcept {
    if (deadline.IsNever()) {
        // pause returns after each handled signal, hence the loop.
        for (;;) ::pause();
    }
    // An absolute time: a sleep a signal's handler interrupts goes on to the same point.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.When(), nullptr) == EINTR) {
    }
}

} // namespace Platform
