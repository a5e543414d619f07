/*
 * Runs file and shared-file channels against real files in a temporary folder and compares what
 * ends up on disk byte for byte. Most tests tune a channel, print through it and read the log and
 * its ".bak" back; rotation is judged after a record is written, so the record that crosses the
 * bound belongs to the old file. Rival writers are played by a second descriptor holding a flock,
 * a small FileIo subclass or a forked child. Hooks on FileIo are process-wide, so a test that sets
 * one in the parent must clear it before it returns. The last test covers the folder listing by
 * itself.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/channel_config.h"
#include "logging/file_io.h"
#include "logging/manager.h"
#include "support.h"
#include "support/descriptors.h"

namespace {

using namespace Logging;
using LoggingTest::ReadFile;
using LoggingTest::TempDir;

// Expected files are compared whole, so time, ids and level letter must be the same on each run.
// The prefix is 46 bytes long, which the size bounds in the rotation tests count on.
constexpr const char* kLine = "2022-12-23T15:22:09:123+01:00 4242 I00000000: ";

class FileChannel : public LoggingTest::Fixture {
protected:
    // The defaults keep rotation out of the way: 0x100000 bytes is far more than these tests
    // write, and the daily rotation is off.
    uint32_t Tune(const char* channel, const std::string& file, bool append = true,
                  uint32_t maxSize = 0x100000, bool oneday = false) {
        FileConfig config(file, append, maxSize, oneday);
        // Set low enough that the INFORMATION records from Print are not filtered out.
        config.level = DEBUG_TRACE;
        return Manager().TuneChannel(channel, config);
    }
    // The attribute counts the hidden this pointer as argument 1, so the format is number 3 and
    // its values start at 4.
    void Print(const char* channel, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        log_vprint(channel, INFORMATION, nullptr, format, args);
        va_end(args);
    }
    // Records end in CR LF, two bytes that count towards maxSize.
    static std::string Line(const std::string& text) { return kLine + text + "\r\n"; }
    TempDir m_dir;
};

// The descriptor of the open file `path` in this process, or -1.
int FindDescriptor(const std::string& path) {
    // Each entry of this folder is a link named after a descriptor number and pointing to the open
    // file. The kernel gives the resolved path, so the path looked for has to be absolute and free
    // of links.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // An entry may go away while the folder is listed; the failed read then yields an empty
        // path, which matches nothing, instead of throwing.
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == path)
            return std::stoi(entry.path().filename());
    }
    // Callers rely on -1 both ways: as a failure when a file should be open, and as the proof that
    // a shared file is not held.
    return -1;
}

TEST_F(FileChannel, WritesLinesIntoAnOwnerOnlyFile) {
    const std::string path = m_dir.File("cvt_event.log");
    ASSERT_EQ(Tune("f", path), 0u);
    Print("f", "one %d", 1);
    Print("f", "two");
    EXPECT_EQ(ReadFile(path), Line("one 1") + Line("two"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The log may hold private text, so group and others get no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int fd = FindDescriptor(path);
    ASSERT_NE(fd, -1);
    // Without the close-on-exec flag a program started from this process would inherit the
    // descriptor and, with it, the flock on the log.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileChannel, AppendKeepsAndOtherwiseTruncates) {
    const std::string path = m_dir.File("a.log");
    LoggingTest::WriteFile(path, "old\n");
    ASSERT_EQ(Tune("a", path, true), 0u);
    Print("a", "new");
    EXPECT_EQ(ReadFile(path), "old\n" + Line("new"));
    // Removed first, so that the second Tune creates the channel afresh and its append=false
    // decides what becomes of the content.
    Manager().RemoveChannel("a");
    ASSERT_EQ(Tune("a", path, false), 0u);
    Print("a", "fresh");
    EXPECT_EQ(ReadFile(path), Line("fresh"));
}

TEST_F(FileChannel, RotatesBySize) {
    const std::string path = m_dir.File("r.log");
    const std::string line = Line("0123456789"); // 58 bytes
    // With 58 bytes a line, the first record leaves 58, within 100; the second makes 116 and
    // rotates both lines away, and the third starts the new file.
    ASSERT_EQ(Tune("r", path, true, 100), 0u);
    Print("r", "0123456789");
    Print("r", "0123456789"); // crosses 100: ends the old file
    Print("r", "0123456789");
    EXPECT_EQ(ReadFile(path + ".bak"), line + line);
    EXPECT_EQ(ReadFile(path), line);

    // Two lines that fill maxSize exactly stay; one byte less and they are moved aside. The shared
    // file, opened for each record, counts the same way.
    const std::string sharedLine =
        "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 I00000000: 0123456789\r\n";
    for (const bool shared : {false, true}) {
        const std::string& one = shared ? sharedLine : line;
        // The bound itself is still allowed. Two plain lines make 116 bytes: maxSize 116 keeps
        // them in place, 115 rotates. The shared line is longer by the process name and id, 76
        // bytes, so its pair is 152 and 151.
        const auto filled = static_cast<uint32_t>(2 * one.size());
        for (const uint32_t maxSize : {filled, filled - 1}) {
            const char* channel = shared ? "sb" : "b";
            // The bound is part of the name, so each round starts with a file of its own and no
            // backup from the round before.
            const std::string bound = m_dir.File(channel + std::to_string(maxSize) + ".log");
            if (shared)
                ASSERT_EQ(Manager().TuneChannel(channel, SharedFileConfig(bound, maxSize, 0, false)), 0u);
            else
                ASSERT_EQ(Tune(channel, bound, true, maxSize), 0u);
            Print(channel, "0123456789");
            Print(channel, "0123456789");
            const bool rotated = maxSize < filled;
            SCOPED_TRACE(bound);
            EXPECT_EQ(std::filesystem::exists(bound + ".bak"), rotated);
            // Rotation follows the second write, so both lines are together in whichever file
            // holds them.
            EXPECT_EQ(ReadFile(rotated ? bound + ".bak" : bound), one + one);
        }
    }

    // maxSize 0 rotates after every record, 0xFFFFFFFF never by size.
    ASSERT_EQ(Tune("z", m_dir.File("z.log"), true, 0), 0u);
    Print("z", "a");
    Print("z", "b");
    // Record "a" was moved to the backup first and then replaced there by "b": one backup is kept,
    // not a series.
    EXPECT_EQ(ReadFile(m_dir.File("z.log.bak")), Line("b"));
    EXPECT_EQ(ReadFile(m_dir.File("z.log")), "");
    ASSERT_EQ(Tune("n", m_dir.File("n.log"), true, 0xFFFFFFFF), 0u);
    // Fifty records run well past the small bounds used above, and still no backup may appear.
    for (int i = 0; i < 50; ++i) Print("n", "x");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("n.log.bak")));
}

// The child's append that a full disk cuts short: 5 bytes, then nothing fits.
ssize_t CutShortAppend(int fd, const void* data, size_t size) {
    // Lives in the child's own memory, as the function is installed only after the fork; the
    // parent goes on appending normally.
    static bool wrote = false;
    if (!wrote) {
        wrote = true;
        // A short count is no error by itself; the caller finds out that the disk is full when it
        // tries to append the rest.
        return ::write(fd, data, std::min<size_t>(size, 5));
    }
    // Failure is reported as write(2) does it, by -1 with the reason in errno.
    errno = ENOSPC;
    return -1;
}

// A forked child appends whole records to the file channel it inherited, but never rotates the
// parent's file nor cuts it back after a failed write (the parent has written on at its end).
TEST_F(FileChannel, AForkedChildNeitherRotatesNorCutsItsParentsFile) {
    LOGGING_TEST_SKIP_FORK_UNDER_SANITIZERS();
    const std::string path = m_dir.File("f.log");
    ASSERT_EQ(Tune("f", path, true, 100), 0u);
    // Makes the channel open its file and write before the fork, so the child inherits a
    // descriptor already in use.
    Print("f", "parent 1");
    // One pipe for each direction lets the two processes take turns: the child reports after two
    // records, then waits until the parent has written and rotated.
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char go;
        // The sizes add up to 56 bytes from the parent and 55 for each of these two, 166 in all.
        // That is past the bound of 100, yet the child must leave the file where it is.
        Print("f", "child 1");
        Print("f", "child 2"); // past maxSize: the parent's to rotate
        // Exit code 2 keeps a broken handshake apart from success; the parent checks for 0.
        if (::write(toParent[1], "w", 1) != 1 || ::read(toChild[0], &go, 1) != 1) _exit(2);
        // The child has its own copy of the process after the fork, so this hook needs no reset
        // and cannot reach the parent.
        FileIo::SetAppendFunctionForTesting(&CutShortAppend);
        Print("f", "child 3"); // cut short: 5 bytes stay
        // Leaves at once, without running the test framework's or the fixture's cleanup a second
        // time in the child.
        _exit(0);
    }
    ASSERT_NE(child, -1);
    char ready;
    // Blocks until both child records are written; otherwise the check for a missing backup would
    // prove nothing.
    ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    // The parent writes on at the end, then rotates (its file is past maxSize).
    Print("f", "parent 2");
    // Sent only after "parent 2", so the parent has already renamed the log when the child writes
    // its third record.
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    int status = 0;
    // Waiting also makes sure that the last 5 bytes are in the file before it is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
    // A rename moves the name, not the open file, so the child's inherited descriptor now leads to
    // the backup and its cut-off "2022-" lands there. Had the child cut the file back to the
    // length it knew, "parent 2" could have been lost.
    EXPECT_EQ(ReadFile(path + ".bak"), Line("parent 1") + Line("child 1") + Line("child 2") +
                                           Line("parent 2") + Line("child 3").substr(0, 5));
}

TEST_F(FileChannel, RotatesALogOfAnEarlierDay) {
    const std::string path = m_dir.File("d.log");
    LoggingTest::WriteFile(path, "yesterday\n");
    // Two full days back is an earlier date at whatever hour the test runs. The two entries are
    // the access and the modification time.
    const struct timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    // Done after the file is written, since writing renews the modification time, and before Tune,
    // so the channel finds the log already old.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // The size bound is at its maximum, which never rotates, so only the day can be the cause.
    ASSERT_EQ(Tune("d", path, true, 0xFFFFFFFF, true), 0u);
    Print("d", "today");
    // The first record of the new day still goes to the old log and is moved away with it; the
    // next one starts the new file.
    EXPECT_EQ(ReadFile(path + ".bak"), "yesterday\n" + Line("today"));
    Print("d", "later");
    EXPECT_EQ(ReadFile(path), Line("later"));
}

TEST_F(FileChannel, AFailedRotationKeepsTheLog) {
    const std::string path = m_dir.File("k.log");
    // A directory under the backup's name can be neither removed like a file nor overwritten by
    // renaming one onto it.
    std::filesystem::create_directory(path + ".bak");
    LoggingTest::WriteFile(path + ".bak/x", "blocks the rename");
    // A bound of 10 is smaller than any one line, so both records try to rotate and both attempts
    // fail.
    ASSERT_EQ(Tune("k", path, true, 10), 0u);
    Print("k", "first");
    Print("k", "second");
    // After a failed rotation the channel goes on with the same file: nothing is truncated and the
    // second record follows the first.
    EXPECT_EQ(ReadFile(path), Line("first") + Line("second"));
    const std::string debug = LoggingTest::DebugOutput();
    // 21 is EISDIR on Linux. The failed removal does not stop the rotation from trying the rename,
    // which reports separately.
    EXPECT_NE(debug.find("FileBackend: unable to remove " + path + ".bak. error 21"), std::string::npos)
        << debug;
    EXPECT_NE(debug.find("FileBackend: unable to rename " + path + " to " + path + ".bak. error"),
              std::string::npos);
}

TEST_F(FileChannel, AFileHeldByAnotherWriterIsNeitherTruncatedNorWritten) {
    const std::string path = m_dir.File("held.log");
    LoggingTest::WriteFile(path, "theirs\n");
    const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A flock belongs to the open file, not to the process, so this second descriptor competes
    // with the channel just as another program would.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Tuning succeeds although the file cannot be had; the failure shows only in the debug output
    // and in the open-error property.
    ASSERT_EQ(Tune("h", path, false), 0u);
    Print("h", "lost");
    // append=false asks for truncation, so this holds only if the lock is taken before the file is
    // emptied.
    EXPECT_EQ(ReadFile(path), "theirs\n");
    const std::string debug = LoggingTest::DebugOutput();
    // 11 is EWOULDBLOCK on Linux, the answer of a lock attempt that does not wait.
    EXPECT_NE(debug.find("FileIo(" + path + "): open failed. Error 11"), std::string::npos) << debug;
    // What the program asks to tell its user why (the flat call the tool makes).
    uint32_t error = 0;
    EXPECT_EQ(log_get_dword_property("h", "open-error", &error), 0);
    EXPECT_EQ(error, static_cast<uint32_t>(EWOULDBLOCK));
    // Closing the only descriptor of this open file gives the lock up.
    close(holder);
    Print("h", "mine"); // the channel retries at its next record
    // The truncation put off earlier happens now, so "theirs" is gone; "lost" was dropped, not
    // kept for later.
    EXPECT_EQ(ReadFile(path), Line("mine"));
    EXPECT_EQ(log_get_dword_property("h", "open-error", &error), 0);
    // A successful open clears the error, so the property tells about the latest attempt.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(log_get_dword_property("h", "nothing", &error), LOGGING_RC_NO_SUCH_PROPERTY);
    EXPECT_EQ(log_get_dword_property("missing", "open-error", &error), LOGGING_RC_CHANNEL_DOES_NOT_EXIST);
}

// Another writer rotates the file away and lets it go between this one's open of the path and its
// lock: the lock is on the other's backup by then, which is let go, and the path opened again.
struct MovedAway {
    std::string path;
    // Turning -1 also marks the move as done, which makes the hook act once only.
    int holder = -1; // the other writer's descriptor, which holds the lock until the move
};
// The hook below captures nothing and finds its state here; null means that no test is using it.
MovedAway* g_movedAway = nullptr;

TEST_F(FileChannel, AFileRotatedAwayAsItIsLockedIsLetGoForTheNewOne) {
    const std::string path = m_dir.File("moved.log");
    LoggingTest::WriteFile(path, "theirs\n");
    MovedAway moved{path, open(path.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_EQ(flock(moved.holder, LOCK_EX), 0);
    g_movedAway = &moved;
    FileIo::SetBeforeLockForTesting([](const std::string& opened) {
        // Opening the path again brings the hook back for the new file. Without the -1 check it
        // would rename that one over the backup too.
        if (g_movedAway == nullptr || opened != g_movedAway->path || g_movedAway->holder == -1) return;
        ASSERT_EQ(rename(opened.c_str(), (opened + ".bak").c_str()), 0);
        // Gives the lock up only after the rename, so the channel's lock attempt succeeds, but on
        // a file that is no longer at the path.
        close(g_movedAway->holder);
        g_movedAway->holder = -1;
    });
    ASSERT_EQ(Tune("m", path, true), 0u);
    // Cleared before the state it uses goes out of scope, and before the checks, where a failure
    // might distract from it.
    FileIo::SetBeforeLockForTesting(nullptr);
    g_movedAway = nullptr;
    // Had the hook not run, the log would just have stayed locked, and the results below would say
    // nothing about the race.
    EXPECT_EQ(moved.holder, -1) << "the hook never ran";
    Print("m", "mine");
    // An append to the file first locked would have put this line into the backup, after "theirs".
    EXPECT_EQ(ReadFile(path), Line("mine"));
    EXPECT_EQ(ReadFile(path + ".bak"), "theirs\n");
}

// Another writer of the same log tries it in the middle of a rotation, when the new file is
// being made: it gets neither the old file nor the new one (the rotating writer keeps the log
// locked throughout), and the rotation ends with the log and its backup as always.
struct MidRotation {
    std::string path;
    bool tried = false;
    bool opened = false;
    int error = 0;
};
// Points to the running test's local state while the hook is set; the hook uses it without a null
// check, so the hook goes first and the pointer after it.
MidRotation* g_midRotation = nullptr;

TEST_F(FileChannel, AnotherWriterGetsNothingInTheMiddleOfARotation) {
    struct Other : FileIo {
        std::string path;
        // Gives the same path for any index, so this FileIo competes for exactly the log the
        // channel is rotating.
        std::string GetLogFileName(uint32_t) override { return path; }
    };
    MidRotation state;
    state.path = m_dir.File("turn.log");
    g_midRotation = &state;
    ASSERT_EQ(Tune("t", state.path, true, 100), 0u);
    // Set after Tune, so that making the log for the first time does not count; the first file
    // reported is the one the rotation makes.
    FileIo::SetBeforeCreateForTesting([](const std::string& made) {
        MidRotation& rotation = *g_midRotation;
        // Compared as a prefix, because the new file may be made under a longer name such as the
        // path with ".new".
        if (rotation.tried || made.compare(0, rotation.path.size(), rotation.path) != 0) return;
        // Marked before the attempt, so a file made by the other writer's own Open cannot start
        // the hook again.
        rotation.tried = true;
        Other other;
        other.path = rotation.path;
        // A budget of 0 means one try without waiting. Waiting would be in vain, as the rotation
        // cannot go on before this hook returns.
        rotation.opened = other.Open(true, 0);
        rotation.error = other.OpenError();
    });
    // Past the bound at once: the log rotates after this record.
    Print("t", "first, past the bound: %s", std::string(100, 'x').c_str());
    FileIo::SetBeforeCreateForTesting(nullptr);
    g_midRotation = nullptr;
    // The checks that follow need this one: opened starts as false and would pass even if no
    // attempt was made.
    EXPECT_TRUE(state.tried) << "no file was made";
    EXPECT_FALSE(state.opened) << "the other writer took the log in the middle of the rotation";
    // The reason matters: it has to be the lock that refused, not a moment in which the log was
    // missing.
    EXPECT_EQ(state.error, EWOULDBLOCK);
    EXPECT_EQ(ReadFile(state.path + ".bak"), Line("first, past the bound: " + std::string(100, 'x')));
    EXPECT_EQ(ReadFile(state.path), "");
    Print("t", "second");
    EXPECT_EQ(ReadFile(state.path), Line("second"));
    // The temporary name must be gone once the new file has taken the log's place.
    EXPECT_FALSE(std::filesystem::exists(state.path + ".new"));
}

TEST_F(FileChannel, OpenRetriesWithinItsBudget) {
    struct Probe : FileIo {
        std::string path;
        std::string GetLogFileName(uint32_t) override { return path; }
    } probe;
    probe.path = m_dir.File("budget.log");
    LoggingTest::WriteFile(probe.path, "");
    const int holder = open(probe.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // Created after the holder's open, so the holder is not among the descriptors reported as left
    // open.
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(m_dir.Path()));
    EXPECT_FALSE(probe.Open(true, 0));
    // The lock is never released during this wait, so the retries have to run out and end in a
    // refusal.
    EXPECT_FALSE(probe.Open(true, 30));
    // Each refused attempt closed what it opened.
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    close(holder);
    // The same object is used again, which shows that refused attempts leave it fit for a later
    // open.
    EXPECT_TRUE(probe.Open(true, 30));
    probe.Close();
}

TEST_F(FileChannel, LinksAreNeverFollowed) {
    const std::string victim = m_dir.File("victim");
    LoggingTest::WriteFile(victim, "keep\n");
    const std::string path = m_dir.File("link.log");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(Tune("l", path), 0u);
    Print("l", "text");
    // Tune and Print would both have reached the victim had the link been followed: one opens the
    // path, the other adds a line.
    EXPECT_EQ(ReadFile(victim), "keep\n");
    // The link is taken away and a regular file made in its place, so the record is not lost.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(ReadFile(path), Line("text"));
    EXPECT_NE(LoggingTest::DebugOutput().find("Symlink found " + path), std::string::npos);

    // A linked log folder is replaced by a real one; the folder it pointed to is left alone.
    const std::string target = m_dir.File("elsewhere");
    std::filesystem::create_directory(target);
    ASSERT_EQ(symlink(target.c_str(), m_dir.File("logs").c_str()), 0);
    ASSERT_EQ(Tune("m", m_dir.File("logs/m.log")), 0u);
    Print("m", "text");
    // symlink_status looks at the entry itself; a plain is_directory on the path would also accept
    // a link to a folder.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(m_dir.File("logs"))));
    EXPECT_EQ(ReadFile(m_dir.File("logs/m.log")), Line("text"));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(FileChannel, AMissingFolderIsNotCreated) {
    ASSERT_EQ(Tune("x", m_dir.File("no/such/x.log")), 0u);
    Print("x", "lost");
    // Looks at the topmost missing folder, so a path created only in part is noticed as well.
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("no")));
    // 2 is ENOENT: the missing folder counts as an ordinary failed open, and tuning still
    // succeeds.
    EXPECT_NE(LoggingTest::DebugOutput().find("open failed. Error 2"), std::string::npos);
}

TEST_F(FileChannel, PropertiesAndNames) {
    const _log_init_config init{m_dir.Path().c_str(), nullptr, nullptr, false, false, 0, 0, 0};
    // Unlike the manager's calls, which answer 0 for success, this one answers nonzero.
    ASSERT_NE(log_initialize(&init, nullptr), 0);
    ASSERT_EQ(Tune("net", ""), 0u); // an empty name gives <channel>.log in the log folder
    Print("net", "x");
    EXPECT_EQ(ReadFile(m_dir.File("net.log")), Line("x"));
    std::string value;
    // The number after "log-file-" picks the file: 0, or no number, is the current log and 1 its
    // backup. With two logs in all, 2 is out of range, and "x" is refused instead of being read as
    // 0.
    EXPECT_EQ(Manager().GetProperty("net", "log-file-0", value), 0u);
    EXPECT_EQ(value, m_dir.File("net.log"));
    EXPECT_EQ(Manager().GetProperty("net", "log-file-", value), 0u);
    EXPECT_EQ(value, m_dir.File("net.log"));
    EXPECT_EQ(Manager().GetProperty("net", "log-file-1", value), 0u);
    EXPECT_EQ(value, m_dir.File("net.log.bak"));
    EXPECT_EQ(Manager().GetProperty("net", "log-file-2", value),
              static_cast<uint32_t>(LOGGING_RC_NO_SUCH_PROPERTY));
    EXPECT_EQ(Manager().GetProperty("net", "log-file-x", value),
              static_cast<uint32_t>(LOGGING_RC_NO_SUCH_PROPERTY));
    EXPECT_EQ(Manager().GetProperty("net", "homeDir", value), 0u);
    EXPECT_EQ(value, m_dir.Path());
    EXPECT_EQ(Manager().GetProperty("net", "active", value), 0u);
    EXPECT_EQ(value, "1");
    EXPECT_EQ(Manager().GetProperty("net", "number-of-logs", value), 0u);
    EXPECT_EQ(value, "2");
    // The file can be changed by tuning the channel but not through its property, while maxSize
    // may be set and accepts hexadecimal.
    EXPECT_EQ(Manager().SetProperty("net", "file", "other.log"), static_cast<uint32_t>(LOGGING_RC_READ_ONLY));
    EXPECT_EQ(Manager().SetProperty("net", "maxSize", "0x100"), 0u);
    uint32_t size = 0;
    EXPECT_EQ(Manager().GetDWordProperty("net", "maxSize", size), 0u);
    EXPECT_EQ(size, 256u);
    // The order is part of what is checked, so a new property has to be added here at its place.
    EXPECT_EQ(Manager().GetPropertyName("net", false),
              (std::vector<std::string>{"append", "active", "oneday", "maxSize", "file", "homeDir",
                                        "number-of-logs", "open-error"}));
    EXPECT_EQ(Manager().GetDWordProperty("net", "open-error", size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(Manager().SetProperty("net", "open-error", "11"), static_cast<uint32_t>(LOGGING_RC_READ_ONLY));

    // An absolute template keeps its path; the backup is that path with ".bak".
    ASSERT_EQ(Tune("abs", m_dir.File("sub.log")), 0u);
    EXPECT_EQ(Manager().GetProperty("abs", "log-file-1", value), 0u);
    EXPECT_EQ(value, m_dir.File("sub.log") + ".bak");
}

TEST_F(FileChannel, ReadLogAnswersTheTail) {
    const std::string path = m_dir.File("t.log");
    ASSERT_EQ(Tune("t", path), 0u);
    Print("t", "a");
    Print("t", "b");
    Print("t", "c");
    struct Reader : FileIo {
        std::string path;
        std::string GetLogFileName(uint32_t) override { return path; }
    } reader;
    reader.path = path;
    std::string out;
    // Counts lines from the end; 0, used below, stands for the whole log. The channel still has
    // the file open here, so reading has to work beside the writer.
    EXPECT_EQ(reader.ReadLog(2, out, 0), 0u);
    EXPECT_EQ(out, Line("b") + Line("c"));
    EXPECT_EQ(reader.ReadLog(0, out, 0), 0u);
    EXPECT_EQ(out, Line("a") + Line("b") + Line("c"));
    reader.path = m_dir.File("missing");
    EXPECT_EQ(reader.ReadLog(2, out, 0), static_cast<uint32_t>(LOGGING_RC_NO_ACCESS));
    // The text left from the read before must be cleared on failure, or a caller could take it for
    // this log's content.
    EXPECT_TRUE(out.empty());
}

TEST_F(FileChannel, SharedFileOpensPerRecordAndWaitsForTheHolder) {
    const std::string path = m_dir.File("shared.log");
    SharedFileConfig config(path, 0xFFFFFFFF, 2000, false);
    ASSERT_EQ(Manager().TuneChannel("s", config), 0u);
    Print("s", "one");
    // Several programs may write to this file, so a record also names its process and process id.
    EXPECT_EQ(ReadFile(path), "2022-12-23T15:22:09:123+01:00 kestrin_tool(777) 4242 I00000000: one\r\n");
    EXPECT_EQ(FindDescriptor(path), -1); // nothing is held between records

    // While another holder locks the file, a record is given up without a descriptor left open.
    SharedFileConfig impatient(path, 0xFFFFFFFF, 0, false);
    // A wait of 0 makes the record give up at once instead of holding the test up for the 2000 set
    // before.
    ASSERT_EQ(Manager().TuneChannel("s", impatient), 0u);
    const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const TestSupport::DescriptorsOpened opened(TestSupport::Under(m_dir.Path()));
    Print("s", "lost");
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(path).find("lost"), std::string::npos);
    close(holder);

    // Size rotation moves the log aside.
    config.maxSize = 10;
    ASSERT_EQ(Manager().TuneChannel("s", config), 0u);
    Print("s", "two");
    // The shared channel makes no new file when it rotates. It opens the path for each record, so
    // the next one would create the log.
    EXPECT_FALSE(std::filesystem::exists(path));
    // Only part of the backup is looked for, as the earlier record "one" was moved along with
    // "two".
    EXPECT_NE(ReadFile(path + ".bak").find("two"), std::string::npos);
}

TEST(LoggingListFiles, MatchesPrefixAndExtensionAndSkipsFolders) {
    TempDir dir;
    for (const char* name : {"a.config", "b.config", "a.txt", "ab.config.bak"})
        LoggingTest::WriteFile(dir.File(name), "");
    std::filesystem::create_directory(dir.File("d.config"));
    std::vector<std::string> found;
    // The lambda captures nothing and gets its list through the context pointer, which must be the
    // address of a vector of strings.
    auto collect = [](const std::string& path, const std::string& name, uint64_t time, void* context) {
        EXPECT_GT(time, 116444736000000000ull);
        EXPECT_EQ(path.substr(path.size() - name.size()), name);
        static_cast<std::vector<std::string>*>(context)->push_back(name);
        return true;
    };
    // A null prefix matches any name, and the extension is given without its dot. Only the last
    // one counts, so ab.config.bak is left out, and so is the folder d.config.
    ListFiles(dir.Path(), nullptr, "config", collect, &found);
    // A folder is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.config", "b.config"}));
    found.clear();
    ListFiles(dir.Path(), "a", nullptr, collect, &found);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"a.config", "a.txt", "ab.config.bak"}));
    found.clear();
    ListFiles(
        dir.Path(), nullptr, nullptr,
        [](const std::string&, const std::string&, uint64_t, void* c) {
            static_cast<std::vector<std::string>*>(c)->push_back("x");
            return false; // stops at once
        },
        &found);
    // Four files match when there is no filter, so one call shows that returning false ended the
    // listing.
    EXPECT_EQ(found.size(), 1u);
}

} // namespace
