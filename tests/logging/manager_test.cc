#include "logging/manager.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_config.h"
#include "logging/control.h"
#include "logging/logging.h"
#include "logging/self_trace.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Capture;

class ManagerTest : public LoggingTest::Fixture {
protected:
    void Print(const char* channel, int32_t level, const char* format, ...) {
        va_list args;
        va_start(args, format);
        log_vprint(channel, level, nullptr, format, args);
        va_end(args);
    }
    std::vector<std::string> m_order;
};

std::vector<std::string> Texts(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
}

TEST_F(ManagerTest, LinksFanOutInOrderAndRedirectsDivert) {
    Capture a("a", &m_order), b("b", &m_order), c("c", &m_order), d("d", &m_order);
    ASSERT_EQ(d.TuneAs("d", 1, 0), 0u);
    ASSERT_EQ(a.TuneAs("a", 1, 0), 0u);
    ASSERT_EQ(b.TuneAs("b", 1, 0), 0u);
    ASSERT_EQ(c.TuneAs("c", 1, 0), 0u);
    ASSERT_EQ(Manager().LinkChannel("a", "b"), 0u); // every record of b also reaches a
    ASSERT_EQ(Manager().LinkChannel("c", "b"), 0u);
    EXPECT_EQ(Manager().GetLinks("b"), Texts({"a", "c"}));

    Print("b", 2, "one");
    Print("a", 2, "two");
    EXPECT_EQ(m_order, Texts({"b|2|one", "a|2|one", "c|2|one", "a|2|two"}));

    // b redirected to c: b writes nothing and follows none of its links, c's links are followed.
    m_order.clear();
    ASSERT_EQ(Manager().LinkChannel("d", "c"), 0u);
    ASSERT_EQ(Manager().UnlinkChannel("c", "b"), 0u);
    ASSERT_EQ(Manager().RedirectChannel("b", "c"), 0u);
    Print("b", 2, "three");
    EXPECT_EQ(m_order, Texts({"c|2|three", "d|2|three"}));
    ASSERT_EQ(Manager().RedirectChannel("b", LOG_RESERVED_CHANNEL), 0u);
    EXPECT_EQ(Manager().GetRedirect("b"), "");
}

TEST_F(ManagerTest, LevelsFilterButLinksAreStillFollowed) {
    Capture a("a", &m_order), b("b", &m_order);
    a.TuneAs("a", 1, 0);
    b.TuneAs("b", 4, 0);
    Manager().LinkChannel("a", "b");
    Print("b", 2, "low");
    EXPECT_EQ(m_order, Texts({"a|2|low"}));
    EXPECT_TRUE(log_check_level("b", 4));
    EXPECT_FALSE(log_check_level("b", 3));
    EXPECT_TRUE(log_check_level("b", 0));
    EXPECT_EQ(Manager().SetLevel("b", 2), 0u);
    EXPECT_TRUE(log_check_level("b", 3));
    EXPECT_FALSE(log_check_level("nobody", 0));
}

// A level check answers as the channels stand when it is made, however often the same check
// answered before: each change below comes after the same check was made twice, and must turn
// its answer. The changes are those a running program meets: the control channel's commands, the
// configuration files' level, an output added or taken away, the default channel named anew, a
// channel made another kind of output.
TEST_F(ManagerTest, ALevelCheckSeesEachChangeMadeAfterTheSameCheck) {
    Capture a("a"), late("late"), c("c");
    ASSERT_EQ(a.TuneAs("a", WARNING, 0), 0u);
    ASSERT_EQ(c.TuneAs("c", DEBUG_TRACE, 0), 0u);
    ASSERT_EQ(Manager().SetDefaultChannel("a"), 0u);
    struct Row {
        const char* what;
        const char* channel; // null and "": the default channel
        int32_t level;
        bool before;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"a level the control channel sets", "a", INFORMATION, false,
         [&] { EXPECT_EQ(ExecuteCommand(Manager(), "level a information"), "ok"); }},
        {"a channel the control channel disables", "a", INFORMATION, true,
         [&] { EXPECT_EQ(ExecuteCommand(Manager(), "disable a"), "ok"); }},
        {"a channel the control channel enables", "a", INFORMATION, false,
         [&] { EXPECT_EQ(ExecuteCommand(Manager(), "enable a"), "ok"); }},
        {"a level the configuration sets", "a", WARNING, true,
         [&] { EXPECT_EQ(Manager().SetLevel("a", ERROR_TRACE), 0u); }},
        {"an output added", "late", 0, false, [&] { EXPECT_EQ(late.TuneAs("late", INFORMATION, 0), 0u); }},
        {"an output taken away", "late", INFORMATION, true,
         [&] { EXPECT_EQ(Manager().RemoveChannel("late"), 0u); }},
        {"the default channel named anew", nullptr, WARNING, false,
         [&] { EXPECT_EQ(Manager().SetDefaultChannel("c"), 0u); }},
        {"the default channel named anew, asked by an empty name", "", WARNING, true,
         [&] { EXPECT_EQ(Manager().SetDefaultChannel("a"), 0u); }},
        {"a channel made another kind of output", "c", DEBUG_TRACE, true,
         [&] {
             NullConfig null;
             null.level = ERROR_TRACE;
             EXPECT_EQ(Manager().TuneChannel("c", null), 0u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(log_check_level(row.channel, row.level), row.before);
        EXPECT_EQ(log_check_level(row.channel, row.level), row.before);
        row.change();
        EXPECT_EQ(log_check_level(row.channel, row.level), !row.before);
    }
}

// The same at its worst: 8 threads check one channel's level without pause, each keeping its last
// answers, while another thread turns the level over and over. Once a change is made, the next
// check of every thread answers by it.
TEST_F(ManagerTest, EightThreadsCheckingWithoutPauseSeeEachLevelChangeAtTheirNextCheck) {
    Capture a("a");
    ASSERT_EQ(a.TuneAs("a", INFORMATION, 0), 0u);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // Round k sets ERROR_TRACE for an odd k, INFORMATION for an even one; a check at INFORMATION
    // answers true for an even round. `begun` is the round whose change is being made, `made` the
    // last one made.
    std::atomic<int> begun{0};
    std::atomic<int> made{0};
    std::atomic<int> wrong{0};
    std::atomic<int> seen[kThreads];
    for (auto& one : seen) one.store(-1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int last = -1; last < kRounds;) {
                const int now = made.load();
                const bool answer = log_check_level("a", INFORMATION);
                // Judged where no other change began while it was made.
                if (begun.load() == now && answer != (now % 2 == 0)) wrong.fetch_add(1);
                if (now != last) {
                    last = now;
                    seen[i].store(now, std::memory_order_release);
                }
            }
        });
    }
    for (int k = 1; k <= kRounds; ++k) {
        // Every thread checked by the round before (and keeps that answer) before the change.
        for (auto& one : seen)
            while (one.load(std::memory_order_acquire) != k - 1) std::this_thread::yield();
        begun.store(k);
        EXPECT_EQ(Manager().SetLevel("a", k % 2 != 0 ? ERROR_TRACE : INFORMATION), 0u);
        made.store(k);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// What the case below shares with its level-check hook, which is a plain function.
struct HeldCheck {
    std::atomic<bool> armed{false};    // the next check of "held" stops in the hook
    std::atomic<bool> answered{false}; // it has its answer and has not kept it yet
    std::atomic<bool> go{false};       // it may keep its answer and return
};
HeldCheck* g_heldCheck = nullptr;

// A change made while a check is between its answer and keeping that answer for its thread: the
// thread's next check answers by the change (the answer kept belongs to the count read before the
// channels were asked, which the change has moved on since).
TEST_F(ManagerTest, AChangeMadeWhileACheckKeepsItsAnswerIsSeenByTheThreadsNextCheck) {
    Capture held("held");
    ASSERT_EQ(held.TuneAs("held", INFORMATION, 0), 0u);
    HeldCheck state;
    g_heldCheck = &state;
    LoggingManager::SetLevelCheckHookForTesting([](const char* name, int32_t, bool) {
        HeldCheck& check = *g_heldCheck;
        if (name == nullptr || std::strcmp(name, "held") != 0 || !check.armed.exchange(false)) return;
        check.answered.store(true);
        while (!check.go.load()) std::this_thread::yield();
    });
    bool first = false;
    bool next = true;
    state.armed.store(true);
    std::thread checker([&] {
        first = log_check_level("held", INFORMATION);
        next = log_check_level("held", INFORMATION);
    });
    while (!state.answered.load()) std::this_thread::yield();
    EXPECT_EQ(Manager().SetLevel("held", ERROR_TRACE), 0u);
    state.go.store(true);
    checker.join();
    LoggingManager::SetLevelCheckHookForTesting(nullptr);
    EXPECT_TRUE(first) << "the check that began before the change";
    EXPECT_FALSE(next) << "the thread's next check kept the answer given before the change";
    EXPECT_FALSE(log_check_level("held", INFORMATION));
}

TEST_F(ManagerTest, LoopsAreRefusedAndLeaveNoLink) {
    Capture a("a"), b("b");
    a.TuneAs("a");
    b.TuneAs("b");
    EXPECT_EQ(Manager().LinkChannel("a", "a"), static_cast<uint32_t>(LOGGING_RC_ENDLESS_LOOP));
    EXPECT_TRUE(Manager().GetLinks("a").empty());
    EXPECT_EQ(Manager().LinkChannel("a", "b"), 0u);
    EXPECT_EQ(Manager().LinkChannel("a", "b"), static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
    EXPECT_EQ(Manager().LinkChannel("b", "a"), static_cast<uint32_t>(LOGGING_RC_ENDLESS_LOOP));
    EXPECT_TRUE(Manager().GetLinks("a").empty());
    EXPECT_EQ(Manager().RedirectChannel("b", "a"), static_cast<uint32_t>(LOGGING_RC_ENDLESS_LOOP));
    EXPECT_EQ(Manager().GetRedirect("b"), "");
    EXPECT_EQ(Manager().LinkChannel("a", "missing"),
              static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
    EXPECT_EQ(Manager().UnlinkChannel("a", "b"), 0u);
    EXPECT_EQ(Manager().UnlinkChannel("a", "b"), static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
}

TEST_F(ManagerTest, PatternsNameEveryWholeMatch) {
    Capture n1("net1", &m_order), n2("net2", &m_order), other("xnet", &m_order);
    n1.TuneAs("net.a", 1, 0);
    n2.TuneAs("net.b", 1, 0);
    other.TuneAs("xnet", 1, 0);
    EXPECT_EQ(Manager().SetLevel("re:net.*", 4), 0u);
    Print("re:net.*", 4, "all");
    Print("xnet", 2, "other");
    EXPECT_EQ(m_order, Texts({"net1|4|all", "net2|4|all", "xnet|2|other"}));
    EXPECT_FALSE(log_check_level("net.a", 3));
    EXPECT_TRUE(log_check_level("xnet", 3));
    EXPECT_EQ(Manager().SetLevel("re:net[", 1), static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
    EXPECT_TRUE(Manager().ChannelExists("re:n.*", true));
    EXPECT_FALSE(Manager().ChannelExists("re:n.*", false));
    EXPECT_EQ(Manager().RemoveChannel("re:net\\..*"), 0u);
    EXPECT_EQ(Manager().GetChannelNames(), Texts({"xnet"}));
}

TEST_F(ManagerTest, ChannelNamesAndPanicKindsAreChecked) {
    Capture c("c");
    NullConfig null;
    EXPECT_EQ(Manager().TuneChannel("a#b", null), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().TuneChannel("a b", null), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().TuneChannel("re:x", null), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().TuneChannel(LOG_RESERVED_CHANNEL, null),
              static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    GateConfig gate;
    EXPECT_EQ(Manager().TuneChannel("panic", gate), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(c.TuneAs("panic"), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_TRUE(Manager().GetChannelNames().empty());
    // A custom channel without a tracer is refused by its output.
    CustomConfig custom;
    EXPECT_EQ(Manager().TuneChannel("c", custom), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_TRUE(Manager().GetChannelNames().empty());
}

TEST_F(ManagerTest, DefaultChannelAndItsRepair) {
    Capture a("a", &m_order);
    a.TuneAs("a", 1, 0);
    EXPECT_EQ(Manager().SetDefaultChannel(nullptr), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().SetDefaultChannel("re:a"), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().SetDefaultChannel("missing"),
              static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
    EXPECT_EQ(Manager().SetDefaultChannel("a"), 0u);
    Print(nullptr, 2, "to default");
    Print("", 2, "empty name");
    EXPECT_EQ(m_order, Texts({"a|2|to default", "a|2|empty name"}));
    EXPECT_EQ(Manager().RemoveChannel(nullptr), 0u);
    EXPECT_EQ(Manager().GetDefaultChannel(), "debugger");

    // A removed predefined default stays the default and comes back as a debugger channel.
    EXPECT_EQ(log_set_default_channel("panic"), 0);
    EXPECT_EQ(Manager().RemoveChannel("panic"), 0u);
    EXPECT_EQ(Manager().GetDefaultChannel(), "panic");
    Print(nullptr, 2, "hello");
    EXPECT_EQ(Manager().GetChannelNames(), Texts({"panic"}));
    EXPECT_NE(LoggingTest::DebugOutput().find("I00000000: hello\r\n"), std::string::npos);

    char* name = nullptr;
    log_get_default_channel(&name);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "panic");
    log_free(name);
    log_get_default_channel(nullptr);
}

TEST_F(ManagerTest, PredefinedChannelsAppearOnFirstUse) {
    EXPECT_FALSE(log_check_level("nothing", 0));
    EXPECT_TRUE(log_check_level("null", 0));
    void* flat = nullptr;
    EXPECT_EQ(log_get_channel_config("debugger", &flat), 0);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(static_cast<_log_channel_config*>(flat)->type, static_cast<uint32_t>(LOG_TYPE_DEBUGGER));
    log_free(flat);
    EXPECT_EQ(Manager().GetChannelNames(), Texts({"debugger", "null"}));
    // A null channel reports flags 0 whatever was tuned.
    EXPECT_EQ(log_get_channel_config("null", &flat), 0);
    EXPECT_EQ(static_cast<_log_channel_config*>(flat)->flags, 0u);
    log_free(flat);
    EXPECT_EQ(log_get_channel_config("nothing", &flat),
              static_cast<int32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(log_get_channel_config("re:x", &flat), static_cast<int32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(log_get_channel_config("x", nullptr), static_cast<int32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(LoggingTest::ProgrammingErrors(), Texts({"config"}));
}

TEST_F(ManagerTest, TuneAcceptsOnlyRecognisedRecords) {
    _log_file_channel_config file{};
    file.size = 40;
    file.type = LOG_TYPE_FILE;
    EXPECT_EQ(log_tune_channel("f", &file), static_cast<int32_t>(LOGGING_RC_NOT_SUPPORTED));
    EXPECT_EQ(log_tune_channel("f", nullptr), static_cast<int32_t>(LOGGING_RC_NOT_SUPPORTED));
    EXPECT_TRUE(Manager().GetChannelNames().empty());
}

TEST_F(ManagerTest, RetuningKeepsOrReplacesTheOutput) {
    Capture a("a", &m_order), b("b", &m_order);
    a.TuneAs("a", 1, 0);
    b.TuneAs("b", 1, 0);
    Manager().LinkChannel("b", "a");
    ASSERT_EQ(Manager().SetProperty("a", "x", "12"), 0u);
    // Same kind: the output stays, with its links and properties.
    a.TuneAs("a", 3, 0);
    EXPECT_EQ(Manager().GetLinks("a"), Texts({"b"}));
    std::string value;
    EXPECT_EQ(Manager().GetProperty("a", "x", value), 0u);
    EXPECT_EQ(value, "12");
    // Another kind: a new output without them.
    NullConfig null;
    EXPECT_EQ(Manager().TuneChannel("a", null), 0u);
    EXPECT_TRUE(Manager().GetLinks("a").empty());
    EXPECT_EQ(Manager().GetProperty("a", "x", value), static_cast<uint32_t>(LOGGING_RC_NO_SUCH_PROPERTY));
}

TEST_F(ManagerTest, PropertiesOfTheBase) {
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("n", null), 0u);
    std::string value;
    EXPECT_EQ(Manager().GetProperty("n", "x", value), static_cast<uint32_t>(LOGGING_RC_NO_SUCH_PROPERTY));
    EXPECT_EQ(Manager().SetProperty("n", "x", "12"), 0u);
    EXPECT_EQ(Manager().GetProperty("n", "x", value), 0u);
    EXPECT_EQ(value, "12");
    uint32_t number = 0;
    EXPECT_EQ(Manager().GetDWordProperty("n", "x", number), 0u);
    EXPECT_EQ(number, 12u);
    EXPECT_EQ(Manager().SetProperty("n", "x", "abc"),
              static_cast<uint32_t>(LOGGING_RC_PROPERTY_TYPE_MISMATCH));
    EXPECT_EQ(Manager().GetPropertyName("n", true), Texts({"x"}));
    EXPECT_EQ(Manager().SetProperty("n", "x", nullptr), 0u);
    EXPECT_EQ(Manager().SetProperty("n", "x", nullptr), static_cast<uint32_t>(LOGGING_RC_NO_SUCH_PROPERTY));
    EXPECT_EQ(Manager().SetProperty("n", "", "1"), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    EXPECT_EQ(Manager().SetProperty("nobody", "x", "1"),
              static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST));
}

TEST_F(ManagerTest, SelfTraceReachesALoggingTraceChannel) {
    Capture trace("trace", &m_order);
    trace.TuneAs(kTraceChannel, 1, 0);
    Capture a("a");
    a.TuneAs("a");
    Manager().LinkChannel("a", "a");
    EXPECT_EQ(m_order,
              Texts({"trace|2|CreateChannel: a (custom)", "trace|2|LinkChannel: invalid link a->a"}));
    m_order.clear();
    Manager().SetLevel("re:(", 1);
    ASSERT_EQ(m_order.size(), 2u);
    EXPECT_EQ(m_order[0].rfind("trace|2|regex_error caught: ", 0), 0u);
    EXPECT_EQ(m_order[1], "trace|2|SetLevel: channel does not exist re:(");
}

TEST_F(ManagerTest, StatisticsCountPerRequestedName) {
    Capture a("a");
    a.TuneAs("a");
    Print("a", 2, "x");
    Print("a", 2, "y");
    Print("nobody", 2, "z");
    const auto stats = Manager().GetStatistics();
    EXPECT_EQ(stats.at("a"), 2);
    EXPECT_EQ(stats.at("nobody"), 1);
    uint64_t usage = 0;
    EXPECT_TRUE(Manager().GetUsageCount("a", usage));
    EXPECT_EQ(usage, 2u);
}

TEST_F(ManagerTest, ReservedChannelIsDroppedSilently) {
    Capture trace("trace", &m_order);
    trace.TuneAs(kTraceChannel, 1, 0);
    Print(LOG_RESERVED_CHANNEL, 5, "nothing");
    log_write_raw(LOG_RESERVED_CHANNEL, 2, "x", 1);
    EXPECT_TRUE(m_order.empty());
    EXPECT_TRUE(LoggingTest::DebugOutput().empty());
}

// A record of level 5 logged while a level-5 record is dispatched is built on the stack.
std::vector<std::string>* g_nested = nullptr;
void NestedTrace(_log_trace_logic*, const char*, int32_t level, uint16_t, uint16_t, const char16_t* text) {
    std::string narrow;
    for (const char16_t* p = text; *p != 0; ++p) narrow += static_cast<char>(*p);
    g_nested->push_back(std::to_string(level) + ":" + narrow);
    if (narrow == "outer") {
        va_list none{};
        log_vprint("n", 5, nullptr, "inner", none);
    }
}

// A trace logic table that passes plain texts to `trace`.
_log_trace_logic TraceTable(decltype(_log_trace_logic::Trace) trace) {
    return {[](_log_trace_logic*) {}, [](_log_trace_logic*) -> int32_t { return 1; }, trace, nullptr,
            nullptr};
}

// Tunes `name` as a custom channel over `table`, whose lines carry no header.
uint32_t TuneCustom(const char* name, _log_trace_logic& table) {
    CustomConfig config;
    config.flags = 0;
    config.SetTracer(&table);
    return Logging::LoggingManager::Instance().TuneChannel(name, config);
}

TEST_F(ManagerTest, CriticalRecordsNestOnTheStack) {
    std::vector<std::string> seen;
    g_nested = &seen;
    _log_trace_logic table = TraceTable(&NestedTrace);
    ASSERT_EQ(TuneCustom("n", table), 0u);
    va_list none{};
    log_vprint("n", 5, nullptr, "outer", none);
    EXPECT_EQ(seen, Texts({"5:outer", "5:inner"}));
    Manager().RemoveChannel("n"); // before the table goes
    g_nested = nullptr;
}

// An output that logs while it writes a record (here a custom channel whose tracer logs to a file
// channel): the record goes on to the channels linked after it with its own text.
void LoggingTrace(_log_trace_logic*, const char*, int32_t, uint16_t, uint16_t, const char16_t*) {
    Logging::PrintToChannel(_log_location{"f.cc", "Fn", 1}, 2, "inner", "%s",
                            "the inner record, longer than the outer");
}

TEST_F(ManagerTest, AnOutputThatLogsLeavesTheRecordItWritesAlone) {
    LoggingTest::TempDir dir;
    _log_trace_logic table = TraceTable(&LoggingTrace);
    ASSERT_EQ(TuneCustom("outer", table), 0u);
    for (const char* name : {"file", "inner"}) {
        FileConfig file(dir.File(std::string(name) + ".log"), false, 0xFFFFFFFF, false);
        file.level = 1;
        file.flags = OF_SIGNATURE | OF_NATIVE_EOL;
        ASSERT_EQ(Manager().TuneChannel(name, file), 0u);
    }
    ASSERT_EQ(Manager().LinkChannel("file", "outer"), 0u);
    Logging::PrintToChannel(_log_location{"f.cc", "Fn", 1}, 2, "outer", "outer %d", 1);
    Logging::PrintToChannel(_log_location{"f.cc", "Fn", 1}, 2, "outer", "outer %d", 2);
    Manager().RemoveChannel("outer"); // before the table goes
    Manager().RemoveChannel("file");
    Manager().RemoveChannel("inner");
    EXPECT_EQ(LoggingTest::ReadFile(dir.File("file.log")), "I00000000: outer 1\r\nI00000000: outer 2\r\n");
    EXPECT_EQ(LoggingTest::ReadFile(dir.File("inner.log")),
              "I00000000: the inner record, longer than the outer\r\n"
              "I00000000: the inner record, longer than the outer\r\n");
}

// Records made while a thread ends, from the destructors of its thread-local objects: one made
// before the thread's first record (so destroyed after what the thread keeps for its records) and
// one made after it. Every record keeps its text.
struct LogsWhenDestroyed {
    const char* what = nullptr;
    ~LogsWhenDestroyed() {
        Logging::PrintToChannel(_log_location{"f.cc", "Fn", 1}, 2, "file", "%s %s", what,
                                std::string(300, 'x').c_str());
    }
};
TEST_F(ManagerTest, AThreadLogsWhileItEnds) {
    LoggingTest::TempDir dir;
    FileConfig file(dir.File("file.log"), false, 0xFFFFFFFF, false);
    file.level = 1;
    file.flags = OF_SIGNATURE;
    ASSERT_EQ(Manager().TuneChannel("file", file), 0u);
    std::thread thread([] {
        thread_local LogsWhenDestroyed before;
        before.what = "before";
        Logging::PrintToChannel(_log_location{"f.cc", "Fn", 1}, 2, "file", "%s", "running");
        thread_local LogsWhenDestroyed after;
        after.what = "after";
    });
    thread.join();
    Manager().RemoveChannel("file");
    const std::string x(300, 'x');
    EXPECT_EQ(LoggingTest::ReadFile(dir.File("file.log")),
              "I00000000: running\nI00000000: after " + x + "\nI00000000: before " + x + "\n");
}

TEST_F(ManagerTest, ScopesNumberThemselves) {
    Capture s("s", &m_order);
    s.TuneAs("s", 1, 0);
    _log_location location{"f.cc", "Fn", 1};
    _log_scope first{}, second{};
    va_list none{};
    log_scope_enter(&location, 1, "s", &first, nullptr, none);
    log_scope_enter(&location, 1, "s", &second, nullptr, none);
    EXPECT_EQ(second.Id, first.Id + 1);
    log_scope_leave(&location, 1, "s", &second, false);
    ASSERT_EQ(m_order.size(), 3u);
    EXPECT_EQ(m_order[2], "s|1|<< Fn ID=" + std::to_string(second.Id) + " took 0.000 seconds.");
}

} // namespace
