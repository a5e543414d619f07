// Threads of the platform layer: start a detached thread, and read or change a thread's
// scheduling priority. On Linux: pthreads, and the per-thread nice value.
#pragma once

#include <cstdint>

namespace Platform {

// Starts a detached thread that runs proc(arg). Answers 0 or the errno of the failure.
int StartThread(void (*proc)(void*), void* arg) noexcept;

// The nice value of a thread (by its id), and setting it. Raising the priority of a thread
// (lowering its nice value) needs privilege; Set answers false (errno kept) when it is refused.
bool SetThreadNice(uint64_t threadId, int nice) noexcept;
int GetThreadNice(uint64_t threadId) noexcept;

} // namespace Platform
