// The thread that takes a program's exit signals: which signals it takes, and the mask it leaves.
#include "platform/signal_thread.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <utility>

namespace {

// Takes one signal of the set it was started for and answers its number.
sigset_t g_waited;
void* TakeOneSignal(void*) {
    siginfo_t info{};
    int signal;
    while ((signal = ::sigwaitinfo(&g_waited, &info)) < 0) {
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(signal));
}

// Restores the calling thread's signal mask and the actions of the signals the test changes.
class SignalState {
public:
    SignalState() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &m_actions[i]);
    }
    ~SignalState() {
        for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &m_actions[i], nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGUSR2};

private:
    sigset_t m_mask;
    struct sigaction m_actions[std::size(kSignals)];
};

TEST(SignalThread, TakesTheExitSignalsNotStartedIgnoredAndThePrivateOne) {
    SignalState restore;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
    // A signal the process handles is taken all the same.
    struct sigaction handler {};
    handler.sa_sigaction = [](int, siginfo_t*, void*) {};
    handler.sa_flags = SA_SIGINFO;
    ASSERT_EQ(::sigaction(SIGTERM, &handler, nullptr), 0);
    const int privateSignal = SIGRTMIN + 2;

    const int exitSignals[] = {SIGTERM, SIGHUP, SIGUSR2};
    pthread_t thread{};
    ASSERT_EQ(Platform::StartSignalThread(exitSignals, privateSignal, &TakeOneSignal, g_waited, thread), 0);
    sigset_t blocked;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    for (const auto& [signal, taken] : {std::pair{SIGTERM, true},
                                        {SIGHUP, false},
                                        {SIGUSR2, true},
                                        {privateSignal, true},
                                        {SIGINT, false}}) {
        EXPECT_EQ(sigismember(&g_waited, signal) == 1, taken) << signal;
        EXPECT_EQ(sigismember(&blocked, signal) == 1, taken) << signal;
    }
    // The thread takes the signal by waiting for it (sent to it alone: other threads of the test
    // program do not block it).
    ASSERT_EQ(::pthread_kill(thread, SIGUSR2), 0);
    void* result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), SIGUSR2);
}

} // namespace
