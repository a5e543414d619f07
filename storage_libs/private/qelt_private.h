// Calls of libqelt_io.so that only the storage libraries use (exported, not in the public header).
#pragma once

#include <cstdint>

#include "storage_abi/qelt_io.h"

extern "C" {

// A log message of the runtime (printf format); kept when level <= *qelt_log_lvl() and handed to
// the log handler from the event-loop thread.
QELT_API void qelt_log_printf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Runs fn(arg) on the process's event-loop thread and waits for it; directly when the caller is
// that thread, when the loop does not run or when process is null.
QELT_API void qelt_process_run(qelt_process* process, void (*fn)(void*), void* arg);

// The time-out set with qelt_co_ctx_set_timeout_ on the calling thread, taken (cleared); 0 when
// none was set.
QELT_API int32_t qelt_co_ctx_take_timeout_(void);

// The descriptor set with qelt_co_ctx_set_cancel_fd on the calling thread (kept); -1 when none.
QELT_API int32_t qelt_co_ctx_cancel_fd_(void);

// The time left to the bound set with qelt_co_ctx_set_bound on the calling thread, in
// milliseconds (negative once it has passed): 1 with it in *milliseconds, 0 when none is set.
QELT_API int32_t qelt_co_ctx_bound_left_(int64_t* milliseconds);
// A call of the calling thread's context was ended by its bound (qelt_co_ctx_bound_ended).
QELT_API void qelt_co_ctx_note_bound_ended_(void);
}
