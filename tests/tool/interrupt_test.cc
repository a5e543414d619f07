// The tool's signal thread, in a child process of its own (the handler changes the process's
// signal mask and keeps process-wide state).
#include "tool/interrupt.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Child exit codes.
constexpr int kWoken = 0;
constexpr int kNoStop = 1;
constexpr int kNoDescriptor = 2;
constexpr int kNotWoken = 3;

// A termination signal already pending when the handler starts is taken as a stop, and a wait on
// the stop descriptor (as the password prompt does) sees it: the wake is not lost because the
// thread took the signal before the descriptor was in place.
int PendingSignalChild() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &term, nullptr) != 0) return kNoStop;
    if (kill(getpid(), SIGTERM) != 0) return kNoStop;
    Tool::InterruptHandler handler;
    for (int i = 0; i < 10000 && !Tool::StopRequested(); ++i) usleep(1000);
    if (!Tool::StopRequested()) return kNoStop;
    const int stopFd = Tool::StopDescriptor();
    if (stopFd < 0) return kNoDescriptor;
    pollfd wait{stopFd, POLLIN, 0};
    const int ready = poll(&wait, 1, 10000);
    handler.Stop();
    return ready == 1 ? kWoken : kNotWoken;
}

TEST(ToolInterrupt, ASignalPendingAtStartWakesTheStopDescriptor) {
    // Repeated: the signal thread may take the pending signal before or after the constructor
    // returns, and either order must end with the descriptor readable.
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(PendingSignalChild());
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ", status " << status;
        ASSERT_EQ(WEXITSTATUS(status), kWoken) << "round " << round;
    }
}

} // namespace
