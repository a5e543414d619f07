// Threads: Common::ThreadAccessor, the handle interface of plain and pool threads, and
// Common::Thread, a started thread that runs one function and keeps its result as exit code.
#pragma once

#include <cstdint>

namespace Common {

// A thread's function: takes the argument, answers the 32-bit exit code.
using ThreadFunction = uint32_t (*)(void* argument);

// Priority levels.
enum ThreadPriority : int32_t {
    kPriorityIdle = 0,
    kPriorityBelowNormal = 1,
    kPriorityNormal = 2,
    kPriorityAboveNormal = 3,
};

// The exit code of a thread whose function has not returned (or never ran).
inline constexpr uint32_t kThreadStillRunning = 0xFFFFFFFFu;

class ThreadAccessor {
public:
    // Drops the handle; never waits for or stops the thread.
    virtual ~ThreadAccessor() = default;
    // Waits at most `milliseconds` (Platform::kInfinite: without limit); false only when the
    // time ran out.
    virtual bool WaitFor(uint32_t milliseconds) = 0;
    // Waits without time-out until the thread (or the pool task) has ended.
    virtual void Wait() = 0;
    // Not supported on this platform: reported to the assertion handler, nothing happens.
    virtual void Terminate() = 0;
    virtual uint64_t GetId() = 0;
    virtual void SetPriority(int32_t level) = 0;
    virtual int32_t GetPriority() = 0;
    // The function's result; kThreadStillRunning while it runs or when it never ran.
    virtual uint32_t GetExitCode() = 0;
};

// A thread that starts at once and runs function(argument) once. It runs under the identity of
// the thread that made it. Wait, and a WaitFor that answers true, return once the thread itself
// has ended (its thread-local storage released), not only its function. Deleting the object
// neither stops nor waits for the thread; the thread's record lives until both have let go. A
// thread that cannot be made throws Common::Error code 7 (module 0).
class Thread : public ThreadAccessor {
public:
    Thread(ThreadFunction function, void* argument);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() override;

    bool WaitFor(uint32_t milliseconds) override;
    void Wait() override;
    void Terminate() override;
    uint64_t GetId() override;
    void SetPriority(int32_t level) override;
    int32_t GetPriority() override;
    uint32_t GetExitCode() override;

    struct Record;

private:
    Record* Data;
};

// Error code (module 0) of a thread or pool worker that cannot be made.
inline constexpr uint32_t kThreadCreateFailed = 7;

// Sleeps the calling thread.
void Sleep(uint32_t milliseconds);

// Sets and reads the priority level of a thread by its id (levels above; an unknown level sets
// normal). SetThreadPriority answers false when the system refused the change.
bool SetThreadPriority(uint64_t threadId, int32_t level);
int32_t GetThreadPriority(uint64_t threadId);

} // namespace Common
