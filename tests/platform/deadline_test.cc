/*
 * Checks the arithmetic of Platform::Deadline and how WriteBounded uses one on a real pipe. The
 * write tests cover three ends: a reader that takes everything, a full pipe that outlasts the
 * deadline, and a pipe whose reader is gone.
 */
#include "platform/deadline.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/scoped_fd.h"
#include "platform/wait.h"
#include "test_pipe.h"

namespace {

using KestrinTest::Pipe;

TEST(Deadline, TimeLeftCountsDownToZeroAndNeverBelow) {
    const Platform::Deadline past = Platform::Deadline::After(0);
    const Platform::Deadline later = Platform::Deadline::After(60000);
    auto same = [](const Platform::Deadline& a, const Platform::Deadline& b) {
        return a.When().tv_sec == b.When().tv_sec && a.When().tv_nsec == b.When().tv_nsec;
    };
    // Earliest has to give the same answer from either side, and for two equal deadlines.
    EXPECT_TRUE(same(past.Earliest(later), past));
    EXPECT_TRUE(same(later.Earliest(past), past));
    EXPECT_TRUE(same(past.Earliest(past), past));
    const timespec left = past.Left();
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_EQ(left.tv_nsec, 0);
    // A minute ahead: never more than the minute, never much less.
    const timespec minute = later.Left();
    EXPECT_LE(minute.tv_sec, 60);
    EXPECT_GE(minute.tv_sec, 50);
    // Past a second boundary the nanoseconds carry.
    const timespec soon = Platform::Deadline::After(1999).When();
    // 1999 ms adds 999,000,000 ns besides the whole second, so the sum carries whenever the
    // clock's own nanoseconds are 1,000,000 or more, which is nearly every run.
    EXPECT_LT(soon.tv_nsec, 1000000000);
    EXPECT_GE(soon.tv_nsec, 0);
}

TEST(Deadline, WriteBoundedWritesEverythingAReaderTakes) {
    Pipe pipe;
    // More than a pipe holds: the write goes on while the reader takes it.
    const std::string text(1 << 20, 'k');
    std::string got;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipe.Read.Get(), buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    });
    const bool all =
        Platform::WriteBounded(pipe.Write.Get(), text.data(), text.size(), Platform::Deadline::After(60000));
    // Closing the write end gives the reader its end of file; joining first would wait forever.
    // The result is checked only after the join, when `got` is no longer being written.
    pipe.Write.Reset();
    reader.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(got, text);
}

TEST(Deadline, WriteBoundedGivesUpOnAFullPipeNobodyReads) {
    Pipe pipe;
    pipe.Fill();
    const Platform::Deadline deadline = Platform::Deadline::After(200);
    EXPECT_FALSE(Platform::WriteBounded(pipe.Write.Get(), "line\n", 5, deadline));
    // It returned because the deadline passed, not at once.
    EXPECT_TRUE(deadline.Passed());
}

TEST(Deadline, WriteBoundedFailsOnAPipeWithoutReader) {
    Pipe pipe;
    pipe.Read.Reset();
    struct sigaction ignore {
    }, previous{};
    // By default SIGPIPE would end the test process at the write; ignored, it leaves the write to
    // fail with EPIPE. The previous action is put back afterwards for the tests that follow.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_FALSE(Platform::WriteBounded(pipe.Write.Get(), "line\n", 5, Platform::Deadline::After(60000)));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace
