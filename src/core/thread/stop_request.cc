#include "core/thread/stop_request.h"

#include <new>
#include <pthread.h>

namespace Common {

namespace {

Platform::PollableEvent& MakeEvent() noexcept;

// Never destroyed: a wait of another thread may still poll its descriptor while the process ends.
Platform::PollableEvent& Event() noexcept {
    static Platform::PollableEvent& event = MakeEvent();
    return event;
}

// The event once made, for the fork handler (which must not wait for its first making).
std::atomic<Platform::PollableEvent*> g_event{nullptr};

// A child made by fork gets a descriptor of its own under the same number, readable as its flag
// says: the inherited one is the parent's, which a stop of the child would wake (and the parent's
// reset drain) otherwise.
void RenewInChild() noexcept {
    if (Platform::PollableEvent* event = g_event.load()) event->RenewAfterFork();
}

Platform::PollableEvent& MakeEvent() noexcept {
    // In storage of its own, never freed: making it allocates nothing that could fail.
    alignas(Platform::PollableEvent) static unsigned char storage[sizeof(Platform::PollableEvent)];
    auto* event = new (storage) Platform::PollableEvent();
    g_event.store(event);
    ::pthread_atfork(nullptr, nullptr, &RenewInChild);
    return *event;
}

} // namespace

bool RequestStop() noexcept { return Event().Signal(); }

bool IsStopRequested() noexcept {
    // Not through Event(): the flag is read on hot paths, and a stop nobody asked for needs no event.
    const Platform::PollableEvent* event = g_event.load(std::memory_order_acquire);
    return event != nullptr && event->IsSignalled();
}

const Platform::PollableEvent& StopRequestEvent() noexcept { return Event(); }

int StopRequestDescriptor() noexcept { return Event().Descriptor(); }

Error StopRequestedError(const TraceLocation& location) {
    return Error(location, kErrorStopRequested, "The operation was interrupted: the run is stopping.");
}

void ThrowIfStopRequested(const TraceLocation& location) {
    if (IsStopRequested()) throw StopRequestedError(location);
}

namespace Testing {
void ResetStopRequest() noexcept { Event().Reset(); }
} // namespace Testing

} // namespace Common
