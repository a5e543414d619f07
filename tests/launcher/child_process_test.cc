#include "launcher/child_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"
#include "core/trace.h"
#include "error_events.h"
#include "file/file_errors.h"
#include "file/file_object.h"
#include "file/path_codec.h"
#include "launcher/cmdline_tokenizer.h"
#include "process_watch.h"
#include "support/descriptors.h"
#include "support/threads.h"

namespace {

using ChildProcess::LaunchParameters;
using Common::WString;

const char kHelper[] = KESTRIN_CHILD_HELPER;

// Collects what the reader thread hands over.
class Collector : public o_file {
public:
    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(static_cast<const char*>(buffer), size);
        ++m_writes;
        m_largest = std::max<uint64_t>(m_largest, size);
        written = size;
    }
    void Flush() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_flushes;
    }
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    int Flushes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_flushes;
    }
    uint64_t Largest() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_largest;
    }

private:
    std::mutex m_mutex;
    std::string m_text;
    int m_writes = 0;
    int m_flushes = 0;
    uint64_t m_largest = 0;
};

// A sink that refuses everything it is given.
class FailingSink : public o_file {
public:
    void Write(const void*, uint64_t, uint64_t& written) override {
        written = 0;
        ++m_writes;
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::DiskFull));
    }
    int m_writes = 0;
};

std::vector<WString> Args(std::initializer_list<const char*> items) {
    std::vector<WString> args{Common::Utf8ToUnicode(kHelper)};
    for (const char* item : items) args.push_back(Common::Utf8ToUnicode(item));
    return args;
}

// The helper with `items`, standard input at the null device, standard output into `out`,
// standard error at the null device.
LaunchParameters Piped(std::initializer_list<const char*> items, const std::shared_ptr<Collector>& out) {
    LaunchParameters p;
    p.Arguments = Args(items);
    p.StdInput.Mode = ChildProcess::kStreamNull;
    p.StdOutput.Mode = ChildProcess::kStreamPipe;
    p.StdOutput.Sink = out;
    p.StdError.Mode = ChildProcess::kStreamNull;
    return p;
}

std::string RunChild(const LaunchParameters& p, const std::shared_ptr<Collector>& out,
                     uint32_t* code = nullptr) {
    auto control = ChildProcess::Start(p);
    const uint32_t exitCode = control->Wait();
    if (code != nullptr) *code = exitCode;
    return out->Text();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The descriptors a start of `p` may open: its pipes, the child's process descriptor, the null
// device and the files its streams name. Another thread's descriptors of other kinds are not
// counted; one of these kinds opened since and still open is.
TestSupport::DescriptorsOpened StartsDescriptors(const LaunchParameters& p) {
    std::vector<std::string> files = {"/dev/null"};
    for (const WString& path : {p.StdInput.Path, p.StdOutput.Path, p.StdError.Path})
        if (!path.empty()) files.push_back(Common::UnicodeToUtf8(path));
    return TestSupport::DescriptorsOpened([files](int, const std::string& object) {
        return object.rfind("pipe:[", 0) == 0 || object == "anon_inode:[pidfd]" ||
               std::find(files.begin(), files.end(), object) != files.end();
    });
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-child-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A start that is to fail: answers its error (a success when the child started) and checks
// that the failure left no descriptor open.
Common::Error StartFailure(const LaunchParameters& p) {
    const TestSupport::DescriptorsOpened opened = StartsDescriptors(p);
    try {
        ChildProcess::Start(p)->Wait();
    } catch (const Common::Error& error) {
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}) << "a descriptor is left open";
        return error;
    }
    return Common::Error();
}

TEST(ChildProcessStart, AnUnknownStreamModeFailsBeforeAnythingStarts) {
    struct Case {
        uint32_t in, out, err;
    };
    for (const Case& c : {Case{4, 1, 1}, Case{1, 7, 1}, Case{1, 1, 7}, Case{3, 3, 99}, Case{7, 3, 3}}) {
        auto out = std::make_shared<Collector>();
        LaunchParameters p = Piped({"exit", "0"}, out);
        p.StdInput.Mode = c.in;
        p.StdOutput.Mode = c.out;
        p.StdError.Mode = c.err;
        p.StdError.Sink = out;
        EXPECT_EQ(StartFailure(p).GetCode(), ChildProcess::kErrorStreamMode) << c.in << c.out << c.err;
        EXPECT_EQ(out->Text(), "") << "the child ran";
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child exists";
    }
}

TEST(ChildProcessStart, APipeWithoutSinkFailsUnlessStandardErrorIsMerged) {
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"exit", "0"}, out);
    p.StdOutput.Sink = nullptr;
    EXPECT_EQ(StartFailure(p).GetCode(), ChildProcess::kErrorEmptyCallback);
    p = Piped({"exit", "0"}, out);
    p.StdError.Mode = ChildProcess::kStreamPipe;
    EXPECT_EQ(StartFailure(p).GetCode(), ChildProcess::kErrorEmptyCallback);
    p.MergeStdErrorIntoStdOutput = true;
    EXPECT_EQ(StartFailure(p).GetCode(), 0u);
}

TEST(ChildProcessStart, ArgumentsReachTheChildUnchanged) {
    auto out = std::make_shared<Collector>();
    const std::string text =
        RunChild(Piped({"args", "a b", "q\"uote", "", "back\\", "$(echo x);|&"}, out), out);
    EXPECT_EQ(text, "argc:5\narg:[a b]\narg:[q\"uote]\narg:[]\narg:[back\\]\narg:[$(echo x);|&]\n");
}

TEST(ChildProcessStart, ACommandLineIsSplitByTheSystemRules) {
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({}, out);
    p.Arguments.clear();
    p.CommandLine = Common::Utf8ToUnicode(std::string(kHelper) + " args \"a b\" c\\\"d \"\"");
    EXPECT_EQ(RunChild(p, out), "argc:3\narg:[a b]\narg:[c\"d]\narg:[]\n");

    p.CommandLine = Common::Utf8ToUnicode(std::string(kHelper) + " args \"unterminated");
    const Common::Error error = StartFailure(p);
    EXPECT_EQ(error.GetCode(), ChildProcess::kErrorSplitCommandLine);
    EXPECT_EQ(Common::WString(error.GetWString("cmdline")), p.CommandLine);
    EXPECT_EQ(error.GetReason().GetCode(), 10u);
}

TEST(ChildProcessStart, TheShellRunsACommandLineButTakesListedArgumentsLiterally) {
    TempFolder folder;
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({}, out);
    p.Arguments.clear();
    p.UseShell = true;
    p.CommandLine = u"echo $((1+2))";
    EXPECT_EQ(RunChild(p, out), "3\n");

    const std::string marker = folder.Path() + "/injected";
    auto listed = std::make_shared<Collector>();
    LaunchParameters q = Piped({"args", "a'b", "; touch \"$M\""}, listed);
    q.UseShell = true;
    q.Environment[u"M"] = Common::Utf8ToUnicode(marker);
    EXPECT_EQ(RunChild(q, listed), "argc:2\narg:[a'b]\narg:[; touch \"$M\"]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ChildProcessStreams, EachModeBindsTheStream) {
    TempFolder folder;
    const std::string input = folder.Path() + "/input.txt";
    std::ofstream(input) << "from a file\n";

    // Standard input from a file, output to a file.
    LaunchParameters p;
    p.Arguments = Args({"cat"});
    p.StdInput = {ChildProcess::kStreamFile, Common::Utf8ToUnicode(input)};
    p.StdOutput.Mode = ChildProcess::kStreamFile;
    p.StdOutput.Path = Common::Utf8ToUnicode(folder.Path() + "/output.txt");
    p.StdError.Mode = ChildProcess::kStreamNull;
    EXPECT_EQ(ChildProcess::Start(p)->Wait(), 0u);
    std::ifstream written(folder.Path() + "/output.txt");
    std::stringstream content;
    content << written.rdbuf();
    EXPECT_EQ(content.str(), "from a file\n");
    EXPECT_EQ(std::filesystem::status(folder.Path() + "/output.txt").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The null device gives an empty input.
    auto out = std::make_shared<Collector>();
    EXPECT_EQ(RunChild(Piped({"cat"}, out), out), "");

    // Standard error into its own sink, or merged into standard output.
    auto stdoutSink = std::make_shared<Collector>();
    auto stderrSink = std::make_shared<Collector>();
    LaunchParameters e = Piped({"stderr", "to-stderr"}, stdoutSink);
    e.StdError.Mode = ChildProcess::kStreamPipe;
    e.StdError.Sink = stderrSink;
    RunChild(e, stdoutSink);
    EXPECT_EQ(stdoutSink->Text(), "out\n");
    EXPECT_EQ(stderrSink->Text(), "to-stderr\n");
    EXPECT_EQ(stdoutSink->Flushes(), 1);
    EXPECT_EQ(stderrSink->Flushes(), 1);

    auto merged = std::make_shared<Collector>();
    auto unused = std::make_shared<Collector>();
    LaunchParameters m = Piped({"stderr", "to-stderr"}, merged);
    m.StdError.Mode = ChildProcess::kStreamPipe;
    m.StdError.Sink = unused;
    m.MergeStdErrorIntoStdOutput = true;
    RunChild(m, merged);
    EXPECT_NE(merged->Text().find("to-stderr\n"), std::string::npos);
    EXPECT_NE(merged->Text().find("out\n"), std::string::npos);
    EXPECT_EQ(unused->Text(), "");
    EXPECT_EQ(unused->Flushes(), 0) << "a standard-error reader was made";

    // The null device swallows what the child writes.
    auto quiet = std::make_shared<Collector>();
    RunChild(Piped({"stderr", "lost"}, quiet), quiet);
    EXPECT_EQ(quiet->Text(), "out\n");
}

TEST(ChildProcessStreams, OutputArrivesInChunksOfAtMost4096Bytes) {
    auto out = std::make_shared<Collector>();
    uint32_t code = 0;
    EXPECT_EQ(RunChild(Piped({"flood", "300000"}, out), out, &code).size(), 300000u);
    EXPECT_EQ(code, 0u);
    EXPECT_LE(out->Largest(), 4096u);
}

TEST(ChildProcessStreams, AnOutputFileThatCannotBeMadeFailsWithItsPath) {
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"exit", "0"}, out);
    p.StdError.Mode = ChildProcess::kStreamFile;
    p.StdError.Path = u"/nonexistent-folder/kestrin/err.txt";
    const Common::Error error = StartFailure(p);
    EXPECT_EQ(error.GetCode(), ChildProcess::kErrorPlatform);
    EXPECT_STREQ(error.GetString("token"), "open");
    EXPECT_EQ(WString(error.GetWString("file")), p.StdError.Path);
    EXPECT_EQ(error.GetText(), u"Cannot launch child process due to platform API error.");
}

TEST(ChildProcessStreams, AnInputPipeIsHandedOutOnceAndReportsAClosedReader) {
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"cat"}, out);
    p.StdInput.Mode = ChildProcess::kStreamPipe;
    auto control = ChildProcess::Start(p);
    std::unique_ptr<o_file> input = control->GetInput();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(control->GetInput(), nullptr);
    uint64_t written = 0;
    input->Write("hello\n", 6, written);
    EXPECT_EQ(written, 6u);
    input.reset(); // end of the child's input
    EXPECT_EQ(control->Wait(), 0u);
    EXPECT_EQ(out->Text(), "hello\n");

    // A child that never reads: once it has ended, a write fails with 0x40027 and this process
    // is not ended by the broken pipe.
    LaunchParameters q = Piped({"exit", "0"}, out);
    q.StdInput.Mode = ChildProcess::kStreamPipe;
    auto gone = ChildProcess::Start(q);
    std::unique_ptr<o_file> closed = gone->GetInput();
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(gone->Wait(), 0u);
    closed->Write("x", 1, written);
    EXPECT_EQ(closed->LastError().GetCode(), FileError::PipeClosed);
    EXPECT_EQ(closed->LastError().GetText(), u"The reading end of a pipe is closed.");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    // Without an input pipe there is nothing to hand out.
    auto none = ChildProcess::Start(Piped({"exit", "0"}, out));
    EXPECT_EQ(none->GetInput(), nullptr);
}

TEST(ChildProcessStreams, AFailingSinkStopsTheReaderWithoutBlockingTheChild) {
    LauncherTest::ErrorEvents traces;
    auto sink = std::make_shared<FailingSink>();
    LaunchParameters p;
    p.Arguments = Args({"flood", "2000000"});
    p.StdInput.Mode = ChildProcess::kStreamNull;
    p.StdOutput.Mode = ChildProcess::kStreamPipe;
    p.StdOutput.Sink = sink;
    p.StdError.Mode = ChildProcess::kStreamNull;
    // The child's writes fail once nobody reads; Wait returns.
    const uint32_t code = ChildProcess::Start(p)->Wait();
    EXPECT_NE(code, 0u);
    EXPECT_EQ(sink->m_writes, 1);
    bool traced = false;
    for (const auto& [level, error] : traces.Events()) {
        if (error.GetCode() != ChildProcess::kErrorCommunication) continue;
        traced = true;
        EXPECT_EQ(level, 4);
        EXPECT_EQ(error.GetReason().GetCode(), FileError::DiskFull);
    }
    EXPECT_TRUE(traced);
}

TEST(ChildProcessEnvironment, EntriesComeFirstInMapOrderThenTheCallersVariables) {
    ::setenv("KESTRIN_CHILD_TEST_INHERITED", "inherited", 1);
    ::setenv("KESTRIN_CHILD_TEST_OVERRIDE", "caller", 1);
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"envlist"}, out);
    p.Environment[u"KESTRIN_CHILD_TEST_OVERRIDE"] = u"map";
    p.Environment[u"B_SECOND"] = u"2";
    p.Environment[u"A_FIRST"] = u"1=one";
    const std::vector<std::string> lines = Lines(RunChild(p, out));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "A_FIRST=1=one");
    EXPECT_EQ(lines[1], "B_SECOND=2");
    EXPECT_EQ(lines[2], "KESTRIN_CHILD_TEST_OVERRIDE=map");
    EXPECT_NE(std::find(lines.begin() + 3, lines.end(), "KESTRIN_CHILD_TEST_INHERITED=inherited"),
              lines.end());

    auto value = std::make_shared<Collector>();
    LaunchParameters q = Piped({"env", "KESTRIN_CHILD_TEST_OVERRIDE", "KESTRIN_CHILD_TEST_INHERITED"}, value);
    q.Environment = p.Environment;
    EXPECT_EQ(RunChild(q, value),
              "KESTRIN_CHILD_TEST_OVERRIDE=map\nKESTRIN_CHILD_TEST_INHERITED=inherited\n");

    // An empty map: the caller's environment unchanged.
    auto plain = std::make_shared<Collector>();
    EXPECT_EQ(RunChild(Piped({"env", "KESTRIN_CHILD_TEST_OVERRIDE"}, plain), plain),
              "KESTRIN_CHILD_TEST_OVERRIDE=caller\n");
    ::unsetenv("KESTRIN_CHILD_TEST_INHERITED");
    ::unsetenv("KESTRIN_CHILD_TEST_OVERRIDE");
}

TEST(ChildProcessEnvironment, BlockTable) {
    const char* current[] = {"PATH=/bin", "HOME=/root", nullptr};
    EXPECT_EQ(ChildProcess::MakeEnvironmentBlock({}, current),
              (std::vector<std::string>{"PATH=/bin", "HOME=/root"}));
    EXPECT_EQ(ChildProcess::MakeEnvironmentBlock({{u"A", u"1"}}, current),
              (std::vector<std::string>{"A=1", "PATH=/bin", "HOME=/root"}));
    EXPECT_EQ(ChildProcess::MakeEnvironmentBlock({{u"Z", u""}, {u"A", u"\u00e9"}}, nullptr),
              (std::vector<std::string>{"A=\xc3\xa9", "Z="}));
}

TEST(ChildProcessStart, TheWorkingFolderIsTheOneGivenOrTheCallers) {
    TempFolder folder;
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"cwd"}, out);
    p.WorkingDirectory = Common::Utf8ToUnicode(folder.Path());
    EXPECT_EQ(RunChild(p, out), std::filesystem::canonical(folder.Path()).string() + "\n");

    auto own = std::make_shared<Collector>();
    EXPECT_EQ(RunChild(Piped({"cwd"}, own), own), std::filesystem::current_path().string() + "\n");

    // A folder name that is no UTF-8, as the file layer reads it.
    const std::string latin = folder.Path() + "/caf\xe9";
    ASSERT_EQ(::mkdir(latin.c_str(), 0700), 0);
    auto odd = std::make_shared<Collector>();
    LaunchParameters q = Piped({"cwd"}, odd);
    q.WorkingDirectory = NativeToWidePath(latin);
    EXPECT_EQ(RunChild(q, odd), std::filesystem::canonical(latin).string() + "\n");

    LaunchParameters missing = Piped({"cwd"}, out);
    missing.WorkingDirectory = Common::Utf8ToUnicode(folder.Path() + "/missing");
    const Common::Error error = StartFailure(missing);
    EXPECT_EQ(error.GetCode(), ChildProcess::kErrorPlatform);
    EXPECT_STREQ(error.GetString("token"), "chdir");
    EXPECT_EQ(WString(error.GetWString("pwd")), missing.WorkingDirectory);
    EXPECT_NE(WString(error.GetWString("cmdline")).find(u"cwd"), WString::npos);
}

TEST(ChildProcessStart, AMissingProgramFailsAndLeavesNothingOpen) {
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({}, out);
    p.Arguments = {u"/nonexistent/kestrin-program", u"a b", u"-t=SECRETTOKEN", u"-x=user:hunter2@proxy:3128"};
    const Common::Error error = StartFailure(p);
    EXPECT_EQ(error.GetCode(), ChildProcess::kErrorPlatform);
    // The record is shown and logged: the token and the proxy password never stand in it.
    EXPECT_EQ(WString(error.GetWString("cmdline")),
              u"/nonexistent/kestrin-program \"a b\" -t=*** -x=user:***@proxy:3128");
    EXPECT_EQ(error.GetWString("pwd"), nullptr);
    EXPECT_NE(error.GetReason().GetCode(), 0u);

    LaunchParameters empty = Piped({}, out);
    empty.Arguments.clear();
    EXPECT_EQ(StartFailure(empty).GetCode(), ChildProcess::kErrorPlatform);
}

TEST(ChildProcessStart, TheChildSeesOnlyDescriptorsZeroToTwo) {
    // A descriptor that would be inherited if nothing closed it.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto out = std::make_shared<Collector>();
    EXPECT_EQ(RunChild(Piped({"fds"}, out), out), "fds:0,1,2,\n");
    ::close(leaky);
}

TEST(ChildProcessStart, AProgramInAnOpenFolderIsStartedThroughItsDescriptor) {
    // The folder is opened, then moved away, and a folder of another program put at its path: the
    // start runs the program of the folder that was opened (the system names it by the folder's
    // descriptor), and the child keeps neither that descriptor nor one the caller holds without
    // close-on-exec. A link in the opened folder in the program's place is refused.
    TempFolder temp;
    const std::string folder = temp.Path() + "/f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::filesystem::copy_file(kHelper, folder + "/program");
    ASSERT_EQ(::symlink(kHelper, (folder + "/link").c_str()), 0);
    const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::rename(folder.c_str(), (temp.Path() + "/moved").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/bin/echo", (folder + "/program").c_str()), 0);

    // Above the folder's descriptor and at 3, which the folder's copy in the child could take.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 40), 40);
    const bool threeFree = ::fcntl(3, F_GETFD) < 0;
    if (threeFree) {
        ASSERT_EQ(::dup2(leaky, 3), 3);
    }

    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"origin"}, out);
    p.Arguments.front() = Common::Utf8ToUnicode(folder + "/program");
    p.ProgramFolder = opened;
    p.ProgramName = u"program";
    const std::string seen = RunChild(p, out);
    EXPECT_TRUE(std::regex_match(seen, std::regex("execfn:/dev/fd/[0-9]+/program\nfds:0,1,2,\n"))) << seen;
    ::close(40);
    if (threeFree) ::close(3);
    ::close(leaky);

    p.ProgramName = u"link";
    EXPECT_EQ(StartFailure(p).GetCode(), ChildProcess::kErrorPlatform);
    ::close(opened);
}

TEST(ChildProcessStart, TheChildGetsDefaultSignalsAndItsOwnSession) {
    // What this thread blocks and what the process ignores must not reach the child.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old), 0);
    auto out = std::make_shared<Collector>();
    const std::string text = RunChild(Piped({"signals"}, out), out);
    sigaction(SIGUSR2, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Signals 1 to 31 (the C library keeps its own above them out of reach).
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(std::stoull(lines[0].substr(7), nullptr, 16) & 0x7FFFFFFFu, 0u) << text;
    EXPECT_EQ(std::stoull(lines[1].substr(7), nullptr, 16) & 0x7FFFFFFFu, 0u) << text;

    auto session = std::make_shared<Collector>();
    EXPECT_EQ(RunChild(Piped({"session"}, session), session), "own-session:yes\n");
}

volatile sig_atomic_t g_handledSignal = 0;
void NoteSignal(int signal) { g_handledSignal = signal; }

TEST(ChildProcessStart, TheCallersHandlersStayItsOwnAfterTheChildResetsItsSignals) {
    // The child shares the caller's memory while it sets every signal to its default: the
    // caller's handler, and whatever records of it are kept in that memory, must not change.
    struct sigaction handler {
    }, old{};
    handler.sa_handler = &NoteSignal;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &old), 0);
    g_handledSignal = 0;
    auto out = std::make_shared<Collector>();
    uint32_t code = 0;
    RunChild(Piped({"exit", "0"}, out), out, &code);
    EXPECT_EQ(code, 0u);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    struct sigaction current {};
    sigaction(SIGUSR1, nullptr, &current);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(g_handledSignal, SIGUSR1);
    EXPECT_EQ(current.sa_handler, &NoteSignal);
}

TEST(ChildProcessStart, TheCallerMayKeepTheChildInItsSessionAndSignalsIgnored) {
    auto session = std::make_shared<Collector>();
    LaunchParameters p = Piped({"session"}, session);
    p.KeepSession = true;
    EXPECT_EQ(RunChild(p, session), "own-session:no\n");

    // Only a listed signal the caller ignores stays ignored; a listed one it does not ignore and
    // an ignored one it does not list get their default.
    struct sigaction ignore {
    }, oldUsr2{}, oldUrg{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &oldUsr2), 0);
    ASSERT_EQ(sigaction(SIGURG, &ignore, &oldUrg), 0);
    auto out = std::make_shared<Collector>();
    LaunchParameters q = Piped({"signals"}, out);
    q.InheritIgnoredSignals = {SIGUSR2, SIGUSR1};
    const std::string text = RunChild(q, out);
    sigaction(SIGUSR2, &oldUsr2, nullptr);
    sigaction(SIGURG, &oldUrg, nullptr);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(std::stoull(lines[1].substr(7), nullptr, 16) & 0x7FFFFFFFu, 1ull << (SIGUSR2 - 1)) << text;
}

TEST(ChildProcessStart, AnInheritedTerminalKeepsTheChildInTheCallersSession) {
    // Standard input becomes a terminal for the length of the start.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const int secondary = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(secondary, 0);
    const int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(::dup2(secondary, 0), 0);
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({"session"}, out);
    p.StdInput.Mode = ChildProcess::kStreamInherit;
    std::string text;
    try {
        text = RunChild(p, out);
    } catch (...) {
    }
    ::dup2(savedInput, 0);
    ::close(savedInput);
    ::close(secondary);
    ::close(terminal);
    EXPECT_EQ(text, "own-session:no\n");
}

TEST(ChildProcessControl, WaitAnswersTheExitCodeAtOnceWhenCalledAgain) {
    auto out = std::make_shared<Collector>();
    auto control = ChildProcess::Start(Piped({"exit", "3"}, out));
    EXPECT_GT(control->GetProcessId(), 0u);
    EXPECT_EQ(control->Wait(), 3u);
    EXPECT_EQ(control->Wait(), 3u);
    // The child has been reaped: terminating it reaches no process and changes nothing.
    control->Terminate();
    EXPECT_EQ(control->Wait(), 3u);
    EXPECT_EQ(out->Text(), "exiting with 3\n");
}

TEST(ChildProcessControl, TerminateThenWaitGivesOne) {
    auto out = std::make_shared<Collector>();
    auto control = ChildProcess::Start(Piped({"sleep"}, out));
    while (out->Text().find('\n') == std::string::npos) ::usleep(1000);
    control->Terminate();
    EXPECT_EQ(control->Wait(), 1u);
    // Another death by signal: 128 + the signal.
    auto raised = std::make_shared<Collector>();
    EXPECT_EQ(ChildProcess::Start(Piped({"raise", "15"}, raised))->Wait(), 128u + 15u);
}

// The state letter of process `pid` in /proc ('Z' for a zombie); 0 when there is no such process.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return 0;
    const size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 ? text[close + 2] : 0;
}

TEST(ChildProcessControl, AwaitEndWithATimeOutAnswersWhetherTheChildHasEnded) {
    // Bounded: false while the child runs (it runs on), true once it has ended (not reaped yet),
    // and true at once after Wait.
    auto out = std::make_shared<Collector>();
    auto control = ChildProcess::Start(Piped({"sleep"}, out));
    const pid_t pid = static_cast<pid_t>(control->GetProcessId());
    while (out->Text().find('\n') == std::string::npos) ::usleep(1000);
    EXPECT_FALSE(control->AwaitEnd(0));
    EXPECT_FALSE(control->AwaitEnd(50));
    EXPECT_NE(ProcessState(pid), 'Z');
    EXPECT_NE(ProcessState(pid), 0);
    control->Terminate();
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) ended = control->AwaitEnd(100);
    EXPECT_TRUE(ended);
    EXPECT_EQ(ProcessState(pid), 'Z');
    EXPECT_EQ(control->Wait(), 1u);
    EXPECT_TRUE(control->AwaitEnd(0));
}

TEST(ChildProcessControl, AwaitEndLeavesTheEndedChildUnreapedUntilWait) {
    // The child's id stays its own (a zombie) between AwaitEnd and Wait; Wait then answers its
    // code, and AwaitEnd after Wait answers at once. Also from another thread, killed meanwhile.
    for (const bool killed : {false, true}) {
        auto out = std::make_shared<Collector>();
        auto control = ChildProcess::Start(Piped(killed ? std::initializer_list<const char*>{"sleep"}
                                                        : std::initializer_list<const char*>{"exit", "5"},
                                                 out));
        const pid_t pid = static_cast<pid_t>(control->GetProcessId());
        std::thread awaiting([&] { control->AwaitEnd(); });
        if (killed) {
            while (out->Text().find('\n') == std::string::npos) ::usleep(1000);
            control->Terminate();
        }
        awaiting.join();
        EXPECT_EQ(ProcessState(pid), 'Z') << killed;
        EXPECT_EQ(control->Wait(), killed ? 1u : 5u);
        EXPECT_EQ(ProcessState(pid), 0) << killed;
        control->AwaitEnd();
        EXPECT_EQ(control->Wait(), killed ? 1u : 5u);
    }
}

TEST(ChildProcessControl, DroppingTheControlWaitsForTheChildAndReapsIt) {
    auto out = std::make_shared<Collector>();
    pid_t pid = 0;
    {
        auto control = ChildProcess::Start(Piped({"exit", "0"}, out));
        pid = static_cast<pid_t>(control->GetProcessId());
    }
    EXPECT_EQ(out->Text(), "exiting with 0\n");
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The threads started from a test thread that carries this name (the library's starting thread
// among them) that still run.
constexpr char kCallerName[] = "ewc_caller";
size_t CallersThreads() { return TestSupport::RunningThreadsNamed(kCallerName).size(); }

TEST(ChildProcessEndWithCaller, AChildStartedFromAThreadThatEndsLivesItsFullTime) {
    // Eight threads each start a child bound to the caller and end at once; every child naps for
    // a second and ends by itself (a child ended with its starting thread would answer 137).
    constexpr int kThreads = 8;
    const TestSupport::ThreadNamed named(kCallerName);
    std::vector<std::shared_ptr<ChildProcess::Control>> controls(kThreads);
    std::vector<std::shared_ptr<Collector>> outputs(kThreads);
    std::vector<std::thread> starters;
    for (int i = 0; i < kThreads; ++i) {
        outputs[i] = std::make_shared<Collector>();
        starters.emplace_back([&, i] {
            LaunchParameters p = Piped({"nap", "1000"}, outputs[i]);
            p.EndWithCaller = true;
            controls[i] = ChildProcess::Start(p);
        });
    }
    for (std::thread& starter : starters) starter.join();
    EXPECT_GE(CallersThreads(), 1u) << "the library's starting thread runs while its children do";
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(controls[i]);
        EXPECT_EQ(controls[i]->Wait(), 0u) << i;
        EXPECT_EQ(outputs[i]->Text(), "awake\n") << i;
    }
    // Once its children are reaped, no thread of the library is left.
    EXPECT_EQ(CallersThreads(), 0u);
    // A later start makes the starting thread again.
    auto again = std::make_shared<Collector>();
    LaunchParameters p = Piped({"exit", "4"}, again);
    p.EndWithCaller = true;
    EXPECT_EQ(ChildProcess::Start(p)->Wait(), 4u);
    EXPECT_EQ(CallersThreads(), 0u);
}

// Reaps the forked process `pid` within `limit`, killing it past that (a hang guard with plenty
// of slack). Answers whether it ended by itself; its status in `status`. Watched by a process
// descriptor where the kernel makes them; where it answers ENOSYS (kernels before 5.3) by asking
// for its end at short intervals.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    if (fd >= 0) {
        pollfd entry{fd, POLLIN, 0};
        ended = ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
        ::close(fd);
    } else {
        EXPECT_EQ(errno, ENOSYS);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            if (reaped == pid) return true;
            if (reaped < 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return ended;
}

TEST(ChildProcessEndWithCaller, AProcessForkedWhileAnotherThreadStartsChildrenStartsItsOwn) {
    // A thread starts children bound to the caller without pause, so that the library's
    // starting thread is made, used and ended all the time; forks taken meanwhile may copy its
    // lock held. Each forked process starts a child bound to itself and waits for it; it must
    // not hang on what its parent's threads held.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not let a process forked from several threads start one";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's own locks, copied held into a process forked from several "
                    "threads, hang its first thread there";
#endif
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop) {
            LaunchParameters p;
            p.Arguments = Args({"exit", "0"});
            p.StdInput.Mode = p.StdOutput.Mode = p.StdError.Mode = ChildProcess::kStreamNull;
            p.EndWithCaller = true;
            ChildProcess::Start(p)->Wait();
        }
    });
    constexpr int kForks = 40;
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < kForks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 1;
            try {
                LaunchParameters p;
                p.Arguments = Args({"exit", "3"});
                p.StdInput.Mode = p.StdOutput.Mode = p.StdError.Mode = ChildProcess::kStreamNull;
                p.EndWithCaller = true;
                code = ChildProcess::Start(p)->Wait() == 3 ? 0 : 1;
            } catch (...) {
            }
            ::_exit(code);
        }
        if (pid < 0) {
            ++failed;
            break;
        }
        // A forked process that works ends within milliseconds.
        int status = 0;
        if (!ReapWithin(pid, std::chrono::seconds(20), status))
            ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
        if (hung != 0) break;
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

TEST(ChildProcessEndWithCaller, AFailedStartLetsTheStartingThreadGo) {
    const TestSupport::ThreadNamed named(kCallerName);
    LaunchParameters p;
    p.Arguments = {u"/nonexistent/kestrin-no-such-program"};
    p.EndWithCaller = true;
    EXPECT_EQ(StartFailure(p).GetCode(), ChildProcess::kErrorPlatform);
    EXPECT_EQ(CallersThreads(), 0u);
}

TEST(ChildProcessEndWithCaller, TheChildEndsWhenTheCallingProcessIsKilled) {
    // The caller starts its child (a two-minute sleep) from a thread that has ended by the time
    // it names the child; killed, it takes the child with it.
    auto out = std::make_shared<Collector>();
    LaunchParameters p = Piped({}, out);
    p.Arguments = {Common::Utf8ToUnicode(KESTRIN_CHILD_STARTER), Common::Utf8ToUnicode(kHelper)};
    auto caller = ChildProcess::Start(p);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out->Text().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        ::usleep(1000);
    const std::string line = out->Text();
    ASSERT_EQ(line.rfind("child:", 0), 0u) << line;
    const TestSupport::ProcessWatch child(std::stoi(line.substr(6)));
    ASSERT_TRUE(child.Valid());
    // Alive while the caller lives.
    EXPECT_FALSE(child.EndsWithin(0));
    caller->SendSignal(SIGKILL);
    EXPECT_EQ(caller->Wait(), 128u + SIGKILL);
    EXPECT_TRUE(child.EndsWithin(30000)) << "the child outlived its caller";
}

TEST(ChildProcessControl, AnotherUserIsNotSupportedAndNothingStarts) {
    auto out = std::make_shared<Collector>();
    struct Case {
        bool impersonate;
        const char16_t* user;
        const char* call;
    };
    for (const Case& c :
         {Case{false, u"someone", "CreateProcessWithLogonW"}, Case{true, u"", "CreateProcessAsUserW"},
          Case{true, u"someone", "CreateProcessWithLogonW"}}) {
        LaunchParameters p = Piped({"exit", "0"}, out);
        p.Credentials.Impersonate = c.impersonate;
        p.Credentials.User = c.user;
        p.Credentials.Password = u"secret";
        const Common::Error error = StartFailure(p);
        EXPECT_EQ(error.GetCode(), ChildProcess::kErrorPlatform) << c.call;
        EXPECT_STREQ(error.GetString("token"), c.call);
        EXPECT_EQ(error.GetReason().GetCode(), 0x4000Eu);
        EXPECT_EQ(Common::FormatErrorUtf8(error).find("secret"), std::string::npos);
    }
    EXPECT_EQ(out->Text(), "");
}

TEST(ChildProcessCommandLine, JoinQuotesWhatTheTokenizerWouldSplit) {
    struct Case {
        std::vector<WString> tokens;
        WString line;
    };
    const std::vector<Case> cases = {
        {{u"cmd", u"/c", u"dir", u"/b"}, u"cmd /c dir /b"},
        {{u"a b\\"}, u"\"a b\\\\\""},
        {{u""}, u"\"\""},
        {{u"a\"b"}, u"\"a\\\"b\""},
        {{u"a\\\"b c"}, u"\"a\\\\\\\"b c\""},
        {{u"tab\there"}, u"\"tab\there\""},
        {{u"plain\\path\\"}, u"plain\\path\\"},
        {{}, u""},
    };
    for (const Case& c : cases) {
        const WString line = ChildProcess::JoinCommandLine(c.tokens);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ChildProcess::SplitCommandLine(line), c.tokens) << Common::UnicodeToUtf8(line);
    }
}

TEST(ChildProcessCommandLine, ShellArgumentsAreTheScriptOrTheQuotedList) {
    LaunchParameters p;
    p.UseShell = true;
    p.CommandLine = u"dir /b";
    EXPECT_EQ(ChildProcess::MakeProcessCommandLine(p), (std::vector<std::string>{"/bin/sh", "-c", "dir /b"}));
    p.Arguments = {u"echo", u"it's"};
    EXPECT_EQ(ChildProcess::MakeProcessCommandLine(p),
              (std::vector<std::string>{"/bin/sh", "-c", "'echo' 'it'\\''s'"}));
}

} // namespace
