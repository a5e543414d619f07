#include "platform/exit_signals.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/signal_stack.h"

namespace Platform {

bool ExitSignal::SentByProcess() const noexcept {
    return Code == SI_USER || Code == SI_QUEUE || Code == SI_TKILL;
}

namespace {

// The signals handed on to the signal thread; set before any handler that hands them on is
// installed, never changed afterwards.
sigset_t g_handedOn;

// One signal as a thread hands it on to the signal thread: through a pipe of the process, which
// the signal thread reads beside its signal descriptor. A thread's own signal cannot go back to
// the process as it came from any thread but the main one (the system keeps a sender's code for
// a signal a process queues to itself only from the thread whose id is the process's), while a
// pipe takes it whole from any thread, in a signal handler too.
struct HandedOnSignal {
    int32_t Number;
    int32_t Code;
    int32_t SenderPid;
    uint32_t SenderUid;
    int32_t Value;
};
static_assert(sizeof(HandedOnSignal) <= PIPE_BUF, "one write, whole or not at all");

// The pipe, made once per process (a forked child makes its own): the process whose it is, and
// its ends, both non-blocking. The read end stays open for the process's life, so that a signal
// handed on after one signal thread ended waits for the next, as a pending signal does.
std::atomic<pid_t> g_pipeOwner{0};
std::atomic<int> g_pipeWrite{-1};
int g_pipeRead = -1;

pid_t RawPid() noexcept { return static_cast<pid_t>(::syscall(SYS_getpid)); }

bool MakeHandOnPipe() noexcept {
    const pid_t pid = ::getpid();
    if (g_pipeOwner.load() == pid) return true;
    // Inherited from the parent across fork: the parent's, closed here.
    if (g_pipeRead >= 0) ::close(g_pipeRead);
    if (const int write = g_pipeWrite.exchange(-1); write >= 0) ::close(write);
    g_pipeRead = -1;
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    g_pipeRead = ends[0];
    g_pipeWrite.store(ends[1]);
    g_pipeOwner.store(pid);
    return true;
}

// Hands one signal on to the signal thread. A signal the pipe has no room for any more (thousands
// waiting while the handler runs) is dropped. Raw system calls alone: a signal handler calls it.
void HandOn(const siginfo_t& info) noexcept {
    const int write = g_pipeWrite.load();
    if (write < 0) return;
    const HandedOnSignal signal{info.si_signo, info.si_code, info.si_pid, info.si_uid,
                                info.si_value.sival_int};
    ::syscall(SYS_write, write, &signal, sizeof signal);
}

// Hands each of `signals` pending for the calling thread (or the process) on to the signal thread
// as it came: the number, the code, the sender and the value. From any thread of the process that
// made the pipe (in a forked child that has not made its own, they stay pending). Raw system calls
// alone, so that a signal handler may call it.
void HandOnPending(const sigset_t& signals) noexcept {
    if (g_pipeOwner.load() != RawPid()) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (::syscall(SYS_rt_sigpending, &pending, _NSIG / 8) != 0) return;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&signals, signal) != 1 || sigismember(&pending, signal) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        siginfo_t info{};
        const timespec now{0, 0};
        if (::syscall(SYS_rt_sigtimedwait, &one, &info, &now, _NSIG / 8) == signal) HandOn(info);
    }
}

void HandOnHandler(int) noexcept {
    const int saved = errno;
    HandOnPending(g_handedOn);
    errno = saved;
}

// The action of an exit signal that had its default action: it runs only in a thread that does
// not block the signal (one started before the signal thread, before the signal was blocked, or
// one that unblocked it), which the system may pick for a signal of the process as well as for one
// sent to it alone, and hands the signal on as it came. In a forked child (whose parent's signal
// thread it is not) the signal does what it did before: its default action, once this returns.
void CaughtHandler(int signal, siginfo_t* info, void*) noexcept {
    const int saved = errno;
    if (g_pipeOwner.load() == RawPid()) {
        HandOn(*info);
    } else {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(signal, &standard, nullptr);
        ::syscall(SYS_tgkill, RawPid(), static_cast<pid_t>(::syscall(SYS_gettid)), signal);
    }
    errno = saved;
}

// The set of signals pending for thread `tid` of this process alone (its "SigPnd" line); false
// when it cannot be read.
bool ThreadPending(pid_t tid, uint64_t& pending) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    const char* line = std::strstr(text, "\nSigPnd:");
    if (line == nullptr) return false;
    char* end = nullptr;
    pending = std::strtoull(line + sizeof "\nSigPnd:" - 1, &end, 16);
    return end != line + sizeof "\nSigPnd:" - 1;
}

bool InMask(uint64_t mask, int signal) noexcept {
    return signal >= 1 && signal <= 64 && ((mask >> (signal - 1)) & 1) != 0;
}

} // namespace

int ExitSignalThread::HandOnSignal() noexcept { return SIGRTMIN + 2; }

StopRequestRepeats::Verdict StopRequestRepeats::Take(const ExitSignal& signal, const timespec& now) noexcept {
    if (!m_taken) {
        m_taken = true;
        m_first = signal.Number;
        m_firstAt = now;
        return Verdict::First;
    }
    if (signal.Number == SIGHUP) return Verdict::SameRequest;
    if (signal.Number != m_first) return Verdict::NewAction;
    // Within the window: at most kSameRequestWindowMs after the first, to the nanosecond.
    const int64_t elapsedNs = (static_cast<int64_t>(now.tv_sec) - m_firstAt.tv_sec) * 1000000000 +
                              (static_cast<int64_t>(now.tv_nsec) - m_firstAt.tv_nsec);
    return elapsedNs <= static_cast<int64_t>(kSameRequestWindowMs) * 1000000 ? Verdict::SameRequest
                                                                             : Verdict::NewAction;
}

ExitSignalThread::~ExitSignalThread() {
    Stop();
    if (m_fd >= 0) ::close(m_fd);
}

int ExitSignalThread::Start(std::span<const int> exitSignals, std::span<const int> requests,
                            ExitSignalHandler& handler, const PollableEvent* event) noexcept {
    if (m_fd >= 0) return EBUSY;
    if (!m_shutdown.Valid()) return EMFILE;
    if (!MakeHandOnPipe()) return errno;
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : exitSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_IGN)
            continue;
        sigaddset(&signals, signal);
    }
    for (int signal : requests) sigaddset(&signals, signal);
    sigset_t previous;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &signals, &previous); rc != 0) return rc;
    // Blocked first: a request sent from here on waits for the thread, where one sent to an
    // ignored signal would be dropped.
    for (int signal : requests) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(signal, &standard, nullptr);
    }
    const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return error;
    }
    // The signals the threads hand on, then the handlers that do it: the hand-on signal's, which
    // a thread takes wherever it is (unblocked there as in every thread), and the action of each
    // signal taken that had its default action (a handler of the process's own stays).
    g_handedOn = signals;
    struct sigaction handOn {};
    handOn.sa_handler = &HandOnHandler;
    handOn.sa_flags = SA_RESTART;
    sigfillset(&handOn.sa_mask);
    m_lookAtThreads = ::sigaction(HandOnSignal(), &handOn, nullptr) == 0;
    if (!m_lookAtThreads) m_watchMainThread = false;
    struct sigaction caught {};
    caught.sa_sigaction = &CaughtHandler;
    caught.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&caught.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigismember(&signals, signal) == 1 && ::sigaction(signal, nullptr, &current) == 0 &&
            !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
            ::sigaction(signal, &caught, nullptr);
    }
    m_signals = signals;
    m_fd = fd;
    m_handler = &handler;
    m_event = event;
    if (const int rc = ::pthread_create(&m_thread, nullptr, &ExitSignalThread::ThreadMain, this); rc != 0) {
        ::close(m_fd);
        m_fd = -1;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return rc;
    }
    // Named before Start returns: whoever looks at the threads from then on can tell it.
    ::pthread_setname_np(m_thread, kExitSignalThreadName);
    m_running = true;
    return 0;
}

void ExitSignalThread::Stop() noexcept {
    if (!m_running) return;
    m_running = false;
    m_shutdown.Signal();
    ::pthread_join(m_thread, nullptr);
}

bool ExitSignalThread::Takes(int signal) const noexcept {
    return m_fd >= 0 && sigismember(&m_signals, signal) == 1;
}

bool ExitSignalThread::Pending() const noexcept {
    if (m_fd < 0) return false;
    // Where it waits first, then whether the thread has it: the thread marks a signal before it
    // takes it from either place, so one that is gone from both by now is still marked.
    sigset_t pending;
    if (::sigpending(&pending) == 0) {
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&m_signals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    }
    int waiting = 0;
    if (g_pipeRead >= 0 && ::ioctl(g_pipeRead, FIONREAD, &waiting) == 0 && waiting > 0) return true;
    return m_handing.load();
}

void ExitSignalThread::HandOnThreadSignals() const noexcept {
    if (m_fd < 0) return;
    HandOnPending(m_signals);
}

void ExitSignalThread::LookAtThreads() const noexcept {
    const pid_t process = ::getpid();
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || id <= 0) continue;
        const pid_t tid = static_cast<pid_t>(id);
        // This thread's own signals are the descriptor's; the main thread's only when watched.
        if (tid == self || (tid == process && !m_watchMainThread)) continue;
        uint64_t pending = 0;
        if (!ThreadPending(tid, pending)) continue;
        // One hand-on signal waiting is enough: it hands on whatever waits by the time it runs.
        if (InMask(pending, HandOnSignal())) continue;
        for (int signal = 1; signal <= 64 && signal < NSIG; ++signal) {
            if (InMask(pending, signal) && sigismember(&m_signals, signal) == 1) {
                // A thread that has ended meanwhile took its signals with it.
                ::syscall(SYS_tgkill, process, tid, HandOnSignal());
                break;
            }
        }
    }
    ::closedir(tasks);
}

void* ExitSignalThread::ThreadMain(void* self) noexcept {
    const ThreadSignalStack signalStack;
    static_cast<ExitSignalThread*>(self)->Run();
    return nullptr;
}

void ExitSignalThread::Run() noexcept {
    Deadline deadline = Deadline::Never();
    Deadline nextLook = m_lookAtThreads ? Deadline::After(kThreadLookMs) : Deadline::Never();
    for (;;) {
        pollfd entries[3] = {{m_fd, POLLIN, 0},
                             {g_pipeRead, POLLIN, 0},
                             {m_event != nullptr ? m_event->Descriptor() : -1, POLLIN, 0}};
        // The shutdown is looked at first: a signal pending then is left pending.
        const WaitResult result = Wait(entries, WaitBounds(m_shutdown, deadline.Earliest(nextLook)));
        if (result == WaitResult::Stopped) return;
        if (result == WaitResult::Failed) {
            // The system refused the poll itself: the program goes on without its signal thread,
            // the signals kept pending.
            return;
        }
        if (!nextLook.IsNever() && nextLook.Passed()) {
            LookAtThreads();
            nextLook = Deadline::After(kThreadLookMs);
        }
        if (result == WaitResult::Ready && (entries[0].revents != 0 || entries[1].revents != 0)) {
            // One signal per round, so that a shutdown asked for meanwhile leaves the rest pending.
            // Marked before the read: from here until the handler has taken it, the signal is
            // no longer pending, yet Pending answers true.
            m_handing.store(true);
            ExitSignal signal;
            bool taken = false;
            if (entries[0].revents != 0) {
                signalfd_siginfo info{};
                if (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    signal.Number = static_cast<int>(info.ssi_signo);
                    signal.Code = info.ssi_code;
                    signal.SenderPid = static_cast<pid_t>(info.ssi_pid);
                    signal.SenderUid = static_cast<uid_t>(info.ssi_uid);
                    signal.Value = info.ssi_int;
                    taken = true;
                }
            } else {
                HandedOnSignal info{};
                if (::read(g_pipeRead, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    signal.Number = info.Number;
                    signal.Code = info.Code;
                    signal.SenderPid = static_cast<pid_t>(info.SenderPid);
                    signal.SenderUid = static_cast<uid_t>(info.SenderUid);
                    signal.Value = info.Value;
                    taken = true;
                }
            }
            if (taken) deadline = m_handler->OnSignal(signal);
            m_handing.store(false);
        } else if (result == WaitResult::Ready && entries[2].revents != 0) {
            deadline = m_handler->OnEvent();
        }
        // Also after a signal: a stream of signals the handler lets pass never holds its deadline off.
        if (!deadline.IsNever() && deadline.Passed()) deadline = m_handler->OnDeadline();
    }
}

} // namespace Platform
