// Test helper: records the error events (Common::TraceError, every level) made while it is alive.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/trace.h"

namespace LauncherTest {

// Registers its own address, so the object must stay in place while it lives; the mutex member
// rules out copies. The constructor body runs after the members are built and the destructor body
// before they are destroyed, so the list and lock exist for the whole time of registration.
class ErrorEvents final : public Common::TraceLogic {
public:
    ErrorEvents() { Common::RegisterTraceLogic(this); }
    ~ErrorEvents() override { Common::UnregisterTraceLogic(this); }

    // The level and error of each event, in order.
    std::vector<std::pair<int32_t, Common::Error>> Events() const {
        // Copies the list under the lock, so the caller can inspect it while other threads go on
        // adding events.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

    void Trace(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*) override {}
    void Trace(int32_t, uint16_t, uint16_t, const Common::WChar*) override {}
    void TraceWithError(const char*, int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    void TraceWithError(int32_t, uint16_t, uint16_t, const Common::WChar*, const _log_field*,
                        uint32_t) override {}
    // Both overloads end in Add; the leading string of this one is dropped.
    void TraceError(const char*, int32_t level, const Common::Error& error) override { Add(level, error); }
    void TraceError(int32_t level, const Common::Error& error) override { Add(level, error); }
    bool IgnoresThreshold() const override { return true; }

private:
    void Add(int32_t level, const Common::Error& error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.emplace_back(level, error);
    }

    // Mutable because the const Events() has to lock it too.
    mutable std::mutex m_mutex;
    std::vector<std::pair<int32_t, Common::Error>> m_events;
};

} // namespace LauncherTest
