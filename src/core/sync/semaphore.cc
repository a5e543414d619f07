/*
 * Turns the platform semaphore's error returns into exceptions: a nonzero errno value goes to one
 * helper, which translates it to a Windows error and throws it under the calling method's own code
 * and trace location.
 */
#include "core/sync/semaphore.h"

#include "core/error.h"
#include "platform/last_error.h"

namespace Common {
namespace {

[[noreturn]] void ThrowSystemFailure(const TraceLocation& location, uint32_t code, int err) {
    Error error(location, code);
    error.AddWindowsError(Platform::ErrnoToWindows(err));
    throw error;
}

} // namespace

Semaphore::Semaphore(uint32_t initialCount) {
    if (const int err = Handle.Init(initialCount); err != 0)
        ThrowSystemFailure(TRACE_LOCATION_NAMED("Semaphore::Semaphore"), kSemaphoreCreateFailed, err);
}

void Semaphore::Signal(uint32_t count) {
    // A zero count returns before the handle is touched, so it cannot throw.
    if (count == 0) return;
    if (const int err = Handle.Post(count); err != 0)
        ThrowSystemFailure(TRACE_LOCATION_NAMED("Semaphore::Signal"), kSemaphoreSignalFailed, err);
}

void Semaphore::Wait() {
    if (const int err = Handle.Wait(); err != 0)
        ThrowSystemFailure(TRACE_LOCATION_NAMED("Semaphore::Wait"), kSemaphoreWaitFailed, err);
}

} // namespace Common
