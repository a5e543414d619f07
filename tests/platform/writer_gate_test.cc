// The gate that an ending closes before its last write: no pass begins once it is closed, and the
// closer waits out the passes under way, until its deadline.
#include "platform/writer_gate.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/deadline.h"

namespace {

// Whether thread `tid` of this process sits in a futex wait now.
bool BlockedInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

// Open, passes begin and are counted; closed, none begins (also when closed twice) but one that
// must run whatever ends, which a close then waits for; a close with nothing under way answers at
// once, also past its deadline.
TEST(WriterGate, AClosedGateLetsNoPassBeginButOneThatMustRun) {
    Platform::WriterGate gate;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    EXPECT_EQ(gate.Passing(), 2u);
    EXPECT_FALSE(gate.IsClosed());
    gate.Leave();
    gate.Leave();
    EXPECT_TRUE(gate.Close(Platform::Deadline::After(0)));
    EXPECT_TRUE(gate.IsClosed());
    EXPECT_FALSE(gate.Enter());
    EXPECT_EQ(gate.Passing(), 0u); // the refused pass left nothing behind
    {
        const Platform::WriterGate::Pass pass(gate);
        EXPECT_FALSE(pass);
        EXPECT_EQ(gate.Passing(), 0u);
    }
    EXPECT_TRUE(gate.Close(Platform::Deadline::After(0)));
    gate.EnterEvenClosed();
    EXPECT_EQ(gate.Passing(), 1u);
    EXPECT_FALSE(gate.Close(Platform::Deadline::After(0)));
    EXPECT_FALSE(gate.WaitOut(Platform::Deadline::After(0)));
    gate.Leave();
    EXPECT_TRUE(gate.WaitOut(Platform::Deadline::After(0)));
    EXPECT_TRUE(gate.IsClosed());
}

// A pass that never leaves: the close gives up once its deadline has passed, not before, with the
// gate closed all the same; a wait-out without a close leaves the gate open.
TEST(WriterGate, AWaitForAPassThatNeverLeavesEndsAtItsDeadline) {
    Platform::WriterGate gate;
    ASSERT_TRUE(gate.Enter());
    const Platform::Deadline early = Platform::Deadline::After(30);
    EXPECT_FALSE(gate.WaitOut(early));
    EXPECT_TRUE(early.Passed());
    EXPECT_FALSE(gate.IsClosed());
    ASSERT_TRUE(gate.Enter());
    gate.Leave();
    const Platform::Deadline deadline = Platform::Deadline::After(50);
    EXPECT_FALSE(gate.Close(deadline));
    EXPECT_TRUE(deadline.Passed());
    EXPECT_TRUE(gate.IsClosed());
    EXPECT_FALSE(gate.Enter());
    gate.Leave();
    EXPECT_TRUE(gate.Close(Platform::Deadline::After(0)));
}

// The close sleeps while a pass is under way (seen in its futex wait, not answered yet) and is woken
// when that pass leaves, long before its deadline; meanwhile no pass begins.
TEST(WriterGate, TheCloseSleepsUntilThePassUnderWayLeaves) {
    Platform::WriterGate gate;
    ASSERT_TRUE(gate.Enter());
    std::atomic<pid_t> closer{0};
    std::atomic<int> answer{-1};
    std::thread thread([&] {
        closer.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        answer.store(gate.Close(Platform::Deadline::After(20000)) ? 1 : 0);
    });
    // A bound only a fault reaches.
    const Platform::Deadline bound = Platform::Deadline::After(20000);
    while ((closer.load() == 0 || !BlockedInFutex(closer.load())) && answer.load() < 0 && !bound.Passed())
        std::this_thread::yield();
    EXPECT_EQ(answer.load(), -1) << "the close answered with a pass under way";
    EXPECT_FALSE(gate.Enter());
    gate.Leave();
    thread.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(gate.Passing(), 0u);
}

// At the worst: writers pass the gate as fast as they can from many threads while it is closed.
// Once the close answers, no writer is inside and none gets in afterwards; every writer sees the
// gate closed and stops.
TEST(WriterGate, NoPassIsUnderWayOnceTheCloseAnswersHoweverManyWritersRace) {
    constexpr int kWriters = 8;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        Platform::WriterGate gate;
        std::atomic<int> inside{0};
        std::atomic<bool> answered{false};
        std::atomic<int> lateWrites{0};
        std::atomic<long> passes{0};
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&] {
                for (;;) {
                    const Platform::WriterGate::Pass pass(gate);
                    if (!pass) return;
                    inside.fetch_add(1);
                    if (answered.load()) lateWrites.fetch_add(1);
                    // A write of some length: a pass is under way most of the time.
                    std::atomic<int> spin{0};
                    while (spin.fetch_add(1, std::memory_order_relaxed) < 200) {
                    }
                    passes.fetch_add(1);
                    inside.fetch_sub(1);
                }
            });
        }
        while (passes.load() < 1000) std::this_thread::yield();
        ASSERT_TRUE(gate.Close(Platform::Deadline::After(20000))) << "round " << round;
        answered.store(true);
        EXPECT_EQ(inside.load(), 0) << "round " << round;
        for (std::thread& writer : writers) writer.join();
        EXPECT_EQ(lateWrites.load(), 0) << "round " << round;
        EXPECT_EQ(gate.Passing(), 0u);
    }
}

} // namespace
