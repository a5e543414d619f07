/*
 * Blocks the chosen signals before creating the thread, so that it inherits the mask and can wait
 * for them at once.
 */
#include "platform/signal_thread.h"

namespace Platform {

int StartSignalThread(std::span<const int> exitSignals, int privateSignal, void* (*proc)(void*),
                      sigset_t& signals, pthread_t& thread) noexcept {
    sigemptyset(&signals);
    for (int signal : exitSignals) {
        struct sigaction current {};
        // sa_handler holds a value only without SA_SIGINFO; a signal whose action cannot be read
        // is still taken.
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&signals, signal);
    }
    sigaddset(&signals, privateSignal);
    // Restored when the start fails: unblocking `signals` instead would also unblock what the
    // caller had blocked before.
    sigset_t previous;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &signals, &previous); rc != 0) return rc;
    if (const int rc = ::pthread_create(&thread, nullptr, proc, nullptr); rc != 0) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return rc;
    }
    return 0;
}

} // namespace Platform
