// The storage adapter's own trace lines, switched by the environment variable VXC_TRACE_LEVEL:
// exactly "debug" traces at level 1, exactly "info" at level 2, anything else (or unset) not at
// all. Lines read "<file>:<line>: <message>" and go out as trace events of module 0x203.
#pragma once

#include <cstdint>

#include "core/trace_location.h"
#include "core/types.h"

namespace Vessa3 {

void VaultixTrace(const Common::TraceLocation& location, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

namespace Detail {

// The trace level that a value of VXC_TRACE_LEVEL selects (0: no tracing).
int32_t TraceLevelFromSetting(const Common::WString& value);
// The process's decided trace level (decided on first use).
int32_t GetVaultixTraceLevel();
// Forgets the decision, so that the next trace reads the environment again.
void ResetVaultixTraceLevel();

} // namespace Detail
} // namespace Vessa3
