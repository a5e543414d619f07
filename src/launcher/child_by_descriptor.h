// A child followed by its process descriptor (Linux 5.4 on; see child_tracking.h).
#pragma once

#include "launcher/child_tracking.h"

namespace ChildProcess {

class DescriptorTracking : public ChildTracking {
public:
    // Takes `pidfd`, the child's process descriptor, and closes it when destroyed.
    explicit DescriptorTracking(int pidfd) : m_pidfd(pidfd) {}
    ~DescriptorTracking() override;

    // Whether the kernel can wait for a process descriptor (not 5.3, which makes them all the
    // same): asked of the descriptor of a child just started.
    static bool CanWaitFor(int pidfd);

    int Watch() override { return 0; }
    bool AwaitEnd(int milliseconds) override;
    void Signal(int signal, siginfo_t* info) override;
    int Reap(siginfo_t& info) override;

private:
    const int m_pidfd;
};

} // namespace ChildProcess
