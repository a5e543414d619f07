#include "core/thread/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/runtime_assert.h"

namespace Common {
namespace {

class PoolImpl;

struct Worker {
    ~Worker() { RUNTIME_ASSERT(SelfThread.get() == nullptr, "SelfThread.get() == 0"); }

    // Set while the worker is handed out, cleared when it goes back.
    std::shared_ptr<PoolImpl> Pool;
    ThreadFunction Function = nullptr;
    void* Argument = nullptr;
    std::unique_ptr<Thread> SelfThread;
    // Reset while a task is pending or running.
    Event Done{EventReset::Manual, EventStart::Signalled};
    // Starts a task or stops the worker.
    Event Work{EventReset::Automatic};
    // 2 while a task is handed out (the accessor and the worker), 0 while idle.
    std::atomic<int32_t> RefCount{0};
    int32_t Level = kPriorityNormal;
    std::atomic<uint32_t> ExitCode{kThreadStillRunning};
    std::atomic<bool> Stop{false};
    // Set on a worker that must not go back to the idle stack (its priority could not be
    // restored, or the pool has been shut down); such a worker ends after its task.
    std::atomic<bool> Retire{false};
};

uint32_t WorkerProcedure(void* argument);

// Stops an idle worker from another thread and frees it.
void StopWorker(Worker* worker) {
    worker->Stop.store(true);
    worker->Work.Set();
    worker->SelfThread->Wait();
    worker->SelfThread.reset();
    delete worker;
}

class PoolImpl {
public:
    PoolImpl() = default;
    PoolImpl(const PoolImpl&) = delete;
    PoolImpl& operator=(const PoolImpl&) = delete;

    ~PoolImpl() {
        RUNTIME_ASSERT(ActiveThreadCount == 0,
                       "ActiveThreadCount == 0 || !\"All active threads must be stopped\"");
        RUNTIME_ASSERT(FreeThreadCount == 0, "FreeThreadCount == 0 || !\"All free threads must be stopped\"");
    }

    Worker* AcquireWorker(const std::shared_ptr<PoolImpl>& self, ThreadFunction function, void* argument,
                          int32_t level) {
        Worker* worker = nullptr;
        {
            MutexLock lock(Lock);
            ++ActiveThreadCount;
            if (FreeThreadCount > 0) {
                worker = Idle[--FreeThreadCount];
                Idle[FreeThreadCount] = nullptr;
            }
        }
        if (!worker) {
            try {
                worker = new Worker;
                worker->SelfThread = std::make_unique<Thread>(WorkerProcedure, worker);
            } catch (...) {
                delete worker;
                MutexLock lock(Lock);
                --ActiveThreadCount;
                throw;
            }
        }
        // A worker that has just parked itself may still be finishing its previous task.
        worker->Done.Wait();
        RUNTIME_ASSERT(worker->RefCount.load() == 0, "RefCount == 0");
        worker->Pool = self;
        worker->Function = function;
        worker->Argument = argument;
        worker->ExitCode.store(kThreadStillRunning);
        worker->Level = level;
        worker->RefCount.store(2, std::memory_order_release);
        worker->Done.Reset();
        worker->Work.Set();
        return worker;
    }

    // Takes a worker back (called by whichever of the task end and the accessor release comes
    // last). `onWorkerThread` tells whether the caller is the worker's own thread; the answer is
    // true when that thread must end the worker itself.
    static bool ParkWorker(Worker* worker, bool onWorkerThread) {
        std::shared_ptr<PoolImpl> pool = std::move(worker->Pool);
        Worker* evicted = nullptr;
        bool retire = worker->Retire.load();
        {
            MutexLock lock(pool->Lock);
            --pool->ActiveThreadCount;
            if (pool->Closed) retire = true;
            if (!retire) {
                if (pool->FreeThreadCount < ThreadPool::kMaxIdleWorkers) {
                    pool->Idle[pool->FreeThreadCount++] = worker;
                } else {
                    evicted = pool->Idle[ThreadPool::kMaxIdleWorkers - 1];
                    pool->Idle[ThreadPool::kMaxIdleWorkers - 1] = worker;
                }
            }
        }
        if (evicted) StopWorker(evicted);
        if (!retire) return false;
        if (onWorkerThread) return true;
        StopWorker(worker);
        return false;
    }

    // Stops every idle worker; later parking workers end instead of going back.
    void Clear() {
        std::vector<Worker*> idle;
        {
            MutexLock lock(Lock);
            Closed = true;
            TakeIdleLocked(idle);
            RUNTIME_ASSERT(
                ActiveThreadCount == 0,
                "ActiveThreadCount == 0 || !\"All active threads must be finished before calling Clear()\"");
        }
        for (Worker* worker : idle) StopWorker(worker);
    }

    // Stops every idle worker; the pool serves on. Answers the workers handed out.
    uint32_t StopIdle() {
        std::vector<Worker*> idle;
        uint32_t active;
        {
            MutexLock lock(Lock);
            TakeIdleLocked(idle);
            active = ActiveThreadCount;
        }
        for (Worker* worker : idle) StopWorker(worker);
        return active;
    }

    ThreadPool::Counts GetCounts() {
        MutexLock lock(Lock);
        return {FreeThreadCount, ActiveThreadCount};
    }

private:
    void TakeIdleLocked(std::vector<Worker*>& idle) REQUIRES(Lock) {
        for (uint32_t i = 0; i < FreeThreadCount; ++i) {
            idle.push_back(Idle[i]);
            Idle[i] = nullptr;
        }
        FreeThreadCount = 0;
    }

    Mutex Lock;
    // The idle stack: the first FreeThreadCount entries.
    Worker* Idle[ThreadPool::kMaxIdleWorkers] GUARDED_BY(Lock) = {};
    uint32_t FreeThreadCount GUARDED_BY(Lock) = 0;
    uint32_t ActiveThreadCount GUARDED_BY(Lock) = 0;
    bool Closed GUARDED_BY(Lock) = false;
};

uint32_t WorkerProcedure(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    const uint64_t self = GetCurrentThreadId();
    for (;;) {
        worker->Work.Wait();
        if (worker->Stop.load()) break;
        const int32_t level = worker->Level;
        if (level != kPriorityNormal) SetThreadPriority(self, level);
        if (worker->Function) worker->ExitCode.store(worker->Function(worker->Argument)); // null: reported
        if (level != kPriorityNormal &&
            (!SetThreadPriority(self, kPriorityNormal) || GetThreadPriority(self) != kPriorityNormal)) {
            // Raising a thread's priority again needs privilege; a worker left at a lower one
            // must not serve later tasks.
            worker->Retire.store(true);
        }
        if (worker->Stop.load()) break;
        bool endItself = false;
        if (worker->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            endItself = PoolImpl::ParkWorker(worker, true);
        worker->Done.Set();
        if (endItself) {
            // Given back without going onto the idle stack: nobody else holds it.
            worker->SelfThread.reset();
            delete worker;
            return 0;
        }
    }
    worker->Done.Set();
    return 0;
}

class ThreadAccessorImpl final : public ThreadAccessor {
public:
    explicit ThreadAccessorImpl(Worker* worker) : Impl(worker) {}
    ~ThreadAccessorImpl() override {
        if (!Check()) return;
        if (Impl->RefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) PoolImpl::ParkWorker(Impl, false);
    }
    ThreadAccessorImpl(const ThreadAccessorImpl&) = delete;
    ThreadAccessorImpl& operator=(const ThreadAccessorImpl&) = delete;

    bool WaitFor(uint32_t milliseconds) override { return Check() && Impl->Done.WaitFor(milliseconds); }
    void Wait() override {
        if (Check()) Impl->Done.Wait();
    }
    void Terminate() override {
        Check();
        RUNTIME_ASSERT(false, "!\"not supported for a pool thread\"");
    }
    uint64_t GetId() override {
        if (!Check()) return 0;
        RUNTIME_ASSERT(Impl->SelfThread.get() != nullptr, "SelfThread.get() != 0");
        return Impl->SelfThread ? Impl->SelfThread->GetId() : 0;
    }
    void SetPriority(int32_t) override {
        Check();
        RUNTIME_ASSERT(false, "!\"not supported for a pool thread\"");
    }
    int32_t GetPriority() override { return Check() ? Impl->Level : kPriorityNormal; }
    uint32_t GetExitCode() override { return Check() ? Impl->ExitCode.load() : kThreadStillRunning; }

private:
    bool Check() const {
        RUNTIME_ASSERT(Impl != nullptr, "Impl != 0");
        return Impl != nullptr;
    }

    Worker* Impl;
};

// The process-wide pool.
class DefaultThreadPool {
public:
    DefaultThreadPool() : Pool(std::make_shared<PoolImpl>()) {}
    ~DefaultThreadPool() {
        RUNTIME_ASSERT(Pool.get() != nullptr, "Pool.get() != 0");
        if (Pool) Pool->Clear();
        Pool.reset();
    }

    static DefaultThreadPool& Instance();

    std::shared_ptr<PoolImpl> Pool;
};

constinit LightweightMutex g_instanceLock;
DefaultThreadPool* g_instance GUARDED_BY(g_instanceLock) = nullptr;
bool g_deinitialized GUARDED_BY(g_instanceLock) = false;

void ShutDownDefaultPool() {
    DefaultThreadPool* pool;
    {
        LightweightMutexLock lock(g_instanceLock);
        g_deinitialized = true;
        pool = g_instance;
        g_instance = nullptr;
    }
    delete pool; // clears the pool and lets go of it
}

DefaultThreadPool& DefaultThreadPool::Instance() {
    LightweightMutexLock lock(g_instanceLock);
    if (g_deinitialized) {
        RUNTIME_ASSERT(false, "!\"Default thread pool is already deinitialized\"");
        std::abort();
    }
    if (!g_instance) {
        g_instance = new DefaultThreadPool;
        std::atexit(ShutDownDefaultPool);
    }
    return *g_instance;
}

} // namespace

std::unique_ptr<ThreadAccessor> ThreadPool::CreateThread(ThreadFunction function, void* argument,
                                                         int32_t level) {
    RUNTIME_ASSERT(function != nullptr, "Func");
    std::shared_ptr<PoolImpl> pool = DefaultThreadPool::Instance().Pool;
    // The accessor's memory first, so that a worker once started always has its accessor.
    void* memory = ::operator new(sizeof(ThreadAccessorImpl), std::nothrow);
    if (!memory) throw Error(TRACE_LOCATION_NAMED("Common::ThreadPool::CreateThread"), kThreadCreateFailed);
    try {
        return std::unique_ptr<ThreadAccessor>(
            new (memory) ThreadAccessorImpl(pool->AcquireWorker(pool, function, argument, level)));
    } catch (const Error& reason) {
        ::operator delete(memory);
        Error error(TRACE_LOCATION_NAMED("Common::ThreadPool::CreateThread"), kThreadCreateFailed);
        error.AddReason(reason);
        throw error;
    } catch (const std::bad_alloc&) {
        ::operator delete(memory);
        throw Error(TRACE_LOCATION_NAMED("Common::ThreadPool::CreateThread"), kThreadCreateFailed);
    }
}

ThreadPool::Counts ThreadPool::GetCounts() { return DefaultThreadPool::Instance().Pool->GetCounts(); }

uint32_t ThreadPool::StopIdleWorkers() {
    std::shared_ptr<PoolImpl> pool;
    {
        // A pool never made has no workers; one shut down has none left.
        LightweightMutexLock lock(g_instanceLock);
        if (g_instance) pool = g_instance->Pool;
    }
    return pool ? pool->StopIdle() : 0;
}

} // namespace Common
