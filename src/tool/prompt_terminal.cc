#include "tool/prompt_terminal.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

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

// A step of another thread takes a few system calls: a short pause between two looks.
void Pause() {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

} // namespace

EnterResult EnterQuiet(int fd, const termios& saved, const termios& quiet) {
    if (!Move(kFree, kBusy)) return EnterResult::Closed;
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
        if (Move(kPublished, kBusy)) {
            ::tcsetattr(g_fd, TCSANOW, &g_saved);
            g_fd = -1;
            g_state.store(kFree, std::memory_order_release);
            return;
        }
        // A handler on another thread restores it right now; anything else leaves nothing to do.
        if (g_state.load(std::memory_order_acquire) != kRestoring) return;
        Pause();
    }
}

int TakeForSignal() {
    for (;;) {
        if (Move(kPublished, kRestoring)) {
            ::tcsetattr(g_fd, TCSANOW, &g_saved);
            return g_fd;
        }
        // The owner's steps never wait and never run in this thread (its signals are blocked
        // there): they end soon.
        if (g_state.load(std::memory_order_acquire) != kBusy) return -1;
        sched_yield();
    }
}

void GiveBackAfterSignal() {
    ::tcsetattr(g_fd, TCSANOW, &g_quiet);
    g_state.store(kPublished, std::memory_order_release);
}

void RestoreForEnd(const Platform::Deadline& deadline) {
    for (;;) {
        if (Move(kFree, kClosed)) return;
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
            return;
        }
        if (g_state.load(std::memory_order_acquire) == kClosed) return;
        // The owner or a handler is in the middle of a step.
        if (deadline.Passed()) return;
        Pause();
    }
}

} // namespace Tool::PromptTerminal
