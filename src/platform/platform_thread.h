// Threads of the platform layer: start a detached or a joinable thread, and read or change a
// thread's scheduling priority. On Linux: pthreads, and the per-thread nice value.
#pragma once

#include <cstdint>

namespace Platform {

// Starts a detached thread that runs proc(arg). Answers 0 or the errno of the failure.
int StartThread(void (*proc)(void*), void* arg) noexcept;
// The same with the thread's name (at most 15 bytes are kept) set before this call returns, so
// that a thread left running at the process's end is known for what it is even when it has not
// run yet.
int StartNamedThread(void (*proc)(void*), void* arg, const char* name) noexcept;

// A joinable thread: exactly one of JoinThread and DetachThread must be called for it.
using ThreadHandle = uint64_t;
// Starts a joinable thread that runs proc(arg) and sets `handle`. Answers 0 or the errno.
int StartJoinableThread(void (*proc)(void*), void* arg, ThreadHandle& handle) noexcept;
// The same with the thread's name set before this call returns, as StartNamedThread sets it.
int StartNamedJoinableThread(void (*proc)(void*), void* arg, const char* name, ThreadHandle& handle) noexcept;
// Waits until the thread has ended: it has left its function and released its thread-local
// storage and its stack. Answers 0 or the errno (EDEADLK for the calling thread itself).
int JoinThread(ThreadHandle handle) noexcept;
// Lets the thread end by itself, releasing what it holds when it does. Answers 0 or the errno.
int DetachThread(ThreadHandle handle) noexcept;

// The nice value of a thread (by its id), and setting it. Raising the priority of a thread
// (lowering its nice value) needs privilege; Set answers false (errno kept) when it is refused.
bool SetThreadNice(uint64_t threadId, int nice) noexcept;
int GetThreadNice(uint64_t threadId) noexcept;

} // namespace Platform
