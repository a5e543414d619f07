// The one wait and its event: a deadline reached, a stop asked for before and during the wait,
// signals that interrupt the wait, and a descriptor that is ready when the deadline comes.
#include "platform/wait.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/scoped_fd.h"
#include "test_pipe.h"

namespace {

// Whether the descriptor is readable now (no wait).
bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) != 0;
}

// Whether thread `tid` of this process sits in poll now (its current system call, as the kernel
// reports it): the moment a wait is under way, not merely about to start.
bool BlockedInPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_ppoll;
}

using KestrinTest::Pipe;

TEST(PollableEvent, SignalledOnceStaysSignalledUntilReset) {
    Platform::PollableEvent event;
    ASSERT_TRUE(event.Valid());
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_FALSE(Readable(event.Descriptor()));
    EXPECT_TRUE(event.Signal());
    EXPECT_FALSE(event.Signal()) << "only the first call signals it";
    EXPECT_TRUE(event.IsSignalled());
    EXPECT_TRUE(Readable(event.Descriptor()));
    EXPECT_TRUE(Readable(event.Descriptor())) << "a poll does not consume it";
    event.Reset();
    EXPECT_FALSE(event.IsSignalled());
    EXPECT_FALSE(Readable(event.Descriptor()));
    EXPECT_TRUE(event.Signal()) << "signalled again after a reset";
    EXPECT_TRUE(Readable(event.Descriptor()));
}

TEST(PollableEvent, TheDescriptorIsClosedWithTheEvent) {
    int fd = -1;
    {
        Platform::PollableEvent event;
        fd = event.Descriptor();
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// An event made while the process has no descriptor left (the limit set at the lowest free one):
// it has none, and is still waited for within the bounds; null when the limit could not be lowered.
std::unique_ptr<Platform::PollableEvent> EventWithoutADescriptor() {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) return nullptr;
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
    auto event = std::make_unique<Platform::PollableEvent>();
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) std::abort();
    return event;
}

// Waits for an event without a descriptor, each end of the wait in turn: signalled before the
// wait (Ready at once, whatever the bounds say), signalled by another thread during it (with no
// deadline: nothing but its flag can end that wait), the stop from another thread, the deadline.
// An event with a descriptor gives the same answers.
TEST(Wait, AnEventWithoutADescriptorIsWaitedForWithinTheBounds) {
    for (const bool withDescriptor : {false, true}) {
        SCOPED_TRACE(withDescriptor ? "with a descriptor" : "without a descriptor");
        struct Case {
            const char* what;
            bool signalledBefore;
            bool signalledDuring;
            bool stoppedDuring;
            int64_t deadlineMs; // -1: none
            Platform::WaitResult expected;
        };
        const Case cases[] = {
            {"signalled before, deadline passed", true, false, false, 0, Platform::WaitResult::Ready},
            {"signalled during the wait", false, true, false, -1, Platform::WaitResult::Ready},
            {"stopped during the wait", false, false, true, -1, Platform::WaitResult::Stopped},
            {"the deadline", false, false, false, 30, Platform::WaitResult::TimedOut},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::unique_ptr<Platform::PollableEvent> event =
                withDescriptor ? std::make_unique<Platform::PollableEvent>() : EventWithoutADescriptor();
            ASSERT_NE(event, nullptr);
            ASSERT_EQ(event->Valid(), withDescriptor);
            Platform::PollableEvent stop;
            if (c.signalledBefore) event->Signal();
            std::thread other([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (c.signalledDuring) event->Signal();
                if (c.stoppedDuring) stop.Signal();
            });
            const Platform::Deadline deadline =
                c.deadlineMs < 0 ? Platform::Deadline::Never() : Platform::Deadline::After(c.deadlineMs);
            // A wait that never ends fails the case at the bound of the test's run instead.
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Platform::WaitForEvent(*event, Platform::WaitBounds(stop, deadline)), c.expected);
            other.join();
            if (c.expected == Platform::WaitResult::TimedOut) {
                EXPECT_TRUE(deadline.Passed());
                EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
            }
        }
    }
}

TEST(Wait, TheDeadlineEndsAWaitForNothing) {
    Pipe pipe;
    Platform::PollableEvent stop;
    const Platform::Deadline deadline = Platform::Deadline::After(30);
    EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN, Platform::WaitBounds(stop, deadline)),
              Platform::WaitResult::TimedOut);
    EXPECT_TRUE(deadline.Passed()) << "never before the deadline";
    // Past the deadline, nothing ready: timed out at once.
    EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN, Platform::WaitBounds(stop, deadline)),
              Platform::WaitResult::TimedOut);
}

// At the bound: the deadline has passed, but the descriptor is ready when the wait looks; it is
// looked at once, and its readiness wins.
TEST(Wait, ADescriptorReadyAtTheDeadlineIsReady) {
    Pipe pipe;
    pipe.Put();
    Platform::PollableEvent stop;
    for (const Platform::Deadline& deadline :
         {Platform::Deadline::After(0), Platform::Deadline::At(Platform::MonotonicNow())}) {
        pollfd fds[2] = {{-1, POLLIN, 0}, {pipe.Read.Get(), POLLIN, 0}};
        EXPECT_EQ(Platform::Wait(fds, Platform::WaitBounds(stop, deadline)), Platform::WaitResult::Ready);
        EXPECT_EQ(fds[0].revents, 0);
        EXPECT_NE(fds[1].revents & POLLIN, 0) << "the caller learns which one";
    }
}

// A stop asked for before the wait ends it at once, also when a descriptor is ready and with no
// deadline; one asked for during the wait wakes it. Each with the descriptor and with the flag
// alone (an event the system gave no descriptor is seen when the wait starts).
TEST(Wait, TheStopBeforeAndDuringTheWait) {
    Pipe pipe;
    {
        Platform::PollableEvent stop;
        stop.Signal();
        EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN,
                                    Platform::WaitBounds(stop, Platform::Deadline::Never())),
                  Platform::WaitResult::Stopped);
        pipe.Put();
        EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN,
                                    Platform::WaitBounds(stop, Platform::Deadline::After(0))),
                  Platform::WaitResult::Stopped)
            << "the stop wins over a ready descriptor";
        char byte;
        ASSERT_EQ(::read(pipe.Read.Get(), &byte, 1), 1);
    }
    {
        Platform::PollableEvent stop;
        const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
        std::thread asker([&] {
            while (!BlockedInPoll(waiter)) std::this_thread::yield();
            stop.Signal();
        });
        // A long deadline, not none: a wait that missed the stop fails the case instead of hanging.
        const Platform::Deadline deadline = Platform::Deadline::After(20000);
        EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN, Platform::WaitBounds(stop, deadline)),
                  Platform::WaitResult::Stopped);
        EXPECT_FALSE(deadline.Passed()) << "the stop woke the wait, not its deadline";
        asker.join();
    }
    EXPECT_EQ(
        Platform::WaitFor(pipe.Read.Get(), POLLIN,
                          Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(0))),
        Platform::WaitResult::TimedOut);
}

std::atomic<int> g_interruptions{0};
void CountInterruption(int) { g_interruptions.fetch_add(1); }

// Signals sent to the waiting thread one after another: each interrupts the poll (no SA_RESTART,
// and poll is never restarted anyway). The wait neither fails nor starts its time over: it ends
// at its deadline while the signals still come. The storm lasts at least 5 s (50,000 pauses of
// 0.1 ms), well past the wait's 2 s, which leaves the storm's thread room to run on a loaded
// machine.
TEST(Wait, AStormOfSignalsNeitherFailsTheWaitNorPutsOffItsDeadline) {
    struct sigaction previous {};
    struct sigaction count {};
    count.sa_handler = &CountInterruption;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &count, &previous), 0);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr), 0);

    Pipe pipe;
    Platform::PollableEvent stop;
    g_interruptions.store(0);
    std::atomic<bool> waitOver{false};
    std::atomic<bool> stormOver{false};
    const pthread_t waiter = ::pthread_self();
    std::thread storm([&] {
        // Ends by itself after this many signals: a wait that restarts its time on each one would
        // then end after the storm, which the case sees.
        for (int i = 0; i < 50000 && !waitOver.load(); ++i) {
            ::pthread_kill(waiter, SIGUSR1);
            ::usleep(100);
        }
        stormOver.store(true);
    });
    const Platform::Deadline deadline = Platform::Deadline::After(2000);
    const Platform::WaitResult result =
        Platform::WaitFor(pipe.Read.Get(), POLLIN, Platform::WaitBounds(stop, deadline));
    const bool endedDuringTheStorm = !stormOver.load();
    waitOver.store(true);
    storm.join();
    EXPECT_EQ(result, Platform::WaitResult::TimedOut);
    EXPECT_TRUE(deadline.Passed());
    EXPECT_TRUE(endedDuringTheStorm) << "the wait outlived the storm";
    EXPECT_GT(g_interruptions.load(), 1) << "the signals reached the waiting thread";
    ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
}

TEST(Wait, MoreDescriptorsThanItWatchesIsRefused) {
    std::vector<pollfd> fds(Platform::kMaxWaitFds + 1, pollfd{-1, POLLIN, 0});
    errno = 0;
    EXPECT_EQ(
        Platform::Wait(fds, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(0))),
        Platform::WaitResult::Failed);
    EXPECT_EQ(errno, EINVAL);
    fds.pop_back();
    EXPECT_EQ(
        Platform::Wait(fds, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(0))),
        Platform::WaitResult::TimedOut)
        << "at the bound";
}

// A loop's wait over more descriptors than the plain wait watches: the one ready among them is
// named, the stop still ends it, and a set without the stop's slot is refused.
TEST(Wait, AWaitWithTheStopsSlotWatchesAnyNumberOfDescriptors) {
    std::vector<Pipe> pipes(Platform::kMaxWaitFds * 2);
    std::vector<pollfd> fds;
    for (const Pipe& pipe : pipes) fds.push_back({pipe.Read.Get(), POLLIN, 0});
    fds.push_back({});
    pipes[Platform::kMaxWaitFds + 7].Put();
    ASSERT_EQ(Platform::WaitWithStopSlot(
                  fds, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(5000))),
              Platform::WaitResult::Ready);
    for (std::size_t i = 0; i < pipes.size(); ++i)
        EXPECT_EQ(fds[i].revents != 0, i == Platform::kMaxWaitFds + 7) << "descriptor " << i;

    Platform::PollableEvent stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.Signal();
    });
    std::vector<pollfd> quiet;
    for (std::size_t i = 0; i < pipes.size(); ++i)
        if (i != Platform::kMaxWaitFds + 7) quiet.push_back({pipes[i].Read.Get(), POLLIN, 0});
    quiet.push_back({});
    EXPECT_EQ(Platform::WaitWithStopSlot(quiet, Platform::WaitBounds(stop, Platform::Deadline::After(20000))),
              Platform::WaitResult::Stopped);
    stopper.join();

    errno = 0;
    EXPECT_EQ(Platform::WaitWithStopSlot(
                  {}, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(0))),
              Platform::WaitResult::Failed);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Deadline, EarliestAndNever) {
    const Platform::Deadline never = Platform::Deadline::Never();
    const Platform::Deadline soon = Platform::Deadline::After(0);
    const Platform::Deadline later = Platform::Deadline::After(60000);
    EXPECT_TRUE(never.IsNever());
    EXPECT_FALSE(never.Passed());
    EXPECT_TRUE(soon.Passed());
    EXPECT_EQ(soon.Left().tv_sec, 0);
    EXPECT_EQ(soon.Left().tv_nsec, 0);
    EXPECT_GE(later.Left().tv_sec, 59);
    EXPECT_FALSE(never.Earliest(later).IsNever());
    EXPECT_EQ(never.Earliest(later).When().tv_sec, later.When().tv_sec);
    EXPECT_EQ(later.Earliest(soon).When().tv_nsec, soon.When().tv_nsec);
    EXPECT_EQ(soon.Earliest(later).When().tv_nsec, soon.When().tv_nsec);
    Platform::PollableEvent stop;
    EXPECT_TRUE(Platform::WaitBounds(stop, later).Within(soon).GetDeadline().Passed());
}

// A budget far beyond any wait (a time-out of the largest count) is as good as none: the time left
// is what was asked, never a number that wrapped, and a wait on it still sees what is ready and
// the stop. At the largest whole count of seconds poll takes, one past it, and just below it.
TEST(Deadline, AHugeBudgetIsKeptWholeAndAWaitOnItSeesWhatIsReady) {
    for (const int64_t milliseconds : {INT64_MAX, INT64_MAX / 2, int64_t{INT32_MAX} * 1000,
                                       int64_t{INT32_MAX} + 1000, int64_t{INT32_MAX} - 60000}) {
        const Platform::Deadline far = Platform::Deadline::After(milliseconds);
        EXPECT_FALSE(far.Passed()) << milliseconds;
        const timespec left = far.Left();
        EXPECT_LE(left.tv_sec, static_cast<time_t>(milliseconds / 1000)) << milliseconds;
        EXPECT_GT(left.tv_sec, static_cast<time_t>(milliseconds / 1000) - 10) << milliseconds;
    }

    Pipe pipe;
    Platform::PollableEvent stop;
    const Platform::WaitBounds bounds(stop, Platform::Deadline::After(INT64_MAX));
    pipe.Put();
    EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN, bounds), Platform::WaitResult::Ready);
    stop.Signal();
    EXPECT_EQ(Platform::WaitFor(pipe.Read.Get(), POLLIN, bounds), Platform::WaitResult::Stopped);
}

} // namespace
