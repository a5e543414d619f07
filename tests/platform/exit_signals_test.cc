// The exit-signal thread: which signals it takes and how it hands them on (the sender, the value),
// signals that come close together or while the handler runs, the shutdown with a signal pending,
// and other threads running meanwhile. Each case runs in a process of its own (see
// CMakeLists.txt): the thread blocks signals in the whole process.
#include "platform/exit_signals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/scoped_fd.h"
#include "support/threads.h"

namespace {

int Request() { return SIGRTMIN + 3; }

// Restores the calling thread's signal mask and the actions of the signals the cases use.
class SignalState {
public:
    SignalState() {
        ::pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        for (size_t i = 0; i < std::size(m_actions); ++i) ::sigaction(Signal(i), nullptr, &m_actions[i]);
    }
    ~SignalState() {
        // What a case left pending is taken first, so that nothing reaches the next one.
        sigset_t all;
        sigemptyset(&all);
        for (size_t i = 0; i < std::size(m_actions); ++i) sigaddset(&all, Signal(i));
        const timespec now{0, 0};
        while (::sigtimedwait(&all, nullptr, &now) > 0) {
        }
        for (size_t i = 0; i < std::size(m_actions); ++i) ::sigaction(Signal(i), &m_actions[i], nullptr);
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }

private:
    static int Signal(size_t i) {
        const int signals[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, Request()};
        return signals[i];
    }
    sigset_t m_mask;
    struct sigaction m_actions[5];
};

// Records what the thread hands it, in order. The first signal, or the first event, may be held in
// the handler until Release; each signal's deadline comes from Answer.
class Recorder : public Platform::ExitSignalHandler {
public:
    Platform::Deadline OnSignal(const Platform::ExitSignal& signal) override {
        const int inside = ++m_inside;
        std::unique_lock lock(m_mutex);
        if (inside > m_mostInside) m_mostInside = inside;
        Signals.push_back(signal);
        Events.push_back("signal " + std::to_string(signal.Value));
        m_changed.notify_all();
        if (HoldFirst && Signals.size() == 1) m_changed.wait(lock, [&] { return m_released; });
        --m_inside;
        return Answer ? Answer(signal) : Platform::Deadline::Never();
    }
    Platform::Deadline OnEvent() override {
        std::unique_lock lock(m_mutex);
        Event->Reset();
        Events.push_back("event");
        m_changed.notify_all();
        if (HoldEvent) m_changed.wait(lock, [&] { return m_released; });
        return Platform::Deadline::Never();
    }
    Platform::Deadline OnDeadline() override {
        std::lock_guard lock(m_mutex);
        Events.push_back("deadline");
        m_changed.notify_all();
        return Platform::Deadline::Never();
    }

    // Waits until `count` events were recorded (a bound only a fault reaches).
    bool AwaitEvents(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return Events.size() >= count; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    int MostInside() {
        std::lock_guard lock(m_mutex);
        return m_mostInside;
    }
    std::vector<std::string> EventsNow() {
        std::lock_guard lock(m_mutex);
        return Events;
    }
    Platform::ExitSignal LastSignalNow() {
        std::lock_guard lock(m_mutex);
        return Signals.back();
    }

    bool HoldFirst = false;
    bool HoldEvent = false;
    Platform::PollableEvent* Event = nullptr;
    std::function<Platform::Deadline(const Platform::ExitSignal&)> Answer;
    std::vector<Platform::ExitSignal> Signals;
    std::vector<std::string> Events;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::atomic<int> m_inside{0};
    int m_mostInside = 0;
};

void Queue(pid_t pid, int signal, int value) {
    sigval data{};
    data.sival_int = value;
    ASSERT_EQ(::sigqueue(pid, signal, data), 0);
}

// Whether thread `tid` of this process sits in a futex wait now (a join under way).
bool BlockedInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

TEST(ExitSignalThread, TakesTheExitSignalsNotStartedIgnoredAndTheRequestsAlways) {
    SignalState restore;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);
    ASSERT_EQ(::sigaction(Request(), &ignore, nullptr), 0);
    // A signal the process handles is taken all the same.
    struct sigaction handler {};
    handler.sa_sigaction = [](int, siginfo_t*, void*) {};
    handler.sa_flags = SA_SIGINFO;
    ASSERT_EQ(::sigaction(SIGTERM, &handler, nullptr), 0);

    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGTERM, SIGHUP, SIGUSR2};
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start(exitSignals, requests, recorder), 0);
    EXPECT_EQ(thread.Start(exitSignals, requests, recorder), EBUSY) << "once only";
    sigset_t blocked;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
    for (const auto& [signal, taken] :
         {std::pair{SIGTERM, true}, {SIGHUP, false}, {SIGUSR2, true}, {Request(), true}, {SIGINT, false}}) {
        EXPECT_EQ(thread.Takes(signal), taken) << signal;
        EXPECT_EQ(sigismember(&blocked, signal) == 1, taken) << signal;
    }
    struct sigaction request {};
    ASSERT_EQ(::sigaction(Request(), nullptr, &request), 0);
    EXPECT_TRUE((request.sa_flags & SA_SIGINFO) != 0 && request.sa_sigaction != nullptr)
        << "a request is not left ignored: a thread that does not block it hands it on";
    struct sigaction term {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &term), 0);
    EXPECT_EQ(term.sa_sigaction, handler.sa_sigaction) << "the process's own handler stays";
    struct sigaction hangUp {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hangUp), 0);
    EXPECT_EQ(hangUp.sa_handler, SIG_IGN) << "an exit signal started ignored stays ignored";

    // Handed on with its sender and value.
    Queue(::getpid(), Request(), 77);
    ASSERT_TRUE(recorder.AwaitEvents(1));
    thread.Stop();
    EXPECT_FALSE(thread.Running());
    ASSERT_EQ(recorder.Signals.size(), 1u);
    const Platform::ExitSignal& taken = recorder.Signals[0];
    EXPECT_EQ(taken.Number, Request());
    EXPECT_EQ(taken.Code, SI_QUEUE);
    EXPECT_TRUE(taken.SentByProcess());
    EXPECT_EQ(taken.SenderPid, ::getpid());
    EXPECT_EQ(taken.SenderUid, ::getuid());
    EXPECT_EQ(taken.Value, 77);
}

// Two requests queued back to back and a plain signal right after: each is handed on, in order.
TEST(ExitSignalThread, ASecondSignalSoonAfterTheFirstIsTakenToo) {
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1};
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start(exitSignals, requests, recorder), 0);
    Queue(::getpid(), Request(), 1);
    Queue(::getpid(), Request(), 2);
    ASSERT_TRUE(recorder.AwaitEvents(2));
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(recorder.AwaitEvents(3));
    thread.Stop();
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"signal 1", "signal 2", "signal 0"}));
    EXPECT_EQ(recorder.Signals[2].Number, SIGUSR1);
    EXPECT_EQ(recorder.Signals[2].Code, SI_USER);
}

// A signal that comes while the handler runs waits for it: handed on afterwards, never to a
// second call at the same time, never lost.
TEST(ExitSignalThread, ASignalThatComesWhileTheHandlerRunsWaitsForIt) {
    SignalState restore;
    Recorder recorder;
    recorder.HoldFirst = true;
    Platform::ExitSignalThread thread;
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start({}, requests, recorder), 0);
    Queue(::getpid(), Request(), 1);
    ASSERT_TRUE(recorder.AwaitEvents(1));
    EXPECT_TRUE(thread.Pending()) << "one being handled counts until its call returns";
    Queue(::getpid(), Request(), 2);
    EXPECT_TRUE(thread.Pending()) << "the second waits while the first is handled";
    recorder.Release();
    ASSERT_TRUE(recorder.AwaitEvents(2));
    thread.Stop();
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"signal 1", "signal 2"}));
    EXPECT_EQ(recorder.MostInside(), 1);
    EXPECT_FALSE(thread.Pending());
}

// Stop while the handler runs and another signal waits: the call under way ends, the thread ends,
// and the waiting signal is not taken: it stays pending in the process, with its value.
TEST(ExitSignalThread, TheShutdownLeavesAPendingSignalPending) {
    SignalState restore;
    Recorder recorder;
    recorder.HoldFirst = true;
    Platform::ExitSignalThread thread;
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start({}, requests, recorder), 0);
    Queue(::getpid(), Request(), 1);
    ASSERT_TRUE(recorder.AwaitEvents(1));
    Queue(::getpid(), Request(), 2);
    std::atomic<pid_t> stopper{0};
    std::thread stopping([&] {
        stopper = static_cast<pid_t>(::syscall(SYS_gettid));
        thread.Stop();
    });
    // Released once the stopping thread waits for the join, its shutdown asked for.
    while (stopper.load() == 0 || !BlockedInFutex(stopper.load())) std::this_thread::yield();
    recorder.Release();
    stopping.join();
    EXPECT_EQ(recorder.EventsNow(), (std::vector<std::string>{"signal 1"}));
    EXPECT_TRUE(thread.Pending());
    sigset_t request;
    sigemptyset(&request);
    sigaddset(&request, Request());
    siginfo_t info{};
    const timespec now{0, 0};
    ASSERT_EQ(::sigtimedwait(&request, &info, &now), Request());
    EXPECT_EQ(info.si_value.sival_int, 2);
}

// The sender as the handler sees it: the process that started this one (its parent) and another
// process. The receiver is a child of the test, which sends the first request; a second child of
// the test sends the other.
struct Received {
    int Value;
    pid_t Sender;
    bool FromParent;
};

TEST(ExitSignalThread, TheSenderIsTheProcessThatSentIt) {
    int ready[2];
    int results[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    const Platform::ScopedFd readyRead(ready[0]), readyWrite(ready[1]);
    const Platform::ScopedFd resultsRead(results[0]), resultsWrite(results[1]);
    const pid_t receiver = ::fork();
    ASSERT_GE(receiver, 0);
    if (receiver == 0) {
        Recorder recorder;
        Platform::ExitSignalThread thread;
        const int requests[] = {Request()};
        if (thread.Start({}, requests, recorder) != 0) ::_exit(2);
        if (::write(readyWrite.Get(), "r", 1) != 1) ::_exit(3);
        if (!recorder.AwaitEvents(2)) ::_exit(4);
        thread.Stop();
        for (const Platform::ExitSignal& signal : recorder.Signals) {
            const Received one{signal.Value, signal.SenderPid, signal.SenderPid == ::getppid()};
            if (::write(resultsWrite.Get(), &one, sizeof one) != sizeof one) ::_exit(5);
        }
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(readyRead.Get(), &byte, 1), 1);
    Queue(receiver, Request(), 1);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        sigval data{};
        data.sival_int = 2;
        ::_exit(::sigqueue(receiver, Request(), data) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(::waitpid(receiver, &status, 0), receiver);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Received got[2]{};
    ASSERT_EQ(::read(resultsRead.Get(), got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got[0].Value, 1);
    EXPECT_EQ(got[0].Sender, ::getpid());
    EXPECT_TRUE(got[0].FromParent);
    EXPECT_EQ(got[1].Value, 2);
    EXPECT_EQ(got[1].Sender, other);
    EXPECT_FALSE(got[1].FromParent);
}

// Threads started after the signal thread (as the programs' other threads are) inherit the mask:
// with eight of them running, every signal sent to the process reaches the handler, none a
// thread's own handling.
std::atomic<int> g_caughtElsewhere{0};

TEST(ExitSignalThread, EightThreadsRunWhileSignalsArrive) {
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start({}, requests, recorder), 0);
    // A thread that did not block the signal would run this instead.
    struct sigaction count {};
    count.sa_handler = [](int) { ++g_caughtElsewhere; };
    ASSERT_EQ(::sigaction(Request(), &count, nullptr), 0);
    std::atomic<bool> done{false};
    std::atomic<long> work{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            while (!done.load()) ++work;
        });
    constexpr int kSignals = 64;
    for (int i = 1; i <= kSignals; ++i) Queue(::getpid(), Request(), i);
    const bool all = recorder.AwaitEvents(kSignals);
    done = true;
    for (std::thread& worker : workers) worker.join();
    thread.Stop();
    EXPECT_TRUE(all) << recorder.EventsNow().size() << " of " << kSignals;
    EXPECT_EQ(g_caughtElsewhere.load(), 0);
    std::vector<std::string> expected;
    for (int i = 1; i <= kSignals; ++i) expected.push_back("signal " + std::to_string(i));
    EXPECT_EQ(recorder.EventsNow(), expected);
}

// A signal sent to the main thread alone is no signal of the process: the signal thread never
// reads it. Handed on, the thread takes it as it came.
TEST(ExitSignalThread, ASignalToTheMainThreadAloneIsHandedOnAsItCame) {
    ASSERT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))) << "runs on the main thread";
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    // Queued to this thread alone, with a value.
    siginfo_t sent{};
    sent.si_signo = SIGUSR1;
    sent.si_code = SI_QUEUE;
    sent.si_pid = ::getpid();
    sent.si_uid = ::getuid();
    sent.si_value.sival_int = 5;
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::getpid(), SIGUSR1, &sent), 0);
    EXPECT_TRUE(thread.Pending());
    pollfd signals{thread.Descriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&signals, 1, 0), 1) << "this thread's poll sees it";
    thread.HandOnThreadSignals();
    ASSERT_TRUE(recorder.AwaitEvents(1));
    thread.Stop();
    ASSERT_EQ(recorder.Signals.size(), 1u);
    EXPECT_EQ(recorder.Signals[0].Number, SIGUSR1);
    EXPECT_EQ(recorder.Signals[0].Code, SI_QUEUE);
    EXPECT_EQ(recorder.Signals[0].SenderPid, ::getpid());
    EXPECT_EQ(recorder.Signals[0].Value, 5);
}

// Signals sent to the main thread alone while it waits for something else and never looks: the
// thread finds them and has the main thread hand them on, each as it came (a tgkill from another
// process, then at once a signal queued with a value by this process), and a second one soon after
// the first is taken too.
TEST(ExitSignalThread, SignalsToTheMainThreadAloneAreTakenWhileItNeverLooks) {
    ASSERT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))) << "runs on the main thread";
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1, SIGUSR2};
    thread.TakeMainThreadSignals();
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    const pid_t self = ::getpid();
    std::fflush(nullptr);
    const pid_t sender = ::fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) _exit(::syscall(SYS_tgkill, self, self, SIGUSR1) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(sender, &status, 0), sender);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    siginfo_t sent{};
    sent.si_signo = SIGUSR2;
    sent.si_code = SI_QUEUE;
    sent.si_pid = self;
    sent.si_uid = ::getuid();
    sent.si_value.sival_int = 7;
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, self, self, SIGUSR2, &sent), 0);
    // The main thread waits in a condition variable, never handing anything on itself.
    ASSERT_TRUE(recorder.AwaitEvents(2)) << "taken: " << recorder.EventsNow().size();
    thread.Stop();
    ASSERT_EQ(recorder.Signals.size(), 2u);
    std::sort(recorder.Signals.begin(), recorder.Signals.end(),
              [](const auto& a, const auto& b) { return a.Number < b.Number; });
    EXPECT_EQ(recorder.Signals[0].Number, SIGUSR1);
    EXPECT_EQ(recorder.Signals[0].Code, SI_TKILL);
    EXPECT_EQ(recorder.Signals[0].SenderPid, sender);
    EXPECT_TRUE(recorder.Signals[0].SentByProcess());
    EXPECT_EQ(recorder.Signals[1].Number, SIGUSR2);
    EXPECT_EQ(recorder.Signals[1].Code, SI_QUEUE);
    EXPECT_EQ(recorder.Signals[1].SenderPid, self);
    EXPECT_EQ(recorder.Signals[1].Value, 7);
}

// Without the main thread watched, a signal sent to it alone stays with it: the thread looks
// nowhere else.
TEST(ExitSignalThread, UnwatchedTheMainThreadsOwnSignalStaysWithIt) {
    ASSERT_EQ(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid))) << "runs on the main thread";
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), ::getpid(), SIGUSR1), 0);
    // Three looks' time: a watched thread would have taken it by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * Platform::ExitSignalThread::kThreadLookMs));
    EXPECT_TRUE(recorder.EventsNow().empty());
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGUSR1), 1);
    thread.Stop();
}

// The threads of a program of every kind a signal may be sent to alone, each waiting its own way
// until the case ends and counting what it did meanwhile.
class ThreadKinds {
public:
    // The kinds started before the signal thread (one not blocking the signals, as a thread
    // started before any was blocked; one blocking them itself).
    void StartEarly() {
        StartRaw("started before, not blocking them", false, [this](std::atomic<long>&) { WaitForEnd(); });
        StartRaw("started before, blocking them itself", true, [this](std::atomic<long>&) { WaitForEnd(); });
    }
    // The kinds started after it, inheriting its mask.
    void StartLate() {
        m_threads.emplace_back();
        Kind& ours = m_threads.back();
        ours.Name = "ours, in a condition variable";
        ours.Cpp = std::thread([this, &ours] {
            ours.Tid = static_cast<pid_t>(::syscall(SYS_gettid));
            WaitForEnd();
        });
        // A library's thread (a raw thread, no C++ runtime of ours) in each system wait.
        StartRaw("a library's, in poll", false, [this](std::atomic<long>& wakes) {
            pollfd end{m_end[0], POLLIN, 0};
            while (::poll(&end, 1, -1) != 1) ++wakes;
        });
        StartRaw("a library's, in a read", false, [this](std::atomic<long>& wakes) {
            char byte = 0;
            while (::read(m_end[0], &byte, 1) < 0) ++wakes;
        });
        m_threads.back().Restarted = true;
        StartRaw("a library's, in epoll", false, [this](std::atomic<long>& wakes) {
            const Platform::ScopedFd poller(::epoll_create1(EPOLL_CLOEXEC));
            epoll_event event{};
            event.events = EPOLLIN;
            ::epoll_ctl(poller.Get(), EPOLL_CTL_ADD, m_end[0], &event);
            while (::epoll_wait(poller.Get(), &event, 1, -1) != 1) ++wakes;
        });
        StartRaw("a library's, sleeping", false, [this](std::atomic<long>& wakes) {
            while (!m_ended.load()) {
                ::usleep(2000);
                ++wakes;
            }
        });
        // As a library's starter thread runs: every signal blocked but the hand-on signal.
        StartRaw(
            "a library's, blocking all but the hand-on signal", true,
            [this](std::atomic<long>&) { WaitForEnd(); }, true);
    }
    ~ThreadKinds() {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_changed.notify_all();
        }
        // Ends the readers of the end pipe too (its write end closed: each sees the end).
        if (m_end[1] >= 0) ::close(m_end[1]);
        for (Kind& kind : m_threads) {
            if (kind.Cpp.joinable()) kind.Cpp.join();
            if (kind.Raw) ::pthread_join(*kind.Raw, nullptr);
        }
        if (m_end[0] >= 0) ::close(m_end[0]);
    }

    struct Kind {
        std::string Name;
        std::thread Cpp;
        std::optional<pthread_t> Raw;
        std::atomic<pid_t> Tid{0};
        std::atomic<long> Wakes{0};
        std::function<void(std::atomic<long>&)> Body;
        bool BlockExitSignals = false;
        bool BlockAllButHandOn = false;
        // Waits in a call the system restarts after a handler.
        bool Restarted = false;
    };
    std::deque<Kind>& Threads() { return m_threads; }
    // Every thread has said its id.
    bool AllRunning() {
        for (Kind& kind : m_threads)
            if (kind.Tid.load() == 0) return false;
        return true;
    }

    ThreadKinds() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            m_end[0] = ends[0];
            m_end[1] = ends[1];
        }
    }
    ThreadKinds(const ThreadKinds&) = delete;
    ThreadKinds& operator=(const ThreadKinds&) = delete;

private:
    void WaitForEnd() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ended.load(); });
    }
    static void* RawMain(void* argument) {
        Kind& kind = *static_cast<Kind*>(argument);
        sigset_t mask;
        sigemptyset(&mask);
        if (kind.BlockAllButHandOn) {
            sigfillset(&mask);
            sigdelset(&mask, Platform::ExitSignalThread::HandOnSignal());
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        } else if (kind.BlockExitSignals) {
            sigaddset(&mask, SIGUSR1);
            sigaddset(&mask, SIGUSR2);
            ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        }
        kind.Tid = static_cast<pid_t>(::syscall(SYS_gettid));
        kind.Body(kind.Wakes);
        return nullptr;
    }
    void StartRaw(std::string name, bool block, std::function<void(std::atomic<long>&)> body,
                  bool allButHandOn = false) {
        m_threads.emplace_back();
        Kind& kind = m_threads.back();
        kind.Name = std::move(name);
        kind.Body = std::move(body);
        kind.BlockExitSignals = block;
        kind.BlockAllButHandOn = allButHandOn;
        pthread_t thread{};
        if (::pthread_create(&thread, nullptr, &RawMain, &kind) == 0) kind.Raw = thread;
    }

    int m_end[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_ended{false};
    std::deque<Kind> m_threads;
};

// Waits until thread `tid` of this process has none of `signal` pending for it alone (a bound
// only a fault reaches).
bool NotPendingFor(pid_t tid, int signal) {
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigPnd:", 0) != 0) continue;
            const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
            if (((pending >> (signal - 1)) & 1) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A stop signal sent to one thread alone (tgkill) of each kind, eight threads in all: threads of
// ours and a library's started after the signal thread, waiting in each kind of system wait,
// threads started before it (one not blocking the signals) and one blocking every signal but the
// hand-on one. Each is taken once, as it came (sent to one thread by this process), and each
// thread goes on as before.
TEST(ExitSignalThread, ASignalSentToAnyOneThreadIsTaken) {
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1, SIGUSR2};
    ThreadKinds kinds;
    kinds.StartEarly();
    while (!kinds.AllRunning()) std::this_thread::yield();
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    kinds.StartLate();
    ASSERT_EQ(kinds.Threads().size(), 8u);
    while (!kinds.AllRunning()) std::this_thread::yield();
    size_t taken = 0;
    for (ThreadKinds::Kind& kind : kinds.Threads()) {
        SCOPED_TRACE(kind.Name);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer holds a handler back until the thread leaves the call, unless it counts
        // the call as one that blocks, which it does not for a read: the system restarts the read
        // and the handler waits with it (without ThreadSanitizer the handler runs at once).
        if (kind.Restarted) continue;
#endif
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), kind.Tid.load(), SIGUSR1), 0);
        ASSERT_TRUE(recorder.AwaitEvents(++taken)) << "not taken";
        EXPECT_TRUE(NotPendingFor(kind.Tid.load(), SIGUSR1));
        const Platform::ExitSignal signal = recorder.LastSignalNow();
        EXPECT_EQ(signal.Number, SIGUSR1);
        EXPECT_EQ(signal.Code, SI_TKILL);
        EXPECT_EQ(signal.SenderPid, ::getpid());
        EXPECT_EQ(signal.SenderUid, ::getuid());
        EXPECT_TRUE(signal.SentByProcess());
    }
    // Nothing more comes: each was taken once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * Platform::ExitSignalThread::kThreadLookMs));
    EXPECT_EQ(recorder.EventsNow().size(), taken);
    EXPECT_FALSE(thread.Pending());
    thread.Stop();
}

// A second signal soon after the first, each to another thread alone, and a third to the process:
// all three taken, each once, in the order the signal thread found them; none merged into another.
TEST(ExitSignalThread, ASecondSignalToAnotherThreadSoonAfterTheFirstIsTakenToo) {
    SignalState restore;
    Recorder recorder;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1, SIGUSR2};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    ThreadKinds kinds;
    kinds.StartLate();
    while (!kinds.AllRunning()) std::this_thread::yield();
    const pid_t first = kinds.Threads()[0].Tid.load();
    const pid_t second = kinds.Threads()[1].Tid.load();
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), first, SIGUSR1), 0);
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), second, SIGUSR2), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(recorder.AwaitEvents(3)) << recorder.EventsNow().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * Platform::ExitSignalThread::kThreadLookMs));
    thread.Stop();
    ASSERT_EQ(recorder.Signals.size(), 3u);
    std::vector<std::pair<int, int>> got;
    for (const Platform::ExitSignal& signal : recorder.Signals) got.emplace_back(signal.Number, signal.Code);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                       {SIGUSR1, SI_TKILL}, {SIGUSR1, SI_USER}, {SIGUSR2, SI_TKILL}}));
}

// A thread other than the main one hands its own signal on itself (HandOnThreadSignals): while the
// handler is busy with an earlier signal, the one handed on waits, counts as pending, and is
// taken afterwards as it came.
TEST(ExitSignalThread, ASignalHandedOnByAnyThreadCountsAsPendingUntilTaken) {
    SignalState restore;
    Recorder recorder;
    recorder.HoldFirst = true;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1, SIGUSR2};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_TRUE(recorder.AwaitEvents(1));
    bool pendingBefore = false;
    bool pendingAfter = false;
    bool ownGone = false;
    std::thread worker([&] {
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGUSR1);
        pendingBefore = thread.Pending();
        thread.HandOnThreadSignals();
        sigset_t own;
        ::sigpending(&own);
        ownGone = sigismember(&own, SIGUSR1) == 0;
        pendingAfter = thread.Pending();
    });
    worker.join();
    EXPECT_TRUE(pendingBefore);
    EXPECT_TRUE(ownGone) << "no longer the thread's own";
    EXPECT_TRUE(pendingAfter) << "handed on, not taken yet";
    EXPECT_EQ(recorder.EventsNow().size(), 1u);
    recorder.Release();
    ASSERT_TRUE(recorder.AwaitEvents(2));
    thread.Stop();
    EXPECT_FALSE(thread.Pending());
    EXPECT_EQ(recorder.Signals[1].Number, SIGUSR1);
    EXPECT_EQ(recorder.Signals[1].Code, SI_TKILL);
    EXPECT_EQ(recorder.Signals[1].SenderPid, ::getpid());
}

// The owner's lock case: the signal thread is held in a call that is no signal (the owner's event,
// whose handler waits for the lock the owner holds while it looks), and the owner's thread hands
// its own signal on and then asks whether one is pending. The signal sits in the pipe, read by
// nobody yet and handled by nobody: it counts as pending until the thread has taken it.
TEST(ExitSignalThread, ASignalHandedOnAndNotReadYetCountsAsPending) {
    SignalState restore;
    Recorder recorder;
    recorder.HoldEvent = true;
    Platform::PollableEvent event;
    recorder.Event = &event;
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder, &event), 0);
    event.Signal();
    ASSERT_TRUE(recorder.AwaitEvents(1));
    EXPECT_FALSE(thread.Pending()) << "an event is no signal";
    bool handedOn = false;
    bool pending = false;
    std::thread owner([&] {
        ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGUSR1);
        thread.HandOnThreadSignals();
        sigset_t own;
        ::sigpending(&own);
        handedOn = sigismember(&own, SIGUSR1) == 0;
        pending = thread.Pending();
    });
    owner.join();
    EXPECT_TRUE(handedOn);
    EXPECT_TRUE(pending) << "handed on through the pipe, not read yet";
    EXPECT_EQ(recorder.EventsNow(), std::vector<std::string>{"event"});
    recorder.Release();
    ASSERT_TRUE(recorder.AwaitEvents(2));
    thread.Stop();
    EXPECT_FALSE(thread.Pending());
    ASSERT_EQ(recorder.Signals.size(), 1u);
    EXPECT_EQ(recorder.Signals[0].Number, SIGUSR1);
    EXPECT_EQ(recorder.Signals[0].Code, SI_TKILL);
}

// One request per action of the user: after the first stop signal, the same signal within the
// window is the same request (up to the window's end, to the nanosecond), a later one or another
// signal a new action, and a hang-up never one, however late and after whichever signal.
TEST(StopRequestRepeats, OneRequestPerActionOfTheUser) {
    using Verdict = Platform::StopRequestRepeats::Verdict;
    constexpr long kWindowNs = Platform::kSameRequestWindowMs * 1000000L;
    const timespec start{1000, 999999999}; // the window's end falls into the next second
    const auto at = [&](long nanoseconds) {
        timespec when = start;
        when.tv_sec += (when.tv_nsec + nanoseconds) / 1000000000L;
        when.tv_nsec = (when.tv_nsec + nanoseconds) % 1000000000L;
        return when;
    };
    struct Case {
        const char* Name;
        int First;
        int Then;
        long AfterNs;
        Verdict Expected;
    };
    const Case cases[] = {
        {"the system's hang-up right after the shell's", SIGHUP, SIGHUP, 200000, Verdict::SameRequest},
        {"a hang-up long after a hang-up", SIGHUP, SIGHUP, 60L * 1000000000L, Verdict::SameRequest},
        {"a hang-up after an interrupt", SIGINT, SIGHUP, 3L * 1000000000L, Verdict::SameRequest},
        {"a time-out tool's group signal after its direct one", SIGTERM, SIGTERM, 1000000,
         Verdict::SameRequest},
        {"the same signal at once", SIGINT, SIGINT, 0, Verdict::SameRequest},
        {"the same signal at the window's end", SIGINT, SIGINT, kWindowNs, Verdict::SameRequest},
        {"the same signal just past the window", SIGINT, SIGINT, kWindowNs + 1, Verdict::NewAction},
        {"the interrupt key pressed again", SIGINT, SIGINT, 300000000, Verdict::NewAction},
        {"another signal at once", SIGTERM, SIGINT, 0, Verdict::NewAction},
        {"an interrupt after a hang-up", SIGHUP, SIGINT, 1000000, Verdict::NewAction},
        {"a termination after a hang-up", SIGHUP, SIGTERM, 0, Verdict::NewAction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Platform::StopRequestRepeats repeats;
        Platform::ExitSignal first;
        first.Number = c.First;
        Platform::ExitSignal then;
        then.Number = c.Then;
        EXPECT_EQ(repeats.Take(first, start), Verdict::First);
        EXPECT_EQ(repeats.Take(then, at(c.AfterNs)), c.Expected);
    }
}

// The window runs from the first signal, not from the last repeat: copies that keep coming within
// it never move it on, and a hang-up stays no new action after a new action was taken.
TEST(StopRequestRepeats, TheWindowRunsFromTheFirstSignal) {
    using Verdict = Platform::StopRequestRepeats::Verdict;
    Platform::StopRequestRepeats repeats;
    Platform::ExitSignal term;
    term.Number = SIGTERM;
    Platform::ExitSignal hangUp;
    hangUp.Number = SIGHUP;
    const long step = Platform::kSameRequestWindowMs * 1000000L * 2 / 3;
    const auto at = [](long nanoseconds) { return timespec{5, nanoseconds}; };
    EXPECT_EQ(repeats.Take(term, at(0)), Verdict::First);
    EXPECT_EQ(repeats.Take(term, at(step)), Verdict::SameRequest);
    EXPECT_EQ(repeats.Take(term, at(2 * step)), Verdict::NewAction);
    EXPECT_EQ(repeats.Take(hangUp, at(3 * step)), Verdict::SameRequest);
    EXPECT_EQ(repeats.Take(term, at(4 * step)), Verdict::NewAction);
}

// The owner's event and the handler's deadline: the event is handed on, and a deadline that has
// passed when a signal was handled is kept before the next signal.
TEST(ExitSignalThread, TheOwnersEventAndTheHandlersDeadline) {
    SignalState restore;
    Platform::PollableEvent event;
    Recorder recorder;
    recorder.Event = &event;
    recorder.HoldFirst = true;
    recorder.Answer = [](const Platform::ExitSignal& signal) {
        return signal.Value == 1 ? Platform::Deadline::After(0) : Platform::Deadline::Never();
    };
    Platform::ExitSignalThread thread;
    const int requests[] = {Request()};
    ASSERT_EQ(thread.Start({}, requests, recorder, &event), 0);
    Queue(::getpid(), Request(), 1);
    ASSERT_TRUE(recorder.AwaitEvents(1));
    Queue(::getpid(), Request(), 2);
    recorder.Release();
    ASSERT_TRUE(recorder.AwaitEvents(3));
    event.Signal();
    ASSERT_TRUE(recorder.AwaitEvents(4));
    thread.Stop();
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"signal 1", "deadline", "signal 2", "event"}));
}

// The thread carries its own name from the moment Start returns, not the name of the thread that
// started it, and is gone when Stop returns.
TEST(ExitSignalThread, TheThreadCarriesItsNameWhileItRuns) {
    SignalState restore;
    Recorder recorder;
    const TestSupport::ThreadNamed starter("exit_starter");
    Platform::ExitSignalThread thread;
    const int exitSignals[] = {SIGUSR1};
    ASSERT_EQ(thread.Start(exitSignals, {}, recorder), 0);
    EXPECT_EQ(TestSupport::RunningThreadsNamed(Platform::kExitSignalThreadName).size(), 1u);
    EXPECT_EQ(TestSupport::RunningThreadsNamed("exit_starter"), std::vector<pid_t>{});
    thread.Stop();
    EXPECT_EQ(TestSupport::RunningThreadsNamed(Platform::kExitSignalThreadName), std::vector<pid_t>{});
}

// Without Start nothing is blocked and nothing is taken; Stop is harmless.
TEST(ExitSignalThread, NotStartedTakesNothing) {
    Platform::ExitSignalThread thread;
    EXPECT_FALSE(thread.Running());
    EXPECT_FALSE(thread.Takes(SIGTERM));
    EXPECT_FALSE(thread.Pending());
    EXPECT_EQ(thread.Descriptor(), -1);
    thread.Stop();
}

} // namespace
