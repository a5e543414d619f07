// The process-wide thread pool: hand-over, reuse, eviction, waits and priorities.
#include "core/thread/thread_pool.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "runtime_assert_capture.h"
#include "support/threads.h"

namespace {

// Bounds the waits on accessors and events, so a missed signal fails the test instead of hanging
// it there.
constexpr uint32_t kLongWait = 30000;

using Counts = Common::ThreadPool::Counts;

// Polls (bounded) until the pool's counts satisfy `done`.
bool WaitForCounts(const std::function<bool(const Counts&)>& done) {
    // Polling is needed where no accessor is left to wait on: the count drops only some time after
    // the task's function has returned.
    for (int spin = 0; spin < 10000; ++spin) {
        if (done(Common::ThreadPool::GetCounts())) return true;
        Common::Sleep(1);
    }
    return false;
}

// A two-way handshake between a test and the worker that runs its task: the worker sets Entered,
// the test sets Release. The pool is given only the address, so a Task has to stay in place until
// its worker has left RunTask.
struct Task {
    Common::Event Entered;
    Common::Event Release;
    // Atomic because the test may read it while the worker is still inside the task. Result is
    // plain, as the tests write it before they hand the task over.
    std::atomic<uint64_t> ThreadId{0};
    std::atomic<int32_t> Priority{-1};
    uint32_t Result = 0;
};

uint32_t RunTask(void* p) {
    auto* task = static_cast<Task*>(p);
    // Id and priority are stored before Entered is set, so a test that has waited for Entered
    // finds both filled in.
    task->ThreadId.store(Common::GetCurrentThreadId());
    task->Priority.store(Common::GetThreadPriority(Common::GetCurrentThreadId()));
    task->Entered.Set();
    task->Release.Wait();
    return task->Result;
}

// Has the pool run a task that ends at once with `result` (its exit code); the id of the worker
// that ran it goes to `workerId`.
void RunQuickTask(uint32_t result, uint64_t& workerId) {
    // The accessor is declared after the task and so is released first, which parks the finished
    // worker. The id goes out through a reference because gtest's ASSERT macros need a function
    // that returns void.
    Task task;
    task.Result = result;
    // Set ahead of the hand-over, so the worker passes straight through its wait.
    task.Release.Set();
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &task);
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
    EXPECT_EQ(accessor->GetExitCode(), result);
    workerId = task.ThreadId.load();
}

TEST(ThreadPoolHandOver, AccessorReleasedBeforeTheTaskEnds) {
    // Counts are compared with this snapshot, since earlier tests may have left workers in the
    // pool.
    const Counts before = Common::ThreadPool::GetCounts();
    Task task;
    task.Result = 7;
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &task);
    ASSERT_TRUE(task.Entered.WaitFor(kLongWait));
    EXPECT_EQ(accessor->GetId(), task.ThreadId.load());
    EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, before.ActiveThreadCount + 1);
    accessor.reset(); // never waits
    EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, before.ActiveThreadCount + 1);
    // The task lives in this test's frame, so the test then polls until the worker is no longer
    // active before it returns.
    task.Release.Set();
    // The worker parks itself when the function returns.
    EXPECT_TRUE(
        WaitForCounts([&](const Counts& c) { return c.ActiveThreadCount == before.ActiveThreadCount; }));
}

TEST(ThreadPoolHandOver, AccessorReleasedAfterTheTaskEndsParksAndReuses) {
    Task first;
    first.Result = 11;
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &first);
    ASSERT_TRUE(first.Entered.WaitFor(kLongWait));
    EXPECT_FALSE(accessor->WaitFor(0));
    EXPECT_EQ(accessor->GetExitCode(), Common::kThreadStillRunning);
    first.Release.Set();
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
    EXPECT_TRUE(accessor->WaitFor(0));
    EXPECT_TRUE(accessor->WaitFor(0)); // also on later calls
    EXPECT_EQ(accessor->GetExitCode(), 11u);
    // A finished worker still counts as active while its accessor is held; the release below moves
    // it to the free ones.
    const Counts running = Common::ThreadPool::GetCounts();
    accessor.reset(); // the release parks the worker
    const Counts parked = Common::ThreadPool::GetCounts();
    EXPECT_EQ(parked.ActiveThreadCount, running.ActiveThreadCount - 1);
    // The free list holds at most 16 workers: 3 free become 4, but 16 stay 16.
    EXPECT_EQ(parked.FreeThreadCount, std::min<uint32_t>(running.FreeThreadCount + 1, 16));

    // The most recently parked worker serves the next task.
    Task second;
    second.Release.Set();
    auto next = Common::ThreadPool::CreateThread(RunTask, &second);
    ASSERT_TRUE(next->WaitFor(kLongWait));
    EXPECT_EQ(second.ThreadId.load(), first.ThreadId.load());
    EXPECT_EQ(next->GetPriority(), Common::kPriorityNormal);
}

// Holds 17 tasks open at once, which takes 17 different workers and uses up those left idle by
// earlier tests. When all of them park, 16 find a place and one has to go.
TEST(ThreadPoolHandOver, SeventeenthIdleWorkerEvictsTheTopSlot) {
    ASSERT_TRUE(WaitForCounts([](const Counts& c) { return c.ActiveThreadCount == 0; }))
        << "a task of another test still runs";
    constexpr int kWorkers = 17;
    // Sized once and never grown, because the pool keeps pointers to the elements and a Task, with
    // its atomics, cannot be moved.
    std::vector<Task> tasks(kWorkers);
    std::vector<std::unique_ptr<Common::ThreadAccessor>> accessors;
    for (Task& task : tasks) accessors.push_back(Common::ThreadPool::CreateThread(RunTask, &task));
    for (Task& task : tasks) ASSERT_TRUE(task.Entered.WaitFor(kLongWait));
    EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, uint32_t{kWorkers});
    std::vector<uint64_t> ids;
    for (Task& task : tasks) ids.push_back(task.ThreadId.load());
    for (Task& task : tasks) task.Release.Set();
    // All tasks have ended before the first accessor is released, so each release parks its worker
    // at once and the counts can be read without polling.
    for (auto& accessor : accessors) ASSERT_TRUE(accessor->WaitFor(kLongWait));
    accessors.clear();
    const Counts after = Common::ThreadPool::GetCounts();
    EXPECT_EQ(after.ActiveThreadCount, 0u);
    EXPECT_EQ(after.FreeThreadCount, 16u);
    // Exactly one of the workers was stopped, and has ended by now.
    int alive = 0;
    for (uint64_t id : ids) alive += TestSupport::ThreadRuns(static_cast<pid_t>(id)) ? 1 : 0;
    EXPECT_EQ(alive, 16);
}

TEST(ThreadPoolHandOver, StopIdleWorkersEndsTheIdleOnesAndThePoolServesOn) {
    ASSERT_TRUE(WaitForCounts([](const Counts& c) { return c.ActiveThreadCount == 0; }))
        << "a task of another test still runs";
    Task busy;
    auto running = Common::ThreadPool::CreateThread(RunTask, &busy);
    ASSERT_TRUE(busy.Entered.WaitFor(kLongWait));
    Task idle;
    idle.Release.Set();
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &idle);
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
    accessor.reset(); // parks the worker

    // The worker that runs a task is left alone and counted; every idle one has ended.
    const Counts before = Common::ThreadPool::GetCounts();
    // The result counts the workers left running, not those ended: 1 here for the busy one, and 0
    // further down, although that later call does end a worker.
    EXPECT_EQ(Common::ThreadPool::StopIdleWorkers(), 1u);
    EXPECT_EQ(Common::ThreadPool::GetCounts().FreeThreadCount, 0u);
    EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, before.ActiveThreadCount);
    EXPECT_TRUE(TestSupport::ThreadRuns(static_cast<pid_t>(busy.ThreadId.load())));
    busy.Release.Set();
    ASSERT_TRUE(running->WaitFor(kLongWait));
    // Parks the worker that was busy, which makes it idle and lets the next call end it.
    running.reset();
    EXPECT_EQ(Common::ThreadPool::StopIdleWorkers(), 0u);
    // Checked without polling: the call returns only when the workers it stops have ended.
    EXPECT_FALSE(TestSupport::ThreadRuns(static_cast<pid_t>(busy.ThreadId.load())));
    EXPECT_FALSE(TestSupport::ThreadRuns(static_cast<pid_t>(idle.ThreadId.load())));

    // A later task gets a new worker.
    uint64_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(RunQuickTask(3, worker));
    // The accessor is already gone, but its worker is parked, not ended.
    EXPECT_TRUE(TestSupport::ThreadRuns(static_cast<pid_t>(worker)));
}

TEST(ThreadPoolPriority, TaskLevelAppliesForTheTaskOnly) {
    Task idle;
    idle.Release.Set();
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &idle, Common::kPriorityIdle);
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
    // The first check reads the level from inside the worker, the second asks the accessor; both
    // must agree.
    EXPECT_EQ(idle.Priority.load(), Common::kPriorityIdle);
    EXPECT_EQ(accessor->GetPriority(), Common::kPriorityIdle);
    accessor.reset();

    // Whichever worker runs next (the same one, back at normal, or a fresh one when the old
    // priority could not be restored), a normal task runs at normal priority.
    Task normal;
    normal.Release.Set();
    auto next = Common::ThreadPool::CreateThread(RunTask, &normal, Common::kPriorityNormal);
    ASSERT_TRUE(next->WaitFor(kLongWait));
    // A worker that kept the idle level from the task before would store that level here.
    EXPECT_EQ(normal.Priority.load(), Common::kPriorityNormal);
}

TEST(ThreadPoolAccessor, UnsupportedOperationsAreReported) {
    RuntimeTest::AssertCapture asserts;
    Task task;
    auto accessor = Common::ThreadPool::CreateThread(RunTask, &task, Common::kPriorityNormal);
    ASSERT_TRUE(task.Entered.WaitFor(kLongWait));
    accessor->Terminate();
    accessor->SetPriority(Common::kPriorityIdle);
    // One report from each of the two calls, both with the same condition text.
    EXPECT_EQ(asserts.Conditions().size(), 2u);
    EXPECT_TRUE(asserts.Saw("!\"not supported for a pool thread\""));
    EXPECT_EQ(accessor->GetPriority(), Common::kPriorityNormal);
    task.Release.Set();
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
}

TEST(ThreadPoolAccessor, NullFunctionIsReportedAndTheWorkerServesOn) {
    RuntimeTest::AssertCapture asserts;
    auto accessor = Common::ThreadPool::CreateThread(nullptr, nullptr);
    // The report is made during CreateThread itself, before any wait.
    EXPECT_TRUE(asserts.Saw("Func"));
    ASSERT_TRUE(accessor->WaitFor(kLongWait));
    // No function ran to give a result, so the code still reads as running although the wait
    // succeeded. The end of such a task shows in WaitFor, not in the exit code.
    EXPECT_EQ(accessor->GetExitCode(), Common::kThreadStillRunning);
    accessor.reset();

    uint64_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(RunQuickTask(5, worker));
}

// Four submitters with 50 tasks each give 200 runs, with hand-over, parking and reuse overlapping.
TEST(ThreadPoolConcurrency, ManyShortTasksFromManyThreads) {
    std::atomic<int> ran{0};
    const auto submitter = [](void* p) -> uint32_t {
        auto* counter = static_cast<std::atomic<int>*>(p);
        for (int i = 0; i < 50; ++i) {
            auto accessor = Common::ThreadPool::CreateThread(
                [](void* c) -> uint32_t {
                    static_cast<std::atomic<int>*>(c)->fetch_add(1);
                    return 0;
                },
                counter);
            // Even rounds wait and then park the worker by releasing the accessor. Odd rounds
            // release it at once, so the worker may have to park itself.
            if (i % 2 == 0) accessor->WaitFor(kLongWait); // half released while running
        }
        return 0;
    };
    std::vector<std::unique_ptr<Common::Thread>> submitters;
    for (int i = 0; i < 4; ++i) submitters.push_back(std::make_unique<Common::Thread>(submitter, &ran));
    for (auto& s : submitters) ASSERT_TRUE(s->WaitFor(kLongWait));
    // The submitters can end before their unwaited tasks do, so the total is read only once no
    // worker is active.
    EXPECT_TRUE(WaitForCounts([](const Counts& c) { return c.ActiveThreadCount == 0; }));
    EXPECT_EQ(ran.load(), 200);
    EXPECT_LE(Common::ThreadPool::GetCounts().FreeThreadCount, 16u);
}

} // namespace
