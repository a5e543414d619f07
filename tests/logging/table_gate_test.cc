// Records reach the channel table through a gate that changes of the table close: a change waits
// for the records in progress, a record's output may change the table itself while other threads
// log, and every record is counted for its channel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_config.h"
#include "logging/manager.h"
#include "support.h"

namespace {

using namespace Logging;

using LoggingTest::Eventually;
using LoggingTest::kPatience;

void Print(const char* channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(channel, INFORMATION, nullptr, format, args);
    va_end(args);
}

// A custom output that runs the test's action for each record it is given.
std::function<void()> g_action;
void Nothing(_log_trace_logic*) {}
int32_t One(_log_trace_logic*) { return 1; }
void Act(_log_trace_logic*, const char*, int32_t, uint16_t, uint16_t, const char16_t*) {
    if (g_action) g_action();
}
_log_trace_logic g_acting = {&Nothing, &One, &Act, nullptr, nullptr};

class TableGate : public LoggingTest::Fixture {
protected:
    void TearDown() override {
        Manager().RemoveAllChannels();
        g_action = nullptr;
        Fixture::TearDown();
    }
    uint32_t TuneActing(const char* name) {
        CustomConfig config;
        config.level = DEBUG_TRACE;
        config.SetTracer(&g_acting);
        return Manager().TuneChannel(name, config);
    }
    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// A channel removed while a record is being written waits until that record is done: the record's
// output still finds the channel in the table.
TEST_F(TableGate, AChangeWaitsForTheRecordsInProgress) {
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("other", null), 0u);
    ASSERT_EQ(TuneActing("slow"), 0u);
    std::mutex lock;
    std::condition_variable change;
    bool entered = false;
    bool released = false;
    std::vector<std::string> seen;
    g_action = [&] {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        change.notify_all();
        change.wait(hold, [&] { return released; });
        seen = Manager().GetChannelNames();
    };
    std::thread writer([] { Print("slow", "%s", "held"); });
    {
        std::unique_lock<std::mutex> hold(lock);
        ASSERT_TRUE(change.wait_for(hold, kPatience, [&] { return entered; }));
    }
    std::thread remover([this] { EXPECT_EQ(Manager().RemoveChannel("other"), 0u); });
    EXPECT_TRUE(Eventually([this] { return Manager().TableWanted(); }));
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        change.notify_all();
    }
    writer.join();
    remover.join();
    EXPECT_TRUE(Has(seen, "other"));
    EXPECT_FALSE(Has(Manager().GetChannelNames(), "other"));
    EXPECT_FALSE(Manager().TableWanted());
}

// An output that changes the table for each record it writes, while other threads log through
// the gate: every record arrives and is counted.
TEST_F(TableGate, AnOutputMayChangeTheTableWhileOthersLog) {
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("work", null), 0u);
    ASSERT_EQ(Manager().TuneChannel("sink", null), 0u);
    ASSERT_EQ(TuneActing("changer"), 0u);
    std::atomic<int> changes{0};
    g_action = [&] {
        Manager().SetLevel("sink", 1 + changes.load() % 4);
        NullConfig again;
        Manager().TuneChannel("sink", again);
        ++changes;
    };
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    constexpr int kChanges = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRecords; ++i) Print("work", "%d", i);
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < kChanges; ++i) Print("changer", "%d", i);
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(changes.load(), kChanges);
    const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
    EXPECT_EQ(statistics.at("work"), kThreads * kRecords);
    EXPECT_EQ(statistics.at("changer"), kChanges);
    EXPECT_FALSE(Manager().TableWanted());
}

// The count of a channel's name goes on when the channel is made anew under another kind.
TEST_F(TableGate, ACountOutlivesItsChannel) {
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("c", null), 0u);
    for (int i = 0; i < 3; ++i) Print("c", "%d", i);
    LoggingTest::TempDir dir;
    FileConfig file(dir.File("c.log"), true, 0xFFFFFFFF, false);
    ASSERT_EQ(Manager().TuneChannel("c", file), 0u);
    for (int i = 0; i < 2; ++i) Print("c", "%d", i);
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
    Print("c", "gone");
    EXPECT_EQ(Manager().GetStatistics().at("c"), 6);
}

} // namespace
