// The prompt's terminal record between the prompt, its signal handler and the forced end. Each case
// runs in a child on a pseudo-terminal of its own (the forced end closes the record for the
// process's life); the child's exit code says what it found.
#include "tool/prompt_terminal.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/deadline.h"

namespace {

using Tool::PromptTerminal::EnterResult;

bool EchoIsOn(int fd) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// The terminal's settings as they are, and the same with echo off.
struct Settings {
    termios Saved{};
    termios Quiet{};
};
Settings Read(int fd) {
    Settings settings;
    tcgetattr(fd, &settings.Saved);
    settings.Quiet = settings.Saved;
    settings.Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return settings;
}

// Runs `child` in a process on a new pty (its standard input is the terminal) and answers its exit
// status; the terminal's echo as the master sees it afterwards goes to `echoAfter`.
template <class Child>
int OnPty(Child child, bool& echoAfter) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) _exit(child());
    int status = 0;
    waitpid(pid, &status, 0);
    echoAfter = EchoIsOn(master);
    close(master);
    return status;
}

// What a child finds, as its exit code.
enum Found { kAsExpected = 0, kEnterNotQuiet, kEchoOnWhileQuiet, kEchoOffAfter, kOpenedAfterEnd, kLeftEarly };

Platform::Deadline Deadline() { return Platform::Deadline::After(5000); }

// A prompt opens and closes; a forced end closes the record before, while or after the prompt is
// open: the echo is on afterwards each time, and no prompt opens after a forced end (the refused
// opening changes nothing).
TEST(ToolPromptTerminal, TheForcedEndPutsTheEchoBackAndClosesTheRecord) {
    enum class End { BeforeThePrompt, WhileItIsOpen, AfterItClosed };
    for (End end : {End::BeforeThePrompt, End::WhileItIsOpen, End::AfterItClosed}) {
        SCOPED_TRACE(static_cast<int>(end));
        bool echoAfter = false;
        const int status = OnPty(
            [end] {
                const Settings settings = Read(0);
                namespace Terminal = Tool::PromptTerminal;
                if (end == End::BeforeThePrompt) {
                    Terminal::RestoreForEnd(Deadline());
                } else {
                    if (Terminal::EnterQuiet(0, settings.Saved, settings.Quiet) != EnterResult::Quiet)
                        return kEnterNotQuiet;
                    if (EchoIsOn(0)) return kEchoOnWhileQuiet;
                    if (end == End::AfterItClosed) Terminal::LeaveQuiet();
                    Terminal::RestoreForEnd(Deadline());
                    // The prompt's own way out after the forced end changes nothing.
                    if (end == End::WhileItIsOpen) Terminal::LeaveQuiet();
                }
                if (!EchoIsOn(0)) return kEchoOffAfter;
                if (Terminal::EnterQuiet(0, settings.Saved, settings.Quiet) != EnterResult::Closed)
                    return kOpenedAfterEnd;
                return EchoIsOn(0) ? kAsExpected : kEchoOffAfter;
            },
            echoAfter);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
        EXPECT_TRUE(echoAfter);
    }
}

// A signal handler (Ctrl+Z) takes the terminal back while the prompt is open and gives it back
// when the process is continued: echo on in between, off again after; the prompt's way out then
// puts it back. No terminal is taken when no prompt is open.
TEST(ToolPromptTerminal, ASignalTakesThePublishedTerminalAndGivesItBack) {
    bool echoAfter = false;
    const int status = OnPty(
        [] {
            namespace Terminal = Tool::PromptTerminal;
            if (Terminal::TakeForSignal() != -1) return kOpenedAfterEnd;
            const Settings settings = Read(0);
            if (Terminal::EnterQuiet(0, settings.Saved, settings.Quiet) != EnterResult::Quiet)
                return kEnterNotQuiet;
            if (Terminal::TakeForSignal() != 0) return kEnterNotQuiet;
            if (!EchoIsOn(0)) return kEchoOffAfter;
            // Taken already: a second handler finds nothing to restore.
            if (Terminal::TakeForSignal() != -1) return kOpenedAfterEnd;
            Terminal::GiveBackAfterSignal();
            if (EchoIsOn(0)) return kEchoOnWhileQuiet;
            Terminal::LeaveQuiet();
            return EchoIsOn(0) ? kAsExpected : kEchoOffAfter;
        },
        echoAfter);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
    EXPECT_TRUE(echoAfter);
}

// Whether thread `tid` of this process waits now (in a futex or a sleep).
bool Waits(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) &&
           (number == SYS_futex || number == SYS_nanosleep || number == SYS_clock_nanosleep);
}

// The prompt's way out while a handler's step is under way and the forced end waits for it: the
// owner returns (and may close its descriptor) only once the settings are back, whichever of the
// two puts them back; the echo is on when it returns and at the end.
TEST(ToolPromptTerminal, TheOwnersWayOutWaitsForTheStepUnderWayWhenTheForcedEndHasBegun) {
    bool echoAfter = false;
    const int status = OnPty(
        [] {
            namespace Terminal = Tool::PromptTerminal;
            static const Settings settings = Read(0);
            static std::atomic<pid_t> owner{0};
            static std::atomic<pid_t> ender{0};
            static std::atomic<int> leftWithEcho{-1}; // 1 on, 0 off, -1 not left yet
            if (Terminal::EnterQuiet(0, settings.Saved, settings.Quiet) != EnterResult::Quiet)
                return kEnterNotQuiet;
            // A handler (Ctrl+Z) has the terminal and has not given it back yet.
            if (Terminal::TakeForSignal() != 0) return kEnterNotQuiet;
            pthread_t end{};
            pthread_t leave{};
            const auto ending = [](void*) -> void* {
                ender.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                Terminal::RestoreForEnd(Platform::Deadline::After(20000));
                return nullptr;
            };
            const auto leaving = [](void*) -> void* {
                owner.store(static_cast<pid_t>(::syscall(SYS_gettid)));
                Terminal::LeaveQuiet();
                leftWithEcho.store(EchoIsOn(0) ? 1 : 0);
                return nullptr;
            };
            const Platform::Deadline bound = Platform::Deadline::After(20000); // only a fault reaches it
            if (pthread_create(&end, nullptr, ending, nullptr) != 0) return kEnterNotQuiet;
            while ((ender.load() == 0 || !Waits(ender.load())) && !bound.Passed()) sched_yield();
            if (pthread_create(&leave, nullptr, leaving, nullptr) != 0) return kEnterNotQuiet;
            while ((owner.load() == 0 || !Waits(owner.load())) && leftWithEcho.load() < 0 && !bound.Passed())
                sched_yield();
            const bool leftEarly = leftWithEcho.load() >= 0;
            Terminal::GiveBackAfterSignal();
            pthread_join(leave, nullptr);
            pthread_join(end, nullptr);
            if (leftEarly) return kLeftEarly;
            if (leftWithEcho.load() != 1 || !EchoIsOn(0)) return kEchoOffAfter;
            return Terminal::EnterQuiet(0, settings.Saved, settings.Quiet) == EnterResult::Closed
                       ? kAsExpected
                       : kOpenedAfterEnd;
        },
        echoAfter);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
    EXPECT_TRUE(echoAfter);
}

// The prompt's thread opens and closes the prompt as fast as it can while another thread makes the
// forced end at a moment of its own: whatever step the owner is in, the echo is on once the forced
// end returns, and stays on (no prompt opens after it). Many rounds, each a fresh process; run
// under ThreadSanitizer too.
TEST(ToolPromptTerminal, AForcedEndAtAnyStepOfThePromptLeavesTheEchoOn) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        bool echoAfter = false;
        const int status = OnPty(
            [round] {
                static const Settings settings = Read(0);
                static std::atomic<bool> started{false};
                static std::atomic<bool> ended{false};
                static int opened = 0; // prompts opened after the forced end returned
                pthread_t owner{};
                const auto loop = [](void*) -> void* {
                    namespace Terminal = Tool::PromptTerminal;
                    for (;;) {
                        const bool after = ended.load();
                        const EnterResult result = Terminal::EnterQuiet(0, settings.Saved, settings.Quiet);
                        started.store(true);
                        if (result == EnterResult::Closed) return nullptr;
                        Terminal::LeaveQuiet();
                        if (after) {
                            opened = 1;
                            return nullptr;
                        }
                    }
                };
                if (pthread_create(&owner, nullptr, loop, nullptr) != 0) return kEnterNotQuiet;
                while (!started.load()) sched_yield();
                usleep(static_cast<useconds_t>(round * 50));
                Tool::PromptTerminal::RestoreForEnd(Deadline());
                const bool onAtTheEnd = EchoIsOn(0);
                ended.store(true);
                pthread_join(owner, nullptr);
                if (opened != 0) return kOpenedAfterEnd;
                return onAtTheEnd && EchoIsOn(0) ? kAsExpected : kEchoOffAfter;
            },
            echoAfter);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
        EXPECT_TRUE(echoAfter);
    }
}

} // namespace
