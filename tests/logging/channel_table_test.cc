// Records read the channel table as it was when they began, without waiting for changes and
// without making changes wait: an output may change the table from inside its write, from any
// number of threads at once; a channel removed while a record is written goes once that record
// is done; every record is counted for its channel.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/channel_config.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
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

// A record to the channel "slow" (an acting output) held inside its write on a thread of its own
// until Release: it holds the channel table it began with all the while.
class HeldRecord {
public:
    HeldRecord() {
        g_action = [this] {
            std::unique_lock<std::mutex> hold(m_lock);
            m_entered = true;
            m_change.notify_all();
            m_change.wait(hold, [this] { return m_released; });
        };
        m_writer = std::thread([] { Print("slow", "%s", "held"); });
    }
    ~HeldRecord() {
        Release();
        g_action = nullptr;
    }
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    // Whether the record is inside the write (waited for kPatience at most).
    bool Entered() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_change.wait_for(hold, kPatience, [this] { return m_entered; });
    }
    // Lets the record end, and waits for it.
    void Release() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_released = true;
            m_change.notify_all();
        }
        if (m_writer.joinable()) m_writer.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_change;
    bool m_entered = false;
    bool m_released = false;
    std::thread m_writer;
};

class ChannelTable : public LoggingTest::Fixture {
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
    // Runs `body(t)` on `threads` threads at once and joins them.
    static void OnThreads(int threads, const std::function<void(int)>& body) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) running.emplace_back(body, t);
        for (std::thread& thread : running) thread.join();
    }
};

// While a record's output is held inside its write, other threads remove channels (that one
// too) without waiting for it. The output written to lives on until that record is done, and
// goes (releasing what it holds) once it is.
TEST_F(ChannelTable, ChangesDoNotWaitForRecordsInProgress) {
    LoggingTest::Capture held("held");
    ASSERT_EQ(held.TuneAs("held"), 0u);
    ASSERT_EQ(TuneActing("slow"), 0u);
    ASSERT_EQ(Manager().LinkChannel("held", "slow"), 0u);
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("other", null), 0u);
    HeldRecord record;
    ASSERT_TRUE(record.Entered());
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_EQ(Manager().RemoveChannel("other"), 0u);
        EXPECT_EQ(Manager().RemoveChannel("held"), 0u);
        removed = true;
    });
    const bool removedWhileHeld = Eventually([&] { return removed.load(); });
    EXPECT_TRUE(removedWhileHeld) << "a change waited for a record in progress";
    EXPECT_FALSE(Has(Manager().GetChannelNames(), "other"));
    EXPECT_FALSE(Has(Manager().GetChannelNames(), "held"));
    // The record in progress still holds the table it began with: the removed output is alive.
    EXPECT_GT(held.RefCount(), 0);
    record.Release();
    remover.join();
    // The record followed the link it found, but the output was stopped: it wrote nothing, and
    // went with the record.
    EXPECT_TRUE(held.Entries().empty());
    EXPECT_EQ(held.RefCount(), 0);
}

// The tests' capture may go while another thread's record still holds its output (a receiver
// dispatching as the test ends): the record ends later and lets go of it without touching the
// capture, and the test's list it wrote to is left alone.
TEST_F(ChannelTable, ACaptureGoneWhileARecordHoldsItsOutputIsReleasedSafely) {
    auto sink = std::make_unique<std::vector<std::string>>();
    auto held = std::make_unique<LoggingTest::Capture>("held", sink.get());
    ASSERT_EQ(held->TuneAs("held"), 0u);
    ASSERT_EQ(TuneActing("slow"), 0u);
    ASSERT_EQ(Manager().LinkChannel("held", "slow"), 0u);
    HeldRecord record;
    ASSERT_TRUE(record.Entered());
    held.reset();
    sink.reset();
    record.Release();
    EXPECT_FALSE(Has(Manager().GetChannelNames(), "held"));
}

// A file channel removed, or replaced by an output of another kind, while another thread's record
// is in progress leaves its file at once (the record still holds the table that lists it): the
// file is free for another writer, and a channel made again on it writes there.
TEST_F(ChannelTable, ARemovedOrReplacedFileChannelLeavesItsFileWhileARecordIsInProgress) {
    LoggingTest::TempDir dir;
    const std::string path = dir.File("f.log");
    FileConfig file(path, true, 0xFFFFFFFF, false);
    file.level = DEBUG_TRACE;
    ASSERT_EQ(TuneActing("slow"), 0u);
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        ASSERT_EQ(Manager().TuneChannel("f", file), 0u);
        Print("f", "before %d", replace);
        HeldRecord record;
        ASSERT_TRUE(record.Entered());
        if (replace) {
            NullConfig null;
            ASSERT_EQ(Manager().TuneChannel("f", null), 0u);
        } else {
            ASSERT_EQ(Manager().RemoveChannel("f"), 0u);
        }
        const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(other, -1);
        EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the old output still holds its file";
        ::close(other);
        ASSERT_EQ(Manager().TuneChannel("f", file), 0u);
        Print("f", "after %d", replace);
        record.Release();
        const std::string text = LoggingTest::ReadFile(path);
        EXPECT_NE(text.find("before " + std::to_string(replace)), std::string::npos);
        EXPECT_NE(text.find("after " + std::to_string(replace)), std::string::npos) << text;
        ASSERT_EQ(Manager().RemoveChannel("f"), 0u);
    }
}

// A custom output's trace logic that re-tunes its own channel (to another trace logic) from
// inside its call: the library gave up its reference to it there, and the program its own
// before, so what keeps it alive until its call returns is the library's hold for the call.
struct SelfRetuning {
    _log_trace_logic table{};
    std::atomic<int> refs{1}; // the program's own reference
    int refsAfterRetune = -1;
    _log_trace_logic* next = nullptr;

    SelfRetuning() {
        table.AddRef = [](_log_trace_logic* me) { Of(me).refs.fetch_add(1); };
        table.Release = [](_log_trace_logic* me) -> int32_t { return Of(me).refs.fetch_sub(1) - 1; };
        table.Trace = [](_log_trace_logic* me, const char*, int32_t, uint16_t, uint16_t, const char16_t*) {
            SelfRetuning& self = Of(me);
            CustomConfig config;
            config.level = DEBUG_TRACE;
            config.SetTracer(self.next);
            EXPECT_EQ(LoggingManager::Instance().TuneChannel("self", config), 0u);
            // A trace logic whose count reached 0 would be freed here, in the middle of its call.
            self.refsAfterRetune = self.refs.load();
        };
    }
    static SelfRetuning& Of(_log_trace_logic* me) { return *reinterpret_cast<SelfRetuning*>(me); }
};

TEST_F(ChannelTable, AnOutputThatRetunesItsOwnChannelLivesUntilItsCallReturns) {
    SelfRetuning first;
    SelfRetuning second;
    first.next = &second.table;
    second.next = &second.table;
    {
        CustomConfig config;
        config.level = DEBUG_TRACE;
        config.SetTracer(&first.table);
        ASSERT_EQ(Manager().TuneChannel("self", config), 0u);
    }
    first.table.Release(&first.table); // the program keeps no reference of its own
    ASSERT_EQ(first.refs.load(), 1);
    Print("self", "%s", "retune");
    EXPECT_GE(first.refsAfterRetune, 1) << "the trace logic lost its last reference inside its own call";
    // And nothing of it is kept after the call.
    EXPECT_EQ(first.refs.load(), 0);
    ASSERT_EQ(Manager().RemoveChannel("self"), 0u);
    EXPECT_EQ(second.refs.load(), 1);
}

// An output that changes the table for each record it writes, while other threads log: every
// record arrives and is counted.
TEST_F(ChannelTable, AnOutputMayChangeTheTableWhileOthersLog) {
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
    OnThreads(kThreads + 1, [](int t) {
        if (t == kThreads) {
            for (int i = 0; i < kChanges; ++i) Print("changer", "%d", i);
            return;
        }
        for (int i = 0; i < kRecords; ++i) Print("work", "%d", i);
    });
    EXPECT_EQ(changes.load(), kChanges);
    const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
    EXPECT_EQ(statistics.at("work"), kThreads * kRecords);
    EXPECT_EQ(statistics.at("changer"), kChanges);
}

// Eight threads log to channels whose output re-tunes another channel from inside every write,
// changing its kind each time (so outputs are made, published and stopped concurrently): each
// thread to a channel of its own (an output's writes take turns) and every other one also to a
// shared one. All of them finish; every tune succeeds; every record is counted.
TEST_F(ChannelTable, EightThreadsWhoseOutputRetunesAnotherChannel) {
    const LoggingTest::Watchdog watchdog("threads whose output re-tunes a channel hang");
    LoggingTest::TempDir dir;
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("sink", null), 0u);
    constexpr int kThreads = 8;
    constexpr int kRecords = 3000;
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(TuneActing(("changer" + std::to_string(t)).c_str()), 0u);
    ASSERT_EQ(TuneActing("shared"), 0u);
    std::atomic<int> changes{0};
    std::atomic<int> failures{0};
    const FileConfig file(dir.File("sink.log"), true, 0xFFFFFFFF, false);
    g_action = [&] {
        const int n = changes.fetch_add(1);
        uint32_t rc;
        if (n % 2 == 0) {
            rc = Manager().TuneChannel("sink", file);
        } else {
            NullConfig again;
            rc = Manager().TuneChannel("sink", again);
        }
        if (rc != LOGGING_RC_NOERROR) ++failures;
        Print("sink", "%d", n);
    };
    OnThreads(kThreads, [](int t) {
        const std::string own = "changer" + std::to_string(t);
        for (int i = 0; i < kRecords; ++i) Print(t % 2 == 0 && i % 2 == 0 ? "shared" : own.c_str(), "%d", i);
    });
    EXPECT_EQ(changes.load(), kThreads * kRecords);
    EXPECT_EQ(failures.load(), 0);
    const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
    int32_t counted = statistics.at("shared");
    for (int t = 0; t < kThreads; ++t) counted += statistics.at("changer" + std::to_string(t));
    EXPECT_EQ(counted, kThreads * kRecords);
    EXPECT_EQ(statistics.at("sink"), kThreads * kRecords);
}

// Eight threads change the table in every way (kinds, links, a redirection, removal, the default)
// while eight others log through it: all finish, and every record is counted for its channel.
TEST_F(ChannelTable, EightThreadsChangeTheTableWhileEightLog) {
    const LoggingTest::Watchdog watchdog("threads that change the table while others log hang");
    LoggingTest::TempDir dir;
    LoggingTest::Capture capture("b");
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("a", null), 0u);
    ASSERT_EQ(capture.TuneAs("b"), 0u);
    ASSERT_EQ(Manager().LinkChannel("b", "a"), 0u);
    constexpr int kThreads = 8;
    constexpr int kRecords = 20000;
    std::atomic<int> logging{kThreads};
    // Even threads log, odd ones change the table.
    OnThreads(2 * kThreads, [&](int i) {
        const int t = i / 2;
        if (i % 2 == 0) {
            for (int n = 0; n < kRecords; ++n) Print(n % 2 == 0 ? "a" : "", "%d %d", t, n);
            --logging;
            return;
        }
        const FileConfig file(dir.File("b" + std::to_string(t) + ".log"), true, 0xFFFFFFFF, false);
        for (int n = 0; logging.load() != 0; ++n) {
            switch ((n + t) % 7) {
            case 0: Manager().TuneChannel("b", file); break;
            case 1: {
                CustomConfig custom;
                custom.level = DEBUG_TRACE;
                custom.SetTracer(capture.Table());
                Manager().TuneChannel("b", custom);
                break;
            }
            case 2: Manager().LinkChannel("b", "a"); break;
            case 3: Manager().UnlinkChannel("b", "a"); break;
            case 4: Manager().RedirectChannel("a", "c"); break;
            case 5: Manager().RemoveChannel(t % 2 == 0 ? "b" : "c"); break;
            default:
                Manager().TuneChannel("c", null);
                Manager().SetDefaultChannel(n % 2 == 0 ? "a" : "b");
                break;
            }
        }
    });
    const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
    int32_t counted = statistics.at("a");
    EXPECT_GE(counted, kThreads * kRecords / 2);
    // The records sent to the default channel went to "a", "b" or "debugger", whichever it was.
    for (const char* name : {"b", "debugger"}) {
        if (statistics.count(name) != 0) counted += statistics.at(name);
    }
    EXPECT_GE(counted, kThreads * kRecords);
}

// The predefined channels made first from inside an output, by several threads at once: the
// output removes one and logs to it, so that each of its records makes it anew.
TEST_F(ChannelTable, PredefinedChannelsMadeFirstFromInsideOutputs) {
    const LoggingTest::Watchdog watchdog("predefined channels made from inside outputs hang");
    constexpr int kThreads = 8;
    constexpr int kRecords = 500;
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(TuneActing(("maker" + std::to_string(t)).c_str()), 0u);
    static const char* const kPredefined[] = {"null", "debugger", kPanicChannel};
    std::atomic<int> made{0};
    g_action = [&] {
        const char* name = kPredefined[made.fetch_add(1) % 3];
        Manager().RemoveChannel(name);
        Print(name, "%s", "first");
    };
    OnThreads(kThreads, [](int t) {
        const std::string maker = "maker" + std::to_string(t);
        for (int i = 0; i < kRecords; ++i) Print(maker.c_str(), "%d", i);
    });
    EXPECT_EQ(made.load(), kThreads * kRecords);
    // The last record to each one made it again.
    const std::vector<std::string> names = Manager().GetChannelNames();
    for (const char* name : kPredefined) EXPECT_TRUE(Has(names, name)) << name;
    const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(statistics.at("maker" + std::to_string(t)), kRecords);
}

// The count of a channel's name goes on when the channel is made anew under another kind.
TEST_F(ChannelTable, ACountOutlivesItsChannel) {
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
