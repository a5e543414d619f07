// What a parent program and the child it starts must agree on to end a run at once, and the exit
// that such an end makes. The launcher sends the request; the tool takes it.
#pragma once

namespace Platform {

// The parent's request to its child to end at once, whatever the child is doing: the real-time
// signal SIGRTMIN + 1, queued (real-time signals never merge with one of the same number still
// pending, so a request sent right after another signal is never lost). The child goes by this
// number and by the sender alone; a value queued with it only tells a reader what it is.
int ImmediateEndRequestSignal() noexcept;

// Ends the whole process with `code` at once, running nothing of it: no exit handler, no static
// destructor, no flush of a C stream. The system call itself, since the _exit of a build with a
// sanitizer flushes the C streams first, waiting for the lock of a stream that another thread may
// hold in a write nobody reads.
[[noreturn]] void ExitProcessNow(int code) noexcept;

} // namespace Platform
