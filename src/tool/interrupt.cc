#include "tool/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "logging/control.h"
#include "logging/logging.h"
#include "platform/deadline.h"
#include "platform/signal_thread.h"
#include "tool/credential_prompt.h"
#include "tool/speed_test.h"

namespace Tool {

namespace {

// How the tool stops, in one place.
//
// Phase (g_phase), moved by compare-and-swap, never under a lock:
//   Running  -> Stopping  the first SIGINT, SIGTERM or SIGHUP (the signal thread), or the tests'
//                         RequestStop: StopRequested() answers true from then on and the stop
//                         descriptor is made readable, so the run leaves at its next safe point
//                         through its own clean-up; the signal thread starts the grace time.
//   Stopping -> Reported  the run has ended by itself and says "Interrupted." (ReportInterrupted,
//                         on the main thread, through the logging library).
//   Stopping -> Forced    the signal thread's forced end: kStopGraceMs passed without the
//   Reported -> Forced    process ending, or a second signal came (the parent's repeat of a
//                         signal sent to the whole group is none, see ExpectsRepeatFromParent).
//                         Forced ends the process with kExitInterrupted; a main thread that gets
//                         to its report afterwards says nothing.
//   Running  -> Forced    the parent's request to end at once (RequestSignal) comes in any phase
//                         but Forced: the launcher sends it for every request after its first,
//                         also when its first never reached the tool.
// In any phase but Forced, InterruptHandler::Stop (the run is over) ends the signal thread; a
// signal after that stays pending until the process has ended.
// The forced end runs on the signal thread and never waits for the main thread: the main thread
// may sit in a write to an output nobody reads, holding that output's lock and the logging
// library's, or in a storage call that does not return. So the forced end logs nothing. It takes
// the clean-up record's mutex (held by the main thread only to change the record, never around
// a write or a call that can wait) to remove the registered folders and see whether the test
// file stays, puts back the terminal of an open password prompt, removes the logging control
// endpoint (unlink and rmdir), writes its lines straight
// to the descriptors (poll, then write; given up at a deadline) and ends the process with _exit.
// A watchdog thread ends the process at that deadline, should one of those writes block after
// all.
enum Phase : int { kRunning, kStopping, kReported, kForced };
std::atomic<int> g_phase{kRunning};

// How long the forced end may take for its lines once it has started.
constexpr int kLastLinesMs = 500;

// Ends the signal thread (sent to that thread alone by the process itself).
int QuitSignal() { return SIGRTMIN; }

// The parent's request to end at once, queued: real-time signals do not merge into one of the same
// number still pending, so a request sent right after another one is never lost. From any other
// sender it means nothing.
int RequestSignal() { return SIGRTMIN + 1; }

// What a forced end must undo itself. Never destroyed: the signal thread may use it while the
// process ends.
struct Cleanup {
    std::mutex Mutex;
    std::vector<std::string> Folders;
    int TestFiles = 0;
    int StopFd = -1;
};
Cleanup& State() {
    static Cleanup* cleanup = new Cleanup();
    return *cleanup;
}

// Moves Running to Stopping; false when a stop was asked for before.
bool BeginStop() {
    int expected = kRunning;
    return g_phase.compare_exchange_strong(expected, kStopping);
}

void WakeWaits() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    if (State().StopFd < 0) return;
    const uint64_t one = 1;
    // The eventfd does not block (EFD_NONBLOCK): a counter that is full is readable already.
    while (::write(State().StopFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void RemoveFolder(const std::string& path) {
    if (DIR* folder = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path + "/" + name).c_str());
        }
        ::closedir(folder);
    }
    ::rmdir(path.c_str());
}

// Writes `line` past every stream and lock of the process, while the reader takes it before
// `deadline`; what it does not take by then is dropped.
void WriteLineBounded(int fd, const std::string& line, const timespec& deadline) {
    Platform::WriteBounded(fd, line.data(), line.size(), deadline);
}

timespec g_watchdogDeadline{};

void* Watchdog(void*) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &g_watchdogDeadline, nullptr) == EINTR) {
    }
    ::_exit(kExitInterrupted);
}

// Ends the process at `deadline` whatever the calling thread is doing then; without a thread (the
// system refused it) the polls alone bound the writes.
void StartWatchdog(const timespec& deadline) {
    g_watchdogDeadline = deadline;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    ::pthread_create(&thread, &attributes, &Watchdog, nullptr);
    ::pthread_attr_destroy(&attributes);
}

// The forced end (see the description above): what the run's own clean-up would have done that
// can be done at once is done here, the lines are written as far as the outputs take them, and
// the process ends.
[[noreturn]] void EndNow(const char* reason) {
    const int previous = g_phase.exchange(kForced);
    const timespec deadline = Platform::MonotonicAfter(kLastLinesMs);
    StartWatchdog(deadline);
    // A prompt the main thread has not closed yet gets its terminal's echo back.
    RestorePromptTerminal();
    bool testFileLeft = false;
    {
        std::lock_guard<std::mutex> lock(State().Mutex);
        testFileLeft = State().TestFiles > 0;
        for (const std::string& folder : State().Folders) RemoveFolder(folder);
    }
    Logging::RemoveControlEndpoint();
    if (testFileLeft) {
        WriteLineBounded(STDERR_FILENO,
                         std::string(SpeedTest::kTestFileName) +
                             " could not be deleted from the cloud storage: " + reason + "\r\n",
                         deadline);
    }
    if (previous != kReported) WriteLineBounded(STDOUT_FILENO, "Interrupted.\r\n", deadline);
    ::_exit(kExitInterrupted);
}

bool IsFromParent(const siginfo_t& info) { return info.si_code == SI_USER && info.si_pid == ::getppid(); }

// A request to end at once that the parent sent (sigqueue, or kill).
bool IsParentsRequest(int signal, const siginfo_t& info) {
    return signal == RequestSignal() && (info.si_code == SI_QUEUE || info.si_code == SI_USER) &&
           info.si_pid == ::getppid();
}

// The parent may pass on the first signal: a process that signalled the whole process group
// reached the launcher too, which passes on what a process sent it, not knowing whether the tool
// had it as well. That one repeat is no second signal. A first signal from the parent itself (or
// from the terminal, which the launcher does not pass on) expects none: the parent's next signal
// is a second one.
bool ExpectsRepeatFromParent(const siginfo_t& first) {
    return first.si_code == SI_USER && !IsFromParent(first);
}

struct HandlerRecord {
    sigset_t Signals;
    pthread_t Thread{};
    bool Running = false;
};
HandlerRecord& Handler() {
    static HandlerRecord* record = new HandlerRecord();
    return *record;
}

// Set before the quit signal is sent to the thread.
std::atomic<bool> g_quit{false};

bool IsQuit(int signal, const siginfo_t& info) {
    return signal == QuitSignal() && info.si_pid == ::getpid() && g_quit.load();
}

void* SignalThread(void*) {
    const sigset_t& signals = Handler().Signals;
    siginfo_t first{};
    for (;;) {
        const int signal = ::sigwaitinfo(&signals, &first);
        if (signal < 0) continue; // interrupted (the set is valid: nothing else fails)
        if (IsQuit(signal, first)) return nullptr;
        if (IsParentsRequest(signal, first)) EndNow("the run was interrupted again");
        if (signal != QuitSignal() && signal != RequestSignal()) break;
    }
    bool repeatExpected = ExpectsRepeatFromParent(first);
    BeginStop();
    WakeWaits();
    const timespec deadline = Platform::MonotonicAfter(kStopGraceMs);
    for (;;) {
        const timespec left = Platform::TimeLeft(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) EndNow("the run did not stop in time");
        siginfo_t info{};
        const int signal = ::sigtimedwait(&signals, &info, &left);
        if (signal < 0) {
            if (errno == EAGAIN) EndNow("the run did not stop in time");
            continue;
        }
        if (IsQuit(signal, info)) return nullptr;
        if (IsParentsRequest(signal, info)) EndNow("the run was interrupted again");
        if (signal == QuitSignal() || signal == RequestSignal()) continue;
        if (repeatExpected && IsFromParent(info)) {
            repeatExpected = false;
            continue;
        }
        EndNow("the run was interrupted again");
    }
}

} // namespace

InterruptHandler::InterruptHandler() {
    HandlerRecord& handler = Handler();
    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) return;
    // The descriptor is in place before the thread starts: a signal that is already pending (or
    // comes at once) must find it, or its wake would be lost and a prompt would not end.
    {
        std::lock_guard<std::mutex> lock(State().Mutex);
        State().StopFd = stopFd;
    }
    // The stop signals, and the parent's request to end at once.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, RequestSignal()};
    if (Platform::StartSignalThread(signals, QuitSignal(), &SignalThread, handler.Signals, handler.Thread) !=
        0) {
        std::lock_guard<std::mutex> lock(State().Mutex);
        State().StopFd = -1;
        ::close(stopFd);
        return;
    }
    handler.Running = true;
}

InterruptHandler::~InterruptHandler() { Stop(); }

void InterruptHandler::Stop() {
    HandlerRecord& handler = Handler();
    if (!handler.Running) return;
    handler.Running = false;
    g_quit.store(true);
    ::pthread_kill(handler.Thread, QuitSignal());
    // A forced end under way never returns: the process ends there.
    ::pthread_join(handler.Thread, nullptr);
    std::lock_guard<std::mutex> lock(State().Mutex);
    ::close(State().StopFd);
    State().StopFd = -1;
}

bool StopRequested() { return g_phase.load() != kRunning; }

void ThrowIfStopRequested() {
    if (StopRequested()) throw RunInterrupted();
}

int StopDescriptor() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    return State().StopFd;
}

void ReportInterrupted() {
    // Said once: not after a forced end, which has said it (or could not) and is ending the process.
    int expected = kStopping;
    if (!g_phase.compare_exchange_strong(expected, kReported)) return;
    Logging::Print(LOG_LOCATION, 2, "Interrupted.");
}

StopCleanupFolder::StopCleanupFolder(std::string path) : m_path(std::move(path)) {
    std::lock_guard<std::mutex> lock(State().Mutex);
    State().Folders.push_back(m_path);
}

StopCleanupFolder::~StopCleanupFolder() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    std::vector<std::string>& folders = State().Folders;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (*it == m_path) {
            folders.erase(it);
            break;
        }
    }
}

StopCleanupTestFile::StopCleanupTestFile() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    ++State().TestFiles;
}

StopCleanupTestFile::~StopCleanupTestFile() { Deleted(); }

void StopCleanupTestFile::Deleted() {
    std::lock_guard<std::mutex> lock(State().Mutex);
    if (m_present) --State().TestFiles;
    m_present = false;
}

namespace Testing {
void RequestStop() {
    BeginStop();
    WakeWaits();
}
void ResetStop() {
    g_phase.store(kRunning);
    std::lock_guard<std::mutex> lock(State().Mutex);
    uint64_t count = 0;
    if (State().StopFd >= 0) (void)!::read(State().StopFd, &count, sizeof count);
}
} // namespace Testing

} // namespace Tool
