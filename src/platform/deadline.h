// Points on the monotonic clock that waits end at. Both programs end an interrupted run within a
// bound whatever the rest of the process is blocked in; a deadline is how each wait keeps to it.
// Nothing here allocates or takes a lock, so a signal-handling thread may use it while another
// thread holds any lock of the process.
#pragma once

#include <cstdint>
#include <ctime>

namespace Platform {

// Now, on the monotonic clock (the clock of every deadline).
timespec MonotonicNow() noexcept;
// The whole milliseconds from `start` (a MonotonicNow) to now; never below zero.
int64_t MillisecondsSince(const timespec& start) noexcept;

// A point on the monotonic clock, or never.
class Deadline {
public:
    static Deadline Never() noexcept { return Deadline(); }
    // `milliseconds` from now (0 or less: now).
    static Deadline After(int64_t milliseconds) noexcept;
    static Deadline At(const timespec& when) noexcept { return Deadline(when); }

    bool IsNever() const noexcept { return m_never; }
    // The point; meaningless for Never.
    const timespec& When() const noexcept { return m_when; }
    bool Passed() const noexcept;
    // What is left until the point, never below zero; meaningless for Never.
    timespec Left() const noexcept;
    // The earlier of the two.
    Deadline Earliest(const Deadline& other) const noexcept;

private:
    Deadline() noexcept = default;
    explicit Deadline(const timespec& when) noexcept : m_never(false), m_when(when) {}

    bool m_never = true;
    timespec m_when{};
};

// Sleeps the calling thread until `deadline` has passed, whatever signals its handlers take
// meanwhile; Never sleeps for good. For a thread that has nothing to do but end something at a
// deadline (a watchdog), not for a wait that a stop or a descriptor should end (platform/wait.h).
void SleepUntil(const Deadline& deadline) noexcept;

} // namespace Platform
