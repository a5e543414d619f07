#include "platform/change_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"
#include "platform/scoped_fd.h"
#include "platform/std_mutex.h"
#include "platform/wait.h"

namespace Platform {
namespace {

// The mount-change watches: waited for with the priority event only.
StdMutex g_priorityLock;
std::vector<int> g_priorityOnly GUARDED_BY(g_priorityLock);

bool IsPriorityOnly(int fd) {
    StdMutexLock lock(g_priorityLock);
    return std::find(g_priorityOnly.begin(), g_priorityOnly.end(), fd) != g_priorityOnly.end();
}

} // namespace

int OpenDirChangeWatch(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) SetLastErrorFromErrno(errno, path.c_str());
    return fd;
}

ChangeHandleKind GetChangeHandleKind(int fd) noexcept {
    if (IsPriorityOnly(fd)) return ChangeHandleKind::MountTable;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return ChangeHandleKind::Directory;
    return ChangeHandleKind::Readable;
}

int OpenChangeWatchGroup() noexcept {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) SetLastErrorFromErrno(errno);
    return fd;
}

int AddDirChangeWatch(int group, int directory) noexcept {
    constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // The directory's name in /proc leads to exactly the directory the descriptor holds.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", directory);
    const int watch = ::inotify_add_watch(group, self, mask);
    if (watch < 0) SetLastErrorFromErrno(errno);
    return watch;
}

void RemoveDirChangeWatch(int group, int watch) noexcept {
    // A watch whose directory went away is gone already (EINVAL).
    if (group >= 0 && watch >= 0) ::inotify_rm_watch(group, watch);
}

void ReadChangeWatchGroup(int group, std::vector<int>& watches, bool& overflow) noexcept {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(group, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // EAGAIN: empty
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0 || event.wd < 0) {
                overflow = true;
                continue;
            }
            try {
                watches.push_back(event.wd);
            } catch (const std::exception&) {
                overflow = true;
            }
        }
    }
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
        StdMutexLock lock(g_priorityLock);
        g_priorityOnly.push_back(fd);
    } catch (const std::exception&) {
        ::close(fd);
        SetLastErrorFromErrno(ENOMEM);
        return -1;
    }
    return fd;
}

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

int WaitReadable(const int* fds, size_t count, bool* ready) noexcept {
    pollfd set[kMaxWaitDescriptors];
    if (count == 0 || count > kMaxWaitDescriptors) {
        SetLastErrorFromErrno(EINVAL);
        return -1;
    }
    for (size_t i = 0; i < count; ++i)
        set[i] = pollfd{fds[i], static_cast<short>(IsPriorityOnly(fds[i]) ? POLLPRI : POLLIN), 0};
    for (;;) {
        // Nothing but a descriptor ends the wait: the thread's own control event is one of them.
        if (Wait(std::span<pollfd>(set, count), WaitBounds(NeverSignalled(), Deadline::Never())) !=
            WaitResult::Ready) {
            SetLastErrorFromErrno(errno);
            return -1;
        }
        int found = 0;
        for (size_t i = 0; i < count; ++i) {
            ready[i] = set[i].revents != 0;
            if (ready[i]) ++found;
        }
        if (found != 0) return found;
    }
}

void CloseDescriptor(int fd) noexcept {
    if (fd < 0) return;
    {
        StdMutexLock lock(g_priorityLock);
        g_priorityOnly.erase(std::remove(g_priorityOnly.begin(), g_priorityOnly.end(), fd),
                             g_priorityOnly.end());
    }
    ::close(fd);
}

} // namespace Platform
