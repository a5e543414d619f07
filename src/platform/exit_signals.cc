#include "platform/exit_signals.h"

#include <cerrno>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

bool ExitSignal::SentByProcess() const noexcept {
    return Code == SI_USER || Code == SI_QUEUE || Code == SI_TKILL;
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
    if (m_fd < 0 || ::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) return;
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&m_signals, signal) != 1 || sigismember(&pending, signal) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        // Pending for the process or for this thread: either goes back to the process as it came,
        // and the signal thread takes it from there.
        siginfo_t info{};
        const timespec now{0, 0};
        if (::sigtimedwait(&one, &info, &now) == signal)
            ::syscall(SYS_rt_sigqueueinfo, ::getpid(), signal, &info);
    }
}

void* ExitSignalThread::ThreadMain(void* self) noexcept {
    static_cast<ExitSignalThread*>(self)->Run();
    return nullptr;
}

void ExitSignalThread::Run() noexcept {
    Deadline deadline = Deadline::Never();
    for (;;) {
        pollfd entries[2] = {{m_fd, POLLIN, 0}, {m_event != nullptr ? m_event->Descriptor() : -1, POLLIN, 0}};
        // The shutdown is looked at first: a signal pending then is left pending.
        const WaitResult result = Wait(entries, WaitBounds(m_shutdown, deadline));
        if (result == WaitResult::Stopped) return;
        if (result == WaitResult::Failed) {
            // The system refused the poll itself: the program goes on without its signal thread,
            // the signals kept pending.
            return;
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
