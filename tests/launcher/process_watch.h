// Watching a process that is not the test's child: through a process descriptor, or, on a kernel
// without them, by its id and its start time in /proc (another process that got the id later has
// another start time).
#pragma once

#include <cerrno>
#include <chrono>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace TestSupport {

// The state letter and the start time (clock ticks since boot) of process `pid`; an empty start
// time when there is no such process.
inline std::pair<char, std::string> ProcessStateAndStart(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) return {0, {}};
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    char state = 0;
    fields >> state;
    std::string field;
    // The state is the third field, the start time the 22nd.
    for (int index = 4; index <= 22 && fields >> field; ++index) {
    }
    return {state, field};
}

class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid) : m_pid(pid) {
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        m_openError = errno;
        m_started = ProcessStateAndStart(pid).second;
    }
    ~ProcessWatch() {
        if (m_pidfd >= 0) ::close(m_pidfd);
    }
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // Whether the process could be found: by a descriptor, or by its id where the kernel has none.
    bool Valid() const { return m_pidfd >= 0 || (m_openError == ENOSYS && !m_started.empty()); }

    // Whether the process ends (or is a zombie) within `milliseconds`.
    bool EndsWithin(int milliseconds) const {
        if (m_pidfd >= 0) {
            pollfd entry{m_pidfd, POLLIN, 0};
            int ready;
            do {
                ready = ::poll(&entry, 1, milliseconds);
            } while (ready < 0 && errno == EINTR);
            return ready == 1;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            const auto [state, started] = ProcessStateAndStart(m_pid);
            if (state == 0 || state == 'Z' || started != m_started) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            ::usleep(10000);
        }
    }

private:
    pid_t m_pid;
    int m_pidfd = -1;
    int m_openError = 0;
    std::string m_started;
};

} // namespace TestSupport
