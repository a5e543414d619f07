#include "core/thread/timeout.h"

#include <map>
#include <new>

#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/runtime_assert.h"
#include "core/thread/thread_pool.h"
#include "platform/sync.h"

namespace Common {

class TimeoutMonitor {
public:
    struct Data {
        Mutex Lock;
        Event Wake{EventReset::Automatic};
        // Equal deadlines keep the order in which they were inserted.
        std::multimap<uint64_t, std::shared_ptr<TimeoutImpl>> Entries GUARDED_BY(Lock);
        std::atomic<bool> Stop{false};
        std::unique_ptr<ThreadAccessor> Thread;
    };

    explicit TimeoutMonitor(std::shared_ptr<Data> data) : D(std::move(data)) {}
    TimeoutMonitor(const TimeoutMonitor&) = delete;
    TimeoutMonitor& operator=(const TimeoutMonitor&) = delete;
    ~TimeoutMonitor();

    static std::shared_ptr<TimeoutMonitor> Instance();

    std::shared_ptr<Data> D;
};

class TimeoutImpl : public std::enable_shared_from_this<TimeoutImpl> {
public:
    TimeoutImpl(TimeoutCallback callback, void* context, bool separateThread)
        : Callback(callback), Context(context), Monitor(TimeoutMonitor::Instance()),
          SeparateThread(separateThread) {}
    TimeoutImpl(const TimeoutImpl&) = delete;
    TimeoutImpl& operator=(const TimeoutImpl&) = delete;

    ~TimeoutImpl() {
        RUNTIME_ASSERT(!Started, "!Started");
        CallbackThread.reset(); // its pool worker goes back to the pool
    }

    void Start(uint32_t milliseconds) {
        MutexLock lock(Lock);
        RUNTIME_ASSERT(!Started, "!Started");
        if (Started) return;
        Started = true;
        Armed = true;
        Deadline = GetExtendedTickCount() + milliseconds;
        TimeoutMonitor::Data& data = *Monitor->D;
        MutexLock dataLock(data.Lock);
        const auto entry = data.Entries.emplace(Deadline, shared_from_this());
        if (entry == data.Entries.begin()) data.Wake.Set();
    }

    void Stop() {
        MutexLock lock(Lock);
        if (!Started) return;
        Started = false;
        {
            TimeoutMonitor::Data& data = *Monitor->D;
            MutexLock dataLock(data.Lock);
            auto [first, last] = data.Entries.equal_range(Deadline);
            for (auto it = first; it != last; ++it) {
                if (it->second.get() == this) {
                    data.Entries.erase(it);
                    break;
                }
            }
        }
        Done.Set();
    }

    void Fire(bool runNow) {
        MutexLock lock(Lock);
        if (!Started) return;
        if (runNow || !SeparateThread) {
            CallbackThreadId.store(GetCurrentThreadId());
            if (Callback) Callback(Context); // null: reported by StartTimeout
            CallbackThreadId.store(0);
            Started = false;
            Done.Set();
            return;
        }
        auto* self = new (std::nothrow) std::shared_ptr<TimeoutImpl>(shared_from_this());
        try {
            if (self) {
                CallbackThread = ThreadPool::CreateThread(FireOnPoolThread, self, kPriorityNormal);
                return;
            }
        } catch (...) {
            delete self;
        }
        // No pool thread to be had: the callback runs here rather than never.
        Fire(true);
    }

    void WaitForCallback() {
        {
            // Recursive: a callback that deletes its own time-out holds it already.
            MutexLock lock(Lock);
            if (!Armed) return; // never started: no callback can come
        }
        const uint64_t self = GetCurrentThreadId();
        if (CallbackThreadId.load() == self) return; // a callback that cancels its own time-out
        Done.Wait();
        ThreadAccessor* thread;
        {
            MutexLock lock(Lock);
            thread = CallbackThread.get();
        }
        if (thread && thread->GetId() != self) thread->Wait();
    }

private:
    static uint32_t FireOnPoolThread(void* argument) {
        auto* self = static_cast<std::shared_ptr<TimeoutImpl>*>(argument);
        (*self)->Fire(true);
        delete self;
        return 0;
    }

    const TimeoutCallback Callback;
    void* const Context;
    std::shared_ptr<TimeoutMonitor> Monitor;
    Mutex Lock; // held while the callback runs
    std::unique_ptr<ThreadAccessor> CallbackThread GUARDED_BY(Lock);
    Event Done; // set when the callback has run or the time-out was stopped
    uint64_t Deadline GUARDED_BY(Lock) = 0;
    std::atomic<uint64_t> CallbackThreadId{0};
    const bool SeparateThread;
    bool Started GUARDED_BY(Lock) = false;
    bool Armed GUARDED_BY(Lock) = false; // set once started
};

namespace {

// The extended value of the newest tick reading of the process (see ExtendTickCount).
constinit std::atomic<uint64_t> g_newestTick{0};

constinit LightweightMutex g_monitorLock;
// The live monitor, if any. Never freed: time-outs may still be used while the process exits.
std::weak_ptr<TimeoutMonitor>* g_monitor GUARDED_BY(g_monitorLock) = nullptr;

void DeleteTimeout(TimeoutImpl* timeout) {
    timeout->Stop();
    timeout->WaitForCallback();
    delete timeout;
}

uint32_t MonitorProcedure(void* argument) {
    std::shared_ptr<TimeoutMonitor::Data> data =
        std::move(*static_cast<std::shared_ptr<TimeoutMonitor::Data>*>(argument));
    delete static_cast<std::shared_ptr<TimeoutMonitor::Data>*>(argument);

    data->Wake.Wait();
    while (!data->Stop.load()) {
        const uint64_t now = GetExtendedTickCount();
        uint32_t wait = Platform::kInfinite;
        data->Lock.Lock();
        while (!data->Entries.empty()) {
            const auto first = data->Entries.begin();
            if (first->first > now) {
                const uint64_t remaining = first->first - now;
                wait = remaining >= Platform::kInfinite ? Platform::kInfinite - 1
                                                        : static_cast<uint32_t>(remaining);
                break;
            }
            std::shared_ptr<TimeoutImpl> timeout = std::move(first->second);
            data->Entries.erase(first);
            data->Lock.Unlock();
            timeout->Fire(false);
            timeout.reset(); // may end the time-out (and the monitor) here, outside the lock
            data->Lock.Lock();
        }
        data->Lock.Unlock();
        if (data->Stop.load()) break;
        data->Wake.WaitFor(wait);
    }
    return 0;
}

} // namespace

TimeoutMonitor::~TimeoutMonitor() {
    D->Stop.store(true);
    D->Wake.Set();
    if (D->Thread && D->Thread->GetId() != GetCurrentThreadId()) D->Thread->Wait();
}

std::shared_ptr<TimeoutMonitor> TimeoutMonitor::Instance() {
    LightweightMutexLock lock(g_monitorLock);
    if (!g_monitor) g_monitor = new std::weak_ptr<TimeoutMonitor>();
    if (std::shared_ptr<TimeoutMonitor> live = g_monitor->lock()) return live;
    auto data = std::make_shared<Data>();
    auto* threadData = new std::shared_ptr<Data>(data);
    try {
        data->Thread = ThreadPool::CreateThread(MonitorProcedure, threadData, kPriorityNormal);
    } catch (...) {
        delete threadData;
        throw;
    }
    auto monitor = std::make_shared<TimeoutMonitor>(std::move(data));
    *g_monitor = monitor;
    return monitor;
}

uint64_t ExtendTickCount(std::atomic<uint64_t>& newest, uint32_t tick) {
    uint64_t last = newest.load(std::memory_order_acquire);
    for (;;) {
        if (last == 0) {
            // The first reading: the tick itself (a half begun with bit 31 set counts as a flip).
            if (newest.compare_exchange_weak(last, tick, std::memory_order_acq_rel)) return tick;
            continue;
        }
        // The distance from the newest reading's tick (its low 32 bits): forward for a tick read
        // less than 2^31 ms after it, whatever flips of bit 31 lie between; backward for a reading
        // that a newer one has overtaken, which keeps its own, earlier value.
        const int32_t distance = static_cast<int32_t>(tick - static_cast<uint32_t>(last));
        if (distance <= 0) {
            const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(distance));
            return back <= last ? last - back : 0;
        }
        const uint64_t value = last + static_cast<uint64_t>(distance);
        if (newest.compare_exchange_weak(last, value, std::memory_order_acq_rel)) return value;
    }
}

uint64_t GetExtendedTickCount() { return ExtendTickCount(g_newestTick, Platform::GetTickCount()); }

Timeout StartTimeout(TimeoutCallback callback, void* context, uint32_t milliseconds, bool separateThread) {
    RUNTIME_ASSERT(callback != nullptr, "callback != 0");
    Timeout handle{
        std::shared_ptr<TimeoutImpl>(new TimeoutImpl(callback, context, separateThread), DeleteTimeout)};
    handle.Impl->Start(milliseconds);
    return handle;
}

void CancelTimeout(Timeout& handle) {
    if (!handle.Impl) return;
    handle.Impl->Stop();
    handle.Impl->WaitForCallback();
    handle.Impl.reset();
}

uint64_t GetTimeoutMonitorThreadId() {
    std::shared_ptr<TimeoutMonitor> monitor;
    {
        LightweightMutexLock lock(g_monitorLock);
        if (g_monitor) monitor = g_monitor->lock();
    }
    const uint64_t id = monitor && monitor->D->Thread ? monitor->D->Thread->GetId() : 0;
    // Release outside the lock: the last reference stops the monitor.
    monitor.reset();
    return id;
}

} // namespace Common
