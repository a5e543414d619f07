// A child forked while the parent's threads log in bursts (and another one changes the
// table) starts with nothing of the library held and no count left over: its first tune, its
// records from threads of its own, its flush and its way out all work, and the parent's log
// keeps every record of the parent exactly once and in order.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "logging/channel_config.h"
#include "logging/channel_table.h"
#include "logging/gate_backend.h"
#include "logging/manager.h"
#include "logging/simple_backends.h"
#include "logging/udp.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::StuckOutput;

void Print(const char* channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(channel, INFORMATION, nullptr, format, args);
    va_end(args);
}

// Child exit codes that name what failed.
enum : int { kTuneFailed = 20, kCheckLevelFailed = 21, kShutdownFailed = 22 };

// Reads "rec t=T i=I" lines (whatever the header before them): for each writer, the numbers it
// wrote, in file order. Answers false on a line of another form.
bool ReadRecords(const std::string& path, int writers, std::vector<std::vector<int>>& numbers,
                 std::string& bad) {
    numbers.assign(static_cast<size_t>(writers), {});
    const std::string text = LoggingTest::ReadFile(path);
    // One number at `at` (moved past it), followed by `next` or, for the last one, the line's end.
    const auto number = [](std::string_view line, size_t& at, int& value) {
        const char* end = line.data() + line.size();
        const auto [past, error] = std::from_chars(line.data() + at, end, value);
        if (error != std::errc() || past == line.data() + at) return false;
        at = static_cast<size_t>(past - line.data());
        return true;
    };
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t at = line.find("rec t=");
        int t = -1;
        int i = -1;
        bool good = at != std::string_view::npos;
        if (good) at += 6;
        good = good && number(line, at, t) && t >= 0 && t < writers && line.substr(at, 3) == " i=";
        if (good) at += 3;
        good = good && number(line, at, i) && at == line.size();
        if (!good) {
            bad = std::string(line);
            return false;
        }
        numbers[static_cast<size_t>(t)].push_back(i);
    }
    return true;
}

// Whether `numbers` is 0, 1, ..., count - 1.
bool IsRun(const std::vector<int>& numbers, int count) {
    if (numbers.size() != static_cast<size_t>(count)) return false;
    for (int i = 0; i < count; ++i) {
        if (numbers[static_cast<size_t>(i)] != i) return false;
    }
    return true;
}

// A fork made on a thread of its own, which the test waits for instead of hanging on it.
struct ForkOutcome {
    pid_t pid = -1;        // the child's, or -1 when fork() failed or never returned
    bool returned = false; // fork() returned in the parent within the wait
};

// Forks on a thread of its own; the child runs `child` (within 30 s, then an alarm ends it) and
// ends with _exit(0) unless it ended itself. Waits up to 20 s for fork() to return in the parent,
// then calls `unblock`, which lets a fork still trying go on (so that a failure does not hang the
// run), and joins the thread.
ForkOutcome ForkOnAThreadOfItsOwn(const std::function<void()>& child, const std::function<void()>& unblock) {
    std::atomic<pid_t> forked{-2};
    std::thread forker([&] {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(30);
            child();
            _exit(0);
        }
        forked.store(pid);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (forked.load() == -2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ForkOutcome outcome;
    outcome.returned = forked.load() != -2;
    unblock();
    forker.join();
    outcome.pid = forked.load() > 0 ? forked.load() : -1;
    return outcome;
}

// The exit status of the child `pid`, waited for; -1 (no exit) when it cannot be.
int WaitForChild(pid_t pid) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, 0);
    EXPECT_EQ(done, pid);
    return done == pid ? status : -1;
}

class ForkWhileLogging : public LoggingTest::ForkFixture {};

TEST_F(ForkWhileLogging, ChildrenStartWithNothingHeld) {
    const LoggingTest::TempDir& dir = dir_;
    const int32_t cookie = cookie_;
    FileConfig work(dir.File("parent.log"), true, 0xFFFFFFFF, false);
    work.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("work", work), 0u);

    constexpr int kParentWriters = 4;
    constexpr int kChildWriters = 2;
    constexpr int kChildRecords = 200;
    constexpr int kChildren = 60;
    constexpr auto kChildPatience = std::chrono::seconds(30);

    // The parent's writers log in bursts with a short rest between them: the output's lock is
    // taken and given back all the while, and the log stays small enough to read back soon on a
    // busy machine (unpaced, they wrote millions of records while the forks took their turns).
    constexpr int kBurst = 20;
    constexpr auto kRest = std::chrono::milliseconds(1);

    std::atomic<bool> stop{false};
    std::vector<int> written(kParentWriters, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kParentWriters; ++t) {
        threads.emplace_back([&, t] {
            int i = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                for (int k = 0; k < kBurst; ++k) Print("work", "rec t=%d i=%d", t, i++);
                std::this_thread::sleep_for(kRest);
            }
            written[static_cast<size_t>(t)] = i;
        });
    }
    // And one that changes the table all the while: channels made, re-tuned and removed.
    threads.emplace_back([&] {
        const FileConfig side(dir.File("side.log"), true, 0xFFFFFFFF, false);
        for (int n = 0; !stop.load(std::memory_order_relaxed); ++n) {
            if (n % 2 == 0) {
                Manager().TuneChannel("side", side);
            } else {
                NullConfig null;
                Manager().TuneChannel("side", null);
            }
            Manager().SetLevel("work", DEBUG_TRACE);
            if (n % 5 == 0) Manager().RemoveChannel("side");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    struct Child {
        pid_t pid;
        int index;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Child> running;
    std::vector<std::string> failures;
    // Reaps the children that ended; kills the ones past their time.
    const auto reap = [&](bool wait) {
        while (!running.empty()) {
            for (auto it = running.begin(); it != running.end();) {
                int status = 0;
                const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
                if (done == 0 && std::chrono::steady_clock::now() > it->deadline) {
                    ::kill(it->pid, SIGKILL);
                    ::waitpid(it->pid, &status, 0);
                    failures.push_back("child " + std::to_string(it->index) + " hung");
                    it = running.erase(it);
                } else if (done == it->pid) {
                    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                        failures.push_back("child " + std::to_string(it->index) + " ended with status " +
                                           std::to_string(status));
                    }
                    it = running.erase(it);
                } else {
                    ++it;
                }
            }
            if (!wait) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    std::mt19937 random(12345);
    for (int index = 0; index < kChildren; ++index) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 11));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child: a channel of its own, written by two threads of its own.
            const std::string name = "child" + std::to_string(index);
            FileConfig own(dir.File(name + ".log"), true, 0xFFFFFFFF, false);
            own.level = DEBUG_TRACE;
            if (Manager().TuneChannel(name.c_str(), own) != 0) _exit(kTuneFailed);
            // The inherited channel's output is not held by a thread the child lacks.
            if (!log_check_level("work", INFORMATION)) _exit(kCheckLevelFailed);
            std::thread writers[kChildWriters];
            for (int t = 0; t < kChildWriters; ++t) {
                writers[t] = std::thread([&name, t] {
                    for (int i = 0; i < kChildRecords; ++i) Print(name.c_str(), "rec t=%d i=%d", t, i);
                });
            }
            for (std::thread& writer : writers) writer.join();
            log_flush();
            if (index % 2 == 0) std::exit(0);
            if (!log_shutdown(cookie)) _exit(kShutdownFailed);
            _exit(0);
        }
        if (pid < 0) {
            failures.push_back("fork failed");
            break;
        }
        running.push_back({pid, index, std::chrono::steady_clock::now() + kChildPatience});
        reap(false);
    }
    reap(true);
    stop.store(true);
    for (std::thread& thread : threads) thread.join();

    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    for (int index = 0; index < kChildren; ++index) {
        std::vector<std::vector<int>> numbers;
        std::string bad;
        const std::string path = dir.File("child" + std::to_string(index) + ".log");
        ASSERT_TRUE(ReadRecords(path, kChildWriters, numbers, bad)) << path << ": " << bad;
        for (int t = 0; t < kChildWriters; ++t)
            EXPECT_TRUE(IsRun(numbers[static_cast<size_t>(t)], kChildRecords)) << path << " writer " << t;
    }
    ASSERT_TRUE(log_shutdown(cookie));
    std::vector<std::vector<int>> numbers;
    std::string bad;
    ASSERT_TRUE(ReadRecords(dir.File("parent.log"), kParentWriters, numbers, bad)) << bad;
    for (int t = 0; t < kParentWriters; ++t) {
        EXPECT_GT(written[static_cast<size_t>(t)], 0);
        EXPECT_TRUE(IsRun(numbers[static_cast<size_t>(t)], written[static_cast<size_t>(t)]))
            << "writer " << t << ": " << numbers[static_cast<size_t>(t)].size() << " records of "
            << written[static_cast<size_t>(t)];
    }
}

} // namespace

namespace {

// Child exit codes of the case below.
enum : int { kOwnTuneFailed = 30, kOwnShutdownFailed = 31, kRetuneFailed = 32, kRetunedNotWritten = 33 };

TEST_F(ForkWhileLogging, AForkDoesNotWaitForAnOutputWhoseWriteNeverEnds) {
    const LoggingTest::TempDir& dir = dir_;
    const int32_t cookie = cookie_;
    StuckOutput stuck;
    ASSERT_EQ(stuck.TuneAs("stuck"), 0u);
    FileConfig work(dir.File("parent.log"), true, 0xFFFFFFFF, false);
    work.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("work", work), 0u);

    std::thread writer([] { Print("stuck", "never ends"); });
    ASSERT_TRUE(LoggingTest::Eventually([&] { return stuck.entered.load(); }));

    const ForkOutcome fork = ForkOnAThreadOfItsOwn(
        [&] {
            // The child: the stuck output is not waited for (nor written: its write would never
            // end here either), and everything else works, its way out included.
            Print("stuck", "dropped");
            FileConfig own(dir.File("child.log"), true, 0xFFFFFFFF, false);
            own.level = DEBUG_TRACE;
            if (Manager().TuneChannel("own", own) != 0) _exit(kOwnTuneFailed);
            Print("own", "child record");
            Print("work", "child record");
            // The channel tuned again (same kind) gets an output of the child's own.
            StuckOutput fresh;
            fresh.release.store(true);
            CustomConfig again;
            again.level = DEBUG_TRACE;
            again.SetTracer(&fresh.table);
            if (Manager().TuneChannel("stuck", again) != 0) _exit(kRetuneFailed);
            Print("stuck", "written");
            if (!fresh.entered.load()) _exit(kRetunedNotWritten);
            log_flush();
            if (!log_shutdown(cookie)) _exit(kOwnShutdownFailed);
        },
        // Lets the fork go on either way.
        [&] { stuck.release.store(true); });
    writer.join();
    EXPECT_TRUE(fork.returned) << "the fork waited for the output's write to end";
    ASSERT_GT(fork.pid, 0);
    const int status = WaitForChild(fork.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_NE(LoggingTest::ReadFile(dir.File("child.log")).find("child record"), std::string::npos);
    // The parent's output works on after the fork.
    Print("work", "parent record");
    ASSERT_TRUE(log_shutdown(cookie));
    EXPECT_NE(LoggingTest::ReadFile(dir.File("parent.log")).find("parent record"), std::string::npos);
}

// Child exit codes of the case below.
enum : int { kChildTuneFailed = 40, kChildShutdownFailed = 41 };

// Another thread changes the table between every look of the fork at it and the fork's hold of
// it: past its wait, the fork holds the table as it then is and ends, and the child has the
// channels.
TEST_F(ForkWhileLogging, AForkEndsWhileTheTableChangesBetweenEveryLookAndHold) {
    const LoggingTest::TempDir& dir = dir_;
    const int32_t cookie = cookie_;
    FileConfig work(dir.File("parent.log"), true, 0xFFFFFFFF, false);
    work.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("work", work), 0u);

    static std::atomic<int> changes{0};
    changes.store(0);
    LoggingManager::SetForkHookForTesting([](ChannelTable& channels, LoggingManager::ForkStep step, bool) {
        if (step != LoggingManager::ForkStep::kBeforeHold) return;
        // The same channels, published anew: the fork's look at the table is out of date.
        channels.Change([](ChannelTable::Table&) { return true; });
        changes.fetch_add(1);
    });
    const ForkOutcome fork = ForkOnAThreadOfItsOwn(
        [&] {
            FileConfig own(dir.File("child.log"), true, 0xFFFFFFFF, false);
            own.level = DEBUG_TRACE;
            if (Manager().TuneChannel("own", own) != 0) _exit(kChildTuneFailed);
            Print("own", "child record");
            Print("work", "child record");
            log_flush();
            if (!log_shutdown(cookie)) _exit(kChildShutdownFailed);
        },
        [] { LoggingManager::SetForkHookForTesting(nullptr); });
    EXPECT_TRUE(fork.returned) << "the fork tried again for as long as the table kept changing";
    EXPECT_GT(changes.load(), 0) << "the fork never looked at the table before it held it";
    ASSERT_GT(fork.pid, 0);
    const int status = WaitForChild(fork.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_NE(LoggingTest::ReadFile(dir.File("child.log")).find("child record"), std::string::npos);
    // The parent changes the table and logs on after the fork.
    ASSERT_EQ(Manager().SetLevel("work", DEBUG_TRACE), 0u);
    Print("work", "parent record");
    ASSERT_TRUE(log_shutdown(cookie));
    const std::string parent = LoggingTest::ReadFile(dir.File("parent.log"));
    EXPECT_NE(parent.find("child record"), std::string::npos);
    EXPECT_NE(parent.find("parent record"), std::string::npos);
}

// The last try of a fork meets a table that changed since its look. What the two cases below
// share with their fork hook, which is a plain function: every try but the last finds the table
// republished (so the fork gets to its last try), and the last one meets `change`.
struct LastTryChange {
    std::function<void(ChannelTable&)> change;
    std::atomic<int> lastTries{0};
};
LastTryChange* g_lastTryChange = nullptr;

void ChangeBeforeTheLastHold(ChannelTable& channels, LoggingManager::ForkStep step, bool last) {
    if (step != LoggingManager::ForkStep::kBeforeHold) return;
    if (!last) {
        channels.Change([](ChannelTable::Table&) { return true; });
    } else if (g_lastTryChange->lastTries.fetch_add(1) == 0) {
        g_lastTryChange->change(channels);
    }
}

// An output of the test's own that tells whether another thread held its lock as it was
// destroyed (in the process that made it: a child's copy says nothing).
struct WatchedBackend : CustomBackend {
    static std::atomic<int> destroyedWhileHeld;
    static std::atomic<int> destroyedFree;
    const pid_t owner = ::getpid();
    ~WatchedBackend() override {
        if (::getpid() != owner) return;
        bool free = false;
        // Tried from a thread of its own: the destroying thread may be the holder.
        std::thread probe([&] {
            free = Lock().TryLockFor(std::chrono::microseconds(0));
            if (free) Lock().Unlock();
        });
        probe.join();
        (free ? destroyedFree : destroyedWhileHeld).fetch_add(1);
    }
};
std::atomic<int> WatchedBackend::destroyedWhileHeld{0};
std::atomic<int> WatchedBackend::destroyedFree{0};

// Child exit codes of the two cases below.
enum : int { kAddedNotLeftToItsHolder = 45, kLastTryChildShutdownFailed = 46 };

// A channel added between the last try's look and its hold, with a thread of the parent inside
// its write (holding its output) all through the fork: the fork tries the output the table now
// lists, finds it held and leaves it to that thread, so the child neither waits for it nor
// writes to it.
TEST_F(ForkWhileLogging, AnOutputAddedBeforeTheLastTryHoldsIsTriedLikeEveryOther) {
    const int32_t cookie = cookie_;
    static std::shared_ptr<CustomBackend> added;
    added = std::make_shared<CustomBackend>();
    StuckOutput stuck;
    CustomConfig config;
    config.level = DEBUG_TRACE;
    config.SetTracer(&stuck.table);
    ASSERT_EQ(added->SetConfig("added", config), 0u);
    std::thread writer;
    LastTryChange state;
    state.change = [&](ChannelTable& channels) {
        channels.Change([](ChannelTable::Table& table) {
            table.channels["added"].backend = added;
            return true;
        });
        writer = std::thread([] { Print("added", "parent record"); });
        // Inside the write before the fork holds the table.
        while (!stuck.entered.load()) std::this_thread::yield();
    };
    g_lastTryChange = &state;
    LoggingManager::SetForkHookForTesting(&ChangeBeforeTheLastHold);
    const ForkOutcome fork = ForkOnAThreadOfItsOwn(
        [&] {
            // Left to the parent's thread: the child's record is dropped, never waited for.
            if (!added->Lock().Forsaken()) _exit(kAddedNotLeftToItsHolder);
            Print("added", "child record");
            if (!log_shutdown(cookie)) _exit(kLastTryChildShutdownFailed);
        },
        [&] {
            LoggingManager::SetForkHookForTesting(nullptr);
            stuck.release.store(true);
        });
    if (writer.joinable()) writer.join();
    EXPECT_TRUE(fork.returned);
    EXPECT_EQ(state.lastTries.load(), 1) << "the fork never got to its last try";
    ASSERT_GT(fork.pid, 0);
    const int status = WaitForChild(fork.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(Manager().RemoveChannel("added"), 0u);
    added.reset();
}

// A channel removed between the last try's look and its hold: the fork held its output from the
// look, and that output lives until the fork has given it back; only then is it destroyed.
TEST_F(ForkWhileLogging, AnOutputRemovedBeforeTheLastTryHoldsLivesUntilTheForkLetsItGo) {
    const int32_t cookie = cookie_;
    WatchedBackend::destroyedWhileHeld.store(0);
    WatchedBackend::destroyedFree.store(0);
    StuckOutput never; // never written to
    {
        auto removed = std::make_shared<WatchedBackend>();
        CustomConfig config;
        config.level = DEBUG_TRACE;
        config.SetTracer(&never.table);
        ASSERT_EQ(removed->SetConfig("removed", config), 0u);
        Manager().ChannelsForTesting().Change([&](ChannelTable::Table& table) {
            table.channels["removed"].backend = std::move(removed);
            return true;
        });
    }
    LastTryChange state;
    state.change = [](ChannelTable& channels) {
        channels.Change([](ChannelTable::Table& table) { return table.channels.erase("removed") == 1; });
    };
    g_lastTryChange = &state;
    LoggingManager::SetForkHookForTesting(&ChangeBeforeTheLastHold);
    const ForkOutcome fork = ForkOnAThreadOfItsOwn(
        [&] {
            if (!log_shutdown(cookie)) _exit(kLastTryChildShutdownFailed);
        },
        [] { LoggingManager::SetForkHookForTesting(nullptr); });
    EXPECT_TRUE(fork.returned);
    EXPECT_EQ(state.lastTries.load(), 1) << "the fork never got to its last try";
    ASSERT_GT(fork.pid, 0);
    const int status = WaitForChild(fork.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(Manager().ChannelsForTesting().Snapshot()->Find("removed"), nullptr);
    EXPECT_EQ(WatchedBackend::destroyedWhileHeld.load(), 0) << "destroyed while the fork held it";
    EXPECT_EQ(WatchedBackend::destroyedFree.load(), 1);
}

// Child exit codes of the case below.
enum : int { kGateChildShutdownFailed = 50 };

// What the case below shares with its fork hook, which is a plain function.
struct GateFork {
    UDPSocket receiver;                  // plays the gate's receiving process
    sockaddr_in gate{};                  // where the gate sends from
    std::vector<uint8_t> list;           // the receiver's channel list, one "LpSg" packet
    std::atomic<bool> written{false};    // the parent's write to the gate has returned
    std::atomic<int> lastTries{0};       // last tries the hook saw
    std::atomic<bool> endedFirst{false}; // the write returned before the last try tried the gate
};
GateFork* g_gateFork = nullptr;

// A gate whose receiver filters: a thread of the parent writes to it and waits for the
// receiver's channel list through the fork's whole wait, holding the gate. The list arrives as the
// fork's last try begins; the gate's write, which reads the table for the default channel's name,
// ends before the fork tries the gate, so the fork holds the gate and the child writes through it.
TEST_F(ForkWhileLogging, AGateWhoseWriteEndsAsTheLastTryBeginsWritesInTheChild) {
    const int32_t cookie = cookie_;
    GateFork state;
    ASSERT_NE(state.receiver.Bind(24100, 24300), 0);
    GateConfig config;
    config.server = "127.0.0.1";
    config.port = state.receiver.GetPort();
    config.filter = true;
    config.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("gate", config), 0u);
    // The gate asks for the receiver's list as it opens.
    std::vector<uint8_t> buffer(kListenerBufferSize);
    pollfd wait{state.receiver.Descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    const size_t got = state.receiver.GetReceived(buffer.data(), buffer.size(), state.gate);
    ASSERT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)),
              std::string("GpSg\x08\0\0\0", 8));
    // Its write waits for the list far longer than the fork's whole wait.
    const ChannelTable::TablePtr table = Manager().ChannelsForTesting().Snapshot();
    ASSERT_NE(table->Find("gate"), nullptr);
    auto* gate = dynamic_cast<GateBackend*>(table->Find("gate")->backend.get());
    ASSERT_NE(gate, nullptr);
    {
        BackendLockHold hold(gate->Lock());
        gate->SetListWaitForTesting(60000);
    }
    // The list: the gate's channel takes every level.
    NullConfig everything;
    everything.level = DEBUG_TRACE;
    state.list.assign(12, 0);
    std::memcpy(state.list.data(), "LpSg", 4);
    AppendChannelEntry(state.list, "gate", 0, everything);
    for (const auto& [at, value] : {std::pair<size_t, size_t>{4, state.list.size()}, {8, 1}}) {
        for (size_t i = 0; i < 4; ++i) state.list[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }

    std::thread writer([&state] {
        Print("gate", "parent record");
        state.written.store(true);
    });
    // The writer is inside the gate's write, and holds it.
    if (!LoggingTest::Eventually([this] {
            uint64_t count = 0;
            return Manager().GetUsageCount("gate", count) && count == 1;
        })) {
        state.receiver.SendTo(state.gate, state.list.data(), state.list.size());
        writer.join();
        FAIL() << "the write to the gate never began";
    }
    g_gateFork = &state;
    LoggingManager::SetForkHookForTesting([](ChannelTable&, LoggingManager::ForkStep step, bool last) {
        GateFork& fork = *g_gateFork;
        if (step != LoggingManager::ForkStep::kBeforeBackends || !last || fork.lastTries.fetch_add(1) != 0)
            return;
        fork.receiver.SendTo(fork.gate, fork.list.data(), fork.list.size());
        // A write that cannot end while the fork holds what it waits for is waited for 10 s.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fork.written.load() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fork.endedFirst.store(fork.written.load());
    });
    const ForkOutcome fork = ForkOnAThreadOfItsOwn(
        [&] {
            Print("gate", "child record");
            if (!log_shutdown(cookie)) _exit(kGateChildShutdownFailed);
        },
        [] { LoggingManager::SetForkHookForTesting(nullptr); });
    writer.join();
    EXPECT_TRUE(fork.returned) << "the fork never returned";
    EXPECT_EQ(state.lastTries.load(), 1) << "the fork never got to its last try";
    EXPECT_TRUE(state.endedFirst.load()) << "the gate's write could not end during the fork's last try";
    ASSERT_GT(fork.pid, 0);
    const int status = WaitForChild(fork.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The parent's gate works on after the fork.
    Print("gate", "parent record after the fork");

    // Every send above was made before this point: the datagrams are all in, and one more would be
    // a record twice.
    std::vector<std::string> messages;
    sockaddr_in sender{};
    while (::poll(&wait, 1, 0) == 1) {
        const size_t size = state.receiver.GetReceived(buffer.data(), buffer.size(), sender);
        RecordPacket packet;
        ASSERT_NE(DecodeRecordPacket(buffer.data(), size, packet), 0u);
        messages.emplace_back(packet.message);
    }
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_NE(messages[0].find("parent record"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("child record"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find("parent record after the fork"), std::string::npos) << messages[2];
}

// A thread of the parent is inside a record that began before a log-scope channel (and the
// output it writes) were removed: its table is the last to list them. The fork does not wait for
// it (nothing it holds is in the current table); the child drops that table, and with it the
// log-scope output, once the fork's own hold of the log-scope outputs is given back.
TEST_F(ForkWhileLogging, AChildDropsTheTablesOfTheParentsThreadsAfterTheForkEnds) {
    const LoggingTest::TempDir& dir = dir_;
    const int32_t cookie = cookie_;
    StuckOutput stuck;
    ASSERT_EQ(stuck.TuneAs("stuck"), 0u);
    LogScopeConfig scope;
    scope.folder = dir.Path();
    scope.prefix = "app";
    scope.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("scope", scope), 0u);
    Print("scope", "before");

    std::thread writer([] { Print("stuck", "never ends"); });
    ASSERT_TRUE(LoggingTest::Eventually([&] { return stuck.entered.load(); }));
    ASSERT_EQ(Manager().RemoveChannel("scope"), 0u);
    // Removing the stuck channel waits to stop its output until its write ends.
    std::thread remover([this] { Manager().RemoveChannel("stuck"); });
    ASSERT_TRUE(LoggingTest::Eventually([&] { return !Manager().ChannelExists("stuck", true); }));

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        log_shutdown(cookie);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    stuck.release.store(true);
    writer.join();
    remover.join();
    EXPECT_EQ(done, pid) << "the child hung in the fork";
    EXPECT_TRUE(done != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "child status " << status;
    ASSERT_TRUE(log_shutdown(cookie));
}

} // namespace
