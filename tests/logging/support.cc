/*
 * Collects what the logging tests share: hooks that record reported errors and debug output,
 * fixtures that bring the process-wide manager to a known state, trace tables that stand in for
 * real outputs, and helpers for files, gzip data, waiting and child processes. The fixtures build
 * on each other, so a derived set-up runs the base one first and a derived tear-down runs it last.
 * Captured records travel from a channel through a table of plain functions into a locked state
 * that can outlive the test's own object. Helpers that might block are bounded by a deadline, a
 * release flag or a watchdog thread.
 */
#include "support.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "logging/channel_config.h"
#include "logging/check.h"
#include "logging/log_record.h"
#include "logging/simple_backends.h"
#include "logging/standard_services.h"
#include "logging/txt_writer.h"
#include "support/temp_folder.h"

namespace LoggingTest {
namespace {

// Guards the two stores below; the hooks append under it and the accessors return copies made
// under it, so a test can compare a result while another thread still logs.
std::mutex g_captureLock;
std::vector<std::string> g_errors;
std::string g_debug;
const uint32_t kPid = 777;
const uint64_t kTid = 4242;

void OnProgrammingError(const char* condition) {
    std::lock_guard<std::mutex> lock(g_captureLock);
    g_errors.emplace_back(condition);
}

void OnDebugOutput(const char* text) {
    std::lock_guard<std::mutex> lock(g_captureLock);
    g_debug += text;
}

} // namespace

// The parts agree with each other: 1671805329 is 14:22:09 UTC on 2022-12-23, which is 15:22:09 at
// the "+01:00" used below. Change them together.
const Logging::LocalTime kFixedTime = {1671805329, 123, 2022, 12, 23, 15, 22, 9, true};
const Logging::TestEnvironment kFixedEnvironment = {&kFixedTime, "+01:00 ", &kPid, &kTid, "kestrin_tool"};

std::vector<std::string> ProgrammingErrors() {
    std::lock_guard<std::mutex> lock(g_captureLock);
    return g_errors;
}

std::string DebugOutput() {
    std::lock_guard<std::mutex> lock(g_captureLock);
    return g_debug;
}

void ClearCaptures() {
    std::lock_guard<std::mutex> lock(g_captureLock);
    g_errors.clear();
    g_debug.clear();
}

void Fixture::SetUp() {
    // The reset comes before the fixed environment and hooks are installed, so state left by an
    // earlier test is dropped first.
    Manager().ResetForTesting();
    // A worker shut down by an earlier test of this process stopped the compression.
    Logging::TxtWriter::ResumeCompressionForTesting();
    Logging::SetTestEnvironment(&kFixedEnvironment);
    Logging::SetProgrammingErrorHookForTesting(&OnProgrammingError);
    Logging::SetDebugOutputHookForTesting(&OnDebugOutput);
    Logging::SetErrorFormatter(nullptr);
    Logging::SetFieldFormatter(nullptr);
    // Comes last, so whatever the steps above made the hooks record does not count against the
    // test.
    ClearCaptures();
}

void Fixture::TearDown() {
    Manager().ResetForTesting();
    Logging::SetTestEnvironment(nullptr);
    Logging::SetErrorFormatter(nullptr);
    Logging::SetFieldFormatter(nullptr);
    Logging::ConsoleBackend::SetStreamsForTesting(nullptr, nullptr);
}

// ---- Capture ------------------------------------------------------------------------------------

Capture::Capture(std::string tag, std::vector<std::string>* sink) : m_state(new State) {
    m_state->tag = std::move(tag);
    m_state->sink = sink;
    // The table's functions are lambdas without captures, as plain function pointers require, so
    // they can reach the state only from the table pointer they are given.
    m_state->slot.owner = m_state;
    m_state->slot.table.AddRef = [](_log_trace_logic* t) {
        std::lock_guard<std::mutex> lock(Of(t)->lock);
        ++Of(t)->refs;
    };
    // Drops one reference and frees the state if it was the last one and the Capture is already
    // gone. With one reference left after the Capture's end, this call takes refs from 1 to 0 and
    // deletes; while the Capture lives, reaching 0 deletes nothing.
    m_state->slot.table.Release = [](_log_trace_logic* t) -> int32_t {
        State* state = Of(t);
        int32_t left = 0;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(state->lock);
            left = --state->refs;
            last = left == 0 && state->captureGone;
        }
        // Deleting waits until the guard's scope has ended, because the mutex is part of the
        // state. For the same reason the result comes from the local copy of the count.
        if (last) delete state;
        return left;
    };
    m_state->slot.table.Trace = [](_log_trace_logic* t, const char*, int32_t level, uint16_t, uint16_t,
                                   const char16_t* text) { Of(t)->Add(level, text != nullptr ? text : u""); };
    m_state->slot.table.TraceWithFields = [](_log_trace_logic* t, const char*, int32_t level, uint16_t,
                                             uint16_t, const char16_t* text, const _log_field*,
                                             int32_t count) {
        // The field count is written as one character, so 2 fields give " fields=2"; this reads as
        // a number for counts 0 to 9. Null text is treated as empty.
        Of(t)->Add(level, std::u16string(text != nullptr ? text : u"") + u" fields=" +
                              static_cast<char16_t>(u'0' + count));
    };
    // The error itself is not rendered; a fixed mark shows that the call arrived and at which
    // level.
    m_state->slot.table.TraceError = [](_log_trace_logic* t, const char*, int32_t level, log_error_ref) {
        Of(t)->Add(level, u"<error>");
    };
}

// Ends the Capture's share of the state. The channels are removed first so that their references
// can be dropped; if some remain, the last Release deletes the state instead. Both sides decide
// under the same lock, so exactly one of them sees the final condition.
Capture::~Capture() {
    for (const std::string& channel : m_channels)
        Logging::LoggingManager::Instance().RemoveChannel(channel.c_str());
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->captureGone = true;
        m_state->sink = nullptr; // the test's list may go with the capture
        last = m_state->refs == 0;
    }
    if (last) delete m_state;
}

// Stores a record as "tag|level|text", for example "a|4|hi". Each UTF-16 unit is cut to its low
// byte, so expected texts should stay within ASCII.
void Capture::State::Add(int32_t level, const std::u16string& text) {
    std::string narrow;
    for (char16_t c : text) narrow += static_cast<char>(c);
    std::string entry = tag + "|" + std::to_string(level) + "|" + narrow;
    std::lock_guard<std::mutex> guard(lock);
    // A record that arrives through a leftover reference after the Capture has gone is dropped;
    // the sink is already null by then.
    if (captureGone) return;
    (sink != nullptr ? *sink : own).push_back(std::move(entry));
}

std::vector<std::string> Capture::Entries() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->sink != nullptr ? *m_state->sink : m_state->own;
}

int32_t Capture::RefCount() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->refs;
}

// The channel is remembered so that the destructor can remove it again. A null name is remembered
// as an empty string, but reaches TuneChannel as null.
uint32_t Capture::TuneAs(const char* channel, int32_t level, uint32_t flags) {
    Logging::CustomConfig config;
    config.level = level;
    config.flags = flags;
    config.SetTracer(Table());
    m_channels.emplace_back(channel != nullptr ? channel : "");
    return Logging::LoggingManager::Instance().TuneChannel(channel, config);
}

// ---- Log-scope fixture -------------------------------------------------------------------------

void LogScopeFixture::SetUp() {
    Fixture::SetUp();
    // Set after the base set-up, since that one resets the manager.
    Manager().SetServices(&Logging::StandardServices::Instance());
}

void LogScopeFixture::TearDown() {
    Manager().ResetForTesting(); // stops the writers while the folder still exists
    Fixture::TearDown();
}

// An empty folder stands for the fixture's own temporary folder. The level is the same for each
// channel tuned here, so tests vary just the file limits and flags.
uint32_t LogScopeFixture::Tune(const char* name, uint32_t compress, uint32_t maxSize, uint32_t maxFiles,
                               uint32_t flags, const std::string& folder) {
    Logging::LogScopeConfig config;
    config.folder = folder.empty() ? dir_.Path() : folder;
    config.prefix = "app";
    config.compress = compress;
    config.maxSize = maxSize;
    config.maxFiles = maxFiles;
    config.flags = flags;
    config.level = DEBUG_TRACE;
    return Manager().TuneChannel(name, config);
}

// Writes exactly size bytes, newline included: size 10 gives 9 fill characters and '\n'. Size must
// be at least 1, because 0 - 1 wraps round to a huge length.
void LogScopeFixture::Record(const char* channel, size_t size, char fill, int32_t level) {
    std::string text(size - 1, fill);
    text += '\n';
    log_write_raw(channel, level, text.data(), text.size());
}

// ---- Fork fixture --------------------------------------------------------------------------------

void ForkFixture::SetUp() {
    Fixture::SetUp();
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    // Started before log_initialize so that a hang there is caught too.
    watchdog_ = std::make_unique<Watchdog>(std::string("a fork test waited for good: ") +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const _log_init_config init{dir_.Path().c_str(), "/nonexistent", nullptr, Sockets(), Sockets(), 0, 0, 0};
    cookie_ = log_initialize(&init, nullptr);
    ASSERT_NE(cookie_, 0);
}

void ForkFixture::TearDown() {
    if (cookie_ != 0) log_shutdown(cookie_); // false when the test shut it down itself
    // Stopped only after the shutdown, which therefore still runs under the watchdog.
    watchdog_.reset();
    Fixture::TearDown();
}

StuckOutput::StuckOutput() {
    // References are not counted: the test owns this object, and Release reports 1 so that no
    // caller takes its own reference for the last.
    table.AddRef = [](_log_trace_logic*) {};
    table.Release = [](_log_trace_logic*) -> int32_t { return 1; };
    table.Trace = [](_log_trace_logic* me, const char*, int32_t, uint16_t, uint16_t, const char16_t*) {
        // The cast relies on the table lying at the very start of StuckOutput. Setting entered
        // tells the test that a thread is now held inside the output.
        StuckOutput& self = *reinterpret_cast<StuckOutput*>(me);
        self.entered.store(true);
        while (!self.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    table.TraceWithFields = [](_log_trace_logic*, const char*, int32_t, uint16_t, uint16_t, const char16_t*,
                               const _log_field*, int32_t) {};
    table.TraceError = [](_log_trace_logic*, const char*, int32_t, log_error_ref) {};
}

StuckOutput::~StuckOutput() {
    // Released first, so that a thread still held in Trace can leave its loop while the channels
    // are being removed.
    release.store(true);
    for (const std::string& channel : m_channels)
        Logging::LoggingManager::Instance().RemoveChannel(channel.c_str());
}

uint32_t StuckOutput::TuneAs(const char* channel) {
    m_channels.emplace_back(channel);
    Logging::CustomConfig config;
    config.level = DEBUG_TRACE;
    config.SetTracer(&table);
    return Logging::LoggingManager::Instance().TuneChannel(channel, config);
}

Watchdog::Watchdog(std::string what) : m_what(std::move(what)) {
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_lock);
        // The wait is twice the patience of Eventually, so an ordinary unmet condition fails its
        // own test before the process is aborted. The predicate also covers a finish set before
        // this thread began to wait.
        if (m_done.wait_for(lock, 2 * kPatience, [this] { return m_finished; })) return;
        std::fprintf(stderr, "watchdog: %s\n", m_what.c_str());
        std::abort();
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished = true;
    }
    m_done.notify_all();
    // The thread uses the members of this object, so it must have ended before they are destroyed.
    m_thread.join();
}

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // missing.
    return ::lstat(path.c_str(), &info) == 0;
}

mode_t Mode(const std::string& path) {
    struct stat info {};
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A missing
    // path gives 0, the same as a file with no permissions.
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Splits concatenated gzip data into the text of each member. If the first member takes 30 of 55
// bytes, the second is read from offset 30. Empty input gives an empty list. With openLast, a
// final member that simply stops without its trailer is accepted with the text decoded so far.
std::vector<std::string> GzipMembers(const std::string& bytes, bool openLast) {
    std::vector<std::string> members;
    size_t at = 0;
    while (at < bytes.size()) {
        z_stream stream{};
        // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
        inflateInit2(&stream, 16 + MAX_WBITS);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
        stream.avail_in = static_cast<uInt>(bytes.size() - at);
        std::string text;
        int rc;
        do {
            char out[65536];
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            rc = inflate(&stream, Z_NO_FLUSH);
            text.append(out, sizeof out - stream.avail_out);
        } while (rc == Z_OK);
        at += stream.total_in;
        inflateEnd(&stream);
        // Output space is renewed each round, so Z_BUF_ERROR here means that the input ran out,
        // not that data was bad.
        if (openLast && rc == Z_BUF_ERROR && at == bytes.size()) {
            members.push_back(text);
            break;
        }
        if (rc != Z_STREAM_END) {
            // Reading stops at damage, since the start of the next member can't be known.
            members.push_back("<damaged>");
            break;
        }
        members.push_back(text);
    }
    return members;
}

std::string GzipText(const std::string& bytes, bool openLast) {
    std::string all;
    for (const std::string& member : GzipMembers(bytes, openLast)) all += member;
    return all;
}

std::string Zcat(const std::string& path) {
    std::string out;
    // The shell prints zcat's exit status after its output, so good data "hi\n" comes back as
    // "hi\nrc=0\n"; error messages are mixed in through 2>&1.
    if (FILE* pipe = ::popen(("zcat '" + path + "' 2>&1; echo \"rc=$?\"").c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) != 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

bool Eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    // The condition is tested at least once, and the time only after it has failed. A call to done
    // that blocks is not interrupted.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Tells whether call, which may block on the fifo, returns in the given seconds. The answer is
// fixed by the first wait; the loop after it just frees a late call, because the thread refers to
// locals here and must be joined.
bool ReturnsWithin(const std::function<void()>& call, const std::string& fifo, int seconds) {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread runner([&] {
        call();
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        finished.notify_all();
    });
    std::unique_lock<std::mutex> hold(lock);
    const bool inTime = finished.wait_for(hold, std::chrono::seconds(seconds), [&] { return done; });
    while (!done) {
        // Open and close the pipe's other end until the call is released (it may not have reached
        // the pipe yet at the first try).
        hold.unlock();
        // With O_NONBLOCK, opening for writing fails at once when no reader has the fifo open,
        // instead of blocking this thread too. When it succeeds, the close gives the reader an end
        // of file.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer != -1) ::close(writer);
        hold.lock();
        finished.wait_for(hold, std::chrono::milliseconds(100), [&] { return done; });
    }
    hold.unlock();
    runner.join();
    return inTime;
}

// ---- Child processes ----------------------------------------------------------------------------

ChildResult RunInChild(const std::function<void()>& body, int timeoutSeconds) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would be copied into the child and show up in its captured
    // output.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips exit handlers and static destructors inherited from the test process; it
        // also skips stdio flushing, hence the two calls above.
        _exit(0);
    }
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole run, not each poll. Output read before the kill is kept.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, so it also leads to a read, which then returns
            // 0 and closes that side.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can be drained alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code is set only for a normal exit in time; after a kill or a fatal signal it keeps
    // its initial value.
    if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace LoggingTest
