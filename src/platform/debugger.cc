/*
 * Finds a tracer by reading the process's status from /proc anew at each call, so one attached
 * later is noticed, and lets debug text through only then.
 */
#include "platform/debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Platform {

bool IsDebuggerPresent() noexcept {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // The field holds the tracer's process id, 0 for none.
            traced = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

// With no debugger and no handler, SIGTRAP ends the process.
void DebugBreak() noexcept { std::raise(SIGTRAP); }

void OutputDebugText(const char* text) noexcept {
    if (text == nullptr || !IsDebuggerPresent()) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

} // namespace Platform
