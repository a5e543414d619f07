// The tool's signal thread and its forced end, each in a child process of its own (the handler
// changes the process's signal mask and keeps process-wide state).
#include "tool/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/thread/stop_request.h"
#include "logging/control.h"
#include "logging/log_api.h"
#include "platform/platform_thread.h"
#include "platform/process_end.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace {

// Child exit codes.
constexpr int kWoken = 0;
constexpr int kNoStop = 1;
constexpr int kNoDescriptor = 2;
constexpr int kNotWoken = 3;

// A termination signal already pending when the handler starts is taken as a stop, and a wait on
// the stop descriptor (as the password prompt does) sees it: the wake is not lost because the
// thread took the signal before the descriptor was in place.
int PendingSignalChild() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &term, nullptr) != 0) return kNoStop;
    if (kill(getpid(), SIGTERM) != 0) return kNoStop;
    Tool::InterruptHandler handler;
    for (int i = 0; i < 10000 && !Common::IsStopRequested(); ++i) usleep(1000);
    if (!Common::IsStopRequested()) return kNoStop;
    const int stopFd = Common::StopRequestDescriptor();
    if (stopFd < 0) return kNoDescriptor;
    pollfd wait{stopFd, POLLIN, 0};
    const int ready = poll(&wait, 1, 10000);
    handler.Stop();
    return ready == 1 ? kWoken : kNotWoken;
}

TEST(ToolInterrupt, ASignalPendingAtStartWakesTheStopDescriptor) {
    // Repeated: the signal thread may take the pending signal before or after the constructor
    // returns, and either order must end with the descriptor readable.
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(PendingSignalChild());
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ", status " << status;
        ASSERT_EQ(WEXITSTATUS(status), kWoken) << "round " << round;
    }
}

// What an ending that cannot wait names: a test file from its mark to its deletion, said to be
// under way once the storage was asked to delete it; nothing after its deletion or its end.
TEST(ToolInterrupt, TheLinesOfATestFileFollowItsDeletion) {
    const std::string plain = std::string("TESTDATA.DAT could not be deleted: ") + "why\r\n";
    const std::string underWay = std::string("TESTDATA.DAT could not be deleted: ") +
                                 "why; its deletion was under way and may have completed\r\n";
    {
        Tool::StopCleanupTestFile file("TESTDATA.DAT could not be deleted: ");
        EXPECT_EQ(Tool::Testing::LeftLines("why"), std::vector<std::string>{plain});
        file.Deleting();
        EXPECT_EQ(Tool::Testing::LeftLines("why"), std::vector<std::string>{underWay});
        file.Deleted();
        EXPECT_TRUE(Tool::Testing::LeftLines("why").empty());
        file.Deleting(); // after its deletion: nothing comes back
        EXPECT_TRUE(Tool::Testing::LeftLines("why").empty());
    }
    {
        Tool::StopCleanupTestFile file("TESTDATA.DAT could not be deleted: ");
        file.Deleting();
    }
    EXPECT_TRUE(Tool::Testing::LeftLines("why").empty());
}

// A step of the clean-up that waits on the storage is named as what kept it from ending, from the
// wait to the answer; the deletion's wait with the deletion under way; nothing after the deletion.
TEST(ToolInterrupt, TheCleanUpStepTheStorageKeepsWaitingIsNamed) {
    const std::string head = "TESTDATA.DAT could not be deleted: why";
    const std::string closing = "; the clean-up was waiting for the server to answer the closing";
    Tool::StopCleanupTestFile file("TESTDATA.DAT could not be deleted: ");
    file.Waiting("the server to answer the closing");
    EXPECT_EQ(Tool::Testing::LeftLines("why"), std::vector<std::string>{head + closing + "\r\n"});
    file.Answered();
    EXPECT_EQ(Tool::Testing::LeftLines("why"), std::vector<std::string>{head + "\r\n"});
    file.Deleting();
    file.Waiting("the server to answer the deletion");
    EXPECT_EQ(Tool::Testing::LeftLines("why"),
              std::vector<std::string>{
                  head + "; the clean-up was waiting for the server to answer the deletion; its "
                         "deletion was under way and may have completed\r\n"});
    file.Deleted();
    file.Waiting("the server to answer the closing"); // after its deletion: nothing comes back
    EXPECT_TRUE(Tool::Testing::LeftLines("why").empty());
}

// ---- The forced end ------------------------------------------------------------------------------

// Where the child's main thread is stuck when the stop comes: it never gets to its own clean-up,
// so the signal thread's forced end has to end the process.
enum class Stuck {
    InAWriteToAFullOutput, // standard output a full pipe nobody reads: the main thread waits in
                           // the write, holding the output stream's lock
    InACallThatNeverEnds,  // a storage call that does not return (the output is read)
    AfterItsReport,        // the run said "Interrupted." and then hung on its way out
    WritingProgress,       // the main thread goes on writing progress marks and ending their line,
                           // as fast as it can (standard output is a file, which takes every
                           // write at once and keeps their order)
    WritingLines,          // the main thread goes on writing lines of its own, as the logging
                           // library writes them to the console (standard output a file too)
    WritingWarnings,       // the main thread goes on logging warnings, which the console channel
                           // writes to standard error (a file, or the one file of both outputs)
};

// The main thread writes to files as fast as it can, in the order of its writes.
bool WritesToFiles(Stuck where) {
    return where == Stuck::WritingProgress || where == Stuck::WritingLines || where == Stuck::WritingWarnings;
}

// A signal the test sends: Ctrl+C, a termination, a hang-up, or the launcher's request to end at
// once (queued with its value), by the child's parent (the test) or by another process; to the
// process, or to one of its threads alone: the main thread, or the signal thread (a signal of the
// same number pending for the process and for that thread never merges, so both arrive).
struct Sent {
    enum Kind { Interrupt, Terminate, HangUp, Request } What;
    bool ByParent;
    enum Target { Process, MainThread, SignalThread } To = Process;
};

// How the child is expected to end: at the grace time's end, or at once (a second request).
enum class Ending { GraceTime, AtOnce };

struct ForcedEndCase {
    const char* Name;
    Stuck Where;
    std::vector<Sent> Signals; // each taken before the next is sent GapMs later
    Ending Expected;
    bool OneOutput = false;             // standard error is the same pipe as standard output (a terminal)
    bool RequestIgnoredAtStart = false; // the child was started with the parent's request ignored
    // 0: the signals are sent back to back, without waiting for the child to take one.
    int GapMs = 300;
    // The child wrote progress marks without a line end before it got stuck.
    bool AfterMarks = false;
};

void PrintTo(const ForcedEndCase& c, std::ostream* out) { *out << c.Name; }

constexpr char kTestFileLine[] = "TESTDATA.DAT could not be deleted from the cloud storage: ";
// The event log's output flags as the tool sets them.
constexpr uint32_t kEventLogFlags =
    OF_TZD | OF_TIMESTAMP | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_NATIVE_EOL;
constexpr char kEarlierRecord[] = "2026-01-01T00:00:00:000+05:30 1 I00000000: an earlier record\r\n";
// The child's time zone, 5:30 east of UTC, and that offset.
constexpr char kZone[] = "XST-05:30";
constexpr time_t kZoneOffset = 5 * 3600 + 30 * 60;

// The child: a run with a temporary folder, the speed test's file on the storage and an event log
// that the logging writer holds locked, stuck where the case says. Ends only by the forced end (or
// the parent's hang guard).
[[noreturn]] void ForcedEndChild(const std::string& folder, const std::string& log, const ForcedEndCase& c,
                                 int ready) {
    const Stuck where = c.Where;
    setenv("TZ", kZone, 1);
    tzset();
    if (c.RequestIgnoredAtStart) signal(SIGRTMIN + 1, SIG_IGN);
    Tool::InterruptHandler handler;
    const Tool::StopCleanupFolder registered(folder);
    Tool::StopCleanupTestFile testFile(kTestFileLine);
    Tool::SetForcedEndLog(log, kEventLogFlags);
    const int held = open(log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (held < 0 || flock(held, LOCK_EX) != 0) _exit(99);
    if (c.AfterMarks) {
        std::fputs("...", stdout);
        std::fflush(stdout);
        Tool::SetStdoutMidLine(true);
    }
    (void)!write(ready, "r", 1);
    close(ready);
    if (where == Stuck::InAWriteToAFullOutput) {
        const std::string text(65536, '.');
        for (;;) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    }
    if (where == Stuck::WritingProgress) {
        for (;;) {
            Tool::WriteStdoutProgress(".", true);
            Tool::WriteStdoutProgress("\n", false);
        }
    }
    if (where == Stuck::WritingLines) {
        for (;;) {
            std::fputs("a line of the run\n", stdout);
            std::fflush(stdout);
        }
    }
    if (where == Stuck::WritingWarnings) {
        for (;;) std::fputs("Warning: a warning of the run\n", stderr);
    }
    pollfd stop{Common::StopRequestDescriptor(), POLLIN, 0};
    poll(&stop, 1, 60000);
    if (where == Stuck::AfterItsReport) {
        testFile.Deleted(); // the run's clean-up deleted it before the report
        Tool::ReportInterrupted();
    }
    for (;;) pause();
}

// The local time in the child's zone, as the event log's lines write it up to the seconds.
std::string ZoneTime(time_t when) {
    const time_t shifted = when + kZoneOffset;
    tm fields{};
    gmtime_r(&shifted, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    return text;
}

// Checks that `log` is the earlier record followed by the forced end's lines: the test file left
// with `reason`, the head as the logging library writes a warning, then "Interrupted." as it writes
// an information, both with a time between `before` and `after`.
void ExpectLogLines(const std::string& log, const std::string& reason, time_t before, time_t after) {
    ASSERT_EQ(log.rfind(kEarlierRecord, 0), 0u) << log;
    const std::string lines = log.substr(sizeof kEarlierRecord - 1);
    const std::regex head(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d):\d{3}\+05:30 \d+ W00000000: ([^\r\n]*)\r\n)"
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d):\d{3}\+05:30 \d+ I00000000: Interrupted\.\r\n$)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines, parts, head)) << lines;
    EXPECT_EQ(parts[2].str(), std::string(kTestFileLine) + reason);
    for (const int time : {1, 3}) {
        EXPECT_LE(ZoneTime(before), parts[time].str());
        EXPECT_GE(ZoneTime(after), parts[time].str());
    }
}

// The first number of /proc/<pid>/syscall and its first argument: the system call the thread
// waits in.
bool WaitsInWriteToStdout(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    in >> number >> fd;
    return number == std::to_string(SYS_write) && fd == "0x1";
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

// A temporary folder "<prefix>XXXXXX" of the test's own (empty when it could not be made); a child
// that a failed check left running is killed, and the folder is removed.
struct ForcedEndLeftovers {
    explicit ForcedEndLeftovers(const std::string& prefix) : Folder(TestSupport::MakeTempFolder(prefix)) {}
    ~ForcedEndLeftovers() {
        if (Child > 0 && waitpid(Child, nullptr, WNOHANG) == 0) {
            kill(Child, SIGKILL);
            waitpid(Child, nullptr, 0);
        }
        TestSupport::RemoveTempFolder(Folder);
    }
    ForcedEndLeftovers(const ForcedEndLeftovers&) = delete;
    ForcedEndLeftovers& operator=(const ForcedEndLeftovers&) = delete;
    const std::string Folder;
    pid_t Child = -1;
};

// Whether the child wrote its byte to the pipe `ready` (it writes it once its signal thread runs);
// both ends are closed.
bool ChildReady(int ready[2]) {
    close(ready[1]);
    char byte = 0;
    const bool written = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return written;
}

// Waits for the child `pid` to end, `tries` times `step` at the most (a hang guard); answers its
// pid, 0 when it has not ended by then.
pid_t WaitForEnd(pid_t pid, int& status, int tries, useconds_t step) {
    pid_t ended = 0;
    for (int i = 0; i < tries && ended == 0; ++i) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) usleep(step);
    }
    return ended;
}

int SignalNumber(Sent::Kind what) {
    switch (what) {
    case Sent::Interrupt: return SIGINT;
    case Sent::Terminate: return SIGTERM;
    case Sent::HangUp: return SIGHUP;
    case Sent::Request: break;
    }
    return SIGRTMIN + 1;
}

// The threads of process `pid` but its main thread.
std::vector<pid_t> OtherThreads(pid_t pid) {
    std::vector<pid_t> threads;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* entry = readdir(tasks)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid > 0 && tid != pid) threads.push_back(tid);
        }
        closedir(tasks);
    }
    return threads;
}

// The child's signal thread: of its other threads (a sanitizer may run one of its own), the one
// seen waiting in a poll (it looks around between its waits); 0 when none is (a bound only a
// fault reaches).
pid_t SignalThreadOf(pid_t pid) {
    for (int tries = 0; tries < 4000; ++tries) {
        for (const pid_t tid : OtherThreads(pid)) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
            long call = -1;
            if ((in >> call) && (call == SYS_poll || call == SYS_ppoll)) return tid;
        }
        usleep(5000);
    }
    return 0;
}

// Sends `what` to `pid` as the case says: a stop signal with kill (or tgkill to one thread; the
// signal thread `signalThread`), the request queued with the value 2 as the launcher does.
int Send(pid_t pid, const Sent& what, pid_t signalThread = 0) {
    const int number = SignalNumber(what.What);
    if (what.To == Sent::MainThread) return static_cast<int>(syscall(SYS_tgkill, pid, pid, number));
    if (what.To == Sent::SignalThread)
        return signalThread > 0 ? static_cast<int>(syscall(SYS_tgkill, pid, signalThread, number)) : -1;
    if (what.What != Sent::Request) return kill(pid, number);
    sigval value{};
    value.sival_int = 2;
    return sigqueue(pid, number, value);
}

// Whether `signal` waits in process `pid` (for the process or one of its threads); false once the
// process has ended.
bool SignalWaits(pid_t pid, int signal) {
    const std::string base = "/proc/" + std::to_string(pid) + "/task/";
    std::vector<pid_t> threads = OtherThreads(pid);
    threads.push_back(pid);
    for (const pid_t tid : threads) {
        std::ifstream in(base + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((mask >> (signal - 1)) & 1) return true;
        }
    }
    return false;
}

class ToolForcedEnd : public testing::TestWithParam<ForcedEndCase> {};

// The forced end waits for nothing the stuck main thread holds: the process ends with 130 within
// the grace time (a second signal: at once), the temporary folder is removed, the test file left
// on the storage is named with the reason, and "Interrupted." is written once where the output
// takes it.
TEST_P(ToolForcedEnd, EndsWithItsCleanUpWhateverTheRunIsStuckIn) {
    const ForcedEndCase& c = GetParam();
    ForcedEndLeftovers leftovers("kestrin_forced_end.");
    const std::string& folder = leftovers.Folder;
    ASSERT_FALSE(folder.empty());
    { std::ofstream(folder + "/cert_bundle.pem") << "x"; }
    // The event log lies outside the folder the forced end removes.
    const ForcedEndLeftovers logLeftovers("kestrin_forced_end_log.");
    ASSERT_FALSE(logLeftovers.Folder.empty());
    const std::string log = logLeftovers.Folder + "/cvt_event.log";
    const std::string outFile = logLeftovers.Folder + "/stdout.txt";
    const std::string errFile = logLeftovers.Folder + "/stderr.txt";
    { std::ofstream(log, std::ios::binary) << kEarlierRecord; }
    const time_t before = time(nullptr);

    int out[2], err[2], ready[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    if (c.Where == Stuck::InAWriteToAFullOutput) {
        // Filled before the child starts: its first write waits for good.
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        const int flags = fcntl(out[1], F_GETFL);
        ASSERT_EQ(fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
        const std::string filler(4096, '#');
        while (write(out[1], filler.data(), filler.size()) > 0) {
        }
        ASSERT_EQ(fcntl(out[1], F_SETFL, flags), 0);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(c.OneOutput ? out[1] : err[1], STDERR_FILENO);
        if (WritesToFiles(c.Where)) {
            const int file = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0) _exit(98);
            if (c.OneOutput && dup2(file, STDERR_FILENO) < 0) _exit(98);
            if (c.Where == Stuck::WritingWarnings && !c.OneOutput) {
                const int errors = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) _exit(98);
            }
        }
        ForcedEndChild(folder, log, c, ready[1]);
    }
    leftovers.Child = pid;
    close(out[1]);
    close(err[1]);
    ASSERT_TRUE(ChildReady(ready)); // the signal thread runs
    if (c.Where == Stuck::InAWriteToAFullOutput) {
        for (int i = 0; i < 1000 && !WaitsInWriteToStdout(pid); ++i) usleep(10000);
        ASSERT_TRUE(WaitsInWriteToStdout(pid));
    }

    // Found before anything is sent, so that signals sent back to back leave at once.
    const pid_t signalThread = SignalThreadOf(pid);
    ASSERT_GT(signalThread, 0);
    timespec firstSent{};
    for (std::size_t i = 0; i < c.Signals.size(); ++i) {
        if (i > 0 && c.GapMs > 0) {
            // Taken (a bound only a fault reaches), then the gap: the child takes the next one at
            // least that long after this one.
            const int number = SignalNumber(c.Signals[i - 1].What);
            for (int tries = 0; tries < 20000 && SignalWaits(pid, number); ++tries) usleep(1000);
            usleep(static_cast<useconds_t>(c.GapMs) * 1000);
        }
        if (i == 0) clock_gettime(CLOCK_MONOTONIC, &firstSent);
        if (c.Signals[i].ByParent) {
            ASSERT_EQ(Send(pid, c.Signals[i], signalThread), 0);
        } else {
            const pid_t sender = fork();
            ASSERT_GE(sender, 0);
            if (sender == 0) _exit(Send(pid, c.Signals[i], signalThread) == 0 ? 0 : 1);
            int status = 0;
            ASSERT_EQ(waitpid(sender, &status, 0), sender);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    // A hang guard, far past the grace time.
    int status = 0;
    const pid_t ended = WaitForEnd(pid, status, 300, 100000);
    timespec endSeen{};
    clock_gettime(CLOCK_MONOTONIC, &endSeen);
    const long elapsedMs =
        (endSeen.tv_sec - firstSent.tv_sec) * 1000L + (endSeen.tv_nsec - firstSent.tv_nsec) / 1000000L;
    if (ended == 0) {
        kill(pid, SIGKILL); // before its outputs are read to their end
        waitpid(pid, &status, 0);
    }
    leftovers.Child = -1;
    std::string err_text = ReadAll(err[0]);
    close(err[0]);
    if (c.Where == Stuck::WritingWarnings && !c.OneOutput) err_text = TestSupport::ReadFile(errFile);
    std::string out_text;
    if (WritesToFiles(c.Where)) {
        out_text = TestSupport::ReadFile(outFile);
    } else if (c.Where != Stuck::InAWriteToAFullOutput) {
        out_text = ReadAll(out[0]);
    }
    close(out[0]);
    const bool folderLeft = access(folder.c_str(), F_OK) == 0;
    const time_t after = time(nullptr);
    const std::string logText = TestSupport::ReadFile(log);

    ASSERT_NE(ended, 0) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), Tool::kExitInterrupted);
    EXPECT_FALSE(folderLeft);
    if (c.Expected == Ending::GraceTime && c.Signals.front().What != Sent::Request) {
        // Ended by the tool's own grace time from the first signal, not later (a launcher above
        // would end it at 10 s), nor by a signal before it: wide margins for a loaded machine.
        EXPECT_GE(elapsedMs, Tool::kStopGraceMs - 100);
        EXPECT_LT(elapsedMs, 10000);
    }
    const std::string reason =
        c.Expected == Ending::AtOnce ? "the run was interrupted again" : "the run did not stop in time";
    const std::string named = std::string(kTestFileLine) + reason + "\r\n";
    switch (c.Where) {
    case Stuck::InAWriteToAFullOutput:
        // Standard output takes nothing: the line is on standard error and in the event log.
        EXPECT_EQ(err_text, named);
        ExpectLogLines(logText, reason, before, after);
        break;
    case Stuck::InACallThatNeverEnds:
        // Named on standard output before "Interrupted.", on standard error when that is
        // another file, and in the event log. After progress marks the lines start on a line of
        // their own.
        EXPECT_EQ(out_text, (c.AfterMarks ? "...\r\n" : "") + named + "Interrupted.\r\n");
        EXPECT_EQ(err_text, c.OneOutput ? "" : named);
        ExpectLogLines(logText, reason, before, after);
        break;
    case Stuck::WritingProgress:
    case Stuck::WritingLines:
    case Stuck::WritingWarnings: {
        // The forced end's lines are the last on standard output, whatever the run writes on (to
        // either output, also when both are one file), and they start on a line of their own after
        // one line end, the run's or their own.
        const std::string last = named + "Interrupted.\r\n";
        ASSERT_GE(out_text.size(), last.size()) << out_text;
        EXPECT_EQ(out_text.substr(out_text.size() - last.size()), last);
        if (c.Where == Stuck::WritingWarnings && !c.OneOutput) {
            // Standard output had nothing of the run's; standard error is another file: the
            // warnings, then the line on the test file left, last.
            EXPECT_EQ(out_text, last);
            ASSERT_GE(err_text.size(), named.size());
            EXPECT_EQ(err_text.substr(err_text.size() - named.size()), named);
            ExpectLogLines(logText, reason, before, after);
            break;
        }
        std::string written = out_text.substr(0, out_text.size() - last.size());
        const size_t lineEnd = written.size() >= 2 && written.compare(written.size() - 2, 2, "\r\n") == 0 ? 2
                               : !written.empty() && written.back() == '\n'                               ? 1
                                                                                                          : 0;
        EXPECT_GT(lineEnd, 0u) << "the lines start on the marks' line";
        written.resize(written.size() - lineEnd);
        EXPECT_TRUE(written.empty() || (written.back() != '\n' && written.back() != '\r'))
            << "two line ends before the lines: "
            << testing::PrintToString(out_text.substr(out_text.size() > 160 ? out_text.size() - 160 : 0));
        EXPECT_EQ(err_text, c.OneOutput ? "" : named);
        ExpectLogLines(logText, reason, before, after);
        break;
    }
    case Stuck::AfterItsReport:
        // The run deleted the file and said "Interrupted.": the forced end says nothing.
        EXPECT_EQ(out_text, "");
        EXPECT_EQ(err_text, "");
        EXPECT_EQ(logText, kEarlierRecord);
        break;
    }
}

constexpr Sent kParentsCtrlC{Sent::Interrupt, true};
constexpr Sent kOthersCtrlC{Sent::Interrupt, false};
constexpr Sent kParentsRequest{Sent::Request, true};
constexpr Sent kOthersRequest{Sent::Request, false};
constexpr Sent kParentsHangUp{Sent::HangUp, true};
constexpr Sent kOthersHangUp{Sent::HangUp, false};
constexpr Sent kParentsTerm{Sent::Terminate, true};
constexpr Sent kParentsTermToTheSignalThread{Sent::Terminate, true, Sent::SignalThread};
constexpr Sent kCtrlCToTheMainThread{Sent::Interrupt, true, Sent::MainThread};

// A Ctrl+C passed on by the parent expects no repeat: a second one from anybody ends the run at
// once, when it is a new action (not the same signal within a moment, never a hang-up). The
// parent's repeat of a signal that another process sent (to the whole group) is none, however
// late: the grace time still ends the run. The parent's request ends it at once whatever came
// before (also a Ctrl+C that another process sent, which the parent may still repeat, and nothing
// at all); anybody else's request is ignored, whether it comes before the first signal or after
// it. A signal sent to the main thread alone counts as one sent to the process.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolForcedEnd,
    testing::Values(
        ForcedEndCase{
            "FullOutputGraceTime", Stuck::InAWriteToAFullOutput, {kParentsCtrlC}, Ending::GraceTime},
        ForcedEndCase{"FullOutputSecondSignal",
                      Stuck::InAWriteToAFullOutput,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce},
        ForcedEndCase{"FullOutputParentsRequest",
                      Stuck::InAWriteToAFullOutput,
                      {kParentsCtrlC, kParentsRequest},
                      Ending::AtOnce},
        ForcedEndCase{"StuckCallGraceTime", Stuck::InACallThatNeverEnds, {kParentsCtrlC}, Ending::GraceTime},
        ForcedEndCase{"StuckCallAfterProgressMarks",
                      Stuck::InACallThatNeverEnds,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce,
                      false,
                      false,
                      300,
                      true},
        ForcedEndCase{"WritingProgressSecondSignal",
                      Stuck::WritingProgress,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce},
        ForcedEndCase{
            "WritingLinesSecondSignal", Stuck::WritingLines, {kParentsCtrlC, kOthersCtrlC}, Ending::AtOnce},
        ForcedEndCase{"WritingWarningsOneFile",
                      Stuck::WritingWarnings,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce,
                      true},
        ForcedEndCase{
            "WritingWarningsTwoFiles", Stuck::WritingWarnings, {kParentsCtrlC, kOthersCtrlC}, Ending::AtOnce},
        ForcedEndCase{"StuckCallSecondSignal",
                      Stuck::InACallThatNeverEnds,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce},
        ForcedEndCase{"StuckCallOneOutput",
                      Stuck::InACallThatNeverEnds,
                      {kParentsCtrlC, kOthersCtrlC},
                      Ending::AtOnce,
                      true},
        ForcedEndCase{
            "ParentsRequestWhileRunning", Stuck::InACallThatNeverEnds, {kParentsRequest}, Ending::AtOnce},
        ForcedEndCase{"ParentsRequestIgnoredAtStart",
                      Stuck::InACallThatNeverEnds,
                      {kParentsRequest},
                      Ending::AtOnce,
                      false,
                      true},
        ForcedEndCase{"ParentsRequestWhileStopping",
                      Stuck::InACallThatNeverEnds,
                      {kParentsCtrlC, kParentsRequest},
                      Ending::AtOnce},
        ForcedEndCase{"ParentsRequestAfterAGroupSignal",
                      Stuck::InACallThatNeverEnds,
                      {kOthersCtrlC, kParentsRequest},
                      Ending::AtOnce},
        ForcedEndCase{"OthersRequestWhileRunningIgnored",
                      Stuck::InACallThatNeverEnds,
                      {kOthersRequest, kParentsCtrlC},
                      Ending::GraceTime},
        ForcedEndCase{"OthersRequestWhileStoppingIgnored",
                      Stuck::InACallThatNeverEnds,
                      {kParentsCtrlC, kOthersRequest},
                      Ending::GraceTime},
        ForcedEndCase{"AfterTheReport", Stuck::AfterItsReport, {kParentsCtrlC}, Ending::GraceTime},
        ForcedEndCase{"ParentsRepeatOfAGroupSignal",
                      Stuck::InACallThatNeverEnds,
                      {kOthersCtrlC, kParentsCtrlC},
                      Ending::GraceTime},
        ForcedEndCase{"HangUpAgainFromTheSystem",
                      Stuck::InACallThatNeverEnds,
                      {kParentsHangUp, kOthersHangUp},
                      Ending::GraceTime},
        ForcedEndCase{
            "HangUpThenCtrlC", Stuck::InACallThatNeverEnds, {kParentsHangUp, kOthersCtrlC}, Ending::AtOnce},
        ForcedEndCase{"SameSignalTwiceAtOnce",
                      Stuck::InACallThatNeverEnds,
                      {kParentsTerm, kParentsTermToTheSignalThread},
                      Ending::GraceTime,
                      false,
                      false,
                      0},
        ForcedEndCase{"SameSignalPastTheWindow",
                      Stuck::InACallThatNeverEnds,
                      {kParentsTerm, kParentsTermToTheSignalThread},
                      Ending::AtOnce},
        ForcedEndCase{"CtrlCToTheMainThreadAlone",
                      Stuck::InACallThatNeverEnds,
                      {kCtrlCToTheMainThread},
                      Ending::GraceTime},
        ForcedEndCase{"CtrlCToTheMainThreadAloneTwice",
                      Stuck::InACallThatNeverEnds,
                      {kCtrlCToTheMainThread, kCtrlCToTheMainThread},
                      Ending::AtOnce}),
    [](const testing::TestParamInfo<ForcedEndCase>& info) { return info.param.Name; });

// ---- What the forced end appends its line to -------------------------------------------------

// What stands at the event log's name when the forced end appends to it. The logging library
// takes none of these for its log: the forced end, which writes past it, takes none either.
enum class Planted {
    PipeWithAReader, // a named pipe that another process reads: the line would go to it
    OthersFile,      // a file of another user that anybody may write: that user could read it
    LinkToOurFile,   // a symbolic link to a file of ours elsewhere
    Nothing,         // no event log: none is made (with a mode of the forced end's choosing)
};

struct PlantedCase {
    const char* Name;
    Planted What;
};

void PrintTo(const PlantedCase& c, std::ostream* out) { *out << c.Name; }

class ToolForcedEndLog : public testing::TestWithParam<PlantedCase> {};

// The child: a run with the speed test's file on the storage, waiting for the parent's request.
[[noreturn]] void PlantedLogChild(const std::string& log, int ready) {
    Tool::InterruptHandler handler;
    Tool::StopCleanupTestFile testFile(kTestFileLine);
    Tool::SetForcedEndLog(log, kEventLogFlags);
    (void)!write(ready, "r", 1);
    close(ready);
    for (;;) pause();
}

// The line still reaches standard output, the run still ends with 130, and what was planted at
// the event log's name is left as it was.
TEST_P(ToolForcedEndLog, WritesIntoNothingTheLoggingLibraryRefuses) {
    const PlantedCase& c = GetParam();
    if (c.What == Planted::OthersFile && geteuid() != 0)
        GTEST_SKIP() << "making another user's file needs root";
    ForcedEndLeftovers leftovers("kestrin_forced_end_log.");
    const std::string& folder = leftovers.Folder;
    ASSERT_FALSE(folder.empty());
    const std::string log = folder + "/cvt_event.log";
    const std::string target = folder + "/elsewhere.log";
    int reader = -1;
    switch (c.What) {
    case Planted::PipeWithAReader:
        ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
        reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
    case Planted::OthersFile: {
        std::ofstream(log, std::ios::binary) << kEarlierRecord;
    }
        ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(log.c_str(), 0666), 0);
        break;
    case Planted::LinkToOurFile: {
        std::ofstream(target, std::ios::binary) << kEarlierRecord;
    }
        ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
        break;
    case Planted::Nothing: break;
    }

    int out[2], ready[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        PlantedLogChild(log, ready[1]);
    }
    leftovers.Child = pid;
    close(out[1]);
    ASSERT_TRUE(ChildReady(ready));
    ASSERT_EQ(Send(pid, Sent{Sent::Request, true}), 0);
    int status = 0;
    const pid_t ended = WaitForEnd(pid, status, 300, 100000);
    ASSERT_NE(ended, 0) << "the child did not end";
    leftovers.Child = -1;
    const std::string outText = ReadAll(out[0]);
    close(out[0]);
    std::string piped;
    if (reader >= 0) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(reader, buffer, sizeof buffer)) > 0)
            piped.append(buffer, static_cast<std::size_t>(n));
        close(reader);
    }

    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), Tool::kExitInterrupted);
    EXPECT_EQ(outText, std::string(kTestFileLine) + "the run was interrupted again\r\nInterrupted.\r\n");
    struct stat st {};
    switch (c.What) {
    case Planted::PipeWithAReader: EXPECT_EQ(piped, ""); break;
    case Planted::OthersFile: EXPECT_EQ(TestSupport::ReadFile(log), kEarlierRecord); break;
    case Planted::LinkToOurFile: EXPECT_EQ(TestSupport::ReadFile(target), kEarlierRecord); break;
    case Planted::Nothing:
        EXPECT_NE(lstat(log.c_str(), &st), 0) << "made with mode " << std::oct << st.st_mode;
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolForcedEndLog,
                         testing::Values(PlantedCase{"PipeWithAReader", Planted::PipeWithAReader},
                                         PlantedCase{"OthersFile", Planted::OthersFile},
                                         PlantedCase{"LinkToOurFile", Planted::LinkToOurFile},
                                         PlantedCase{"Nothing", Planted::Nothing}),
                         [](const testing::TestParamInfo<PlantedCase>& info) { return info.param.Name; });

// ---- The forced end's watchdog -------------------------------------------------------------------

// A terminal whose reader has stopped: the forced end's poll finds room for some of its lines, the
// write then waits for the rest, which never drains. The watchdog ends the process at the forced
// end's deadline all the same, after the event log has its lines.
TEST(ToolForcedEndWatchdog, EndsTheProcessWhenAWriteToAStalledTerminalBlocks) {
    ForcedEndLeftovers leftovers("kestrin_forced_end_tty.");
    const std::string& folder = leftovers.Folder;
    ASSERT_FALSE(folder.empty());
    const std::string log = folder + "/cvt_event.log";
    { std::ofstream(log, std::ios::binary) << kEarlierRecord; }

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slaveName = ptsname(master);
    const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    // Output taken as it is written (no "\n" to "\r\n"), and the terminal filled to the brim.
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
    const int filler = open(slaveName.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(1024, '#');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    pollfd room{filler, POLLOUT, 0};
    ASSERT_EQ(poll(&room, 1, 0), 0) << "the terminal takes more";
    // The reader takes a little, then stops: the terminal has room again, less than the forced
    // end writes (its test file line is longer than any room a terminal makes at once).
    std::string taken(8192, '\0');
    for (int i = 0; i < 100 && poll(&room, 1, 0) == 0; ++i) {
        ASSERT_GT(read(master, taken.data(), taken.size()), 0);
        usleep(10000);
    }
    ASSERT_EQ(poll(&room, 1, 0), 1) << "no room made";
    close(filler);

    const std::string longLine = std::string(kTestFileLine) + std::string(65536, 'x') + ": ";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        Tool::InterruptHandler handler;
        Tool::StopCleanupTestFile testFile(longLine);
        Tool::SetForcedEndLog(log, kEventLogFlags);
        (void)!write(ready[1], "r", 1);
        close(ready[1]);
        for (;;) pause();
    }
    leftovers.Child = pid;
    close(slave);
    ASSERT_TRUE(ChildReady(ready));
    ASSERT_EQ(Send(pid, Sent{Sent::Request, true}), 0);
    // A hang guard, far past the forced end's bound.
    int status = 0;
    const pid_t ended = WaitForEnd(pid, status, 200, 50000);
    close(master);
    const std::string logText = TestSupport::ReadFile(log);
    ASSERT_NE(ended, 0) << "the child did not end";
    leftovers.Child = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), Tool::kExitInterrupted);
    // The event log, written before the outputs, has the forced end's lines.
    EXPECT_NE(logText.find(" W00000000: " + longLine + "the run was interrupted again\r\n"),
              std::string::npos);
    EXPECT_NE(logText.find(" I00000000: Interrupted.\r\n"), std::string::npos);
}

// ---- A crash ------------------------------------------------------------------------------------

// What the handler set before the tool's (as the storage runtime's report is) saw of a fatal signal.
struct SeenSignal {
    int Signal = 0;
    int Code = 0;
    uintptr_t Address = 0;
};
int g_seenPipe = -1;

void OnSignalBeforeTheTools(int signalNumber, siginfo_t* info, void*) {
    const SeenSignal seen{signalNumber, info->si_code, reinterpret_cast<uintptr_t>(info->si_addr)};
    (void)!write(g_seenPipe, &seen, sizeof seen);
    _exit(0);
}

// What goes wrong in the child.
enum class Fault {
    BadAddress,         // a write to an address nothing is mapped at
    PastTheFile,        // a read of a mapped file's page past its end
    DivisionByZero,     // an integer division by zero
    Trap,               // an undefined instruction
    Sent,               // no fault: a SIGSEGV sent by kill
    MemoryFailureAhead, // a SIGBUS the kernel sends for memory that failed before any use of it
                        // (BUS_MCEERR_AO): no instruction raises it again
};

// An address the reported memory failure names.
constexpr uintptr_t kFailedPage = 0x5000;

// Sends this thread `signalNumber` with the kernel's kind of fault `code` at `address`, as the
// kernel's memory failure handling sends it (a thread may queue any kind of signal to itself).
bool SendOwnThread(int signalNumber, int code, uintptr_t address) {
    siginfo_t info{};
    info.si_signo = signalNumber;
    info.si_code = code;
    info.si_addr = reinterpret_cast<void*>(address);
    return syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), signalNumber, &info) == 0;
}

constexpr uintptr_t kBadAddress = 0x1234;

// Where the quotient goes: an effect the optimiser must keep, so the division is made (an unused
// quotient is removed at -O2, and with it the fault).
volatile int g_quotient = 0;

// Not inlined, and both operands read as it runs: known only then, they leave the optimiser no
// way around the division (with a dividend of 1 known, GCC picks the quotient by comparisons).
__attribute__((noinline, no_sanitize("undefined"))) void Divide(const volatile int& dividend,
                                                                const volatile int& divisor) {
    g_quotient = dividend / divisor;
}

// The child: a handler of its own for the fatal signals, then the tool's crash handler over it (a
// run's temporary folder registered), then the fault. Writes the address it faults at (0 where it
// is not known beforehand) to `seen`, then what its handler saw.
[[noreturn]] void CrashChild(const std::string& folder, const std::string& empty, Fault what, int seen) {
    g_seenPipe = seen;
    struct sigaction before {};
    before.sa_sigaction = OnSignalBeforeTheTools;
    before.sa_flags = SA_SIGINFO;
    sigemptyset(&before.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        if (sigaction(signalNumber, &before, nullptr) != 0) _exit(90);
    const Tool::StopCleanupFolder registered(folder);
    uintptr_t at = 0;
    volatile char* page = nullptr;
    if (what == Fault::BadAddress) at = kBadAddress;
    if (what == Fault::MemoryFailureAhead) at = kFailedPage;
    if (what == Fault::PastTheFile) {
        const int file = open(empty.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        void* mapped = file >= 0 ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0) : MAP_FAILED;
        if (mapped == MAP_FAILED) _exit(91);
        page = static_cast<volatile char*>(mapped);
        at = reinterpret_cast<uintptr_t>(mapped);
    }
    if (write(seen, &at, sizeof at) != static_cast<ssize_t>(sizeof at)) _exit(92);
    volatile int zero = 0;
    volatile int one = 1;
    switch (what) {
    case Fault::BadAddress: *reinterpret_cast<volatile char*>(kBadAddress) = 1; break;
    case Fault::PastTheFile: (void)page[0]; break;
    case Fault::DivisionByZero: Divide(one, zero); break;
    case Fault::Trap: __builtin_trap();
    case Fault::Sent: kill(getpid(), SIGSEGV); break;
    case Fault::MemoryFailureAhead:
        if (!SendOwnThread(SIGBUS, BUS_MCEERR_AO, kFailedPage)) _exit(94);
        break;
    }
    _exit(93); // the signal did not end the child
}

// A run's temporary folder, a bundle in it, in a folder of the test's own, and the child that
// crashes with it registered: the child is killed and the folders removed whatever the test's end.
struct CrashRun {
    ForcedEndLeftovers Leftovers{"kestrin-crash-"};
    const std::string Folder = Leftovers.Folder + "/run";
};

// Makes the run's folder and forks the child, which runs `child` (it ends the child; a return is
// exit 93); the child is noted in the run's leftovers.
void ForkCrashChild(CrashRun& run, const std::function<void()>& child) {
    ASSERT_FALSE(run.Leftovers.Folder.empty());
    ASSERT_EQ(mkdir(run.Folder.c_str(), 0700), 0);
    {
        std::ofstream bundle(run.Folder + "/cert_bundle.pem");
        bundle << "a bundle";
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        child();
        _exit(93);
    }
    run.Leftovers.Child = pid;
}

// Waits for the run's child to end (a hang guard) and answers how it ended in `status`.
void WaitForCrashChild(CrashRun& run, int& status) {
    ASSERT_EQ(WaitForEnd(run.Leftovers.Child, status, 300, 100000), run.Leftovers.Child)
        << "the child did not end";
    run.Leftovers.Child = -1;
}

struct CrashCase {
    const char* Name;
    Fault What;
    int Signal;
    int Code; // what the handler before the tool's sees: the kernel's kind of fault, or for a sent
              // signal any code of a sender (0 or below)
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.Name; }

class ToolCrash : public ::testing::TestWithParam<CrashCase> {};

// A fault of the processor reaches the handler the tool's was set over with the kernel's own
// information (its kind, its address), as when it happens again with that handler in place; a
// signal sent by a process still reaches it; the run's temporary folder is gone either way.
TEST_P(ToolCrash, TheHandlerBeforeSeesTheFaultAndTheFolderGoes) {
    const CrashCase& c = GetParam();
    CrashRun run;
    int seen[2];
    ASSERT_EQ(pipe2(seen, O_CLOEXEC), 0);
    ForkCrashChild(run, [&] {
        close(seen[0]);
        CrashChild(run.Folder, run.Leftovers.Folder + "/empty", c.What, seen[1]);
    });
    close(seen[1]);
    uintptr_t at = 0;
    SeenSignal got;
    const bool forked = run.Leftovers.Child > 0;
    const bool toldAt = forked && read(seen[0], &at, sizeof at) == static_cast<ssize_t>(sizeof at);
    const bool toldSeen = forked && read(seen[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
    close(seen[0]);
    ASSERT_TRUE(forked);
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(WaitForCrashChild(run, status));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(toldAt);
    ASSERT_TRUE(toldSeen);
    EXPECT_EQ(got.Signal, c.Signal);
    if (c.What == Fault::Sent) {
        EXPECT_LE(got.Code, 0);
    } else {
        EXPECT_EQ(got.Code, c.Code);
    }
    if (at != 0) {
        EXPECT_EQ(got.Address, at);
    }
    EXPECT_FALSE(std::filesystem::exists(run.Folder));
}

const CrashCase kCrashCases[] = {
    {"BadAddress", Fault::BadAddress, SIGSEGV, SEGV_MAPERR},
    {"PastTheFile", Fault::PastTheFile, SIGBUS, BUS_ADRERR},
#if defined(__x86_64__) || defined(__i386__)
    // Elsewhere a division by zero need not fault, and a trap may be another signal.
    {"DivisionByZero", Fault::DivisionByZero, SIGFPE, FPE_INTDIV},
    {"Trap", Fault::Trap, SIGILL, ILL_ILLOPN},
#endif
    {"Sent", Fault::Sent, SIGSEGV, 0},
    {"MemoryFailureAhead", Fault::MemoryFailureAhead, SIGBUS, BUS_MCEERR_AO},
};

INSTANTIATE_TEST_SUITE_P(Faults, ToolCrash, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                             return std::string(info.param.Name);
                         });

// Calls itself until the stack of the calling thread is used up (a frame of a page at least, which
// the optimiser keeps: each is written and read back).
volatile bool g_recurse = true;
__attribute__((noinline)) int UseUpTheStack(int depth) {
    volatile char frame[4096];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return (g_recurse ? UseUpTheStack(depth + 1) : 0) + frame[depth % sizeof frame];
}

void UseUpTheStackOf(void*) { (void)UseUpTheStack(0); }

// Whether a child the tool's crash handler handed a fault on to ended by it: by the signal itself,
// or where a sanitizer's handler stood before the tool's, by that handler's report (AddressSanitizer
// ends with its abort, ThreadSanitizer with its exit code, 66 unless set otherwise).
#if defined(__SANITIZE_THREAD__)
#define KESTRIN_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRIN_TEST_TSAN 1
#endif
#endif
bool EndedByTheFault(int status, int signal) {
#if defined(__SANITIZE_ADDRESS__)
    (void)signal;
    return WIFSIGNALED(status);
#elif defined(KESTRIN_TEST_TSAN)
    return (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 66);
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
#endif
}

// A stack overflow of a thread the tool started (not the main thread, which the storage runtime
// gives an alternate signal stack): the crash handler runs on that thread's own alternate stack,
// and the run's folder and the logging control endpoint are gone; the process then ends by the
// fault, as without a handler.
TEST(ToolCrashOnAThread, AStackOverflowOfAStartedThreadLeavesNothing) {
    CrashRun run;
    const std::string controlFolder = Logging::ControlFolder();
    ASSERT_FALSE(controlFolder.empty());
    ASSERT_NO_FATAL_FAILURE(ForkCrashChild(run, [&] {
        const rlimit noCore{0, 0};
        if (setrlimit(RLIMIT_CORE, &noCore) != 0) _exit(90);
        // The process's endpoint, as the logging library binds it.
        { std::ofstream(Logging::MakePipeName(static_cast<uint32_t>(getpid()))) << "endpoint"; }
        const Tool::StopCleanupFolder registered(run.Folder);
        Platform::ThreadHandle thread = 0;
        if (Platform::StartJoinableThread(&UseUpTheStackOf, nullptr, thread) != 0) _exit(91);
        Platform::JoinThread(thread);
        // A return: the overflow did not end the child.
    }));
    const std::string endpoint = Logging::MakePipeName(static_cast<uint32_t>(run.Leftovers.Child));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(WaitForCrashChild(run, status));
    EXPECT_TRUE(EndedByTheFault(status, SIGSEGV)) << status;
    EXPECT_FALSE(std::filesystem::exists(run.Folder));
    EXPECT_FALSE(std::filesystem::exists(endpoint));
    std::filesystem::remove(endpoint);
    rmdir(controlFolder.c_str());
}

// The run's folder swapped for a link to another folder after it was registered: neither a crash
// nor a forced end removes anything through the link; what it points to keeps its file.
TEST(ToolCrashOnAThread, AFolderSwappedForALinkKeepsWhatTheLinkPointsTo) {
    for (const bool crash : {true, false}) {
        SCOPED_TRACE(crash ? "a crash" : "a forced end");
        CrashRun run;
        const std::string target = run.Leftovers.Folder + "/elsewhere";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        { std::ofstream(target + "/kept") << "kept"; }
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_NO_FATAL_FAILURE(ForkCrashChild(run, [&] {
            close(ready[0]);
            const rlimit noCore{0, 0};
            if (setrlimit(RLIMIT_CORE, &noCore) != 0) _exit(90);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(90);
            Tool::InterruptHandler handler;
            const Tool::StopCleanupFolder registered(run.Folder);
            if (rename(run.Folder.c_str(), (run.Folder + ".moved").c_str()) != 0) _exit(91);
            if (symlink(target.c_str(), run.Folder.c_str()) != 0) _exit(91);
            if (crash) *reinterpret_cast<volatile char*>(kBadAddress) = 1;
            (void)!write(ready[1], "r", 1);
            pause();
        }));
        close(ready[1]);
        if (!crash) {
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            // The launcher's request to end at once: the forced end.
            ASSERT_EQ(kill(run.Leftovers.Child, Platform::ImmediateEndRequestSignal()), 0);
        }
        close(ready[0]);
        int status = 0;
        ASSERT_NO_FATAL_FAILURE(WaitForCrashChild(run, status));
        if (crash) {
            EXPECT_TRUE(EndedByTheFault(status, SIGSEGV)) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == Tool::kExitInterrupted) << status;
        }
        EXPECT_TRUE(std::filesystem::exists(target + "/kept"));
        EXPECT_TRUE(std::filesystem::is_symlink(run.Folder));
    }
}

// A memory failure reported ahead of any use, with nothing handling SIGBUS before the tool: the
// process ends by SIGBUS (the default action) instead of running on without its temporary folder.
TEST(ToolCrashDefault, AMemoryFailureReportedAheadEndsTheProcess) {
    CrashRun run;
    ASSERT_NO_FATAL_FAILURE(ForkCrashChild(run, [&] {
        // No core file of the child's end; the default action for SIGBUS, whatever a sanitizer set.
        const rlimit noCore{0, 0};
        if (setrlimit(RLIMIT_CORE, &noCore) != 0) _exit(90);
        if (signal(SIGBUS, SIG_DFL) == SIG_ERR) _exit(90);
        const Tool::StopCleanupFolder registered(run.Folder);
        if (!SendOwnThread(SIGBUS, BUS_MCEERR_AO, kFailedPage)) _exit(94);
        // A return: the signal did not end the child.
    }));
    int status = 0;
    ASSERT_NO_FATAL_FAILURE(WaitForCrashChild(run, status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
    EXPECT_FALSE(std::filesystem::exists(run.Folder));
}

} // namespace
