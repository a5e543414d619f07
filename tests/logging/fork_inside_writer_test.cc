// A fork at the two steps of a plain log-scope channel's writer where its state is halfway: inside
// a write, and inside a rotation after the current file was renamed and before the new one is
// made. The fork goes on without the writer (it waits for its turn only so long), and the child
// ends every way a process ends: by exit (the library's exit handler stops the channels), by
// _exit, and by a signal. Afterwards each record of the parent stands in the generations exactly
// once and in order, and the child's records to the channel it inherited stand whole, in the
// parent's file or nowhere.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/file_io.h"
#include "logging/log_api.h"
#include "logging/manager.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Eventually;
using LoggingTest::Exists;
using LoggingTest::ReadFile;

constexpr uint32_t kMaxSize = 64 * 1024;
constexpr uint32_t kMaxFiles = 8;
// Per record: "P <number> " padded with dots to 63 bytes, and its line end.
constexpr size_t kRecordSize = 64;
constexpr int kChildRecords = 100;

// How the child ends.
enum class End { kExit, kQuickExit, kKill, kTerminate };
const char* Name(End end) {
    switch (end) {
    case End::kExit: return "exit";
    case End::kQuickExit: return "_exit";
    case End::kKill: return "SIGKILL";
    case End::kTerminate: return "SIGTERM";
    }
    return "?";
}
constexpr End kEnds[] = {End::kExit, End::kQuickExit, End::kKill, End::kTerminate};

std::string ParentRecord(int number) {
    std::string line = "P " + std::to_string(number) + " ";
    line.resize(kRecordSize - 1, '.');
    return line + "\n";
}

std::string ChildRecord(int number) {
    std::string line = "C" + std::to_string(::getpid()) + " " + std::to_string(number) + " ";
    line.resize(kRecordSize - 1, '-');
    return line + "\n";
}

// The step a test holds the parent's writer at: entered once armed, in the parent only, until
// released. Process-wide, as the hooks it serves.
struct Hold {
    pid_t parent = 0;
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

    void Arm() {
        parent = ::getpid();
        entered = false;
        release = false;
        armed = true;
    }
    // In the hooks: waits there when armed (once).
    void AtStep() {
        if (::getpid() != parent || !armed.exchange(false)) return;
        entered = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
Hold g_hold;

ssize_t AppendHeldOnce(int fd, const void* data, size_t size) {
    g_hold.AtStep();
    return ::write(fd, data, size);
}

// Only the making of a current file (a rotation's new file 0, under the name it is made at before
// it takes file 0's) waits.
void CreateHeldOnce(const std::string& path) {
    const std::string current = "/app.0.log.new";
    if (path.size() >= current.size() &&
        path.compare(path.size() - current.size(), current.size(), current) == 0)
        g_hold.AtStep();
}

class ForkInsideWriter : public LoggingTest::LogScopeFixture {
protected:
    void SetUp() override {
        LogScopeFixture::SetUp();
        LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
        const _log_init_config init{"", "/nonexistent", nullptr, false, false, 0, 0, 0};
        cookie_ = Manager().Initialize(&init, nullptr);
        ASSERT_NE(cookie_, 0);
    }
    void TearDown() override {
        g_hold.release = true;
        FileIo::SetAppendFunctionForTesting(nullptr);
        FileIo::SetBeforeCreateForTesting(nullptr);
        if (cookie_ != 0) Manager().Shutdown(cookie_);
        LogScopeFixture::TearDown();
    }

    void Log(int count) {
        for (int i = 0; i < count; ++i, ++next_) {
            const std::string record = ParentRecord(next_);
            log_write_raw("p", INFORMATION, record.data(), static_cast<uint32_t>(record.size()));
        }
    }

    // The child: records to the channel it inherited, then its end. Ended otherwise than by exit
    // (whose handler stops the channels), it first waits until its records are written, so that
    // the signal cuts none of them short.
    [[noreturn]] static void Child(End end) {
        for (int i = 0; i < kChildRecords; ++i) {
            const std::string record = ChildRecord(i);
            log_write_raw("p", INFORMATION, record.data(), static_cast<uint32_t>(record.size()));
        }
        if (end != End::kExit) log_flush();
        switch (end) {
        case End::kExit: std::exit(0);
        case End::kQuickExit: _exit(0);
        case End::kKill: ::raise(SIGKILL); break;
        case End::kTerminate: ::raise(SIGTERM); break;
        }
        _exit(3);
    }

    // Forks while the writer is held at its step, waits for the child's end, releases the
    // writer; false when the child did not end as asked within the patience.
    bool ForkWhileHeld(End end) {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child == 0) Child(end);
        EXPECT_NE(child, -1) << errno;
        if (child == -1) return false;
        int status = 0;
        pid_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + LoggingTest::kPatience;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        g_hold.release = true;
        const bool asked = end == End::kKill        ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                           : end == End::kTerminate ? WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM
                                                    : WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(done != 0 && asked) << "status " << status;
        return done != 0 && asked;
    }

    // Closes the channel and checks its generations: every parent record once and in order, every
    // other line a whole record of the child.
    void CheckGenerations(const std::string& folder, int childRecords) {
        ASSERT_EQ(Manager().RemoveChannel("p"), 0u);
        std::string text;
        int generations = 0;
        for (uint32_t n = kMaxFiles; n-- > 0;) {
            const std::string path = folder + "/app." + std::to_string(n) + ".log";
            if (!Exists(path)) continue;
            ++generations;
            text += ReadFile(path);
        }
        int expected = 0, childLines = 0, bad = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at + 1);
            at = end + 1;
            if (line == "\n" || line == "\r\n") continue; // the channel's own line end after a record
            int number = -1;
            if (std::sscanf(line.c_str(), "P %d ", &number) == 1 && line == ParentRecord(number)) {
                if (number != expected && bad++ < 5)
                    ADD_FAILURE() << "record " << number << " where " << expected << " was due";
                expected = number + 1;
            } else if (line.size() == kRecordSize && line[0] == 'C' && line.find('.') == std::string::npos) {
                ++childLines;
            } else if (bad++ < 5) {
                ADD_FAILURE() << "a line of neither: " << line.substr(0, 80);
            }
        }
        EXPECT_EQ(expected, next_) << "the parent's records";
        EXPECT_EQ(childLines, childRecords) << "the child's records";
        // Each generation holds about kMaxSize: no more generations than the records fill.
        const int filled =
            static_cast<int>((static_cast<size_t>(next_) + kChildRecords) * (kRecordSize + 2) / kMaxSize);
        EXPECT_LE(generations, filled + 1);
    }

    // For each way a child ends: the writer is held where `hold(true)` arms it (and let go again
    // with `hold(false)`), a child is forked there, and the files then hold each record once, the
    // child's `childRecords` included.
    void ForkWhileTheWriterIsHeld(const std::function<void(bool)>& hold, int childRecords) {
        for (const End end : kEnds) {
            SCOPED_TRACE(Name(end));
            const std::string folder = dir_.File(Name(end));
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            next_ = 0;
            ASSERT_EQ(Tune("p", 0, kMaxSize, kMaxFiles, 0, folder), 0u);
            Log(900); // most of the first generation
            log_flush();
            hold(true);
            g_hold.Arm();
            // Past the queue's wake-up mark and past the size limit: the writer takes them at once
            // and is held where it was armed, with a rotation due behind it.
            Log(400);
            ASSERT_TRUE(Eventually([] { return g_hold.entered.load(); }));
            ASSERT_TRUE(ForkWhileHeld(end));
            Log(2000); // two more rotations
            log_flush();
            hold(false);
            CheckGenerations(folder, childRecords);
        }
    }

    int32_t cookie_ = 0;
    int next_ = 0;
};

TEST_F(ForkInsideWriter, AChildForkedWhileTheWriterWritesLeavesEachRecordOnce) {
    const LoggingTest::Watchdog watchdog("a fork inside a write waited for good");
    // The child appends to the file it inherited, the one the parent wrote at the fork.
    ForkWhileTheWriterIsHeld(
        [](bool on) { FileIo::SetAppendFunctionForTesting(on ? &AppendHeldOnce : nullptr); }, kChildRecords);
}

TEST_F(ForkInsideWriter, AChildForkedWhileTheWriterRotatesLeavesEachRecordOnce) {
    const LoggingTest::Watchdog watchdog("a fork inside a rotation waited for good");
    // The rotation gave file 0 the name of generation 1 too and waits to make the new one: the
    // child inherits the old file open and appends its records to it, generation 1 by then.
    ForkWhileTheWriterIsHeld(
        [](bool on) { FileIo::SetBeforeCreateForTesting(on ? &CreateHeldOnce : nullptr); }, kChildRecords);
}

} // namespace
