#include "platform/deadline.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr long kNanosecondsPerSecond = 1000000000;

} // namespace

timespec MonotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec MonotonicAfter(int milliseconds) {
    timespec at = MonotonicNow();
    at.tv_sec += milliseconds / 1000;
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (at.tv_nsec >= kNanosecondsPerSecond) {
        at.tv_sec += 1;
        at.tv_nsec -= kNanosecondsPerSecond;
    }
    return at;
}

timespec TimeLeft(const timespec& deadline) {
    const timespec now = MonotonicNow();
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += kNanosecondsPerSecond;
    }
    if (left.tv_sec < 0) return timespec{0, 0};
    return left;
}

int MillisecondsLeft(const timespec& deadline) {
    const timespec left = TimeLeft(deadline);
    const int64_t milliseconds = static_cast<int64_t>(left.tv_sec) * 1000 + (left.tv_nsec + 999999) / 1000000;
    return static_cast<int>(std::min<int64_t>(milliseconds, INT32_MAX));
}

bool Earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool WriteBounded(int fd, const void* data, std::size_t size, const timespec& deadline) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        pollfd out{fd, POLLOUT, 0};
        const int ready = ::poll(&out, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1 || (out.revents & POLLOUT) == 0) return false;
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
