// The queue of a log-scope channel between the callers and the writer thread: it holds at most
// LogScopeBackend::kMaxQueueSize bytes, a caller that finds it full waits until the writer has
// taken it, and nothing is lost or reordered on the way; a flush covers every record queued before
// it, whichever thread queued it. The writer is held inside its file write where a test needs the
// queue to stay full.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/gz_writer.h"
#include "logging/log_scope_backend.h"
#include "logging/log_writers.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::GzipText;
using LoggingTest::ReadFile;

using LoggingTest::Eventually;
using LoggingTest::kPatience;

// The scheduler's state letter of thread `id` of this process ('R' running, 'S' asleep, ...).
char ThreadState(pid_t id) {
    const std::string stat = ReadFile("/proc/self/task/" + std::to_string(id) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// The writer's file writes wait while the hold is on; the test learns when one has begun.
struct WriteHold {
    std::mutex lock;
    std::condition_variable change;
    bool holding = false;
    bool entered = false;
    // Where the bytes of the write held lie, and a copy of them; with a writer that is given the
    // records' sizes (HeldTurnWriter), where the first one lies and its value.
    const uint8_t* bytes = nullptr;
    std::vector<uint8_t> copy;
    const uint64_t* firstSize = nullptr;
    uint64_t firstSizeValue = 0;
};
WriteHold g_hold;
// Set: the writes fail (a full disk) once the hold is off.
std::atomic<bool> g_fullAfterHold{false};

ssize_t HeldWrite(int fd, const void* data, size_t size, off_t offset) {
    {
        std::unique_lock<std::mutex> lock(g_hold.lock);
        if (g_hold.holding && !g_hold.entered) {
            g_hold.bytes = static_cast<const uint8_t*>(data);
            g_hold.copy.assign(g_hold.bytes, g_hold.bytes + size);
        }
        g_hold.entered = true;
        g_hold.change.notify_all();
        g_hold.change.wait(lock, [] { return !g_hold.holding; });
    }
    if (g_fullAfterHold.load()) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwrite(fd, data, size, offset);
}

// Lets the writes held go on.
void Release() {
    std::lock_guard<std::mutex> lock(g_hold.lock);
    g_hold.holding = false;
    g_hold.change.notify_all();
}

class LogScopeQueue : public LoggingTest::LogScopeFixture {
protected:
    void SetUp() override {
        LogScopeFixture::SetUp();
        LogScopeConfig config;
        config.folder = dir_.Path();
        config.prefix = "app";
        config.compress = 1;
        config.maxSize = 0xFFFFFFFF;
        config.maxFiles = 2;
        config.level = DEBUG_TRACE;
        config.flags = OF_NOLF;
        backend_ = std::make_unique<LogScopeBackend>(dir_.Path(), &MakeLogWriter);
        ASSERT_EQ(backend_->SetConfig("q", config), 0u);
    }
    void TearDown() override {
        Release();
        LogScopeBackend::HoldFlushPeriodForTesting(false);
        g_fullAfterHold = false;
        GzWriter::SetWriteFunctionForTesting(nullptr);
        backend_.reset(); // the writer stops before the folder goes
        LogScopeFixture::TearDown();
    }

    // Holds the writer inside its next file write and answers once it is there: text that
    // does not compress is queued until the writer's output fills and is written.
    bool HoldWriter() {
        {
            std::lock_guard<std::mutex> lock(g_hold.lock);
            g_hold.holding = true;
            g_hold.entered = false;
        }
        GzWriter::SetWriteFunctionForTesting(&HeldWrite);
        for (int i = 0; i < 400; ++i) backend_->EnqueueText(Line("hold", i).c_str());
        std::unique_lock<std::mutex> lock(g_hold.lock);
        return g_hold.change.wait_for(lock, kPatience, [] { return g_hold.entered; });
    }
    // "<tag> <n> " and 1000 letters that hardly compress, then a line feed.
    static std::string Line(const std::string& tag, int n) {
        return tag + " " + std::to_string(n) + " " + std::string(Letters(tag, n)) + "\n";
    }
    // Queues the same line as Line, without copying it first: a caller outruns the writer also
    // where the test itself is slowed down.
    void EnqueueLine(const std::string& tag, int n) {
        const std::string head = tag + " " + std::to_string(n) + " ";
        const std::string_view pieces[] = {head, Letters(tag, n), "\n"};
        backend_->EnqueuePieces(pieces, 3);
    }
    static std::string_view Letters(const std::string& tag, int n) {
        static const std::string letters = [] {
            std::string text(1 << 20, ' ');
            uint32_t state = 2654435761u;
            for (char& c : text) {
                state = state * 1103515245u + 12345u;
                c = static_cast<char>('a' + (state >> 16) % 26);
            }
            return text;
        }();
        const size_t at = (static_cast<size_t>(n) * 7919u + tag.size() * 131u) % (letters.size() - 1000);
        return std::string_view(letters).substr(at, 1000);
    }
    // The log's text once the writer has stopped.
    std::string Text() {
        backend_->Stop();
        return GzipText(ReadFile(dir_.File("app.0.log.gz")));
    }
    // The numbers of the lines of `tag` in the text, in their order.
    static std::vector<int> Numbers(const std::string& text, const std::string& tag) {
        std::vector<int> numbers;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            if (line.compare(0, tag.size() + 1, tag + " ") == 0)
                numbers.push_back(std::stoi(line.substr(tag.size() + 1)));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return numbers;
    }
    static std::vector<int> Sequence(int count) {
        std::vector<int> numbers(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) numbers[static_cast<size_t>(i)] = i;
        return numbers;
    }

    // A channel of plain text in the test's folder ("<prefix>.0.log"), apart from the gzip hold.
    LogScopeConfig PlainConfig(const char* prefix) const {
        LogScopeConfig config;
        config.folder = dir_.Path();
        config.prefix = prefix;
        config.compress = 0;
        config.maxSize = 0xFFFFFFFF;
        config.maxFiles = 2;
        config.flags = OF_NOLF;
        return config;
    }

    // Runs `action` while a thread streams records into the queue faster than the writer takes them
    // (a caller has waited for room before it starts), and answers whether it returned while they
    // still streamed: the stream ends by itself after kPatience, so a wait for its end fails instead
    // of hanging. `streamed` is the number of lines "s <n>" sent from `first` on.
    bool ReturnsWhileRecordsStream(const std::function<void()>& action, int first, int& streamed) {
        std::atomic<bool> done{false};
        std::atomic<bool> ranOut{false};
        std::atomic<int> lines{0};
        std::thread producer([&] {
            const auto end = std::chrono::steady_clock::now() + kPatience;
            for (int i = first; !done.load(); ++i) {
                EnqueueLine("s", i);
                lines = i + 1 - first;
                if (std::chrono::steady_clock::now() > end) {
                    ranOut = true;
                    break;
                }
            }
        });
        const bool full = Eventually([&] { return backend_->CallersWaitingForRoom() != 0 || ranOut.load(); });
        EXPECT_TRUE(full && !ranOut.load()) << "the stream never filled the queue";
        action();
        done = true;
        producer.join();
        streamed = lines.load();
        return !ranOut.load();
    }

    std::unique_ptr<LogScopeBackend> backend_;
};

constexpr size_t kBound = LogScopeBackend::kMaxQueueSize;

// A write that fails after the callers filled the queue meanwhile: what it gives back and what
// came since stay within the queue's bound. The newest records past it are dropped, and the log
// says so where they are missing.
TEST_F(LogScopeQueue, RecordsGivenBackStayWithinTheBound) {
    ASSERT_TRUE(HoldWriter());
    int filled = 0;
    while (backend_->QueuedBytes() + 1100 <= kBound) EnqueueLine("fill", filled++);
    LoggingTest::ClearCaptures();
    g_fullAfterHold = true;
    Release();
    ASSERT_TRUE(Eventually([] {
        return LoggingTest::DebugOutput().find("LogScope(q): the log could not be written") !=
               std::string::npos;
    }));
    EXPECT_LE(backend_->QueuedBytes(), kBound);
    g_fullAfterHold = false;
    GzWriter::SetWriteFunctionForTesting(nullptr);
    backend_->EnqueueText("end\n");
    backend_->Flush();
    const std::string text = Text();
    // Every line the writer held, then the oldest lines that came meanwhile, then the gap.
    EXPECT_EQ(Numbers(text, "hold"), Sequence(400));
    const std::vector<int> kept = Numbers(text, "fill");
    ASSERT_LT(kept.size(), static_cast<size_t>(filled));
    EXPECT_EQ(kept, Sequence(static_cast<int>(kept.size())));
    const std::string gap = "------ " + std::to_string(filled - static_cast<int>(kept.size())) + " records (";
    const size_t at = text.find(gap);
    EXPECT_NE(at, std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_EQ(text.substr(text.size() - 4), "end\n");
}

// The sum of the counts of every "LogScope(q): N records" report in `text`.
uint64_t ReportedLost(const std::string& text) {
    uint64_t sum = 0;
    const std::string head = "LogScope(q): ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        unsigned long long records = 0;
        if (std::sscanf(text.c_str() + at + head.size(), "%llu records", &records) == 1) sum += records;
    }
    return sum;
}

// While the log cannot be written, records past the bound are dropped, and the next record to go
// in is queued behind a line that counts them. When the writer gives back a whole queue, what came
// since is trimmed to the bound, that line with it: what it counted is counted again by the next
// such line, with the records dropped after it. Every record missing from the log is counted
// in a line of the log, and reported once.
TEST_F(LogScopeQueue, EveryRecordDroppedIsCountedInTheLogAlsoWhenTheQueueIsTrimmed) {
    // The failing log is tried again only when this test flushes: an attempt of its own after the
    // flush period (a slow run) would trim the queue while the test fills it to the bound.
    LogScopeBackend::HoldFlushPeriodForTesting(true);
    ASSERT_TRUE(HoldWriter());
    g_fullAfterHold = true;
    Release();
    ASSERT_TRUE(Eventually([] {
        return LoggingTest::DebugOutput().find("LogScope(q): the log could not be written") !=
               std::string::npos;
    }));
    // Filled to the bound exactly; two records past it are dropped.
    int filled = 0;
    while (backend_->QueuedBytes() + 1100 <= kBound) EnqueueLine("fill", filled++);
    const std::string pad = std::string(kBound - backend_->QueuedBytes() - 1, '.') + "\n";
    backend_->EnqueueText(pad.c_str());
    ASSERT_EQ(backend_->QueuedBytes(), kBound);
    const std::string dropped[] = {Line("x", 0), Line("x", 1), Line("z", 0)};
    EnqueueLine("x", 0);
    EnqueueLine("x", 1);
    ASSERT_EQ(backend_->QueuedBytes(), kBound);
    // The writer takes the whole queue and is held inside its write...
    {
        std::lock_guard<std::mutex> lock(g_hold.lock);
        g_hold.holding = true;
        g_hold.entered = false;
    }
    std::thread flusher([this] { backend_->Flush(); });
    bool entered;
    {
        std::unique_lock<std::mutex> lock(g_hold.lock);
        entered = g_hold.change.wait_for(lock, kPatience, [] { return g_hold.entered; });
    }
    EXPECT_TRUE(entered);
    // ...while a record comes: it goes in behind the line that counts the two dropped.
    EnqueueLine("z", 0);
    const std::string firstGap = "------ 2 records (" +
                                 std::to_string(dropped[0].size() + dropped[1].size()) +
                                 " bytes) lost: the log could not be written ------\n";
    EXPECT_EQ(backend_->QueuedBytes(), firstGap.size() + dropped[2].size());
    // The write fails: the queue it gave back fills the bound alone.
    Release();
    flusher.join();
    EXPECT_EQ(backend_->QueuedBytes(), kBound);
    // Space again.
    g_fullAfterHold = false;
    GzWriter::SetWriteFunctionForTesting(nullptr);
    backend_->Flush();
    EXPECT_EQ(backend_->QueuedBytes(), 0u);
    backend_->EnqueueText("end\n");
    const std::string text = Text();
    EXPECT_EQ(Numbers(text, "hold"), Sequence(400));
    EXPECT_EQ(Numbers(text, "fill"), Sequence(filled));
    const std::string gap = "------ 3 records (" +
                            std::to_string(dropped[0].size() + dropped[1].size() + dropped[2].size()) +
                            " bytes) lost: the log could not be written ------\n";
    ASSERT_GE(text.size(), pad.size() + gap.size() + 4);
    EXPECT_EQ(text.substr(text.size() - pad.size() - gap.size() - 4), pad + gap + "end\n");
    EXPECT_EQ(text.find("records ("), text.size() - gap.size() - 4 + gap.find("records ("));
    EXPECT_EQ(ReportedLost(LoggingTest::DebugOutput()), 3u) << LoggingTest::DebugOutput();
}

// The queue fills up to its bound exactly; one byte more waits for the writer, and changes
// nothing while it waits.
TEST_F(LogScopeQueue, ACallerWaitsOnlyPastTheBound) {
    ASSERT_TRUE(HoldWriter());
    const size_t queued = backend_->QueuedBytes();
    ASSERT_LT(queued, kBound);
    const std::string filler = std::string(kBound - queued - 1, 'f') + "\n";
    std::atomic<int> stage{0};
    std::thread caller([&] {
        backend_->EnqueueText(filler.c_str());
        stage = 1;
        backend_->EnqueueText("x");
        stage = 2;
    });
    const bool atBound = Eventually([&] { return stage.load() >= 1; });
    EXPECT_TRUE(atBound) << "a record that fills the queue to its bound waited";
    EXPECT_TRUE(Eventually([&] { return backend_->CallersWaitingForRoom() == 1; }));
    EXPECT_EQ(backend_->QueuedBytes(), kBound);
    EXPECT_EQ(stage.load(), 1);
    Release();
    caller.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(backend_->CallersWaitingForRoom(), 0u);
    const std::string text = Text();
    EXPECT_EQ(Numbers(text, "hold"), Sequence(400));
    ASSERT_GE(text.size(), filler.size() + 1);
    EXPECT_EQ(text.substr(text.size() - filler.size() - 1), filler + "x");
}

// A record larger than the whole queue goes into an empty one.
TEST_F(LogScopeQueue, ARecordLargerThanTheBoundStillGoesIn) {
    const std::string large = std::string(kBound + 10, 'L') + "\n";
    backend_->EnqueueText(large.c_str());
    backend_->EnqueueText(large.c_str());
    backend_->EnqueueText("end\n");
    EXPECT_EQ(Text(), large + large + "end\n");
}

// Several callers held at a full queue are all let go once the writer takes it; each one's
// records arrive complete and in its order.
TEST_F(LogScopeQueue, CallersHeldAtAFullQueueLoseNothing) {
    ASSERT_TRUE(HoldWriter());
    constexpr int kThreads = 3;
    // Each thread alone more than the bound (lines of about 1 KiB).
    constexpr int kLines = static_cast<int>(kBound / 1000) + 500;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string tag = "t" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) backend_->EnqueueText(Line(tag, i).c_str());
            ++finished;
        });
    }
    EXPECT_TRUE(Eventually([&] { return backend_->CallersWaitingForRoom() == kThreads; }));
    EXPECT_LE(backend_->QueuedBytes(), kBound);
    EXPECT_EQ(finished.load(), 0);
    Release();
    for (std::thread& thread : threads) thread.join();
    const std::string text = Text();
    EXPECT_EQ(Numbers(text, "hold"), Sequence(400));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(Numbers(text, "t" + std::to_string(t)), Sequence(kLines)) << t;
}

// A flush returns once every record queued before it is in the file, whichever thread queued it.
TEST_F(LogScopeQueue, AFlushCoversTheRecordsOfEveryThread) {
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<int> queued[kThreads] = {};
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string tag = "t" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) {
                backend_->EnqueueText((tag + " " + std::to_string(i) + "\n").c_str());
                queued[t] = i + 1;
                if (i % 50 != 49) continue;
                // What every thread had queued before this flush must be in the file after it.
                int before[kThreads];
                for (int k = 0; k < kThreads; ++k) before[k] = queued[k].load();
                backend_->Flush();
                const std::string text = GzipText(ReadFile(dir_.File("app.0.log.gz")), true);
                for (int k = 0; k < kThreads; ++k) {
                    if (static_cast<int>(Numbers(text, "t" + std::to_string(k)).size()) < before[k])
                        failed = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed.load());
    const std::string text = Text();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(Numbers(text, "t" + std::to_string(t)), Sequence(kLines)) << t;
}

// A flush whose writer takes longer than the flush waits awake for it goes on waiting asleep, and
// returns only once its records are written.
TEST_F(LogScopeQueue, AFlushOutlastsAWriterHeldInItsWrite) {
    ASSERT_TRUE(HoldWriter());
    backend_->EnqueueText(Line("mark", 0).c_str());
    std::atomic<bool> released{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> returnedEarly{false};
    std::atomic<pid_t> flusherId{0};
    std::thread flusher([&] {
        flusherId = gettid();
        backend_->Flush();
        returnedEarly = !released.load();
        returned = true;
    });
    // The flusher sleeps (it spins while it polls): past its polling, with the writer still held.
    EXPECT_TRUE(Eventually(
        [&] { return returned.load() || (flusherId.load() != 0 && ThreadState(flusherId.load()) == 'S'); }));
    released = true;
    Release();
    flusher.join();
    EXPECT_FALSE(returnedEarly.load());
    EXPECT_EQ(Numbers(GzipText(ReadFile(dir_.File("app.0.log.gz")), true), "mark"), Sequence(1));
}

// The writer thread serves one channel while another opens: the opening does not wait for the
// writer's file write.
TEST_F(LogScopeQueue, AnotherChannelOpensWhileTheWriterIsInsideAWrite) {
    ASSERT_TRUE(HoldWriter());
    LogScopeBackend other(dir_.Path(), &MakeLogWriter);
    std::atomic<bool> opened{false};
    uint32_t rc = 1;
    std::thread opener([&] {
        rc = other.SetConfig("other", PlainConfig("other"));
        opened = true;
    });
    const bool inTime = Eventually([&] { return opened.load(); });
    Release();
    opener.join();
    EXPECT_TRUE(inTime) << "opening another channel waited for the writer's file write";
    ASSERT_EQ(rc, 0u);
    other.EnqueueText("other 0\n");
    other.Stop();
    EXPECT_EQ(ReadFile(dir_.File("other.0.log")), "other 0\n");
    EXPECT_EQ(Numbers(Text(), "hold"), Sequence(400));
}

// While records stream in faster than the writer takes them, a fork and the opening and closing of
// other channels still go ahead, and nothing streamed is lost or reordered on the way.
TEST_F(LogScopeQueue, AForkAndOtherChannelsGoAheadWhileRecordsStream) {
    int streamed = 0;
    int more = 0;
    int last = 0;
    pid_t child = -1;
    EXPECT_TRUE(ReturnsWhileRecordsStream(
        [&] {
            child = fork();
            if (child == 0) _exit(0);
        },
        0, streamed))
        << "the fork waited until the records stopped";
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    LogScopeBackend opened(dir_.Path(), &MakeLogWriter);
    uint32_t rc = 1;
    EXPECT_TRUE(ReturnsWhileRecordsStream([&] { rc = opened.SetConfig("opened", PlainConfig("opened")); },
                                          streamed, more))
        << "opening another channel waited until the records stopped";
    EXPECT_EQ(rc, 0u);

    opened.EnqueueText("opened 0\n");
    EXPECT_TRUE(ReturnsWhileRecordsStream([&] { opened.Stop(); }, streamed + more, last))
        << "closing another channel waited until the records stopped";
    EXPECT_EQ(ReadFile(dir_.File("opened.0.log")), "opened 0\n");

    EXPECT_EQ(Numbers(Text(), "s"), Sequence(streamed + more + last));
}

// A fork while a caller waits for room in a full queue: the child, which does not have that
// caller, counts none (its writer would otherwise take the queue again and again for nobody), and
// holds none of the parent's records.
TEST_F(LogScopeQueue, AForkedChildCountsNoCallerOfTheParent) {
    ASSERT_TRUE(HoldWriter());
    const std::string filler = std::string(kBound - backend_->QueuedBytes(), 'f');
    std::thread caller([&] {
        backend_->EnqueueText(filler.c_str());
        backend_->EnqueueText("x\n");
    });
    ASSERT_TRUE(Eventually([&] { return backend_->CallersWaitingForRoom() == 1; }));
    LoggingTest::ChildResult child;
    std::thread forker([&] {
        child = LoggingTest::RunInChild([&] {
            if (backend_->CallersWaitingForRoom() != 0) _exit(10);
            // The queued records are the parent's to write.
            if (backend_->QueuedBytes() != 0) _exit(11);
        });
    });
    // The fork waits for the writer's file write; the caller still waits when it goes ahead.
    const bool forkWaits = Eventually([] { return LogScopeBackend::ForkWaitingForWriter(); });
    Release();
    forker.join();
    caller.join();
    EXPECT_TRUE(forkWaits);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    const std::string text = Text();
    EXPECT_EQ(Numbers(text, "hold"), Sequence(400));
    EXPECT_EQ(text.substr(text.size() - filler.size() - 2), filler + "x\n");
}

// Forks while other threads keep entering the queue: no child finds the queue's lock held by a
// thread it does not have (it would wait for it for good).
TEST_F(LogScopeQueue, AForkedChildFindsTheQueueFree) {
    constexpr int kThreads = 3;
    constexpr int kForks = 20;
    std::atomic<bool> done{false};
    std::atomic<int> lines[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string line = "t" + std::to_string(t) + "\n";
            for (int i = 0; !done.load(); ++i) {
                backend_->EnqueueText(line.c_str());
                lines[t] = i + 1;
            }
        });
    }
    for (int i = 0; i < kForks; ++i) {
        const LoggingTest::ChildResult child = LoggingTest::RunInChild(
            [&] {
                if (backend_->CallersWaitingForRoom() != 0) _exit(10);
            },
            30);
        if (child.exitCode != 0) {
            ADD_FAILURE() << "fork " << i << ": the child ended with " << child.exitCode
                          << " (-1: it hung on the queue's lock) " << child.err;
            break;
        }
    }
    done = true;
    for (std::thread& thread : threads) thread.join();
    const std::string text = Text();
    for (int t = 0; t < kThreads; ++t) {
        const std::string line = "t" + std::to_string(t) + "\n";
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
            ++count;
        EXPECT_EQ(count, static_cast<size_t>(lines[t].load())) << t;
    }
}

// A fork while the writer is inside a file write of its turn, which the fork does not wait for
// to its end: the thread of the parent may have been changing the writer's output, the text it
// keeps and the compressor at that moment. The child gives them up as they are and neither walks
// nor frees them, also when it closes the channel; it writes none of the parent's records.
TEST_F(LogScopeQueue, AForkedChildLeavesTheWritersStateOfATurnItDidNotWaitFor) {
    LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN();
    ASSERT_TRUE(HoldWriter());
    const uint8_t* output;
    std::vector<uint8_t> copy;
    {
        std::lock_guard<std::mutex> lock(g_hold.lock);
        output = g_hold.bytes;
        copy = g_hold.copy;
    }
    ASSERT_NE(output, nullptr);
    ASSERT_FALSE(copy.empty());
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([&] {
        if (backend_->QueuedBytes() != 0) _exit(10);
        backend_->EnqueueText("child\n");
        backend_->Flush();
        backend_.reset();
        // Still the parent's copy, as its writer left it.
        if (std::memcmp(output, copy.data(), copy.size()) != 0) _exit(11);
    });
    Release();
    EXPECT_EQ(child.exitCode, 0) << "10: the child holds the parent's records, 11: the child changed or "
                                    "freed the output of the parent's writer (-1: it crashed) "
                                 << child.err;
    EXPECT_EQ(Numbers(Text(), "hold"), Sequence(400));
}

// A file writer that holds the first turn that finds the hold on inside its Write (see WriteHold),
// with the records it was given as they came; what it writes goes to g_turnText. In a forked child
// it keeps what it is given in g_childText instead.
std::string g_turnText;
std::string g_childText;

class HeldTurnWriter : public LogScopeBackend::LogWriter {
public:
    using LogWriter::LogWriter;
    uint32_t Open() override { return LOGGING_RC_NOERROR; }
    void Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) override {
        if (m_inherited) {
            g_childText.append(data.begin(), data.end());
            sizes.clear();
            return;
        }
        std::unique_lock<std::mutex> lock(g_hold.lock);
        if (g_hold.holding && !g_hold.entered && !sizes.empty()) {
            g_hold.bytes = data.data();
            g_hold.copy = data;
            g_hold.firstSize = &sizes.front();
            g_hold.firstSizeValue = sizes.front();
            g_hold.entered = true;
            g_hold.change.notify_all();
            g_hold.change.wait(lock, [] { return !g_hold.holding; });
        }
        g_turnText.append(data.begin(), data.end());
        sizes.clear();
    }
    void Flush() override {}
    void ForkedIntoChild() override { m_inherited = true; }

    static std::unique_ptr<LogWriter> Make(LogScopeBackend& channel, uint32_t) {
        return std::make_unique<HeldTurnWriter>(channel);
    }
};

class LogScopeHeldTurn : public LoggingTest::LogScopeFixture {
protected:
    void SetUp() override {
        LogScopeFixture::SetUp();
        LogScopeConfig config;
        config.folder = dir_.Path();
        config.prefix = "turn";
        config.maxSize = 0xFFFFFFFF;
        config.maxFiles = 2;
        config.flags = OF_NOLF;
        backend_ = std::make_unique<LogScopeBackend>(dir_.Path(), &HeldTurnWriter::Make);
        ASSERT_EQ(backend_->SetConfig("turn", config), 0u);
    }
    void TearDown() override {
        Release();
        backend_.reset();
        g_turnText.clear();
        LogScopeFixture::TearDown();
    }
    std::unique_ptr<LogScopeBackend> backend_;
};

// A fork while the writer is inside its turn, which the fork does not wait for to its end: the
// thread of the parent may have been changing the records it had taken and their sizes at that
// moment (taking them apart into chunks). The child gives them up as they are: it neither walks
// nor frees them, nor fills them with its own records, also when it closes the channel; it writes
// its own records and none of the parent's, those the turn had taken or those queued since.
TEST_F(LogScopeHeldTurn, AForkedChildGivesUpTheRecordsATurnItDidNotWaitForHadTaken) {
    LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN();
    {
        std::lock_guard<std::mutex> lock(g_hold.lock);
        g_hold.holding = true;
        g_hold.entered = false;
    }
    std::string parent;
    for (int i = 0; i < 400; ++i) {
        const std::string line = "parent " + std::to_string(i) + " " + std::string(100, 'p') + "\n";
        backend_->EnqueueText(line.c_str());
        parent += line;
    }
    const uint8_t* bytes;
    std::vector<uint8_t> copy;
    const uint64_t* firstSize;
    uint64_t firstSizeValue;
    {
        std::unique_lock<std::mutex> lock(g_hold.lock);
        ASSERT_TRUE(g_hold.change.wait_for(lock, kPatience, [] { return g_hold.entered; }));
        bytes = g_hold.bytes;
        copy = g_hold.copy;
        firstSize = g_hold.firstSize;
        firstSizeValue = g_hold.firstSizeValue;
    }
    // Queued after the take: the parent's too.
    backend_->EnqueueText("parent after the take\n");
    parent += "parent after the take\n";
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([&] {
        if (backend_->QueuedBytes() != 0) _exit(10);
        // Two takes of the child's own writer: the first hands the queue's buffer over to be
        // filled again by the second record.
        backend_->EnqueueText("child 1\n");
        backend_->Flush();
        backend_->EnqueueText("child 2\n");
        backend_->Flush();
        backend_.reset();
        if (std::memcmp(bytes, copy.data(), copy.size()) != 0) _exit(11);
        if (*firstSize != firstSizeValue) _exit(12);
        if (g_childText != "child 1\nchild 2\n") {
            std::fprintf(stderr, "the child wrote: %s", g_childText.c_str());
            _exit(13);
        }
    });
    Release();
    EXPECT_EQ(child.exitCode, 0) << "10: the child holds the parent's records, 11 and 12: the child changed "
                                    "or freed the records the parent's writer had taken (-1: it crashed), "
                                    "13: the child wrote other records than its own "
                                 << child.err;
    backend_->Flush();
    std::lock_guard<std::mutex> lock(g_hold.lock);
    EXPECT_EQ(g_turnText, parent);
}

// A channel whose few records never fill a batch is still written and flushed within the flush
// period while another channel keeps the shared writer thread busy.
TEST_F(LogScopeQueue, AQuietChannelIsFlushedWhileAnotherKeepsTheWriterBusy) {
    LogScopeConfig config = backend_->Configuration();
    // The busy channel's files stay small.
    config.maxSize = 0x100000;
    ASSERT_EQ(backend_->SetConfig("q", config), 0u);
    config.prefix = "quiet";
    LogScopeBackend quiet(dir_.Path(), &MakeLogWriter);
    ASSERT_EQ(quiet.SetConfig("quiet", config), 0u);
    const std::string line = Line("quiet", 0);
    quiet.EnqueueText(line.c_str());

    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i) backend_->EnqueueText(Line("busy", i % 1000).c_str());
    });
    const bool written = Eventually([&] {
        return GzipText(ReadFile(dir_.File("quiet.0.log.gz")), true).find(line) != std::string::npos;
    });
    stop = true;
    busy.join();
    quiet.Stop();
    backend_->Stop(); // its writes end before the fixture puts the system's write back
    EXPECT_TRUE(written);
}

} // namespace
