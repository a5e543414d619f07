#include "tool/credential_prompt.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "platform/scoped_fd.h"
#include "platform/std_mutex.h"
#include "platform/wait.h"
#include "tool/interrupt.h"
#include "tool/prompt_terminal.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorReadFault = 30;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// The actions the prompt's signals had before the prompt, and the prompt's own: written before the
// prompt's handler is installed, read by it.
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
struct sigaction g_promptAction {};

void RestoreOnSignal(int signal) {
    const int fd = PromptTerminal::TakeForSignal();
    // Does what the signal would have done: ends the program, or stops it (Ctrl+Z) until it is
    // continued.
    std::size_t index = 0;
    while (kSignals[index] != signal) ++index;
    sigaction(signal, &g_previous[index], nullptr);
    raise(signal);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal);
    sigprocmask(SIG_UNBLOCK, &pending, nullptr);
    // Still here (continued after a stop, or the signal is not one that ends the program): the
    // prompt goes on, with echo off again.
    sigaction(signal, &g_promptAction, nullptr);
    if (fd >= 0) PromptTerminal::GiveBackAfterSignal();
}

// The prompt's signals blocked in the calling thread for the object's lifetime: their handler
// never interrupts a step of the terminal's owner.
class PromptSignalsBlocked {
public:
    PromptSignalsBlocked() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int signal : kSignals) sigaddset(&signals, signal);
        pthread_sigmask(SIG_BLOCK, &signals, &m_previous);
    }
    ~PromptSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    PromptSignalsBlocked(const PromptSignalsBlocked&) = delete;
    PromptSignalsBlocked& operator=(const PromptSignalsBlocked&) = delete;

private:
    sigset_t m_previous{};
};

// Echo off for the lifetime of the object, on every way out.
class EchoOff {
public:
    explicit EchoOff(int fd) {
        termios saved{};
        if (tcgetattr(fd, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON | ISIG;
        g_promptAction = {};
        g_promptAction.sa_handler = RestoreOnSignal;
        sigemptyset(&g_promptAction.sa_mask);
        const PromptSignalsBlocked blocked;
        for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &g_promptAction, &g_previous[i]);
        m_handlers = true;
        m_result = PromptTerminal::EnterQuiet(fd, saved, quiet);
    }
    ~EchoOff() {
        if (!m_handlers) return;
        const PromptSignalsBlocked blocked;
        PromptTerminal::LeaveQuiet();
        for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    // The process is ending (a forced end): the prompt must not ask.
    bool Refused() const { return m_result == PromptTerminal::EnterResult::Closed; }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_handlers = false;
    PromptTerminal::EnterResult m_result = PromptTerminal::EnterResult::NoChange;
};

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One prompt at a time: the signal handler restores one terminal.
Platform::StdMutex g_promptLock;

Common::WString Ask(const PromptTexts& texts, const char* what, const Common::TraceLocation& location) {
    std::string secret;
    const uint32_t result = PromptForSecret(texts, secret);
    if (result != 0) {
        WipeSecret(secret);
        if (result == Common::kErrorStopRequested) throw Common::StopRequestedError(location);
        // No terminal: the error is what the user must do, and nothing else (no fault of the tool).
        if (result == kErrorNotSupported)
            throw Common::Error(location, kNoTerminal, NoTerminalText(what).c_str());
        Common::Error error = result == kErrorCancelled
                                  ? Common::Error(location, kPromptCancelled, Msg::ToolPromptCancelled)
                                  : Common::Error(location, kInternalError, Msg::ToolInternalError);
        error.AddWindowsError(result);
        throw error;
    }
    Common::WString wide = Common::Utf8ToUnicode(secret);
    WipeSecret(secret);
    return wide;
}

} // namespace

void WipeSecret(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void WipeSecret(Common::WString& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size() * sizeof(Common::WChar));
    secret.clear();
}

uint32_t PromptForSecret(const PromptTexts& texts, std::string& secret) {
    secret.clear();
    // The user name field takes 513 bytes and its terminator.
    if (texts.UserName.size() > kMaxPromptUserName) return kErrorInvalidParameter;
    Platform::StdMutexLock lock(g_promptLock);
    Platform::ScopedFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.Get() < 0) return kErrorNotSupported;
    if (!WriteAll(tty.Get(),
                  "\n" + texts.Caption + "\n" + texts.Message + "\nUser: " + texts.UserName + "\n"))
        return kErrorReadFault;

    uint32_t result = 0;
    {
        // Echo goes off (and input typed ahead is dropped) before the prompt asks for the secret.
        EchoOff echoOff(tty.Get());
        if (echoOff.Refused()) return Common::kErrorStopRequested;
        if (!WriteAll(tty.Get(), "Password: ")) return kErrorReadFault;
        char byte = 0;
        // The user takes the time they need; a stop of the run ends the prompt at once.
        const Platform::WaitBounds bounds = Common::RunBounds(Platform::Deadline::Never());
        while (true) {
            const Platform::WaitResult waited = Platform::WaitFor(tty.Get(), POLLIN, bounds);
            if (waited == Platform::WaitResult::Stopped) {
                result = Common::kErrorStopRequested;
                break;
            }
            if (waited != Platform::WaitResult::Ready) {
                result = kErrorReadFault;
                break;
            }
            const ssize_t n = read(tty.Get(), &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = kErrorReadFault;
                break;
            }
            if (n == 0) {
                result = kErrorCancelled;
                break;
            }
            if (byte == '\n' || byte == '\r') break;
            if (secret.size() < kMaxPromptSecret) secret.push_back(byte);
        }
        byte = 0;
    }
    WriteAll(tty.Get(), "\n");
    if (result != 0) WipeSecret(secret);
    return result;
}

std::string NoTerminalText(const char* what) {
    return std::string("The ") + what +
           " must be typed on a terminal, and this run has none (started by cron or a service, or "
           "through a pipe): run the tool from a terminal, or give a registration token with -t (then "
           "nothing is asked).";
}

Common::WString AskPassword(const Common::WString& login) {
    return Ask(
        {"Connection verification tool", "Enter cloud account information", Common::UnicodeToUtf8(login)},
        "password", TRACE_LOCATION);
}

Common::WString Ask2FaCode() {
    return Ask({"Connection verification tool 2-factor verification",
                "Enter the 6-digit code displayed on your authenticator app", "2FA"},
               "second-factor code", TRACE_LOCATION);
}

} // namespace Tool
