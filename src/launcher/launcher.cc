#include "launcher/launcher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"
#include "platform/deadline.h"
#include "platform/last_error.h"

namespace Launcher {
namespace {

using Common::Error;
using Common::WString;

constexpr uint32_t kInternalError = Common::MakeErrorCode(Common::ErrorModule::kTemporaryDirectory, 0x4E20);
constexpr uint32_t kToolNoCertificate = 6; // the tool has told the user itself: no message of ours
constexpr size_t kCopyBufferSize = 0x10000;
// The tool's temporary folder ($TMPDIR) inside the unpacked payload's.
constexpr Common::WChar kToolTemporaryFolder[] = u"t";

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The unpacking folder, for the interrupt thread. Its lock is held across each change to the
// folder (its making, a member's extraction, its removal), never across a write to the output.
// Never destroyed: the interrupt thread may use it while the process ends.
struct FolderRecord {
    std::mutex Mutex;
    std::string Path;
    bool Removed = false; // by the interrupt thread, which ends the process: nothing more is made
};
FolderRecord& Folder() {
    static FolderRecord* record = new FolderRecord();
    return *record;
}

Error PathError(const Common::TraceLocation& location, const char* call, uint32_t code, const WString& path,
                int err) {
    Platform::SetLastErrorFromErrno(err, Common::UnicodeToUtf8(path).c_str());
    return MakeWin32PathError(location, call, code, path.c_str());
}

// A folder in which another user may rename or replace what is in it: one of a user other than
// this one and the administrator, or one that others may write to without the sticky bit (which
// keeps each entry to its owner).
bool OpenToOthers(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// The folders above `native` (an absolute path, no trailing separator), from the root down, each
// looked at itself (a link in the way lies in a folder looked at before it); the path of the
// first that is open to others, or empty when none is.
std::string FolderOpenToOthersAbove(const std::string& native) {
    for (size_t end = native.find('/', 1); end != std::string::npos; end = native.find('/', end + 1)) {
        const std::string folder = native.substr(0, end);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return folder;
        if (S_ISDIR(st.st_mode) && OpenToOthers(st)) return folder;
    }
    struct stat root {};
    if (::lstat("/", &root) != 0 || OpenToOthers(root)) return "/";
    return std::string();
}

// The folder must be a real folder of this user that nobody else can enter or change, and no other
// user may move it or a folder above it away and put another in its place, by the path as written
// or with its links resolved: the tool is run from it by that path.
void CheckFolder(const WString& path) {
    const auto location = TRACE_LOCATION_NAMED("LoadFiles::FilesHolder::FilesHolder");
    std::string native = ChildProcess::NativeText(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) throw PathError(location, "lstat", FileError::Open, path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        throw PathError(location, "lstat", FileError::AccessDenied, path, EACCES);
    std::string open =
        !native.empty() && native.front() == '/' ? FolderOpenToOthersAbove(native) : std::string();
    if (open.empty()) {
        char* resolved = ::realpath(native.c_str(), nullptr);
        open = resolved != nullptr ? FolderOpenToOthersAbove(resolved) : native;
        std::free(resolved);
    }
    if (!open.empty())
        throw PathError(location, "lstat", FileError::AccessDenied, NativeToWidePath(open), EACCES);
}

// The tool's logging control endpoint goes under the user's $XDG_RUNTIME_DIR when that is a
// folder only this user may use ("kestrin-logging-<uid>/logging-control-<pid>" there), else under
// its own $TMPDIR, which lies in the unpacked folder. A tool that was killed or crashed leaves the
// socket there; once the tool has ended, this removes exactly that socket of the tool's id, and
// the folder when nothing else is in it. Nothing is followed through a link, and only a socket of
// this user is removed. Safe to call more than once.
void RemoveToolEndpoint(uint32_t pid) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/' || pid == 0) return;
    struct stat st {};
    if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0)
        return;
    const int base = ::open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (base < 0) return;
    const std::string folderName = "kestrin-logging-" + std::to_string(::geteuid());
    const int folder = ::openat(base, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        const std::string name = "logging-control-" + std::to_string(pid);
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(folder, name.c_str(), 0);
        ::close(folder);
        // Stays while another process's endpoint is in it.
        ::unlinkat(base, folderName.c_str(), AT_REMOVEDIR);
    }
    ::close(base);
}

// ---- The interrupt protocol -------------------------------------------------------------------
//
// One thread, the interrupt thread, owns it: it alone takes the exit signals (blocked in every
// thread of the launcher, read from a signal descriptor) and moves the phase; for each signal it
// runs the console control handler (ConsoleCtrlHandler); one sent to the main thread alone, which
// the signal descriptor cannot read, the main thread hands on to the process where it looks and
// while it waits for the tool (HandOnThreadSignals). The main thread owns the tool's life: it
// starts the tool, waits for its end, removes what a killed tool left and reaps it, and reports
// each of these steps. Both do so under the launch state's mutex, and the interrupt thread reads
// a signal only under it: whenever the main thread looks, an exit signal is either still pending
// or already in the phase. Neither holds the mutex (nor the folder's, below) across a write to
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

// The signals that end the launcher: interrupt, termination, hang-up and quit, each unless the
// launcher was started with it ignored ("nohup", a shell's background job), which keeps it
// ignored for the launcher and the tool alike.
constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long the tool may take for its fast clean-up after a second exit signal.
constexpr int kToolForcedStopMs = 3000;
// How long a killed tool is waited for before the folder is removed all the same.
constexpr int kToolKillWaitMs = 5000;
// How long the relay may take to pass on the ended tool's last output.
constexpr int kRelayDrainMs = 1000;
// How often the main thread looks for an exit signal sent to it alone while the tool runs.
constexpr int kThreadSignalCheckMs = 200;

enum class Phase { Running, Stopping, Forcing };

// The protocol's state: the fields after Thread are guarded by the launch state's mutex.
struct InterruptRecord {
    bool Installed = false; // set before the thread starts, cleared after it has been joined
    sigset_t Signals{};
    int SignalFd = -1;
    int WakeFd = -1; // the main thread's word to the interrupt thread
    pthread_t Thread{};

    Phase Current = Phase::Running;
    timespec Deadline{};
    bool ToolStarted = false;
    bool ToolEnded = false;  // the tool has ended and what it left is removed; not reaped yet
    bool ToolWaited = false; // the tool has been reaped and the relay has passed on all its output
    bool Quit = false;       // the run is over: the interrupt thread may end
};
InterruptRecord& Interrupts() {
    // Never destroyed: the interrupt thread may use it while the process ends.
    static InterruptRecord* record = new InterruptRecord();
    return *record;
}

[[noreturn]] void ParkForever() {
    for (;;) ::pause();
}

// An exit signal sent to the main thread alone (tgkill, pthread_kill) waits for that thread, where
// the interrupt thread's signal descriptor never sees it. The main thread hands each exit signal
// pending for it on to the whole process as it came (the sender's code and id), and the interrupt
// thread takes it from there; one pending for the process already goes back as it was. Under the
// mutex, from the main thread only (a signal queued to the process as a process's own signal must
// come from the thread whose id is the process's).
void HandOnThreadSignals(const InterruptRecord& in) {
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
bool InterruptTaken(const InterruptRecord& in) {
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
    const uint64_t one = 1;
    if (in.WakeFd >= 0)
        while (::write(in.WakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
}

// Called by the main thread where it would report or go on: parks when an exit signal has been
// taken.
void ParkIfInterrupted() {
    std::unique_lock<std::mutex> lock(GetLaunchState().Mutex);
    if (!InterruptTaken(Interrupts())) return;
    lock.unlock();
    ParkForever();
}

// A signal that a process sent (kill, a service manager, a group's signal), not one of the
// terminal, which reaches the tool in the same process group by itself.
bool SentByAProcess(int32_t code) { return code == SI_USER || code == SI_QUEUE || code == SI_TKILL; }

// The console control handler: one exit signal taken, the phase moved on; under the mutex.
void ConsoleCtrlHandler(InterruptRecord& in, LaunchState& state, const signalfd_siginfo& info) {
    const bool toolRuns = state.Control && !in.ToolEnded;
    switch (in.Current) {
    case Phase::Running: {
        in.Current = Phase::Stopping;
        in.Deadline = Platform::MonotonicAfter(kToolStopGraceMs);
        const int signal =
            static_cast<int>(info.ssi_signo) == SIGQUIT ? SIGTERM : static_cast<int>(info.ssi_signo);
        if (toolRuns && SentByAProcess(info.ssi_code)) state.Control->SendSignal(signal);
        break;
    }
    case Phase::Stopping: {
        in.Current = Phase::Forcing;
        const timespec forced = Platform::MonotonicAfter(kToolForcedStopMs);
        if (Platform::Earlier(forced, in.Deadline)) in.Deadline = forced;
        if (toolRuns) state.Control->QueueSignal(SecondRequestSignal(), kSecondRequestValue);
        break;
    }
    case Phase::Forcing: break;
    }
}

// Takes the exit signals that are pending; under the mutex.
void TakeSignals(InterruptRecord& in, LaunchState& state) {
    signalfd_siginfo info{};
    while (::read(in.SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        ConsoleCtrlHandler(in, state, info);
}

// Sleeps without the lock until the main thread's word (or an exit signal, with `signals`) may
// have come, at most `timeout` milliseconds (-1: no limit); takes the lock again and consumes the
// word.
void Await(std::unique_lock<std::mutex>& lock, InterruptRecord& in, bool signals, int timeout) {
    pollfd entries[2] = {{in.WakeFd, POLLIN, 0}, {signals ? in.SignalFd : -1, POLLIN, 0}};
    lock.unlock();
    ::poll(entries, 2, timeout);
    lock.lock();
    uint64_t word = 0;
    while (::read(in.WakeFd, &word, sizeof word) < 0 && errno == EINTR) {
    }
}

// Waits for the main thread's word, at most `milliseconds`, until `done` holds (looked at under
// the lock).
template <typename Condition>
void AwaitUntil(std::unique_lock<std::mutex>& lock, InterruptRecord& in, int milliseconds, Condition done) {
    const timespec deadline = Platform::MonotonicAfter(milliseconds);
    while (!done()) {
        const int left = Platform::MillisecondsLeft(deadline);
        if (left == 0) return;
        Await(lock, in, false, left);
    }
}

void RemoveFolder();

// The line saying the run was interrupted: written past the standard-output stream, whose lock
// the relay or the main thread may hold while it sits in a write to a reader that reads no more;
// given up when the reader takes nothing within a second.
void PrintInterrupted() {
    static const char kLine[] = "The check was interrupted.\n";
    Platform::WriteBounded(STDOUT_FILENO, kLine, sizeof kLine - 1, Platform::MonotonicAfter(1000));
}

void* InterruptThread(void*) {
    InterruptRecord& in = Interrupts();
    LaunchState& state = GetLaunchState();
    std::unique_lock<std::mutex> lock(state.Mutex);
    for (;;) {
        TakeSignals(in, state);
        if (in.Current == Phase::Running) {
            if (in.Quit) return nullptr;
            Await(lock, in, true, -1);
            continue;
        }
        if (!in.ToolStarted || in.ToolEnded || Platform::MillisecondsLeft(in.Deadline) == 0) break;
        Await(lock, in, true, Platform::MillisecondsLeft(in.Deadline));
    }
    // Ending.
    if (in.ToolStarted) {
        if (!in.ToolEnded && state.Control) {
            state.Control->Terminate();
            AwaitUntil(lock, in, kToolKillWaitMs, [&] { return in.ToolEnded; });
        }
        AwaitUntil(lock, in, kRelayDrainMs, [&] { return in.ToolWaited; });
    }
    lock.unlock();
    RemoveFolder();
    PrintInterrupted();
    // The system's own exit: a sanitizer's wrapper of _exit would flush the standard streams
    // first, whose lock the relay may hold while it sits in a write nobody reads.
    for (;;) ::syscall(SYS_exit_group, kInterruptedExitCode);
}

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
    in.WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (in.SignalFd >= 0 && in.WakeFd >= 0) {
        in.Installed = true;
        if (::pthread_create(&in.Thread, nullptr, &InterruptThread, nullptr) == 0) return true;
        in.Installed = false;
    }
    if (in.SignalFd >= 0) ::close(in.SignalFd);
    if (in.WakeFd >= 0) ::close(in.WakeFd);
    in.SignalFd = in.WakeFd = -1;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
}

// The main thread's end of the run: ends the interrupt thread and waits for it; later exit
// signals stay pending until the process has ended. Once an exit signal has been taken the
// interrupt thread ends the process instead (this never returns).
void StopExitHandler() {
    InterruptRecord& in = Interrupts();
    {
        std::unique_lock<std::mutex> lock(GetLaunchState().Mutex);
        if (!in.Installed) return;
        if (in.Current != Phase::Running) {
            lock.unlock();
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
    std::lock_guard<std::mutex> lock(GetLaunchState().Mutex);
    in.ToolEnded = true;
    Wake(in);
}

// Called by the main thread once the tool has been reaped and its output has been relayed:
// returns when no exit signal has been taken, else never.
void ReportToolWaited() {
    InterruptRecord& in = Interrupts();
    std::unique_lock<std::mutex> lock(GetLaunchState().Mutex);
    in.ToolWaited = true;
    Wake(in);
    if (!InterruptTaken(in)) return;
    lock.unlock();
    ParkForever();
}

// Hides what follows the first "=" or ":" of a value, or an "x" value's password.
std::string MaskProxy(const std::string& value) {
    std::string masked;
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(';', start);
        std::string entry = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t at = entry.rfind('@');
        if (at != std::string::npos) {
            // Everything after the user's first ":" (not the scheme's) is hidden: a proxy takes
            // the user name up to that colon and all the rest for the password.
            const size_t scheme = entry.find("://");
            const size_t colon = entry.find(':', scheme == std::string::npos ? 0 : scheme + 3);
            if (colon < at) entry = entry.substr(0, colon + 1) + "***" + entry.substr(at);
        }
        masked += entry;
        if (end == std::string::npos) break;
        masked += ';';
        start = end + 1;
    }
    return masked;
}

// Runs a change to the unpacking folder under the folder's lock; parks instead once the interrupt
// thread has removed the folder (it is ending the process).
void ChangeFolder(const std::function<void()>& change) {
    std::unique_lock<std::mutex> lock(Folder().Mutex);
    if (Folder().Removed) {
        lock.unlock();
        ParkForever();
    }
    change();
}

// The tool's temporary folder inside the unpacked payload's; answers its path. Short, since the
// tool makes a socket in it whose whole path must fit in 107 bytes.
std::string MakeToolTemporaryFolder(const WString& folder) {
    const WString path = folder + kToolTemporaryFolder;
    if (::mkdir(ChildProcess::NativeText(path).c_str(), 0700) != 0)
        throw PathError(TRACE_LOCATION_NAMED("LoadFiles::FilesHolder::FilesHolder"), "mkdir",
                        FileError::Create, path, errno);
    return ChildProcess::NativeText(path);
}

// The unpacked payload with the tool's temporary folder in it, known to the interrupt thread while
// it exists: each change to it is made through ChangeFolder, the progress lines are written
// without the lock.
class RegisteredFolder {
public:
    explicit RegisteredFolder(const std::vector<WString>& members) {
        ChangeFolder([&] {
            m_holder = std::make_unique<FilesHolder>(WString(), FilesHolder::EmptyFolder{});
            Folder().Path = ChildProcess::NativeText(m_holder->GetDirectoryPath());
        });
        try {
            m_holder->Unpack(members, &ChangeFolder);
            ChangeFolder(
                [&] { m_toolTemporaryFolder = MakeToolTemporaryFolder(m_holder->GetDirectoryPath()); });
        } catch (...) {
            Unregister();
            throw;
        }
    }
    ~RegisteredFolder() { Unregister(); }
    const FilesHolder& Holder() const { return *m_holder; }
    const std::string& ToolTemporaryFolder() const { return m_toolTemporaryFolder; }

private:
    // Removes the folder and forgets it.
    void Unregister() {
        std::lock_guard<std::mutex> lock(Folder().Mutex);
        m_holder.reset();
        Folder().Path.clear();
    }

    std::unique_ptr<FilesHolder> m_holder;
    std::string m_toolTemporaryFolder;
};

// Removes the unpacked payload's folder, the tool's temporary files with it, when it exists; the
// main thread makes nothing in it afterwards.
void RemoveFolder() {
    std::lock_guard<std::mutex> lock(Folder().Mutex);
    Folder().Removed = true;
    if (Folder().Path.empty()) return;
    std::unique_ptr<rio_dir> root = CreateRootDir();
    std::unique_ptr<rio_dir> folder(root ? root->OpenDir(NativeToWidePath(Folder().Path).c_str()) : nullptr);
    if (folder && !folder->HasError()) RemoveDirRecursive(folder.get(), false);
}

} // namespace

const std::vector<WString>& PayloadMembers() {
    static const std::vector<WString> members = {u"kestrin_tool", u"libvessa3.so", u"libvaultix_client.so",
                                                 u"libqelt_io.so"};
    return members;
}

int SecondRequestSignal() { return SIGRTMIN + 1; }

FilesHolder::FilesHolder(const WString& basePath, EmptyFolder)
    : EnterpriseInstaller::TemporaryDirectory(basePath) {
    CheckFolder(GetDirectoryPath());
}

FilesHolder::FilesHolder(const std::vector<WString>& members, const WString& basePath)
    : FilesHolder(basePath, EmptyFolder{}) {
    Unpack(members, [](const std::function<void()>& change) { change(); });
}

void FilesHolder::Unpack(const std::vector<WString>& members, const Change& change) {
    const std::string folder = ChildProcess::NativeText(GetDirectoryPath());
    PrintLine("Unpack files to " + folder);
    for (size_t i = 0; i < members.size(); ++i) {
        change([&] { ExtractMember(members[i], i == 0); });
        PrintLine("Unpacked " + Common::UnicodeToUtf8(members[i]) + " to " + folder +
                  Common::UnicodeToUtf8(members[i]));
    }
    PrintLine("Files unpacked to " + folder);
    // The tool finds its libraries in its own folder by itself: no library search path is set.
}

void FilesHolder::ExtractMember(const WString& member, bool executable) {
    const auto location = TRACE_LOCATION_NAMED("EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    if (!IsValidEntryName(member)) throw MakeFileError(location, FileError::Create);
    std::unique_ptr<si_file> input = Common::OpenModuleResource(member.c_str());
    if (!input || input->HasError())
        throw Error(location, kInternalError, Msg::TemporaryDirectoryInternalError);
    const WString target = GetDirectoryPath() + member;
    const std::string native = ChildProcess::NativeText(target);
    // A new file of our own, never one that is there already and never through a link.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw PathError(location, "open", FileError::Create, target, errno);
    Error failure;
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;) {
        uint64_t read = 0;
        input->Read(buffer.get(), kCopyBufferSize, read);
        if (input->HasError()) {
            failure = input->TakeError();
            break;
        }
        if (read == 0) break;
        size_t done = 0;
        while (done < read) {
            const ssize_t count = ::write(fd, buffer.get() + done, read - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                failure = PathError(location, "write", FileError::Write, target, count < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<size_t>(count);
        }
        if (!failure.IsSuccess()) break;
    }
    if (failure.IsSuccess() && ::fchmod(fd, executable ? 0700 : 0600) != 0)
        failure = PathError(location, "fchmod", FileError::Write, target, errno);
    if (::close(fd) != 0 && failure.IsSuccess())
        failure = PathError(location, "close", FileError::Write, target, errno);
    if (!failure.IsSuccess()) {
        // No partial copy is left for anyone to run.
        ::unlink(native.c_str());
        throw failure;
    }
}

void DataStream::Write(const void* buffer, uint64_t size, uint64_t& written) {
    // A standard output that cannot take the bytes loses them; the tool runs on.
    std::fwrite(buffer, 1, size, stdout);
    std::fflush(stdout);
    written = size;
}

LaunchState& GetLaunchState() {
    // Kept until exit and never destroyed: the interrupt thread may use it while the process ends.
    static LaunchState* state = new LaunchState();
    return *state;
}

std::string JoinArguments(const std::vector<std::string>& items, char separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) joined.push_back(separator);
        joined += items[i];
    }
    return joined;
}

namespace {

enum class Secret { None, Whole, Proxy };

// The option of an argument: its key is what follows the leading "-" and "/" characters up to
// the first "=" or ":" (blanks around it ignored, any case); `valueStart` gets the index after
// that separator, or npos for a key without value. The tool's token and password options are
// "t" and "p" and no other option of it begins with those letters or with the proxy's "x", so
// every key of letters and digits that begins with one of them is taken for that option: a
// misspelt or doubled form ("--p:", "-pass=", "/Token=") is hidden all the same when the tool
// refuses it and the command line is shown.
Secret SecretOption(const std::string& argument, size_t& valueStart) {
    valueStart = std::string::npos;
    const size_t keyStart = argument.find_first_not_of("-/");
    if (keyStart == 0 || keyStart == std::string::npos) return Secret::None;
    const size_t separator = argument.find_first_of("=:", keyStart);
    if (separator != std::string::npos) valueStart = separator + 1;
    const size_t keyEnd = separator == std::string::npos ? argument.size() : separator;
    const size_t first = argument.find_first_not_of(" \t", keyStart);
    if (first >= keyEnd) return Secret::None;
    const size_t last = argument.find_last_not_of(" \t", keyEnd - 1);
    for (size_t i = first; i <= last; ++i)
        if (!std::isalnum(static_cast<unsigned char>(argument[i]))) return Secret::None; // a path
    switch (std::tolower(static_cast<unsigned char>(argument[first]))) {
    case 't':
    case 'p': return Secret::Whole;
    case 'x': return Secret::Proxy;
    default: return Secret::None;
    }
}

std::string MaskValue(Secret kind, const std::string& value) {
    if (value.empty()) return value;
    return kind == Secret::Proxy ? MaskProxy(value) : "***";
}

} // namespace

std::string MaskArgument(const std::string& argument) {
    size_t valueStart = 0;
    const Secret kind = SecretOption(argument, valueStart);
    if (kind == Secret::None || valueStart == std::string::npos) return argument;
    return argument.substr(0, valueStart) + MaskValue(kind, argument.substr(valueStart));
}

std::vector<std::string> MaskArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> masked;
    Secret pending = Secret::None;
    for (const std::string& argument : arguments) {
        if (pending != Secret::None) {
            // The value of a secret option given without one, as the next argument ("-p value",
            // "-t= value").
            masked.push_back(MaskValue(pending, argument));
            pending = Secret::None;
            continue;
        }
        size_t valueStart = 0;
        const Secret kind = SecretOption(argument, valueStart);
        if (kind != Secret::None && (valueStart == std::string::npos || valueStart == argument.size()))
            pending = kind;
        masked.push_back(MaskArgument(argument));
    }
    return masked;
}

std::string MakeCommandLine(const LaunchState& state) {
    return state.ToolPath + " " + JoinArguments(MaskArguments(state.Arguments), ' ');
}

void StartProcess(LaunchState& state) {
    std::unique_lock<std::mutex> lock(state.Mutex);
    InterruptRecord& in = Interrupts();
    if (InterruptTaken(in)) {
        // Interrupted before the tool started: it is not started any more.
        lock.unlock();
        ParkForever();
    }
    state.Control = ChildProcess::Start(state.Parameters);
    in.ToolStarted = true;
}

void StopProcess(LaunchState& state) {
    std::lock_guard<std::mutex> lock(state.Mutex);
    if (state.Control) state.Control->Terminate();
}

uint32_t ExecuteCommand(LaunchState& state) {
    ChildProcess::LaunchParameters& parameters = state.Parameters;
    parameters = ChildProcess::LaunchParameters();
    // The texts are the system's bytes and go back to it as they are.
    parameters.Arguments.push_back(NativeToWidePath(state.ToolPath));
    for (const std::string& argument : state.Arguments)
        parameters.Arguments.push_back(NativeToWidePath(argument));
    parameters.WorkingDirectory = NativeToWidePath(state.WorkingDirectory);
    state.Output = std::make_shared<DataStream>();
    parameters.StdInput.Mode = ChildProcess::kStreamNull;
    parameters.StdOutput.Mode = ChildProcess::kStreamPipe;
    parameters.StdOutput.Sink = state.Output;
    parameters.StdError.Mode = ChildProcess::kStreamNull;
    // The tool shares the launcher's terminal: its prompts ask there, and the interrupt key
    // reaches both. It keeps what the launcher was started with ignored, and never outlives
    // the launcher.
    parameters.KeepSession = true;
    parameters.InheritIgnoredSignals.assign(std::begin(kExitSignals), std::end(kExitSignals));
    parameters.EndWithCaller = true;
    // Its temporary files go into the launcher's folder, which goes however the tool ends.
    if (!state.TemporaryFolder.empty())
        parameters.Environment[u"TMPDIR"] = NativeToWidePath(state.TemporaryFolder);
    StartProcess(state);
    // The tool's end is awaited without reaping it: a logging endpoint that a killed or crashed
    // tool left is removed while its process id is still its own, and only then is it reaped.
    // Nothing is done by that id afterwards. Meanwhile an exit signal sent to the main thread alone
    // is handed on to the interrupt thread.
    while (!state.Control->AwaitEnd(kThreadSignalCheckMs)) {
        std::lock_guard<std::mutex> lock(state.Mutex);
        HandOnThreadSignals(Interrupts());
    }
    RemoveToolEndpoint(state.Control->GetProcessId());
    ReportToolEnded();
    const uint32_t code = state.Control->Wait();
    ReportToolWaited();
    return code;
}

std::string PrintError(const Error& error) { return Common::FormatErrorUtf8(error); }

namespace {

// Unpacks the payload, runs the tool and answers the launcher's exit code.
int Launch(int argc, char** argv) {
    try {
        const std::vector<WString>& members = PayloadMembers();
        PrintLine("Start unpacking...");
        uint32_t code = 0;
        {
            RegisteredFolder folder(members);
            LaunchState& state = GetLaunchState();
            state.ToolPath = ChildProcess::NativeText(folder.Holder().GetDirectoryPath() + members.front());
            state.TemporaryFolder = folder.ToolTemporaryFolder();
            state.Arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
            std::unique_ptr<rio_dir> current = CreateCurrentDir();
            const Common::WChar* currentPath = current ? current->GetPath() : nullptr;
            state.WorkingDirectory =
                currentPath != nullptr ? ChildProcess::NativeText(currentPath) : std::string();
            PrintLine("Start executing...");
            PrintLine("");
            try {
                code = ExecuteCommand(state);
            } catch (...) {
                ParkIfInterrupted();
                throw;
            }
            std::lock_guard<std::mutex> lock(state.Mutex);
            state.Control.reset();
        }
        if (code == 0) return 0;
        if (code == kToolNoCertificate) return 1;
        throw Error(TRACE_LOCATION_NAMED("wmain"), kErrorExecuteFailed,
                    Common::Format(Common::GetMessageText(Msg::LauncherExecuteFailed),
                                   Common::Utf8ToUnicode(MakeCommandLine(GetLaunchState()))));
    } catch (const Error& error) {
        ParkIfInterrupted();
        PrintLine(PrintError(error));
        return 1;
    } catch (const std::exception& exception) {
        ParkIfInterrupted();
        PrintLine(std::string("Error: ") + exception.what());
        return 1;
    }
}

} // namespace

int Main(int argc, char** argv) {
    // The launcher's threads (the interrupt thread, the relay) allocate little: they share the
    // main heap instead of reserving and faulting in a heap each.
    ::mallopt(M_ARENA_MAX, 1);
    // A standard output whose reader is gone must not end the launcher: the relay drops the
    // bytes and the tool runs on. The tool starts with the default disposition again.
    struct sigaction pipeAction {};
    if (::sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && !(pipeAction.sa_flags & SA_SIGINFO) &&
        pipeAction.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    // The tool's exit code is read by waiting for it; a child signal ignored by whoever started
    // the launcher would have the system reap the tool first and lose the code.
    ::signal(SIGCHLD, SIG_DFL);
    PrintLine("kestrin_tool packed");
    if (!InstallExitHandler()) {
        std::fputs(" Warning: failed to install exit handler\n", stderr);
        std::fflush(stderr);
    }
    const int code = Launch(argc, argv);
    // The one place where the launcher's threads end, on every way out: the tool's output relays
    // have ended with the tool (its control waited for them), the interrupt thread ends here, so
    // that none runs while the process exits. The interrupt paths end the process by the system's exit,
    // which runs no static destructor.
    StopExitHandler();
    return code;
}

} // namespace Launcher
