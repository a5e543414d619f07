#include "tool/prompt_terminal.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "platform/writer_gate.h"

namespace Tool::PromptTerminal {

namespace {

enum State : int { kFree, kBusy, kPublished, kRestoring, kClosed };
std::atomic<int> g_state{kFree};
static_assert(std::atomic<int>::is_always_lock_free, "the state word is used in signal handlers");

// The record: written by the owner in Busy only, read by the others after they moved Published on
// (the state word's release and acquire order them).
int g_fd = -1;
termios g_saved{};
termios g_quiet{};

bool Move(int from, int to) { return g_state.compare_exchange_strong(from, to, std::memory_order_acq_rel); }

// The steps of the owner (Busy), of a handler (Restoring, until it gives the record back) and of
// the forced end's restore pass this gate: the forced end closes it for good, so that no prompt
// opens after it, and waits out the steps under way; an owner that finds another's step under way
// waits it out likewise before it closes its descriptor. The steps that put the settings back run
// also through a closed gate: the owner's (the descriptor is its own, and closed once it returns),
// a handler's (its signal may end the process) and the forced end's own.
// A handler or the forced end may use it while the process ends; the gate, made at compile time,
// has nothing to destroy.
constinit Platform::WriterGate g_steps;

} // namespace

EnterResult EnterQuiet(int fd, const termios& saved, const termios& quiet) {
    const Platform::WriterGate::Pass step(g_steps);
    if (!step || !Move(kFree, kBusy)) return EnterResult::Closed;
    g_fd = fd;
    g_saved = saved;
    g_quiet = quiet;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
        g_state.store(kFree, std::memory_order_release);
        return EnterResult::NoChange;
    }
    // What was typed before the echo went off is not taken for the secret.
    ::tcflush(fd, TCIFLUSH);
    g_state.store(kPublished, std::memory_order_release);
    return EnterResult::Quiet;
}

void LeaveQuiet() {
    for (;;) {
        // Also once the forced end has closed the gate: the descriptor is closed once this
        // returns, so the settings go back now, by this step or by the one under way.
        g_steps.EnterEvenClosed();
        if (Move(kPublished, kBusy)) {
            ::tcsetattr(g_fd, TCSANOW, &g_saved);
            g_fd = -1;
            g_state.store(kFree, std::memory_order_release);
            g_steps.Leave();
            return;
        }
        g_steps.Leave();
        // A handler or the forced end restores it right now (the step ends when the record is
        // given back or closed); anything else leaves nothing to do.
        if (g_state.load(std::memory_order_acquire) != kRestoring) return;
        g_steps.WaitOut(Platform::Deadline::Never());
    }
}

int TakeForSignal() {
    // Also once the forced end has closed the gate: the signal may end the process before the
    // forced end has put the settings back, and the forced end waits this step out.
    g_steps.EnterEvenClosed();
    for (;;) {
        if (Move(kPublished, kRestoring)) {
            ::tcsetattr(g_fd, TCSANOW, &g_saved);
            // The step goes on until GiveBackAfterSignal (or the process ends).
            return g_fd;
        }
        // The owner's steps never wait and never run in this thread (its signals are blocked
        // there): they end soon.
        if (g_state.load(std::memory_order_acquire) != kBusy) break;
        sched_yield();
    }
    g_steps.Leave();
    return -1;
}

void GiveBackAfterSignal() {
    ::tcsetattr(g_fd, TCSANOW, &g_quiet);
    g_state.store(kPublished, std::memory_order_release);
    g_steps.Leave();
}

void RestoreForEnd(const Platform::Deadline& deadline) {
    // No step of the owner begins from here on; one of the owner or a handler in the middle of a
    // step ends first (a handler may still begin one), unless it outlasts the deadline: a record
    // in its hands then stays as it is.
    bool quiet = g_steps.Close(deadline);
    while (quiet) {
        if (Move(kFree, kClosed)) return;
        // A step of its own, which an owner leaving the prompt waits out before it closes the
        // descriptor.
        g_steps.EnterEvenClosed();
        if (Move(kPublished, kRestoring)) {
            // Allowed also when the tool runs in the background: the system sends no SIGTTOU,
            // which would stop the process before its end.
            sigset_t ttou;
            sigset_t previous;
            sigemptyset(&ttou);
            sigaddset(&ttou, SIGTTOU);
            pthread_sigmask(SIG_BLOCK, &ttou, &previous);
            ::tcsetattr(g_fd, TCSANOW, &g_saved);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            g_state.store(kClosed, std::memory_order_release);
            g_steps.Leave();
            return;
        }
        g_steps.Leave();
        if (g_state.load(std::memory_order_acquire) == kClosed) return;
        // A step begun after the close (the owner's leaving, a handler's).
        quiet = g_steps.WaitOut(deadline);
    }
}

} // namespace Tool::PromptTerminal
