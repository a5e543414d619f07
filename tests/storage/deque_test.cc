// The bounded blocking queue of the log bridge. Every wait here is bounded: a thread that does
// not come back within the limit fails the test instead of hanging it.
#include "storage/deque.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Jarvel::Concurrency::Deque;
using namespace Jarvel::Concurrency;

using Queue = Deque<int>;

constexpr auto kLimit = std::chrono::seconds(20);

// Waits (bounded) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What a worker's body reports to its test. The test and the worker's thread share it, as they
// share the queue: a worker that a failed test leaves behind (still waiting in the queue when
// the test ends) writes only into memory that is still its own when the queue lets it go later.
struct Outcome {
    std::atomic<bool> done{false};    // the body's call has returned
    std::atomic<int> answer{-1};      // what it answered: 1 true, 0 false
    std::atomic<bool> release{false}; // set by the test: the body may go on
    std::vector<int> taken;           // the items it took, in order; read once it has finished
};

// A thread whose end is awaited with a limit. Its body reaches the queue and the outcome alone,
// both shared with the thread: it is a plain function (a closure would not convert), so it
// cannot hold a local of the test that may be gone by the time it runs on.
class Worker {
public:
    using Body = void (*)(Queue& queue, Outcome& outcome);
    Worker(std::shared_ptr<Queue> queue, Body body) : m_outcome(std::make_shared<Outcome>()) {
        auto promise = std::make_shared<std::promise<void>>();
        m_done = promise->get_future().share();
        m_thread = std::thread([promise, queue = std::move(queue), outcome = m_outcome, body] {
            body(*queue, *outcome);
            promise->set_value();
        });
    }
    ~Worker() {
        if (m_thread.joinable()) {
            if (Finished(std::chrono::milliseconds(0)))
                m_thread.join();
            else
                m_thread.detach();
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool Finished(
        std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit)) {
        return m_done.wait_for(within) == std::future_status::ready;
    }
    Outcome& Result() { return *m_outcome; }
    // The outcome and the end of the body, for a test that outlives the worker.
    std::shared_ptr<Outcome> SharedOutcome() const { return m_outcome; }
    std::shared_future<void> Ended() const { return m_done; }

private:
    std::shared_ptr<Outcome> m_outcome;
    std::shared_future<void> m_done;
    std::thread m_thread;
};

// A worker that its test leaves behind while it waits in the queue (a test that failed before the
// worker finished) is let go of without a wait; when the queue lets it go later, what it writes is
// still there, and the test's memory is not touched.
TEST(StorageDequeWorker, AWorkerLeftBehindWritesOnlyWhatItShares) {
    auto queue = std::make_shared<Queue>(1);
    ASSERT_TRUE(queue->PreparePush(1));
    auto poster = std::make_unique<Worker>(queue, [](Queue& q, Outcome& out) {
        out.answer = q.PreparePush(2) ? 1 : 0;
        out.done = true;
    });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    const std::shared_ptr<Outcome> outcome = poster->SharedOutcome();
    const std::shared_future<void> ended = poster->Ended();
    poster.reset(); // the poster still waits for room: left behind
    EXPECT_EQ(queue->Pop(kPopFront).item, 1);
    ASSERT_EQ(ended.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(outcome->done.load());
    EXPECT_EQ(outcome->answer.load(), 1);
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
}

TEST(StorageDeque, FullQueueBlocksThePosterUntilOnePop) {
    auto queue = std::make_shared<Queue>(2);
    ASSERT_TRUE(queue->PreparePush(1));
    ASSERT_TRUE(queue->PreparePush(2));
    Worker poster(queue, [](Queue& q, Outcome& out) {
        out.answer = q.PreparePush(3) ? 1 : 0;
        out.done = true;
    });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    EXPECT_FALSE(poster.Result().done.load());
    EXPECT_EQ(queue->Size(), 2u);

    Queue::PopResult first = queue->Pop(kPopFront);
    ASSERT_FALSE(first.none);
    EXPECT_EQ(first.item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_EQ(poster.Result().answer.load(), 1);
    EXPECT_EQ(queue->Size(), 2u);
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
    EXPECT_EQ(queue->Pop(kPopFront).item, 3);
}

TEST(StorageDeque, AtCapacityAPushWaitsAndBelowItDoesNot) {
    auto queue = std::make_shared<Queue>(3);
    ASSERT_TRUE(queue->PreparePush(1));
    ASSERT_TRUE(queue->PreparePush(2));
    // One below the bound: appended at once.
    ASSERT_TRUE(queue->PreparePush(3));
    EXPECT_EQ(queue->Size(), 3u);
    // At the bound: the post waits.
    Worker poster(queue, [](Queue& q, Outcome& out) {
        out.answer = q.PreparePush(4) ? 1 : 0;
        out.done = true;
    });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    EXPECT_EQ(queue->Size(), 3u);
    EXPECT_FALSE(poster.Result().done.load());
    queue->Pop(kPopFront);
    ASSERT_TRUE(poster.Finished());
    EXPECT_EQ(poster.Result().answer.load(), 1);
}

TEST(StorageDeque, PopTakesFromEitherEndAndNoWaitAnswersNone) {
    Queue queue(8);
    for (int i = 1; i <= 3; ++i) queue.PreparePush(i);
    EXPECT_EQ(queue.Pop(kPopFront | kPopNoWait).item, 1);
    EXPECT_EQ(queue.Pop(kPopNoWait).item, 3);
    EXPECT_EQ(queue.Pop(kPopNoWait).item, 2);
    EXPECT_TRUE(queue.Pop(kPopNoWait).none);
    EXPECT_TRUE(queue.Pop(kPopFront | kPopNoWait).none);
}

TEST(StorageDeque, StopReturnsOnlyAfterTheAcquirerTookEveryItem) {
    auto queue = std::make_shared<Queue>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->PreparePush(i));
    Worker acquirer(queue, [](Queue& q, Outcome& out) {
        // Holds back until the stop has begun, so that the stop really has to wait.
        while (!out.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            Queue::PopResult popped = q.Pop(kPopFront);
            if (popped.none) return;
            out.taken.push_back(popped.item);
        }
    });
    Worker stopper(queue, [](Queue& q, Outcome& out) {
        q.Stop();
        out.done = true;
    });
    ASSERT_TRUE(Eventually([&] { return (queue->GetState() & SV_NO_MORE_DATA) != 0; }));
    EXPECT_FALSE(stopper.Result().done.load());
    EXPECT_EQ(queue->Size(), 4u);
    acquirer.Result().release = true;
    ASSERT_TRUE(stopper.Finished());
    ASSERT_TRUE(acquirer.Finished());
    EXPECT_EQ(acquirer.Result().taken, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(queue->Size(), 0u);
    EXPECT_EQ(queue->GetState() & (SV_SHUTDOWN | SV_SHUTTING_DOWN), static_cast<uint32_t>(SV_SHUTDOWN));
    // Stopped: takes answer none without waiting.
    EXPECT_TRUE(queue->Pop(kPopFront).none);
}

TEST(StorageDeque, PushAfterNoMoreDataThrowsTheQueueErrorAndChangesNothing) {
    Queue queue(4);
    queue.PreparePush(7);
    queue.SetNoMoreData();
    try {
        queue.PreparePush(8);
        FAIL() << "no error thrown";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x15D001Fu);
        ASSERT_NE(error.GetString("Expression"), nullptr);
        EXPECT_STREQ(error.GetString("Expression"), "!(State & SV_NO_MORE_DATA)");
        EXPECT_STREQ(error.GetFieldNames(), "Expression,$module");
        EXPECT_EQ(error.GetText(), u"Internal error: An expression test has failed.");
        EXPECT_STREQ(error.GetLocation().Function, "Jarvel::Concurrency::Deque<T>::PreparePush");
    }
    EXPECT_EQ(queue.Size(), 1u);
    // The queued item is still taken after no-more-data.
    EXPECT_EQ(queue.Pop(kPopFront).item, 7);
    // Then the end of data, at once.
    EXPECT_TRUE(queue.Pop(kPopFront).none);
}

TEST(StorageDeque, AnAcquirerWaitingOnAnEmptyQueueIsReleasedByNoMoreData) {
    auto queue = std::make_shared<Queue>(4);
    Worker acquirer(queue, [](Queue& q, Outcome& out) { out.answer = q.Pop(kPopFront).none ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return queue->AcquirersWaiting() == 1; }));
    queue->SetNoMoreData();
    ASSERT_TRUE(acquirer.Finished());
    EXPECT_EQ(acquirer.Result().answer.load(), 1);
    EXPECT_EQ(queue->GetState() & SV_RELEASING, 0u);
}

TEST(StorageDeque, AfterNoMoreDataAnAcquirerWaitsForAPosterAlreadyWaitingForRoom) {
    auto queue = std::make_shared<Queue>(1);
    ASSERT_TRUE(queue->PreparePush(1));
    Worker poster(queue, [](Queue& q, Outcome& out) { out.answer = q.PreparePush(2) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    queue->SetNoMoreData();
    // The waiting post still completes once there is room.
    EXPECT_EQ(queue->Pop(kPopFront).item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_EQ(poster.Result().answer.load(), 1);
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
    EXPECT_TRUE(queue->Pop(kPopFront).none);
}

TEST(StorageDeque, StopLetsAPostWaitingForRoomInBeforeItEnds) {
    auto queue = std::make_shared<Queue>(1);
    ASSERT_TRUE(queue->PreparePush(1));
    Worker poster(queue, [](Queue& q, Outcome& out) { out.answer = q.PreparePush(2) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    Worker stopper(queue, [](Queue& q, Outcome& out) {
        q.Stop();
        out.done = true;
    });
    // The stop waits for the queue to empty; one take lets the waiting post in, the next empties it.
    ASSERT_TRUE(Eventually([&] { return (queue->GetState() & SV_NO_MORE_DATA) != 0; }));
    EXPECT_EQ(queue->Pop(kPopFront).item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_EQ(poster.Result().answer.load(), 1);
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
    ASSERT_TRUE(stopper.Finished());
    EXPECT_TRUE(stopper.Result().done.load());
}

struct RestartCase {
    const char* name;
    std::function<void(Queue&)> prepare;
    bool allowed;
};

TEST(StorageDeque, RestartTable) {
    const std::vector<RestartCase> cases = {
        {"fresh and empty", [](Queue&) {}, true},
        {"running with one item", [](Queue& q) { q.PreparePush(1); }, false},
        {"no more data, empty", [](Queue& q) { q.SetNoMoreData(); }, false},
        {"stopped", [](Queue& q) { q.Stop(); }, true},
        {"stopped after draining",
         [](Queue& q) {
             q.PreparePush(1);
             q.SetNoMoreData();
             q.Pop(kPopFront);
             q.Stop();
         },
         true},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue(4);
        c.prepare(queue);
        const uint32_t stateBefore = queue.GetState();
        const uint64_t sizeBefore = queue.Size();
        if (c.allowed) {
            ASSERT_NO_THROW(queue.Restart());
            EXPECT_EQ(queue.GetState(), static_cast<uint32_t>(SV_RUNNING));
            EXPECT_TRUE(queue.PreparePush(5));
            EXPECT_EQ(queue.Pop(kPopFront).item, 5);
        } else {
            try {
                queue.Restart();
                ADD_FAILURE() << "no error thrown";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), 0x15D001Fu);
                EXPECT_STREQ(error.GetString("Expression"),
                             "((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && Data.empty())");
            }
            EXPECT_EQ(queue.GetState(), stateBefore);
            EXPECT_EQ(queue.Size(), sizeBefore);
            // Leave the queue stoppable by its destructor.
            while (!queue.Pop(kPopNoWait).none) {
            }
        }
    }
}

} // namespace
