#include "platform/wait.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/descriptor_refusals.h"

namespace Platform {

namespace {

void MakeReadable(int fd) noexcept {
    // A counter that is full is readable already (the descriptor does not block).
    const uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

} // namespace

PollableEvent::PollableEvent() noexcept : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) NoteDescriptorRefusal(errno);
}

PollableEvent::~PollableEvent() {
    if (m_fd >= 0) ::close(m_fd);
}

bool PollableEvent::Signal() noexcept {
    const bool first = !m_signalled.exchange(true, std::memory_order_acq_rel);
    // Written on every call, so that a signal after a reset makes the descriptor readable again.
    if (m_fd >= 0) MakeReadable(m_fd);
    return first;
}

void PollableEvent::Reset() noexcept {
    m_signalled.store(false, std::memory_order_release);
    if (m_fd < 0) return;
    uint64_t count = 0;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void PollableEvent::RenewAfterFork() noexcept {
    if (m_fd < 0) return;
    const int fresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fresh < 0) return;
    ::dup3(fresh, m_fd, O_CLOEXEC);
    ::close(fresh);
    if (IsSignalled()) MakeReadable(m_fd);
}

const PollableEvent& NeverSignalled() noexcept {
    static const PollableEvent never{PollableEvent::NoDescriptor{}};
    return never;
}

WaitResult WaitWithStopSlot(std::span<pollfd> fds, const WaitBounds& bounds) noexcept {
    if (fds.empty()) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    const PollableEvent& stop = bounds.Stop();
    const std::size_t count = fds.size() - 1;
    // A descriptor of -1 is skipped by poll.
    pollfd& stopSlot = fds[count];
    stopSlot = pollfd{stop.Descriptor(), POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
    for (;;) {
        if (stop.IsSignalled()) return WaitResult::Stopped;
        // Taken before the poll, so that a deadline that passes meanwhile still lets the
        // descriptors be looked at once.
        const Deadline& deadline = bounds.GetDeadline();
        const timespec left = deadline.IsNever() ? timespec{} : deadline.Left();
        const bool none = !deadline.IsNever() && left.tv_sec == 0 && left.tv_nsec == 0;
        const int n = ::ppoll(fds.data(), fds.size(), deadline.IsNever() ? nullptr : &left, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (stopSlot.revents != 0 || stop.IsSignalled()) return WaitResult::Stopped;
        if (n > 0) return WaitResult::Ready;
        if (none || deadline.Passed()) return WaitResult::TimedOut;
    }
}

WaitResult Wait(std::span<pollfd> fds, const WaitBounds& bounds) noexcept {
    if (fds.size() > kMaxWaitFds) {
        errno = EINVAL;
        return WaitResult::Failed;
    }
    pollfd set[kMaxWaitFds + 1];
    for (std::size_t i = 0; i < fds.size(); ++i) set[i] = pollfd{fds[i].fd, fds[i].events, 0};
    const WaitResult result = WaitWithStopSlot(std::span<pollfd>(set, fds.size() + 1), bounds);
    if (result == WaitResult::Ready)
        for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = set[i].revents;
    return result;
}

WaitResult WaitFor(int fd, short events, const WaitBounds& bounds) noexcept {
    pollfd one{fd, events, 0};
    return Wait(std::span<pollfd>(&one, 1), bounds);
}

WaitResult WaitForEvent(const PollableEvent& event, const WaitBounds& bounds) noexcept {
    int64_t look = kEventLookFirstMs;
    for (;;) {
        if (event.IsSignalled()) return WaitResult::Ready;
        WaitResult result = WaitResult::Failed;
        if (event.Valid()) {
            result = WaitFor(event.Descriptor(), POLLIN, bounds);
        } else {
            // Nothing wakes this wait when the event is signalled: it looks again after a while,
            // a short one first (the work may be done at once) and a longer one later.
            result = Wait(std::span<pollfd>(), bounds.Within(Deadline::After(look)));
            look = look * 2 < kEventLookMostMs ? look * 2 : kEventLookMostMs;
            if (result == WaitResult::TimedOut && !bounds.GetDeadline().Passed()) continue;
        }
        // The flag first: an event signalled as the bounds ended still counts.
        if (event.IsSignalled()) return WaitResult::Ready;
        // Readable without the flag: reset meanwhile by its owner, who signals it again.
        if (result != WaitResult::Ready) return result;
    }
}

bool WriteBounded(int fd, const void* data, std::size_t size, const Deadline& deadline) noexcept {
    const char* bytes = static_cast<const char*>(data);
    const WaitBounds bounds(NeverSignalled(), deadline);
    std::size_t done = 0;
    while (done < size) {
        pollfd out{fd, POLLOUT, 0};
        if (Wait(std::span<pollfd>(&out, 1), bounds) != WaitResult::Ready || (out.revents & POLLOUT) == 0)
            return false;
        const ssize_t written = ::write(fd, bytes + done, size - done);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace Platform
