// The threads of this process a test made, found by name rather than counted: a thread takes the
// name of the thread that starts it, so every thread started (also through others) while a test
// thread carries a name of its own carries that name too, and no other thread of the process
// does. Whether such a thread still runs is read from the system: one that returned or called
// exit is marked as exiting at once, while its entry may stay listed for a moment after it was
// joined.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.h"

namespace TestSupport {

// The calling thread's id, as the system names it.
inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The system's mark of a thread that has begun to end (PF_EXITING).
inline constexpr unsigned long kThreadExiting = 0x4;

// Whether thread `tid` of this process exists and has not begun to end.
inline bool ThreadRuns(pid_t tid) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return false;
    // After the name: state, parent, group, session, terminal, terminal group, flags.
    std::istringstream fields(stat.substr(name + 1));
    std::string skipped;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skipped;
    return (fields >> flags) && (flags & kThreadExiting) == 0;
}

// The threads of this process named `name` that have not begun to end, the calling thread left out.
inline std::vector<pid_t> RunningThreadsNamed(const std::string& name) {
    const pid_t self = ThisThread();
    std::vector<pid_t> named;
    if (DIR* folder = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            const auto tid = static_cast<pid_t>(std::atol(entry->d_name));
            std::string comm = ReadFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (tid != self && comm == name && ThreadRuns(tid)) named.push_back(tid);
        }
        ::closedir(folder);
    }
    return named;
}

// Whether thread `tid` of this process waits in poll or ppoll now: its current system call as the
// system reports it for a thread that sleeps in one ("running" while it runs).
inline bool WaitsInPoll(pid_t tid) {
    std::istringstream call(ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    long number = -1;
    return (call >> number) && (number == SYS_poll || number == SYS_ppoll);
}

// Thread `tid`'s current system call as the kernel reports it (its number, arguments, stack and
// instruction pointers; "running" while it runs) and how often it was switched out. Read the same
// before and after something, the thread stayed in that one call and never ran in between.
inline std::string CallAndSwitches(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string seen = ReadFile(task + "/syscall");
    std::istringstream status(ReadFile(task + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches:") != std::string::npos) seen += line + "\n";
    return seen;
}

// What a thread waits on in poll or ppoll: the descriptors, and whether the call waits at all (a
// poll with a time-out of zero only looks).
struct PolledWait {
    std::vector<pollfd> Descriptors;
    bool Waits = true;
};

// What thread `tid` of this process waits on in poll or ppoll; nothing when it waits in neither.
// The array lies in the thread's own memory, which the poll writes when it returns: it is copied
// by the kernel (process_vm_readv), never read by this thread, and kept only when the thread sat
// in the same call without running from before the copy until after it.
inline std::optional<PolledWait> PolledDescriptors(pid_t tid) {
    const std::string before = CallAndSwitches(tid);
    std::istringstream fields(before);
    long number = -1;
    std::string fds, count, timeout;
    if (!(fields >> number >> fds >> count >> timeout) || (number != SYS_poll && number != SYS_ppoll))
        return std::nullopt;
    const size_t size = std::stoull(count, nullptr, 16);
    if (size > 4096) return std::nullopt;
    PolledWait polled;
    polled.Descriptors.resize(size);
    polled.Waits = number == SYS_ppoll || std::stoull(timeout, nullptr, 16) != 0;
    iovec local{polled.Descriptors.data(), size * sizeof(pollfd)};
    iovec remote{reinterpret_cast<void*>(std::stoull(fds, nullptr, 16)), local.iov_len};
    if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len))
        return std::nullopt;
    if (CallAndSwitches(tid) != before) return std::nullopt;
    return polled;
}

// Gives the calling thread `name` (at most 15 characters) for its life, and its own name back
// afterwards.
class ThreadNamed {
public:
    explicit ThreadNamed(const char* name) {
        // A runtime that starts a thread of its own along with the process's first one (the
        // thread sanitizer's) starts it now, under this thread's own name.
        std::thread([] {}).join();
        ::pthread_getname_np(::pthread_self(), m_own, sizeof m_own);
        ::pthread_setname_np(::pthread_self(), name);
    }
    ~ThreadNamed() { ::pthread_setname_np(::pthread_self(), m_own); }
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;

private:
    char m_own[16] = "";
};

} // namespace TestSupport
