// The runtime's process object, its event-loop thread and the per-thread records.
//
// Storage calls are made by the caller's thread inside the runtime's coroutine context (between
// qelt_move_to_coroutine and qelt_move_from_coroutine); the client library hands each request to
// the process's event-loop thread (qelt_process_run), which also delivers the runtime's log
// messages and runs the renewal callbacks. The loop thread itself always runs inside the runtime,
// so calls it makes (callbacks calling back into the client) run directly.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>

#include "private/qelt_private.h"
#include "qelt_io/log.h"

namespace {

constexpr uint64_t kMagic = 0x636f7270746c6571ull; // "qeltproc"
constexpr size_t kImplOffset = 8;

struct Job {
    void (*fn)(void*);
    void* arg;
    bool done = false;
};

struct ProcessImpl {
    qelt_process* block = nullptr;
    std::string name;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<Job*> jobs;
    bool running = false;
    bool stopping = false;
    std::thread thread;
    std::thread::id loop_id;
};

// The calling thread's runtime record: the public part first (qelt_thread_tls answers it).
struct ThreadRecord {
    qelt_thread_rec pub{};
    char coroutine = 0; // the thread's own coroutine: its address marks "inside the runtime"
    int32_t timeout_ms = 0;
    const char* timeout_site = nullptr;
    int32_t cancel_fd = -1;
    bool bounded = false;
    std::chrono::steady_clock::time_point bound{};
    bool bound_ended = false;
};
thread_local ThreadRecord t_record;

void ClearContext() {
    t_record.timeout_ms = 0;
    t_record.timeout_site = nullptr;
    t_record.cancel_fd = -1;
    t_record.bounded = false;
    t_record.bound_ended = false;
}

uint64_t Magic(const qelt_process* block) {
    uint64_t magic;
    std::memcpy(&magic, block->bytes, sizeof magic);
    return magic;
}

ProcessImpl* Impl(const qelt_process* block) {
    if (block == nullptr || Magic(block) != kMagic) return nullptr;
    ProcessImpl* impl;
    std::memcpy(&impl, block->bytes + kImplOffset, sizeof impl);
    return impl;
}

// The process whose loop is running; log messages wake it.
std::mutex g_active_mu;
ProcessImpl* g_active = nullptr;

// The loop thread's alternate signal stack, as qelt_signal_set_fatal_handlers gives the thread
// that sets the handlers one: a fatal signal handled with SA_ONSTACK (a stack overflow of a
// callback run here) is reported from this thread too. Kept where the thread has one already;
// taken down and freed as the loop ends.
class LoopSignalStack {
public:
    LoopSignalStack() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
        m_stack = static_cast<char*>(std::malloc(kSize));
        if (m_stack == nullptr) return;
        stack_t stack{};
        stack.ss_sp = m_stack;
        stack.ss_size = kSize;
        if (sigaltstack(&stack, nullptr) != 0) {
            std::free(m_stack);
            m_stack = nullptr;
        }
    }
    ~LoopSignalStack() {
        if (m_stack == nullptr) return;
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        if (sigaltstack(&none, nullptr) == 0) std::free(m_stack);
    }
    LoopSignalStack(const LoopSignalStack&) = delete;
    LoopSignalStack& operator=(const LoopSignalStack&) = delete;

private:
    static constexpr size_t kSize = 64 * 1024;
    char* m_stack = nullptr;
};

void LoopMain(ProcessImpl* impl) {
    const LoopSignalStack signalStack;
    t_record.pub.process = impl->block;
    t_record.pub.current_coroutine = &t_record.coroutine;
    pthread_setname_np(pthread_self(), "qelt-loop");
    std::unique_lock<std::mutex> lock(impl->mu);
    for (;;) {
        impl->wake.wait(
            lock, [impl] { return !impl->jobs.empty() || impl->stopping || qelt_internal::LogPending(); });
        // Messages first: what was logged before a job was queued reaches the handler before
        // that job runs.
        if (qelt_internal::LogPending()) {
            lock.unlock();
            qelt_internal::DeliverLog();
            lock.lock();
        }
        if (!impl->jobs.empty()) {
            Job* job = impl->jobs.front();
            impl->jobs.pop_front();
            lock.unlock();
            // The last guard of the loop thread: a job that throws ends, the loop goes on.
            try {
                job->fn(job->arg);
            } catch (...) {
                qelt_log_printf(QELT_LOG_ERROR, "qelt: internal error: a job of the event loop threw");
            }
            lock.lock();
            job->done = true;
            impl->finished.notify_all();
            continue;
        }
        if (impl->stopping && !qelt_internal::LogPending()) break;
    }
    impl->running = false;
    lock.unlock();
    {
        std::lock_guard<std::mutex> active(g_active_mu);
        if (g_active == impl) g_active = nullptr;
    }
    qelt_internal::DeliverLog(); // what was logged while the loop ended
    t_record.pub.process = nullptr;
    t_record.pub.current_coroutine = nullptr;
}

} // namespace

namespace qelt_internal {

void WakeLoop() {
    std::lock_guard<std::mutex> active(g_active_mu);
    if (g_active != nullptr) {
        std::lock_guard<std::mutex> lock(g_active->mu);
        g_active->wake.notify_all();
    }
}

bool DeliverOnLoop() {
    ProcessImpl* impl;
    {
        std::lock_guard<std::mutex> active(g_active_mu);
        impl = g_active;
    }
    if (impl == nullptr) return false;
    qelt_process_run(
        impl->block, [](void*) { DeliverLog(); }, nullptr);
    return true;
}

} // namespace qelt_internal

extern "C" {

QELT_API int32_t qelt_process_init(qelt_process* process) {
    if (process == nullptr) return -QELT_EINVAL;
    if (Magic(process) == kMagic) return -QELT_EBUSY; // already initialized
    auto* impl = new (std::nothrow) ProcessImpl;
    if (impl == nullptr) return -QELT_ENOMEM;
    impl->block = process;
    std::memset(process->bytes, 0, sizeof process->bytes);
    const uint64_t magic = kMagic;
    std::memcpy(process->bytes, &magic, sizeof magic);
    std::memcpy(process->bytes + kImplOffset, &impl, sizeof impl);
    void* self = process;
    std::memcpy(process->bytes + QELT_PROCESS_RENEW_CTX_OFFSET, &self, sizeof self);
    qelt_log_printf(QELT_LOG_DEBUG, "qelt: process initialized");
    return 0;
}

QELT_API int32_t qelt_process_start(qelt_process* process, const char* name) {
    ProcessImpl* impl = Impl(process);
    if (impl == nullptr) return -QELT_EINVAL;
    {
        std::lock_guard<std::mutex> lock(impl->mu);
        if (impl->running || impl->thread.joinable()) return -QELT_EBUSY;
        impl->name = name != nullptr ? name : "default";
        impl->stopping = false;
        impl->running = true;
        try {
            impl->thread = std::thread(LoopMain, impl);
        } catch (...) {
            impl->running = false;
            return -QELT_ENOMEM;
        }
        impl->loop_id = impl->thread.get_id();
    }
    {
        std::lock_guard<std::mutex> active(g_active_mu);
        g_active = impl;
    }
    qelt_log_printf(QELT_LOG_INFO, "qelt: process \"%s\" started its event loop", impl->name.c_str());
    return 0;
}

QELT_API void qelt_process_terminate(qelt_process* process) {
    ProcessImpl* impl = Impl(process);
    if (impl == nullptr) return;
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->stopping = true;
    impl->wake.notify_all();
}

QELT_API void qelt_process_wait(qelt_process* process) {
    ProcessImpl* impl = Impl(process);
    if (impl == nullptr || !impl->thread.joinable()) return;
    if (std::this_thread::get_id() == impl->loop_id) {
        qelt_bug("qelt_process_wait", "the event loop cannot wait for itself");
    }
    impl->thread.join();
}

QELT_API void qelt_process_fini(qelt_process* process) {
    ProcessImpl* impl = Impl(process);
    if (impl == nullptr) return;
    qelt_process_terminate(process);
    qelt_process_wait(process);
    delete impl;
    std::memset(process->bytes, 0, sizeof process->bytes);
}

QELT_API void qelt_process_run(qelt_process* process, void (*fn)(void*), void* arg) {
    ProcessImpl* impl = Impl(process);
    if (impl != nullptr) {
        std::unique_lock<std::mutex> lock(impl->mu);
        if (impl->running && std::this_thread::get_id() != impl->loop_id) {
            Job job{fn, arg};
            impl->jobs.push_back(&job);
            impl->wake.notify_all();
            impl->finished.wait(lock, [&job] { return job.done; });
            return;
        }
    }
    fn(arg);
}

QELT_API qelt_thread_rec* qelt_thread_tls(void) { return &t_record.pub; }

QELT_API void qelt_move_to_coroutine(void* ctx) {
    auto* process = static_cast<qelt_process*>(ctx);
    if (Impl(process) == nullptr) qelt_bug("qelt_move_to_coroutine", "the context is no initialized process");
    if (t_record.pub.current_coroutine != nullptr) {
        qelt_bug("qelt_move_to_coroutine", "the thread already runs inside the runtime");
    }
    t_record.pub.process = process;
    t_record.pub.current_coroutine = &t_record.coroutine;
    ClearContext();
}

QELT_API void qelt_move_from_coroutine(void) {
    if (t_record.pub.current_coroutine == nullptr) {
        qelt_bug("qelt_move_from_coroutine", "the thread does not run inside the runtime");
    }
    t_record.pub.process = nullptr;
    t_record.pub.current_coroutine = nullptr;
    ClearContext();
}

QELT_API void qelt_co_ctx_set_timeout_(int32_t milliseconds, const char* site) {
    t_record.timeout_ms = milliseconds > 0 ? milliseconds : 0;
    t_record.timeout_site = site;
    if (milliseconds > 0) {
        qelt_log_printf(QELT_LOG_TRACE, "qelt: time-out %d ms for the next call (%s)", milliseconds,
                        site != nullptr ? site : "?");
    }
}

QELT_API void qelt_co_ctx_set_cancel_fd(int32_t fd) { t_record.cancel_fd = fd >= 0 ? fd : -1; }

QELT_API int32_t qelt_co_ctx_cancel_fd_(void) { return t_record.cancel_fd; }

QELT_API void qelt_co_ctx_set_bound(int32_t milliseconds) {
    t_record.bounded = true;
    t_record.bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

QELT_API int32_t qelt_co_ctx_bound_ended(void) { return t_record.bound_ended ? 1 : 0; }

QELT_API int32_t qelt_co_ctx_bound_left_(int64_t* milliseconds) {
    if (!t_record.bounded) return 0;
    *milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(t_record.bound -
                                                                          std::chrono::steady_clock::now())
                        .count();
    return 1;
}

QELT_API void qelt_co_ctx_note_bound_ended_(void) { t_record.bound_ended = true; }

QELT_API int32_t qelt_co_ctx_take_timeout_(void) {
    const int32_t ms = t_record.timeout_ms;
    t_record.timeout_ms = 0;
    t_record.timeout_site = nullptr;
    return ms;
}

} // extern "C"
