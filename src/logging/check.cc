/*
 * Sends a failed check to the hook when one is set, else to SafeAssertFailed. One load serves both
 * test and call, so a concurrent reset cannot null the pointer between them.
 */
#include "logging/check.h"

#include <atomic>

#include "core/assert.h"

namespace Logging {
namespace {

std::atomic<ProgrammingErrorHook> g_hook{nullptr};

} // namespace

void ReportProgrammingError(const char* condition, const char* file, int line, const char*) {
    if (ProgrammingErrorHook hook = g_hook.load(std::memory_order_acquire); hook != nullptr) {
        hook(condition);
        return;
    }
    SafeAssertFailed(condition, file, line);
}

void SetProgrammingErrorHookForTesting(ProgrammingErrorHook hook) {
    g_hook.store(hook, std::memory_order_release);
}

} // namespace Logging
