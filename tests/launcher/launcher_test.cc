// The launcher: its helpers, its unpacking folder, and whole runs of launcher programs whose
// payload carries the test helper in place of the tool.
#include "launcher/launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"
#include "launcher/interrupts.h"
#include "launcher/unpacked_folder.h"
#include "logging/control_names.h"
#include "platform/exit_signals.h"
#include "process_watch.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(LauncherCommandLine, ToolPathOneBlankAndTheJoinedMaskedArguments) {
    Launcher::LaunchState state;
    state.ToolPath = "/tmp/F/kestrin_tool";
    EXPECT_EQ(Launcher::MakeCommandLine(state), "/tmp/F/kestrin_tool ");
    state.Arguments = {"-u=me", "-t=tok", "a b"};
    EXPECT_EQ(Launcher::MakeCommandLine(state), "/tmp/F/kestrin_tool -u=me -t=*** a b");
    // A secret option without a value hides the argument after it, which the tool would have
    // taken for the value had it accepted the form.
    struct Case {
        std::vector<std::string> arguments;
        const char* shown;
    };
    for (const Case& c : {
             Case{{"-p", "Correct-Horse-7", "-u=me"}, "-p *** -u=me"},
             Case{{"/T", "tok"}, "/T ***"},
             Case{{"-t=", "tok", "x"}, "-t= *** x"},
             Case{{"--x", "pu:proxypass@proxy"}, "--x pu:***@proxy"},
             Case{{"-u=me", "-p"}, "-u=me -p"},
             Case{{"-v", "plain", "/tmp/t", "kept"}, "-v plain /tmp/t kept"},
         }) {
        state.Arguments = c.arguments;
        EXPECT_EQ(Launcher::MakeCommandLine(state), std::string("/tmp/F/kestrin_tool ") + c.shown);
    }
    EXPECT_EQ(Launcher::JoinArguments({}, ' '), "");
    EXPECT_EQ(Launcher::JoinArguments({"a", "", "b"}, ','), "a,,b");
}

// The folder with `members` unpacked into it (the first is the program), as the launcher makes
// it, its progress lines on standard output.
class UnpackedFolder : public Launcher::FilesHolder {
public:
    UnpackedFolder(const std::vector<Common::WString>& members, const Common::WString& basePath)
        : FilesHolder(basePath, EmptyFolder{}) {
        Unpack(
            members, [](const std::function<void()>& change) { change(); },
            [](const std::string& line) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            });
    }
};

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "kestrin-launcher-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    // For Unix sockets of paths up to `socketRoom` bytes below it: under /tmp when a deep $TMPDIR
    // leaves no room for them.
    explicit ScratchFolder(size_t socketRoom)
        : m_path(TestSupport::MakeSocketTempFolder("kestrin-launcher-", socketRoom)) {}
    ~ScratchFolder() { fs::remove_all(m_path); }
    const std::string& Path() const { return m_path; }
    bool Empty() const { return fs::is_empty(m_path); }

private:
    std::string m_path;
};

TEST(LauncherPayload, TheManifestNamesTheProgramFirstAndAtMostOneLoader) {
    struct Case {
        const char* text;
        bool good;
        std::vector<std::u16string> members;
        std::u16string loader;
    };
    const Case cases[] = {
        {"program kestrin_tool\nloader ld.so\nlibrary libc.so.6\n",
         true,
         {u"kestrin_tool", u"ld.so", u"libc.so.6"},
         u"ld.so"},
        {"program kestrin_tool\nlibrary a.so\n\nlibrary b.so",
         true,
         {u"kestrin_tool", u"a.so", u"b.so"},
         u""},
        {"program kestrin_tool\n", true, {u"kestrin_tool"}, u""},
        {"", false, {}, u""},
        {"library a.so\nprogram kestrin_tool\n", false, {}, u""},               // the program not first
        {"program kestrin_tool\nprogram other\n", false, {}, u""},              // two programs
        {"program kestrin_tool\nloader a\nloader b\n", false, {}, u""},         // two loaders
        {"program kestrin_tool\nlibrary a.so\nlibrary a.so\n", false, {}, u""}, // a name twice
        {"program kestrin_tool\nloader kestrin_tool\n", false, {}, u""},        // the program as loader
        {"program kestrin_tool\nplugin a.so\n", false, {}, u""},                // an unknown role
        {"program kestrin_tool\nlibrary \n", false, {}, u""},                   // an empty name
        {"program\n", false, {}, u""},
    };
    for (const Case& c : cases) {
        Launcher::Payload payload;
        EXPECT_EQ(Launcher::ParsePayload(c.text, payload), c.good) << c.text;
        if (!c.good) continue;
        EXPECT_EQ(payload.Members, c.members) << c.text;
        EXPECT_EQ(payload.Loader, c.loader) << c.text;
    }
}

TEST(LauncherPayload, AnArchiveWithoutAManifestIsAnInternalError) {
    // This test program's own archive lists no payload.
    try {
        Launcher::ReadPayload();
        ADD_FAILURE() << "read a payload";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x624E20u);
    }
}

TEST(LauncherFilesHolder, AMissingMemberRemovesTheFolderAgain) {
    // This test program has no payload: its first member is missing.
    ScratchFolder base;
    try {
        UnpackedFolder holder({u"kestrin_tool", u"libvessa3.so"}, Common::Utf8ToUnicode(base.Path()));
        ADD_FAILURE() << "unpacked";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x624E20u);
    }
    EXPECT_TRUE(base.Empty());
}

TEST(LauncherFilesHolder, AnEmptyListMakesAPrivateFolderThatGoesAway) {
    ScratchFolder base;
    std::string folder;
    {
        UnpackedFolder holder({}, Common::Utf8ToUnicode(base.Path()));
        folder = Common::UnicodeToUtf8(holder.GetDirectoryPath());
        ASSERT_EQ(folder.back(), '/');
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path(base.Path()));
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(base.Empty());
}

TEST(LauncherFilesHolder, AMemberListedTwiceFailsInsteadOfWritingIntoItsFile) {
    ScratchFolder base;
    try {
        UnpackedFolder holder({u"payload.txt", u"payload.txt"}, Common::Utf8ToUnicode(base.Path()));
        ADD_FAILURE() << "the second copy was written into the first";
    } catch (const Common::Error& error) {
        EXPECT_NE(Common::FormatErrorUtf8(error).find("payload.txt"), std::string::npos)
            << Common::FormatErrorUtf8(error);
    }
    EXPECT_TRUE(base.Empty());
    // Listed once, the member is unpacked.
    UnpackedFolder holder({u"payload.txt"}, Common::Utf8ToUnicode(base.Path()));
    EXPECT_TRUE(fs::is_regular_file(Common::UnicodeToUtf8(holder.GetDirectoryPath()) + "payload.txt"));
}

TEST(LauncherFilesHolder, UnderASetGroupIdBaseTheFolderIsExactly0700) {
    // A team's folder often has the set-group-id bit, which a new folder inherits (02700): the
    // folder is taken and given exactly 0700, and what is unpacked into it has no such bit.
    for (const mode_t mode : {mode_t{02755}, mode_t{02700}, mode_t{03777}}) {
        SCOPED_TRACE(mode);
        ScratchFolder base;
        ASSERT_EQ(::chmod(base.Path().c_str(), mode), 0);
        std::string folder;
        {
            UnpackedFolder holder({u"payload.txt"}, Common::Utf8ToUnicode(base.Path()));
            folder = Common::UnicodeToUtf8(holder.GetDirectoryPath());
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            ASSERT_EQ(::lstat((folder + "payload.txt").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u); // the first member is the program
        }
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(base.Empty());
    }
}

TEST(LauncherFilesHolder, AMissingBaseIsNeverMade) {
    // A base given that is missing, or below a file, is an error; nothing is made on its way.
    ScratchFolder scratch;
    ASSERT_TRUE(std::ofstream(scratch.Path() + "/file").good());
    for (const std::string& base : {scratch.Path() + "/missing", scratch.Path() + "/missing/deeper",
                                    scratch.Path() + "/file", scratch.Path() + "/file/below"}) {
        SCOPED_TRACE(base);
        try {
            UnpackedFolder holder({u"payload.txt"}, Common::Utf8ToUnicode(base));
            ADD_FAILURE() << "unpacked into " << Common::UnicodeToUtf8(holder.GetDirectoryPath());
        } catch (const Common::Error& error) {
            EXPECT_NE(Common::FormatErrorUtf8(error).find(scratch.Path()), std::string::npos)
                << Common::FormatErrorUtf8(error);
        }
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch.Path()), fs::directory_iterator()),
                  std::vector<fs::path>{scratch.Path() + "/file"});
    }
}

// $TMPDIR set for the scope, restored at its end.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& value) {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", value.c_str(), 1);
    }
    ~TemporaryFolderSetting() {
        if (m_old)
            ::setenv("TMPDIR", m_old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> m_old;
};

TEST(LauncherFilesHolder, ATemporaryFolderThatIsNoFolderGivesWayToTmp) {
    // A $TMPDIR that is missing (with its parents or without) or a file is never made: the
    // folder goes under /tmp, and nothing is left anywhere.
    ScratchFolder scratch;
    ASSERT_TRUE(std::ofstream(scratch.Path() + "/file").good());
    for (const std::string& tmp :
         {scratch.Path() + "/missing", scratch.Path() + "/missing/deeper/", scratch.Path() + "/file"}) {
        SCOPED_TRACE(tmp);
        const TemporaryFolderSetting setting(tmp);
        std::string folder;
        {
            Launcher::FilesHolder holder(Common::WString(), Launcher::FilesHolder::EmptyFolder{});
            folder = Common::UnicodeToUtf8(holder.GetDirectoryPath());
            EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path("/tmp"));
            EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
        }
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(scratch.Path()), fs::directory_iterator()),
                  std::vector<fs::path>{scratch.Path() + "/file"});
    }
    // A $TMPDIR that is a folder is taken.
    const TemporaryFolderSetting setting(scratch.Path());
    Launcher::FilesHolder holder(Common::WString(), Launcher::FilesHolder::EmptyFolder{});
    EXPECT_EQ(fs::path(Common::UnicodeToUtf8(holder.GetDirectoryPath())).parent_path().parent_path(),
              fs::path(scratch.Path()));
}

TEST(LauncherFilesHolder, ABaseFolderWhereAnotherUserMayReplaceTheFolderIsRefused) {
    // Another user who may rename what lies in a folder on the way could move the unpacked folder
    // away after its check and put a folder of their own in its place, into which the tool would
    // then be written and from which it would be run. Such a base is refused, by its path as
    // written and with its links resolved, and nothing is left in it; a sticky folder open to all
    // and a link to a folder of this user are fine.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, mode_t>> folders;    // made in this order, each with its mode
        std::vector<std::pair<std::string, std::string>> links; // a link and the folder it names
        std::string base;                                       // the base given to the folder
        std::string owner; // a folder given to another user (empty: none)
        bool refused;
    };
    const std::vector<Case> cases = {
        {"another user's folder", {{"other", 0755}}, {}, "other", "other", true},
        {"writable by others", {{"shared", 0777}}, {}, "shared", "", true},
        {"writable by the group", {{"team", 0770}}, {}, "team", "", true},
        {"writable by the group, set-group-id", {{"team", 02770}}, {}, "team", "", true},
        {"below a folder writable by others",
         {{"shared", 0777}, {"shared/mine", 0700}},
         {},
         "shared/mine",
         "",
         true},
        {"a link to a folder writable by others", {{"shared", 0777}}, {{"link", "shared"}}, "link", "", true},
        {"a link in a folder writable by others",
         {{"shared", 0777}, {"mine", 0700}},
         {{"shared/link", "../mine"}},
         "shared/link",
         "",
         true},
        {"sticky and writable by all", {{"sticky", 01777}}, {}, "sticky", "", false},
        {"a link to a folder of this user", {{"mine", 0700}}, {{"link", "mine"}}, "link", "", false},
    };
    for (const Case& c : cases) {
        if (!c.owner.empty() && ::geteuid() != 0) continue; // only the administrator gives folders away
        ScratchFolder scratch;
        for (const auto& [name, mode] : c.folders) {
            const std::string path = scratch.Path() + "/" + name;
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << c.name;
            ASSERT_EQ(::chmod(path.c_str(), mode), 0) << c.name;
        }
        for (const auto& [link, target] : c.links)
            ASSERT_EQ(::symlink(target.c_str(), (scratch.Path() + "/" + link).c_str()), 0) << c.name;
        if (!c.owner.empty()) {
            ASSERT_EQ(::chown((scratch.Path() + "/" + c.owner).c_str(), 65534, 65534), 0);
        }
        const std::string base = scratch.Path() + "/" + c.base;
        try {
            UnpackedFolder holder({u"payload.txt"}, Common::Utf8ToUnicode(base));
            EXPECT_FALSE(c.refused) << c.name << ": unpacked into "
                                    << Common::UnicodeToUtf8(holder.GetDirectoryPath());
        } catch (const Common::Error& error) {
            EXPECT_TRUE(c.refused) << c.name << ": " << Common::FormatErrorUtf8(error);
            EXPECT_EQ(error.GetCode(), 0x40014u) << c.name << ": " << Common::FormatErrorUtf8(error);
        }
        EXPECT_TRUE(fs::is_empty(base)) << c.name;
    }
}

// ---- whole runs ---------------------------------------------------------------------------

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// How a launcher is started besides its temporary folder.
struct RunOptions {
    int ignored = 0;          // a signal the launcher inherits ignored (0: none)
    std::string folder;       // its working folder (empty: this process's)
    bool ownGroup = false;    // started in a process group of its own, as a shell starts a job
    std::string terminal;     // a terminal that becomes its controlling one, in a session of its own
    std::string runtime;      // its $XDG_RUNTIME_DIR (empty: unset)
    bool noPidfdOpen = false; // pidfd_open unavailable to it (fails with ENOSYS), as on older systems
    bool execRefused =
        false;               // a start from a folder's descriptor refused with EACCES, as a security rule may
    int pipeBytes = 0;       // its standard output a pipe of this size (0: the system's default)
    bool fullOutput = false; // that pipe full before it starts: its first line waits for room
    uid_t user = 0;          // run as this user with `group` (0: as this process)
    gid_t group = 0;
    std::vector<int> inherited; // descriptors it inherits open without close-on-exec (/dev/null)
    bool sharedOutput = false;  // its standard error the standard output's pipe, as a terminal is both
    bool noError = false;       // started without a standard error (descriptor 2 closed)
};

// Makes the system call `call` fail with `err` in this process and the ones it starts; false when
// the system refuses the filter.
bool RefuseCall(uint32_t call, int err) {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A launcher run with its temporary folder in `tmp` and LD_LIBRARY_PATH unset.
class LauncherRun {
public:
    LauncherRun(const std::string& program, const std::vector<std::string>& args, const std::string& tmp,
                const RunOptions& options = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        if (options.pipeBytes != 0 && ::fcntl(out[0], F_SETPIPE_SZ, options.pipeBytes) != options.pipeBytes)
            return;
        if (options.fullOutput) {
            const int flags = ::fcntl(out[1], F_GETFL);
            if (flags < 0 || ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK) != 0) return;
            const std::string filler(4096, '#');
            while (::write(out[1], filler.data(), filler.size()) > 0) {
            }
            if (::fcntl(out[1], F_SETFL, flags) != 0) return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(options.sharedOutput ? out[1] : err[1], 2);
            if (options.noError) ::close(2);
            if (!options.inherited.empty()) {
                const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                for (int fd : options.inherited)
                    if (null < 0 || ::dup2(null, fd) != fd) ::_exit(121);
            }
            // Default signals, as an interactive start gives them.
            for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(signal, SIG_DFL);
            if (options.ownGroup && ::setpgid(0, 0) != 0) ::_exit(125);
            if (!options.terminal.empty()) {
                const int terminal = ::open(options.terminal.c_str(), O_RDWR);
                if (::setsid() < 0 || terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(124);
                ::close(terminal);
            }
            if (options.ignored != 0) ::signal(options.ignored, SIG_IGN);
            if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ::_exit(126);
            if (options.noPidfdOpen && !RefuseCall(SYS_pidfd_open, ENOSYS)) ::_exit(123);
            if (options.execRefused && !RefuseCall(SYS_execveat, EACCES)) ::_exit(123);
            if (options.user != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(options.group) != 0 || ::setuid(options.user) != 0))
                ::_exit(122);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::setenv("TMPDIR", tmp.c_str(), 1);
            ::unsetenv("LD_LIBRARY_PATH");
            if (options.runtime.empty())
                ::unsetenv("XDG_RUNTIME_DIR");
            else
                ::setenv("XDG_RUNTIME_DIR", options.runtime.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~LauncherRun() {
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }
    pid_t Pid() const { return m_pid; }
    int ErrorDescriptor() const { return m_err; }
    // The bytes waiting in the standard output's pipe.
    int Unread() const {
        int count = -1;
        return ::ioctl(m_out, FIONREAD, &count) == 0 ? count : -1;
    }
    // Reads standard output up to a line starting with `prefix`; answers that line.
    std::string ReadUntilLine(const std::string& prefix) {
        char c;
        std::string line;
        while (::read(m_out, &c, 1) == 1) {
            m_seen.push_back(c);
            if (c != '\n') {
                line.push_back(c);
                continue;
            }
            if (line.rfind(prefix, 0) == 0) return line;
            line.clear();
        }
        return "";
    }
    // Reads exactly `count` bytes of standard output (not kept for Finish); fewer when it ends.
    std::string ReadExactly(size_t count) {
        std::string text(count, '\0');
        size_t done = 0;
        for (ssize_t n; done < count && (n = ::read(m_out, text.data() + done, count - done)) > 0;)
            done += static_cast<size_t>(n);
        text.resize(done);
        return text;
    }
    // Stops reading standard output: the launcher's writes fail from now on.
    void CloseOutput() {
        ::close(m_out);
        m_out = -1;
    }
    // The same for standard error.
    void CloseErrors() {
        ::close(m_err);
        m_err = -1;
    }
    // Waits for the launcher without reading its output any more, at most `limit`, calling
    // `watch` every few milliseconds meanwhile; a launcher still running then is killed. Answers
    // its exit code, or -1 when it had to be killed.
    int WaitUnread(std::chrono::seconds limit, const std::function<void()>& watch = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                m_code = -1;
                return m_code;
            }
            if (watch) watch();
            std::this_thread::sleep_for(std::chrono::milliseconds(watch ? 2 : 10));
        }
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_code;
    }
    Outcome Finish() {
        Outcome outcome;
        std::thread errors([&] {
            if (m_err >= 0) outcome.err = ReadAll(m_err);
        });
        outcome.out = m_seen + (m_out >= 0 ? ReadAll(m_out) : std::string());
        errors.join();
        int status = 0;
        if (m_code != kNotWaited)
            outcome.code = m_code;
        else if (::waitpid(m_pid, &status, 0) == m_pid)
            outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return outcome;
    }

private:
    static constexpr int kNotWaited = -2;
    int m_code = kNotWaited; // the exit code once WaitUnread has waited for the launcher
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_seen;
};

Outcome RunLauncher(const std::string& program, const std::vector<std::string>& args, const std::string& tmp,
                    const RunOptions& options = {}) {
    return LauncherRun(program, args, tmp, options).Finish();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string FolderOf(const std::string& out) {
    for (const std::string& line : Lines(out))
        if (line.rfind("Unpack files to ", 0) == 0) return line.substr(16);
    return "";
}

// Process `pid` has ended (gone, or a zombie nobody has reaped yet).
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// A user made for a test (the administrator alone can), removed again at its end.
class TemporaryUser {
public:
    TemporaryUser() {
        const std::string name = "kestrin-t" + std::to_string(::getpid());
        const std::string add =
            "useradd --system --no-create-home --no-user-group --shell /usr/sbin/nologin " + name;
        if (std::system((add + " >/dev/null 2>&1").c_str()) != 0) return;
        m_name = name;
        if (const passwd* entry = ::getpwnam(name.c_str())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
        }
    }
    ~TemporaryUser() {
        if (!m_name.empty()) (void)!std::system(("userdel " + m_name + " >/dev/null 2>&1").c_str());
    }
    bool Made() const { return m_uid != 0; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

private:
    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

TEST(LauncherRuns, ATemporaryFolderThroughAnotherUsersLinkIsRefusedBeforeAnythingIsUnpacked) {
    // $TMPDIR names a link in a sticky folder that others may write to, as a team's folder: the
    // link's owner may point it elsewhere at any time, so a link of a user other than the
    // launcher's and the administrator is refused (exit 1, nothing unpacked); one of the
    // launcher's user or of the administrator is taken. Run by the administrator and by a user
    // made for the test, with a link of the other, of their own and of a third user.
    if (::geteuid() != 0) GTEST_SKIP() << "only the administrator makes users and gives links away";
    const TemporaryUser other;
    ASSERT_TRUE(other.Made()) << "useradd failed";
    constexpr uid_t kThird = 65534;
    struct Case {
        const char* name;
        bool asOther;    // the launcher runs as the test's user (else as the administrator)
        uid_t linkOwner; // resolved below: 1 stands for the test's user
        bool refused;
    };
    for (const Case& c : {Case{"the administrator, another user's link", false, 1, true},
                          Case{"the administrator, their own link", false, 0, false},
                          Case{"a user, their own link", true, 1, false},
                          Case{"a user, the administrator's link", true, 0, false},
                          Case{"a user, a third user's link", true, kThird, true}}) {
        const uid_t runner = c.asOther ? other.Uid() : 0;
        const uid_t linkOwner = c.linkOwner == 1 ? other.Uid() : c.linkOwner;
        ScratchFolder scratch;
        ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
        const std::string shared = scratch.Path() + "/shared";
        const std::string mine = scratch.Path() + "/mine";
        const std::string link = shared + "/tmp";
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
        ASSERT_EQ(::chown(mine.c_str(), runner, c.asOther ? other.Gid() : 0), 0);
        ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), linkOwner, static_cast<gid_t>(-1)), 0);
        RunOptions options;
        options.folder = scratch.Path();
        if (c.asOther) {
            options.user = other.Uid();
            options.group = other.Gid();
        }
        const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"args"}, link, options);
        if (c.refused) {
            EXPECT_EQ(run.code, 1) << c.name << ":\n" << run.out;
            EXPECT_NE(run.out.find(link), std::string::npos) << c.name << ": the link is named\n" << run.out;
            EXPECT_EQ(run.out.find("Unpack files to"), std::string::npos) << c.name << ":\n" << run.out;
            EXPECT_EQ(run.out.find("argc:"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(run.code, 0) << c.name << ":\n" << run.out;
            EXPECT_NE(run.out.find("\n\nargc:0\n"), std::string::npos) << c.name << ":\n" << run.out;
        }
        EXPECT_TRUE(fs::is_empty(mine)) << c.name;
    }
}

TEST(LauncherRuns, UnpacksRunsTheToolPrivatelyAndRemovesTheFolder) {
    ScratchFolder tmp;
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"inspect"}, tmp.Path());
    EXPECT_EQ(run.code, 0) << run.out;
    const std::string folder = FolderOf(run.out);
    ASSERT_FALSE(folder.empty()) << run.out;
    EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path(tmp.Path()));
    const std::string dir = folder.substr(0, folder.size() - 1);
    const std::vector<std::string> expected = {
        "kestrin_tool packed",
        "Start unpacking...",
        "Unpack files to " + folder,
        "Unpacked kestrin_tool to " + folder + "kestrin_tool",
        "Unpacked libvessa3.so to " + folder + "libvessa3.so",
        "Unpacked libvaultix_client.so to " + folder + "libvaultix_client.so",
        "Unpacked libqelt_io.so to " + folder + "libqelt_io.so",
        "Files unpacked to " + folder,
        "Start executing...",
        "",
        // What the tool saw while it ran.
        "dir:" + dir,
        "dirmode:700 owner:self",
        "member:kestrin_tool:700:file:<program>",
        "member:libqelt_io.so:600:file:stub library from the appended payload",
        "member:libvaultix_client.so:600:file:stub library from the appended payload",
        "member:libvessa3.so:600:file:stub library from the appended payload",
        // The tool's own temporary folder, private and removed with the rest.
        "member:t:700:other:",
        "ldpath:unset",
        "tmpdir:" + dir + "/t",
        "stdin:0",
        "fds:0,1,2,",
    };
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_GE(lines.size(), expected.size()) << run.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
    // No blocked signal and no ignored one (the launcher itself ignores SIGPIPE and blocks the
    // interrupt signals); the C library's own signals above 31 are out of reach.
    ASSERT_GT(lines.size(), expected.size() + 1);
    EXPECT_EQ(lines[expected.size()], "SigBlk:0000000000000000");
    ASSERT_EQ(lines[expected.size() + 1].rfind("SigIgn:", 0), 0u);
    EXPECT_EQ(std::stoull(lines[expected.size() + 1].substr(7), nullptr, 16) & 0x7FFFFFFFu, 0u);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(tmp.Empty());
    EXPECT_EQ(run.err, "");
}

TEST(LauncherRuns, ExitCodesAreMappedAndTheEchoedCommandLineIsMasked) {
    struct Case {
        const char* toolCode;
        int launcherCode;
        bool message;
    };
    for (const Case& c : {Case{"0", 0, false}, Case{"6", 1, false}, Case{"4", 1, true}, Case{"2", 1, true},
                          Case{"1", 1, true}, Case{"10", 1, true}}) {
        ScratchFolder tmp;
        const Outcome run = RunLauncher(
            KESTRIN_PACKED_STUB, {"exit", c.toolCode, "-t=tok-0001", "-x=pu:proxypass@proxy:3128", "-p=pw"},
            tmp.Path());
        EXPECT_EQ(run.code, c.launcherCode) << c.toolCode;
        EXPECT_NE(run.out.find(std::string("exiting with ") + c.toolCode + "\n"), std::string::npos);
        const std::string folder = FolderOf(run.out);
        const std::string message = "Failed to execute command " + folder + "kestrin_tool exit " +
                                    c.toolCode + " -t=*** -x=pu:***@proxy:3128 -p=***.";
        EXPECT_EQ(run.out.find(message) != std::string::npos, c.message) << run.out;
        EXPECT_EQ(run.out.find("Failed to execute") != std::string::npos, c.message) << run.out;
        if (c.message) {
            EXPECT_NE(run.out.find("Error 0x64000f: "), std::string::npos) << run.out;
        }
        for (const char* secret : {"tok-0001", "proxypass", "=pw"})
            EXPECT_EQ(run.out.find(std::string("-") + secret), std::string::npos) << secret;
        EXPECT_EQ(run.out.find("proxypass"), std::string::npos);
        EXPECT_TRUE(tmp.Empty());
    }
}

TEST(LauncherRuns, AnInheritedIgnoredChildSignalKeepsTheToolsExitCode) {
    // Ignored child signals would have the system reap the tool before its code is read.
    for (const auto& [toolCode, launcherCode, message] :
         {std::tuple{"0", 0, false}, std::tuple{"6", 1, false}, std::tuple{"4", 1, true}}) {
        ScratchFolder tmp;
        const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"exit", toolCode}, tmp.Path(), {SIGCHLD, ""});
        EXPECT_EQ(run.code, launcherCode) << run.out;
        EXPECT_EQ(run.out.find(std::string("kestrin_tool exit ") + toolCode + ".") != std::string::npos,
                  message)
            << run.out;
        EXPECT_TRUE(tmp.Empty());
    }
}

TEST(LauncherRuns, ArgumentsArriveWhole) {
    ScratchFolder tmp;
    const Outcome args =
        RunLauncher(KESTRIN_PACKED_STUB, {"args", "My Certs/c.pem", "q\"uote", "", "x y\\"}, tmp.Path());
    EXPECT_EQ(args.code, 0);
    EXPECT_NE(args.out.find("\n\nargc:4\narg:[My Certs/c.pem]\narg:[q\"uote]\narg:[]\narg:[x y\\]\n"),
              std::string::npos)
        << args.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, TheToolsWarningsAndErrorsAreRelayedToStandardError) {
    // A warning of a run that succeeds, and the error of one that ends with 2: each on the
    // launcher's standard error, whole and once; standard output as without them.
    struct Case {
        const char* line;
        const char* toolCode;
        int launcherCode;
    };
    for (const Case& c : {Case{"Warning: Certificate checks are skipped.", "0", 0},
                          Case{"Error 0x1234: The proxy refused the connection (403).", "2", 1}}) {
        ScratchFolder tmp;
        const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"stderr", c.line, c.toolCode}, tmp.Path());
        EXPECT_EQ(run.code, c.launcherCode) << run.out;
        EXPECT_EQ(run.err, std::string(c.line) + "\n");
        const size_t tool = run.out.find("Start executing...\n\nout\n");
        ASSERT_NE(tool, std::string::npos) << run.out;
        const std::string after = run.out.substr(tool + 24);
        if (c.launcherCode == 0)
            EXPECT_EQ(after, "");
        else
            EXPECT_EQ(after.rfind("Error 0x64000f: Failed to execute command ", 0), 0u) << after;
        // (The failure's message echoes the command line, which holds the line.)
        EXPECT_EQ(run.out.find(std::string("\n") + c.line + "\n"), std::string::npos) << run.out;
        EXPECT_TRUE(tmp.Empty());
    }
}

TEST(LauncherRuns, BothOutputsOfAToolThatWritesMuchToEachArriveWhole) {
    // Lines short and long (past the relay's 4096-byte chunks), by turns on both outputs, the tool
    // ending at once with much of it still in the pipes: every line arrives whole, in order, on
    // its own output.
    for (const int length : {80, 10000}) {
        ScratchFolder tmp;
        const int lines = length < 100 ? 20000 : 300;
        const Outcome run = RunLauncher(
            KESTRIN_PACKED_STUB, {"flood-both", std::to_string(lines), std::to_string(length)}, tmp.Path());
        EXPECT_EQ(run.code, 0) << length;
        std::string out, err;
        for (int i = 0; i < lines; ++i) {
            for (auto [text, name, letter] : {std::tuple{&out, "out ", 'o'}, std::tuple{&err, "err ", 'e'}}) {
                std::string line = name + std::to_string(i) + " ";
                line.resize(static_cast<size_t>(length) - 1, letter);
                *text += line + "\n";
            }
        }
        const size_t start = run.out.find("Start executing...\n\n");
        ASSERT_NE(start, std::string::npos) << length;
        EXPECT_TRUE(run.out.substr(start + 20) == out) << length << ": standard output differs";
        EXPECT_TRUE(run.err == err) << length << ": standard error differs, " << run.err.size()
                                    << " bytes of " << err.size();
        EXPECT_TRUE(tmp.Empty());
    }
}

TEST(LauncherRuns, OutputsThatAreOneFileGetTheToolsLinesOnceAndInOrder) {
    // Standard output and error one pipe (a terminal both go to): the tool's outputs are one pipe
    // too, so its lines keep their order there and nothing comes twice.
    ScratchFolder tmp;
    RunOptions options;
    options.sharedOutput = true;
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"flood-both", "2000", "100"}, tmp.Path(), options);
    EXPECT_EQ(run.code, 0);
    std::string both;
    for (int i = 0; i < 2000; ++i) {
        for (auto [name, letter] : {std::pair{"out ", 'o'}, std::pair{"err ", 'e'}}) {
            std::string line = name + std::to_string(i) + " ";
            line.resize(99, letter);
            both += line + "\n";
        }
    }
    const size_t start = run.out.find("Start executing...\n\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(run.out.substr(start + 20) == both) << run.out.substr(start, 400);
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, WithoutAStandardErrorTheToolsErrorsGoNowhereElse) {
    // Started with descriptor 2 closed: the launcher's standard error is the null device, never a
    // descriptor of its own that took the number (where the tool's errors would be written), and
    // the tool's standard error reaches none of the launcher's outputs.
    ScratchFolder tmp;
    RunOptions options;
    options.noError = true;
    LauncherRun held(KESTRIN_PACKED_STUB, {"sleep"}, tmp.Path(), options);
    ASSERT_FALSE(held.ReadUntilLine("pid:").empty());
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(held.Pid()) + "/fd/2", error), "/dev/null");
    ASSERT_EQ(::kill(held.Pid(), SIGTERM), 0);
    EXPECT_EQ(held.Finish().code, Launcher::kInterruptedExitCode);

    const Outcome run =
        RunLauncher(KESTRIN_PACKED_STUB, {"stderr", "tool-diagnostics", "2"}, tmp.Path(), options);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_NE(run.out.find("Start executing...\n\nout\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\ntool-diagnostics\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Failed to execute command "), std::string::npos) << run.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, NamesThatAreNoUtf8ReachTheToolByteForByte) {
    // A working folder, a temporary folder and an argument holding a byte of another encoding.
    ScratchFolder scratch;
    const std::string work = scratch.Path() + "/w\xe9rk";
    const std::string tmp = scratch.Path() + "/t\xe9mp";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const Outcome folder = RunLauncher(KESTRIN_PACKED_STUB, {"cwd"}, tmp, {0, work});
    EXPECT_EQ(folder.code, 0) << folder.out;
    EXPECT_NE(folder.out.find("Unpack files to " + tmp + "/"), std::string::npos) << folder.out;
    EXPECT_NE(folder.out.find("\n\n" + fs::canonical(work).string() + "\n"), std::string::npos) << folder.out;
    const Outcome args =
        RunLauncher(KESTRIN_PACKED_STUB, {"args", "caf\xe9", "-c=/home/\xe9t\xe9.pem"}, tmp, {0, work});
    EXPECT_EQ(args.code, 0) << args.out;
    EXPECT_NE(args.out.find("\n\nargc:2\narg:[caf\xe9]\narg:[-c=/home/\xe9t\xe9.pem]\n"), std::string::npos)
        << args.out;
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(LauncherRuns, LargeOutputIsRelayedWhole) {
    ScratchFolder tmp;
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"flood", "1000000"}, tmp.Path());
    EXPECT_EQ(run.code, 0);
    const size_t start = run.out.find("Start executing...\n\n");
    ASSERT_NE(start, std::string::npos);
    const std::string relayed = run.out.substr(start + 20);
    EXPECT_EQ(relayed, std::string(1000000, 'x'));
}

TEST(LauncherRuns, AClosedStandardOutputEndsNeitherTheLauncherNorTheTool) {
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"flood", "5000000"}, tmp.Path());
    ASSERT_FALSE(run.ReadUntilLine("Start executing...").empty());
    run.CloseOutput();
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.code, 0);
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, AClosedStandardErrorEndsNeitherTheLauncherNorTheTool) {
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"flood-both", "3000", "1000"}, tmp.Path());
    run.CloseErrors();
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.code, 0);
    EXPECT_NE(outcome.out.find("out 2999 "), std::string::npos);
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, AnInterruptEndsTheToolAndTheLauncherWithTen) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"sleep"}, tmp.Path());
        const std::string line = run.ReadUntilLine("pid:");
        ASSERT_FALSE(line.empty());
        const pid_t tool = static_cast<pid_t>(std::stoi(line.substr(4)));
        ASSERT_EQ(::kill(run.Pid(), signal), 0);
        const Outcome outcome = run.Finish();
        EXPECT_EQ(outcome.code, Launcher::kInterruptedExitCode) << outcome.out;
        EXPECT_EQ(outcome.out.find("Failed"), std::string::npos) << outcome.out;
        // The tool ends within a bounded time, and the folder is gone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Ended(tool) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(Ended(tool));
        EXPECT_TRUE(tmp.Empty());
    }
}

// The first number after `key` in `text`.
long NumberAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

TEST(LauncherRuns, TheToolRunsInTheLaunchersSessionAndProcessGroup) {
    // Standard input at the null device and standard output a pipe: the tool still shares the
    // launcher's controlling terminal and gets the terminal's signals with it.
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"ids"}, tmp.Path(), {0, "", true});
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.code, 0) << outcome.out;
    EXPECT_EQ(NumberAfter(outcome.out, "\npgid:"), run.Pid()) << outcome.out;
    EXPECT_EQ(NumberAfter(outcome.out, " sid:"), ::getsid(0)) << outcome.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, ASignalTheLauncherInheritsIgnoredStaysIgnoredForBoth) {
    // "nohup" and a shell's background job: a hang-up or an interrupt sent to the whole job
    // leaves the run going to its end. The signal is sent to the group; ignored, it is dropped
    // when sent, so the tool is released afterwards.
    for (int signal : {SIGHUP, SIGINT}) {
        ScratchFolder tmp;
        const std::string fifo = tmp.Path() + "/release";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string base = tmp.Path() + "/base";
        ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
        LauncherRun run(KESTRIN_PACKED_STUB, {"hold", fifo}, base, {signal, "", true});
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_EQ(::kill(-run.Pid(), signal), 0);
        const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(release, 0);
        ::close(release);
        const Outcome outcome = run.Finish();
        EXPECT_EQ(outcome.code, 0) << signal << outcome.out;
        EXPECT_NE(outcome.out.find("\nreleased\n"), std::string::npos) << outcome.out;
        EXPECT_TRUE(fs::is_empty(base));
    }
}

TEST(LauncherRuns, AKilledLauncherTakesTheToolAlong) {
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"sleep"}, tmp.Path());
    const std::string line = run.ReadUntilLine("pid:");
    ASSERT_FALSE(line.empty());
    const TestSupport::ProcessWatch tool(std::stoi(line.substr(4)));
    ASSERT_TRUE(tool.Valid());
    ASSERT_EQ(::kill(run.Pid(), SIGKILL), 0);
    EXPECT_EQ(run.Finish().code, 128 + SIGKILL);
    // Without the bond the tool sleeps for two minutes.
    EXPECT_TRUE(tool.EndsWithin(30000));
}

// Where a thread of process `pid` sits: the numbers of the system calls its threads are in (the
// main thread first), with the first argument of each.
std::vector<std::pair<long, long>> SystemCalls(pid_t pid) {
    std::vector<std::pair<long, long>> calls;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<std::string> ids{std::to_string(pid)};
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error))
        if (task.path().filename() != ids.front()) ids.push_back(task.path().filename().string());
    for (const std::string& id : ids) {
        std::ifstream in(tasks + "/" + id + "/syscall");
        std::string number, first;
        if (in >> number >> first && number != "running" && number != "-1")
            calls.emplace_back(std::stol(number), std::stol(first, nullptr, 16));
    }
    return calls;
}

// The first descriptor and events of the poll set at `address` in process `pid`; {-1, 0} when
// the memory cannot be read.
std::pair<int, short> FirstPolled(pid_t pid, long address) {
    pollfd first{-1, 0, 0};
    std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(address));
    if (!memory.read(reinterpret_cast<char*>(&first), sizeof first)) return {-1, 0};
    return {first.fd, first.events};
}

// A thread of process `pid` other than the main thread waits for its standard output to take
// what it writes: in a write to it, or in the wait (ppoll) for room there.
bool RelayWaitsToWrite(pid_t pid) {
    const std::vector<std::pair<long, long>> calls = SystemCalls(pid);
    for (size_t i = 1; i < calls.size(); ++i) {
        if (calls[i] == std::pair<long, long>{SYS_write, STDOUT_FILENO}) return true;
        if (calls[i].first != SYS_ppoll) continue;
        const auto [fd, events] = FirstPolled(pid, calls[i].second);
        if (fd == STDOUT_FILENO && (events & POLLOUT) != 0) return true;
    }
    return false;
}

TEST(LauncherRuns, AnInterruptEndsTheLauncherWhileItsOutputIsNotRead) {
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"flood", "1000000000"}, tmp.Path());
    ASSERT_FALSE(run.ReadUntilLine("Start executing...").empty());
    // Nobody reads on: the relay fills the pipe and waits for room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!RelayWaitsToWrite(run.Pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(RelayWaitsToWrite(run.Pid()));
    ASSERT_EQ(::kill(run.Pid(), SIGINT), 0);
    EXPECT_EQ(run.WaitUnread(std::chrono::seconds(20)), Launcher::kInterruptedExitCode);
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, ADatBesideTheLauncherWins) {
    ScratchFolder tmp;
    const Outcome run = RunLauncher(KESTRIN_PACKED_DAT_OTHER, {"inspect"}, tmp.Path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("member:libvessa3.so:600:file:stub library from the dat file\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("from the appended payload"), std::string::npos);
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, AStartRefusedIsTriedOnceUnderTheCurrentFolderAndThenNamedWithTheRemedy) {
    // A security rule refuses every start from a folder (EACCES), which no flag of the file
    // system shows: the launcher unpacks again under the current folder, says so, and where the
    // start is refused there too ends with 1 and a line that names the folder and the remedy.
    // Both folders are gone afterwards.
    ScratchFolder tmp;
    ScratchFolder work;
    RunOptions options;
    options.folder = work.Path();
    options.execRefused = true;
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"args"}, tmp.Path(), options);
    EXPECT_EQ(run.code, 1) << run.out;
    const std::string first = tmp.Path() + "/";
    const size_t retry = run.out.find("The tool could not be started from " + first);
    ASSERT_NE(retry, std::string::npos) << run.out;
    EXPECT_NE(
        run.out.find(" (access denied): the files go under the current folder instead.\nUnpack files to " +
                         work.Path() + "/",
                     retry),
        std::string::npos)
        << run.out;
    // One line, the last, with the remedy; the rest of its record is in the event log alone.
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back().rfind("Error 0x640011: The tool could not be started from " + work.Path() + "/", 0), 0u)
        << run.out;
    // The remedy names a folder this user may make and run programs in, or says the machine has none.
    const std::string refused = ": programs may not run there, nor under the current folder. ";
    const size_t remedy = lines.back().find(refused);
    ASSERT_NE(remedy, std::string::npos) << run.out;
    const std::string said = lines.back().substr(remedy + refused.size());
    EXPECT_TRUE(
        said.rfind("Run kestrin_packed again with TMPDIR set to a folder that exists and where programs "
                   "may run, for example: mkdir -p -m 700 ",
                   0) == 0 ||
        said.rfind("This machine gives user ", 0) == 0)
        << said;
    EXPECT_EQ(run.out.find("| "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("argc:"), std::string::npos) << "the tool ran";
    EXPECT_TRUE(tmp.Empty());
    std::ifstream logFile(work.Path() + "/cvt_event.log", std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find(" E00640011: " + lines.back() + "\r\n| "), std::string::npos) << logged;
    // The refused start's record below it, with the system's error.
    EXPECT_NE(logged.find("\r\n| token: execve\r\n"), std::string::npos) << logged;
    fs::remove(work.Path() + "/cvt_event.log");
    EXPECT_TRUE(work.Empty());
}

TEST(LauncherRuns, AStartRefusedIsNotTriedUnderACurrentFolderThatTheLoaderWouldSplit) {
    // The loader would read the current folder's ":" as the end of one library folder: the start
    // refused is named with the remedy at once, and nothing is unpacked there.
    ScratchFolder tmp;
    ScratchFolder scratch;
    const std::string work = scratch.Path() + "/a:b";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    RunOptions options;
    options.folder = work;
    options.execRefused = true;
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"args"}, tmp.Path(), options);
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_EQ(run.out.find("the files go under the current folder instead"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nError 0x640011: The tool could not be started from " + tmp.Path() + "/"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(tmp.Empty());
    // Only the event log with the error's record.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(work), fs::directory_iterator()),
              std::vector<fs::path>{work + "/cvt_event.log"});
}

TEST(LauncherRuns, AMissingPayloadMemberFailsWithOneAndLeavesNoFolder) {
    ScratchFolder tmp;
    const Outcome run = RunLauncher(KESTRIN_PACKED_DAT_MISSING, {"args"}, tmp.Path());
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_NE(run.out.find("Unpacked libvaultix_client.so to "), std::string::npos);
    EXPECT_EQ(run.out.find("Unpacked libqelt_io.so"), std::string::npos);
    EXPECT_EQ(run.out.find("Start executing"), std::string::npos);
    EXPECT_EQ(run.out.find("argc:"), std::string::npos) << "the tool ran";
    EXPECT_NE(run.out.find("Error 0x624e20: An internal error."), std::string::npos) << run.out;
    EXPECT_TRUE(tmp.Empty());
}

// ---- interrupts: what reaches the tool -----------------------------------------------------

// The helper's lines naming the signals it got ("signal:INT:parent", ...).
std::vector<std::string> SignalLines(const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(out))
        if (line.rfind("signal:", 0) == 0) found.push_back(line);
    return found;
}

void ExpectInterrupted(const Outcome& outcome, const ScratchFolder& tmp) {
    EXPECT_EQ(outcome.code, Launcher::kInterruptedExitCode) << outcome.out;
    EXPECT_EQ(outcome.out.find("Failed"), std::string::npos) << outcome.out;
    const size_t last = outcome.out.rfind("The check was interrupted.\n");
    EXPECT_TRUE(last != std::string::npos && last + 27 == outcome.out.size()) << outcome.out;
    EXPECT_TRUE(tmp.Empty());
}

// The launcher's second request as the helper names it.
const std::string kSecondRequest =
    "signal:RT1:parent-queued:" + std::to_string(Launcher::kSecondRequestValue);

// Waits until the same signal again is a new action of the user, not one more copy of the first
// (which the launcher took before the tool named it).
void PastTheSameRequestWindow() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * Platform::kSameRequestWindowMs));
}

TEST(LauncherInterrupts, AnInterruptEndsTheLauncherWhileNobodyReadsItsStandardError) {
    // The tool floods its standard error and nobody reads the launcher's: the relay waits for
    // room, the tool for the relay. An interrupt still ends the run with 10 and the launcher's
    // last line, and the folder goes.
    for (const int signal : {SIGINT, SIGTERM}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"flood-errors"}, tmp.Path());
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        // The pipes fill up: the launcher's standard error holds a whole pipe of it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int unread = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            int errBytes = -1;
            if (::ioctl(run.ErrorDescriptor(), FIONREAD, &errBytes) == 0 && errBytes >= 65536) {
                unread = errBytes;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(unread, 65536);
        ASSERT_EQ(::kill(run.Pid(), signal), 0);
        EXPECT_EQ(run.WaitUnread(std::chrono::seconds(20)), Launcher::kInterruptedExitCode) << signal;
        const Outcome outcome = run.Finish();
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherInterrupts, ASignalSentToTheLauncherIsPassedOnOnceAndASecondOneAsTheSecondRequest) {
    // The tool takes the launcher's plain signal for the launcher's copy of one that may have
    // reached it already, and the queued real-time signal for a second request. SIGQUIT asks the
    // tool to stop with SIGTERM. A second hang-up is no second request: nobody is left to ask
    // again, and the system hangs up the terminal's group after the shell did.
    for (const auto& [signal, name, again] :
         {std::tuple{SIGINT, "INT", true}, std::tuple{SIGTERM, "TERM", true},
          std::tuple{SIGHUP, "HUP", false}, std::tuple{SIGQUIT, "TERM", true}}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "2000"}, tmp.Path());
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_EQ(::kill(run.Pid(), signal), 0);
        EXPECT_EQ(run.ReadUntilLine("signal:"), std::string("signal:") + name + ":parent");
        PastTheSameRequestWindow();
        ASSERT_EQ(::kill(run.Pid(), signal), 0);
        const Outcome outcome = run.Finish();
        std::vector<std::string> expected{std::string("signal:") + name + ":parent"};
        if (again) expected.push_back(kSecondRequest);
        EXPECT_EQ(SignalLines(outcome.out), expected) << outcome.out;
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherInterrupts, AHangUpAfterAnotherSignalIsNoSecondRequestButAnotherSignalAfterItIs) {
    // Whatever came first, a hang-up is never a new request; any other signal after a hang-up is.
    for (const auto& [first, then, lines] :
         {std::tuple{SIGTERM, SIGHUP, std::vector<std::string>{"signal:TERM:parent"}},
          std::tuple{SIGHUP, SIGINT, std::vector<std::string>{"signal:HUP:parent", kSecondRequest}}}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "2000"}, tmp.Path());
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_EQ(::kill(run.Pid(), first), 0);
        ASSERT_FALSE(run.ReadUntilLine("signal:").empty());
        PastTheSameRequestWindow();
        ASSERT_EQ(::kill(run.Pid(), then), 0);
        const Outcome outcome = run.Finish();
        EXPECT_EQ(SignalLines(outcome.out), lines) << outcome.out;
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherInterrupts, ASecondSignalSoonAfterTheFirstArrivesWhateverIsPending) {
    // SIGTERM and then SIGQUIT to the launcher alone, back to back and up to half a second apart:
    // the first is passed on as SIGTERM, the second always arrives as the second request, also
    // while the tool has not taken the first yet (a second SIGTERM would merge into it).
    for (const int gapMs : {0, 0, 50, 100, 150, 200, 250, 300, 400, 500}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "1000"}, tmp.Path());
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        ASSERT_EQ(::kill(run.Pid(), SIGQUIT), 0);
        const Outcome outcome = run.Finish();
        EXPECT_EQ(SignalLines(outcome.out), (std::vector<std::string>{"signal:TERM:parent", kSecondRequest}))
            << gapMs << " ms apart:\n"
            << outcome.out;
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherInterrupts, ASecondSignalCutsTheToolsTimeToThreeSeconds) {
    // A tool that takes both requests and goes on: after the second it is ended at the launcher's
    // cut, 3 seconds after that signal, not at the end of the 10 seconds the first gave it.
    ScratchFolder tmp;
    LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "60000"}, tmp.Path());
    ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    ASSERT_EQ(run.ReadUntilLine("signal:"), "signal:TERM:parent");
    PastTheSameRequestWindow();
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    const auto second = std::chrono::steady_clock::now();
    EXPECT_EQ(run.ReadUntilLine("signal:"), kSecondRequest);
    const Outcome outcome = run.Finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
    // The cut lies 3 seconds after the launcher took the signal, the first's end 10 seconds after
    // the first: wide margins on both sides for a loaded machine.
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 8.0);
    ExpectInterrupted(outcome, tmp);
}

TEST(LauncherInterrupts, ASignalToTheWholeGroupIsNeverPassedOnAsASecondOne) {
    // The tool gets the group's signal itself; the launcher, which cannot tell it from one sent
    // to it alone, passes it on plainly (SIGQUIT as SIGTERM: a copy that never merges with the
    // tool's own), never as a second request.
    for (const auto& [signal, own, copy] : {std::tuple{SIGQUIT, "signal:QUIT:other", "signal:TERM:parent"},
                                            std::tuple{SIGINT, "signal:INT:other", "signal:INT:parent"}}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "1500"}, tmp.Path(), {0, "", true});
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_EQ(::kill(-run.Pid(), signal), 0);
        const Outcome outcome = run.Finish();
        const std::vector<std::string> lines = SignalLines(outcome.out);
        ASSERT_FALSE(lines.empty()) << outcome.out;
        EXPECT_EQ(lines.front(), own) << outcome.out;
        for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], copy) << outcome.out;
        // The quit signal's copy always comes; the interrupt's merges with the tool's own when
        // that is still pending.
        EXPECT_TRUE(lines.size() == 2 || (signal == SIGINT && lines.size() == 1)) << outcome.out;
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherInterrupts, NothingOfTheToolIsLeftInTheTemporaryFolderHoweverItEnds) {
    // The tool's temporary files go into the launcher's own folder: ended by the launcher after
    // a second signal, crashed, or ended by itself, it leaves nothing in $TMPDIR.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int secondSignal; // sent once the tool has taken the first SIGTERM (0: no signal at all)
        int code;
    };
    for (const Case& c :
         {Case{"ended after a second signal", {"with-temp", "stop-signals", "60000"}, SIGTERM, 10},
          Case{"crashed", {"with-temp", "raise", "11"}, 0, 1},
          Case{"ended by itself", {"with-temp", "exit", "0"}, 0, 0}}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, c.args, tmp.Path());
        const std::string temp = run.ReadUntilLine("temp:");
        // Made inside the unpacked folder, not in $TMPDIR itself.
        EXPECT_EQ(fs::path(temp.substr(5)).parent_path().parent_path().parent_path(), fs::path(tmp.Path()))
            << c.name << ": " << temp;
        if (c.secondSignal != 0) {
            ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
            ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
            ASSERT_FALSE(run.ReadUntilLine("signal:").empty());
            PastTheSameRequestWindow();
            ASSERT_EQ(::kill(run.Pid(), c.secondSignal), 0);
        }
        const Outcome outcome = run.Finish();
        EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.out;
        EXPECT_TRUE(tmp.Empty()) << c.name;
    }
}

TEST(LauncherInterrupts, NoLoggingEndpointOfTheToolIsLeftInThePrivateRuntimeFolderHoweverItEnds) {
    // With a private $XDG_RUNTIME_DIR the tool's logging control socket lies there, outside the
    // unpacked folder: the launcher removes it once the tool has ended, also when it killed the
    // tool after a second signal or the tool crashed. Another process's socket beside it stays.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool interrupted; // a first and a second SIGTERM once the tool has taken the first
        int code;
    };
    for (const Case& c :
         {Case{"ended after a second signal", {"with-endpoint", "stop-signals", "60000"}, true, 10},
          Case{"crashed", {"with-endpoint", "raise", "11"}, false, 1},
          Case{"ended by itself", {"with-endpoint", "exit", "0"}, false, 0}}) {
        ScratchFolder tmp;
        // Short enough for the tool's endpoint below it, or the tool would go elsewhere.
        ScratchFolder runtime(Logging::ControlPathRoom());
        ASSERT_EQ(::chmod(runtime.Path().c_str(), 0700), 0);
        const std::string folder = runtime.Path() + "/kestrin-logging-" + std::to_string(::geteuid());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string other = folder + "/logging-control-1";
        const int otherFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(other.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, other.c_str(), other.size() + 1);
        ASSERT_EQ(::bind(otherFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        RunOptions options;
        options.runtime = runtime.Path();
        LauncherRun run(KESTRIN_PACKED_STUB, c.args, tmp.Path(), options);
        const std::string endpoint = run.ReadUntilLine("endpoint:");
        ASSERT_FALSE(endpoint.empty()) << c.name;
        if (c.interrupted) {
            ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
            ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
            ASSERT_FALSE(run.ReadUntilLine("signal:").empty());
            PastTheSameRequestWindow();
            ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
        }
        const Outcome outcome = run.Finish();
        ::close(otherFd);
        EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.out;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"logging-control-1"}) << c.name;
        EXPECT_TRUE(tmp.Empty()) << c.name;
    }
}

// The launcher's main thread waits for its standard output to take a line: in a write to it, or in
// the wait (ppoll) for room there or an exit signal, whose set starts with standard output. A poll
// set that cannot be read counts as that wait.
bool MainThreadWaitsToWrite(pid_t pid) {
    const std::vector<std::pair<long, long>> calls = SystemCalls(pid);
    if (calls.empty()) return false;
    if (calls.front() == std::pair<long, long>{SYS_write, STDOUT_FILENO}) return true;
    if (calls.front().first != SYS_ppoll) return false;
    const auto [fd, events] = FirstPolled(pid, calls.front().second);
    return fd == -1 || (fd == STDOUT_FILENO && (events & POLLOUT) != 0);
}

TEST(LauncherInterrupts, TheMainThreadLeavesTheEndToTheInterruptThreadAfterTheToolFailed) {
    // The tool takes the first signal, fills the launcher's one-page output and ends with 3. The
    // launcher's main thread, which sees a tool that failed, neither reports it ("Failed to
    // execute command ...") nor returns 1: it waits while the interrupt thread ends the run with
    // 10 (its own last line given up on the full output after a second).
    ScratchFolder tmp;
    RunOptions options;
    options.pipeBytes = 4096;
    LauncherRun run(KESTRIN_PACKED_STUB, {"flood-on-signal", "4096", "3"}, tmp.Path(), options);
    ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    bool mainWrote = false;
    EXPECT_EQ(run.WaitUnread(std::chrono::seconds(30),
                             [&] {
                                 if (MainThreadWaitsToWrite(run.Pid())) mainWrote = true;
                             }),
              Launcher::kInterruptedExitCode);
    EXPECT_FALSE(mainWrote) << "the main thread went on to report the tool's end";
    // The pipe holds the tool's output alone.
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.out.find("Failed"), std::string::npos) << outcome.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherInterrupts, ASignalWhileTheFirstLineWaitsForRoomEndsTheRunAsInterrupted) {
    // The launcher's output a full pipe: its first line ("kestrin_tool packed") waits for room. A
    // signal then is taken as an interrupt (the run ends with 10, nothing unpacked), never the
    // signal's own default action ending the launcher.
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        ScratchFolder tmp;
        RunOptions options;
        options.pipeBytes = 4096;
        options.fullOutput = true;
        LauncherRun run(KESTRIN_PACKED_STUB, {"sleep"}, tmp.Path(), options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!MainThreadWaitsToWrite(run.Pid()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(MainThreadWaitsToWrite(run.Pid())) << signal;
        ASSERT_EQ(::kill(run.Pid(), signal), 0);
        EXPECT_EQ(run.WaitUnread(std::chrono::seconds(20)), Launcher::kInterruptedExitCode) << signal;
        const Outcome outcome = run.Finish();
        EXPECT_EQ(outcome.out, std::string(4096, '#')) << signal;
        EXPECT_TRUE(tmp.Empty()) << signal;
    }
}

// One thread of another process held by this one (ptrace): stopped where it is, or run on until it
// enters a given system call. Released (running on) when this ends.
class HeldThread {
public:
    explicit HeldThread(pid_t tid) : m_tid(tid) {
        m_held = ::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) == 0;
        int status = 0;
        if (m_held)
            m_held = ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
                     ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status);
    }
    ~HeldThread() { Release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    bool Held() const { return m_held; }

    // Runs the thread on, passing on the signals it gets, until it enters system call `number`,
    // where it stays; false when it ends or `limit` passes first.
    bool RunUntilCall(long number, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        long signal = 0;
        while (m_held) {
            if (::ptrace(PTRACE_SYSCALL, m_tid, nullptr, reinterpret_cast<void*>(signal)) != 0) return false;
            signal = 0;
            int status = 0;
            pid_t got;
            while ((got = ::waitpid(m_tid, &status, __WALL | WNOHANG)) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (got != m_tid || !WIFSTOPPED(status)) {
                m_held = false;
                return false;
            }
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, m_tid, reinterpret_cast<void*>(sizeof info), &info) >
                        0 &&
                    info.op == PTRACE_SYSCALL_INFO_ENTRY && static_cast<long>(info.entry.nr) == number)
                    return true;
            } else if ((status >> 16) == 0) {
                signal = WSTOPSIG(status); // a signal for the thread: it gets it
            }
        }
        return false;
    }

    void Release() {
        if (m_held) ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
        m_held = false;
    }

private:
    pid_t m_tid;
    bool m_held = false;
};

// The thread of process `pid` other than its main thread that waits in ppoll (the interrupt
// thread, before anything else of the launcher runs); -1 when there is none.
pid_t InterruptThreadOf(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        if (tid != pid && in >> number && number == SYS_ppoll) return tid;
    }
    return -1;
}

// The main thread of process `pid` has parked for good (pause).
bool MainThreadParked(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    long number = -1;
#ifdef SYS_pause
    return in >> number && number == SYS_pause;
#else
    std::string first;
    return in >> number >> first && number == SYS_ppoll && std::stol(first, nullptr, 16) == 0;
#endif
}

TEST(LauncherInterrupts, NothingIsWrittenAfterTheLastLine) {
    // The main thread waits to write its first line, sure that no exit signal is pending. The
    // interrupt thread takes a signal meanwhile, writes "The check was interrupted." and is held
    // right where it ends the process; only then does the main thread go on. It may write nothing
    // more: it parks, and the process ends with the interrupt's line as its last.
    ScratchFolder tmp;
    RunOptions options;
    options.pipeBytes = 4096;
    options.fullOutput = true;
    LauncherRun run(KESTRIN_PACKED_STUB, {"sleep"}, tmp.Path(), options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t interrupts = -1;
    while ((!MainThreadWaitsToWrite(run.Pid()) || (interrupts = InterruptThreadOf(run.Pid())) < 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(MainThreadWaitsToWrite(run.Pid()));
    ASSERT_GT(interrupts, 0);
    HeldThread mainThread(run.Pid());
    HeldThread interruptThread(interrupts);
    ASSERT_TRUE(mainThread.Held() && interruptThread.Held());
    // Room for the lines, and the signal, which the held main thread cannot see.
    ASSERT_EQ(run.ReadExactly(4096), std::string(4096, '#'));
    ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
    ASSERT_TRUE(interruptThread.RunUntilCall(SYS_exit_group, std::chrono::seconds(20)));
    EXPECT_EQ(run.ReadExactly(27), "The check was interrupted.\n");
    mainThread.Release();
    while (!MainThreadParked(run.Pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(MainThreadParked(run.Pid()));
    interruptThread.Release();
    const Outcome outcome = run.Finish();
    EXPECT_EQ(outcome.code, Launcher::kInterruptedExitCode);
    EXPECT_EQ(outcome.out, "") << "written after the last line";
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherInterrupts, ASignalIsTakenWhileTheUnpackingLinesBlockTheOutput) {
    // The launcher's output a small pipe that nobody reads, and a temporary folder with a long
    // path: the unpacking lines fill the pipe and the main thread waits to write one. A SIGTERM,
    // sent to the process or to the main thread alone, then ends the launcher within 2 seconds,
    // and nothing is left in the temporary folder.
    for (const bool mainThreadAlone : {false, true}) {
        ScratchFolder scratch;
        std::string tmp = scratch.Path();
        for (char c : {'a', 'b', 'c', 'd'}) {
            tmp += "/" + std::string(200, c);
            ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        }
        // Two pages: the launcher waits for room once both hold some of its lines, which is
        // after the tool's line and before the tool's own temporary folder is made.
        RunOptions options;
        options.pipeBytes = 8192;
        LauncherRun run(KESTRIN_PACKED_STUB, {"sleep"}, tmp, options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Blocked: waiting to write, with the pipe holding what it held a moment before.
        const auto blocked = [&] {
            const int before = run.Unread();
            if (before <= 0 || !MainThreadWaitsToWrite(run.Pid())) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return run.Unread() == before && MainThreadWaitsToWrite(run.Pid());
        };
        while (!blocked() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(blocked());
        // Still unpacking: the unpacked folder is there, the tool's own temporary folder not yet.
        const std::vector<fs::path> folders{fs::directory_iterator(tmp), fs::directory_iterator()};
        ASSERT_EQ(folders.size(), 1u);
        ASSERT_TRUE(fs::exists(folders.front() / "kestrin_tool"));
        ASSERT_FALSE(fs::exists(folders.front() / "t"));
        if (mainThreadAlone)
            ASSERT_EQ(::syscall(SYS_tgkill, run.Pid(), run.Pid(), SIGTERM), 0);
        else
            ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
        EXPECT_EQ(run.WaitUnread(std::chrono::seconds(2)), Launcher::kInterruptedExitCode) << mainThreadAlone;
        EXPECT_TRUE(fs::is_empty(tmp)) << mainThreadAlone;
    }
}

// A socket bound at `path`.
bool IsSocket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether this kernel makes process descriptors by id (5.3 and later).
bool PidfdOpenAtHand() {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(LauncherInterrupts, NothingIsDoneByTheToolsIdOnceItHasBeenReaped) {
    // Once the launcher has reaped the tool, the tool's id may belong to another process at once.
    // A watcher that the tool leaves behind binds a logging control socket of that id as soon as
    // the tool has been reaped, while the launcher still relays the tool's last output (nobody
    // reads it meanwhile): the launcher must not remove it. With pidfd_open refused, as on older
    // systems, and without, the tool ending by itself and after an interrupt.
    struct Case {
        const char* name;
        bool noPidfdOpen;
        std::vector<std::string> args;
        bool interrupted;
        int code;
    };
    for (const Case& c :
         {Case{"ended by itself", true, {"watch-reap", "flood", "100000"}, false, 0},
          Case{"interrupted", true, {"watch-reap", "flood-on-signal", "100000", "0"}, true, 10},
          Case{"ended by itself, pidfd_open at hand", false, {"watch-reap", "flood", "100000"}, false, 0},
          Case{"interrupted, pidfd_open at hand",
               false,
               {"watch-reap", "flood-on-signal", "100000", "0"},
               true,
               10}}) {
        ScratchFolder tmp;
        // Short enough for the tool's endpoint below it, or the tool would go elsewhere.
        ScratchFolder runtime(Logging::ControlPathRoom());
        ASSERT_EQ(::chmod(runtime.Path().c_str(), 0700), 0);
        RunOptions options;
        options.runtime = runtime.Path();
        options.noPidfdOpen = c.noPidfdOpen;
        LauncherRun run(KESTRIN_PACKED_STUB, c.args, tmp.Path(), options);
        const std::string watched = run.ReadUntilLine("watched:");
        ASSERT_FALSE(watched.empty()) << c.name;
        EXPECT_EQ(watched.substr(watched.find(' ') + 1),
                  c.noPidfdOpen || !PidfdOpenAtHand() ? "pidfd_open:ENOSYS" : "pidfd_open:ok")
            << c.name;
        const std::string reused = runtime.Path() + "/kestrin-logging-" + std::to_string(::geteuid()) +
                                   "/logging-control-" + std::to_string(NumberAfter(watched, "watched:"));
        if (c.interrupted) {
            ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
            ASSERT_EQ(::kill(run.Pid(), SIGTERM), 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!IsSocket(reused) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(IsSocket(reused)) << c.name;
        const Outcome outcome = run.Finish();
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_TRUE(IsSocket(reused)) << c.name << ": removed by the reaped tool's id";
        EXPECT_TRUE(tmp.Empty()) << c.name;
    }
}

// Kills process `pid` (by a process descriptor, never another process of its id) unless the
// watchdog has gone within `limit`: a run that never ends fails its test instead of hanging it.
class Watchdog {
public:
    Watchdog(pid_t pid, std::chrono::seconds limit)
        : m_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), m_thread([this, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_gone.wait_for(lock, limit, [this] { return m_over; }) && m_pidfd >= 0)
                  ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_over = true;
        }
        m_gone.notify_all();
        m_thread.join();
        if (m_pidfd >= 0) ::close(m_pidfd);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_gone;
    bool m_over = false;
    int m_pidfd;
    std::thread m_thread;
};

TEST(LauncherInterrupts, AnExitSignalSentToTheMainThreadAloneIsTakenAsOneSentToTheProcess) {
    // A signal sent to one thread (tgkill, pthread_kill) waits for that thread; the launcher's
    // main thread blocks the exit signals and sits waiting for the tool. Such a signal is taken
    // all the same, at once: passed on to the tool (a tool that ends of it ends the run well
    // before its 10 seconds are up), a second one as the second request, the run answers 10 and
    // leaves nothing.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> signals; // each sent once the tool has named the one before
        std::vector<std::string> lines;
    };
    for (const Case& c : {Case{"a tool that ends of the first", {"sleep"}, {SIGTERM}, {}},
                          Case{"a tool that takes both",
                               {"stop-signals", "1000"},
                               {SIGTERM, SIGQUIT},
                               {"signal:TERM:parent", kSecondRequest}}}) {
        ScratchFolder tmp;
        LauncherRun run(KESTRIN_PACKED_STUB, c.args, tmp.Path());
        const Watchdog watchdog(run.Pid(), std::chrono::seconds(30));
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty()) << c.name;
        const auto first = std::chrono::steady_clock::now();
        for (size_t i = 0; i < c.signals.size(); ++i) {
            if (i > 0) {
                ASSERT_FALSE(run.ReadUntilLine("signal:").empty()) << c.name;
            }
            ASSERT_EQ(::syscall(SYS_tgkill, run.Pid(), run.Pid(), c.signals[i]), 0) << c.name;
        }
        const Outcome outcome = run.Finish();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        EXPECT_EQ(SignalLines(outcome.out), c.lines) << c.name << ":\n" << outcome.out;
        // Taken at once; the tool's 10 seconds would be up otherwise: a wide margin for a loaded
        // machine.
        EXPECT_LT(seconds, 8.0) << c.name;
        ExpectInterrupted(outcome, tmp);
    }
}

// A pseudo-terminal: the launcher's controlling terminal, whose keys the test types.
class PseudoTerminal {
public:
    PseudoTerminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_slave = ::ptsname(m_master);
    }
    ~PseudoTerminal() {
        if (m_master >= 0) ::close(m_master);
    }
    const std::string& Slave() const { return m_slave; }
    bool Type(char key) { return ::write(m_master, &key, 1) == 1; }

private:
    int m_master = -1;
    std::string m_slave;
};

TEST(LauncherInterrupts, KeysOfTheTerminalReachTheToolOnceAndTheSecondBringsTheSecondRequest) {
    // The terminal signals the launcher's whole process group, the tool with it: the launcher
    // passes no copy on (SIGTERM for the quit key would never merge with the one the tool has).
    // After the second key it sends its second request all the same: the tool's own second
    // signal may have merged into a first still pending.
    constexpr char kInterruptKey = 0x03;
    constexpr char kQuitKey = 0x1c;
    for (const auto& [first, second] :
         {std::pair{kInterruptKey, kInterruptKey}, std::pair{kQuitKey, kInterruptKey},
          std::pair{kInterruptKey, kQuitKey}}) {
        ScratchFolder tmp;
        PseudoTerminal terminal;
        ASSERT_FALSE(terminal.Slave().empty());
        LauncherRun run(KESTRIN_PACKED_STUB, {"stop-signals", "1500"}, tmp.Path(),
                        {0, "", false, terminal.Slave()});
        ASSERT_FALSE(run.ReadUntilLine("pid:").empty());
        ASSERT_TRUE(terminal.Type(first));
        ASSERT_FALSE(run.ReadUntilLine("signal:").empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(terminal.Type(second));
        const Outcome outcome = run.Finish();
        const auto expected = [](char key) {
            return std::string(key == kQuitKey ? "signal:QUIT" : "signal:INT") + ":terminal";
        };
        EXPECT_EQ(SignalLines(outcome.out),
                  (std::vector<std::string>{expected(first), expected(second), kSecondRequest}))
            << outcome.out;
        ExpectInterrupted(outcome, tmp);
    }
}

TEST(LauncherRuns, TheToolIsStartedThroughTheFoldersDescriptorAndGetsNoInheritedDescriptor) {
    // Descriptors the launcher inherits without close-on-exec (as from a careless parent) stay
    // with the launcher; the tool is named by the checked folder's descriptor, never looked up
    // again by its path.
    ScratchFolder tmp;
    RunOptions options;
    options.inherited = {3, 10};
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"origin"}, tmp.Path(), options);
    EXPECT_EQ(run.code, 0) << run.out;
    const size_t start = run.out.find("\n\nexecfn:");
    ASSERT_NE(start, std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_match(run.out.substr(start + 2),
                                 std::regex("execfn:/dev/fd/[0-9]+/kestrin_tool\nfds:0,1,2,\n")))
        << run.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, ATemporaryFolderThatIsALoopOfLinksFailsWithOneAtOnce) {
    // a -> b, b -> a: the walk counts the links it follows and gives up. A walk that does not
    // would never end, holding the folder's lock, so that not even SIGTERM would end it; the
    // wait below is only the net that reports such a hang.
    ScratchFolder scratch;
    const std::string a = scratch.Path() + "/a";
    const std::string b = scratch.Path() + "/b";
    ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(::symlink("a", b.c_str()), 0);
    for (const std::string& tmp : {a, a + "/inner"}) {
        LauncherRun launcher(KESTRIN_PACKED_STUB, {"args"}, tmp);
        const int code = launcher.WaitUnread(std::chrono::seconds(20));
        const Outcome run = launcher.Finish();
        EXPECT_EQ(code, 1) << tmp << " (-1: still running)\n" << run.out;
        EXPECT_NE(run.out.find(scratch.Path()), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Unpack files to"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("argc:"), std::string::npos) << run.out;
    }
    // Nothing was made beside the two links.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.Path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// In a child process with a mount namespace of its own: $TMPDIR on a tmpfs mounted noexec, the
// current folder `name` (made under `scratch`, removed again when `removed`), and the folder made
// with no base given. 0: it went under the current folder with the notice; 1: it was refused with
// the one-line error of no folder where programs may run, and nothing was made in the root or in
// the scratch folder; 77: no mount to be had; anything else: a fault.
int NoExecFallback(const std::string& scratch, const std::string& name, bool removed) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    const std::string tmp = scratch + "/tmp";
    const std::string current = scratch + "/" + name;
    if (::mkdir(tmp.c_str(), 0700) != 0 || ::mkdir(current.c_str(), 0700) != 0) return 20;
    if (::mount("none", tmp.c_str(), "tmpfs", MS_NOEXEC, "mode=0700") != 0) return 77;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    if (::chdir(current.c_str()) != 0) return 21;
    if (removed && ::rmdir(current.c_str()) != 0) return 22;
    const auto entries = [](const std::string& folder) {
        std::vector<fs::path> found{fs::directory_iterator(folder), fs::directory_iterator()};
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<fs::path> root = entries("/");
    const std::vector<fs::path> made = entries(scratch);
    try {
        Launcher::FilesHolder holder(Common::WString(), Launcher::FilesHolder::EmptyFolder{});
        const fs::path folder = Common::UnicodeToUtf8(holder.GetDirectoryPath());
        if (folder.parent_path().parent_path() != fs::path(current)) {
            std::fprintf(stderr, "unpacked into %s\n", folder.c_str());
            return 23;
        }
        if (holder.Notice().find("the files go under the current folder") == std::string::npos) return 24;
        return 0;
    } catch (const Common::Error& error) {
        if (error.GetCode() != Launcher::kErrorNoExecFolder) {
            std::fprintf(stderr, "%s\n", Common::FormatErrorUtf8(error).c_str());
            return 25;
        }
        if (Common::FormatErrorUtf8(error).find("TMPDIR") == std::string::npos) return 26;
        if (entries("/") != root || entries(scratch) != made) return 27;
        return removed || fs::is_empty(current) ? 1 : 28;
    }
}

TEST(LauncherFilesHolder, ANoExecTemporaryFolderGivesWayToTheCurrentFolderOnlyWhereItCanBeUsed) {
    // A current folder that was removed has no path: the files never go anywhere else in its
    // place (the root, which "." would be read as from the root down). A current folder whose path
    // holds a ":" or ";" would be handed to the loader as several folders: the tool would load the
    // libraries of the folders so named and of the system. Either is refused with the one line that
    // names the remedy.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    struct Case {
        const char* what;
        const char* name;
        bool removed;
        int expected;
    };
    const Case cases[] = {
        {"the current folder there", "current", false, 0},
        {"the current folder removed", "current", true, 1},
        {"a current folder with a colon", "a:b", false, 1},
        {"a current folder with a semicolon", "a;b", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(NoExecFallback(scratch.Path(), c.name, c.removed));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own to be had";
        EXPECT_EQ(WEXITSTATUS(status), c.expected);
        // Nothing is left where the folder went.
        if (!c.removed) {
            EXPECT_TRUE(fs::is_empty(scratch.Path() + "/" + c.name));
        }
    }
}

TEST(LauncherFilesHolder, ATemporaryFolderThatTheLoaderWouldSplitGivesWayToTmp) {
    // $TMPDIR's path is handed to the loader as the tool's library folder, which reads ":" and
    // ";" as separators: such a $TMPDIR is passed over for /tmp, as one that is no folder is; a
    // base given so is refused. Nothing is made in either.
    ScratchFolder scratch;
    for (const char* name : {"a:b", "a;b"}) {
        SCOPED_TRACE(name);
        const std::string tmp = scratch.Path() + "/" + name;
        ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
        {
            const TemporaryFolderSetting setting(tmp);
            Launcher::FilesHolder holder(Common::WString(), Launcher::FilesHolder::EmptyFolder{});
            EXPECT_EQ(fs::path(Common::UnicodeToUtf8(holder.GetDirectoryPath())).parent_path().parent_path(),
                      fs::path("/tmp"));
        }
        EXPECT_THROW(Launcher::FilesHolder(Common::Utf8ToUnicode(tmp), Launcher::FilesHolder::EmptyFolder{}),
                     Common::Error);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST(LauncherFilesHolder, AChainOfLinksIsFollowedUpToTheSystemsOwnLimit) {
    // As many links as the system follows in one path are taken; one more is refused (ELOOP),
    // and nothing is left in the folder it leads to.
    for (const int links : {40, 41}) {
        ScratchFolder scratch;
        const std::string target = scratch.Path() + "/target";
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        std::string previous = "target";
        for (int i = 1; i <= links; ++i) {
            const std::string name = "l" + std::to_string(i);
            ASSERT_EQ(::symlink(previous.c_str(), (scratch.Path() + "/" + name).c_str()), 0);
            previous = name;
        }
        const std::string base = scratch.Path() + "/" + previous;
        try {
            UnpackedFolder holder({u"payload.txt"}, Common::Utf8ToUnicode(base));
            EXPECT_EQ(links, 40) << "unpacked into " << Common::UnicodeToUtf8(holder.GetDirectoryPath());
            EXPECT_EQ(fs::path(Common::UnicodeToUtf8(holder.GetDirectoryPath())).parent_path().parent_path(),
                      fs::path(base));
        } catch (const Common::Error& error) {
            EXPECT_EQ(links, 41) << Common::FormatErrorUtf8(error);
            EXPECT_NE(Common::FormatErrorUtf8(error).find(scratch.Path()), std::string::npos)
                << Common::FormatErrorUtf8(error);
        }
        EXPECT_TRUE(fs::is_empty(target)) << links;
    }
}

TEST(LauncherRuns, AnUnusableTemporaryFolderFailsWithOne) {
    // A folder in which nothing can be made.
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"args"}, "/proc");
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_EQ(run.out.find("Start executing"), std::string::npos);
    EXPECT_EQ(run.out.find("argc:"), std::string::npos);
}

TEST(LauncherRuns, ASetGroupIdTemporaryFolderIsTakenAndTheToolSeesItsFolder0700) {
    ScratchFolder tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 02755), 0);
    const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"inspect"}, tmp.Path());
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(fs::path(FolderOf(run.out)).parent_path().parent_path(), fs::path(tmp.Path())) << run.out;
    EXPECT_NE(run.out.find("\ndirmode:700 owner:self\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nmember:t:700:other:\n"), std::string::npos) << run.out;
    EXPECT_TRUE(tmp.Empty());
}

TEST(LauncherRuns, AMissingTemporaryFolderIsNeverMadeAndTmpIsTaken) {
    // As written (absolute, or relative to the working folder) and with missing parents: the run
    // unpacks under /tmp and leaves nothing behind.
    ScratchFolder scratch;
    for (const std::string& tmp : {scratch.Path() + "/missing/deeper", std::string("relative/missing")}) {
        SCOPED_TRACE(tmp);
        RunOptions options;
        options.folder = scratch.Path();
        const Outcome run = RunLauncher(KESTRIN_PACKED_STUB, {"args"}, tmp, options);
        EXPECT_EQ(run.code, 0) << run.out;
        const std::string folder = FolderOf(run.out);
        EXPECT_EQ(fs::path(folder).parent_path().parent_path(), fs::path("/tmp")) << run.out;
        EXPECT_NE(run.out.find("\n\nargc:0\n"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_TRUE(scratch.Empty());
    }
}

} // namespace
