// Threads over pthreads; priorities as per-thread nice values (setpriority on the thread id).
#include <cerrno>
#include <new>
#include <pthread.h>
#include <sys/resource.h>

#include "platform/thread.h"

namespace Platform {
namespace {

struct StartRecord {
    void (*Proc)(void*);
    void* Arg;
};

// The record is copied and freed before Proc runs, so it is not held for the thread's lifetime.
void* ThreadEntry(void* p) {
    const StartRecord record = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    record.Proc(record.Arg);
    return nullptr;
}

} // namespace

int StartThread(void (*proc)(void*), void* arg) noexcept {
    auto* record = new (std::nothrow) StartRecord{proc, arg};
    if (!record) return ENOMEM;
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = ::pthread_create(&thread, &attr, ThreadEntry, record);
        ::pthread_attr_destroy(&attr);
    }
    // Without a thread, ThreadEntry never frees the record; after a successful create the new
    // thread owns it.
    if (rc != 0) delete record;
    return rc;
}

bool SetThreadNice(uint64_t threadId, int nice) noexcept {
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0;
}

int GetThreadNice(uint64_t threadId) noexcept {
    // A return of -1 can be a real nice value, so errno, cleared first, is what tells a failure;
    // the caller then gets 0, an ordinary nice value too.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    return errno == 0 ? nice : 0;
}

} // namespace Platform
