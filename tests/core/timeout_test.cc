// Time-outs: one-shot callbacks, cancel, ordering, the monitor thread's life, and the extended tick.
#include "core/thread/timeout.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <utility>
#include <vector>

#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/thread/common_thread.h"
#include "core/thread/thread_pool.h"
#include "runtime_assert_capture.h"

namespace {

constexpr uint32_t kLongWait = 30000;

struct Probe {
    std::atomic<int> Calls{0};
    std::atomic<uint64_t> ThreadId{0};
    Common::Event Fired;
};

uint32_t Record(void* p) {
    auto* probe = static_cast<Probe*>(p);
    probe->ThreadId.store(Common::GetCurrentThreadId());
    probe->Calls.fetch_add(1);
    probe->Fired.Set();
    return 0;
}

// Waits (bounded) until no monitor is left.
bool MonitorGone() {
    for (int spin = 0; spin < 10000; ++spin) {
        if (Common::GetTimeoutMonitorThreadId() == 0) return true;
        Common::Sleep(1);
    }
    return false;
}

TEST(TimeoutFiring, FiresOnceOnTheMonitorOrOnAPoolThread) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate thread" : "monitor thread");
        Probe probe;
        Common::Timeout timeout = Common::StartTimeout(Record, &probe, 10, separate);
        const uint64_t monitor = Common::GetTimeoutMonitorThreadId();
        EXPECT_NE(monitor, 0u);
        ASSERT_TRUE(probe.Fired.WaitFor(kLongWait));
        Common::Sleep(30);
        EXPECT_EQ(probe.Calls.load(), 1);
        if (separate) {
            EXPECT_NE(probe.ThreadId.load(), monitor);
        } else {
            EXPECT_EQ(probe.ThreadId.load(), monitor);
        }
        EXPECT_NE(probe.ThreadId.load(), Common::GetCurrentThreadId());
        Common::CancelTimeout(timeout); // after the callback: nothing left to stop
        EXPECT_FALSE(timeout);
        EXPECT_EQ(probe.Calls.load(), 1);
    }
}

TEST(TimeoutFiring, ZeroMillisecondsFiresAtTheNextPass) {
    Probe probe;
    Common::Timeout timeout = Common::StartTimeout(Record, &probe, 0, false);
    ASSERT_TRUE(probe.Fired.WaitFor(kLongWait));
    Common::CancelTimeout(timeout);
    EXPECT_EQ(probe.Calls.load(), 1);
}

TEST(TimeoutFiring, NullCallbackIsReportedAndFiresNothing) {
    RuntimeTest::AssertCapture asserts;
    Probe probe;
    // A later time-out on the monitor thread shows that the null one's turn has passed.
    Common::Timeout empty = Common::StartTimeout(nullptr, nullptr, 0, false);
    EXPECT_TRUE(asserts.Saw("callback != 0"));
    Common::Timeout after = Common::StartTimeout(Record, &probe, 5, false);
    ASSERT_TRUE(probe.Fired.WaitFor(kLongWait));
    Common::CancelTimeout(empty);
    Common::CancelTimeout(after);
}

TEST(TimeoutCancel, CancelledBeforeTheDeadlineNeverFires) {
    Probe probe;
    Common::Timeout timeout = Common::StartTimeout(Record, &probe, 60000, true);
    Common::CancelTimeout(timeout);
    EXPECT_FALSE(probe.Fired.WaitFor(50));
    EXPECT_EQ(probe.Calls.load(), 0);
}

TEST(TimeoutCancel, NoCallbackStartsAfterCancelReturns) {
    // Deadlines close to now race the monitor against the cancel; whichever wins, a callback
    // either ran before CancelTimeout returned or never runs.
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<int> callsAtCancel;
    for (int i = 0; i < 300; ++i) {
        probes.push_back(std::make_unique<Probe>());
        Common::Timeout timeout =
            Common::StartTimeout(Record, probes.back().get(), static_cast<uint32_t>(i % 3), i % 2 == 0);
        if (i % 5 == 0) Common::Sleep(1);
        Common::CancelTimeout(timeout);
        callsAtCancel.push_back(probes.back()->Calls.load());
    }
    Common::Sleep(50);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        EXPECT_EQ(probes[i]->Calls.load(), callsAtCancel[i]) << "time-out " << i << " fired after its cancel";
        EXPECT_LE(probes[i]->Calls.load(), 1);
    }
}

struct Slow {
    Common::Event Entered;
    Common::Event Release;
    std::atomic<bool> Finished{false};
};

uint32_t SlowCallback(void* p) {
    auto* slow = static_cast<Slow*>(p);
    slow->Entered.Set();
    slow->Release.WaitFor(kLongWait);
    slow->Finished.store(true);
    return 0;
}

TEST(TimeoutCancel, CancelWaitsForARunningCallback) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate thread" : "monitor thread");
        Slow slow;
        Common::Timeout timeout = Common::StartTimeout(SlowCallback, &slow, 0, separate);
        ASSERT_TRUE(slow.Entered.WaitFor(kLongWait));
        struct Args {
            Common::Timeout* Handle;
        } args{&timeout};
        Common::Thread canceller(
            [](void* p) -> uint32_t {
                Common::CancelTimeout(*static_cast<Args*>(p)->Handle);
                return 0;
            },
            &args);
        EXPECT_FALSE(canceller.WaitFor(50)); // held up by the running callback
        slow.Release.Set();
        ASSERT_TRUE(canceller.WaitFor(kLongWait));
        EXPECT_TRUE(slow.Finished.load());
    }
}

// The callback reads its own handle only once the starter has stored it.
struct SelfCancel {
    Common::Timeout Handle;
    Common::Event Ready;
    Common::Event Done;
};

uint32_t CancelOwnTimeout(void* p) {
    auto* self = static_cast<SelfCancel*>(p);
    if (!self->Ready.WaitFor(kLongWait)) return 1;
    Common::Timeout handle = self->Handle;
    Common::CancelTimeout(handle); // must return at once, not wait for itself
    self->Done.Set();
    return 0;
}

TEST(TimeoutCancel, CallbackMayCancelItsOwnTimeout) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separate thread" : "monitor thread");
        SelfCancel self;
        self.Handle = Common::StartTimeout(CancelOwnTimeout, &self, 5, separate);
        self.Ready.Set();
        ASSERT_TRUE(self.Done.WaitFor(kLongWait));
        Common::CancelTimeout(self.Handle);
    }
}

struct Order {
    std::mutex Lock;
    std::vector<int> Fired;
    Common::Event AllFired;
    int Expected = 0;
};

struct OrderEntry {
    Order* Log;
    int Number;
};

uint32_t LogOrder(void* p) {
    auto* entry = static_cast<OrderEntry*>(p);
    std::lock_guard<std::mutex> lock(entry->Log->Lock);
    entry->Log->Fired.push_back(entry->Number);
    if (static_cast<int>(entry->Log->Fired.size()) == entry->Log->Expected) entry->Log->AllFired.Set();
    return 0;
}

TEST(TimeoutOrder, DeadlinesFireInOrderAndEqualOnesInStartOrder) {
    // Hold the monitor in a callback while the others are started, so that they are all due at
    // its next pass; time-outs started within one millisecond share their deadline.
    Slow blocker;
    Common::Timeout block = Common::StartTimeout(SlowCallback, &blocker, 0, false);
    ASSERT_TRUE(blocker.Entered.WaitFor(kLongWait));

    Order order;
    constexpr int kCount = 12;
    order.Expected = kCount;
    std::vector<OrderEntry> entries;
    for (int i = 0; i < kCount; ++i) entries.push_back({&order, i});
    std::vector<Common::Timeout> timeouts;
    for (int i = 0; i < kCount; ++i)
        timeouts.push_back(Common::StartTimeout(LogOrder, &entries[i], 0, false));
    Common::Sleep(5);
    blocker.Release.Set();
    ASSERT_TRUE(order.AllFired.WaitFor(kLongWait));
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i) expected.push_back(i);
    EXPECT_EQ(order.Fired, expected);
    for (auto& t : timeouts) Common::CancelTimeout(t);
    Common::CancelTimeout(block);

    // Later deadlines fire after earlier ones whatever the order of starting.
    Order delayed;
    delayed.Expected = 3;
    OrderEntry late{&delayed, 3}, middle{&delayed, 2}, early{&delayed, 1};
    Common::Timeout a = Common::StartTimeout(LogOrder, &late, 60, false);
    Common::Timeout b = Common::StartTimeout(LogOrder, &middle, 30, false);
    Common::Timeout c = Common::StartTimeout(LogOrder, &early, 1, false);
    ASSERT_TRUE(delayed.AllFired.WaitFor(kLongWait));
    EXPECT_EQ(delayed.Fired, (std::vector<int>{1, 2, 3}));
    Common::CancelTimeout(a);
    Common::CancelTimeout(b);
    Common::CancelTimeout(c);
}

TEST(TimeoutOrder, EarlierDeadlineWakesASleepingMonitor) {
    Probe far, near;
    Common::Timeout farTimeout = Common::StartTimeout(Record, &far, 600000, false);
    Common::Sleep(20); // the monitor now sleeps towards the far deadline
    Common::Timeout nearTimeout = Common::StartTimeout(Record, &near, 10, false);
    EXPECT_TRUE(near.Fired.WaitFor(kLongWait));
    EXPECT_EQ(far.Calls.load(), 0);
    Common::CancelTimeout(nearTimeout);
    Common::CancelTimeout(farTimeout);
    EXPECT_EQ(far.Calls.load(), 0);
}

TEST(TimeoutMonitorLife, MonitorEndsWithTheLastTimeoutAndComesBack) {
    ASSERT_TRUE(MonitorGone()) << "a time-out of another test is still alive";
    const uint32_t activeBefore = Common::ThreadPool::GetCounts().ActiveThreadCount;
    {
        Probe probe;
        Common::Timeout first = Common::StartTimeout(Record, &probe, 60000, false);
        Common::Timeout second = Common::StartTimeout(Record, &probe, 60000, false);
        EXPECT_NE(Common::GetTimeoutMonitorThreadId(), 0u);
        EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, activeBefore + 1); // one monitor
        Common::CancelTimeout(first);
        EXPECT_NE(Common::GetTimeoutMonitorThreadId(), 0u);
        Common::CancelTimeout(second);
        EXPECT_EQ(Common::GetTimeoutMonitorThreadId(), 0u);
        // The monitor's pool worker went back when the monitor ended.
        EXPECT_EQ(Common::ThreadPool::GetCounts().ActiveThreadCount, activeBefore);
    }
    Probe again;
    Common::Timeout timeout = Common::StartTimeout(Record, &again, 1, false);
    ASSERT_TRUE(again.Fired.WaitFor(kLongWait));
    EXPECT_NE(again.ThreadId.load(), 0u);
    Common::CancelTimeout(timeout);
    EXPECT_TRUE(MonitorGone());
}

TEST(TimeoutMonitorLife, HandleReleasedOnTheCallbackThreadEndsCleanly) {
    // The callback drops the last handle itself: the time-out and then the monitor end on the
    // monitor thread, which must not wait for itself.
    struct Own {
        Common::Timeout Handle;
        Common::Event Ready;
        Common::Event Done;
    } own;
    own.Handle = Common::StartTimeout(
        [](void* p) -> uint32_t {
            auto* o = static_cast<Own*>(p);
            if (!o->Ready.WaitFor(kLongWait)) return 1;
            Common::Timeout mine = std::move(o->Handle);
            mine = Common::Timeout{};
            o->Done.Set();
            return 0;
        },
        &own, 1, false);
    own.Ready.Set();
    ASSERT_TRUE(own.Done.WaitFor(kLongWait));
    EXPECT_TRUE(MonitorGone());
}

TEST(TimeoutTick, ReadingsAroundTheFlipsOfBit31) {
    // Each case: the readings before (oldest first), then one reading, its extended value and the
    // state it leaves (the newest extended value).
    struct Case {
        const char* What;
        std::vector<uint32_t> Before;
        uint32_t Tick;
        uint64_t Value;
        uint64_t Newest;
    };
    const Case cases[] = {
        {"first reading", {}, 0x00001000u, 0x00001000u, 0x00001000u},
        {"first reading late in the upper half", {}, 0xF0000000u, 0xF0000000u, 0xF0000000u},
        {"flip into the upper half", {0x7FFFFFFFu}, 0x80000000u, 0x80000000u, 0x80000000u},
        {"wrap of the 32-bit tick", {0xFFFFFFFFu}, 0x00000000u, 0x100000000u, 0x100000000u},
        {"just under 2^30 ms into the new half", {0xF0000000u}, 0x3FFFFFFFu, 0x13FFFFFFFu, 0x13FFFFFFFu},
        {"2^30 ms into the new half", {0xF0000000u}, 0x40000000u, 0x140000000u, 0x140000000u},
        {"well beyond 2^30 ms into the new half", {0xF0000000u}, 0x48000000u, 0x148000000u, 0x148000000u},
        {"2^31 - 1 ms after the newest reading", {0xF0000000u}, 0x6FFFFFFFu, 0x16FFFFFFFu, 0x16FFFFFFFu},
        // Read less often than every 2^31 ms, a reading counts as one from before the newest.
        {"2^31 ms after the newest reading", {0xF0000000u}, 0x70000000u, 0x70000000u, 0xF0000000u},
        {"overtaken just before a flip", {0x80000005u}, 0x7FFFFFF0u, 0x7FFFFFF0u, 0x80000005u},
        {"overtaken before the first reading", {0x00000010u}, 0xFFFFFFF0u, 0u, 0x00000010u},
        {"two wraps later",
         {0x80000000u, 0xF0000000u, 0x60000000u, 0xD0000000u, 0x40000000u},
         0x80000000u,
         0x280000000u,
         0x280000000u},
    };
    for (const Case& c : cases) {
        std::atomic<uint64_t> newest{0};
        for (const uint32_t tick : c.Before) Common::ExtendTickCount(newest, tick);
        EXPECT_EQ(Common::ExtendTickCount(newest, c.Tick), c.Value) << c.What;
        EXPECT_EQ(newest.load(), c.Newest) << c.What;
    }
}

TEST(TimeoutTick, ExtensionStaysMonotonicAcrossTheWrap) {
    std::atomic<uint64_t> newest{0};
    const uint32_t ticks[] = {0u,          1000u,       0x3FFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                              0x80000001u, 0xC0000000u, 0xFFFFFFFFu, 0u,          5u,
                              0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 3u};
    uint64_t previous = 0;
    bool first = true;
    uint64_t expectedBase = 0;
    uint32_t last = 0;
    for (const uint32_t tick : ticks) {
        if (!first && tick < last) expectedBase += uint64_t{1} << 32;
        const uint64_t value = Common::ExtendTickCount(newest, tick);
        EXPECT_EQ(value, expectedBase + tick) << "tick " << tick;
        if (!first) {
            EXPECT_GT(value, previous);
        }
        previous = value;
        last = tick;
        first = false;
    }
    // Four flips of bit 31 in the sequence.
    EXPECT_EQ(newest.load() >> 31, 4u);
}

TEST(TimeoutTick, FirstReadingLateInATickHalf) {
    // A process that starts when the tick has bit 31 set and its low part beyond 2^30 must count
    // that half like any other: readings follow the tick, and a deadline set before the next wrap
    // is reached after it.
    std::atomic<uint64_t> newest{0};
    const uint64_t first = Common::ExtendTickCount(newest, 0xF0000000u);
    EXPECT_EQ(first, 0xF0000000u);
    EXPECT_EQ(newest.load() >> 31, 1u);
    const uint64_t deadline = Common::ExtendTickCount(newest, 0xFFFFFF00u) + 0x200u;
    const uint64_t afterWrap = Common::ExtendTickCount(newest, 0x00000100u);
    EXPECT_EQ(afterWrap, (uint64_t{1} << 32) + 0x100u);
    EXPECT_GE(afterWrap, deadline);
}

TEST(TimeoutTick, OvertakenReaderKeepsItsEarlierValue) {
    std::atomic<uint64_t> newest{0};
    EXPECT_EQ(Common::ExtendTickCount(newest, 0x80000005u), 0x80000005u); // a newer reader flips
    EXPECT_EQ(Common::ExtendTickCount(newest, 0x7FFFFFF0u), 0x7FFFFFF0u); // read before the flip
    EXPECT_EQ(newest.load() >> 31, 1u);
    EXPECT_EQ(Common::ExtendTickCount(newest, 0x80000006u), 0x80000006u);

    // Many threads crossing the same flip raise the epoch exactly once.
    std::atomic<uint64_t> shared{0};
    const auto reader = [](void* p) -> uint32_t {
        auto* e = static_cast<std::atomic<uint64_t>*>(p);
        for (uint32_t t = 0x7FFFFF00u; t != 0x80000100u; ++t) Common::ExtendTickCount(*e, t);
        return 0;
    };
    std::vector<std::unique_ptr<Common::Thread>> readers;
    for (int i = 0; i < 4; ++i) readers.push_back(std::make_unique<Common::Thread>(reader, &shared));
    for (auto& r : readers) ASSERT_TRUE(r->WaitFor(kLongWait));
    EXPECT_EQ(shared.load() >> 31, 1u);
}

TEST(TimeoutTick, FollowsTheSystemTick) {
    const uint64_t before = Common::GetExtendedTickCount();
    Common::Sleep(20);
    const uint64_t after = Common::GetExtendedTickCount();
    EXPECT_GE(after, before + 15);
}

} // namespace
