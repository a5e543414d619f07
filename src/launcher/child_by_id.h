// A child followed by its id (kernels before 5.4; see child_tracking.h).
#pragma once

#include <memory>
#include <sys/types.h>

#include "core/thread/common_thread.h"
#include "launcher/child_tracking.h"
#include "platform/std_mutex.h"

namespace ChildProcess {

class IdTracking : public ChildTracking {
public:
    explicit IdTracking(pid_t pid) : m_pid(pid) {}
    ~IdTracking() override;

    // Starts the watcher: a thread that waits for the child's end without reaping it and then
    // closes its end of a pipe, which AwaitEnd polls.
    int Watch() override;
    // Only once watched.
    bool AwaitEnd(int milliseconds) override;
    void Signal(int signal, siginfo_t* info) override;
    int Reap(siginfo_t& info) override;

private:
    static uint32_t WatchChild(void* argument);

    const pid_t m_pid;
    // The watcher and its pipe: the watcher closes its end when the child has ended.
    int m_endFd = -1;
    int m_watcherEnd = -1;
    std::unique_ptr<Common::Thread> m_watcher;
    // Whether the child has been reaped (its id may be another process's then), guarded against
    // signals sent meanwhile.
    Platform::StdMutex m_signalMutex;
    bool m_reaped GUARDED_BY(m_signalMutex) = false;
};

} // namespace ChildProcess
