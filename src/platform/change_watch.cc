#include "platform/change_watch.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/last_error.h"

namespace Platform {

int OpenDirChangeWatch(const std::string& path) noexcept {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, path.c_str(), mask) < 0) {
        const int err = errno;
        ::close(fd);
        SetLastErrorFromErrno(err, path.c_str());
        return -1;
    }
    return fd;
}

int CreateControlEvent() noexcept {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
}

void SetControlEvent(int fd) noexcept {
    const uint64_t one = 1;
    ssize_t n;
    do n = ::write(fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
}

void ResetControlEvent(int fd) noexcept { DrainDescriptor(fd); }

void DrainDescriptor(int fd) noexcept {
    // Large enough for inotify records with names and for eventfd counters.
    alignas(8) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return; // EAGAIN: empty; 0 or another error: nothing more to read
    }
}

int WaitAnyReadable(const int* fds, size_t count) noexcept {
    pollfd set[kMaxWaitDescriptors];
    if (count == 0 || count > kMaxWaitDescriptors) {
        SetLastErrorFromErrno(EINVAL);
        return -1;
    }
    for (size_t i = 0; i < count; ++i) set[i] = pollfd{fds[i], POLLIN, 0};
    for (;;) {
        const int n = ::poll(set, count, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            return -1;
        }
        for (size_t i = 0; i < count; ++i) {
            if (set[i].revents != 0) return static_cast<int>(i);
        }
    }
}

void CloseDescriptor(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

} // namespace Platform
