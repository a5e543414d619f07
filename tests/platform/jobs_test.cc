// Jobs on a bounded number of threads: each job once, never more threads at once than asked for,
// all done however few threads the system gives.
#include "platform/jobs.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts the jobs under way at once and the threads that ran them; each job holds a moment, so
// that threads that may run side by side do.
struct Counting {
    std::vector<std::atomic<int>> Runs;
    std::atomic<int> UnderWay{0};
    std::atomic<int> Most{0};
    std::mutex Lock;
    std::set<std::thread::id> Threads;

    explicit Counting(std::size_t count) : Runs(count) {}
    void operator()(std::size_t index) noexcept {
        const int now = ++UnderWay;
        int most = Most.load();
        while (now > most && !Most.compare_exchange_weak(most, now)) {
        }
        {
            std::lock_guard<std::mutex> guard(Lock);
            Threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++Runs[index];
        --UnderWay;
    }
};

TEST(Jobs, EachJobRunsOnceOnAtMostTheThreadsAskedFor) {
    struct Case {
        std::size_t Count;
        std::size_t Threads;
        int MostThreads; // that may run jobs
    };
    for (const Case c :
         {Case{0, 4, 0}, Case{1, 4, 1}, Case{40, 4, 4}, Case{40, 1, 1}, Case{3, 8, 3}, Case{5, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.Count) + " jobs on " + std::to_string(c.Threads) + " threads");
        Counting counting(c.Count);
        Platform::RunJobs(c.Count, c.Threads, counting);
        for (std::size_t i = 0; i < c.Count; ++i) EXPECT_EQ(counting.Runs[i].load(), 1) << "job " << i;
        EXPECT_LE(counting.Most.load(), c.MostThreads);
        EXPECT_LE(static_cast<int>(counting.Threads.size()), c.MostThreads);
        if (c.Count > 0) {
            EXPECT_EQ(counting.Threads.count(std::this_thread::get_id()), 1u)
                << "the calling thread is one of them";
        }
    }
}

// A runner's helpers start at once and take the jobs while the thread that made it does something
// else; Finish waits for the last, and a runner with no helpers leaves every job to Help.
TEST(Jobs, HelpersTakeTheJobsWhileTheMakerWaits) {
    Counting counting(12);
    {
        Platform::JobRunner runner(
            12, 3,
            [](void* context, std::size_t index) noexcept { (*static_cast<Counting*>(context))(index); },
            &counting);
        EXPECT_EQ(runner.Helpers(), 3u);
        runner.Finish();
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(counting.Runs[i].load(), 1);
        EXPECT_LE(counting.Most.load(), 3 + 1);
    }
    // Finish forgets the helpers it joined: the second Finish, and the destructor after it, join
    // none of them again (a thread joined twice is undefined: its id may name another thread by
    // then).
    Counting again(6);
    {
        Platform::JobRunner runner(
            6, 3,
            [](void* context, std::size_t index) noexcept { (*static_cast<Counting*>(context))(index); },
            &again);
        ASSERT_EQ(runner.Helpers(), 3u);
        runner.Finish();
        EXPECT_EQ(runner.Helpers(), 0u) << "Finish kept the helpers it joined";
        runner.Finish();
        EXPECT_EQ(runner.Helpers(), 0u);
    }
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(again.Runs[i].load(), 1);
    Counting alone(3);
    Platform::JobRunner runner(
        3, 0, [](void* context, std::size_t index) noexcept { (*static_cast<Counting*>(context))(index); },
        &alone);
    EXPECT_EQ(runner.Helpers(), 0u);
    EXPECT_EQ(alone.Runs[0].load(), 0) << "nothing runs before it is asked for";
    runner.Help();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(alone.Runs[i].load(), 1);
    EXPECT_EQ(alone.Threads.size(), 1u);
}

// The destructor ends the jobs and the helpers on every way out, so a job's context may be gone
// right after.
TEST(Jobs, TheDestructorFinishesTheJobs) {
    auto counting = std::make_unique<Counting>(20);
    {
        Platform::JobRunner runner(
            20, 2,
            [](void* context, std::size_t index) noexcept { (*static_cast<Counting*>(context))(index); },
            counting.get());
    }
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(counting->Runs[i].load(), 1);
    EXPECT_EQ(counting->UnderWay.load(), 0);
    counting.reset();
}

// Once the stop is signalled no job starts: the jobs under way end, and neither the helpers nor
// Help nor the destructor start any of the rest. A runner made after the stop starts none.
TEST(Jobs, NoJobStartsOnceTheStopIsSignalled) {
    struct Held {
        std::atomic<int> Started{0};
        std::atomic<bool> Released{false};
        std::vector<std::atomic<int>> Runs = std::vector<std::atomic<int>>(20);
    } held;
    const Platform::JobFunction job = [](void* context, std::size_t index) noexcept {
        Held& h = *static_cast<Held*>(context);
        ++h.Started;
        ++h.Runs[index];
        while (!h.Released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Platform::PollableEvent stop;
    {
        Platform::JobRunner runner(20, 2, job, &held, stop);
        ASSERT_EQ(runner.Helpers(), 2u);
        while (held.Started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop.Signal();
        held.Released = true;
        runner.Help();
        EXPECT_EQ(held.Started.load(), 2) << "Help started a job after the stop";
    }
    EXPECT_EQ(held.Started.load(), 2) << "a job started after the stop";
    EXPECT_EQ(held.Runs[0].load() + held.Runs[1].load(), 2) << "the first two jobs were the ones under way";
    {
        Platform::JobRunner late(20, 2, job, &held, stop);
        late.Finish();
    }
    EXPECT_EQ(held.Started.load(), 2) << "a runner made after the stop started a job";
}

} // namespace
