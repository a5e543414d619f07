#include "platform/change_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"
#include "platform/scoped_fd.h"

namespace Platform {
namespace {

// The mount-change watches: waited for with the priority event only.
std::mutex g_priorityLock;
std::vector<int> g_priorityOnly;

bool IsPriorityOnly(int fd) {
    std::lock_guard<std::mutex> lock(g_priorityLock);
    return std::find(g_priorityOnly.begin(), g_priorityOnly.end(), fd) != g_priorityOnly.end();
}

} // namespace

int OpenDirChangeWatch(const std::string& path) noexcept {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    ScopedFd owned(fd);
    if (::inotify_add_watch(fd, path.c_str(), mask) < 0) {
        SetLastErrorFromErrno(errno, path.c_str());
        return -1;
    }
    return owned.Release();
}

int OpenMountChangeWatch() noexcept {
    // The mount table is always readable and reports a change as a priority event (which the
    // next poll of the descriptor takes): it is waited for with the priority event alone.
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(g_priorityLock);
        g_priorityOnly.push_back(fd);
    } catch (const std::exception&) {
        ::close(fd);
        SetLastErrorFromErrno(ENOMEM);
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
    if (IsPriorityOnly(fd)) return; // the wait that reported the change has taken it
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
    for (size_t i = 0; i < count; ++i)
        set[i] = pollfd{fds[i], static_cast<short>(IsPriorityOnly(fds[i]) ? POLLPRI : POLLIN), 0};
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
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> lock(g_priorityLock);
        g_priorityOnly.erase(std::remove(g_priorityOnly.begin(), g_priorityOnly.end(), fd),
                             g_priorityOnly.end());
    }
    ::close(fd);
}

} // namespace Platform
