// Thread-local slots with one process-wide per-thread clean-up callback: when a thread ends (or
// the process ends, for the thread that ends it), the callback receives that thread's value of
// its slot if it is not null, and the value is cleared.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace Common {

class Tls {
public:
    using Callback = void (*)(void* value);

    // The failed slot index.
    static constexpr uint32_t OUT_OF_INDEXES = Platform::kTlsOutOfIndexes;

    // Why OnThreadExit runs.
    enum Reason : uint32_t { kProcessDetach = 0, kProcessAttach = 1, kThreadAttach = 2, kThreadDetach = 3 };

    // A new slot, or OUT_OF_INDEXES. With a callback, the slot and the callback become the
    // registered ones (a callback already registered is reported and replaced).
    static uint32_t Alloc(Callback callback = nullptr);
    // Frees a slot; the registered callback is dropped with its slot.
    static bool Free(uint32_t index);
    static void* GetValue(uint32_t index);
    static bool SetValue(uint32_t index, void* value);

    // Runs the registered callback for the calling thread's value of the registered slot (on
    // thread or process detach only). Called at every thread's exit and once at process exit.
    static void OnThreadExit(uint32_t reason);
};

} // namespace Common
