// A log that cannot be written (a full disk): a flush returns and the failure is reported, the
// records wait in the channel's queue and are written once, in order, when there is space again;
// what cannot wait is reported lost, in the log too. For the gzip and the plain log-scope writers
// and the file channel, with the disk filled by an injected write and by a small file system.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging/channel_config.h"
#include "logging/file_io.h"
#include "logging/gz_writer.h"
#include "logging/log_scope_backend.h"
#include "logging/self_trace.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::ReadFile;
using LoggingTest::Zcat;

// The disk fills after g_room more bytes; g_writes counts the calls. The writer thread writes
// while the test sets them.
std::atomic<ssize_t> g_room{0};
std::atomic<int> g_writes{0};

ssize_t Room(size_t size) {
    ++g_writes;
    const ssize_t room = g_room.load();
    if (room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<ssize_t>(std::min<size_t>(size, static_cast<size_t>(room)));
}

ssize_t FillingPwrite(int fd, const void* data, size_t size, off_t offset) {
    const ssize_t n = Room(size);
    if (n < 0) return n;
    const ssize_t done = ::pwrite(fd, data, static_cast<size_t>(n), offset);
    if (done > 0) g_room -= done;
    return done;
}

// Lets g_whole more writes through whole; the disk is full from the next one on.
std::atomic<int> g_whole{0};
ssize_t FullAfterWholeWrites(int fd, const void* data, size_t size, off_t offset) {
    ++g_writes;
    if (g_whole <= 0) {
        errno = ENOSPC;
        return -1;
    }
    --g_whole;
    return ::pwrite(fd, data, size, offset);
}

// A disk that takes nothing and says so with a count of 0. After 1000 such calls in a row it fails
// outright, so that a writer that would retry for good is caught by the count instead.
std::atomic<int> g_zeroWrites{0};
ssize_t ZeroWrite() {
    if (++g_zeroWrites > 1000) {
        errno = ENOSPC;
        return -1;
    }
    return 0;
}
ssize_t ZeroPwrite(int, const void*, size_t, off_t) { return ZeroWrite(); }
ssize_t ZeroAppend(int, const void*, size_t) { return ZeroWrite(); }

ssize_t FillingAppend(int fd, const void* data, size_t size) {
    const ssize_t n = Room(size);
    if (n < 0) return n;
    const ssize_t done = ::write(fd, data, static_cast<size_t>(n));
    if (done > 0) g_room -= done;
    return done;
}

std::string Line(size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

// Writes `count` records of `size` bytes of text that deflate cannot make much smaller to the
// channel "c" (information, so nobody waits for the disk) and answers their text.
std::string RandomRecords(int count, size_t size) {
    std::string all;
    uint32_t seed = 7;
    for (int i = 0; i < count; ++i) {
        std::string line(size - 1, ' ');
        for (char& ch : line) {
            seed = seed * 1103515245u + 12345u;
            ch = static_cast<char>('!' + (seed >> 16) % 90);
        }
        line += '\n';
        log_write_raw("c", INFORMATION, line.data(), line.size());
        all += line;
    }
    return all;
}

// The log's text without the marker lines of a repair: a disk that fills while the end of a gzip
// chunk is written leaves that chunk to the repair at the next open, which writes its text back
// between two marker lines.
std::string WithoutRepairMarkers(std::string text) {
    for (const std::string marker :
         {"\n------ begin of restored log ------\n", "\n------ end of restored log ------\n"}) {
        for (size_t at; (at = text.find(marker)) != std::string::npos;) text.erase(at, marker.size());
    }
    return text;
}

class WriteFailure : public LoggingTest::LogScopeFixture {
protected:
    // The writer flushes, and tries a failing log again, only when a flush is asked: the tests say
    // when the file is written, and a flush because the flush period passed would come at a moment
    // only the speed of the test decides.
    void SetUp() override {
        LogScopeFixture::SetUp();
        LogScopeBackend::HoldFlushPeriodForTesting(true);
    }
    void TearDown() override {
        Full(false);
        LogScopeBackend::HoldFlushPeriodForTesting(false);
        LogScopeFixture::TearDown();
    }
    // Every log write fails after `room` more bytes (or writes as usual again).
    static void Full(bool full, ssize_t room = 0) {
        g_room = room;
        g_writes = 0;
        GzWriter::SetWriteFunctionForTesting(full ? &FillingPwrite : nullptr);
        FileIo::SetAppendFunctionForTesting(full ? &FillingAppend : nullptr);
    }
    // Fills the queue of the channel "c", whose log has failed with 1000 bytes queued, up to its
    // limit exactly.
    static void FillToTheLimit() {
        constexpr size_t kLimit = LogScopeBackend::kMaxQueueSize;
        for (size_t queued = 1000; queued < kLimit;) {
            const size_t size = std::min<size_t>(65536, kLimit - queued);
            Record("c", size, 'b', INFORMATION);
            queued += size;
        }
    }
    uint32_t Queued(const char* channel) {
        uint32_t queued = 0;
        EXPECT_EQ(Manager().GetDWordProperty(channel, "queued", queued), 0u);
        return queued;
    }
    // The log text of the channel "c" tuned with `compress` (the gzip text, or file 0).
    std::string Text(uint32_t compress) {
        return compress == 1 ? Zcat(File("app.0.log.gz")) : ReadFile(File("app.0.log")) + "rc=0\n";
    }
};

// One record is on disk, then the disk fills at several points of the next records; a flush asked
// meanwhile returns, says so, and leaves the records queued; with space again every record is in
// the log once and in order.
TEST_F(WriteFailure, RecordsWaitForSpaceAndAreWrittenOnceInOrder) {
    // Rooms inside the first record and further on (600 equal bytes deflate to a few).
    const std::vector<ssize_t> rooms[2] = {{0, 5, 700, 2000}, {0, 5, 12}};
    for (uint32_t compress : {1u, 0u}) {
        for (ssize_t room : rooms[compress]) {
            SCOPED_TRACE(testing::Message() << "compress " << compress << ", room " << room);
            LoggingTest::ClearCaptures();
            ASSERT_EQ(Tune("c", compress, 0xFFFFFFFF), 0u);
            Record("c", 600, 'a');
            Full(true, room);
            for (char c = 'b'; c < 'f'; ++c) Record("c", 600, c, INFORMATION);
            Record("c", 600, 'f'); // a critical record: its flush returns although nothing fits
            EXPECT_GT(g_writes.load(), 0);
            EXPECT_GE(Queued("c"), 600u);
            EXPECT_NE(LoggingTest::DebugOutput().find("LogScope(c): the log could not be written"),
                      std::string::npos)
                << LoggingTest::DebugOutput();
            Manager().FlushAll(); // still full: tried again, nothing changes
            EXPECT_GE(Queued("c"), 600u);

            Full(false);
            Manager().FlushAll();
            EXPECT_EQ(Queued("c"), 0u);
            Record("c", 600, 'z');
            ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
            std::string expected;
            for (char c : std::string("abcdefz")) expected += Line(600, c);
            EXPECT_EQ(WithoutRepairMarkers(Text(compress)), expected + "rc=0\n");
            EXPECT_EQ(LoggingTest::DebugOutput().find("lost"), std::string::npos);
            ASSERT_EQ(::unlink(File(compress == 1 ? "app.0.log.gz" : "app.0.log").c_str()), 0);
        }
    }
}

// A write that stores 0 bytes is a failure, not a reason to try again at once: the flush returns,
// the failure is reported, and the records are written once when the disk takes them again.
TEST_F(WriteFailure, AWriteThatStoresNothingFails) {
    for (uint32_t compress : {1u, 0u}) {
        SCOPED_TRACE(compress);
        LoggingTest::ClearCaptures();
        ASSERT_EQ(Tune("c", compress, 0xFFFFFFFF), 0u);
        Record("c", 100, 'a');
        g_zeroWrites = 0;
        GzWriter::SetWriteFunctionForTesting(&ZeroPwrite);
        FileIo::SetAppendFunctionForTesting(&ZeroAppend);
        Record("c", 100, 'b'); // a critical record: its flush returns
        const int attempts = g_zeroWrites.load();
        Full(false);
        EXPECT_GT(attempts, 0);
        EXPECT_LE(attempts, 4) << "a write that stored nothing was tried again and again";
        EXPECT_NE(LoggingTest::DebugOutput().find("LogScope(c): the log could not be written"),
                  std::string::npos)
            << LoggingTest::DebugOutput();
        Manager().FlushAll();
        ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
        EXPECT_EQ(WithoutRepairMarkers(Text(compress)), Line(100, 'a') + Line(100, 'b') + "rc=0\n");
        ASSERT_EQ(::unlink(File(compress == 1 ? "app.0.log.gz" : "app.0.log").c_str()), 0);
    }
}

// Records the writer already took into an open gzip chunk (deflated, not yet synced) are taken out
// of the file with the damaged chunk and written again, not lost.
TEST_F(WriteFailure, TextTakenIntoTheOpenChunkIsWrittenAgain) {
    ASSERT_EQ(Tune("c", 1, 0xFFFFFFFF), 0u);
    Record("c", 100, 'a');
    // zlib writes blocks of the next records into the open chunk before the disk fills.
    Full(true, 300);
    std::string expected = Line(100, 'a') + RandomRecords(40, 4000);
    Record("c", 10, 'f');
    expected += Line(10, 'f');
    EXPECT_NE(LoggingTest::DebugOutput().find("overwrite damaged chunk"), std::string::npos);
    Full(false);
    Manager().FlushAll();
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
    const std::string text = WithoutRepairMarkers(Zcat(File("app.0.log.gz")));
    EXPECT_EQ(text.size(), expected.size() + 5);
    EXPECT_TRUE(text == expected + "rc=0\n");
}

// A flush that finds the gzip log at its size bound syncs the chunk, ends it and rotates; when the
// disk fills right after the sync, not even the end of the chunk fits. The file is not rotated
// with its chunk open (no open would repair it under its new number): it is repaired and rotated
// once there is space, every generation is a whole gzip file and no record is lost.
TEST_F(WriteFailure, ADiskFullAtTheEndOfAChunkDueForRotation) {
    ASSERT_EQ(Tune("c", 1, 3000, 5), 0u);
    Record("c", 100, 'a');
    // Less text than deflate keeps before it writes a block: the flush below writes twice, the
    // sync and the end of the chunk.
    std::string expected = Line(100, 'a') + RandomRecords(5, 1000);
    g_whole = 1;
    GzWriter::SetWriteFunctionForTesting(&FullAfterWholeWrites);
    g_writes = 0;
    Manager().FlushAll();
    EXPECT_EQ(g_writes.load(), 3); // the sync, the end of the chunk, the end of what was synced
    GzWriter::SetWriteFunctionForTesting(nullptr);

    // The flush repairs the file; the next record's flush finds it due and rotates it.
    Manager().FlushAll();
    Record("c", 10, 'y');
    Record("c", 10, 'z');
    expected += Line(10, 'y') + Line(10, 'z');
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
    ASSERT_TRUE(LoggingTest::Exists(File("app.1.log.gz")));
    std::string text;
    for (const char* generation : {"app.2.log.gz", "app.1.log.gz", "app.0.log.gz"}) {
        if (!LoggingTest::Exists(File(generation))) continue;
        SCOPED_TRACE(generation);
        const std::string zcat = Zcat(File(generation));
        ASSERT_GE(zcat.size(), 5u);
        EXPECT_EQ(zcat.substr(zcat.size() - 5), "rc=0\n");
        text += zcat.substr(0, zcat.size() - 5);
    }
    EXPECT_TRUE(WithoutRepairMarkers(text) == expected);
    EXPECT_EQ(LoggingTest::DebugOutput().find("lost"), std::string::npos);
}

// While the log cannot be written the queue takes up to its limit; a record past it is dropped,
// counted and reported, and the log says where records are missing.
TEST_F(WriteFailure, PastTheQueueLimitRecordsAreReportedLost) {
    constexpr size_t kLimit = LogScopeBackend::kMaxQueueSize;
    for (uint32_t compress : {1u, 0u}) {
        SCOPED_TRACE(compress);
        LoggingTest::ClearCaptures();
        ASSERT_EQ(Tune("c", compress, 0xFFFFFFFF), 0u);
        Full(true);
        Record("c", 1000, 'a'); // fails: the log is failing from here on
        ASSERT_EQ(Queued("c"), 1000u);
        FillToTheLimit(); // up to the limit exactly: taken
        EXPECT_EQ(Queued("c"), kLimit);
        // One byte past it: dropped, twice.
        Record("c", 1, 'x', INFORMATION);
        Record("c", 2, 'y', INFORMATION);
        EXPECT_EQ(Queued("c"), kLimit);

        Full(false);
        Manager().FlushAll();
        EXPECT_EQ(Queued("c"), 0u);
        Record("c", 10, 'z');
        ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
        const std::string text = Text(compress);
        const std::string marker = "------ 2 records (3 bytes) lost: the log could not be written ------\n";
        EXPECT_EQ(text.size(), kLimit + marker.size() + 10 + 5);
        EXPECT_EQ(text.substr(0, 1000), Line(1000, 'a'));
        EXPECT_EQ(text.substr(kLimit), marker + Line(10, 'z') + "rc=0\n");
        EXPECT_EQ(text.find('x'), std::string::npos);
        EXPECT_NE(LoggingTest::DebugOutput().find(
                      "LogScope(c): 2 records (3 bytes) lost: the log could not be written"),
                  std::string::npos)
            << LoggingTest::DebugOutput();
        ASSERT_EQ(::unlink(File(compress == 1 ? "app.0.log.gz" : "app.0.log").c_str()), 0);
    }
}

// A child forked while records are missing from the log (counted, their line yet to come) leaves
// them to its parent: its own records reach the parent's file without a second line for them, and
// it reports no loss of its own.
TEST_F(WriteFailure, AChildForkedBeforeALossLineLeavesItToItsParent) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    constexpr size_t kLimit = LogScopeBackend::kMaxQueueSize;
    ASSERT_EQ(Tune("c", 0, 0xFFFFFFFF), 0u);
    Full(true);
    Record("c", 1000, 'a'); // fails: the log is failing from here on
    FillToTheLimit();
    Record("c", 1, 'x', INFORMATION); // dropped: counted, its line comes with the next record
    ASSERT_EQ(Queued("c"), kLimit);
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([] {
        LoggingTest::ClearCaptures(); // the parent's reports so far
        Full(false);
        Record("c", 10, 'k');
        std::fputs(LoggingTest::DebugOutput().c_str(), stderr);
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.err.find("lost"), std::string::npos) << child.err;
    Full(false);
    Manager().FlushAll();
    Record("c", 10, 'z');
    ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
    const std::string text = ReadFile(File("app.0.log"));
    const std::string marker = "------ 1 records (1 bytes) lost: the log could not be written ------\n";
    EXPECT_NE(text.find(Line(10, 'k')), std::string::npos);
    const size_t first = text.find("lost: the log could not be written");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("lost: the log could not be written", first + 1), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - marker.size() - 10), marker + Line(10, 'z'));
}

// A channel removed while its log cannot be written says what it could not write.
TEST_F(WriteFailure, AChannelStoppedWhileFailingReportsWhatIsLost) {
    for (uint32_t compress : {1u, 0u}) {
        SCOPED_TRACE(compress);
        LoggingTest::ClearCaptures();
        ASSERT_EQ(Tune("c", compress, 0xFFFFFFFF), 0u);
        Record("c", 100, 'a');
        Full(true);
        Record("c", 100, 'b', INFORMATION);
        Record("c", 50, 'c');
        ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
        EXPECT_NE(LoggingTest::DebugOutput().find("LogScope(c): 2 records (150 bytes) lost"),
                  std::string::npos)
            << LoggingTest::DebugOutput();
        Full(false);
        // Not even the end of the gzip chunk fitted: the next open repairs it.
        ASSERT_EQ(Tune("c", compress, 0xFFFFFFFF), 0u);
        ASSERT_EQ(Manager().RemoveChannel("c"), 0u);
        EXPECT_EQ(WithoutRepairMarkers(Text(compress)), Line(100, 'a') + "rc=0\n");
        ASSERT_EQ(::unlink(File(compress == 1 ? "app.0.log.gz" : "app.0.log").c_str()), 0);
    }
}

// At shutdown, with the program's "panic" channel a file channel as the tool makes it: the records
// a log-scope channel could not write are reported there, although the library's own reports are
// silent by then.
TEST_F(WriteFailure, RecordsLostAtShutdownAreReported) {
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([&] {
        const _log_init_config init{"", "/nonexistent", nullptr, false, false, 0, 0, 0};
        const int32_t cookie = log_initialize(&init, nullptr);
        FileConfig panic;
        panic.file = File("panic.log");
        panic.level = DEBUG_TRACE;
        if (cookie == 0 || Manager().TuneChannel(kPanicChannel, panic) != 0) _exit(3);
        if (Tune("c", 1, 0xFFFFFFFF) != 0) _exit(4);
        // Only the log-scope log's disk is full.
        g_room = 0;
        GzWriter::SetWriteFunctionForTesting(&FillingPwrite);
        Record("c", 100, 'a', INFORMATION);
        Record("c", 50, 'b', INFORMATION);
        if (!log_shutdown(cookie)) _exit(5);
        _exit(0);
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    const std::string panic = ReadFile(File("panic.log"));
    EXPECT_NE(panic.find("LogScope(c): 2 records (150 bytes) lost: the log could not be written"),
              std::string::npos)
        << panic;
}

// The file channel writes in the caller's thread: a record that does not fit is reported and
// leaves no half line for the next record to be glued to.
TEST_F(WriteFailure, AFileChannelLeavesNoHalfRecord) {
    FileConfig config;
    config.file = File("f.log");
    config.flags = OF_NOLF;
    config.level = DEBUG_TRACE;
    ASSERT_EQ(Manager().TuneChannel("f", config), 0u);
    Record("f", 20, 'a', INFORMATION);
    Full(true, 7);
    Record("f", 20, 'b', INFORMATION);
    EXPECT_NE(LoggingTest::DebugOutput().find("FileIo(" + File("f.log") + "): write() failed: 28"),
              std::string::npos)
        << LoggingTest::DebugOutput();
    Full(false);
    Record("f", 20, 'c', INFORMATION);
    ASSERT_EQ(Manager().RemoveChannel("f"), 0u);
    EXPECT_EQ(ReadFile(File("f.log")), Line(20, 'a') + Line(20, 'c'));
}

// A real full disk: the log's folder is a small file system of its own, filled by another file.
// A critical record's flush returns and reports the failure; once the other file is gone every
// record is in the log, which zcat reads whole.
TEST_F(WriteFailure, ASmallFileSystemThatFillsUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs the superuser";
    const std::string mountPoint = File("disk");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([&] {
        // In a mount namespace of the child's own, so that nothing is left mounted.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", mountPoint.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
            _exit(77);
        }
        if (Tune("c", 1, 0xFFFFFFFF, 3, OF_NOLF, mountPoint) != 0) _exit(3);
        Record("c", 100, 'a');
        // Fill the disk.
        const std::string filler = mountPoint + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd == -1) _exit(4);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        // Text that deflate cannot make small enough to fit.
        std::string expected = Line(100, 'a') + RandomRecords(20, 1000);
        Record("c", 10, 'f');
        expected += Line(10, 'f');
        if (LoggingTest::DebugOutput().find("LogScope(c): the log could not be written") ==
            std::string::npos) {
            _exit(5);
        }
        ::unlink(filler.c_str());
        Manager().FlushAll();
        if (Manager().RemoveChannel("c") != 0) _exit(6);
        if (WithoutRepairMarkers(Zcat(mountPoint + "/app.0.log.gz")) != expected + "rc=0\n") _exit(7);
        if (LoggingTest::DebugOutput().find("lost") != std::string::npos) _exit(8);
        ::unlink((mountPoint + "/app.0.log.gz").c_str());
        ::umount2(mountPoint.c_str(), MNT_DETACH);
        _exit(0);
    });
    ::rmdir(mountPoint.c_str());
    if (child.exitCode == 77)
        GTEST_SKIP() << "no file system could be mounted in a namespace of the test's own";
    EXPECT_EQ(child.exitCode, 0) << child.err;
}

} // namespace
