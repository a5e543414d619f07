// Deadlines on the monotonic clock, and a write that keeps to one. Both programs end an
// interrupted run within a bound whatever the rest of the process is blocked in; these are the
// pieces they do it with. Nothing here allocates or takes a lock, so a signal-handling thread may
// call it while another thread holds any lock of the process.
#pragma once

#include <cstddef>
#include <ctime>

namespace Platform {

// Now, on the monotonic clock.
timespec MonotonicNow();

// `milliseconds` from now.
timespec MonotonicAfter(int milliseconds);

// What is left until `deadline`, never below zero.
timespec TimeLeft(const timespec& deadline);

// Whole milliseconds left until `deadline`, rounded up (a wait for them never ends before it);
// 0 once it has passed.
int MillisecondsLeft(const timespec& deadline);

// True when `a` comes before `b`.
bool Earlier(const timespec& a, const timespec& b);

// Writes `size` bytes to `fd` past every stream and lock of the process: waits with poll until the
// reader takes them and gives up at `deadline`, dropping what is not taken by then. Answers true
// when every byte was written. A descriptor in blocking mode may still block in the write itself
// once poll said there is room for some bytes (a pipe takes up to its free space); a caller that
// must end regardless keeps a watchdog of its own.
bool WriteBounded(int fd, const void* data, std::size_t size, const timespec& deadline);

} // namespace Platform
