/*
 * Names the end signal and exits by system call.
 */
#include "platform/process_end.h"

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace Platform {

int ImmediateEndRequestSignal() noexcept { return SIGRTMIN + 1; }

void ExitProcessNow(int code) noexcept {
    // The loop keeps the noreturn promise even if the call returned.
    for (;;) ::syscall(SYS_exit_group, code);
}

} // namespace Platform
