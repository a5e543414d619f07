// What a forked child finds of its parent's logging, at the worst moment: a lock another thread
// of the parent held (the statistics' while it counted a record, the rename lock while the
// compression thread reports into an output whose write never ends), the preallocated records
// the parent's threads were building, the worker's descriptors, and a plain log-scope file the
// parent compresses and removes while the child still writes to it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/channel_config.h"
#include "logging/file_io.h"
#include "logging/log_record.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "logging/standard_services.h"
#include "logging/txt_writer.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Exists;
using LoggingTest::ReadFile;
using LoggingTest::StuckOutput;
using LoggingTest::Zcat;

void Print(const char* channel, int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprint(channel, level, nullptr, format, args);
    va_end(args);
}

// Waits for the child `pid` for `seconds` at most (then kills it); its exit code, or -1 when it
// did not end normally in time.
int Reap(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks on a thread of its own and answers the child's pid once fork() returned in the parent,
// or -1 when it had not within `seconds` (the thread is then left to the process). The child
// runs `child` and leaves with its answer.
pid_t ForkWithin(int seconds, int (*child)()) {
    auto forked = std::make_shared<std::atomic<pid_t>>(-2);
    // No flush of the standard streams first: a thread may be stuck inside a write to one of them.
    std::thread forker([forked, child] {
        const pid_t pid = ::fork();
        if (pid == 0) _exit(child());
        forked->store(pid);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (forked->load() == -2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (forked->load() == -2) {
        forker.detach();
        return -1;
    }
    forker.join();
    return forked->load();
}

// Whether a thread of this process is inside write(2) on `fd` right now.
bool ThreadWritingTo(int fd) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        std::string first;
        if (in >> number >> first && number == SYS_write && std::strtol(first.c_str(), nullptr, 16) == fd)
            found = true;
    }
    ::closedir(tasks);
    return found;
}

// Standard output and error become a pipe nobody reads, full: a write to either never ends. The
// "panic" channel becomes a console writing there (the process leaves with 3 when it cannot).
void PanicIntoAFullPipe() {
    int pipe[2];
    if (::pipe(pipe) != 0) _exit(2);
    ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    const std::string block(65536, 'b');
    while (::write(pipe[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(pipe[1], F_SETFL, 0);
    ::dup2(pipe[1], STDOUT_FILENO);
    ::dup2(pipe[1], STDERR_FILENO);
    ConsoleConfig console;
    console.level = DEBUG_TRACE;
    if (LoggingManager::Instance().TuneChannel(kPanicChannel, console) != 0) _exit(3);
}

ssize_t NoSpace(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

class ForkChild : public LoggingTest::ForkFixture {
protected:
    // A log-scope channel's configuration: "app.N.log" in the test's folder, without line ends.
    LogScopeConfig Scope(uint32_t compress, uint32_t maxSize = 1 << 20) const {
        LogScopeConfig scope;
        scope.folder = dir_.Path();
        scope.prefix = "app";
        scope.compress = compress;
        scope.maxSize = maxSize;
        scope.maxFiles = 3;
        scope.flags = OF_NOLF;
        scope.level = DEBUG_TRACE;
        return scope;
    }
};

// The compression thread reports a failed rename (a plain generation left from before, whose
// ".gz" name a folder takes) through a "panic" console whose standard error is a full pipe nobody
// reads: the report's write never ends. A fork of the process goes on all the same, after the
// second it waits for an output, and the child lives.
TEST_F(ForkChild, ACompressionReportThatNeverEndsDoesNotHoldAFork) {
    const LoggingTest::ChildResult result = LoggingTest::RunInChild(
        [&] {
            PanicIntoAFullPipe();
            LoggingTest::WriteFile(dir_.File("app.1.log"), "a generation not compressed yet\n");
            if (::mkdir(dir_.File("app.1.log.gz").c_str(), 0700) != 0) _exit(4);
            LoggingTest::WriteFile(dir_.File("app.1.log.gz/taken"), "a folder in the way");
            // Opened, the channel compresses generation 1, which cannot take its name.
            if (Manager().TuneChannel("c", Scope(2)) != 0) _exit(5);
            if (!LoggingTest::Eventually([] { return ThreadWritingTo(STDERR_FILENO); })) _exit(6);
            const pid_t pid = ForkWithin(20, [] { return 0; });
            if (pid < 0) _exit(7);
            if (Reap(pid, 20) != 0) _exit(8);
            _exit(0);
        },
        40);
    EXPECT_EQ(result.exitCode, 0) << "7: the fork waited for the report's write";
}

// The log-scope writer thread reports a failed write (a full disk) through a "panic" console
// whose standard error is a full pipe nobody reads: the report's write never ends, inside the
// writer's turn. A fork goes on all the same; the child writes its own records to the channel
// it inherited, which the writer was serving, and none of those the writer had taken, and closes
// it.
TEST_F(ForkChild, AWriterReportThatNeverEndsDoesNotHoldAFork) {
    const LoggingTest::ChildResult result = LoggingTest::RunInChild(
        [&] {
            PanicIntoAFullPipe();
            if (Manager().TuneChannel("c", Scope(0)) != 0) _exit(5);
            FileIo::SetAppendFunctionForTesting(&NoSpace);
            // Enough to wake the writer, which fails to write it.
            const std::string record(1000, 'r');
            for (int i = 0; i < 40; ++i) log_write_raw("c", INFORMATION, record.data(), record.size());
            if (!LoggingTest::Eventually([] { return ThreadWritingTo(STDERR_FILENO); })) _exit(6);
            const pid_t pid = ForkWithin(20, [] {
                ::alarm(20);
                // With space again, the child's records go into the file it inherited.
                FileIo::SetAppendFunctionForTesting(nullptr);
                log_write_raw("c", CRITICAL_ERROR, "child 1\n", 8);
                log_write_raw("c", CRITICAL_ERROR, "child 2\n", 8);
                return LoggingManager::Instance().RemoveChannel("c") == 0 ? 0 : 3;
            });
            if (pid < 0) _exit(7);
            if (Reap(pid, 25) != 0) _exit(8);
            // Not one of the parent's records the writer had taken when it got stuck.
            if (ReadFile(dir_.File("app.0.log")) != "child 1\nchild 2\n") _exit(9);
            _exit(0);
        },
        50);
    EXPECT_EQ(result.exitCode, 0)
        << "7: the fork waited for the writer's report, 8: the child failed or hung, "
           "9: the child wrote what the parent's writer had taken";
}

// A record that another thread counts under the statistics' lock at the fork: the child counts
// its own records (and reads the statistics) all the same. Eight threads count records of a name
// without a channel, each taking that lock, while forty children are forked.
TEST_F(ForkChild, AChildCountsRecordsWhileTheParentsThreadsCountTheirs) {
    constexpr int kThreads = 8;
    constexpr int kChildren = 40;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) Print("nowhere", INFORMATION, "counted");
        });
    }
    std::vector<int> codes;
    for (int i = 0; i < kChildren; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(10); // a child that inherited the lock held ends here
            Print("nowhere", INFORMATION, "child");
            const std::map<std::string, int32_t> statistics = Manager().GetStatistics();
            _exit(statistics.count("nowhere") == 1 ? 0 : 3);
        }
        if (pid < 0) break;
        codes.push_back(Reap(pid, 30));
        if (codes.back() != 0) break;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(codes.size(), static_cast<size_t>(kChildren))
        << "child " << codes.size() - 1 << " hung or failed";
}

// Where the probe output last saw a record: the address of the record it was given.
std::atomic<const void*> g_probed{nullptr};

// An output that keeps the address of every record it writes (made in place of the file-folder
// kind by the services below).
class AddressProbe : public BaseBackend<FileFolderConfig> {
public:
    AddressProbe() : BaseBackend<FileFolderConfig>(0) {}
    uint32_t Open(const char*) override { return LOGGING_RC_NOERROR; }
    void RegisterProperties() override {}
    void Write(LogRecord& record) override { g_probed.store(&record); }
};

// The standard services, but a probe for the file-folder kind.
class ProbeServices : public ManagerServices {
public:
    bool StartWorker(ChannelControl& manager, bool controlPipe, bool listener) override {
        return Standard().StartWorker(manager, controlPipe, listener);
    }
    void SignalWorkerExit(ChannelControl& manager) override { Standard().SignalWorkerExit(manager); }
    void JoinWorker(ChannelControl& manager) override { Standard().JoinWorker(manager); }
    void StopBackgroundWork() override { Standard().StopBackgroundWork(); }
    void RunCommands(ChannelControl& manager, const std::string& commands) override {
        Standard().RunCommands(manager, commands);
    }
    bool Redirect(LogRecord& record) override { return Standard().Redirect(record); }
    std::unique_ptr<Backend> MakeBackend(ChannelControl& manager, uint32_t type, const std::string& logFolder,
                                         uint16_t minPort, uint16_t maxPort) override {
        if (type == LOG_TYPE_FILEFOLDER) return std::make_unique<AddressProbe>();
        return Standard().MakeBackend(manager, type, logFolder, minPort, maxPort);
    }

private:
    static StandardServices& Standard() { return StandardServices::Instance(); }
};

// A thread of the parent is building a critical record in the preallocated storage at the fork
// (its output's write never ends): in the child, that storage is free again, and the child's
// own critical record is built there rather than on its stack.
TEST_F(ForkChild, AChildFreesThePreallocatedRecordsOfTheParentsThreads) {
    ProbeServices services;
    Manager().SetServices(&services);
    FileFolderConfig probe;
    probe.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("probe", probe), 0u);
    Print("probe", CRITICAL_ERROR, "in the parent");
    const void* preallocated = g_probed.load();
    ASSERT_NE(preallocated, nullptr);
    StuckOutput stuck;
    ASSERT_EQ(stuck.TuneAs("stuck"), 0u);
    std::thread writer([] { Print("stuck", CRITICAL_ERROR, "never ends"); });
    ASSERT_TRUE(LoggingTest::Eventually([&] { return stuck.entered.load(); }));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        g_probed.store(nullptr);
        Print("probe", CRITICAL_ERROR, "in the child");
        _exit(g_probed.load() == preallocated ? 0 : 3);
    }
    stuck.release.store(true);
    writer.join();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid, 30), 0) << "3: the child's critical record was not built in the preallocated storage";
    // The parent's storage is free again too.
    g_probed.store(nullptr);
    Print("probe", CRITICAL_ERROR, "in the parent again");
    EXPECT_EQ(g_probed.load(), preallocated);
    ASSERT_EQ(Manager().RemoveChannel("probe"), 0u);
    Manager().SetServices(&StandardServices::Instance());
}

class ForkChildWithSockets : public LoggingTest::ForkFixture {
protected:
    bool Sockets() const override { return true; }
};

// The socket inode of every entry of /proc/net/<table> whose line `matches`.
std::set<std::string> SocketInodes(const std::string& table,
                                   const std::function<bool(const std::string&)>& matches,
                                   size_t inodeField) {
    std::set<std::string> inodes;
    std::istringstream lines(ReadFile("/proc/net/" + table));
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        if (!matches(line)) continue;
        std::istringstream fields(line);
        std::string field;
        for (size_t i = 0; i <= inodeField && fields >> field; ++i) {
            if (i == inodeField) inodes.insert(field);
        }
    }
    return inodes;
}

// The descriptors of this process that name one of `inodes` ("socket:[N]"), or an eventfd.
std::set<int> Descriptors(const std::set<std::string>& inodes, bool eventfds) {
    std::set<int> found;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return found;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string link = target;
        const bool socket =
            link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)) != 0;
        if (socket || (eventfds && link == "anon_inode:[eventfd]")) found.insert(std::atoi(entry->d_name));
    }
    ::closedir(fds);
    return found;
}

// The worker's descriptors (its internal socket, the listener, the control endpoint and its stop
// event) are the parent's: a forked child closes its copies of them at once, and the parent's
// worker goes on serving.
TEST_F(ForkChildWithSockets, AChildClosesItsCopiesOfTheWorkersDescriptors) {
    StandardServices& services = StandardServices::Instance();
    const uint16_t ports[] = {services.InternalPort(), services.ListenerPort()};
    const std::string control = services.ControlPath();
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
    ASSERT_FALSE(control.empty());
    std::set<std::string> inodes = SocketInodes(
        "udp",
        [&](const std::string& line) {
            std::istringstream fields(line);
            std::string number, local;
            fields >> number >> local;
            for (const uint16_t port : ports) {
                char suffix[8];
                std::snprintf(suffix, sizeof suffix, ":%04X", port);
                if (local.ends_with(suffix)) return true;
            }
            return false;
        },
        9);
    const std::set<std::string> unixInodes = SocketInodes(
        "unix",
        [&](const std::string& line) {
            return line.size() > control.size() && line.ends_with(" " + control);
        },
        6);
    ASSERT_EQ(inodes.size(), 2u);
    ASSERT_EQ(unixInodes.size(), 1u);
    inodes.insert(unixInodes.begin(), unixInodes.end());
    const std::set<int> sockets = Descriptors(inodes, false);
    ASSERT_EQ(sockets.size(), 3u);
    const std::set<int> eventfds = Descriptors({}, true);
    ASSERT_FALSE(eventfds.empty());

    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // What the child still has open of them; the stop event is one of the parent's eventfds.
        int left = 0;
        for (const int fd : sockets) left += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        const size_t eventfdsLeft = Descriptors({}, true).size();
        _exit(left != 0 ? 3 : eventfdsLeft >= eventfds.size() ? 4 : 0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid, 30), 0) << "3: a socket of the worker is open in the child, 4: its stop event";
    // The parent's own stay open, its worker with them.
    EXPECT_EQ(services.ControlPath(), control);
    EXPECT_EQ(Descriptors(inodes, false), sockets);
}

// A forked child writes to the plain log-scope file it inherited; the parent meanwhile rotates
// it, compresses it and removes it. The child's records written before are in the compressed
// generation; those it writes after are not written into a removed file but counted and
// reported when its channel closes.
TEST_F(ForkChild, AChildsRecordsToACompressedGenerationReachItOrAreReported) {
    ASSERT_EQ(Manager().TuneChannel("c", Scope(2, 1000)), 0u);
    log_write_raw("c", CRITICAL_ERROR, "parent before\n", 14);
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        LoggingTest::ClearCaptures();
        log_write_raw("c", CRITICAL_ERROR, "child before\n", 13);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) _exit(2);
        for (int i = 0; i < 3; ++i) log_write_raw("c", CRITICAL_ERROR, "child after\n", 12);
        if (Manager().RemoveChannel("c") != 0) _exit(3);
        LoggingTest::WriteFile(dir_.File("child.report"), LoggingTest::DebugOutput());
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Past the size: file 0 becomes generation 1, is compressed and its plain file removed.
    const std::string record = std::string(1100, 'p') + "\n";
    log_write_raw("c", CRITICAL_ERROR, record.data(), record.size());
    TxtWriter::WaitForCompression();
    EXPECT_TRUE(Exists(dir_.File("app.1.log.gz")));
    EXPECT_FALSE(Exists(dir_.File("app.1.log")));
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    EXPECT_EQ(Reap(pid, 40), 0);
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
    const std::string generation = Zcat(dir_.File("app.1.log.gz"));
    EXPECT_EQ(generation, "parent before\nchild before\n" + record + "rc=0\n");
    const std::string report = ReadFile(dir_.File("child.report"));
    EXPECT_NE(report.find("LogScope(c): 3 records (36 bytes) of a forked process dropped"), std::string::npos)
        << report;
}

// Whether /proc/locks shows a lock waiting on the file of inode `inode`.
bool ALockWaitsOn(ino_t inode) {
    const std::string mark = ":" + std::to_string(inode) + " ";
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos) return true;
    }
    return false;
}

// A forked child's writer appends to the plain file it inherited only under its append lock:
// while the parent's compression holds the file (here the parent takes the lock the compression
// takes before its last copy), the child's record waits, and it is appended once the lock goes.
TEST_F(ForkChild, AChildsAppendWaitsWhileTheParentHoldsTheCompressionsLock) {
    ASSERT_EQ(Manager().TuneChannel("c", Scope(2)), 0u);
    log_write_raw("c", CRITICAL_ERROR, "parent\n", 7);
    const std::string path = dir_.File("app.0.log");
    struct stat plain {};
    ASSERT_EQ(::stat(path.c_str(), &plain), 0);
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(held, -1);
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(30);
        log_write_raw("c", CRITICAL_ERROR, "child\n", 6);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // The child's append lock waits on the file, or the child has ended without it.
    int status = 0;
    pid_t ended = 0;
    ASSERT_TRUE(LoggingTest::Eventually([&] {
        if (ALockWaitsOn(plain.st_ino)) return true;
        ended = ::waitpid(pid, &status, WNOHANG);
        return ended != 0;
    }));
    EXPECT_EQ(ended, 0) << "the child appended without waiting for the compression's lock";
    EXPECT_EQ(ReadFile(path), "parent\n");
    whole.l_type = F_UNLCK;
    EXPECT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
    ::close(held);
    if (ended == 0) {
        EXPECT_EQ(Reap(pid, 40), 0);
    }
    EXPECT_EQ(ReadFile(path), "parent\nchild\n");
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
}

} // namespace

namespace {

// Channel "c" compressed at 1000 bytes with its first record written, and file 0 opened for
// appending under a lock of its own description, as a forked child holds it while it appends.
class HeldAppendLock : public LoggingTest::LogScopeFixture {
protected:
    void LockFileZero() {
        ASSERT_EQ(Tune("c", 2, 1000, 3), 0u);
        log_write_raw("c", CRITICAL_ERROR, "first\n", 6);
        fd_ = ::open(File("app.0.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_NE(fd_, -1);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd_, F_OFD_SETLK, &whole), 0);
    }
    void Unlock() {
        struct flock whole {};
        whole.l_type = F_UNLCK;
        whole.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &whole), 0);
    }
    void TearDown() override {
        if (fd_ != -1) ::close(fd_);
        LoggingTest::LogScopeFixture::TearDown();
    }
    int fd_ = -1;
};

class ChildAppend : public HeldAppendLock {};

// A forked child appends to the plain file it inherited under a lock of its own description
// (as TxtWriter does in a child); here the test appends so, to generation 1 that the channel's
// compression is copying. The compression waits for the append and copies it before the plain
// file goes, however long the append holds it.
TEST_F(ChildAppend, TheCompressionCopiesAnAppendItWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(LockFileZero());
    // Past the size: file 0 becomes generation 1 and is compressed.
    const std::string record = std::string(1100, 'p') + "\n";
    log_write_raw("c", CRITICAL_ERROR, record.data(), record.size());
    // Given the time to finish (it must not: the plain file stays while the append holds it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (Exists(File("app.1.log")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Exists(File("app.1.log")));
    EXPECT_EQ(::write(fd_, "late\n", 5), 5);
    Unlock();
    ::close(fd_);
    fd_ = -1;
    TxtWriter::WaitForCompression();
    EXPECT_FALSE(Exists(File("app.1.log")));
    EXPECT_EQ(Zcat(File("app.1.log.gz")), "first\n" + record + "late\nrc=0\n");
}

} // namespace

namespace {

class HeldAppend : public HeldAppendLock {};

// A child stopped (or stalled in its write) while it holds the append lock on the generation the
// compression copies: stopping the compression, as a shutdown does, does not wait for the child;
// the plain file stays with every byte, to be compressed at the next start, and no copy is left.
TEST_F(HeldAppend, StoppingTheCompressionDoesNotWaitForAChildHoldingItsAppendLock) {
    ASSERT_NO_FATAL_FAILURE(LockFileZero());
    const std::string record = std::string(1100, 'p') + "\n";
    log_write_raw("c", CRITICAL_ERROR, record.data(), record.size());
    EXPECT_EQ(::write(fd_, "late\n", 5), 5);
    // The compression has copied what it could and waits for the lock: its copy exists, and a
    // lock waiting on the file shows (or a while has passed, for a compression that does not
    // block in the kernel).
    struct stat plain {};
    ASSERT_EQ(::stat(File("app.1.log").c_str(), &plain), 0);
    const std::string inode = ":" + std::to_string(plain.st_ino) + " ";
    const auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (bool blocked = false; !blocked && std::chrono::steady_clock::now() < waited;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!Exists(File("app.1.log.gz.tmp"))) continue;
        std::istringstream locks(ReadFile("/proc/locks"));
        for (std::string line; !blocked && std::getline(locks, line);)
            blocked = line.find("->") != std::string::npos && line.find(inode) != std::string::npos;
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&stopped] {
        TxtWriter::StopCompression();
        stopped = true;
    });
    // Generous: a stop that waits for the lock never comes while it is held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(stopped.load()) << "the compression's stop waited for the child's append lock";
    Unlock();
    ::close(fd_);
    fd_ = -1;
    stopper.join();
    EXPECT_EQ(ReadFile(File("app.1.log")), "first\n" + record + "late\n");
    EXPECT_FALSE(Exists(File("app.1.log.gz")));
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
}

} // namespace
