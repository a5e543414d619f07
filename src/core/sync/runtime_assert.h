// Programming checks of the runtime's locks, threads, pool, time-outs, command line and markup:
// a failed check goes to the assertion handler with the condition text as the report shows it,
// the file and the line, and the caller then carries on.
#pragma once

#include "core/assert.h"

#define RUNTIME_ASSERT(cond, text)                                                                           \
    ((cond) ? static_cast<void>(0) : static_cast<void>(::SafeAssertFailed(text, __FILE__, __LINE__)))
