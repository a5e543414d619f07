// The process's stop request: asked for once (the tool asks when the user presses Ctrl+C or the
// process is told to end) and seen by every wait that may take long, which then ends at once with
// kErrorStopRequested instead of waiting out its own time. It is the one record of the request:
// the tool's interrupt handling sets it and reads it back through these functions.
//
// The stop is the process's one Platform::PollableEvent (StopRequestEvent): a wait passes it to
// Platform::Wait in its bounds, and work that never waits looks at its flag (IsStopRequested). Its
// descriptor (StopRequestDescriptor) is for waits of other libraries (libcurl's). What a stopped
// run still does on its way out (its clean-up) must not need such a wait.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/trace_location.h"
#include "platform/wait.h"

namespace Common {

// The error of a wait that ended because a stop was asked for (Windows' "operation aborted").
inline constexpr uint32_t kErrorStopRequested = 995;

// Asks for the stop: sets the flag and makes the descriptor readable. Answers true for the call
// that asked first, false when the stop was asked for already. Takes no lock held around a wait;
// safe from any thread (not from a signal handler).
bool RequestStop() noexcept;

// True once a stop was asked for.
bool IsStopRequested() noexcept;

// The stop as an event, made on the first call and kept for the life of the process.
const Platform::PollableEvent& StopRequestEvent() noexcept;

// The bounds of a wait of the run: the process's stop and `deadline`.
inline Platform::WaitBounds RunBounds(const Platform::Deadline& deadline) noexcept {
    return Platform::WaitBounds(StopRequestEvent(), deadline);
}

// A descriptor (an eventfd, close-on-exec) that is readable once a stop was asked for, made on the
// first call and kept for the life of the process; -1 when the system refused to make one (a wait
// then sees the stop only through the flag). A child made by fork has one of its own under the
// same number: a stop asked in either process does not reach the other.
int StopRequestDescriptor() noexcept;

// kErrorStopRequested at `location`, saying that the run is stopping.
Error StopRequestedError(const TraceLocation& location);

// Throws StopRequestedError(location) once a stop was asked for: the safe points of work that
// never waits (between two steps, between two blocks of a transfer).
void ThrowIfStopRequested(const TraceLocation& location);

namespace Testing {
// Forgets a stop that was asked for: clears the flag and drains the descriptor.
void ResetStopRequest() noexcept;
} // namespace Testing

} // namespace Common
