// The one way a thread waits for descriptors or for time: until a descriptor is ready or a
// deadline passes, unless a stop is asked for. The stop is an event (PollableEvent) and the
// deadline a point on the monotonic clock (platform/deadline.h); WaitBounds carries the two
// together, and every such wait of the programs takes one, so a wait that forgets the stop does not
// compile. A wait that nothing may stop says so by naming NeverSignalled(). Other waits stand
// outside: for another thread's lock or condition, for a child process whose end the one wait has
// seen already (waitid), for other threads' writes under way (platform/writer_gate.h), a short
// pause between two tries (Sleep, a spin's back-off), a watchdog, which sleeps to its deadline
// whatever else happens (SleepUntil, platform/deadline.h), and
// libcurl's own wait for its transfers, which is given the stop's descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>

#include "platform/deadline.h"

namespace Platform {

// An event that threads wait for beside their descriptors: a flag, cheap to look at between the
// steps of a work that never has to wait, and an eventfd (close-on-exec), readable while the event
// is signalled, which wakes a poll. Once signalled it stays signalled: no wait consumes it. Reset
// takes it back for an owner that signals it again for each new word (the launcher's main thread
// to its interrupt thread, a change watch's control); the process's stop request is never reset.
class PollableEvent {
public:
    PollableEvent() noexcept;
    ~PollableEvent();
    PollableEvent(const PollableEvent&) = delete;
    PollableEvent& operator=(const PollableEvent&) = delete;

    // Sets the flag and makes the descriptor readable; true for the call that signalled it first
    // (since it was made or last reset). Safe from any thread (not from a signal handler).
    bool Signal() noexcept;
    bool IsSignalled() const noexcept { return m_signalled.load(std::memory_order_acquire); }
    // Clears the flag and drains the descriptor. Not to be raced with Signal: an owner that resets
    // orders the two itself (under its lock, or on one thread).
    void Reset() noexcept;
    // The descriptor to poll for POLLIN; -1 when the system refused to make one (a wait then sees
    // the event only through its flag, when it starts).
    int Descriptor() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    // For a child made by fork, before it uses the event: a descriptor of its own under the same
    // number, readable as the flag says, so that neither process's signal or reset reaches the
    // other through the shared counter.
    void RenewAfterFork() noexcept;

private:
    friend const PollableEvent& NeverSignalled() noexcept;
    struct NoDescriptor {};
    explicit PollableEvent(NoDescriptor) noexcept : m_fd(-1) {}

    int m_fd;
    std::atomic<bool> m_signalled{false};
};

// The event of a wait that no stop may end (a clean-up on the way out, a test): never signalled,
// without a descriptor.
const PollableEvent& NeverSignalled() noexcept;

// What ends a wait besides what it waits for: the stop and the deadline, always both.
class WaitBounds {
public:
    WaitBounds(const PollableEvent& stop, Deadline deadline) noexcept : m_stop(&stop), m_deadline(deadline) {}

    const PollableEvent& Stop() const noexcept { return *m_stop; }
    const Deadline& GetDeadline() const noexcept { return m_deadline; }
    bool Stopped() const noexcept { return m_stop->IsSignalled(); }
    // The same stop with the earlier of this deadline and `deadline` (a step of a longer wait).
    WaitBounds Within(const Deadline& deadline) const noexcept {
        return WaitBounds(*m_stop, m_deadline.Earliest(deadline));
    }

private:
    const PollableEvent* m_stop;
    Deadline m_deadline;
};

enum class WaitResult { Ready, Stopped, TimedOut, Failed };

// The most descriptors one wait watches (the stop's own aside).
inline constexpr std::size_t kMaxWaitFds = 64;

// Waits until one of `fds` has one of its events (its revents set; a descriptor of -1 is skipped),
// the stop is signalled or the deadline passes. The stop is looked at first: signalled before or
// during the wait, the answer is Stopped whatever else is ready. The descriptors are looked at
// once at least, also when the deadline has passed already: one ready then is Ready, not
// TimedOut. A poll interrupted by a signal (EINTR) goes on for the time that is left. Failed sets
// errno (EINVAL for more than kMaxWaitFds descriptors). Allocates nothing and takes no lock.
WaitResult Wait(std::span<pollfd> fds, const WaitBounds& bounds) noexcept;

// The same for one descriptor and its events.
WaitResult WaitFor(int fd, short events, const WaitBounds& bounds) noexcept;

// The same for any number of descriptors, for a loop that watches more than kMaxWaitFds: `fds`
// holds the descriptors and, last, one slot more that the wait fills with the stop's descriptor
// (its revents are meaningless after). Allocates nothing and takes no lock either.
WaitResult WaitWithStopSlot(std::span<pollfd> fds, const WaitBounds& bounds) noexcept;

// Waits until `event` is signalled, the stop is signalled or the deadline passes: Ready once the
// event is signalled (also when it was already, whatever the stop and the deadline say), else
// Stopped, TimedOut or Failed as Wait answers. An event without a descriptor (the system refused
// one: the process was out of descriptors) is waited for all the same, within the same bounds: its
// flag is looked at after waits for the stop that start at kEventLookFirstMs and grow to
// kEventLookMostMs.
WaitResult WaitForEvent(const PollableEvent& event, const WaitBounds& bounds) noexcept;
inline constexpr int64_t kEventLookFirstMs = 1;
inline constexpr int64_t kEventLookMostMs = 50;

// Writes `size` bytes to `fd` past every stream and lock of the process: waits until the reader
// takes them and gives up at `deadline`, dropping what is not taken by then. Answers true when
// every byte was written. No stop ends it (its waits name NeverSignalled()): it writes the last
// lines of a run that is ending because it was stopped. A descriptor in blocking mode may still
// block in the write itself once the wait said there is room for some bytes (a pipe takes up to
// its free space); a caller that must end regardless keeps a watchdog of its own.
bool WriteBounded(int fd, const void* data, std::size_t size, const Deadline& deadline) noexcept;

} // namespace Platform
