// The process-wide thread pool: runs a function on a worker thread and hands back a
// Common::ThreadAccessor for it. A worker whose function has returned and whose accessor has been
// released goes back to the pool and waits for the next function; at most 16 idle workers are
// kept. The pool is made on first use and shut down at process exit; using it after that ends the
// process (StopIdleWorkers stops the idle workers before that).
#pragma once

#include <cstdint>
#include <memory>

#include "core/thread/common_thread.h"

namespace Common {

class ThreadPool {
public:
    // Starts function(argument) on a pool worker at the given priority level (kPriorityNormal
    // leaves the worker's priority alone). The accessor's destructor gives the worker back once
    // the function has returned; it never waits. Throws Common::Error code 7 when no worker can be
    // had.
    static std::unique_ptr<ThreadAccessor> CreateThread(ThreadFunction function, void* argument,
                                                        int32_t level = kPriorityNormal);

    // Workers on the idle stack and workers handed out, for diagnostics.
    struct Counts {
        uint32_t FreeThreadCount;
        uint32_t ActiveThreadCount;
    };
    static Counts GetCounts();

    // Stops every idle worker and waits until each has ended; the pool stays usable (a later task
    // makes a new worker). For the end of a program, so that no worker is left to run while the
    // process exits. Answers the number of workers still handed out.
    static uint32_t StopIdleWorkers();

    // The most idle workers the pool keeps.
    static constexpr uint32_t kMaxIdleWorkers = 16;
};

} // namespace Common
