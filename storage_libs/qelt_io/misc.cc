// Code texts, the runtime heap, fatal assertions and the fatal-signal handlers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include "common/codes.h"
#include "private/qelt_private.h"

namespace {

// Writes straight to the descriptor, without stdio buffers. One write may accept only part of the
// text, so the loop advances by what was taken; a failure or a zero result ends it silently.
void WriteText(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// A negative line means that no line is known: the shorter form is then used, and it leaves out
// what. Text beyond 1023 bytes is cut, the final newline included.
[[noreturn]] void Fatal(const char* what, const char* where, const char* detail, int line) {
    char buffer[1024];
    if (line >= 0) {
        std::snprintf(buffer, sizeof buffer, "qelt: fatal assertion: %s (%s:%d %s)\n", what, where, line,
                      detail);
    } else {
        std::snprintf(buffer, sizeof buffer, "qelt: fatal assertion in %s: %s\n", where, detail);
    }
    WriteText(buffer);
    std::abort();
}

// SIGABRT is in the list so that the abort() in Fatal also yields a backtrace once the handlers
// are installed.
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void OnFatalSignal(int signal_number) {
    // Only async-signal-safe calls: a note, the backtrace, then the default action.
    char note[64];
    const char* name = signal_number == SIGSEGV  ? "SIGSEGV"
                       : signal_number == SIGBUS ? "SIGBUS"
                       : signal_number == SIGILL ? "SIGILL"
                       : signal_number == SIGFPE ? "SIGFPE"
                                                 : "SIGABRT";
    std::memcpy(note, "qelt: fatal signal ", 19);
    // 19 is the length of the prefix without its terminator. The longest name, SIGSEGV, gives 19 +
    // 7 + 1 = 27 bytes, well within note; write takes the length, so no NUL is needed.
    std::size_t len = 19 + std::strlen(name);
    std::memcpy(note + 19, name, len - 19);
    note[len++] = '\n';
    (void)::write(STDERR_FILENO, note, len);
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending and ends the process
    // by the default action when the handler returns.
    raise(signal_number);
}

} // namespace

extern "C" {

QELT_API const char* qelt_strerror(int32_t code) { return storage_libs::RuntimeCodeText(code); }

QELT_API void* __qelt_malloc(int32_t /*flags*/, const char* /*where*/, size_t nmemb, size_t size) {
    // With a 64-bit size_t, size 16 and nmemb 2^60 would wrap to 0; SIZE_MAX / 16 is 2^60 - 1, so
    // the request is refused. Testing size first avoids a division by zero.
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr; // the product does not fit
    return std::calloc(nmemb, size);
}

QELT_API void qelt_bug(const char* source, const char* text) {
    Fatal("runtime misuse", source != nullptr ? source : "?", text != nullptr ? text : "", -1);
}

QELT_API void qelt_bug_at(const qelt_bug_loc* location) {
    // Fatal never returns, so the dereferences below see only a non-null location.
    if (location == nullptr) Fatal("runtime misuse", "qelt_bug_at", "no location", -1);
    Fatal("runtime misuse", location->file != nullptr ? location->file : "?",
          location->function != nullptr ? location->function : "?", location->line);
}

QELT_API void qelt_signal_set_fatal_handlers(void) {
    // An alternate stack for this thread, so that a stack overflow is reported too.
    static char* alt_stack = nullptr;
    // Alternate stacks belong to a thread: only the call that allocates the block registers it,
    // for its own thread. The block is never freed, since the kernel keeps using it.
    if (alt_stack == nullptr) {
        const size_t size = 64 * 1024;
        alt_stack = static_cast<char*>(std::malloc(size));
        if (alt_stack != nullptr) {
            stack_t stack{};
            stack.ss_sp = alt_stack;
            stack.ss_size = size;
            sigaltstack(&stack, nullptr);
        }
    }
    void* frames[1];
    backtrace(frames, 1); // loads the unwinder now, not inside the handler
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    // SA_RESETHAND restores the default action on entry, so a repeat of the same signal cannot
    // re-enter the handler.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
    // Writes to a closed TLS connection must fail with EPIPE, not end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // This disposition is process-wide and is inherited across exec.
    sigaction(SIGPIPE, &ignore, nullptr);
}

} // extern "C"
