#include "launcher/child_by_descriptor.h"

#include <cerrno>
#include <poll.h>
#include <span>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/wait.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ChildProcess {

DescriptorTracking::~DescriptorTracking() { ::close(m_pidfd); }

bool DescriptorTracking::CanWaitFor(int pidfd) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 ||
           errno != EINVAL;
}

bool DescriptorTracking::AwaitEnd(int milliseconds) {
    // The descriptor never names another process; it turns readable when the child has ended, and
    // a child reaped meanwhile makes the wait fail at once. No stop ends it (NeverSignalled()):
    // the caller's own time bounds it, and a stopping launcher waits for its tool all the same.
    if (milliseconds >= 0) {
        pollfd entry{m_pidfd, POLLIN, 0};
        const Platform::WaitBounds bounds(Platform::NeverSignalled(),
                                          Platform::Deadline::After(milliseconds));
        if (Platform::Wait(std::span<pollfd>(&entry, 1), bounds) != Platform::WaitResult::Ready) return false;
    }
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOWAIT) !=
               0 &&
           errno == EINTR) {
    }
    return true;
}

void DescriptorTracking::Signal(int signal, siginfo_t* info) {
    ::syscall(SYS_pidfd_send_signal, m_pidfd, signal, info, 0);
}

int DescriptorTracking::Reap(siginfo_t& info) {
    int result;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace ChildProcess
