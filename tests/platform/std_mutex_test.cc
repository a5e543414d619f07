// The condition of the platform's lock: a wait with a deadline ends at the deadline when nobody
// wakes it, and at once when somebody changes what it waits for.
#include "platform/std_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <thread>

#include "platform/deadline.h"

namespace {

struct Shared {
    Platform::StdMutex Lock;
    Platform::StdCondition Changed;
    bool Done GUARDED_BY(Lock) = false;
};

// Waits with `deadline` until Done or the deadline; answers whether Done was seen and counts the
// returns of the wait.
bool WaitForDone(Shared& shared, const Platform::Deadline& deadline, int& returns) {
    Platform::StdMutexLock lock(shared.Lock);
    while (!shared.Done) {
        const bool inTime = lock.WaitUntil(shared.Changed, deadline);
        ++returns;
        if (!inTime) return shared.Done;
    }
    return true;
}

// Nobody wakes the wait: it ends once its deadline has passed, not before, answering false.
TEST(StdCondition, AWaitNobodyWakesEndsAtItsDeadline) {
    Shared shared;
    int returns = 0;
    const Platform::Deadline deadline = Platform::Deadline::After(50);
    EXPECT_FALSE(WaitForDone(shared, deadline, returns));
    EXPECT_TRUE(deadline.Passed());
    EXPECT_GE(returns, 1);
}

// A deadline that has passed already answers false at once, without sleeping.
TEST(StdCondition, ADeadlinePassedAlreadyAnswersAtOnce) {
    Shared shared;
    Platform::StdMutexLock lock(shared.Lock);
    EXPECT_FALSE(lock.WaitUntil(shared.Changed, Platform::Deadline::After(0)));
}

// Woken after the change, the wait sees it long before its deadline: a minute ahead, a deadline
// too far for the standard clock's nanoseconds (the wait then sleeps a day at a time), and never.
TEST(StdCondition, AWakeEndsTheWaitWithTheChangeSeenWhateverTheDeadline) {
    const struct {
        const char* What;
        Platform::Deadline Until;
    } cases[] = {
        {"a minute", Platform::Deadline::After(60000)},
        {"beyond the clock", Platform::Deadline::After(INT64_MAX)},
        {"never", Platform::Deadline::Never()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Shared shared;
        std::atomic<bool> waiting{false};
        std::thread changer([&] {
            while (!waiting.load()) std::this_thread::yield();
            // The waiter sleeps meanwhile: a wait that does not sleep would return again and again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            {
                Platform::StdMutexLock lock(shared.Lock);
                shared.Done = true;
            }
            shared.Changed.NotifyAll();
        });
        int returns = 0;
        bool done = false;
        {
            // Marked as waiting while the lock is held: the change comes after the wait began
            // (or before the first look at Done).
            Platform::StdMutexLock lock(shared.Lock);
            waiting.store(true);
            while (!shared.Done) {
                if (!lock.WaitUntil(shared.Changed, c.Until)) break;
                ++returns;
            }
            done = shared.Done;
        }
        changer.join();
        EXPECT_TRUE(done);
        EXPECT_FALSE(c.Until.Passed());
        // A wait that did not sleep (a wait time that wrapped below zero) would have spun through
        // the changer's pause.
        EXPECT_LT(returns, 10);
    }
}

} // namespace
