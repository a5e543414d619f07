#include "launcher/child_by_id.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <span>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "platform/wait.h"

namespace ChildProcess {
namespace {

void CloseDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

IdTracking::~IdTracking() { CloseDescriptor(m_endFd); }

int IdTracking::Watch() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    m_endFd = ends[0];
    m_watcherEnd = ends[1];
    try {
        m_watcher = std::make_unique<Common::Thread>(&IdTracking::WatchChild, this);
        return 0;
    } catch (const Common::Error&) {
    }
    CloseDescriptor(m_endFd);
    CloseDescriptor(m_watcherEnd);
    return EAGAIN;
}

uint32_t IdTracking::WatchChild(void* argument) {
    auto& self = *static_cast<IdTracking*>(argument);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(self.m_pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    CloseDescriptor(self.m_watcherEnd);
    return 0;
}

bool IdTracking::AwaitEnd(int milliseconds) {
    // The watcher's pipe turns readable when the child has ended (or was reaped).
    pollfd entry{m_endFd, POLLIN, 0};
    const Platform::WaitBounds bounds(Platform::NeverSignalled(),
                                      milliseconds >= 0 ? Platform::Deadline::After(milliseconds)
                                                        : Platform::Deadline::Never());
    return Platform::Wait(std::span<pollfd>(&entry, 1), bounds) == Platform::WaitResult::Ready;
}

void IdTracking::Signal(int signal, siginfo_t* info) {
    // Never once the child has been reaped: reaping waits for the signal to be sent.
    Platform::StdMutexLock lock(m_signalMutex);
    if (m_reaped) return;
    if (info == nullptr)
        ::kill(m_pid, signal);
    else
        ::syscall(SYS_rt_sigqueueinfo, m_pid, signal, info);
}

int IdTracking::Reap(siginfo_t& info) {
    int result;
    // The end is awaited first without reaping, so that signals are held back only for the moment
    // of the reaping itself.
    do {
        result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    {
        Platform::StdMutexLock lock(m_signalMutex);
        if (result == 0) {
            do {
                result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED);
            } while (result != 0 && errno == EINTR);
        }
        m_reaped = true;
    }
    if (m_watcher) m_watcher->Wait();
    return result;
}

} // namespace ChildProcess
