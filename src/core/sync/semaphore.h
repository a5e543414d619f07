// A counting semaphore without name (maximum count 0x7FFFFFFF).
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace Common {

// Every failure throws Common::Error of module 0 with the system error as its reason: code 20
// when the semaphore cannot be made, 21 when it cannot be released, 22 when a wait fails.
class Semaphore {
public:
    explicit Semaphore(uint32_t initialCount = 0);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore() = default;

    // Releases the semaphore `count` times; 0 does nothing.
    void Signal(uint32_t count);
    void Signal() { Signal(1); }
    // Waits without time-out until the count is above 0, and takes one.
    void Wait();

private:
    Platform::SemaphoreObject Handle;
};

inline constexpr uint32_t kSemaphoreCreateFailed = 20;
inline constexpr uint32_t kSemaphoreSignalFailed = 21;
inline constexpr uint32_t kSemaphoreWaitFailed = 22;

} // namespace Common
