// Threads over pthreads; priorities as per-thread nice values (setpriority on the thread id).
#include <cerrno>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <type_traits>

#include "platform/platform_thread.h"
#include "platform/signal_stack.h"

namespace Platform {
namespace {

struct StartRecord {
    void (*Proc)(void*);
    void* Arg;
};

void* ThreadEntry(void* p) {
    const StartRecord record = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    // A crash handler runs for a stack overflow of this thread too; the stack goes with the thread.
    const ThreadSignalStack signalStack;
    record.Proc(record.Arg);
    return nullptr;
}

// A handle is the pthread_t itself.
static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(ThreadHandle));

int Start(void (*proc)(void*), void* arg, int detachState, pthread_t& thread) noexcept {
    auto* record = new (std::nothrow) StartRecord{proc, arg};
    if (!record) return ENOMEM;
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        ::pthread_attr_setdetachstate(&attr, detachState);
        rc = ::pthread_create(&thread, &attr, ThreadEntry, record);
        ::pthread_attr_destroy(&attr);
    }
    if (rc != 0) delete record;
    return rc;
}

} // namespace

int StartThread(void (*proc)(void*), void* arg) noexcept {
    pthread_t thread;
    return Start(proc, arg, PTHREAD_CREATE_DETACHED, thread);
}

int StartNamedJoinableThread(void (*proc)(void*), void* arg, const char* name,
                             ThreadHandle& handle) noexcept {
    pthread_t thread;
    const int rc = Start(proc, arg, PTHREAD_CREATE_JOINABLE, thread);
    if (rc != 0) return rc;
    // A name that does not fit is left out: the thread runs all the same, so the answer is that
    // it started (a caller that took a failure for "not started" would do its work a second time).
    ::pthread_setname_np(thread, name);
    handle = static_cast<ThreadHandle>(thread);
    return 0;
}

int StartNamedThread(void (*proc)(void*), void* arg, const char* name) noexcept {
    ThreadHandle handle = 0;
    const int rc = StartNamedJoinableThread(proc, arg, name, handle);
    if (rc != 0) return rc;
    // It cannot fail for a thread just made and not yet joined; the thread runs from here on
    // whatever it answers.
    ::pthread_detach(static_cast<pthread_t>(handle));
    return 0;
}

int StartJoinableThread(void (*proc)(void*), void* arg, ThreadHandle& handle) noexcept {
    pthread_t thread;
    const int rc = Start(proc, arg, PTHREAD_CREATE_JOINABLE, thread);
    if (rc == 0) handle = static_cast<ThreadHandle>(thread);
    return rc;
}

int JoinThread(ThreadHandle handle) noexcept {
    return ::pthread_join(static_cast<pthread_t>(handle), nullptr);
}

int DetachThread(ThreadHandle handle) noexcept { return ::pthread_detach(static_cast<pthread_t>(handle)); }

bool SetThreadNice(uint64_t threadId, int nice) noexcept {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0;
}

int GetThreadNice(uint64_t threadId) noexcept {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    return errno == 0 ? nice : 0;
}

} // namespace Platform
