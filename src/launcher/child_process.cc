#include "launcher/child_process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/cmdline/secret_mask.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "core/thread/common_thread.h"
#include "core/trace.h"
#include "core/trace_location.h"
#include "file/file_errors.h"
#include "file/file_object.h"
#include "file/path_codec.h"
#include "launcher/child_by_descriptor.h"
#include "launcher/child_by_id.h"
#include "launcher/child_tracking.h"
#include "launcher/cmdline_tokenizer.h"
#include "launcher/security_context.h"
#include "messages/message_keys.h"
#include "platform/exit_signals.h"
#include "platform/last_error.h"
#include "platform/signal_stack.h"
#include "platform/std_mutex.h"
#include "platform/wait.h"

extern char** environ;

namespace ChildProcess {
namespace {

using Common::Error;
using Common::ErrorField;
using Common::WString;

constexpr size_t kReadBufferSize = 4096;
constexpr char kShell[] = "/bin/sh";
constexpr char kNullDevice[] = "/dev/null";

// How the kernel lets the library follow a child (child_tracking.h), learnt at the first start.
enum TrackingMode : int { kTrackingUnknown, kTrackingDescriptor, kTrackingId };
std::atomic<int> g_tracking{kTrackingUnknown};

// The child just started followed as the kernel allows: by its process descriptor when it came
// with one (which the answer takes), else by its id.
std::unique_ptr<ChildTracking> Follow(pid_t pid, int pidfd) {
    if (pidfd >= 0) return std::make_unique<DescriptorTracking>(pidfd);
    return std::make_unique<IdTracking>(pid);
}

void CloseDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// 0x25D0002 naming the failing call, with the system error as reason.
Error PlatformError(const Common::TraceLocation& location, const char* call, int err) {
    Error error = MakeFieldError(location, kErrorPlatform, Msg::ChildProcessPlatformError,
                                 {ErrorField::String("token", call)});
    error.AddWindowsError(Platform::ErrnoToWindows(err));
    return error;
}

Error FileCallError(const Common::TraceLocation& location, const char* call, const WString& path, int err) {
    Error error =
        MakeFieldError(location, kErrorPlatform, Msg::ChildProcessPlatformError,
                       {ErrorField::String("token", call), ErrorField::WideString("file", path.c_str())});
    error.AddWindowsError(Platform::ErrnoToWindows(err, Common::UnicodeToUtf8(path).c_str()));
    return error;
}

// A failure to start the program: the call, the command line (its secrets hidden: the record is
// shown and logged) and the working folder.
Error SpawnErrorRecord(const Common::TraceLocation& location, const char* call,
                       const LaunchParameters& parameters, const Error& reason) {
    std::vector<WString> tokens;
    for (const std::string& argument : Common::MaskSecretArguments(MakeProcessCommandLine(parameters)))
        tokens.push_back(Common::Utf8ToUnicode(argument));
    const WString commandLine = JoinCommandLine(tokens);
    Error error = parameters.WorkingDirectory.empty()
                      ? MakeFieldError(location, kErrorPlatform, Msg::ChildProcessPlatformError,
                                       {ErrorField::String("token", call),
                                        ErrorField::WideString("cmdline", commandLine.c_str())})
                      : MakeFieldError(location, kErrorPlatform, Msg::ChildProcessPlatformError,
                                       {ErrorField::String("token", call),
                                        ErrorField::WideString("cmdline", commandLine.c_str()),
                                        ErrorField::WideString("pwd", parameters.WorkingDirectory.c_str())});
    error.AddReason(reason);
    return error;
}

// A system call `call` of the start failed with `err`.
StartFailure SpawnError(const Common::TraceLocation& location, const char* call,
                        const LaunchParameters& parameters, int err) {
    Error reason;
    reason.AddWindowsError(TRACE_LOCATION, Platform::ErrnoToWindows(err));
    return StartFailure(SpawnErrorRecord(location, call, parameters, reason), call, err);
}

// Writes to a pipe whose reader is gone fail with EPIPE; the SIGPIPE they raise is kept from
// this thread and consumed, whatever the process's disposition of it.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &pipeSet, &m_previous) == 0;
    }
    ~PipeSignalGuard() {
        if (!m_blocked) return;
        if (m_raised && !m_wasPending) {
            sigset_t pipeSet;
            sigemptyset(&pipeSet);
            sigaddset(&pipeSet, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    void Raised() { m_raised = true; }

private:
    sigset_t m_previous{};
    bool m_blocked = false;
    bool m_wasPending = false;
    bool m_raised = false;
};

// Descriptors closed together ("handle pool").
class HandlePool : public Common::NonCopyable {
public:
    ~HandlePool() override { Close(); }
    void Add(int fd) {
        if (fd >= 0) m_fds.push_back(fd);
    }
    void Close() {
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

// The caller's side of an input pipe.
class InputCommunicationLogic : public o_file {
public:
    explicit InputCommunicationLogic(int fd) : m_fd(fd) {}
    ~InputCommunicationLogic() override { CloseDescriptor(m_fd); }

    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError() || size == 0) return;
        PipeSignalGuard guard;
        const char* bytes = static_cast<const char*>(buffer);
        while (written < size) {
            const ssize_t count = ::write(m_fd, bytes + written, size - written);
            if (count >= 0) {
                written += static_cast<uint64_t>(count);
                continue;
            }
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EPIPE) {
                guard.Raised();
                SetLastError(
                    MakeFileError(TRACE_LOCATION_NAMED("ChildProcess::InputCommunicationLogic::Write"),
                                  FileError::PipeClosed));
            } else {
                Error error(TRACE_LOCATION_NAMED("ChildProcess::InputCommunicationLogic::Write"),
                            kErrorCommunication, Msg::ChildProcessCommunicationAborted);
                error.AddWindowsError(Platform::ErrnoToWindows(err));
                SetLastError(error);
            }
            return;
        }
    }

    void Flush() override {}

private:
    int m_fd;
};

// Copies one output pipe into its sink.
class OutputCommunicationLogic : public Common::NonCopyable {
public:
    OutputCommunicationLogic(int fd, std::shared_ptr<o_file> sink) : m_fd(fd), m_sink(std::move(sink)) {}
    ~OutputCommunicationLogic() override { CloseDescriptor(m_fd); }

    void Communicate() {
        char buffer[kReadBufferSize];
        for (;;) {
            const ssize_t count = ::read(m_fd, buffer, sizeof buffer);
            if (count < 0) {
                if (errno == EINTR) continue;
                Error error(TRACE_LOCATION_NAMED("ChildProcess::OutputCommunicationLogic::Communicate"),
                            kErrorCommunication, Msg::ChildProcessCommunicationAborted);
                error.AddWindowsError(Platform::ErrnoToWindows(errno));
                Common::TraceError(4, error);
                break;
            }
            if (count == 0) break; // the child's end is closed
            uint64_t written = 0;
            m_sink->Write(buffer, static_cast<uint64_t>(count), written);
            if (m_sink->HasError()) break;
        }
        if (m_sink->HasError()) {
            Error error(TRACE_LOCATION_NAMED("ChildProcess::OutputCommunicationLogic::Communicate"),
                        kErrorCommunication, Msg::ChildProcessCommunicationAborted);
            error.AddReason(m_sink->TakeError());
            Common::TraceError(4, error);
        } else {
            m_sink->Flush();
            if (m_sink->HasError()) {
                Error reason = m_sink->TakeError();
                if (reason.GetCode() != FileError::NotSupported) {
                    Error error(TRACE_LOCATION_NAMED("ChildProcess::OutputCommunicationLogic::Communicate"),
                                kErrorCommunication, Msg::ChildProcessCommunicationAborted);
                    error.AddReason(reason);
                    Common::TraceError(4, error);
                }
            }
        }
        // Nobody reads the pipe any more: the child's next write fails instead of blocking for
        // ever, which would keep Wait from returning.
        CloseDescriptor(m_fd);
    }

    static uint32_t ThreadMain(void* self) {
        static_cast<OutputCommunicationLogic*>(self)->Communicate();
        return 0;
    }

private:
    int m_fd;
    std::shared_ptr<o_file> m_sink;
};

class CommunicationLogic : public Common::NonCopyable {
public:
    ~CommunicationLogic() override {
        if (m_outputThread) m_outputThread->Wait();
        if (m_errorThread) m_errorThread->Wait();
        m_outputThread.reset();
        m_errorThread.reset();
        m_output.reset();
        m_error.reset();
    }

    void Start() {
        if (m_output)
            m_outputThread =
                std::make_unique<Common::Thread>(&OutputCommunicationLogic::ThreadMain, m_output.get());
        if (m_error)
            m_errorThread =
                std::make_unique<Common::Thread>(&OutputCommunicationLogic::ThreadMain, m_error.get());
    }

    std::unique_ptr<OutputCommunicationLogic> m_output;
    std::unique_ptr<OutputCommunicationLogic> m_error;

private:
    std::unique_ptr<Common::Thread> m_outputThread;
    std::unique_ptr<Common::Thread> m_errorThread;
};

// What the child gets: descriptors for 0-2 (-1: inherited unchanged) and the session flag.
struct SpawnRecord {
    int StdHandles[3] = {-1, -1, -1};
    bool Detached = false;
};

// The failing step of a child that could not run the program.
enum ChildStep : int {
    kStepNone = -1,
    kStepDescriptors,
    kStepSession,
    kStepDirectory,
    kStepCaller,
    kStepExec
};
constexpr const char* kChildSteps[] = {"dup2", "setsid", "chdir", "prctl", "execve"};

// What the child does between its start and the program's, all made ready by the caller. The
// child runs in the caller's memory (the caller waits meanwhile), so it writes its failure here.
struct ChildPlan {
    int StdHandles[3] = {-1, -1, -1}; // -1: the caller's own descriptor stays
    bool NewSession = false;
    const char* Directory = nullptr;
    const char* const* Programs = nullptr; // tried in order, as a search of PATH does
    size_t ProgramCount = 0;
    int ProgramFolder = -1; // >= 0: ProgramName in this folder is started instead
    const char* ProgramName = nullptr;
    char* const* Argv = nullptr;
    char* const* Envp = nullptr;
    uint64_t KeepIgnored = 0; // signal n is bit n - 1
    bool EndWithCaller = false;
    pid_t Caller = 0;
    int FailedStep = kStepNone;
    int FailedError = 0;
};

// The child's code runs on a stack no sanitizer knows of, in memory it shares with the caller
// (the sanitizers' records of the starting thread included): it is left uninstrumented, and it
// makes raw system calls only, since the sanitizers' wrappers of the C library's calls would
// change those records (the thread sanitizer's table of the caller's signal handlers, its
// pending signals, its end-of-process report) as if the caller had made them.
#define KESTRIN_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// The C library's clone under the name no sanitizer wraps: the thread sanitizer's wrapper of
// clone takes a child for a forked copy and resets the starting thread's records from it, which
// here are the caller's own.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

// The kernel's form of a signal action.
struct KernelSignalAction {
    void (*Handler)(int);
    unsigned long Flags;
    void (*Restorer)();
    uint64_t Mask;
};

[[noreturn]] KESTRIN_CHILD_CODE void ChildExit() {
    for (;;) ::syscall(SYS_exit, 127);
}

[[noreturn]] KESTRIN_CHILD_CODE void ChildFailed(ChildPlan& plan, ChildStep step, int err) {
    plan.FailedStep = step;
    plan.FailedError = err;
    ChildExit();
}

KESTRIN_CHILD_CODE bool CloseRange(unsigned first, unsigned last) {
    return ::syscall(SYS_close_range, first, last, 0u) == 0;
}

// Closes every descriptor from 3 up but `keep`, one by one, where the kernel has no call for a
// range: those the system lists as open, again until a pass finds none (a listing read while
// descriptors close may skip some), or, without that list, every number below the descriptor
// limit (at most 2^20 of them).
KESTRIN_CHILD_CODE void CloseEachDescriptor(int keep) {
    const int listing = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listing >= 0) {
        alignas(dirent64) char buffer[2048];
        for (bool closedAny = true; closedAny;) {
            closedAny = false;
            if (::syscall(SYS_lseek, listing, 0, SEEK_SET) != 0) break;
            for (;;) {
                const long count = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer);
                if (count <= 0) break;
                for (long offset = 0; offset < count;) {
                    const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
                    offset += entry->d_reclen;
                    int fd = 0;
                    const char* digit = entry->d_name;
                    if (*digit < '0' || *digit > '9') continue;
                    for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
                    if (fd < 3 || fd == keep || fd == listing) continue;
                    ::syscall(SYS_close, fd);
                    closedAny = true;
                }
            }
        }
        ::syscall(SYS_close, listing);
        return;
    }
    rlimit limit{};
    if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t last = limit.rlim_cur < (rlim_t{1} << 20) ? limit.rlim_cur : (rlim_t{1} << 20);
    for (rlim_t fd = 3; fd < last; ++fd)
        if (static_cast<int>(fd) != keep) ::syscall(SYS_close, static_cast<int>(fd));
}

// The child's side of a start: system calls only, on a stack of its own in the caller's memory,
// with every signal blocked until the dispositions are the child's own.
[[noreturn]] KESTRIN_CHILD_CODE void RunChild(ChildPlan& plan) {
    if (plan.EndWithCaller) {
        // Bound to the caller's life; a caller that is gone already (the child now belongs to
        // another parent) would never send the signal.
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
            ChildFailed(plan, kStepCaller, errno);
        if (::syscall(SYS_getppid) != plan.Caller) ChildExit();
    }
    if (plan.NewSession && ::syscall(SYS_setsid) < 0) ChildFailed(plan, kStepSession, errno);
    // The standard descriptors are moved out of the way first, so that one of them may come from
    // a number another one takes.
    // The program's folder is moved too, and closed by the program's start.
    int moved[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i)
        if (plan.StdHandles[i] >= 0 &&
            (moved[i] = static_cast<int>(::syscall(SYS_fcntl, plan.StdHandles[i], F_DUPFD_CLOEXEC, 3))) < 0)
            ChildFailed(plan, kStepDescriptors, errno);
    const int folder = plan.ProgramFolder < 0
                           ? -1
                           : static_cast<int>(::syscall(SYS_fcntl, plan.ProgramFolder, F_DUPFD_CLOEXEC, 3));
    if (plan.ProgramFolder >= 0 && folder < 0) ChildFailed(plan, kStepDescriptors, errno);
    for (int i = 0; i < 3; ++i)
        if (moved[i] >= 0 && ::syscall(SYS_dup3, moved[i], i, 0) < 0)
            ChildFailed(plan, kStepDescriptors, errno);
    // Every other descriptor is closed: by ranges, or one by one where the kernel has no such
    // call.
    bool closed;
    if (folder < 0) {
        closed = CloseRange(3u, ~0u);
    } else {
        closed = (folder <= 3 || CloseRange(3u, static_cast<unsigned>(folder - 1))) &&
                 CloseRange(static_cast<unsigned>(folder + 1), ~0u);
    }
    if (!closed) CloseEachDescriptor(folder);
    if (plan.Directory != nullptr && ::syscall(SYS_chdir, plan.Directory) != 0)
        ChildFailed(plan, kStepDirectory, errno);
    // Default dispositions, except for the signals the caller ignores and asks to keep ignored;
    // no handler of the caller's may run here.
    KernelSignalAction standard{};
    standard.Handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if ((plan.KeepIgnored >> (signal - 1)) & 1u) {
            KernelSignalAction current{};
            if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.Mask) == 0 &&
                current.Handler == SIG_IGN)
                continue;
        }
        ::syscall(SYS_rt_sigaction, signal, &standard, nullptr, sizeof standard.Mask);
    }
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    if (folder >= 0) {
        ::syscall(SYS_execveat, folder, plan.ProgramName, plan.Argv, plan.Envp, AT_SYMLINK_NOFOLLOW);
        ChildFailed(plan, kStepExec, errno);
    }
    int err = ENOENT;
    for (size_t i = 0; i < plan.ProgramCount; ++i) {
        ::syscall(SYS_execve, plan.Programs[i], plan.Argv, plan.Envp);
        // As a search of PATH: a folder without the program, or one not open to us, leads on.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
            err = errno;
            break;
        }
        if (errno == EACCES || err != EACCES) err = errno;
    }
    ChildFailed(plan, kStepExec, err);
}

KESTRIN_CHILD_CODE int ChildMain(void* plan) { RunChild(*static_cast<ChildPlan*>(plan)); }

// Children that are to end with the calling process are started from one thread of the library
// (the starter), never from the caller's own: the system ends such a child when the thread that
// started it ends, and a caller's thread may end long before the process does. The starter lives
// while any child it started has not been reaped (each such child holds it, as does a start in
// progress), so it ends only when the process ends (then the child is ended with it, also after
// SIGKILL) or when no child needs it any more (it is then joined, so that no thread of the
// library outlives its children). It runs with every signal blocked but the exit-signal thread's
// hand-on signal. A process made by fork gets a starter of its own.
class Starter {
public:
    // Holds the starter, making it when it is not running; false (errno set) when no thread can
    // be made.
    static bool Acquire() {
        Platform::StdMutexLock lock(Instance().m_mutex);
        if (Instance().m_current != nullptr && Instance().m_pid != ::getpid())
            Instance().ForgetForkedParent();
        if (Instance().m_current == nullptr) {
            auto* worker = new Worker();
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            // But the exit-signal thread's hand-on signal, whose handler passes on an exit signal
            // sent to this thread alone (a start blocks every signal while it makes the child).
            sigdelset(&all, Platform::ExitSignalThread::HandOnSignal());
            ::pthread_sigmask(SIG_SETMASK, &all, &previous);
            const int created = ::pthread_create(&worker->Thread, nullptr, &Starter::ThreadMain, worker);
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (created != 0) {
                delete worker;
                errno = created;
                return false;
            }
            Instance().m_current = worker;
            Instance().m_pid = ::getpid();
        }
        ++Instance().m_users;
        return true;
    }

    // Lets go of the starter; the last holder ends its thread and waits for it.
    static void Release() {
        Worker* ending = nullptr;
        {
            Platform::StdMutexLock lock(Instance().m_mutex);
            if (Instance().m_pid != ::getpid() || Instance().m_users == 0 || --Instance().m_users != 0)
                return;
            ending = Instance().m_current;
            ending->Quit = true;
            Instance().m_current = nullptr;
        }
        Instance().m_wake.notify_all();
        ::pthread_join(ending->Thread, nullptr);
        delete ending;
    }

    // Runs `job` on the starter (held by the caller); returns once it has run.
    static void Run(void (*job)(void*), void* argument) {
        Platform::StdMutexLock lock(Instance().m_mutex);
        // One job at a time: another caller's job waits until this one has been taken.
        while (Instance().m_job != nullptr) lock.Wait(Instance().m_wake);
        Instance().m_job = job;
        Instance().m_argument = argument;
        const uint64_t ticket = ++Instance().m_posted;
        Instance().m_wake.notify_all();
        while (Instance().m_done < ticket) lock.Wait(Instance().m_wake);
    }

private:
    struct Worker {
        pthread_t Thread{};
        bool Quit GUARDED_BY(Instance().m_mutex) = false;
    };

    static Starter& Instance() {
        // Never destroyed: children may still be started and reaped while static objects go.
        static Starter* starter = [] {
            auto* made = new Starter();
            ::pthread_atfork(&Starter::BeforeFork, &Starter::AfterForkInParent, &Starter::AfterForkInChild);
            return made;
        }();
        return *starter;
    }

    // A fork copies the lock and the condition as they are: another thread of the parent may
    // hold the one or wait on the other, and would never let go in the child. The forking thread
    // takes the lock across the fork, and the child starts with a new lock and condition and no
    // Instance().
    static void BeforeFork() ACQUIRE(Instance().m_mutex) { Instance().m_mutex.Lock(); }
    static void AfterForkInParent() RELEASE(Instance().m_mutex) { Instance().m_mutex.Unlock(); }
    // The analysis cannot follow a lock made new in place: the child's only thread forgets the
    // parent's starter with nobody else able to take the lock.
    static void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
        Instance().m_mutex.ResetInForkedChild();
        new (&Instance().m_wake) std::condition_variable();
        Instance().ForgetForkedParent();
    }

    // In a process made by fork only the forking thread exists: the parent's starter thread and
    // its holders are not this process's (their record is left as it is).
    void ForgetForkedParent() REQUIRES(m_mutex) {
        m_current = nullptr;
        m_users = 0;
        m_job = nullptr;
        m_posted = m_done = 0;
    }

    static void* ThreadMain(void* argument) {
        const Platform::ThreadSignalStack signalStack;
        const Worker& self = *static_cast<Worker*>(argument);
        Platform::StdMutexLock lock(Instance().m_mutex);
        for (;;) {
            while (!self.Quit && Instance().m_job == nullptr) lock.Wait(Instance().m_wake);
            // Asked to end: a job posted since is the next thread's (its poster holds that one).
            if (self.Quit) return nullptr;
            void (*job)(void*) = Instance().m_job;
            void* jobArgument = Instance().m_argument;
            // The job (a start) runs without the lock; its poster waits for it meanwhile.
            lock.Unlock();
            job(jobArgument);
            lock.Lock();
            Instance().m_job = nullptr;
            ++Instance().m_done;
            Instance().m_wake.notify_all();
        }
    }

    Platform::StdMutex m_mutex;
    std::condition_variable m_wake;
    Worker* m_current GUARDED_BY(m_mutex) = nullptr;
    pid_t m_pid GUARDED_BY(m_mutex) = 0;
    size_t m_users GUARDED_BY(m_mutex) = 0;
    void (*m_job)(void*) GUARDED_BY(m_mutex) = nullptr;
    void* m_argument GUARDED_BY(m_mutex) = nullptr;
    uint64_t m_posted GUARDED_BY(m_mutex) = 0;
    uint64_t m_done GUARDED_BY(m_mutex) = 0;
};

// The stack the child runs on until the program starts, with an inaccessible page below it that
// stops an overflow. The child only makes system calls: a few pages are plenty.
class ChildStack : public Common::NonCopyable {
public:
    static constexpr size_t kSize = 64 * 1024;

    ChildStack() {
        const size_t guard = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* base =
            ::mmap(nullptr, guard + kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) {
            m_error = errno;
            return;
        }
        if (::mprotect(static_cast<char*>(base) + guard, kSize, PROT_READ | PROT_WRITE) != 0) {
            m_error = errno;
            ::munmap(base, guard + kSize);
            return;
        }
        m_base = base;
        m_length = guard + kSize;
    }
    ~ChildStack() override {
        if (m_base != nullptr) ::munmap(m_base, m_length);
    }
    bool IsValid() const { return m_base != nullptr; }
    int Error() const { return m_error; }
    // The stack grows down from here.
    void* Top() const { return static_cast<char*>(m_base) + m_length; }

private:
    void* m_base = nullptr;
    size_t m_length = 0;
    int m_error = 0;
};

// The files tried for a program: its path when it holds a "/", else the program in each folder of
// PATH (the system's default folders without PATH; an empty entry is the current folder).
std::vector<std::string> ProgramCandidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* search = ::getenv("PATH");
    const std::string path = search != nullptr ? search : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        candidates.push_back(folder.empty() ? program : folder + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return candidates;
}

// A start handed to the thread that makes the child.
struct CloneJob {
    ChildPlan* Plan = nullptr;
    void* StackTop = nullptr;
    bool WithDescriptor = true; // asks for a process descriptor with the child
    pid_t Pid = -1;
    int Pidfd = -1; // stays -1 where the kernel makes none
    int Error = 0;
};

// Makes the child (on the calling thread, which waits until the child has started the program or
// failed). Its process descriptor comes with it, so no other process can take its place. No
// signal handler of the caller may run in the child before its dispositions are reset.
void CloneChild(void* argument) {
    CloneJob& job = *static_cast<CloneJob*>(argument);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (job.WithDescriptor) {
        job.Pid = __clone(&ChildMain, job.StackTop, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, job.Plan,
                          &job.Pidfd);
        job.Error = errno;
    }
    // A kernel that knows no process descriptors ignores the request, or (where something in
    // between filters the calls) refuses it: no child exists then, and it is made without one.
    if (!job.WithDescriptor || (job.Pid < 0 && job.Error == EINVAL)) {
        job.Pidfd = -1;
        job.Pid = __clone(&ChildMain, job.StackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, job.Plan);
        job.Error = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

class ControlBase : public Control {
public:
    ~ControlBase() override {
        CloseDescriptor(m_inputPipe);
        {
            Platform::StdMutexLock lock(m_waitMutex);
            Reap();
            m_logic.reset();
        }
        m_childPool.Close();
    }

    uint32_t GetProcessId() override { return static_cast<uint32_t>(m_pid); }

    uint32_t Wait() override {
        Platform::StdMutexLock lock(m_waitMutex);
        if (!HasChild()) return 0xFFFFFFFFu;
        Reap();
        m_logic.reset();
        return m_exitCode;
    }

    bool AwaitEnd(int milliseconds) override { return !HasChild() || m_child->AwaitEnd(milliseconds); }

    void Terminate() override {
        if (!HasChild()) return;
        m_terminated.store(true);
        m_child->Signal(SIGKILL, nullptr);
    }

    void SendSignal(int signal) override {
        if (HasChild()) m_child->Signal(signal, nullptr);
    }

    void QueueSignal(int signal, int value) override {
        if (!HasChild()) return;
        siginfo_t info{};
        info.si_signo = signal;
        info.si_code = SI_QUEUE;
        info.si_pid = ::getpid();
        info.si_uid = ::getuid();
        info.si_value.sival_int = value;
        m_child->Signal(signal, &info);
    }

    std::unique_ptr<o_file> GetInput() override {
        Platform::StdMutexLock lock(m_inputMutex);
        if (m_inputPipe < 0) return nullptr;
        auto input = std::make_unique<InputCommunicationLogic>(m_inputPipe);
        m_inputPipe = -1;
        return input;
    }

    void Run(const LaunchParameters& parameters) {
        // The child is made as the process itself.
        Windows::SecurityContext context(nullptr, Windows::kMaximumAllowed);
        try {
            PrepareCommunication(parameters);
            SpawnRecord record;
            SetStandardHandles(parameters, record);
            SpawnProcess(parameters, record);
        } catch (...) {
            m_logic.reset();
            m_childPool.Close();
            CloseDescriptor(m_inputPipe);
            throw;
        }
        try {
            if (m_logic) m_logic->Start();
        } catch (...) {
            EndFailedStart();
            throw;
        }
        m_childPool.Close();
    }

protected:
    virtual void SpawnProcess(const LaunchParameters& parameters, const SpawnRecord& record) = 0;

    // No reader: the child must not outlive the failed start. The child's pipe ends go first, so
    // that a reader already started sees the end of its pipe. (Out of the handler, where the lock
    // rules are checked.)
    void EndFailedStart() {
        Terminate();
        {
            Platform::StdMutexLock lock(m_waitMutex);
            Reap();
        }
        m_childPool.Close();
        m_logic.reset();
        CloseDescriptor(m_inputPipe);
        m_child.reset();
    }

    void Spawn(const LaunchParameters& parameters, const SpawnRecord& record) {
        const auto location =
            TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::NonImpersonatedControl::SpawnProcess");
        const std::vector<std::string> arguments = MakeProcessCommandLine(parameters);
        // No program to run.
        if (arguments.empty()) throw SpawnError(location, "execve", parameters, ENOENT);
        // Everything the child needs is made here: between the fork and the program's start the
        // child may only make calls that are safe in a copy of a process with other threads.
        const std::vector<std::string> environment = MakeEnvironmentBlock(parameters.Environment, environ);
        const std::vector<std::string> programs = ProgramCandidates(arguments.front());
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const std::string directory = NativeText(parameters.WorkingDirectory);

        ChildPlan plan;
        plan.StdHandles[0] = record.StdHandles[0];
        plan.StdHandles[1] = record.StdHandles[1];
        plan.StdHandles[2] = record.StdHandles[2];
        plan.NewSession = record.Detached && !parameters.KeepSession;
        plan.Directory = directory.empty() ? nullptr : directory.c_str();
        std::vector<const char*> programList;
        for (const std::string& program : programs) programList.push_back(program.c_str());
        plan.Programs = programList.data();
        plan.ProgramCount = programList.size();
        const std::string programName = NativeText(parameters.ProgramName);
        if (parameters.ProgramFolder >= 0) {
            plan.ProgramFolder = parameters.ProgramFolder;
            plan.ProgramName = programName.c_str();
        }
        plan.Argv = argv.data();
        plan.Envp = envp.data();
        for (int signal : parameters.InheritIgnoredSignals)
            if (signal > 0 && signal < NSIG) plan.KeepIgnored |= uint64_t{1} << (signal - 1);
        plan.EndWithCaller = parameters.EndWithCaller;
        plan.Caller = ::getpid();

        ChildStack stack;
        if (!stack.IsValid()) throw SpawnError(location, "mmap", parameters, stack.Error());
        // The child shares this memory and runs until it starts the program or fails (the
        // starting thread waits meanwhile): nothing is copied for it, and its failure lands in the
        // plan. A child bound to the caller's life is started by the starter thread, which lives
        // as long as the child may (above).
        CloneJob job;
        job.Plan = &plan;
        job.StackTop = stack.Top();
        job.WithDescriptor = g_tracking.load() != kTrackingId;
        if (parameters.EndWithCaller) {
            if (!Starter::Acquire()) throw SpawnError(location, "pthread_create", parameters, errno);
            Starter::Run(&CloneChild, &job);
        } else {
            CloneChild(&job);
        }
        // A kernel that makes process descriptors but cannot wait for one yet (5.3): the child
        // is followed by its id.
        if (job.Pid >= 0 && job.Pidfd >= 0 && g_tracking.load() == kTrackingUnknown &&
            !DescriptorTracking::CanWaitFor(job.Pidfd))
            CloseDescriptor(job.Pidfd);
        if (job.Pid >= 0) g_tracking.store(job.Pidfd >= 0 ? kTrackingDescriptor : kTrackingId);
        std::unique_ptr<ChildTracking> child = job.Pid >= 0 ? Follow(job.Pid, job.Pidfd) : nullptr;
        if (child && plan.FailedStep != kStepNone) {
            siginfo_t info{};
            child->Reap(info);
        }
        if (!child || plan.FailedStep != kStepNone) {
            if (parameters.EndWithCaller) Starter::Release();
            if (!child) throw SpawnError(location, "clone", parameters, job.Error);
            throw SpawnError(location, kChildSteps[plan.FailedStep], parameters, plan.FailedError);
        }
        // What follows the child beyond its start (a watcher, by id); one that cannot be made ends
        // the child.
        if (const int err = child->Watch(); err != 0) {
            child->Signal(SIGKILL, nullptr);
            siginfo_t info{};
            child->Reap(info);
            if (parameters.EndWithCaller) Starter::Release();
            throw SpawnError(location, "pthread_create", parameters, err);
        }
        m_pid = job.Pid;
        m_child = std::move(child);
        m_holdsStarter = parameters.EndWithCaller;
    }

private:
    bool HasChild() const { return m_child != nullptr; }

    void PrepareCommunication(const LaunchParameters& parameters) {
        if (parameters.StdOutput.Mode == kStreamPipe && !parameters.StdOutput.Sink)
            throw Error(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::ControlBase::PrepareCommunication"),
                        kErrorEmptyCallback, Msg::ChildProcessEmptyCallback);
        if (!parameters.MergeStdErrorIntoStdOutput && parameters.StdError.Mode == kStreamPipe &&
            !parameters.StdError.Sink)
            throw Error(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::ControlBase::PrepareCommunication"),
                        kErrorEmptyCallback, Msg::ChildProcessEmptyCallback);
        if (parameters.StdOutput.Mode == kStreamPipe ||
            (parameters.StdError.Mode == kStreamPipe && !parameters.MergeStdErrorIntoStdOutput))
            m_logic = std::make_unique<CommunicationLogic>();
    }

    // Opens a file for the child; the descriptor is closed in the caller once the child exists.
    int OpenForChild(const char* call, const WString& path, int flags) {
        const std::string native = NativeText(path);
        const int fd = ::open(native.c_str(), flags | O_CLOEXEC, 0600);
        if (fd < 0)
            throw FileCallError(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::CreateHandle"), call, path,
                                errno);
        m_childPool.Add(fd);
        return fd;
    }

    // A pipe: the child's end goes into the pool, the caller's end is answered.
    int MakePipe(int& childEnd, bool childReads) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw PlatformError(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::CreateHandle"), "pipe2",
                                errno);
        childEnd = childReads ? fds[0] : fds[1];
        m_childPool.Add(childEnd);
        return childReads ? fds[1] : fds[0];
    }

    static void CheckMode(uint32_t mode) {
        if (mode > kStreamPipe)
            throw Error(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::CreateHandle"), kErrorStreamMode);
    }

    void SetStandardHandles(const LaunchParameters& parameters, SpawnRecord& record) {
        // Every mode is checked before anything is opened.
        CheckMode(parameters.StdInput.Mode);
        CheckMode(parameters.StdOutput.Mode);
        if (!parameters.MergeStdErrorIntoStdOutput) CheckMode(parameters.StdError.Mode);

        bool console = false;
        CreateInputHandle(parameters.StdInput, record.StdHandles[0], parameters.UseShell, console);
        CreateOutputHandle(parameters.StdOutput, 1, record.StdHandles[1], parameters.UseShell, console,
                           m_logic ? m_logic->m_output : m_unusedReader);
        if (parameters.MergeStdErrorIntoStdOutput) {
            record.StdHandles[2] = record.StdHandles[1];
            if (record.StdHandles[1] < 0) {
                // Standard output inherited: standard error goes where it goes.
                record.StdHandles[2] = parameters.StdOutput.Mode == kStreamInherit ? 1 : -1;
            }
        } else {
            CreateOutputHandle(parameters.StdError, 2, record.StdHandles[2], parameters.UseShell, console,
                               m_logic ? m_logic->m_error : m_unusedReader);
        }
        record.Detached = !console;
    }

    // The child's standard input by mode; in pipe mode the caller's end becomes the input pipe.
    // `console` is set when the child may talk to a terminal through it.
    void CreateInputHandle(const InputStreamSpec& spec, int& childHandle, bool useShell, bool& console) {
        switch (spec.Mode) {
        case kStreamInherit: console = console || ::isatty(0) == 1; break;
        case kStreamNull:
            childHandle = OpenForChild("open", Common::Utf8ToUnicode(kNullDevice), O_RDONLY);
            break;
        case kStreamFile: childHandle = OpenForChild("open", spec.Path, O_RDONLY); break;
        case kStreamPipe:
            m_inputPipe = MakePipe(childHandle, true);
            console = console || useShell;
            break;
        }
    }

    // The child's standard output (`index` 1) or error (2) by mode; in pipe mode `reader` is made
    // over the caller's read end and the spec's sink.
    void CreateOutputHandle(const OutputStreamSpec& spec, int index, int& childHandle, bool useShell,
                            bool& console, std::unique_ptr<OutputCommunicationLogic>& reader) {
        switch (spec.Mode) {
        case kStreamInherit: console = console || ::isatty(index) == 1; break;
        case kStreamNull:
            childHandle = OpenForChild("open", Common::Utf8ToUnicode(kNullDevice), O_WRONLY);
            break;
        case kStreamFile: childHandle = OpenForChild("open", spec.Path, O_RDWR | O_CREAT | O_TRUNC); break;
        case kStreamPipe: {
            const int readEnd = MakePipe(childHandle, false);
            reader = std::make_unique<OutputCommunicationLogic>(readEnd, spec.Sink);
            console = console || useShell;
            break;
        }
        }
    }

    int m_inputPipe = -1;
    Platform::StdMutex m_inputMutex;
    HandlePool m_childPool;
    std::unique_ptr<CommunicationLogic> m_logic;
    std::unique_ptr<OutputCommunicationLogic> m_unusedReader;

    pid_t m_pid = 0;
    // The child once started, followed as the kernel allows (child_tracking.h).
    std::unique_ptr<ChildTracking> m_child;
    Platform::StdMutex m_waitMutex;
    bool m_reaped GUARDED_BY(m_waitMutex) = false;
    bool m_holdsStarter = false; // the child was started by the starter thread
    uint32_t m_exitCode GUARDED_BY(m_waitMutex) = 0xFFFFFFFFu;
    std::atomic<bool> m_terminated{false};

    // Waits for the child's end and reads its exit code (once).
    void Reap() REQUIRES(m_waitMutex) {
        if (!HasChild() || m_reaped) return;
        siginfo_t info{};
        const int result = m_child->Reap(info);
        m_reaped = true;
        // The child is gone: the thread that started it may end.
        if (m_holdsStarter) Starter::Release();
        m_holdsStarter = false;
        if (result != 0) {
            m_exitCode = 0xFFFFFFFFu; // reaped by someone else: the code is lost
        } else if (info.si_code == CLD_EXITED) {
            m_exitCode = static_cast<uint32_t>(info.si_status);
        } else if (m_terminated.load() && info.si_status == SIGKILL) {
            m_exitCode = 1;
        } else {
            m_exitCode = 128u + static_cast<uint32_t>(info.si_status);
        }
    }
};

class NonImpersonatedControl : public ControlBase {
protected:
    void SpawnProcess(const LaunchParameters& parameters, const SpawnRecord& record) override {
        Spawn(parameters, record);
    }
};

// Starting as another user needs privileges this program does not have and a logon service this
// platform does not offer; both fail before any process exists.
class UnsupportedControl : public ControlBase {
public:
    explicit UnsupportedControl(const char* call) : m_call(call) {}

protected:
    void SpawnProcess(const LaunchParameters& parameters, const SpawnRecord&) override {
        throw SpawnErrorRecord(
            TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::LogonControl::SpawnProcess"), m_call, parameters,
            MakeFileError(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::LogonControl::SpawnProcess"),
                          FileError::NotSupported));
    }

private:
    const char* m_call;
};

// Quotes `text` for the shell as one literal word.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

} // namespace

std::string NativeText(const WString& text) { return WideToNativeText(text); }

int StartFailure::ProgramStartError() const {
    return std::string(m_call) == kChildSteps[kStepExec] ? m_number : 0;
}

WString JoinCommandLine(const std::vector<WString>& tokens) {
    WString line;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (i != 0) line.push_back(u' ');
        const WString& token = tokens[i];
        if (token.empty()) {
            line += u"\"\"";
            continue;
        }
        if (token.find_first_of(u" \t\"") == WString::npos) {
            line += token;
            continue;
        }
        line.push_back(u'"');
        size_t backslashes = 0;
        for (Common::WChar c : token) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            if (c == u'"') {
                line.append(backslashes * 2 + 1, u'\\');
            } else {
                line.append(backslashes, u'\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, u'\\');
        line.push_back(u'"');
    }
    return line;
}

std::vector<WString> SplitCommandLine(const WString& text) {
    std::vector<WString> tokens;
    try {
        for (auto tokenizer = Common::TokenizeCommandLine(text, Common::kTokenizeWindows);
             tokenizer->HasToken(); tokenizer->Next())
            tokens.push_back(tokenizer->GetToken());
    } catch (const Error& reason) {
        Error error = MakeFieldError(TRACE_LOCATION_NAMED("ChildProcess::(anonymous)::SplitCommandLine"),
                                     kErrorSplitCommandLine, Msg::ChildProcessSplitFailed,
                                     {ErrorField::WideString("cmdline", text.c_str())});
        error.AddReason(reason);
        throw error;
    }
    return tokens;
}

std::vector<std::string> MakeProcessCommandLine(const LaunchParameters& parameters) {
    std::vector<std::string> arguments;
    if (parameters.UseShell) {
        arguments = {kShell, "-c"};
        if (parameters.Arguments.empty()) {
            arguments.push_back(NativeText(parameters.CommandLine));
        } else {
            std::string script;
            for (const WString& argument : parameters.Arguments) {
                if (!script.empty()) script.push_back(' ');
                script += ShellQuote(NativeText(argument));
            }
            arguments.push_back(script);
        }
        return arguments;
    }
    const std::vector<WString> tokens =
        parameters.Arguments.empty() ? SplitCommandLine(parameters.CommandLine) : parameters.Arguments;
    for (const WString& token : tokens) arguments.push_back(NativeText(token));
    return arguments;
}

std::vector<std::string> MakeEnvironmentBlock(const std::map<WString, WString>& variables,
                                              const char* const* current) {
    std::vector<std::string> block;
    for (const auto& [name, value] : variables) block.push_back(NativeText(name) + "=" + NativeText(value));
    for (const char* const* entry = current; entry != nullptr && *entry != nullptr; ++entry)
        block.emplace_back(*entry);
    return block;
}

std::shared_ptr<Control> Start(const LaunchParameters& parameters) {
    std::shared_ptr<ControlBase> control;
    if (!parameters.Credentials.User.empty())
        control = std::make_shared<UnsupportedControl>("CreateProcessWithLogonW");
    else if (parameters.Credentials.Impersonate)
        control = std::make_shared<UnsupportedControl>("CreateProcessAsUserW");
    else
        control = std::make_shared<NonImpersonatedControl>();
    control->Run(parameters);
    return control;
}

} // namespace ChildProcess
