// What the log-scope writers leave on disk when things go wrong or someone else is about: modes
// of every file they make, links planted at their names, a disk that fills during a flush, a crash
// right after a repair, many damaged chunks, rotation at the size limit, and the folder of the
// control endpoint.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "logging/control.h"
#include "logging/control_names.h"
#include "logging/file_io.h"
#include "logging/gz_writer.h"
#include "logging/log_scope_backend.h"
#include "logging/log_writers.h"
#include "logging/manager.h"
#include "logging/standard_services.h"
#include "logging/txt_writer.h"
#include "support.h"

namespace {

using namespace Logging;
using LoggingTest::Exists;
using LoggingTest::GzipText;
using LoggingTest::Mode;
using LoggingTest::ReadFile;
using LoggingTest::WriteFile;
using LoggingTest::Zcat;

// The most an endpoint's path takes below its base folder.
const size_t kEndpointRoom = ControlPathRoom();

std::string Member(const std::string& text) { return MakeGzipMember(text); }

class LogFiles : public LoggingTest::LogScopeFixture {
protected:
    void SetUp() override {
        LogScopeFixture::SetUp();
        m_umask = ::umask(022);
    }
    void TearDown() override {
        GzWriter::SetWriteFunctionForTesting(nullptr);
        LogScopeFixture::TearDown();
        ::umask(m_umask);
    }
    mode_t m_umask = 0;
};

TEST_F(LogFiles, EveryFileIsMadeOwnerOnlyUnderAnOpenUmask) {
    ASSERT_EQ(Tune("gz", 1, 0xFFFFFFFF), 0u);
    Record("gz", 10, 'g');
    EXPECT_EQ(Mode(File("app.0.log.gz")), 0600u);
    ASSERT_EQ(Manager().RemoveChannel("gz"), 0u);

    ASSERT_EQ(Tune("txt", 2, 100), 0u);
    Record("txt", 150, 't');
    TxtWriter::WaitForCompression();
    EXPECT_EQ(Mode(File("app.0.log")), 0600u);
    EXPECT_EQ(Mode(File("app.1.log.gz")), 0600u);
    EXPECT_EQ(Zcat(File("app.1.log.gz")), std::string(149, 't') + "\nrc=0\n");
}

// A link planted at a name the writers make is never written through.
TEST_F(LogFiles, LinksPlantedAtEveryNameAreNotFollowed) {
    const std::string victim = File("victim");
    WriteFile(victim, "untouched");
    const char* names[] = {"app.0.log.gz", "app.0.log.gz.restore", "app.0.log", "app.1.log.gz.tmp",
                           "app.2.log.gz.tmp"};
    for (const char* name : names) ASSERT_EQ(::symlink(victim.c_str(), File(name).c_str()), 0) << name;

    // A damaged file 0 behind the link's place makes the gzip writer repair (and so write its
    // side file); the text writer rotates twice under compression.
    ASSERT_EQ(Tune("gz", 1, 0xFFFFFFFF), 0u);
    Record("gz", 10, 'g');
    ASSERT_EQ(Manager().RemoveChannel("gz"), 0u);
    ASSERT_EQ(::unlink(File("app.0.log.gz").c_str()), 0);
    std::string cut = Member("kept\n") + Member("cut short\n");
    cut.resize(cut.size() - 4);
    WriteFile(File("app.0.log.gz"), cut);
    ASSERT_EQ(Tune("gz", 1, 0xFFFFFFFF), 0u);
    ASSERT_EQ(Manager().RemoveChannel("gz"), 0u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "kept\n\n------ begin of restored log ------\ncut short\n\n------ "
                                          "end of restored log ------\nrc=0\n");

    ASSERT_EQ(Tune("txt", 2, 100), 0u);
    Record("txt", 150, 'a');
    TxtWriter::WaitForCompression();
    Record("txt", 150, 'b');
    TxtWriter::WaitForCompression();
    ASSERT_EQ(Manager().RemoveChannel("txt"), 0u);
    EXPECT_EQ(ReadFile(victim), "untouched");
    for (const std::string name : {"app.0.log", "app.1.log.gz", "app.2.log.gz"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(File(name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(Zcat(File("app.1.log.gz")), std::string(149, 'b') + "\nrc=0\n");
    EXPECT_EQ(Zcat(File("app.2.log.gz")), std::string(149, 'a') + "\nrc=0\n");
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
    EXPECT_FALSE(Exists(File("app.0.log.gz.restore")));
}

// What the planting hook puts at the one name it watches, once: a link to the victim, or a file of
// another user.
struct Plant {
    std::string path;
    std::string victim; // empty: a file of another user
    std::atomic<int> planted{0};
};
Plant* g_plant = nullptr;

void PlantAtTheLastMoment(const std::string& path) {
    if (g_plant == nullptr || path != g_plant->path || g_plant->planted.exchange(1) != 0) return;
    if (!g_plant->victim.empty()) {
        if (::symlink(g_plant->victim.c_str(), path.c_str()) != 0) g_plant->planted = -1;
        return;
    }
    WriteFile(path, "theirs\n");
    if (::chmod(path.c_str(), 0666) != 0 || ::chown(path.c_str(), 65534, 65534) != 0) g_plant->planted = -1;
}

// A link or another user's file that appears at a name in the very moment the library makes it
// (after every check of the name) is never written through nor taken: the next file 0 that a
// rotation makes (under a name of its own, before it takes file 0's), and the copy into which the
// compression of the rotated generation goes.
TEST_F(LogFiles, ALinkOrAForeignFilePlantedAsANewFileIsMadeIsLeftAlone) {
    struct Case {
        const char* name;
        bool link;
    };
    const Case cases[] = {{"app.0.log.new", true},
                          {"app.0.log.new", false},
                          {"app.1.log.gz.tmp", true},
                          {"app.1.log.gz.tmp", false}};
    const std::string victim = File("victim");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link ? " link" : " file of another user"));
        if (!c.link && ::geteuid() != 0) {
            std::printf("skipped: a file of another user needs root to make (%s)\n", c.name);
            continue;
        }
        WriteFile(victim, "untouched");
        ASSERT_EQ(Tune("txt", 2, 100), 0u);
        Record("txt", 50, 'a');
        Plant plant;
        plant.path = File(c.name);
        plant.victim = c.link ? victim : std::string();
        g_plant = &plant;
        FileIo::SetBeforeCreateForTesting(&PlantAtTheLastMoment);
        // Past the size: file 0 becomes generation 1 (compressed), and a new file 0 is made.
        Record("txt", 100, 'b');
        TxtWriter::WaitForCompression();
        ASSERT_EQ(Manager().RemoveChannel("txt"), 0u);
        FileIo::SetBeforeCreateForTesting(nullptr);
        g_plant = nullptr;
        ASSERT_EQ(plant.planted.load(), 1);
        EXPECT_EQ(ReadFile(victim), "untouched");
        struct stat info {};
        ASSERT_EQ(::lstat(plant.path.c_str(), &info), 0);
        if (c.link) {
            EXPECT_TRUE(S_ISLNK(info.st_mode));
        } else {
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(ReadFile(plant.path), "theirs\n");
        }
        if (std::strstr(c.name, ".tmp") != nullptr) {
            // The compression could not make its copy: the generation stays plain and whole.
            EXPECT_EQ(ReadFile(File("app.1.log")), std::string(49, 'a') + "\n" + std::string(99, 'b') + "\n");
            EXPECT_FALSE(Exists(File("app.1.log.gz")));
        }
        for (const char* name :
             {"app.0.log", "app.0.log.new", "app.1.log", "app.1.log.gz", "app.1.log.gz.tmp"})
            ::unlink(File(name).c_str());
    }
}

// What another user may leave at a name in a shared folder is never taken for the log: a pipe (which
// would hold the writer for good) nor that user's own file (which that user could read).
TEST_F(LogFiles, APipeOrAnotherUsersFileAtANameIsNeverWritten) {
    struct Case {
        const char* name;
        uint32_t compress;
        bool pipe;
    };
    const Case cases[] = {
        {"app.0.log", 0, true},     {"app.0.log", 0, false},           {"app.0.log.gz", 1, true},
        {"app.0.log.gz", 1, false}, {"app.0.log.gz.restore", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.pipe ? " pipe" : " file of another user"));
        const std::string path = File(c.name);
        const bool restore = std::strstr(c.name, ".restore") != nullptr;
        int reader = -1;
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            // Held open, so that what a writer puts into the pipe can be read back here.
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_NE(reader, -1);
        } else {
            if (::geteuid() != 0) {
                std::printf("skipped: a file of another user needs root to make (%s)\n", c.name);
                continue;
            }
            WriteFile(path, "theirs\n");
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        Tune("planted", c.compress, 0xFFFFFFFF);
        Record("planted", 10, 'p', DEBUG_TRACE);
        Manager().RemoveChannel("planted");
        if (c.pipe) {
            char buffer[64];
            EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
            ::close(reader);
        }
        struct stat info {};
        if (restore) {
            // Not a restore of ours: the log itself is made and written as usual.
            EXPECT_EQ(Zcat(File("app.0.log.gz")), std::string(9, 'p') + "\nrc=0\n");
        } else if (c.pipe) {
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        } else {
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(ReadFile(path), "theirs\n");
        }
        ::unlink(path.c_str());
        ::unlink(File("app.0.log.gz").c_str());
    }
}

// A pipe at a log's name does not hold a read of the log: the read is refused at once, with a
// report that names the file; a regular file is read as usual, by a descriptor that blocks.
TEST_F(LogFiles, AReadOfAPipeAtALogNameIsRefusedAtOnce) {
    LogScopeBackend backend(dir_.Path() + "/", &MakeLogWriter);
    backend.Configuration().prefix = "app";
    GzWriter gz(backend);
    struct Reader : FileIo {
        std::string path;
        std::string GetLogFileName(uint32_t) override { return path; }
    } plain;
    plain.path = File("app.log");
    struct Case {
        const char* what;
        std::string name;
        std::function<uint32_t()> read; // answers what the read answered
        const char* report;             // a piece of the report, or null for none
    };
    std::string out = "before";
    bool notRegular = false;
    const Case cases[] = {
        {"open for reading", "app.log",
         [&] {
             const int fd = FileIo::OpenForReading(File("app.log"), &notRegular);
             if (fd != -1) ::close(fd);
             return fd == -1 && errno == EINVAL && notRegular ? 1u : 0u;
         },
         nullptr},
        {"plain log", "app.log", [&] { return plain.ReadLog(0, out, 0); }, "not a regular file, not read"},
        {"gzip log", "app.2.log.gz", [&] { return gz.ReadLog(0, out, 2); }, "not a regular file, not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggingTest::ClearCaptures();
        const std::string path = File(c.name);
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        uint32_t rc = 0;
        EXPECT_TRUE(LoggingTest::ReturnsWithin([&] { rc = c.read(); }, path));
        if (c.report != nullptr) {
            EXPECT_EQ(rc, static_cast<uint32_t>(LOGGING_RC_NO_ACCESS));
            EXPECT_EQ(out, "");
            EXPECT_NE(LoggingTest::DebugOutput().find(path + "): " + c.report), std::string::npos);
        } else {
            EXPECT_EQ(rc, 1u);
        }
        ASSERT_EQ(::unlink(path.c_str()), 0);
        out = "before";
    }

    // Neither is a device taken for a log; a regular file is, and reads block as usual.
    EXPECT_EQ(FileIo::OpenForReading("/dev/null", &notRegular), -1);
    EXPECT_TRUE(notRegular);
    WriteFile(File("app.log"), "line\n");
    const int fd = FileIo::OpenForReading(File("app.log"), &notRegular);
    ASSERT_NE(fd, -1);
    EXPECT_FALSE(notRegular);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
    EXPECT_EQ(plain.ReadLog(0, out, 0), 0u);
    EXPECT_EQ(out, "line\n");
    WriteFile(File("app.2.log.gz"), Member("zipped\n"));
    EXPECT_EQ(gz.ReadLog(0, out, 2), 0u);
    EXPECT_EQ(out, "zipped\n");
}

// The disk fills after `g_room` more bytes.
ssize_t g_room = 0;
ssize_t FillingWrite(int fd, const void* data, size_t size, off_t offset) {
    if (g_room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    const size_t n = std::min<size_t>(size, static_cast<size_t>(g_room));
    const ssize_t done = ::pwrite(fd, data, n, offset);
    if (done > 0) g_room -= done;
    return done;
}

TEST_F(LogFiles, ADiskFullDuringAFlushLeavesEveryGenerationReadable) {
    // At every point of the disk filling up, in the middle of a chunk and of its end alike.
    for (ssize_t room : {0, 5, 12, 40, 200, 700, 2000}) {
        SCOPED_TRACE(room);
        ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
        Record("g", 600, 'a'); // synced into the open chunk
        g_room = room;
        GzWriter::SetWriteFunctionForTesting(&FillingWrite);
        for (char c = 'b'; c < 'f'; ++c) Record("g", 600, c);
        // Space again: the next flush opens the file again (when a failure closed it) and the
        // writer goes on.
        GzWriter::SetWriteFunctionForTesting(nullptr);
        Manager().FlushAll();
        Record("g", 600, 'z');
        ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
        const std::string text = Zcat(File("app.0.log.gz"));
        ASSERT_EQ(text.substr(text.size() - 5), "rc=0\n") << text.substr(0, 200);
        // What was on disk before the disk filled is kept, and what came after space returned.
        EXPECT_NE(text.find(std::string(599, 'a') + "\n"), std::string::npos);
        EXPECT_NE(text.find(std::string(599, 'z') + "\n"), std::string::npos);
        ASSERT_EQ(::unlink(File("app.0.log.gz").c_str()), 0);
    }
}

// A crash right after the repair, before any flush: the restored text is already on disk.
TEST_F(LogFiles, ACrashRightAfterARepairLosesNothing) {
    std::string cut = Member("first\n") + Member("second, being written\n");
    cut.resize(cut.size() - 5);
    WriteFile(File("app.0.log.gz"), cut);
    const LoggingTest::ChildResult child = LoggingTest::RunInChild([&] {
        if (Tune("g", 1, 0xFFFFFFFF) != 0) _exit(3);
        _exit(0); // no flush, no close
    });
    ASSERT_EQ(child.exitCode, 0) << child.err;
    const std::string expected = "first\n\n------ begin of restored log ------\nsecond, being "
                                 "written\n\n------ end of restored log ------\n";
    EXPECT_EQ(Zcat(File("app.0.log.gz")), expected + "rc=0\n");
    EXPECT_FALSE(Exists(File("app.0.log.gz.restore")));
}

// The gzip log is held with an exclusive lock while a channel writes it: a second writer (here the
// test, holding the lock first) keeps the channel out, which appends nothing until the lock is
// free; and while the channel holds it, no one else gets it.
TEST_F(LogFiles, AGzipLogHeldByAnotherWriterIsNotAppendedTo) {
    const std::string path = File("app.0.log.gz");
    const std::string before = Member("other writer\n");
    WriteFile(path, before);
    const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    Record("g", 8, 'g');
    Manager().FlushAll();
    EXPECT_TRUE(ReadFile(path) == before) << "the channel wrote into a log another writer holds";
    EXPECT_NE(LoggingTest::DebugOutput().find("held by another writer"), std::string::npos)
        << LoggingTest::DebugOutput();

    // Free again: the channel opens it at its next flush and writes its records once.
    ::close(holder);
    Manager().FlushAll();
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(other, -1);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1) << "the channel does not hold its log";
    ::close(other);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(path), "other writer\nggggggg\nrc=0\n");
}

// A crash between the side file and the end of the repair: the next open completes it; a side
// file cut short is dropped and the repair done anew.
TEST_F(LogFiles, ARepairInterruptedByACrashIsCompletedAtTheNextOpen) {
    const std::string restored = Member("restored text\n");
    auto side = [&](size_t keep) {
        std::string bytes("restore\0", 8);
        const uint64_t offset = Member("first\n").size();
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(offset >> (8 * i));
        bytes += restored;
        return bytes.substr(0, keep);
    };
    struct Case {
        const char* what;
        std::string log;
        size_t sideBytes;
        std::string text;
    };
    std::string damaged = Member("first\n") + Member("restored text\n");
    damaged.resize(damaged.size() - 3);
    const Case cases[] = {
        // The log was already cut and the restored member half written.
        {"cut and half written", Member("first\n") + restored.substr(0, 9), 1000, "first\nrestored text\n"},
        // The log was not touched yet: the side file is complete.
        {"not yet cut", damaged, 1000, "first\nrestored text\n"},
        // The side file itself is incomplete: the log is repaired as if it had none.
        {"side file cut short", damaged, 20,
         "first\n\n------ begin of restored log ------\nrestored text\n\n------ end of restored log "
         "------\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(File("app.0.log.gz"), c.log);
        WriteFile(File("app.0.log.gz.restore"), side(c.sideBytes));
        ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
        ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
        EXPECT_EQ(Zcat(File("app.0.log.gz")), c.text + "rc=0\n");
        EXPECT_FALSE(Exists(File("app.0.log.gz.restore")));
    }
}

// A side file is no more than a repair writes: one that holds more members or more text than the
// check of a log's tail inflates is not inflated whole and never written into the log (it is
// dropped, as one cut short); at the bounds it is applied.
TEST_F(LogFiles, ASideFileIsInflatedWithinTheBounds) {
    const std::string first = Member("first\n");
    auto side = [&](const std::vector<std::string>& texts) {
        std::string bytes("restore\0", 8);
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(static_cast<uint64_t>(first.size()) >> (8 * i));
        for (const std::string& text : texts) bytes += Member(text);
        return bytes;
    };
    // Members of the size a repair writes (the check of a log's tail takes a larger one for damaged).
    const std::string chunk(GzWriter::kChunkSize, 'z');
    const std::vector<std::string> atMembers(GzWriter::kMaxAnalysedMembers, "a");
    std::vector<std::string> pastMembers = atMembers;
    pastMembers.push_back("a");
    const std::vector<std::string> atText(GzWriter::kMaxInflated / chunk.size(), chunk);
    std::vector<std::string> pastText = atText;
    pastText.push_back("z");
    ASSERT_EQ(atText.size() * chunk.size(), GzWriter::kMaxInflated);
    struct Case {
        const char* what;
        std::string side;
        std::string text;
    };
    const Case cases[] = {
        {"as many members as are inflated", side(atMembers), "first\n" + std::string(atMembers.size(), 'a')},
        {"one member more", side(pastMembers), "first\n"},
        {"as much text as is inflated", side(atText), "first\n" + std::string(GzWriter::kMaxInflated, 'z')},
        {"one byte of text more", side(pastText), "first\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(File("app.0.log.gz"), first);
        WriteFile(File("app.0.log.gz.restore"), c.side);
        ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
        ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
        EXPECT_TRUE(Zcat(File("app.0.log.gz")) == c.text + "rc=0\n");
        EXPECT_FALSE(Exists(File("app.0.log.gz.restore")));
    }
}

// 3776 small damaged chunks in the last 128 KiB: every text comes back, in order, in one block.
TEST_F(LogFiles, ManyDamagedChunksAreRestoredInOrder) {
    std::string file = Member("good\n");
    std::string expected;
    for (int i = 0;; ++i) {
        const std::string text = "chunk " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
        std::string chunk = Member(text);
        // All within the window the check reads.
        if (file.size() + chunk.size() > GzWriter::kWindowSize) break;
        chunk[chunk.size() - 8] ^= 1; // a wrong CRC
        file += chunk;
        expected += text;
    }
    WriteFile(File("app.0.log.gz"), file);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    const std::string text = Zcat(File("app.0.log.gz"));
    EXPECT_TRUE(text == "good\n\n------ begin of restored log ------\n" + expected +
                            "\n------ end of restored log ------\nrc=0\n")
        << text.substr(0, 200) << " ... " << text.substr(text.size() > 200 ? text.size() - 200 : 0);
}

// Lines of text numbered from `first`, `size` bytes in all (the last line cut to fit).
std::string NumberedText(int first, size_t size) {
    std::string text;
    for (int i = first; text.size() < size; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "line %07d of the damaged tail, some text\n", i);
        text += line;
    }
    text.resize(size);
    return text;
}

// `text` as a member whose trailer does not match it (a wrong CRC).
std::string DamagedMember(const std::string& text) {
    std::string member = Member(text);
    member[member.size() - 8] ^= 1;
    return member;
}

// A damaged tail of more text than one member may hold when it is read back (131 KiB): the text a
// repair writes back stays in the log at every later open, with nothing written in between.
TEST_F(LogFiles, RestoredTextSurvivesLaterOpens) {
    const std::string a = NumberedText(0, 67072);
    const std::string b = NumberedText(100000, 67072);
    WriteFile(File("app.0.log.gz"), Member("first\n") + DamagedMember(a) + DamagedMember(b));
    const std::string expected = "first\n\n------ begin of restored log ------\n" + a + b +
                                 "\n------ end of restored log ------\nrc=0\n";
    for (int open = 0; open < 3; ++open) {
        SCOPED_TRACE(testing::Message() << "open " << open);
        ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
        ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
        const std::string text = Zcat(File("app.0.log.gz"));
        EXPECT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected) << text.substr(0, 100);
    }
    EXPECT_FALSE(Exists(File("app.0.log.gz.restore")));
}

// The text a repair restores is bounded: the damaged text closest to the last valid chunk, up to
// kMaxRestored bytes, comes back; the rest is reported, not restored.
TEST_F(LogFiles, RestoredTextStopsAtItsBound) {
    LogScopeBackend backend(dir_.Path(), &MakeLogWriter);
    GzWriter writer(backend);
    const std::string valid = Member("valid\n");
    const size_t piece = GzWriter::kChunkSize;
    const size_t pieces = GzWriter::kMaxRestored / piece;
    std::string atBound = valid, text;
    for (size_t i = 0; i < pieces; ++i) {
        const std::string part = std::string(piece - 1, static_cast<char>('a' + i)) + "\n";
        atBound += DamagedMember(part);
        text += part;
    }
    const std::string pastBound = atBound + DamagedMember("z");
    ASSERT_LE(pastBound.size(), GzWriter::kWindowSize);
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t dropped;
    };
    const Case cases[] = {{"at the bound", atBound, 0}, {"one byte past it", pastBound, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GzWriter::Analysis result =
            writer.AnalyzeChunks(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0);
        EXPECT_EQ(result.outcome, GzWriter::Outcome::kDamaged);
        EXPECT_EQ(result.cut, static_cast<int64_t>(valid.size()));
        EXPECT_EQ(result.restored.size(), GzWriter::kMaxRestored);
        EXPECT_TRUE(result.restored == text);
        EXPECT_EQ(result.dropped, c.dropped);
    }
    // Through an open: the bounded text is written back, the drop reported.
    LoggingTest::ClearCaptures();
    WriteFile(File("app.0.log.gz"), pastBound);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_TRUE(Zcat(File("app.0.log.gz")) == "valid\n\n------ begin of restored log ------\n" + text +
                                                  "\n------ end of restored log ------\nrc=0\n");
    EXPECT_NE(
        LoggingTest::DebugOutput().find("1 bytes of damaged text past the 524288 restored are not restored"),
        std::string::npos)
        << LoggingTest::DebugOutput();
}

// A crafted tail of 808 members of 162 bytes, each inflating to 131,000 zero bytes and damaged:
// the check inflates a bounded amount, restores a bounded text, and the open keeps the file aside
// whole (no valid chunk is found within the bounds) and begins a new one.
TEST_F(LogFiles, ACraftedTailIsCheckedWithinBounds) {
    const std::string zeros(131000, '\0');
    const std::string crafted = DamagedMember(zeros);
    std::string tail;
    for (int i = 0; i < 808 && tail.size() + crafted.size() <= GzWriter::kWindowSize - 64; ++i)
        tail += crafted;
    const std::string file = Member("first\n") + tail;
    ASSERT_GE(tail.size() / crafted.size(), 700u) << crafted.size();

    LogScopeBackend backend(dir_.Path(), &MakeLogWriter);
    GzWriter writer(backend);
    const GzWriter::Analysis result =
        writer.AnalyzeChunks(reinterpret_cast<const uint8_t*>(file.data()), file.size(), 0);
    EXPECT_EQ(result.outcome, GzWriter::Outcome::kFailed);
    EXPECT_LE(result.inflated, GzWriter::kMaxInflated + GzWriter::kWindowSize);
    EXPECT_LE(result.analysed, GzWriter::kMaxInflated / zeros.size() + 1);
    EXPECT_LE(result.restored.size() + result.dropped, GzWriter::kMaxInflated + GzWriter::kWindowSize);

    WriteFile(File("app.0.log.gz"), file);
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    Record("g", 6, 'n');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(File("app.0.log.gz")), "nnnnn\nrc=0\n");
    EXPECT_TRUE(ReadFile(File("app.0.log.gz.damaged")) == file);
}

TEST_F(LogFiles, AGzipLogRotatesAtAFlushWhenItsSizeReachesTheLimit) {
    // The size a flush of one record leaves.
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    Record("g", 300, 'a');
    struct stat info {};
    ASSERT_EQ(::stat(File("app.0.log.gz").c_str(), &info), 0);
    const auto flushed = static_cast<uint32_t>(info.st_size);
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    ASSERT_EQ(::unlink(File("app.0.log.gz").c_str()), 0);

    // One byte more than that: no rotation; exactly that: rotation.
    ASSERT_EQ(Tune("g", 1, flushed + 1), 0u);
    Record("g", 300, 'a');
    EXPECT_FALSE(Exists(File("app.1.log.gz")));
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    ASSERT_EQ(::unlink(File("app.0.log.gz").c_str()), 0);

    ASSERT_EQ(Tune("g", 1, flushed), 0u);
    Record("g", 300, 'a');
    EXPECT_EQ(Zcat(File("app.1.log.gz")), std::string(299, 'a') + "\nrc=0\n");
    EXPECT_EQ(GzipText(ReadFile(File("app.0.log.gz")), true), "");
}

// Generation 1 missing between file 0 and generation 2, as another process's rotation leaves them
// for a moment, while that process holds file 0: a channel opened on the same folder and prefix
// moves nothing (the generations are the holder's); once file 0 is free, the next opening closes
// the gap. For the text writer and the gzip writer.
TEST_F(LogFiles, AChannelThatCannotHoldFile0MovesNoGeneration) {
    for (const uint32_t compress : {0u, 1u}) {
        SCOPED_TRACE("compress " + std::to_string(compress));
        const std::string ext = compress == 1 ? ".log.gz" : ".log";
        const std::string current = compress == 1 ? Member("current\n") : "current\n";
        const std::string older = compress == 1 ? Member("older\n") : "older\n";
        WriteFile(File("app.0" + ext), current);
        WriteFile(File("app.2" + ext), older);
        const int holder = ::open(File("app.0" + ext).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(holder, -1);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        ASSERT_EQ(Tune("t", compress, 1000), 0u);
        EXPECT_TRUE(ReadFile(File("app.2" + ext)) == older);
        EXPECT_FALSE(Exists(File("app.1" + ext)));
        EXPECT_TRUE(ReadFile(File("app.0" + ext)) == current);
        ASSERT_EQ(Manager().RemoveChannel("t"), 0u);
        ::close(holder);
        ASSERT_EQ(Tune("t", compress, 1000), 0u);
        EXPECT_TRUE(ReadFile(File("app.1" + ext)) == older);
        EXPECT_FALSE(Exists(File("app.2" + ext)));
        ASSERT_EQ(Manager().RemoveChannel("t"), 0u);
        for (const char* n : {"0", "1"}) ::unlink(File(std::string("app.") + n + ext).c_str());
    }
}

// Another writer rotates the gzip log away and lets it go between this channel's open of the path
// and its lock: the lock is on the other's generation 1 by then, which is let go untouched, and
// the path opened again.
struct MovedAway {
    std::string path;
    int holder = -1; // the other writer's descriptor, which holds the lock until the move
};
MovedAway* g_movedAway = nullptr;

TEST_F(LogFiles, AGzipLogRotatedAwayAsItIsLockedIsLetGoForTheNewOne) {
    const std::string path = File("app.0.log.gz");
    const std::string theirs = Member("theirs\n");
    WriteFile(path, theirs);
    MovedAway moved{path, ::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_EQ(::flock(moved.holder, LOCK_EX), 0);
    g_movedAway = &moved;
    FileIo::SetBeforeLockForTesting([](const std::string& opened) {
        if (g_movedAway == nullptr || opened != g_movedAway->path || g_movedAway->holder == -1) return;
        const std::string generation1 = opened.substr(0, opened.size() - 8) + "1.log.gz";
        ASSERT_EQ(::rename(opened.c_str(), generation1.c_str()), 0);
        ::close(g_movedAway->holder);
        g_movedAway->holder = -1;
    });
    ASSERT_EQ(Tune("g", 1, 0xFFFFFFFF), 0u);
    FileIo::SetBeforeLockForTesting(nullptr);
    g_movedAway = nullptr;
    EXPECT_EQ(moved.holder, -1) << "the hook never ran";
    Record("g", 5, 'm');
    ASSERT_EQ(Manager().RemoveChannel("g"), 0u);
    EXPECT_EQ(Zcat(path), "mmmm\nrc=0\n");
    EXPECT_TRUE(ReadFile(File("app.1.log.gz")) == theirs);
}

// One byte through a pipe: `Tell` sends it, `Hear` waits for it (false when the other end closed).
void Tell(int fd) { (void)!::write(fd, "x", 1); }
bool Hear(int fd) {
    char byte = 0;
    ssize_t got;
    while ((got = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

// Child exit codes of the case below.
enum : int { kTwoTuneFailed = 60, kTwoToldNothing = 61, kTwoShutdownFailed = 62 };

// Two processes write into one folder and prefix at once: the first holds file 0 and rotates it
// many times while the second tries to open it before each of its own records. File 0 and every
// generation stay the first's while it runs: each generation it made is there, whole and in
// order, and the second, which never holds file 0, never moves or writes one. For the text writer
// and the gzip writer (whose sizes are those of the compressed files).
TEST_F(LogFiles, TwoProcessesInOneFolderAndPrefixLoseNoGenerationOfTheFirst) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    constexpr int kRecords = 1500;
    constexpr uint32_t kMaxSize = 2000;
    constexpr uint32_t kMaxFiles = 4;
    for (const uint32_t compress : {0u, 1u}) {
        SCOPED_TRACE("compress " + std::to_string(compress));
        const std::string ext = compress == 1 ? ".log.gz" : ".log";
        // toParent: each child's news; toFirst and toSecond: the parent's word to each.
        int toParent[2], toFirst[2], toSecond[2];
        ASSERT_EQ(::pipe(toParent), 0);
        ASSERT_EQ(::pipe(toFirst), 0);
        ASSERT_EQ(::pipe(toSecond), 0);
        std::fflush(nullptr);
        const auto child = [&](const std::function<void()>& body) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(60);
                body();
                _exit(0);
            }
            return pid;
        };
        // The first: takes file 0, waits for the second, writes its records one by one (each
        // waits for the disk), then lets go of the log when told.
        const pid_t first = child([&] {
            if (Tune("one", compress, kMaxSize, kMaxFiles) != 0) _exit(kTwoTuneFailed);
            Tell(toParent[1]);
            if (!Hear(toFirst[0])) _exit(kTwoToldNothing);
            for (int i = 0; i < kRecords; ++i) {
                char text[64];
                const int length = std::snprintf(text, sizeof text, "rec t=0 i=%d\n", i);
                log_write_raw("one", CRITICAL_ERROR, text, static_cast<uint32_t>(length));
            }
            Tell(toParent[1]);
            if (!Hear(toFirst[0])) _exit(kTwoToldNothing);
            if (Manager().RemoveChannel("one") != 0) _exit(kTwoShutdownFailed);
        });
        ASSERT_GT(first, 0);
        ASSERT_TRUE(Hear(toParent[0]));
        // The second: its channel of the same folder and prefix, and a record that waits for the
        // disk again and again (each one tries file 0) until it is told to stop; it ends without
        // writing what it still holds.
        const pid_t second = child([&] {
            if (Tune("two", compress, kMaxSize, kMaxFiles) != 0) _exit(kTwoTuneFailed);
            Tell(toParent[1]);
            pollfd told{toSecond[0], POLLIN, 0};
            for (int i = 0; ::poll(&told, 1, 0) == 0; ++i) {
                char text[64];
                const int length = std::snprintf(text, sizeof text, "rec t=1 i=%d\n", i);
                log_write_raw("two", CRITICAL_ERROR, text, static_cast<uint32_t>(length));
                log_flush();
            }
            _exit(0);
        });
        ASSERT_GT(second, 0);
        ASSERT_TRUE(Hear(toParent[0]));
        Tell(toFirst[1]);
        ASSERT_TRUE(Hear(toParent[0])); // the first has written every record
        Tell(toSecond[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(second, &status, 0), second);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second: " << status;
        Tell(toFirst[1]);
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "first: " << status;
        for (int fd : {toParent[0], toParent[1], toFirst[0], toFirst[1], toSecond[0], toSecond[1]})
            ::close(fd);

        // Oldest generation first: the first's records, one run without a gap up to its last;
        // each generation but file 0 filled to the size bound (give or take the record that
        // reached it).
        std::vector<int> numbers;
        for (int n = static_cast<int>(kMaxFiles) - 1; n >= 0; --n) {
            SCOPED_TRACE("generation " + std::to_string(n));
            const std::string path = File("app." + std::to_string(n) + ext);
            ASSERT_TRUE(Exists(path));
            const std::string bytes = ReadFile(path);
            if (n != 0) {
                EXPECT_GE(bytes.size() + 32, kMaxSize);
            }
            const std::string text = compress == 1 ? GzipText(bytes) : bytes;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                ASSERT_NE(end, std::string::npos) << "a line cut short: " << text.substr(at);
                const std::string line = text.substr(at, end - at);
                at = end + 1;
                ASSERT_EQ(line.rfind("rec t=0 i=", 0), 0u) << line;
                numbers.push_back(std::atoi(line.c_str() + 10));
            }
        }
        EXPECT_FALSE(Exists(File("app." + std::to_string(kMaxFiles) + ext)));
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.back(), kRecords - 1);
        for (size_t k = 1; k < numbers.size(); ++k) ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "at " << k;
        for (uint32_t n = 0; n < kMaxFiles; ++n) ::unlink(File("app." + std::to_string(n) + ext).c_str());
    }
}

bool IsGzip(const std::string& path) {
    const std::string bytes = ReadFile(path);
    return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1F &&
           static_cast<uint8_t>(bytes[1]) == 0x8B;
}

// Generation n of the compressing text writer: its text, read from whichever name it has, and
// whether each name holds what it should (".gz" gzip, the plain name plain text).
std::string Generation(const LoggingTest::TempDir& dir, int n) {
    const std::string plain = dir.File("app." + std::to_string(n) + ".log");
    const std::string packed = plain + ".gz";
    const bool hasPlain = Exists(plain);
    const bool hasPacked = Exists(packed);
    if (hasPlain == hasPacked) return hasPlain ? "<both>" : "<none>";
    if (hasPacked) {
        if (!IsGzip(packed)) return "<plain text under .gz>";
        const std::string text = Zcat(packed);
        return text.size() >= 5 && text.substr(text.size() - 5) == "rc=0\n" ? text.substr(0, text.size() - 5)
                                                                            : "<broken gzip>";
    }
    return IsGzip(plain) ? "<gzip under a plain name>" : ReadFile(plain);
}

TEST_F(LogFiles, FastRotationWhileCompressingKeepsOneGenerationPerNumberAndEveryNameTrue) {
    ASSERT_EQ(Tune("z", 2, 1000, 5), 0u);
    // Each record of 5000 bytes fills file 0 and rotates it at once; the compression of one
    // generation is still running when the next rotations move it on.
    for (char c = 'a'; c <= 'l'; ++c) Record("z", 5000, c);
    TxtWriter::WaitForCompression();
    EXPECT_EQ(Generation(dir_, 1), std::string(4999, 'l') + "\n");
    EXPECT_EQ(Generation(dir_, 2), std::string(4999, 'k') + "\n");
    EXPECT_EQ(Generation(dir_, 3), std::string(4999, 'j') + "\n");
    EXPECT_EQ(Generation(dir_, 4), std::string(4999, 'i') + "\n");
    EXPECT_FALSE(Exists(File("app.5.log")) || Exists(File("app.5.log.gz")));
    for (int n = 1; n < 5; ++n) {
        EXPECT_TRUE(Exists(File("app." + std::to_string(n) + ".log.gz"))) << n;
        EXPECT_FALSE(Exists(File("app." + std::to_string(n) + ".log.gz.tmp"))) << n;
    }
}

TEST_F(LogFiles, PlainGenerationsLeftFromBeforeAreCompressedAtTheNextStart) {
    // A crash left generation 1 plain with a half-made copy, generation 2 plain, and a gap.
    WriteFile(File("app.1.log"), "one\n");
    WriteFile(File("app.1.log.gz.tmp"), "\x1f\x8b half");
    WriteFile(File("app.3.log"), "three\n");
    ASSERT_EQ(Tune("z", 2, 1000, 5), 0u);
    TxtWriter::WaitForCompression();
    EXPECT_EQ(Generation(dir_, 1), "one\n");
    EXPECT_EQ(Generation(dir_, 2), "three\n"); // the gap closed
    EXPECT_EQ(Generation(dir_, 3), "<none>");
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
}

TEST_F(LogFiles, AStoppedCompressionLeavesThePlainFileUnderItsPlainName) {
    ASSERT_EQ(Tune("z", 2, 1000, 3), 0u);
    TxtWriter::StopCompression(); // as at shutdown: nothing more is compressed
    Record("z", 5000, 'a');
    EXPECT_EQ(Generation(dir_, 1), std::string(4999, 'a') + "\n");
    EXPECT_TRUE(Exists(File("app.1.log")));
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
}

// Shutdown stops and joins the compression also when no worker ran.
TEST_F(LogFiles, ShutdownWithoutAWorkerStopsTheCompression) {
    const _log_init_config record{"", "/nonexistent", nullptr, false, false, 0, 0, 0};
    const int32_t cookie = Manager().Initialize(&record, nullptr);
    ASSERT_NE(cookie, 0);
    ASSERT_EQ(Tune("z", 2, 1000, 3), 0u);
    Record("z", 1 << 22, 'a');
    ASSERT_TRUE(Manager().Shutdown(cookie));
    // Nothing runs any more: the generation stays as the shutdown left it, plain or compressed,
    // never both, never a temporary.
    const std::string before = Generation(dir_, 1);
    EXPECT_TRUE(before == std::string((1 << 22) - 1, 'a') + "\n") << before.substr(0, 40);
    EXPECT_FALSE(Exists(File("app.1.log.gz.tmp")));
}

// The control endpoint's folder: never one that group or others may enter.
TEST(ControlFolderPlace, AFolderOthersMayEnterIsNeverUsed) {
    // Short enough for the endpoint's path below "open" and "tmp" (else the library goes elsewhere).
    LoggingTest::TempDir dir("kestrin-cf-", kEndpointRoom + 5);
    const std::string oldTmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime != nullptr ? oldRuntime : "";
    const std::string open = dir.File("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    const std::string base = dir.File("tmp");
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
    ::setenv("TMPDIR", base.c_str(), 1);
    const std::string own = base + "/kestrin-logging-" + std::to_string(::geteuid());

    // A runtime folder others may enter is passed over for the temporary folder.
    EXPECT_EQ(ControlFolder(), own);
    EXPECT_EQ(Mode(own), 0700u);
    EXPECT_EQ(MakePipeName(42).rfind(own + "/", 0), 0u);
    ASSERT_EQ(::rmdir(own.c_str()), 0);

    // A pre-made folder of that name that group or others may enter is refused, and left alone.
    for (const mode_t mode : {0777, 0750, 0701}) {
        ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(own.c_str(), mode), 0);
        EXPECT_EQ(ControlFolder(), "") << std::oct << mode;
        EXPECT_EQ(Mode(own), mode);
        ASSERT_EQ(::rmdir(own.c_str()), 0);
    }
    // An endpoint that cannot be made (its path is too long for a socket address) leaves no
    // folder behind.
    {
        ControlEndpoint endpoint;
        EXPECT_FALSE(endpoint.Open(std::string(120, 'n')));
        EXPECT_NE(::access(own.c_str(), F_OK), 0);
        ASSERT_TRUE(endpoint.Open("short"));
        EXPECT_EQ(Mode(own), 0700u);
        endpoint.Close();
        EXPECT_NE(::access(own.c_str(), F_OK), 0);
    }
    // A private runtime folder is used.
    ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
    EXPECT_EQ(ControlFolder(), open + "/kestrin-logging-" + std::to_string(::geteuid()));
    ::rmdir(ControlFolder().c_str());

    if (oldTmp.empty()) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    if (oldRuntime == nullptr) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }
}

// Where the endpoint's whole path would not fit a socket's address below the runtime folder or
// $TMPDIR (a deep one), the next folder is taken, down to /tmp: each at the bound is used, one
// byte past it passed over. Nothing is made here: the path alone is looked at.
TEST(ControlFolderPlace, AFolderTooDeepForTheSocketsPathIsPassedOver) {
    LoggingTest::TempDir dir("kestrin-cb-", kEndpointRoom + 1);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime != nullptr ? oldRuntime : "";
    // The longest base folder that leaves room for any endpoint (its NUL included) in 108 bytes.
    const size_t bound = sizeof(sockaddr_un{}.sun_path) - 1 - kEndpointRoom;
    ASSERT_LT(dir.Path().size() + 2, bound);
    const auto folderOf = [&](size_t length, char fill) {
        const std::string path = dir.Path() + "/" + std::string(length - dir.Path().size() - 1, fill);
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        return path;
    };
    const std::string at = folderOf(bound, 'a');
    const std::string past = folderOf(bound + 1, 'p');
    const std::string runtimeAt = folderOf(bound, 'r');
    const std::string runtimePast = folderOf(bound + 1, 's');
    const std::string folder = "/kestrin-logging-" + std::to_string(::geteuid()) + "/";
    struct Case {
        const char* name;
        const char* runtime; // nullptr: not set
        std::string tmp;
        std::string expected;
    };
    const Case cases[] = {
        {"$TMPDIR at the bound", nullptr, at, at},
        {"$TMPDIR one past the bound", nullptr, past, "/tmp"},
        {"the runtime folder at the bound", runtimeAt.c_str(), past, runtimeAt},
        {"the runtime folder one past the bound, $TMPDIR at it", runtimePast.c_str(), at, at},
        {"both one past the bound", runtimePast.c_str(), past, "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        ::setenv("TMPDIR", c.tmp.c_str(), 1);
        const std::string path = MakePipeName(UINT32_MAX);
        EXPECT_EQ(path, c.expected + folder + "logging-control-4294967295");
        EXPECT_LT(path.size(), sizeof(sockaddr_un{}.sun_path));
    }
    // Nothing was made in any of them.
    for (const std::string& base : {at, past, runtimeAt, runtimePast})
        EXPECT_NE(::access((base + folder).c_str(), F_OK), 0);

    if (oldTmp == nullptr) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    }
    if (oldRuntime == nullptr) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }
}

} // namespace
