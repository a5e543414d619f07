// The process's stop request: asked once, seen through its flag and its descriptor by every
// waiter, from any thread.
#include "core/thread/stop_request.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Whether the descriptor is readable now (no wait).
bool Readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1 && (wait.revents & POLLIN) != 0;
}

class StopRequest : public ::testing::Test {
protected:
    void SetUp() override { Common::Testing::ResetStopRequest(); }
    void TearDown() override { Common::Testing::ResetStopRequest(); }
};

TEST_F(StopRequest, AskedOnceAndSeenByTheFlagAndTheDescriptor) {
    const int fd = Common::StopRequestDescriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Common::StopRequestDescriptor(), fd) << "one descriptor for the process";
    EXPECT_FALSE(Common::IsStopRequested());
    EXPECT_FALSE(Readable(fd));

    EXPECT_TRUE(Common::RequestStop());
    EXPECT_TRUE(Common::IsStopRequested());
    EXPECT_TRUE(Readable(fd));
    // A second request changes nothing: still asked, still readable (a waiter never drains it).
    EXPECT_FALSE(Common::RequestStop());
    EXPECT_TRUE(Common::IsStopRequested());
    EXPECT_TRUE(Readable(fd));
    EXPECT_TRUE(Readable(fd)) << "a poll does not consume the stop";

    const Common::Error error = Common::StopRequestedError(TRACE_LOCATION);
    EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested);

    Common::Testing::ResetStopRequest();
    EXPECT_FALSE(Common::IsStopRequested());
    EXPECT_FALSE(Readable(fd));
    EXPECT_TRUE(Common::RequestStop()) << "asked again after a reset";
    EXPECT_TRUE(Readable(fd));
}

// Many threads asking at once: exactly one is the first, and every waiter blocked on the
// descriptor wakes.
TEST_F(StopRequest, OneFirstAmongRacingRequestsAndEveryWaiterWakes) {
    const int fd = Common::StopRequestDescriptor();
    ASSERT_GE(fd, 0);
    constexpr int kWaiters = 4;
    constexpr int kAskers = 8;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 60000) == 1) woken.fetch_add(1);
        });
    std::atomic<int> firsts{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i)
        askers.emplace_back([&] {
            while (!go.load()) {
            }
            if (Common::RequestStop()) firsts.fetch_add(1);
        });
    go.store(true);
    for (std::thread& t : askers) t.join();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_EQ(woken.load(), kWaiters);
}

// A forked child has a stop of its own: its stop does not wake the parent's waits, and the
// parent's reset does not take it back from the child; a stop asked before the fork holds in both.
TEST_F(StopRequest, AForkedChildHasAStopOfItsOwn) {
    const int fd = Common::StopRequestDescriptor();
    ASSERT_GE(fd, 0);
    for (const bool askedBefore : {false, true}) {
        SCOPED_TRACE(askedBefore ? "asked before the fork" : "not asked before the fork");
        Common::Testing::ResetStopRequest();
        if (askedBefore) Common::RequestStop();
        int toParent[2];
        int toChild[2];
        ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 0: as expected; 1: the inherited state is wrong; 2: the parent's reset reached us.
            int code = 0;
            if (Common::StopRequestDescriptor() != fd || Readable(fd) != askedBefore) code = 1;
            Common::RequestStop();
            (void)!::write(toParent[1], "s", 1);
            char go = 0;
            (void)!::read(toChild[0], &go, 1); // the parent has reset its stop
            if (code == 0 && !Readable(fd)) code = 2;
            ::_exit(code);
        }
        char stopped = 0;
        ASSERT_EQ(::read(toParent[0], &stopped, 1), 1);
        EXPECT_EQ(Readable(fd), askedBefore) << "the child's stop reached the parent";
        Common::Testing::ResetStopRequest();
        ASSERT_EQ(::write(toChild[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        for (int end : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(end);
    }
}

} // namespace
