#include "platform/exit_signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

bool ExitSignal::SentByProcess() const noexcept {
    return Code == SI_USER || Code == SI_QUEUE || Code == SI_TKILL;
}

namespace {

// The signals the main thread hands on from its hand-on signal's handler; set before the handler
// is installed, never changed afterwards.
sigset_t g_handedOn;

// Hands each of `signals` pending for the calling thread (or the process) on to the process as it
// came: the number, the code, the sender and the value. Only from the thread whose id is the
// process's: a signal the process queues to itself keeps a sender's code only from there. Raw
// system calls alone, so that a signal handler may call it.
void HandOnPending(const sigset_t& signals) noexcept {
    const pid_t pid = ::getpid();
    if (pid != static_cast<pid_t>(::syscall(SYS_gettid))) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (::syscall(SYS_rt_sigpending, &pending, _NSIG / 8) != 0) return;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&signals, signal) != 1 || sigismember(&pending, signal) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        // Pending for the process or for this thread: either goes back to the process as it came,
        // and the signal thread takes it from there.
        siginfo_t info{};
        const timespec now{0, 0};
        if (::syscall(SYS_rt_sigtimedwait, &one, &info, &now, _NSIG / 8) == signal)
            ::syscall(SYS_rt_sigqueueinfo, pid, signal, &info);
    }
}

void HandOnHandler(int) noexcept {
    const int saved = errno;
    HandOnPending(g_handedOn);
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
    if (m_watchMainThread) {
        // The signals the main thread hands on, then the handler that does it, which the main
        // thread takes wherever it is (unblocked there as in every thread).
        g_handedOn = signals;
        struct sigaction handOn {};
        handOn.sa_handler = &HandOnHandler;
        handOn.sa_flags = SA_RESTART;
        sigfillset(&handOn.sa_mask);
        if (::sigaction(HandOnSignal(), &handOn, nullptr) != 0) m_watchMainThread = false;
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
    if (m_handing.load()) return true;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&m_signals, signal) == 1 && sigismember(&pending, signal) == 1) return true;
    return false;
}

void ExitSignalThread::HandOnThreadSignals() const noexcept {
    if (m_fd < 0) return;
    HandOnPending(m_signals);
}

void ExitSignalThread::LookAtMainThread() const noexcept {
    const pid_t main = ::getpid();
    uint64_t pending = 0;
    if (!ThreadPending(main, pending)) return;
    // One hand-on signal waiting is enough: it hands on whatever waits by the time it runs.
    if (InMask(pending, HandOnSignal())) return;
    for (int signal = 1; signal <= 64 && signal < NSIG; ++signal) {
        if (InMask(pending, signal) && sigismember(&m_signals, signal) == 1) {
            ::syscall(SYS_tgkill, main, main, HandOnSignal());
            return;
        }
    }
}

void* ExitSignalThread::ThreadMain(void* self) noexcept {
    static_cast<ExitSignalThread*>(self)->Run();
    return nullptr;
}

void ExitSignalThread::Run() noexcept {
    Deadline deadline = Deadline::Never();
    Deadline nextLook = m_watchMainThread ? Deadline::After(kMainThreadLookMs) : Deadline::Never();
    for (;;) {
        pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_event != nullptr ? m_event->Descriptor() : -1, POLLIN, 0}};
        // The shutdown is looked at first: a signal pending then is left pending.
        const WaitResult result = Wait(entries, WaitBounds(m_shutdown, deadline.Earliest(nextLook)));
        if (result == WaitResult::Stopped) return;
        if (result == WaitResult::Failed) {
            // The system refused the poll itself: the program goes on without its signal thread,
            // the signals kept pending.
            return;
        }
        if (!nextLook.IsNever() && nextLook.Passed()) {
            LookAtMainThread();
            nextLook = Deadline::After(kMainThreadLookMs);
        }
        if (result == WaitResult::Ready && entries[0].revents != 0) {
            // One signal per round, so that a shutdown asked for meanwhile leaves the rest pending.
            signalfd_siginfo info{};
            // Marked before the read: from here until the handler has taken it, the signal is
            // no longer pending, yet Pending answers true.
            m_handing.store(true);
            if (::read(m_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                ExitSignal signal;
                signal.Number = static_cast<int>(info.ssi_signo);
                signal.Code = info.ssi_code;
                signal.SenderPid = static_cast<pid_t>(info.ssi_pid);
                signal.SenderUid = static_cast<uid_t>(info.ssi_uid);
                signal.Value = info.ssi_int;
                deadline = m_handler->OnSignal(signal);
            }
            m_handing.store(false);
        } else if (result == WaitResult::Ready && entries[1].revents != 0) {
            deadline = m_handler->OnEvent();
        }
        // Also after a signal: a stream of signals the handler lets pass never holds its deadline off.
        if (!deadline.IsNever() && deadline.Passed()) deadline = m_handler->OnDeadline();
    }
}

} // namespace Platform
