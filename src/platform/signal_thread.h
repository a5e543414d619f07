// A thread that takes the signals which end a program: they are blocked in every other thread and
// the thread waits for them (sigwaitinfo), so it handles them as ordinary code, not in a handler.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <span>

namespace Platform {

// Fills `signals` with each of `exitSignals` that the process was not started with ignored ("nohup",
// a shell's background job: such a signal stays ignored) and with `privateSignal`, by which the
// process speaks to the thread. Then blocks them in the calling thread (threads it starts later
// inherit that, so the signals stay pending for the waiting thread) and starts the joinable thread
// running proc, which waits for `signals`. Answers 0, or the errno of the failure with the calling
// thread's signal mask as it was.
int StartSignalThread(std::span<const int> exitSignals, int privateSignal, void* (*proc)(void*),
                      sigset_t& signals, pthread_t& thread) noexcept;

} // namespace Platform
