#include "launcher/interrupts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>
#include <optional>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "launcher/output_gate.h"
#include "launcher/unpacked_folder.h"
#include "platform/exit_signals.h"
#include "platform/process_end.h"
#include "platform/wait.h"

namespace Launcher {
namespace {

// One thread, the interrupt thread (the platform's exit-signal thread), owns it: it alone takes
// the exit signals (blocked in every thread of the launcher) and moves the phase; for each signal it
// runs the console control handler (ConsoleCtrlHandler); one sent to the main thread alone, which
// the signal descriptor cannot read, the main thread hands on to that thread where it looks, and
// the interrupt thread has it handed on wherever the main thread waits (HandOnThreadSignals,
// TakeMainThreadSignals). The main thread owns the tool's life: it
// starts the tool, waits for its end, removes what a killed tool left and reaps it, and reports
// each of these steps. Both do so under the launch state's mutex, and the interrupt thread moves
// the phase for a signal only under it, while the signal counts as pending from its read until
// then (ExitSignalThread::Pending): whenever the main thread looks, an exit signal is either still
// pending or already in the phase. Neither holds the mutex (nor the unpacked folder's) across a
// write to the launcher's output.
//
//   Running   No exit signal taken: the main thread unpacks, runs the tool and reports.
//             An exit signal -> Stopping, the tool given kToolStopGraceMs. The signal is passed
//             on to the tool when a process sent it (a signal of the terminal reached the tool by
//             itself), SIGQUIT as SIGTERM (the tool keeps its default action for SIGQUIT).
//             The main thread's end of the run -> the interrupt thread ends.
//   Stopping  A new action of the user (Platform::StopRequestRepeats: not the same signal again
//             within a moment, as a time-out tool's signal to its group after the one to the
//             launcher, and never a hang-up, which the shell and the system both send) -> Forcing,
//             the tool's time cut to kToolForcedStopMs: the tool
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
// The round of the main thread's wait for the tool: nothing is looked at between two rounds.
constexpr int kToolWaitRoundMs = 24 * 60 * 60 * 1000;
enum class Phase { Running, Stopping, Forcing };

// The protocol's state: the fields after Thread are guarded by the launch state's mutex.
struct InterruptRecord {
    bool Installed = false; // set before the thread starts, cleared after it has been joined
    // The main thread's word to the interrupt thread: signalled when it changed a field below,
    // reset by the interrupt thread before it looks at them.
    Platform::PollableEvent* Wake = nullptr;
    Platform::ExitSignalThread* Thread = nullptr;

    Phase Current GUARDED_BY(GetLaunchState().Mutex) = Phase::Running;
    // Which of the exit signals taken are new actions of the user.
    Platform::StopRequestRepeats Repeats GUARDED_BY(GetLaunchState().Mutex);
    Platform::Deadline Deadline GUARDED_BY(GetLaunchState().Mutex) = Platform::Deadline::Never();
    bool ToolStarted GUARDED_BY(GetLaunchState().Mutex) = false;
    // The tool has ended and what it left is removed; not reaped yet.
    bool ToolEnded GUARDED_BY(GetLaunchState().Mutex) = false;
    // The tool has been reaped and the relay has passed on all its output.
    bool ToolWaited GUARDED_BY(GetLaunchState().Mutex) = false;
};
InterruptRecord& Interrupts() {
    // Never destroyed: the interrupt thread may use it while the process ends.
    static InterruptRecord* record = new InterruptRecord();
    return *record;
}

// An exit signal sent to the main thread alone (tgkill, pthread_kill) waits for that thread, where
// the interrupt thread's signal descriptor never sees it. The main thread hands each exit signal
// pending for it on to the interrupt thread as it came (the sender's code and id), and one pending
// for the process goes on as it was. Under the mutex, from the main thread. (One sent to another
// thread alone the interrupt thread finds and has that thread hand on.)
void HandOnThreadSignals(const InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    if (in.Installed) in.Thread->HandOnThreadSignals();
}

// An exit signal has been taken, or waits to be; under the mutex, from the main thread.
bool InterruptTaken(const InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    if (!in.Installed) return false;
    if (in.Current != Phase::Running) return true;
    HandOnThreadSignals(in);
    return in.Thread->Pending();
}

void Wake(const InterruptRecord& in) {
    if (in.Wake != nullptr) in.Wake->Signal();
}

// The console control handler: one exit signal taken, the phase moved on; under the mutex.
void ConsoleCtrlHandler(InterruptRecord& in, const Platform::ExitSignal& signal)
    REQUIRES(GetLaunchState().Mutex) {
    const bool toolRuns = GetLaunchState().Control && !in.ToolEnded;
    const Platform::StopRequestRepeats::Verdict verdict = in.Repeats.Take(signal, Platform::MonotonicNow());
    if (in.Current == Phase::Stopping && verdict != Platform::StopRequestRepeats::Verdict::NewAction) return;
    switch (in.Current) {
    case Phase::Running: {
        in.Current = Phase::Stopping;
        in.Deadline = Platform::Deadline::After(kToolStopGraceMs);
        // A signal that a process sent (kill, a service manager, a group's signal), not one of the
        // terminal, which reaches the tool in the same process group by itself.
        const int passed = signal.Number == SIGQUIT ? SIGTERM : signal.Number;
        if (toolRuns && signal.SentByProcess()) GetLaunchState().Control->SendSignal(passed);
        break;
    }
    case Phase::Stopping: {
        in.Current = Phase::Forcing;
        in.Deadline = in.Deadline.Earliest(Platform::Deadline::After(kToolForcedStopMs));
        if (toolRuns) GetLaunchState().Control->QueueSignal(SecondRequestSignal(), kSecondRequestValue);
        break;
    }
    case Phase::Forcing: break;
    }
}

// Sleeps without the lock until the main thread's word may have come, at most until `deadline`;
// takes the lock again and consumes the word. The caller's guard holds the lock again on return.
void Await(InterruptRecord& in, const Platform::Deadline& deadline) REQUIRES(GetLaunchState().Mutex) {
    GetLaunchState().Mutex.Unlock();
    // Only the word or the time ends it: the launcher has no stop of its own.
    Platform::WaitFor(in.Wake->Descriptor(), POLLIN,
                      Platform::WaitBounds(Platform::NeverSignalled(), deadline));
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
        Await(in, deadline);
    }
}

// The line saying the run was interrupted, the launcher's last: the outputs are closed first.
// Given up when the reader takes nothing within a second.
void PrintInterrupted() {
    static const char kLine[] = "The check was interrupted.\n";
    const Platform::Deadline deadline = Platform::Deadline::After(1000);
    CloseOutputs(deadline);
    Platform::WriteBounded(STDOUT_FILENO, kLine, sizeof kLine - 1, deadline);
}

// The end of an interrupted run, on the interrupt thread (Ending): the tool is ended if it still
// runs and awaited, its last output relayed, the folder removed, and the process ends.
[[noreturn]] void EndInterruptedRun(InterruptRecord& in) {
    Platform::StdMutexLock lock(GetLaunchState().Mutex);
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

// When the interrupt thread looks next (the tool's time), or nothing when the run ends now; under
// the mutex.
std::optional<Platform::Deadline> NextLook(const InterruptRecord& in) REQUIRES(GetLaunchState().Mutex) {
    if (in.Current == Phase::Running) return Platform::Deadline::Never();
    if (!in.ToolStarted || in.ToolEnded || in.Deadline.Passed()) return std::nullopt;
    return in.Deadline;
}

// The interrupt thread's calls: a signal taken, the main thread's word, the tool's time up.
class InterruptThread final : public Platform::ExitSignalHandler {
public:
    Platform::Deadline OnSignal(const Platform::ExitSignal& signal) override {
        return Look([&]() REQUIRES(GetLaunchState().Mutex) { ConsoleCtrlHandler(Interrupts(), signal); });
    }
    Platform::Deadline OnEvent() override {
        return Look([&]() REQUIRES(GetLaunchState().Mutex) { Interrupts().Wake->Reset(); });
    }
    Platform::Deadline OnDeadline() override {
        return Look([]() {});
    }

private:
    template <typename Step>
    Platform::Deadline Look(Step step) {
        InterruptRecord& in = Interrupts();
        {
            Platform::StdMutexLock lock(GetLaunchState().Mutex);
            step();
            if (const std::optional<Platform::Deadline> next = NextLook(in)) return *next;
        }
        EndInterruptedRun(in);
    }
};

} // namespace

bool InstallExitHandler() {
    InterruptRecord& in = Interrupts();
    // Never destroyed, like the record: the interrupt thread may use them while the process ends.
    static InterruptThread* handler = new (std::nothrow) InterruptThread();
    if (in.Wake == nullptr) in.Wake = new (std::nothrow) Platform::PollableEvent();
    if (in.Thread == nullptr) in.Thread = new (std::nothrow) Platform::ExitSignalThread();
    if (handler == nullptr || in.Wake == nullptr || !in.Wake->Valid() || in.Thread == nullptr) return false;
    // Blocked here before any other thread exists: every thread of the launcher inherits it.
    in.Installed = true;
    // An exit signal sent to the main thread alone, while it waits for the tool or for its output,
    // is handed on as one sent to any other thread.
    in.Thread->TakeMainThreadSignals();
    if (in.Thread->Start(kExitSignals, {}, *handler, in.Wake) == 0) return true;
    in.Installed = false;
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
    }
    in.Thread->Stop();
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
    // An exit signal sent to this thread alone meanwhile is handed on by the interrupt thread's
    // look (TakeMainThreadSignals), whose signal interrupts the wait and lets it go on. A poll of
    // the tool's process descriptor (a wait with a time, which only a day ends), not a bare
    // waitid: the hand-on signal's handler runs in a poll at once also where a runtime (a thread
    // sanitizer) holds a signal back until the thread leaves a call it does not count as a wait.
    while (!tool.AwaitEnd(kToolWaitRoundMs)) {
    }
}

void WriteOutput(const std::string& text) {
    const InterruptRecord& in = Interrupts();
    size_t done = 0;
    while (done < text.size()) {
        // The thread's own wait: the signal descriptor, polled by this thread, also reports
        // a signal pending for this thread alone.
        pollfd entries[2] = {{STDOUT_FILENO, POLLOUT, 0},
                             {in.Installed ? in.Thread->Descriptor() : -1, POLLIN, 0}};
        if (Platform::Wait(entries,
                           Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never())) !=
            Platform::WaitResult::Ready)
            return;
        if (entries[1].revents != 0) ParkIfInterrupted();
        if (entries[0].revents == 0) continue;
        const std::optional<ssize_t> count =
            WriteOutputChunk(STDOUT_FILENO, text.data() + done, text.size() - done);
        // Closed: the interrupt thread writes the last line and ends the run.
        if (!count) ParkForever();
        if (*count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (*count <= 0) return;
        done += static_cast<size_t>(*count);
    }
}

} // namespace Launcher
