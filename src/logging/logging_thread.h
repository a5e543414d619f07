// The small thread wrapper the library starts its own threads with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/platform_thread.h"

namespace Logging {

class Thread {
public:
    using Function = void (*)(void* argument);

    // A started thread running function(argument) once, or null when none could be made.
    static Thread* Start(Function function, void* argument);
    // Waits for the thread without a time limit and frees the record; a record that is not one
    // of ours is a programming error ("CheckThreadHandle(thread)") and is left alone.
    static void Join(Thread* thread);
    // Tests: while set, Start makes no thread and answers null, as when the system has none left.
    static void FailStartsForTesting(bool fail);

private:
    Thread() = default;
    static void Run(void* record);

    char m_tag[8] = {'W', 'i', 'n', 'T', 'h', 'r', 'e', 'a'};
    Function m_function = nullptr;
    void* m_argument = nullptr;
    Platform::ThreadHandle m_handle = 0;
};

// Makes a forked child start with none of the library's threads: a fork waits until no library
// thread holds the locks of the worker, the log-scope writer and the compression, and the child
// forgets the threads that live on in the parent only (it never joins them). Called by each of
// those on first use; registers once.
void RegisterForkHandlers();

// In a forked child, from a fork handler (while the child has its one thread): keeps a copy of the
// `size` bytes at `object` for the rest of the process. What they point to was a thread's of the
// parent, perhaps halfway through a change; the child never walks or frees it, and through the
// copy a leak check still finds it reachable.
void KeepInChild(const void* object, size_t size);

// Likewise, gives up `object` in place: it is neither walked nor destroyed, its bytes are kept
// (KeepInChild), and a new one is made over it. What it owned is the parent's copy and stays
// allocated in the child.
template <typename T>
void ForsakeInChild(T& object) {
    KeepInChild(&object, sizeof object);
    new (&object) T();
}

} // namespace Logging
