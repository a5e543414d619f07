// The credential prompts, driven through a pseudo-terminal: the asking code runs in a child whose
// controlling terminal is the pty and reports through a pipe what it got.
#include "tool/credential_prompt.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "tool/interrupt.h"
#include "tool/tool_errors.h"

namespace {

struct PromptRun {
    std::string Shown;  // what the prompt wrote on the terminal
    std::string Report; // what the child reported
    int Status = 0;
};

// Reads what the terminal shows until `marker` appeared (or the terminal ends).
std::string ReadUntil(int master, const std::string& marker) {
    std::string shown;
    while (shown.find(marker) == std::string::npos) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 30000) <= 0) break;
        char buffer[512];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
}

// Forks a child on a new pty that calls `ask`; `input` is typed once the prompt is shown.
template <class Ask>
PromptRun RunOnPty(const std::string& input, Ask ask) {
    PromptRun run;
    int report[2];
    if (pipe(report) != 0) return run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        close(report[0]);
        const std::string answer = ask();
        // Echo state after the prompt returned.
        termios settings{};
        tcgetattr(0, &settings);
        const std::string text = answer + ((settings.c_lflag & ECHO) ? "|echo" : "|noecho");
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    // Wait for "Password: ", then type.
    std::string shown = ReadUntil(master, "Password: ");
    (void)!write(master, input.data(), input.size());
    // Everything the child writes on the terminal after that (no echo expected).
    char buffer[512];
    std::string report_text;
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0)
        report_text.append(buffer, static_cast<std::size_t>(n));
    waitpid(pid, &run.Status, 0);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0) break;
        n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    close(report[0]);
    run.Shown = shown;
    run.Report = report_text;
    return run;
}

std::string AskPasswordReport() {
    try {
        return "ok:" + Common::UnicodeToUtf8(Tool::AskPassword(u"user@kestrin.example"));
    } catch (const Common::Error& error) {
        return "error:" + std::to_string(error.GetCode()) + ":" + std::to_string(error.GetReason().GetCode());
    }
}

TEST(ToolPrompt, PasswordIsReturnedAsTypedWithoutEcho) {
    const PromptRun run = RunOnPty(" S3cret pass \xC3\xA4\n", AskPasswordReport);
    EXPECT_EQ(run.Report, "ok: S3cret pass \xC3\xA4|echo");
    EXPECT_NE(
        run.Shown.find(
            "Connection verification tool\r\nEnter cloud account information\r\nUser: user@kestrin.example"),
        std::string::npos)
        << run.Shown;
    EXPECT_EQ(run.Shown.find("S3cret"), std::string::npos) << run.Shown; // never echoed
}

TEST(ToolPrompt, EmptyPasswordIsReturnedEmpty) {
    EXPECT_EQ(RunOnPty("\n", AskPasswordReport).Report, "ok:|echo");
}

TEST(ToolPrompt, EndOfInputIsTheCancel) {
    // Ctrl+D on an empty line, then on a line with text: both cancel, and the echo is back.
    EXPECT_EQ(RunOnPty("\x04", AskPasswordReport).Report,
              "error:" + std::to_string(0x64000E) + ":" + std::to_string(0xFFF0) + "|echo");
    EXPECT_EQ(RunOnPty("abc\x04\x04", AskPasswordReport).Report,
              "error:" + std::to_string(0x64000E) + ":" + std::to_string(0xFFF0) + "|echo");
}

TEST(ToolPrompt, SecondFactorPromptShowsItsOwnTexts) {
    const PromptRun run = RunOnPty("123456\n", [] {
        try {
            return "ok:" + Common::UnicodeToUtf8(Tool::Ask2FaCode());
        } catch (const Common::Error& error) {
            return "error:" + std::to_string(error.GetCode());
        }
    });
    EXPECT_EQ(run.Report, "ok:123456|echo");
    EXPECT_NE(run.Shown.find("Connection verification tool 2-factor verification\r\n"
                             "Enter the 6-digit code displayed on your authenticator app\r\nUser: 2FA"),
              std::string::npos)
        << run.Shown;
}

// Whether thread `tid` of this process sits in ppoll now (its current system call).
bool InPoll(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_ppoll;
}

TEST(ToolPrompt, TheRunsStopEndsAPromptThatWaits) {
    // In the child a thread asks for the run's stop once the prompt waits for the terminal: the
    // prompt ends at once as stopped, with nothing taken and the echo back on. A prompt that does
    // not see the stop within 20 s ends the child with 3 and no report.
    const PromptRun run = RunOnPty("", [] {
        const auto prompter = static_cast<pid_t>(::syscall(SYS_gettid));
        std::atomic<bool> returned{false};
        std::mutex lock;
        std::condition_variable ended;
        std::thread stopper([&] {
            while (!returned && !InPoll(prompter)) std::this_thread::yield();
            Common::RequestStop();
            std::unique_lock guard(lock);
            if (!ended.wait_for(guard, std::chrono::seconds(20), [&] { return returned.load(); })) _exit(3);
        });
        std::string secret;
        const uint32_t result = Tool::PromptForSecret({"Caption", "Message", "user"}, secret);
        {
            std::lock_guard guard(lock);
            returned = true;
        }
        ended.notify_all();
        stopper.join();
        return std::to_string(result) + ":" + secret;
    });
    EXPECT_EQ(run.Report, std::to_string(Common::kErrorStopRequested) + ":|echo") << run.Status;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Types `key` on the terminal and waits for the child to end. ThreadSanitizer's runtime takes a
// signal that reaches a thread just as it enters a blocking call and holds it until that call
// returns, which the prompt's wait without a time-out never does (seen as a child asleep in ppoll
// with nothing pending or blocked in the kernel). Under it the key is typed again every 2 s until
// the child ends; without it the kernel runs the handler at once and the key is typed once.
int TypeAndWait(int master, char key, pid_t pid) {
    int status = 0;
    if (write(master, &key, 1) != 1) return -1;
    if (!kThreadSanitizer) return waitpid(pid, &status, 0) == pid ? status : -1;
    for (int waited = 0;; ++waited) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return -1;
        usleep(10000);
        if (waited % 200 == 199 && write(master, &key, 1) != 1) return -1;
    }
}

TEST(ToolPrompt, CtrlCRestoresTheTerminalAndEndsTheProgram) {
    // The child dies of the signal; the terminal's settings are read on the master side.
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        AskPasswordReport();
        _exit(0);
    }
    ReadUntil(master, "Password: ");
    // Echo is off while the prompt waits.
    termios during{};
    ASSERT_EQ(tcgetattr(master, &during), 0);
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    const int status = TypeAndWait(master, '\x03', pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    termios after{};
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    close(master);
}

bool EchoIsOn(int fd) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

TEST(ToolPrompt, CtrlZGivesTheTerminalBackAndTheContinuedPromptHasEchoOffAgain) {
    // The prompt runs in a process group of its own in the foreground (so that Ctrl+Z stops it);
    // its parent on the pty reports the terminal's echo while it is stopped, then continues it.
    int stopped[2], report[2];
    ASSERT_EQ(pipe(stopped), 0);
    ASSERT_EQ(pipe(report), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        int go[2];
        if (pipe(go) != 0) _exit(1);
        const pid_t asker = fork();
        if (asker == 0) {
            char byte = 0;
            (void)!read(go[0], &byte, 1); // in the foreground now
            const std::string text = AskPasswordReport() + (EchoIsOn(0) ? "|echo" : "|noecho");
            (void)!write(report[1], text.data(), text.size());
            _exit(0);
        }
        setpgid(asker, asker);
        tcsetpgrp(0, asker);
        (void)!write(go[1], "g", 1);
        int status = 0;
        waitpid(asker, &status, WUNTRACED);
        const std::string text =
            WIFSTOPPED(status) ? (EchoIsOn(0) ? "stopped|echo" : "stopped|noecho") : "not stopped";
        (void)!write(stopped[1], text.data(), text.size());
        kill(asker, SIGCONT);
        waitpid(asker, &status, 0);
        _exit(0);
    }
    close(stopped[1]);
    close(report[1]);
    ReadUntil(master, "Password: ");
    ASSERT_EQ(write(master, "\x1a", 1), 1);
    char buffer[128];
    ssize_t n = read(stopped[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "stopped|echo");
    // Continued, the prompt turns echo off again before it reads on.
    for (int i = 0; i < 3000 && EchoIsOn(master); ++i) usleep(10000);
    EXPECT_FALSE(EchoIsOn(master));
    ASSERT_EQ(write(master, "S3cret\n", 7), 7);
    n = read(report[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "ok:S3cret|echo");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(ReadUntil(master, "S3cret").find("S3cret"), std::string::npos); // never echoed
    close(master);
    close(stopped[0]);
    close(report[0]);
}

// Ctrl+C and a termination together (a shutdown while the user types): the first stops the run,
// the second ends the process at once from the signal thread, while the prompt is still opening
// or closing on the main thread. The terminal gets its echo back, whatever the order of the two.
// Run under ThreadSanitizer too: the terminal's record passes between the threads.
TEST(ToolPrompt, ASecondSignalAtThePromptLeavesTheEchoOn) {
    for (const char* marker : {"User: ", "Password: "}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(marker) + " round " + std::to_string(round));
            int master = -1;
            const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                Tool::InterruptHandler handler;
                try {
                    Tool::AskPassword(u"user@kestrin.example");
                } catch (...) { // the first signal's stop, or a failure the parent sees as a wrong ending
                }
                for (;;) pause(); // stuck on the way out: only the forced end ends it
            }
            ReadUntil(master, marker);
            ASSERT_EQ(kill(pid, SIGINT), 0);
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == Tool::kExitInterrupted) << status;
            EXPECT_TRUE(EchoIsOn(master));
            close(master);
        }
    }
}

// What the user must do, and no internal error behind it.
TEST(ToolPrompt, NoTerminalIsAnErrorOfItsOwn) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        setsid(); // no controlling terminal
        const std::string text = AskPasswordReport();
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    char buffer[128];
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
              "error:" + std::to_string(0x640015) + ":0");
}

TEST(ToolPrompt, UserNameLimit) {
    std::string secret;
    // 513 bytes fit the field; 514 do not and are refused before anything is shown.
    Tool::PromptTexts texts{"c", "m", std::string(514, 'u')};
    EXPECT_EQ(Tool::PromptForSecret(texts, secret), 87u);
    const PromptRun run = RunOnPty("pw\n", [] {
        try {
            return "ok:" + Common::UnicodeToUtf8(Tool::AskPassword(Common::WString(513, u'u')));
        } catch (const Common::Error& error) {
            return "error:" + std::to_string(error.GetCode());
        }
    });
    EXPECT_EQ(run.Report, "ok:pw|echo");
}

} // namespace
