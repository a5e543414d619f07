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

// A thread whose end is awaited with a limit; the queue it uses is shared so that a thread that
// overstays cannot touch a destroyed queue.
class Worker {
public:
    explicit Worker(std::function<void()> body) {
        auto promise = std::make_shared<std::promise<void>>();
        m_done = promise->get_future();
        m_thread = std::thread([promise, body = std::move(body)] {
            body();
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
    bool Finished(
        std::chrono::milliseconds within = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit)) {
        return m_done.wait_for(within) == std::future_status::ready;
    }

private:
    std::future<void> m_done;
    std::thread m_thread;
};

TEST(StorageDeque, FullQueueBlocksThePosterUntilOnePop) {
    auto queue = std::make_shared<Queue>(2);
    ASSERT_TRUE(queue->PreparePush(1));
    ASSERT_TRUE(queue->PreparePush(2));
    std::atomic<bool> pushed{false};
    std::atomic<bool> answer{false};
    Worker poster([queue, &pushed, &answer] {
        answer = queue->PreparePush(3);
        pushed = true;
    });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(queue->Size(), 2u);

    Queue::PopResult first = queue->Pop(kPopFront);
    ASSERT_FALSE(first.none);
    EXPECT_EQ(first.item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_TRUE(answer.load());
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
    std::atomic<bool> pushed{false};
    Worker poster([queue, &pushed] { pushed = queue->PreparePush(4); });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    EXPECT_EQ(queue->Size(), 3u);
    EXPECT_FALSE(pushed.load());
    queue->Pop(kPopFront);
    ASSERT_TRUE(poster.Finished());
    EXPECT_TRUE(pushed.load());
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
    auto taken = std::make_shared<std::vector<int>>();
    std::atomic<bool> release{false};
    Worker acquirer([queue, taken, &release] {
        // Holds back until the stop has begun, so that the stop really has to wait.
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            Queue::PopResult popped = queue->Pop(kPopFront);
            if (popped.none) return;
            taken->push_back(popped.item);
        }
    });
    std::atomic<bool> stopped{false};
    Worker stopper([queue, &stopped] {
        queue->Stop();
        stopped = true;
    });
    ASSERT_TRUE(Eventually([&] { return (queue->GetState() & SV_NO_MORE_DATA) != 0; }));
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(queue->Size(), 4u);
    release = true;
    ASSERT_TRUE(stopper.Finished());
    ASSERT_TRUE(acquirer.Finished());
    EXPECT_EQ(*taken, (std::vector<int>{0, 1, 2, 3}));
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
    std::atomic<int> answer{-1};
    Worker acquirer([queue, &answer] { answer = queue->Pop(kPopFront).none ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return queue->AcquirersWaiting() == 1; }));
    queue->SetNoMoreData();
    ASSERT_TRUE(acquirer.Finished());
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(queue->GetState() & SV_RELEASING, 0u);
}

TEST(StorageDeque, AfterNoMoreDataAnAcquirerWaitsForAPosterAlreadyWaitingForRoom) {
    auto queue = std::make_shared<Queue>(1);
    ASSERT_TRUE(queue->PreparePush(1));
    std::atomic<bool> posted{false};
    Worker poster([queue, &posted] { posted = queue->PreparePush(2); });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    queue->SetNoMoreData();
    // The waiting post still completes once there is room.
    EXPECT_EQ(queue->Pop(kPopFront).item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_TRUE(posted.load());
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
    EXPECT_TRUE(queue->Pop(kPopFront).none);
}

TEST(StorageDeque, StopLetsAPostWaitingForRoomInBeforeItEnds) {
    auto queue = std::make_shared<Queue>(1);
    ASSERT_TRUE(queue->PreparePush(1));
    std::atomic<int> answer{-1};
    Worker poster([queue, &answer] { answer = queue->PreparePush(2) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return queue->PostersWaiting() == 1; }));
    std::atomic<bool> stopped{false};
    Worker stopper([queue, &stopped] {
        queue->Stop();
        stopped = true;
    });
    // The stop waits for the queue to empty; one take lets the waiting post in, the next empties it.
    ASSERT_TRUE(Eventually([&] { return (queue->GetState() & SV_NO_MORE_DATA) != 0; }));
    EXPECT_EQ(queue->Pop(kPopFront).item, 1);
    ASSERT_TRUE(poster.Finished());
    EXPECT_EQ(answer.load(), 1);
    EXPECT_EQ(queue->Pop(kPopFront).item, 2);
    ASSERT_TRUE(stopper.Finished());
    EXPECT_TRUE(stopped.load());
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
