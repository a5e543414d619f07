#include "tool/interrupt.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/thread/stop_request.h"
#include "logging/control.h"
#include "logging/line_head.h"
#include "logging/log_api.h"
#include "logging/logging.h"
#include "platform/exit_signals.h"
#include "platform/platform_thread.h"
#include "platform/process_end.h"
#include "platform/std_mutex.h"
#include "platform/wait.h"
#include "platform/writer_gate.h"
#include "tool/prompt_terminal.h"

namespace Tool {

namespace {

// How the tool stops, in one place.
//
// The stop itself is the process's stop request (core/thread/stop_request.h): the first SIGINT,
// SIGTERM or SIGHUP (the signal thread), or the tests' RequestStop, asks for it, so IsStopRequested()
// answers true from then on and every wait that watches its descriptor (a prompt, a name lookup, a
// connect, a transfer) ends at once; the run leaves at its next safe point through its own
// clean-up, and the signal thread starts the grace time.
//
// How the run ends once stopping (g_phase), moved by compare-and-swap, never under a lock:
//   Open     -> Reported  the run has ended by itself and says "Interrupted." (ReportInterrupted,
//                         on the main thread, through the logging library), once a stop was asked.
//   Open     -> Forced    the signal thread's forced end: kStopGraceMs passed without the
//   Reported -> Forced    process ending, or a new action of the user came (one more copy of the
//                         same request is none: the same signal within a moment, a hang-up, the
//                         parent's repeat of a signal sent to the whole group; see StopSignals),
//                         or the parent's request to end at once (RequestSignal), which comes in
//                         any phase but Forced: the launcher sends it for every request after its
//                         first, also when its first never reached the tool. Forced asks for the
//                         stop too and ends the process with kExitInterrupted; a main thread that
//                         gets to its report afterwards says nothing.
// In any phase but Forced, InterruptHandler::Stop (the run is over) ends the signal thread; a
// signal after that stays pending until the process has ended.
// The forced end runs on the signal thread and never waits for the main thread: the main thread
// may sit in a write to an output nobody reads, holding that output's lock and the logging
// library's, or in a storage call that does not return. So the forced end logs nothing through the
// logging library. It puts back the terminal of an open password prompt (and closes the prompt for
// good, see prompt_terminal.h), takes the clean-up record's mutex (held by the main thread only to
// change the record, never around a write or a call that can wait) to remove the registered
// folders and copy the lines of the test files left on the storage, and removes the logging control
// endpoint (unlink and rmdir). Then it names each test file left where the user looks: appended to
// the event log by a write of its own (past the logging writer and its lock), on standard output
// (the console, and all a launcher shows of the tool), and on standard error when that is another
// file; "Interrupted." follows on standard output. The outputs are written straight to their
// descriptors (poll, then write; given up at a deadline), as their last lines: the descriptors the
// run writes to (standard output and standard error, also when both are one file) are pointed at
// the null device first (after a progress write under way has ended), and the process ends
// (ExitNow). A watchdog thread ends the process at that deadline, should one of those writes block
// after all.
enum Phase : int { kOpen, kReported, kForced };
std::atomic<int> g_phase{kOpen};

// Whether standard output stands in the middle of a line (the speed test's progress marks): the
// forced end then ends that line before its own.
std::atomic<bool> g_stdoutMidLine{false};
// The progress writes to standard output (WriteStdoutProgress) pass this gate. The forced end
// closes it, so that none starts any more, and waits out those under way before it reads
// g_stdoutMidLine. The main thread may write while the process ends; the gate, made at compile
// time, has nothing to destroy.
constinit Platform::WriterGate g_progressGate;
// How long the forced end waits for a progress write under way (one blocked in a write nobody
// reads never ends): as long as standard output's own time, which a write behind it would not get
// more of either.
constexpr int kProgressWriteMs = 300;

// How long the forced end's writes to the outputs may take once they start, and the part of it that
// standard output may take (the rest is standard error's, which an unread output leaves untouched).
constexpr int kLastLinesMs = 500;

// The line that ends an interrupted run, with the line end of the event log and the console.
constexpr char kInterruptedLine[] = "Interrupted.\r\n";
constexpr int kStdoutMs = 300;

// The parent's request to end at once (the number both programs take from one place). From any
// other sender it means nothing.
int RequestSignal() { return Platform::ImmediateEndRequestSignal(); }

// What a forced end must undo itself. Never destroyed: the signal thread may use it while the
// process ends.
struct Cleanup {
    Platform::StdMutex Mutex;
    // The registered folders: each a folder's name in its parent, open.
    struct Folder {
        int Parent;
        std::string Name;
    };
    std::vector<Folder> Folders GUARDED_BY(Mutex);
    // Each test file on the storage: its line up to its reason, and whether the storage was asked
    // to delete it.
    struct TestFile {
        std::string Line;
        bool Deleting = false;
        // The step of the clean-up that waits on the storage, empty for none.
        std::string Waiting;
    };
    std::vector<TestFile> TestFiles GUARDED_BY(Mutex);
    // The event log, the output flags of its lines, and the offset of the local time zone from UTC
    // in seconds.
    std::string EventLog GUARDED_BY(Mutex);
    uint32_t EventLogFlags GUARDED_BY(Mutex) = 0;
    long ZoneOffset GUARDED_BY(Mutex) = 0;
};
Cleanup& State() {
    static Cleanup* cleanup = new Cleanup();
    return *cleanup;
}

// The lines on the test files left, each with `reason`.
std::vector<std::string> LeftLinesLocked(const char* reason) REQUIRES(State().Mutex) {
    std::vector<std::string> lines;
    for (const Cleanup::TestFile& file : State().TestFiles)
        lines.push_back(file.Line + reason +
                        (file.Waiting.empty() ? "" : "; the clean-up was waiting for " + file.Waiting) +
                        (file.Deleting ? "; its deletion was under way and may have completed" : "") +
                        "\r\n");
    return lines;
}

// The run's temporary folders as a crash removes them: a fixed table that a fatal signal's handler
// reads without a lock or an allocation. A slot's folder is written while it is kWriting; the
// handler reads it only after taking the slot from kReady to kRemoving, which no other state
// follows: a slot freed and filled again by another thread meanwhile is never read half-written,
// and one the handler took is never written again.
enum CrashSlotState : int { kFree, kWriting, kReady, kRemoving };
struct CrashFolder {
    std::atomic<int> State{kFree};
    int Parent = -1; // the folder's parent, open
    char Name[NAME_MAX + 1];
};
CrashFolder g_crashFolders[8];
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_crashPrevious[sizeof kCrashSignals / sizeof kCrashSignals[0]];
std::atomic<bool> g_crashHandlerSet{false};
// The logging library's control endpoint of this process and its folder, as RemoveControlEndpoint
// removes them (empty when the path did not fit).
char g_crashEndpoint[4096];
char g_crashEndpointFolder[4096];

// Copies `text` into `to` when it fits with its end; otherwise leaves `to` empty.
template <size_t N>
void CopyForHandler(char (&to)[N], const std::string& text) {
    to[0] = '\0';
    if (text.size() < N) std::memcpy(to, text.c_str(), text.size() + 1);
}

// Removes the files directly in the folder `name` of the folder `parent` (open), and then the
// folder, from the parent's descriptor and never through a link: where a link has taken the
// folder's place, neither the link nor what it points to is touched. Async-signal-safe calls only.
void RemoveFolderAt(int parent, const char* name) {
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    alignas(8) char entries[4096];
    for (;;) {
        const long length = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
        if (length <= 0) break;
        for (long at = 0; at < length;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short record = 0;
            std::memcpy(&record, entries + at + 16, sizeof record);
            const char* entry = entries + at + 19;
            if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) ::unlinkat(folder, entry, 0);
            if (record == 0) break;
            at += record;
        }
    }
    ::close(folder);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Whether the fault `info` reports comes back by itself once its handler returns: the kernel raised
// it for the instruction that faulted, which runs again. A memory failure reported ahead of any use
// (BUS_MCEERR_AO), an asynchronous tag check fault (SEGV_MTEAERR, reported at some later entry into
// the kernel) and a signal sent by a process (si_code 0 or below, or SI_KERNEL) do not.
bool FaultComesBack(int signalNumber, const siginfo_t* info) {
    if (info == nullptr) return false;
    const int code = info->si_code;
    switch (signalNumber) {
    case SIGSEGV:
#ifdef SEGV_MTEAERR
        if (code == SEGV_MTEAERR) return false;
#else
        // The asynchronous tag check fault's number, where the headers are older than it.
        if (code == 8) return false;
#endif
        return code > 0 && code != SI_KERNEL;
    case SIGBUS:
        return code == BUS_ADRALN || code == BUS_ADRERR || code == BUS_OBJERR || code == BUS_MCEERR_AR;
    case SIGILL:
    case SIGFPE: return code > 0 && code != SI_KERNEL;
    default: return false;
    }
}

// Raises `signalNumber` again on this thread, with the information it came with where the kernel
// takes it back (a thread may queue any kind of signal to itself), so that the handler before this
// one reports what happened; raise's own information otherwise. The signal is blocked while its
// handler runs, and taken as the handler returns.
void RaiseAgain(int signalNumber, const siginfo_t* info) {
    if (info != nullptr) {
        siginfo_t again = *info;
        if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), signalNumber, &again) == 0)
            return;
    }
    ::raise(signalNumber);
}

// A fatal signal: the run's temporary folders are removed, then the signal goes on to what handled
// it before (the storage runtime's report, or the default action). A fault of the processor that
// the faulting instruction raises again (see FaultComesBack) comes back as this handler returns:
// the instruction runs again, and the handler before this one sees the fault itself, with its
// address and kind. Any other (abort's SIGABRT, a kill, a memory failure reported ahead) is raised
// again, and taken as this handler returns; returning alone would let the run go on without its
// folders.
void OnCrashSignal(int signalNumber, siginfo_t* info, void*) {
    const int savedErrno = errno;
    for (CrashFolder& folder : g_crashFolders) {
        int expected = kReady;
        if (folder.State.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire))
            RemoveFolderAt(folder.Parent, folder.Name);
    }
    // The control endpoint, and its folder when no other process's endpoint is left in it.
    if (g_crashEndpoint[0] != '\0') ::unlink(g_crashEndpoint);
    if (g_crashEndpointFolder[0] != '\0') ::rmdir(g_crashEndpointFolder);
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
        if (kCrashSignals[i] != signalNumber) continue;
        struct sigaction previous = g_crashPrevious[i];
        // An ignored fault would come back at once: it ends the process instead.
        if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
        ::sigaction(signalNumber, &previous, nullptr);
    }
    if (!FaultComesBack(signalNumber, info)) RaiseAgain(signalNumber, info);
    errno = savedErrno;
}

// Sets the crash handler once, over whatever handled the fatal signals until then (kept to pass
// the signal on to).
void SetCrashHandler() {
    bool expected = false;
    if (!g_crashHandlerSet.compare_exchange_strong(expected, true)) return;
    try {
        const std::string endpoint = Logging::MakePipeName(static_cast<uint32_t>(::getpid()));
        CopyForHandler(g_crashEndpoint, endpoint);
        CopyForHandler(g_crashEndpointFolder, endpoint.substr(0, endpoint.rfind('/')));
    } catch (...) {
        // No memory for the path: a crash leaves the endpoint, as before.
    }
    struct sigaction action {};
    action.sa_sigaction = OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
        ::sigaction(kCrashSignals[i], &action, &g_crashPrevious[i]);
}

void AddCrashFolder(int parent, const std::string& name) {
    if (name.size() >= sizeof g_crashFolders[0].Name) return;
    for (CrashFolder& folder : g_crashFolders) {
        int expected = kFree;
        if (!folder.State.compare_exchange_strong(expected, kWriting)) continue;
        folder.Parent = parent;
        std::memcpy(folder.Name, name.c_str(), name.size() + 1);
        folder.State.store(kReady, std::memory_order_release);
        SetCrashHandler();
        return;
    }
}

// Takes the folder of the parent `parent` out of the table; false when a crash has taken it (its
// handler may still use the parent's descriptor).
bool RemoveCrashFolder(int parent) {
    for (CrashFolder& folder : g_crashFolders) {
        // A slot a crash on another thread has taken (kRemoving) is still this parent's: its
        // handler removes the folder through the descriptor, which must stay open.
        const int state = folder.State.load(std::memory_order_acquire);
        if ((state == kReady || state == kRemoving) && folder.Parent == parent) {
            int expected = kReady;
            return folder.State.compare_exchange_strong(expected, kFree, std::memory_order_release);
        }
    }
    return true;
}

// Writes `text` past every stream and lock of the process, while the reader takes it before
// `deadline`; what it does not take by then is dropped.
void WriteBounded(int fd, const std::string& text, const Platform::Deadline& deadline) {
    if (!text.empty()) Platform::WriteBounded(fd, text.data(), text.size(), deadline);
}

// Hands back a descriptor of output `fd`'s file for the forced end's own lines, and points `fd`
// itself at the null device: what the run still writes after the forced end's lines (the main
// thread goes on until the process ends) goes nowhere. A write already under way finishes where it
// began. Without a descriptor to spare, `fd` itself is answered and stays as it is.
int TakeOverOutput(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return fd;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, fd);
        ::close(null);
    }
    return own;
}

// True when both descriptors are the same file (a terminal both outputs go to).
bool SameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Appends `lines` to the event log in one write, past the logging writer (which may be stuck with
// its lock held) and its lock on the file: the log is opened for appending, so the lines land at
// its end, after every record already written. Each line gets the head the log's own lines have,
// made by the logging library's lock-free formatter, at `level`. Only a log the logging library
// would take: an existing one (none is made here), never through a link, never a pipe (another
// process reads it) nor another user's file (left in a shared folder, that user reads it).
struct LogLine {
    int32_t Level;
    std::string Text; // with its line end
};
void AppendToEventLog(const std::string& path, uint32_t flags, long zoneOffset,
                      const std::vector<LogLine>& lines) {
    if (path.empty() || lines.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())) {
        ::close(fd);
        return;
    }
    std::string text;
    const Logging::LineHeadSource source = Logging::LineHeadNow(zoneOffset);
    for (const LogLine& line : lines) {
        char head[Logging::kLineHeadMax];
        text.append(head, Logging::FormatLineHead(head, flags, line.Level, 0, source));
        text += line.Text;
    }
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Ends the process with kExitInterrupted at once, running nothing of it (a stream's lock the main
// thread holds in a write nobody reads is never waited for).
[[noreturn]] void ExitNow() { Platform::ExitProcessNow(kExitInterrupted); }

// The watchdog's deadline: written once, before its thread starts.
Platform::Deadline g_watchdogDeadline = Platform::Deadline::Never();

void Watchdog(void*) {
    Platform::SleepUntil(g_watchdogDeadline);
    ExitNow();
}

// Ends the process at `deadline` whatever the calling thread is doing then; without a thread (the
// system refused it) the polls alone bound the writes.
void StartWatchdog(const Platform::Deadline& deadline) {
    g_watchdogDeadline = deadline;
    Platform::StartThread(&Watchdog, nullptr);
}

// The forced end (see the description above): what the run's own clean-up would have done that
// can be done at once is done here, the lines are written as far as the outputs take them, and
// the process ends.
[[noreturn]] void EndNow(const char* reason) {
    const int previous = g_phase.exchange(kForced);
    Common::RequestStop();
    // This ending's lines are the last of the outputs: a progress write under way ends first
    // (within its own time), so where standard output's line stands is known (none starts any
    // more), and what the run writes from here on goes to the null device.
    g_progressGate.Close(Platform::Deadline::After(kProgressWriteMs));
    // Both outputs, also when they are one file (a terminal, "2>&1", the launcher's one pipe): the
    // run writes to each (its warnings go to standard error), and either would land after these
    // lines.
    const bool oneFile = SameFile(STDOUT_FILENO, STDERR_FILENO);
    const int out = TakeOverOutput(STDOUT_FILENO);
    const int err = TakeOverOutput(STDERR_FILENO);
    // A prompt the main thread has not closed yet gets its terminal's echo back, and none opens.
    PromptTerminal::RestoreForEnd(Platform::Deadline::After(kLastLinesMs));
    std::vector<std::string> left;
    std::string eventLog;
    uint32_t eventLogFlags = 0;
    long zoneOffset = 0;
    {
        Platform::StdMutexLock lock(State().Mutex);
        left = LeftLinesLocked(reason);
        eventLog = State().EventLog;
        eventLogFlags = State().EventLogFlags;
        zoneOffset = State().ZoneOffset;
        for (const Cleanup::Folder& folder : State().Folders)
            RemoveFolderAt(folder.Parent, folder.Name.c_str());
    }
    Logging::RemoveControlEndpoint();
    // The run's own "Interrupted." was not said (or not through the library): this ending says it,
    // at the level the run says it.
    const bool sayInterrupted = previous != kReported;
    std::vector<LogLine> logLines;
    for (const std::string& line : left) logLines.push_back({WARNING, line});
    if (sayInterrupted) logLines.push_back({INFORMATION, kInterruptedLine});
    AppendToEventLog(eventLog, eventLogFlags, zoneOffset, logLines);
    // Only the outputs can block for good (a reader that stopped reading): their time, and the
    // watchdog's, starts here, so the local steps above, however slowly a busy machine runs them,
    // never cost the event log its lines.
    const Platform::Deadline deadline = Platform::Deadline::After(kLastLinesMs);
    const Platform::Deadline stdoutDeadline = Platform::Deadline::After(kStdoutMs);
    StartWatchdog(deadline);
    std::string named;
    for (const std::string& line : left) named += line;
    const std::string shown = named + (sayInterrupted ? kInterruptedLine : "");
    WriteBounded(out, (g_stdoutMidLine.load() && !shown.empty() ? "\r\n" : "") + shown, stdoutDeadline);
    if (!oneFile) WriteBounded(err, named, deadline);
    ExitNow();
}

bool IsFromParent(const Platform::ExitSignal& signal) {
    return signal.Code == SI_USER && signal.SenderPid == ::getppid();
}

// A request to end at once that the parent sent (sigqueue, or kill).
bool IsParentsRequest(const Platform::ExitSignal& signal) {
    return signal.Number == RequestSignal() && (signal.Code == SI_QUEUE || signal.Code == SI_USER) &&
           signal.SenderPid == ::getppid();
}

// The parent may pass on the first signal: a process that signalled the whole process group
// reached the launcher too, which passes on what a process sent it, not knowing whether the tool
// had it as well. That one repeat is no new request, however late it comes. A first signal from
// the parent itself (or from the terminal, which the launcher does not pass on) expects none.
bool ExpectsRepeatFromParent(const Platform::ExitSignal& first) {
    return first.Code == SI_USER && !IsFromParent(first);
}

// The tool's side of the signal thread: the first stop signal asks for the stop and starts the
// grace time; a new action of the user (Platform::StopRequestRepeats: not one more copy of the
// same request, never a hang-up), the parent's request, or the end of the grace time is the
// forced end. A request to end at once from anybody but the parent is ignored.
class StopSignals final : public Platform::ExitSignalHandler {
public:
    Platform::Deadline OnSignal(const Platform::ExitSignal& signal) override {
        if (IsParentsRequest(signal)) EndNow("the run was interrupted again");
        if (signal.Number == RequestSignal()) return m_deadline;
        switch (m_repeats.Take(signal, Platform::MonotonicNow())) {
        case Platform::StopRequestRepeats::Verdict::First:
            m_repeatExpected = ExpectsRepeatFromParent(signal);
            Common::RequestStop();
            m_deadline = Platform::Deadline::After(kStopGraceMs);
            return m_deadline;
        case Platform::StopRequestRepeats::Verdict::SameRequest:
            if (IsFromParent(signal)) m_repeatExpected = false;
            return m_deadline;
        case Platform::StopRequestRepeats::Verdict::NewAction: break;
        }
        if (m_repeatExpected && IsFromParent(signal)) {
            m_repeatExpected = false;
            return m_deadline;
        }
        EndNow("the run was interrupted again");
    }
    Platform::Deadline OnDeadline() override { EndNow("the run did not stop in time"); }

private:
    // Only the signal thread uses these.
    Platform::StopRequestRepeats m_repeats;
    bool m_repeatExpected = false;
    Platform::Deadline m_deadline = Platform::Deadline::Never();
};

// The signal thread and its handler. Never destroyed: the thread may end the process while the
// main thread leaves.
struct HandlerRecord {
    Platform::ExitSignalThread* Thread = nullptr;
    StopSignals Signals;
};
HandlerRecord& Handler() {
    static HandlerRecord* record = new HandlerRecord();
    return *record;
}

} // namespace

InterruptHandler::InterruptHandler() {
    HandlerRecord& handler = Handler();
    if (handler.Thread != nullptr && handler.Thread->Running()) return;
    // The stop's descriptor is in place before the thread starts: a signal that is already pending
    // (or comes at once) must find it, or its wake would be lost and a prompt would not end.
    if (Common::StopRequestDescriptor() < 0) return;
    // An earlier handler's thread has ended (Stop): a new one takes its place.
    delete handler.Thread;
    handler.Thread = new (std::nothrow) Platform::ExitSignalThread();
    if (handler.Thread == nullptr) return;
    // The stop signals, and the parent's request to end at once: that one is taken also when the
    // tool was started with it ignored (it is not a signal a user ignores, as with nohup).
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const int requests[] = {RequestSignal()};
    // Also a stop signal sent to the main thread alone (tgkill), as one sent to the process.
    handler.Thread->TakeMainThreadSignals();
    handler.Thread->Start(signals, requests, handler.Signals);
}

InterruptHandler::~InterruptHandler() { Stop(); }

void InterruptHandler::Stop() {
    // A forced end under way never returns: the process ends there.
    if (Platform::ExitSignalThread* thread = Handler().Thread) thread->Stop();
}

void ReportInterrupted() {
    // Said once, and only by a run asked to stop: not after a forced end, which has said it (or
    // could not) and is ending the process.
    if (!Common::IsStopRequested()) return;
    int expected = kOpen;
    if (!g_phase.compare_exchange_strong(expected, kReported)) return;
    Logging::Print(LOG_LOCATION, 2, "Interrupted.");
}

StopCleanupFolder::StopCleanupFolder(const std::string& path) {
    // The parent is opened now: the folder is removed from it later, whatever becomes of the path.
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return;
    m_parent = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_parent < 0) return;
    Platform::StdMutexLock lock(State().Mutex);
    State().Folders.push_back({m_parent, name});
    AddCrashFolder(m_parent, name);
}

StopCleanupFolder::~StopCleanupFolder() {
    if (m_parent < 0) return;
    Platform::StdMutexLock lock(State().Mutex);
    const bool released = RemoveCrashFolder(m_parent);
    std::vector<Cleanup::Folder>& folders = State().Folders;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (it->Parent == m_parent) {
            folders.erase(it);
            break;
        }
    }
    // A crash under way removes the folder through it: the process ends with it open.
    if (released) ::close(m_parent);
}

StopCleanupTestFile::StopCleanupTestFile(std::string leftLine) : m_line(std::move(leftLine)) {
    Platform::StdMutexLock lock(State().Mutex);
    State().TestFiles.push_back({m_line});
}

StopCleanupTestFile::~StopCleanupTestFile() { Deleted(); }

void StopCleanupTestFile::Deleting() {
    Platform::StdMutexLock lock(State().Mutex);
    if (!m_present) return;
    for (Cleanup::TestFile& file : State().TestFiles) {
        if (file.Line == m_line) {
            file.Deleting = true;
            break;
        }
    }
}

void StopCleanupTestFile::Waiting(std::string step) {
    Platform::StdMutexLock lock(State().Mutex);
    if (!m_present) return;
    for (Cleanup::TestFile& file : State().TestFiles) {
        if (file.Line == m_line) {
            file.Waiting = std::move(step);
            break;
        }
    }
}

void StopCleanupTestFile::Answered() { Waiting(std::string()); }

void StopCleanupTestFile::Deleted() {
    Platform::StdMutexLock lock(State().Mutex);
    if (!m_present) return;
    m_present = false;
    std::vector<Cleanup::TestFile>& files = State().TestFiles;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->Line == m_line) {
            files.erase(it);
            break;
        }
    }
}

void SetForcedEndLog(std::string path, uint32_t flags) {
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    Platform::StdMutexLock lock(State().Mutex);
    State().EventLog = std::move(path);
    State().EventLogFlags = flags;
    State().ZoneOffset = local.tm_gmtoff;
}

void SetStdoutMidLine(bool midLine) noexcept { g_stdoutMidLine.store(midLine); }

bool WriteStdoutProgress(const char* text, bool midLineAfter) noexcept {
    const Platform::WriterGate::Pass pass(g_progressGate);
    if (!pass) return false;
    std::fputs(text, stdout);
    std::fflush(stdout);
    g_stdoutMidLine.store(midLineAfter);
    return true;
}

namespace Testing {
void RequestStop() { Common::RequestStop(); }
void ResetStop() {
    g_phase.store(kOpen);
    g_stdoutMidLine.store(false);
    Common::Testing::ResetStopRequest();
}
bool StdoutMidLine() { return g_stdoutMidLine.load(); }
std::vector<std::string> LeftLines(const char* reason) {
    Platform::StdMutexLock lock(State().Mutex);
    return LeftLinesLocked(reason);
}
} // namespace Testing

} // namespace Tool
