#include "launcher/interrupts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "launcher/unpacked_folder.h"
#include "platform/deadline.h"
#include "platform/process_end.h"
#include "platform/wait.h"

namespace Launcher {
namespace {

// One thread, the interrupt thread, owns it: it alone takes the exit signals (blocked in every
// thread of the launcher, read from a signal descriptor) and moves the phase; for each signal it
// runs the console control handler (ConsoleCtrlHandler); one sent to the main thread alone, which
// the signal descriptor cannot read, the main thread hands on to the process where it looks and
// while it waits for the tool (HandOnThreadSignals). The main thread owns the tool's life: it
// starts the tool, waits for its end, removes what a killed tool left and reaps it, and reports
// each of these steps. Both do so under the launch state's mutex, and the interrupt thread reads
// a signal only under it: whenever the main thread looks, an exit signal is either still pending
// or already in the phase. Neither holds the mutex (nor the unpacked folder's) across a write to
// the launcher's output.
//
//   Running   No exit signal taken: the main thread unpacks, runs the tool and reports.
//             An exit signal -> Stopping, the tool given kToolStopGraceMs. The signal is passed
//             on to the tool when a process sent it (a signal of the terminal reached the tool by
//             itself), SIGQUIT as SIGTERM (the tool keeps its default action for SIGQUIT).
//             The main thread's end of the run -> the interrupt thread ends.
//   Stopping  A second exit signal -> Forcing, the tool's time cut to kToolForcedStopMs: the tool
//             ends at once after its fast clean-up (which names a test file it leaves on the
//             storage). The tool is sent the second request (SecondRequestSignal(), queued with
//             kSecondRequestValue) whoever sent the signal: a real-time signal queues, so it never
//             merges with a stop signal still pending in the tool, and the tool never takes it
//             for the launcher's copy of a signal that reached the whole process group.
//   Forcing   Further signals change nothing.
//   Stopping, Forcing: the tool has ended (or never started), or its time is up -> Ending.
//   Ending    The tool is killed if it still runs, and its end awaited (kToolKillWaitMs); its last
//             output is given kRelayDrainMs to be relayed; the folder is removed, "The check was
//             interrupted." written, and the process ends with kInterruptedExitCode. (Ending is the
//             interrupt thread's last code, not a value of the phase: to the main thread the
//             phase stays Stopping or Forcing.)
//
// The interrupt thread learns of the tool's end from the main thread alone, and acts on the tool
// only through its Control, whose process descriptor never names another process; nothing is done
// by the tool's process id once it has been reaped.
//
// The main thread never starts the tool, reports or returns once an exit signal has been taken
// (pending or read): it parks and leaves the end to the interrupt thread. A signal of the terminal
// reaches the tool and the launcher together, made pending for both before the tool can have
// ended of it, so the main thread that sees the tool ended also sees that signal.

constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long the tool may take for its fast clean-up after a second exit signal.
constexpr int kToolForcedStopMs = 3000;
// How long a killed tool is waited for before the folder is removed all the same.
constexpr int kToolKillWaitMs = 5000;
// How long the relay may take to pass on the ended tool's last output.
constexpr int kRelayDrainMs = 1000;
// How often the main thread looks for an exit signal sent to it alone while the tool runs.
constexpr int kThreadSignalCheckMs = 200;
// The most the main thread writes at once once its output has room: a pipe with room takes a page
// without blocking, so the thread never sits in a write while a signal waits for it.
constexpr size_t kOutputChunk = 4096;

enum class Phase { Running, Stopping, Forcing };

// The protocol's state: the fields after Thread are guarded by the launch state's mutex.
struct InterruptRecord {
    bool Installed = false; // set before the thread starts, cleared after it has been joined
    sigset_t Signals{};
    int SignalFd = -1;
    // The main thread's word to the interrupt thread: signalled when it changed a field below,
    // reset by the interrupt thread before it looks at them.
    Platform::PollableEvent* Wake = nullptr;
    pthread_t Thread{};

    Phase Current GUARDED_BY(GetLaunchState().Mutex) = Phase::Running;
    timespec Deadline GUARDED_BY(GetLaunchState().Mutex){};
    bool ToolStarted GUARDED_BY(GetLaunchState().Mutex) = false;
    // The tool has ended and what it left is removed; not reaped yet.
    bool ToolEnded GUARDED_BY(GetLaunchState().Mutex) = false;
    // The tool has been reaped and the relay has passed on all its output.
    bool ToolWaited GUARDED_BY(GetLaunchState().Mutex) = false;
    bool Quit GUARDED_BY(GetLaunchState().Mutex) = false; // the run is over: the interrupt thread may end
};
InterruptRecord& Interrupts() {
    // Never destroyed: the interrupt thread may use it while the process ends.
    static InterruptRecord* record = new InterruptRecord();
    return *record;
}

// An exit signal sent to the main thread alone (tgkill, pthread_kill) waits for that thread, where
// the interrupt thread's signal descriptor never sees it. The main thread hands each exit signal
// pending for it on to the whole process as it came (the sender's code and id), and the interrupt
// thread takes it from there; one pending for the process already goes back as it was. Under the
// mutex, from the main thread only (a signal queued to the process as a process's own signal must
// come from the thread whose id is the process's).
void HandOnThreadSignals(const InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    if (!in.Installed || ::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) return;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    for (int signal : kExitSignals) {
        if (sigismember(&in.Signals, signal) != 1 || sigismember(&pending, signal) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        siginfo_t info{};
        const timespec now{0, 0};
        if (::sigtimedwait(&one, &info, &now) == signal)
            ::syscall(SYS_rt_sigqueueinfo, ::getpid(), signal, &info);
    }
}

// An exit signal has been taken, or waits to be; under the mutex, from the main thread.
bool InterruptTaken(const InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    if (!in.Installed) return false;
    if (in.Current != Phase::Running) return true;
    HandOnThreadSignals(in);
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signal : kExitSignals)
        if (sigismember(&in.Signals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    return false;
}

void Wake(const InterruptRecord& in) {
    if (in.Wake != nullptr) in.Wake->Signal();
}

// A signal that a process sent (kill, a service manager, a group's signal), not one of the
// terminal, which reaches the tool in the same process group by itself.
bool SentByAProcess(int32_t code) { return code == SI_USER || code == SI_QUEUE || code == SI_TKILL; }

// The console control handler: one exit signal taken, the phase moved on; under the mutex.
void ConsoleCtrlHandler(InterruptRecord& in, const signalfd_siginfo& info) REQUIRES(GetLaunchState().Mutex) {
    const bool toolRuns = GetLaunchState().Control && !in.ToolEnded;
    switch (in.Current) {
    case Phase::Running: {
        in.Current = Phase::Stopping;
        in.Deadline = Platform::MonotonicAfter(kToolStopGraceMs);
        const int signal =
            static_cast<int>(info.ssi_signo) == SIGQUIT ? SIGTERM : static_cast<int>(info.ssi_signo);
        if (toolRuns && SentByAProcess(info.ssi_code)) GetLaunchState().Control->SendSignal(signal);
        break;
    }
    case Phase::Stopping: {
        in.Current = Phase::Forcing;
        const timespec forced = Platform::MonotonicAfter(kToolForcedStopMs);
        if (Platform::Earlier(forced, in.Deadline)) in.Deadline = forced;
        if (toolRuns) GetLaunchState().Control->QueueSignal(SecondRequestSignal(), kSecondRequestValue);
        break;
    }
    case Phase::Forcing: break;
    }
}

// Takes the exit signals that are pending; under the mutex.
void TakeSignals(InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    signalfd_siginfo info{};
    while (::read(in.SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        ConsoleCtrlHandler(in, info);
}

// Sleeps without the lock until the main thread's word (or an exit signal, with `signals`) may
// have come, at most `timeout` milliseconds (-1: no limit); takes the lock again and consumes the
// word. The caller's guard holds the lock again on return.
void Await(InterruptRecord& in, bool signals, const Platform::Deadline& deadline)
    REQUIRES(GetLaunchState().Mutex) {
    pollfd entries[2] = {{in.Wake->Descriptor(), POLLIN, 0}, {signals ? in.SignalFd : -1, POLLIN, 0}};
    GetLaunchState().Mutex.Unlock();
    // Only the word, a signal or the time ends it: the launcher has no stop of its own.
    Platform::Wait(entries, Platform::WaitBounds(Platform::NeverSignalled(), deadline));
    GetLaunchState().Mutex.Lock();
    in.Wake->Reset();
}

// Waits for the main thread's word, at most `milliseconds`, until `done` holds (looked at under
// the lock).
template <typename Condition>
void AwaitUntil(InterruptRecord& in, int milliseconds, Condition done) REQUIRES(GetLaunchState().Mutex) {
    const Platform::Deadline deadline = Platform::Deadline::After(milliseconds);
    while (!done()) {
        if (deadline.Passed()) return;
        Await(in, false, deadline);
    }
}

// The line saying the run was interrupted: written past the standard-output stream, whose lock
// the relay or the main thread may hold while it sits in a write to a reader that reads no more;
// given up when the reader takes nothing within a second.
void PrintInterrupted() {
    static const char kLine[] = "The check was interrupted.\n";
    Platform::WriteBounded(STDOUT_FILENO, kLine, sizeof kLine - 1, Platform::MonotonicAfter(1000));
}

void* InterruptThread(void*) {
    InterruptRecord& in = Interrupts();
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
    for (;;) {
        TakeSignals(in);
        if (in.Current == Phase::Running) {
            if (in.Quit) return nullptr;
            Await(in, true, Platform::Deadline::Never());
            continue;
        }
        if (!in.ToolStarted || in.ToolEnded || Platform::MillisecondsLeft(in.Deadline) == 0) break;
        Await(in, true, Platform::Deadline::At(in.Deadline));
    }
    // Ending.
    if (in.ToolStarted) {
        if (!in.ToolEnded && GetLaunchState().Control) {
            GetLaunchState().Control->Terminate();
            AwaitUntil(in, kToolKillWaitMs, [&]() REQUIRES(GetLaunchState().Mutex) { return in.ToolEnded; });
        }
        AwaitUntil(in, kRelayDrainMs, [&]() REQUIRES(GetLaunchState().Mutex) { return in.ToolWaited; });
    }
    lock.Unlock();
    RemoveRegisteredFolder();
    PrintInterrupted();
    // Not the C library's exit: the relay may hold a standard stream's lock in a write nobody reads.
    Platform::ExitProcessNow(kInterruptedExitCode);
}

} // namespace

bool InstallExitHandler() {
    InterruptRecord& in = Interrupts();
    sigemptyset(&in.Signals);
    for (int signal : kExitSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&in.Signals, signal);
    }
    // Blocked here before any other thread exists: every thread of the launcher inherits it.
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &in.Signals, &previous) != 0) return false;
    in.SignalFd = ::signalfd(-1, &in.Signals, SFD_NONBLOCK | SFD_CLOEXEC);
    // Never destroyed, like the record: the interrupt thread may use it while the process ends.
    if (in.Wake == nullptr) in.Wake = new (std::nothrow) Platform::PollableEvent();
    if (in.SignalFd >= 0 && in.Wake != nullptr && in.Wake->Valid()) {
        in.Installed = true;
        if (::pthread_create(&in.Thread, nullptr, &InterruptThread, nullptr) == 0) return true;
        in.Installed = false;
    }
    if (in.SignalFd >= 0) ::close(in.SignalFd);
    in.SignalFd = -1;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
}

// The main thread's end of the run: ends the interrupt thread and waits for it; later exit
// signals stay pending until the process has ended. Once an exit signal has been taken the
// interrupt thread ends the process instead (this never returns).
void StopExitHandler() {
    InterruptRecord& in = Interrupts();
    {
        Platform::StdMutexLock lock(GetLaunchState().Mutex);
        if (!in.Installed) return;
        if (in.Current != Phase::Running) {
            lock.Unlock();
            ParkForever();
        }
        in.Quit = true;
        Wake(in);
    }
    ::pthread_join(in.Thread, nullptr);
    in.Installed = false;
}

// Called by the main thread once the tool has ended and what it left has been removed, before it
// is reaped.
void ReportToolEnded() {
    InterruptRecord& in = Interrupts();
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
    in.ToolEnded = true;
    Wake(in);
}

// Called by the main thread once the tool has been reaped and its output has been relayed:
// returns when no exit signal has been taken, else never.
void ReportToolWaited() {
    InterruptRecord& in = Interrupts();
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
    in.ToolWaited = true;
    Wake(in);
    if (!InterruptTaken(in)) return;
    lock.Unlock();
    ParkForever();
}

void ParkForever() {
    for (;;) ::pause();
}

void ParkIfInterrupted() {
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
    if (!InterruptTaken(Interrupts())) return;
    lock.Unlock();
    ParkForever();
}

int SecondRequestSignal() { return Platform::ImmediateEndRequestSignal(); }

std::span<const int> ExitSignals() { return kExitSignals; }

std::shared_ptr<ChildProcess::Control> StartProcess(const ChildProcess::LaunchParameters& parameters) {
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
    InterruptRecord& in = Interrupts();
    if (InterruptTaken(in)) {
        // Interrupted before the tool started: it is not started any more.
        lock.Unlock();
        ParkForever();
    }
    GetLaunchState().Control = ChildProcess::Start(parameters);
    in.ToolStarted = true;
    return GetLaunchState().Control;
}

void StopProcess(LaunchState& state) {
    Platform::StdMutexLock lock(state.Mutex);
    if (state.Control) state.Control->Terminate();
}

void AwaitToolEnd(ChildProcess::Control& tool) {
    while (!tool.AwaitEnd(kThreadSignalCheckMs)) {
        Platform::StdMutexLock lock(GetLaunchState().Mutex);
        HandOnThreadSignals(Interrupts());
    }
}

void WriteOutput(const std::string& text) {
    const InterruptRecord& in = Interrupts();
    size_t done = 0;
    while (done < text.size()) {
        // The thread's own wait: the signal descriptor, polled by this thread, also reports
        // a signal pending for this thread alone.
        pollfd entries[2] = {{STDOUT_FILENO, POLLOUT, 0}, {in.Installed ? in.SignalFd : -1, POLLIN, 0}};
        if (Platform::Wait(entries,
                           Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never())) !=
            Platform::WaitResult::Ready)
            return;
        if (entries[1].revents != 0) ParkIfInterrupted();
        if (entries[0].revents == 0) continue;
        const ssize_t count =
            ::write(STDOUT_FILENO, text.data() + done, std::min(kOutputChunk, text.size() - done));
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) return;
        done += static_cast<size_t>(count);
    }
}

} // namespace Launcher
