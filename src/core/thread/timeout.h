// Time-outs: a callback called once when a deadline passes, unless the time-out is cancelled
// first. One monitor thread (a pool worker) serves every time-out of the process; it exists only
// while some time-out exists and is made again on demand. Deadlines are kept on a 63-bit
// extension of the 32-bit millisecond tick, so they survive its wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace Common {

// A time-out's callback; its result is not used.
using TimeoutCallback = uint32_t (*)(void* context);

class TimeoutImpl;

// The handle a caller keeps. A pending time-out holds itself alive until it fires: dropping the
// handle does not stop it, CancelTimeout does. The time-out is freed when the last reference
// (handle, pending entry or callback thread) goes.
struct Timeout {
    std::shared_ptr<TimeoutImpl> Impl;
    explicit operator bool() const { return static_cast<bool>(Impl); }
};

// Calls callback(context) once, `milliseconds` from now: on a pool thread of its own when
// `separateThread` is set, else on the monitor thread itself (keep such callbacks short: they
// delay every other time-out). Throws Common::Error code 7 when the monitor thread cannot be made.
Timeout StartTimeout(TimeoutCallback callback, void* context, uint32_t milliseconds, bool separateThread);

// Stops a pending time-out, waits until a running callback has finished (returns at once when
// called from that callback), and releases the handle. The callback never starts after this.
void CancelTimeout(Timeout& handle);

// The tick count extended to 63 bits: epoch × 2^31 + (tick mod 2^31), where the epoch grows by one
// at each flip of bit 31 of the 32-bit tick. Monotonic provided it is read at least every 2^31 ms.
uint64_t GetExtendedTickCount();
// The same over a given state and tick reading. The state is the extended value of the newest
// reading (0 before the first one), so its epoch is the state shifted right by 31. A tick read
// less than 2^31 ms after the newest reading extends it; the tick of a reader that was overtaken
// by a newer reading gets its own, earlier value and leaves the state as it is.
uint64_t ExtendTickCount(std::atomic<uint64_t>& newest, uint32_t tick);

// The id of the live monitor's thread, 0 when there is no monitor (for diagnostics).
uint64_t GetTimeoutMonitorThreadId();

} // namespace Common
