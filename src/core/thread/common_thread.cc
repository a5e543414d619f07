// Threads over the platform layer's joinable threads. A wait that sees the function finished
// also joins the thread, so that a thread waited for has ended (its thread-local storage
// released) and does not run on into the process's exit; an object deleted without a wait
// detaches it. Linux has no thread tokens: a new thread runs under the process's identity, as its
// creator does (see thread_token.h).
#include "core/thread/common_thread.h"

#include <atomic>
#include <new>
#include <unistd.h>

#include "core/error.h"
#include "core/sync/runtime_assert.h"
#include "platform/platform_thread.h"
#include "platform/std_mutex.h"
#include "platform/sync.h"

namespace Common {

struct Thread::Record {
    ThreadFunction Function;
    void* Argument;
    // The thread's id, published by the thread itself as it starts (a futex word).
    std::atomic<uint32_t> Id{0};
    // The object and the thread; the last to let go frees the record.
    std::atomic<int32_t> RefCount{2};
    std::atomic<uint32_t> ExitCode{kThreadStillRunning};
    // Set when the thread procedure has finished with the function.
    Platform::EventObject Finished{Platform::EventReset::Manual, Platform::EventStart::NotSignalled};
    // The object's side only: the joinable thread, written as it starts (before anyone can join
    // it), then joined or detached once under the lock.
    Platform::ThreadHandle Handle = 0;
    Platform::StdMutex JoinLock;
    bool Joined GUARDED_BY(JoinLock) = false;

    // Joins the thread once its function has finished (a second waiter finds it joined).
    void Join() {
        Platform::StdMutexLock lock(JoinLock);
        if (Joined) return;
        Joined = true;
        Platform::JoinThread(Handle);
    }
    // Detaches a thread that nobody joined.
    void Detach() {
        Platform::StdMutexLock lock(JoinLock);
        if (Joined) return;
        Joined = true;
        Platform::DetachThread(Handle);
    }

    void Release() {
        if (RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

namespace {

void ThreadProcedure(void* p) {
    auto* record = static_cast<Thread::Record*>(p);
    record->Id.store(static_cast<uint32_t>(Platform::GetCurrentThreadId()), std::memory_order_release);
    Platform::FutexWake(record->Id, INT32_MAX);
    // A null function was reported when the thread was made; the thread then runs nothing and
    // its exit code stays that of a function that never ran.
    if (record->Function)
        record->ExitCode.store(record->Function(record->Argument), std::memory_order_release);
    record->Finished.Set();
    record->Release();
}

// Nice values of the priority levels, relative to the process's own.
int BaseNice() {
    static const int base = Platform::GetThreadNice(static_cast<uint64_t>(::getpid()));
    return base;
}

} // namespace

Thread::Thread(ThreadFunction function, void* argument) : Data(nullptr) {
    RUNTIME_ASSERT(function != nullptr, "Func");
    Data = new (std::nothrow) Record{function, argument};
    if (!Data) throw Error(TRACE_LOCATION_NAMED("Common::Thread::Thread"), kThreadCreateFailed);
    const int rc = Platform::StartJoinableThread(ThreadProcedure, Data, Data->Handle);
    if (rc != 0) {
        delete Data;
        Data = nullptr;
        throw MakeFieldError(TRACE_LOCATION_NAMED("Common::Thread::Thread"), kThreadCreateFailed,
                             static_cast<const WChar*>(nullptr),
                             {ErrorField::Unsigned("Errno", static_cast<uint64_t>(rc))});
    }
}

Thread::~Thread() {
    if (!Data) return;
    Data->Detach();
    Data->Release();
}

bool Thread::WaitFor(uint32_t milliseconds) {
    if (!Data->Finished.WaitFor(milliseconds)) return false;
    Data->Join();
    return true;
}

void Thread::Wait() {
    Data->Finished.Wait();
    Data->Join();
}

void Thread::Terminate() {
    // Killing a thread from outside would leave its locks and memory in an unknown state.
    RUNTIME_ASSERT(false, "!\"Terminate is not supported\"");
}

uint64_t Thread::GetId() {
    uint32_t id;
    while ((id = Data->Id.load(std::memory_order_acquire)) == 0) Platform::FutexWait(Data->Id, 0);
    return id;
}

void Thread::SetPriority(int32_t level) {
    const bool result = SetThreadPriority(GetId(), level);
    RUNTIME_ASSERT(result, "result != FALSE");
}

int32_t Thread::GetPriority() { return GetThreadPriority(GetId()); }

uint32_t Thread::GetExitCode() { return Data->ExitCode.load(std::memory_order_acquire); }

void Sleep(uint32_t milliseconds) { Platform::Sleep(milliseconds); }

bool SetThreadPriority(uint64_t threadId, int32_t level) {
    const int base = BaseNice();
    int nice = base;
    switch (level) {
    case kPriorityIdle: nice = 19; break;
    case kPriorityBelowNormal: nice = base + 5 > 18 ? 18 : base + 5; break;
    case kPriorityAboveNormal: nice = base - 5 < -20 ? -20 : base - 5; break;
    default: break;
    }
    return Platform::SetThreadNice(threadId, nice);
}

int32_t GetThreadPriority(uint64_t threadId) {
    const int base = BaseNice();
    const int nice = Platform::GetThreadNice(threadId);
    if (nice == base) return kPriorityNormal;
    if (nice >= 19) return kPriorityIdle;
    return nice > base ? kPriorityBelowNormal : kPriorityAboveNormal;
}

} // namespace Common
