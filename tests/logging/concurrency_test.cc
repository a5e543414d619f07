// Many threads logging while another re-tunes the channels: no torn or lost line. Meant to run
// under ThreadSanitizer as well (a build with -DKESTRIN_SANITIZE=thread).
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_config.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "support.h"

namespace {

using namespace Logging;

void Print(const char* channel, int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(channel, level, nullptr, format, args);
    va_end(args);
}

class Concurrency : public LoggingTest::Fixture {};

TEST_F(Concurrency, ThreadsLogWhileAnotherRetunes) {
    LoggingTest::TempDir dir;
    auto fileConfig = [&](const char* name) {
        FileConfig config(dir.File(name), true, 0xFFFFFFFF, false);
        config.level = DEBUG_TRACE;
        return config;
    };
    ASSERT_EQ(Manager().TuneChannel("work", fileConfig("a.log")), 0u);
    ASSERT_EQ(Manager().TuneChannel("side", fileConfig("side.log")), 0u);
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("sink", null), 0u);
    ASSERT_EQ(Manager().LinkChannel("side", "work"), 0u);

    constexpr int kThreads = 6;
    constexpr int kLines = 400;
    std::atomic<bool> stop{false};
    std::thread tuner([&] {
        bool toB = true;
        int round = 0;
        while (!stop.load()) {
            Manager().TuneChannel("work", fileConfig(toB ? "b.log" : "a.log"));
            toB = !toB;
            Manager().SetLevel("sink", 1 + round % 4);
            Manager().SetProperty("side", "maxSize", "0xFFFFFFFF");
            if (round % 2 == 0)
                Manager().UnlinkChannel("sink", "work");
            else
                Manager().LinkChannel("sink", "work");
            log_check_level("work", 2);
            ++round;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Print("work", 2, "thread %d line %d %s", t, i,
                      std::string(static_cast<size_t>(i % 97), 'x').c_str());
                if (i % 50 == 0) Print(kPanicChannel, 5, "critical %d", i);
            }
        });
    }
    for (std::thread& w : writers) w.join();
    stop.store(true);
    tuner.join();

    // Every line of "work" went to a.log or b.log, whole; "side" received every one of them.
    // A whole line is "<header>thread T line I " followed by I % 97 "x" and CR.
    auto parse = [](const std::string& l, int& t, int& i) {
        static const std::string head = "2022-12-23T15:22:09:123+01:00 4242 I00000000: thread ";
        if (l.compare(0, head.size(), head) != 0) return false;
        int used = 0;
        if (std::sscanf(l.c_str() + head.size(), "%d line %d%n", &t, &i, &used) != 2 || used == 0)
            return false;
        if (t < 0 || t >= kThreads || i < 0 || i >= kLines) return false;
        return l.substr(head.size() + static_cast<size_t>(used)) ==
               " " + std::string(static_cast<size_t>(i % 97), 'x') + "\r";
    };
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
    int total = 0;
    for (const char* name : {"a.log", "b.log"}) {
        std::istringstream text(LoggingTest::ReadFile(dir.File(name)));
        std::string l;
        while (std::getline(text, l)) {
            int t = 0;
            int i = 0;
            ASSERT_TRUE(parse(l, t, i)) << l;
            EXPECT_FALSE(seen[t][i]);
            seen[t][i] = true;
            ++total;
        }
    }
    EXPECT_EQ(total, kThreads * kLines);
    std::istringstream side(LoggingTest::ReadFile(dir.File("side.log")));
    int sideLines = 0;
    for (std::string l; std::getline(side, l);) {
        int t = 0;
        int i = 0;
        ASSERT_TRUE(parse(l, t, i)) << l;
        ++sideLines;
    }
    EXPECT_EQ(sideLines, kThreads * kLines);
}

// Property overrides of a kind without its own lock (null, debugger, custom) are set and read
// from several threads at once, each under the manager's shared lock only.
TEST_F(Concurrency, PropertiesOfAKindWithoutItsOwnLock) {
    NullConfig null;
    ASSERT_EQ(Manager().TuneChannel("n", null), 0u);
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string name = "p" + std::to_string(t) + "-" + std::to_string(i % 20);
                Manager().SetProperty("n", name.c_str(), std::to_string(i).c_str());
                std::string value;
                Manager().GetProperty("n", name.c_str(), value);
                Manager().GetPropertyName("n", true);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Manager().GetPropertyName("n", true).size(), static_cast<size_t>(kThreads * 20));
    std::string value;
    EXPECT_EQ(Manager().GetProperty("n", "p0-19", value), 0u);
    EXPECT_EQ(value, "299");
}

using ConcurrentLogScope = LoggingTest::LogScopeFixture;

// A log-scope channel re-tuned, and its sizes set as properties, while threads log to it and its
// writer thread writes and rotates its files: no setting changes under the writer's hands (a
// race ThreadSanitizer reports), and every file holds whole records.
TEST_F(ConcurrentLogScope, RetunedAndResizedWhileThreadsLog) {
    ASSERT_EQ(Tune("scope", 0, 4096, 4), 0u);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&stop] {
            while (!stop.load()) Record("scope", 100, 'r', INFORMATION);
        });
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Tune("scope", 0, i % 2 == 0 ? 6000 : 4096, 4), 0u);
        EXPECT_EQ(Manager().SetProperty("scope", "maxSize", i % 2 == 0 ? "5000" : "7000"), 0u);
        EXPECT_EQ(Manager().SetProperty("scope", "maxFiles", i % 2 == 0 ? "3" : "4"), 0u);
        std::string value;
        EXPECT_EQ(Manager().GetProperty("scope", "maxSize", value), 0u);
        EXPECT_EQ(value, i % 2 == 0 ? "5000" : "7000");
    }
    stop = true;
    for (std::thread& logger : loggers) logger.join();
    log_flush();
    const std::string record = std::string(99, 'r') + "\n";
    for (int n = 0; n < 4; ++n) {
        const std::string path = File("app." + std::to_string(n) + ".log");
        if (!LoggingTest::Exists(path)) continue;
        const std::string text = LoggingTest::ReadFile(path);
        EXPECT_EQ(text.size() % record.size(), 0u) << path;
        for (size_t at = 0; at + record.size() <= text.size(); at += record.size())
            ASSERT_EQ(text.compare(at, record.size(), record), 0) << path << " at " << at;
    }
}

} // namespace
