// Shared helpers of the logging tests: a fixture that gives every test a fresh manager with a
// fixed clock, zone, process and thread id; capture of programming errors and debugger output; a
// capturing trace logic used as a custom channel; a temporary folder; and a child-process runner
// for what changes the process for good (shutdown) or needs the real standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "logging/log_api.h"
#include "logging/manager.h"
#include "logging/system_info.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace LoggingTest {

// 2022-12-23 15:22:09.123, zone +01:00, pid 777, tid 4242, program "kestrin_tool".
extern const Logging::LocalTime kFixedTime;
extern const Logging::TestEnvironment kFixedEnvironment;

// Programming errors reported since the last Clear.
std::vector<std::string> ProgrammingErrors();
// Debugger output since the last Clear, concatenated.
std::string DebugOutput();
void ClearCaptures();

class Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Logging::LoggingManager& Manager() { return Logging::LoggingManager::Instance(); }
};

// A trace logic that keeps what it receives: one entry per call, "<tag>|<level>|<text>".
// What the channels call lives apart from the capture and goes with the last reference, so a
// thread still holding the trace logic after the capture is gone (a receiver dispatching a record
// while the test ends) releases it safely; entries that late are kept nowhere.
class Capture {
public:
    explicit Capture(std::string tag, std::vector<std::string>* sink = nullptr);
    // Removes the channels it was tuned as, so that none outlives it.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    _log_trace_logic* Table() { return &m_state->slot.table; }
    std::vector<std::string> Entries() const;
    // References the channels hold on the trace logic.
    int32_t RefCount() const;
    // Tunes `channel` as a custom channel over this capture.
    uint32_t TuneAs(const char* channel, int32_t level = DEBUG_TRACE, uint32_t flags = LOG_DEFAULT_FLAGS);

private:
    struct State;
    struct Slot {
        _log_trace_logic table;
        State* owner;
    };
    struct State {
        Slot slot;
        std::string tag;
        std::vector<std::string>* sink;
        std::vector<std::string> own;
        std::mutex lock;
        int32_t refs = 0;
        bool captureGone = false;
        void Add(int32_t level, const std::u16string& text);
    };
    static State* Of(_log_trace_logic* t) { return reinterpret_cast<Slot*>(t)->owner; }

    State* m_state;
    std::vector<std::string> m_channels;
};

// A fresh folder under the temporary folder, removed with everything in it.
using TempDir = TestSupport::CheckedTempFolder;

// The fixture of the log-scope tests: the standard services, channels tuned into a private folder
// with the prefix "app", and the writers stopped before the folder goes.
class LogScopeFixture : public Fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // In the private folder, or in `folder` when one is given.
    uint32_t Tune(const char* name, uint32_t compress, uint32_t maxSize, uint32_t maxFiles = 3,
                  uint32_t flags = OF_NOLF, const std::string& folder = std::string());
    // A raw record of `size` bytes ending with a line feed; level 5 waits for the disk.
    static void Record(const char* channel, size_t size, char fill = 'r', int32_t level = CRITICAL_ERROR);
    std::string File(const std::string& name) const { return dir_.File(name); }
    TempDir dir_;
};

using TestSupport::ReadFile;
using TestSupport::WriteFile;
// Whether anything stands at `path` (a link counts, whatever it points to).
bool Exists(const std::string& path);
// The permission bits of what stands at `path` (not followed), 0 when nothing does.
mode_t Mode(const std::string& path);

// The text of every member of the gzip bytes, one entry per member; "<damaged>" ends damaged
// bytes. With `openLast`, a last member without its end (the chunk being written) gives the text
// synced into it so far, as a reader of the running log sees it.
std::vector<std::string> GzipMembers(const std::string& bytes, bool openLast = false);
// The members' texts one after the other.
std::string GzipText(const std::string& bytes, bool openLast = false);
// zcat's output of `path` followed by "rc=<its exit code>\n".
std::string Zcat(const std::string& path);

// Skips the test under ThreadSanitizer, which starts no thread in the child of a process that has
// threads: for a test whose forked child starts one. A statement of the test's body.
#if defined(__SANITIZE_THREAD__)
#define LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN()                                                         \
    GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process that has threads"
#else
#define LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN() static_cast<void>(0)
#endif

// Skips the test in the sanitizer builds, where a forked child of a process with threads cannot
// be relied on; the plain build runs it. A statement of the test's body.
#if defined(__SANITIZE_THREAD__)
#define LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS() LOGGING_TEST_SKIP_CHILD_THREADS_UNDER_TSAN()
#elif defined(__SANITIZE_ADDRESS__)
#define LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS()                                                            \
    GTEST_SKIP() << "AddressSanitizer's allocator may be locked by a parent thread at the fork; the "        \
                    "plain build runs this test"
#else
#define LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// How long a test waits for another thread before it fails.
constexpr std::chrono::seconds kPatience{60};

// Waits until `done` holds (it is asked again and again); false when it never did within
// kPatience.
bool Eventually(const std::function<bool()>& done);

// Aborts the process with `what` when it is not destroyed within twice kPatience: a test whose
// fault would make it wait for good (and with it the whole run) fails instead.
class Watchdog {
public:
    explicit Watchdog(std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::string m_what;
    std::thread m_thread;
};

// Runs `call` on a thread of its own and answers whether it returned within `seconds`. A call that
// has not by then is taken to wait on the pipe `fifo` (to open or read it): a writer that opens and
// closes it lets the call go on, so that the test fails instead of hanging.
bool ReturnsWithin(const std::function<void()>& call, const std::string& fifo, int seconds = 60);

// The set-up of a test that forks while threads of the process log: skipped in the sanitizer
// builds (see LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS), watched by a Watchdog, and the library
// initialised (cookie_) with a log folder of the test's own (dir_) and the worker's sockets as
// Sockets() says. TearDown shuts the library down unless the test did.
class ForkFixture : public Fixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // With the loopback listener and the control endpoint too (the internal socket always).
    virtual bool Sockets() const { return false; }
    TempDir dir_;
    int32_t cookie_ = 0;
    std::unique_ptr<Watchdog> watchdog_;
};

// A custom output whose write never ends until the test lets it (a console writing into a pipe
// nobody reads, a disk that stalls): the thread in it holds the output's lock all the while.
struct StuckOutput {
    _log_trace_logic table{};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

    StuckOutput();
    // Removes the channels it was tuned as, so that none outlives it.
    ~StuckOutput();
    StuckOutput(const StuckOutput&) = delete;
    StuckOutput& operator=(const StuckOutput&) = delete;
    // Tunes `channel` as a custom channel over this output.
    uint32_t TuneAs(const char* channel);

private:
    std::vector<std::string> m_channels;
};

struct ChildResult {
    int exitCode = -1; // -1 when the child did not end normally
    std::string out;
    std::string err;
};
// Runs `body` in a forked child whose standard output and error are captured; the child exits
// with 0 unless the body calls _exit itself. Killed after `timeoutSeconds`.
ChildResult RunInChild(const std::function<void()>& body, int timeoutSeconds = 60);

} // namespace LoggingTest
