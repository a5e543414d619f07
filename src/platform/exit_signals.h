// The thread that takes a program's exit signals. The signals are blocked in the process (in the
// thread that starts it, before any other thread exists, so every later thread inherits the mask)
// and read from a signal descriptor on a thread of their own (one sent to another thread alone is
// handed on to it by that thread), which hands each to the program's handler as ordinary code, not
// in a signal handler. Each program keeps its own protocol in the handler; the thread only takes
// the signals, keeps the handler's deadline and ends on request.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <span>
#include <sys/types.h>

#include "platform/wait.h"

namespace Platform {

// One signal as the thread took it: its number, how it was sent and by whom.
struct ExitSignal {
    int Number = 0;
    // How it was sent: SI_USER (kill), SI_QUEUE (sigqueue), SI_TKILL (to one thread), SI_KERNEL or
    // another code of the system's own (the terminal's Ctrl+C, a hang-up).
    int32_t Code = 0;
    // The sender's process and user; 0 for a signal of the system's own.
    pid_t SenderPid = 0;
    uid_t SenderUid = 0;
    // The value queued with it (sigqueue); 0 otherwise.
    int32_t Value = 0;

    // Sent by a process (kill, sigqueue, a signal to one thread), not by the system itself.
    bool SentByProcess() const noexcept;
};

// How long after the signal that asked for a stop the same signal again is the same request:
// one action of the user can reach a program more than once within a few milliseconds (a shell
// that hangs up signals its job, then the system signals the terminal's foreground group; a
// time-out tool signals its child, then its own process group), while a user who asks again
// presses or types again, far later.
inline constexpr int kSameRequestWindowMs = 100;

// Tells a stop signal that is a new action of the user from one more copy of the request already
// taken. The first signal is the request. A later one is a new action unless it is the same signal
// within kSameRequestWindowMs of the first, or a hang-up, which never is one: whoever hung up is
// gone and asks nothing more, and a hang-up reaches a program more than once (from the shell and
// from the system). Time on the monotonic clock.
class StopRequestRepeats {
public:
    enum class Verdict { First, SameRequest, NewAction };
    Verdict Take(const ExitSignal& signal, const timespec& now) noexcept;

private:
    bool m_taken = false;
    int m_first = 0;
    timespec m_firstAt{};
};

// What a program does with its exit signals. The calls come one at a time, on the signal thread;
// each answers the deadline at which OnDeadline is to be called next (Deadline::Never(): none).
// A call may take as long as it needs, or end the process: signals that come meanwhile stay
// pending until the call has returned.
class ExitSignalHandler {
public:
    virtual Deadline OnSignal(const ExitSignal& signal) = 0;
    // The owner's event (given to Start) is signalled; the handler resets it, or is called again.
    virtual Deadline OnEvent() { return Deadline::Never(); }
    // The deadline last answered has passed.
    virtual Deadline OnDeadline() { return Deadline::Never(); }

protected:
    ~ExitSignalHandler() = default;
};

// The exit-signal thread's name, as the system lists a process's threads (its "comm"), so that
// whoever looks at them can tell it from the program's other threads.
inline constexpr char kExitSignalThreadName[] = "kestrin_signal";

class ExitSignalThread {
public:
    ExitSignalThread() noexcept = default;
    // Ends the thread (Stop) and closes the descriptor.
    ~ExitSignalThread();
    ExitSignalThread(const ExitSignalThread&) = delete;
    ExitSignalThread& operator=(const ExitSignalThread&) = delete;

    // Takes each of `exitSignals` that the process was not started with ignored ("nohup", a
    // shell's background job: such a signal stays ignored), and each of `requests` whatever its
    // action was (one that was ignored gets its default action back, after it was blocked, so that
    // one sent meanwhile waits for the thread). Blocks them in the calling thread, makes the signal
    // descriptor and starts the thread, which calls `handler` until Stop; with `event`, it also
    // calls handler.OnEvent while that event is signalled. Once only. Answers 0, or the errno of
    // the failure with the calling thread's signal mask as it was (a request's action stays the
    // default).
    int Start(std::span<const int> exitSignals, std::span<const int> requests, ExitSignalHandler& handler,
              const PollableEvent* event = nullptr) noexcept;

    // Every kThreadLookMs the thread looks whether one of the signals waits for one thread alone
    // (tgkill, pthread_kill: its pending set in /proc), which the signal descriptor never reads and
    // which would otherwise wait for good in a thread that never looks, and signals that thread
    // with HandOnSignal(), whose handler, run wherever the thread is, hands them on as
    // HandOnThreadSignals does. Every thread but the main one is looked at so; a thread that blocks
    // the hand-on signal too is out of reach, and a thread that ends first (a library's short
    // lookup) takes its own signals with it, as the system discards them. A system call of the
    // thread that the handler interrupts restarts, or ends with EINTR where the system never
    // restarts it (poll, a sleep), as with any handled signal.
    //
    // A signal taken that had its default action gets an action that hands it on likewise, run only
    // in a thread that does not block it (one started before Start, or one that unblocked it).
    //
    // Before Start: the main thread is looked at too. For a program whose main thread does not
    // look itself (HandOnThreadSignals) wherever it waits (the launcher's waits for its tool).
    //
    // Looked at, not told: the system tells no thread but the one a signal waits for that it is
    // there, and a signal left unblocked elsewhere, for a handler to pass on, would leave the
    // process before that handler has passed it on, where Pending() would miss it. What the looks
    // cost is in docs/interrupts.md.
    void TakeMainThreadSignals() noexcept { m_watchMainThread = true; }
    static constexpr int kThreadLookMs = 100;
    // The signal that has a thread hand its signals on.
    static int HandOnSignal() noexcept;

    // Ends the thread and waits for it; a handler's call under way ends first (one that ends the
    // process never returns here). A signal not taken yet is not taken: it stays pending (blocked)
    // until the process ends. Not from the signal thread itself.
    void Stop() noexcept;

    bool Running() const noexcept { return m_running; }
    // True for a signal of the set the thread takes.
    bool Takes(int signal) const noexcept;

    // True while one of the signals waits to be taken (pending for the process, or for the calling
    // thread alone, or handed on by a thread) or is being handed to the handler, until its call
    // returns: whenever an owner looks (under the lock its handler takes), a signal is either still
    // pending or has been handled.
    bool Pending() const noexcept;
    // Hands each of the signals pending for the calling thread alone (tgkill, pthread_kill), which
    // the signal descriptor never reads, on to the thread as it came (number, code, sender and
    // value); from any thread.
    void HandOnThreadSignals() const noexcept;
    // The signal descriptor, for a thread's own poll: readable while one of the signals is pending
    // for the process or for the polling thread. Never read it; -1 before Start.
    int Descriptor() const noexcept { return m_fd; }

private:
    static void* ThreadMain(void* self) noexcept;
    void Run() noexcept;
    // Signals each thread (but this one, and the main one unless watched) that has one of the
    // signals waiting for it alone to hand them on.
    void LookAtThreads() const noexcept;

    sigset_t m_signals{};
    int m_fd = -1;
    ExitSignalHandler* m_handler = nullptr;
    const PollableEvent* m_event = nullptr;
    PollableEvent m_shutdown;
    pthread_t m_thread{};
    bool m_running = false;
    bool m_watchMainThread = false;
    bool m_lookAtThreads = false;
    std::atomic<bool> m_handing{false};
};

} // namespace Platform
