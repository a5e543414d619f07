// Log-scope channels: chunk taking, compaction and rotation of the numbered files, records of
// level 5 on disk when the call returns, the text writer with background compression, and the
// gzip chunk writer with the repair of damaged files. Records go through the manager as in a
// program; the writer thread of the library does the file work.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging/gz_writer.h"
#include "logging/log_scope_backend.h"
#include "logging/log_writers.h"
#include "logging/logging_thread.h"
#include "logging/manager.h"
#include "logging/standard_services.h"
#include "logging/txt_writer.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Exists;
using LoggingTest::GzipMembers;
using LoggingTest::GzipText;
using LoggingTest::ReadFile;
using LoggingTest::WriteFile;
using LoggingTest::Zcat;
using Sizes = LogScopeBackend::RecordSizes;

std::string Member(const std::string& text) { return MakeGzipMember(text); }

TEST(TakeChunk, TakesWholeRecordsUpToTheLimit) {
    struct Case {
        std::vector<uint64_t> sizes;
        uint64_t limit;
        bool crossing;
        uint64_t taken;
        size_t left;
    };
    const Case cases[] = {
        {{60, 60, 60}, 100, true, 120, 1}, // the crossing record is taken, no further one
        {{60, 60, 60}, 100, false, 60, 2}, // without crossing the walk stops below the limit
        {{2000, 10}, 1000, true, 2000, 1}, // the first record always
        {{2000, 10}, 1000, false, 2000, 1}, {{50, 49}, 100, false, 99, 0}, // one below the limit
        {{50, 50}, 100, false, 50, 1},                                     // at the limit: not taken
        {{50, 50}, 100, true, 100, 0},      {{}, 100, true, 0, 0},
    };
    for (const Case& c : cases) {
        Sizes sizes(c.sizes.begin(), c.sizes.end());
        EXPECT_EQ(LogScopeBackend::LogWriter::TakeChunk(sizes, c.limit, c.crossing), c.taken);
        EXPECT_EQ(sizes.size(), c.left);
    }
}

using LogScope = LoggingTest::LogScopeFixture;

// A forked child keeps its channels but not the parent's writer thread: it starts its own, so
// a critical record still reaches the disk and removing the channel does not wait forever.
TEST_F(LogScope, AForkedChildWritesAndStopsItsChannels) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    ASSERT_EQ(Tune("txt", 0, 1 << 20, 3), 0u);
    Record("txt", 4, 'p');
    const LoggingTest::ChildResult child = LoggingTest::RunInChild(
        [this] {
            Record("txt", 4, 'c');
            if (ReadFile(File("app.0.log")) != "ppp\nccc\n") _exit(10);
            if (Manager().RemoveChannel("txt") != 0) _exit(11);
        },
        20);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    Record("txt", 4, 'q');
    EXPECT_EQ(ReadFile(File("app.0.log")), "ppp\nccc\nqqq\n");
}

// Records the parent had queued at a fork are the parent's to write: a child, which writes into
// the same file, writes only its own and leaves no record there twice.
TEST_F(LogScope, AForkedChildWritesOnlyItsOwnRecords) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    ASSERT_EQ(Tune("txt", 0, 1 << 20, 3), 0u);
    // Queued, not flushed: the writer is not woken for so little.
    Record("txt", 8, 'p', INFORMATION);
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([] { Record("txt", 4, 'c'); }, 20);
    EXPECT_EQ(child.exitCode, 0) << child.err;
    Record("txt", 4, 'q');
    const std::string text = ReadFile(File("app.0.log"));
    EXPECT_TRUE(text == "ppppppp\nccc\nqqq\n" || text == "ccc\nppppppp\nqqq\n") << text;
}

// A forked child appends its records to the plain log it inherited, but leaves the rotation (and
// the compression) of that log to its parent, also when its record takes the file past maxSize.
TEST_F(LogScope, AForkedChildNeverRotatesItsParentsPlainLog) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    for (uint32_t compress : {0u, 2u}) {
        SCOPED_TRACE(compress);
        ASSERT_EQ(Tune("txt", compress, 100, 3), 0u);
        Record("txt", 60, 'p');
        const LoggingTest::ChildResult child = LoggingTest::RunInChild(
            [this] {
                Record("txt", 60, 'c'); // past maxSize
                if (Exists(File("app.1.log")) || Exists(File("app.1.log.gz"))) _exit(10);
                if (Manager().RemoveChannel("txt") != 0) _exit(11);
                if (Exists(File("app.1.log")) || Exists(File("app.1.log.gz"))) _exit(12);
            },
            20);
        EXPECT_EQ(child.exitCode, 0) << child.err;
        const std::string both = std::string(59, 'p') + "\n" + std::string(59, 'c') + "\n";
        EXPECT_EQ(ReadFile(File("app.0.log")), both);
        // The parent's next record finds the file past maxSize and rotates it.
        Record("txt", 10, 'q');
        ASSERT_EQ(Manager().RemoveChannel("txt"), 0u);
        TxtWriter::WaitForCompression();
        EXPECT_EQ(compress == 2 ? Zcat(File("app.1.log.gz")) : ReadFile(File("app.1.log")) + "rc=0\n",
                  both + "rc=0\n");
        EXPECT_EQ(ReadFile(File("app.0.log")), std::string(9, 'q') + "\n");
        for (const char* name : {"app.0.log", "app.1.log", "app.1.log.gz"}) ::unlink(File(name).c_str());
    }
}

// A child that cannot start a writer thread of its own neither waits for good on a flush nor on
// the removal of its channel, and the removal writes what the child queued.
TEST_F(LogScope, AForkedChildWithoutAWriterThreadDoesNotWait) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    ASSERT_EQ(Tune("txt", 0, 1 << 20, 3), 0u);
    Record("txt", 4, 'p');
    const LoggingTest::ChildResult child = LoggingTest::RunInChild(
        [this] {
            Thread::FailStartsForTesting(true);
            Record("txt", 4, 'c');
            if (Manager().RemoveChannel("txt") != 0) _exit(11);
            if (ReadFile(File("app.0.log")) != "ppp\nccc\n") _exit(10);
        },
        20);
    EXPECT_EQ(child.exitCode, 0) << "-1: the child waited for good " << child.err;
    Record("txt", 4, 'q');
    EXPECT_EQ(ReadFile(File("app.0.log")), "ppp\nccc\nqqq\n");
}

// A channel whose writer thread cannot be started does not open: nothing would ever write its
// records or answer its flush. It keeps no file open, and opens once a thread can be started.
TEST_F(LogScope, AChannelWithoutAWriterThreadDoesNotOpen) {
    const LoggingTest::Watchdog watchdog("a channel without a writer thread waits for good");
    LogScopeConfig config;
    config.folder = dir_.Path();
    config.prefix = "app";
    config.compress = 1;
    config.maxSize = 1 << 20;
    config.maxFiles = 3;
    config.flags = OF_NOLF;
    LogScopeBackend backend(dir_.Path(), &MakeLogWriter);
    Thread::FailStartsForTesting(true);
    const uint32_t rc = backend.SetConfig("gz", config);
    const uint32_t tuned = Tune("txt", 0, 1 << 20, 3);
    Thread::FailStartsForTesting(false);
    EXPECT_EQ(rc, static_cast<uint32_t>(LOGGING_RC_INTERNAL));
    EXPECT_EQ(tuned, static_cast<uint32_t>(LOGGING_RC_INTERNAL));
    EXPECT_NE(LoggingTest::DebugOutput().find("LogScope(gz): unable to start the writer thread"),
              std::string::npos)
        << LoggingTest::DebugOutput();
    // Not half-made: no writer, nothing queued, a flush returns, the file is not held.
    EXPECT_FALSE(backend.HasWriter());
    backend.EnqueueText("lost\n");
    EXPECT_EQ(backend.QueuedBytes(), 0u);
    backend.Flush();
    const int fd = ::open(File("app.0.log.gz").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the failed channel still holds its file";
    ::close(fd);
    const std::vector<std::string> names = Manager().GetChannelNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "txt"), 0);

    ASSERT_EQ(backend.SetConfig("gz", config), 0u);
    backend.EnqueueText("kept\n");
    backend.Stop();
    EXPECT_EQ(GzipText(ReadFile(File("app.0.log.gz"))), "kept\n");
    Manager().RemoveChannel("txt"); // under the watchdog, should it have opened after all
}

TEST_F(LogScope, FileNamesNeverLeaveTheFolder) {
    const std::string inside = dir_.Path() + "/inside";
    ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);
    struct Case {
        const char* channel;
        const char* prefix;
        const char* extension;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", "", "log", true},      {"../escape", "", "log", false},    {"x", "../escape", "log", false},
        {"x", "sub/name", "log", false}, {"x", "app", "log/../../e", false}, {"x", "..", "log", true},
    };
    for (const Case& c : cases) {
        LogScopeConfig config;
        config.folder = inside;
        config.prefix = c.prefix;
        config.extension = c.extension;
        config.compress = 0;
        config.level = DEBUG_TRACE;
        config.flags = OF_NOLF;
        EXPECT_EQ(Manager().TuneChannel(c.channel, config) == 0, c.accepted) << c.channel << " " << c.prefix;
        Record(c.channel, 4, 'z');
        Manager().RemoveChannel(c.channel);
    }
    // Only the accepted channels made files, and all of them inside.
    std::vector<std::string> outside;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
        outside.push_back(entry.path().filename());
    EXPECT_EQ(outside, (std::vector<std::string>{"inside"}));
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(inside))
        made.push_back(entry.path().filename());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"...0.log", "plain.0.log"}));
}

TEST_F(LogScope, ACriticalRecordIsOnDiskWhenTheCallReturns) {
    ASSERT_EQ(Tune("txt", 0, 1 << 20, 3), 0u);
    Record("txt", 10, 'a');
    EXPECT_EQ(ReadFile(File("app.0.log")), "aaaaaaaaa\n");

    ASSERT_EQ(Manager().RemoveChannel("txt"), 0u);
    ASSERT_EQ(Tune("gz", 1, 1 << 20, 3), 0u);
    Record("gz", 10, 'b');
    // In the open chunk, synced: a reader of the running log has it.
    EXPECT_EQ(GzipText(ReadFile(File("app.0.log.gz")), true), "bbbbbbbbb\n");
    // Records below level 5 wait for the writer; a flush brings them too.
    Record("gz", 10, 'c', INFORMATION);
    Manager().FlushAll();
    EXPECT_EQ(GzipText(ReadFile(File("app.0.log.gz")), true), "bbbbbbbbb\nccccccccc\n");
    // Closing the channel completes the chunk.
    ASSERT_EQ(Manager().RemoveChannel("gz"), 0u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "bbbbbbbbb\nccccccccc\nrc=0\n");
}

TEST_F(LogScope, TextWriterRotatesAtRecordBoundaries) {
    ASSERT_EQ(Tune("t", 0, 1000, 3), 0u);
    Record("t", 900, 'a');
    // Three records of 60 in one write: the second crosses 1000 and ends the file.
    std::string three;
    for (char c : {'x', 'y', 'z'}) three += std::string(59, c) + "\n";
    {
        std::unique_ptr<ChannelConfig> config;
        ASSERT_EQ(Manager().CloneChannelConfig("t", config), 0u);
    }
    for (char c : {'x', 'y'}) Record("t", 60, c, INFORMATION);
    Record("t", 60, 'z');
    EXPECT_EQ(ReadFile(File("app.1.log")).size(), 1020u);
    EXPECT_EQ(ReadFile(File("app.0.log")), std::string(59, 'z') + "\n");

    // One record larger than the limit goes whole into file 0, which is then rotated.
    Record("t", 2500, 'L');
    EXPECT_EQ(ReadFile(File("app.1.log")), std::string(59, 'z') + "\n" + std::string(2499, 'L') + "\n");
    EXPECT_EQ(ReadFile(File("app.2.log")).size(), 1020u);
    EXPECT_EQ(ReadFile(File("app.0.log")), "");

    // A write that ends exactly at the limit leaves the file full; the next one rotates first.
    Record("t", 1000, 'E');
    EXPECT_EQ(ReadFile(File("app.0.log")).size(), 1000u);
    Record("t", 10, 'n');
    EXPECT_EQ(ReadFile(File("app.0.log")), "nnnnnnnnn\n");
    EXPECT_EQ(ReadFile(File("app.1.log")).size(), 1000u);
    EXPECT_FALSE(Exists(File("app.3.log")));
}

TEST_F(LogScope, CompactionClosesGapsBeforeRotating) {
    WriteFile(File("app.0.log"), "zero\n");
    WriteFile(File("app.1.log"), "one\n");
    WriteFile(File("app.3.log"), "three\n");
    ASSERT_EQ(Tune("c", 0, 20, 5), 0u);
    EXPECT_EQ(ReadFile(File("app.2.log")), "three\n");
    EXPECT_FALSE(Exists(File("app.3.log")));
    Record("c", 30, 'r'); // file 0 passes 20 bytes: rotation
    EXPECT_EQ(ReadFile(File("app.1.log")), "zero\n" + std::string(29, 'r') + "\n");
    EXPECT_EQ(ReadFile(File("app.2.log")), "one\n");
    EXPECT_EQ(ReadFile(File("app.3.log")), "three\n");
    EXPECT_EQ(ReadFile(File("app.0.log")), "");
}

TEST_F(LogScope, OneGenerationIsDeletedOnRotation) {
    ASSERT_EQ(Tune("one", 0, 20, 1), 0u);
    Record("one", 30, 'a');
    EXPECT_EQ(ReadFile(File("app.0.log")), "");
    EXPECT_FALSE(Exists(File("app.1.log")));
    Record("one", 5, 'b');
    EXPECT_EQ(ReadFile(File("app.0.log")), "bbbb\n");
}

TEST_F(LogScope, CompressionTwoKeepsFileZeroPlainAndZipsTheRest) {
    ASSERT_EQ(Tune("z", 2, 100, 3), 0u);
    Record("z", 150, 'a');
    TxtWriter::WaitForCompression();
    Record("z", 150, 'b');
    TxtWriter::WaitForCompression();
    Record("z", 10, 'c');
    EXPECT_EQ(ReadFile(File("app.0.log")), "ccccccccc\n");
    EXPECT_EQ(Zcat(File("app.1.log.gz")), std::string(149, 'b') + "\nrc=0\n");
    EXPECT_EQ(Zcat(File("app.2.log.gz")), std::string(149, 'a') + "\nrc=0\n");
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
}

TEST_F(LogScope, AFailedCompressionKeepsThePlainFile) {
    ASSERT_EQ(Tune("z", 2, 100, 3), 0u);
    ASSERT_EQ(::mkdir(File("app.1.log.gz.tmp").c_str(), 0700), 0); // the temporary cannot be made
    Record("z", 150, 'a');
    TxtWriter::WaitForCompression();
    // Under its plain name: a ".gz" file is always gzip.
    EXPECT_EQ(ReadFile(File("app.1.log")), std::string(149, 'a') + "\n");
    EXPECT_FALSE(Exists(File("app.1.log.gz")));
}

TEST_F(LogScope, GzipChunksHoldWholeRecordsOfAtMost64KiB) {
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    for (int i = 0; i < 200; ++i) Record("g", 1024, static_cast<char>('a' + i % 26), INFORMATION);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    const std::vector<std::string> members = GzipMembers(ReadFile(File("app.0.log.gz")));
    size_t total = 0;
    for (const std::string& m : members) {
        EXPECT_NE(m, "<damaged>");
        EXPECT_LE(m.size(), 65536u);
        EXPECT_EQ(m.size() % 1024, 0u);
        total += m.size();
    }
    EXPECT_EQ(total, 200u * 1024);
    EXPECT_GE(members.size(), 4u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")).size(), 200u * 1024 + 5);
}

TEST_F(LogScope, GzipWriterRotatesBySizeAtAFlush) {
    // Every flush finds file 0 past its 20 bytes: each record ends its generation.
    ASSERT_EQ(Tune("g", 1, 20, 3), 0u);
    Record("g", 300, 'a');
    Record("g", 10, 'b');
    EXPECT_EQ(GzipText(ReadFile(File("app.2.log.gz"))), std::string(299, 'a') + "\n");
    EXPECT_EQ(GzipText(ReadFile(File("app.1.log.gz"))), "bbbbbbbbb\n");
    EXPECT_EQ(ReadFile(File("app.0.log.gz")), ""); // the new chunk holds nothing yet
}

// A channel closed without a record, or right after a rotation, leaves no file that is not gzip:
// every generation is read by zcat, and the next open goes on in it.
TEST_F(LogScope, EveryGenerationIsGzipAlsoWithoutText) {
    ASSERT_EQ(Tune("g", 1, 20, 3), 0u);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "rc=0\n");
    ASSERT_EQ(Tune("g", 1, 20, 3), 0u);
    Record("g", 300, 'a');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(File("app.1.log.gz")), std::string(299, 'a') + "\nrc=0\n");
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "rc=0\n");
    ASSERT_EQ(Tune("g", 1, 20, 3), 0u);
    Record("g", 10, 'b');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(File("app.1.log.gz")), "bbbbbbbbb\nrc=0\n");
    EXPECT_EQ(Zcat(File("app.2.log.gz")), std::string(299, 'a') + "\nrc=0\n");
    EXPECT_FALSE(Exists(File("app.0.log.gz.damaged")));
}

// Repairs of an existing file 0 when the channel opens.
TEST_F(LogScope, RepairCutsATruncatedLastChunkAndRestoresItsText) {
    std::string last = Member("beta line\n");
    last.resize(last.size() - 8); // no trailer: the chunk was being written
    WriteFile(File("app.0.log.gz"), Member("alpha line\n") + last);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    Record("g", 5, 'n');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(
        Zcat(File("app.0.log.gz")),
        "alpha line\n\n------ begin of restored log ------\nbeta line\n\n------ end of restored log ------\n"
        "nnnn\nrc=0\n");
}

// Wherever the last chunk was cut, the complete chunks before it stay and the file stays readable.
TEST_F(LogScope, RepairKeepsEveryCompleteChunkWhereverTheLastIsCut) {
    const std::string complete = Member("alpha\n") + Member("beta\n");
    const std::string last = Member(std::string(300, 'g') + "\n");
    for (size_t cut = 1; cut < last.size(); ++cut) {
        WriteFile(File("app.0.log.gz"), complete + last.substr(0, cut));
        ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
        Record("g", 5, 'n');
        ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
        const std::string text = Zcat(File("app.0.log.gz"));
        EXPECT_EQ(text.rfind("alpha\nbeta\n", 0), 0u) << "cut " << cut << ": " << text;
        EXPECT_EQ(text.substr(text.size() - 10), "nnnn\nrc=0\n") << "cut " << cut << ": " << text;
        EXPECT_FALSE(Exists(File("app.0.log.gz.damaged"))) << "cut " << cut;
    }
}

TEST_F(LogScope, RepairDropsAnEmptyTrailingChunkWithoutARestoredBlock) {
    WriteFile(File("app.0.log.gz"), Member("alpha\n") + Member(""));
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    Record("g", 5, 'n');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(GzipMembers(ReadFile(File("app.0.log.gz"))), std::vector<std::string>({"alpha\n", "nnnn\n"}));
}

TEST_F(LogScope, RepairOfTinyAndForeignFiles) {
    // 18 bytes cannot hold a complete chunk: the file starts anew.
    WriteFile(File("app.0.log.gz"), std::string(18, 'x'));
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    Record("g", 5, 'n');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "nnnn\nrc=0\n");
    EXPECT_FALSE(Exists(File("app.0.log.gz.damaged")));

    // 19 bytes of something else: no chunk in it, so it is kept aside, never emptied.
    const std::string foreign(19, 'y');
    WriteFile(File("app.0.log.gz"), foreign);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    Record("g", 5, 'm');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(ReadFile(File("app.0.log.gz.damaged")), foreign);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "mmmm\nrc=0\n");

    // A second unreadable file is kept under a new name: the first one stays as it was.
    const std::string text = "plain text log\nsecond line\n";
    WriteFile(File("app.0.log.gz"), text);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    EXPECT_EQ(ReadFile(File("app.0.log.gz.damaged")), foreign);
    EXPECT_EQ(ReadFile(File("app.0.log.gz.damaged.1")), text);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    WriteFile(File("app.0.log.gz"), "a third unreadable file");
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF, 3), 0u);
    EXPECT_EQ(ReadFile(File("app.0.log.gz.damaged.1")), text);
    EXPECT_EQ(ReadFile(File("app.0.log.gz.damaged.2")), "a third unreadable file");
}

// Whether `text` is valid UTF-8 (no sequence cut short, no stray continuation byte).
bool IsValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// A plain generation 0 of a channel whose records end with a line end, that a crash left ending
// inside a record: the next start ends that record (a multi-byte character of UTF-8 text cut
// short dropped, then a line end and a marker line), so that its first record begins a line of
// its own and the file stays valid UTF-8 where it was. A file that ends with a line end is left as
// it is, and so is every byte of a record that is no UTF-8 text.
TEST_F(LogScope, ARecordCutByACrashIsEndedBeforeTheNextStart) {
    const std::string marker = "\n------ the record above was cut short ------\n";
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"cut inside ASCII", "whole\ncut rec", "whole\ncut rec" + marker},
        {"cut after a whole character", "whole\ncaf\xC3\xA9", "whole\ncaf\xC3\xA9" + marker},
        {"cut inside a 2-byte character", "whole\ncaf\xC3", "whole\ncaf" + marker},
        {"cut inside a 3-byte character", "whole\nsign \xE2\x82", "whole\nsign " + marker},
        {"cut inside a 4-byte character", "whole\nface \xF0\x9F\x98", "whole\nface " + marker},
        {"cut in a record of Latin-1 text", "whole\ncaf\xE9 cr\xE8me br\xFB",
         "whole\ncaf\xE9 cr\xE8me br\xFB" + marker},
        {"cut in raw data ending like a lead byte", "whole\n\x01\xFF\xC3", "whole\n\x01\xFF\xC3" + marker},
        {"cut in raw data with a zero byte", std::string("whole\n\x00\xFF\xC3", 9),
         std::string("whole\n\x00\xFF\xC3", 9) + marker},
        {"cut after a byte no character begins with (0xFF)", "whole\nab\xFF", "whole\nab\xFF" + marker},
        {"cut after a byte no character begins with (0xF8)", "whole\nab\xF8\x88",
         "whole\nab\xF8\x88" + marker},
        {"cut after a byte no character begins with (0xC0)", "whole\nab\xC0", "whole\nab\xC0" + marker},
        {"cut after bytes no character begins with (overlong)", "whole\nab\xE0\x80",
         "whole\nab\xE0\x80" + marker},
        {"cut after bytes no character begins with (surrogate)", "whole\nab\xED\xA0",
         "whole\nab\xED\xA0" + marker},
        {"cut after bytes no character begins with (past U+10FFFF)", "whole\nab\xF4\x90\x80",
         "whole\nab\xF4\x90\x80" + marker},
        {"cut inside a 4-byte character at its least second byte", "whole\nab\xF0\x90", "whole\nab" + marker},
        {"cut inside a 3-byte character at its greatest second byte", "whole\nab\xED\x9F",
         "whole\nab" + marker},
        {"cut in a record of only a partial character", "whole\n\xE2\x82", "whole\n" + marker},
        {"ends with a line end", "whole\n", "whole\n"},
        {"empty", "", ""},
    };
    for (uint32_t compress : {0u, 2u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "compress " << compress << ", " << c.what);
            WriteFile(File("app.0.log"), c.before);
            ASSERT_EQ(Tune("t", compress, 1 << 20, 3, 0), 0u);
            log_write_raw("t", CRITICAL_ERROR, "nnnn", 4); // the channel ends it with a line end
            ASSERT_EQ(Manager().RemoveChannel("t"), 0u);
            const std::string text = ReadFile(File("app.0.log"));
            EXPECT_EQ(text, c.after + "nnnn\n");
            if (IsValidUtf8(c.before + "\n")) {
                EXPECT_TRUE(IsValidUtf8(text));
            }
            ASSERT_EQ(::unlink(File("app.0.log").c_str()), 0);
        }
    }
}

// A channel without line ends (OF_NOLF) writes records that may end with any byte: its file 0 is
// opened again as it was closed, without a marker line and without a byte less, whatever its last
// byte (one that would lead a UTF-8 character included).
TEST_F(LogScope, AFileWithoutLineEndsIsReopenedAsItWasClosed) {
    const std::string endings[] = {"no line end",  "Latin-1 \xE9", "a lead byte \xC3",
                                   "\xF0\x9F\x98", "raw \x00\xFF", "\xC0"};
    for (uint32_t compress : {0u, 2u}) {
        for (const std::string& ending : endings) {
            SCOPED_TRACE(testing::Message()
                         << "compress " << compress << ", ending " << testing::PrintToString(ending));
            ASSERT_EQ(Tune("t", compress, 1 << 20), 0u);
            log_write_raw("t", CRITICAL_ERROR, ending.data(), ending.size());
            ASSERT_EQ(Manager().RemoveChannel("t"), 0u);
            ASSERT_EQ(ReadFile(File("app.0.log")), ending);
            ASSERT_EQ(Tune("t", compress, 1 << 20), 0u);
            log_write_raw("t", CRITICAL_ERROR, "next", 4);
            ASSERT_EQ(Manager().RemoveChannel("t"), 0u);
            EXPECT_EQ(ReadFile(File("app.0.log")), ending + "next");
            ASSERT_EQ(::unlink(File("app.0.log").c_str()), 0);
        }
    }
}

TEST_F(LogScope, AnalysisOfAWindowTable) {
    LogScopeBackend backend(dir_.Path(), &MakeLogWriter);
    GzWriter writer(backend);
    const std::string a = Member("aaaa\n"), b = Member("bbbb\n");
    std::string cut = b;
    cut.resize(cut.size() - 3);
    std::string badCrc = b;
    badCrc[badCrc.size() - 6] ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        GzWriter::Outcome outcome;
        int64_t cut;
        std::string restored;
    };
    const Case cases[] = {
        {"two valid chunks", a + b, GzWriter::Outcome::kValid, -1, ""},
        {"cut trailer", a + cut, GzWriter::Outcome::kDamaged, static_cast<int64_t>(a.size()), "bbbb\n"},
        {"bad crc", a + badCrc, GzWriter::Outcome::kDamaged, static_cast<int64_t>(a.size()), "bbbb\n"},
        {"only a damaged chunk", cut, GzWriter::Outcome::kDamaged, 0, "bbbb\n"},
        {"no header", std::string(40, 'q'), GzWriter::Outcome::kFailed, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GzWriter::Analysis result =
            writer.AnalyzeChunks(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.cut, c.cut);
        EXPECT_EQ(result.restored, c.restored);
    }
}

TEST_F(LogScope, PropertiesReportTheQueueAndTheFiles) {
    ASSERT_EQ(Tune("p", 1, 1 << 20, 4), 0u);
    std::string value;
    ASSERT_EQ(Manager().GetProperty("p", "currentFile", value), 0u);
    EXPECT_EQ(value, File("app.0.log.gz"));
    ASSERT_EQ(Manager().GetProperty("p", "log-file-2", value), 0u);
    EXPECT_EQ(value, File("app.2.log.gz"));
    ASSERT_EQ(Manager().SetProperty("p", "number-of-logs", "7"), 0u);
    ASSERT_EQ(Manager().GetProperty("p", "maxFiles", value), 0u);
    EXPECT_EQ(value, "7");
    EXPECT_EQ(Manager().SetProperty("p", "queued", "1"), static_cast<uint32_t>(LOGGING_RC_READ_ONLY));
    for (int i = 0; i < 40; ++i) Record("p", 4096, 'q', INFORMATION);
    uint32_t peak = 0, relocations = 0, queued = 0;
    ASSERT_EQ(Manager().GetDWordProperty("p", "maxBuffer", peak), 0u);
    ASSERT_EQ(Manager().GetDWordProperty("p", "numRelocations", relocations), 0u);
    ASSERT_EQ(Manager().GetDWordProperty("p", "queued", queued), 0u);
    EXPECT_GE(peak, 4096u);
    EXPECT_LE(queued, peak);
    Manager().FlushAll();
    ASSERT_EQ(Manager().GetDWordProperty("p", "queued", queued), 0u);
    EXPECT_EQ(queued, 0u);
}

TEST_F(LogScope, AChannelWithoutAWriterNeitherGrowsNorHangs) {
    ASSERT_EQ(Tune("w", 0, 1000, 3), 0u);
    // Re-tuned with maxSize 0: the open fails and leaves the channel without a writer.
    EXPECT_EQ(Tune("w", 0, 0, 3), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
    Record("w", 100, 'x'); // level 5 would wait for a flush that nobody makes
    uint32_t queued = 1;
    ASSERT_EQ(Manager().GetDWordProperty("w", "queued", queued), 0u);
    EXPECT_EQ(queued, 0u);
    std::string text;
    EXPECT_EQ(Manager().GetProperty("w", "log-file-0", text), static_cast<uint32_t>(LOGGING_RC_NOT_OPEN));
    EXPECT_EQ(Tune("w", 0, 1000, 0), static_cast<uint32_t>(LOGGING_RC_INVALID_PARAM));
}

TEST_F(LogScope, TwoChannelsWithOnePrefixGetTheirOwnFiles) {
    ASSERT_EQ(Tune("first", 0, 1 << 20, 3), 0u);
    ASSERT_EQ(Tune("second", 0, 1 << 20, 3), 0u);
    std::string a, b;
    ASSERT_EQ(Manager().GetProperty("first", "prefix", a), 0u);
    ASSERT_EQ(Manager().GetProperty("second", "prefix", b), 0u);
    EXPECT_EQ(a, "app");
    EXPECT_NE(b, "app");
    EXPECT_EQ(b.substr(0, 2), "0x");
    Record("second", 5, 's');
    EXPECT_EQ(ReadFile(File(b + ".0.log")), "ssss\n");
}

} // namespace
