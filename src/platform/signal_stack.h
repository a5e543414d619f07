// The alternate signal stack of a thread: where the handlers set with SA_ONSTACK run, so that a
// fault of a thread whose own stack is used up (a stack overflow) reaches its handler instead of
// ending the process unhandled.
#pragma once

#include <cstddef>

namespace Platform {

// An alternate signal stack for the calling thread while the object lives (on the thread's own
// stack, for the whole of the thread's work). A thread that has one already (its runtime's, a
// sanitizer's, a library's) keeps it, and nothing is made. The stack has a page below it that
// nothing may touch, so that a handler that overflows it faults instead of writing over other
// memory. Made and taken down by the thread itself; without memory for it the thread runs
// without one, as before. Every thread the platform layer starts has one.
class ThreadSignalStack {
public:
    ThreadSignalStack() noexcept;
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    // Whether the calling thread has an alternate signal stack (this object's, or one before it).
    static bool Present() noexcept;

private:
    void* m_mapping = nullptr; // the guard page and the stack, when this object made them
    size_t m_mappingSize = 0;
};

} // namespace Platform
