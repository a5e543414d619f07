// A system event: manual or automatic reset, set or not.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace Common {

using Platform::EventReset;
using Platform::EventStart;

class Event {
public:
    // A manual-reset event stays set until Reset and releases every waiter; an automatic one
    // releases one waiter and is then reset. Without options: manual, not set.
    explicit Event(EventReset reset = EventReset::Manual,
                   EventStart start = EventStart::NotSignalled) noexcept
        : EVENT_DATA(reset, start) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() noexcept { EVENT_DATA.Set(); }
    void Reset() noexcept { EVENT_DATA.Reset(); }
    // Waits without time-out.
    void Wait() noexcept { EVENT_DATA.Wait(); }
    // True exactly when the event was set within `milliseconds` (0 only tests it;
    // Platform::kInfinite waits without limit).
    bool WaitFor(uint32_t milliseconds) noexcept { return EVENT_DATA.WaitFor(milliseconds); }

private:
    Platform::EventObject EVENT_DATA;
};

} // namespace Common
