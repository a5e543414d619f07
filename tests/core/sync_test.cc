// Locks, events, semaphores and thread-local slots.
//
// These suites also run under ThreadSanitizer:
//   cmake -S . -B build-runtime-tsan -G Ninja -DKESTRIN_SANITIZE=thread
//   ninja -C build-runtime-tsan core_tests
//   build-runtime-tsan/tests/core/core_tests --gtest_filter='Sync*:Thread*:Timeout*'
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/rw_mutex.h"
#include "core/sync/semaphore.h"
#include "core/sync/tls.h"
#include "core/thread/common_thread.h"
#include "runtime_assert_capture.h"

namespace {

constexpr uint32_t kLongWait = 30000; // bounds every wait of these tests

// Runs `body` on `count` threads at once and waits (bounded) for all of them.
void RunOnThreads(int count, const std::function<void(int)>& body) {
    struct Start {
        const std::function<void(int)>* Body;
        int Index;
        Common::Event* Go;
    };
    Common::Event go;
    std::vector<Start> starts;
    starts.reserve(static_cast<std::size_t>(count));
    std::vector<std::unique_ptr<Common::Thread>> threads;
    for (int i = 0; i < count; ++i) starts.push_back({&body, i, &go});
    for (int i = 0; i < count; ++i) {
        threads.push_back(std::make_unique<Common::Thread>(
            [](void* p) -> uint32_t {
                auto* start = static_cast<Start*>(p);
                start->Go->Wait();
                (*start->Body)(start->Index);
                return 0;
            },
            &starts[static_cast<std::size_t>(i)]));
    }
    go.Set();
    for (auto& thread : threads) ASSERT_TRUE(thread->WaitFor(kLongWait)) << "a worker thread hangs";
}

// What these tests do on purpose breaks the lock rules clang checks (-Wthread-safety): a
// recursive lock taken again, a lock released that this thread does not hold, a lock destroyed
// while held, a read lock upgraded, a lock still held where a failed assertion leaves the test.
// Those calls go through these helpers, out of the analysis' sight; every other lock of the
// tests stays checked.
namespace Unchecked {
template <class Lockable>
void Lock(Lockable& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.Lock();
}
template <class Lockable>
void Unlock(Lockable& mutex) NO_THREAD_SAFETY_ANALYSIS {
    mutex.Unlock();
}
void LockShared(Common::RwMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.LockShared(); }
void LockExclusive(Common::RwMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.LockExclusive(); }
void UnlockShared(Common::RwMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.UnlockShared(); }
void UnlockExclusive(Common::RwMutex& mutex) NO_THREAD_SAFETY_ANALYSIS { mutex.UnlockExclusive(); }
} // namespace Unchecked

constexpr int kThreads = 8;
constexpr int kIterations = 20000;

// Zero-initialised at compile time: usable before any constructor runs.
constinit Common::LightweightMutex g_lightweight;
long g_lightweightCounter = 0;

TEST(SyncMutex, ContentionKeepsEveryIncrement) {
    Common::Mutex mutex;
    long counter = 0;
    // Out of the analysis: it refuses the recursive hold.
    RunOnThreads(kThreads, [&](int) NO_THREAD_SAFETY_ANALYSIS {
        for (int i = 0; i < kIterations; ++i) {
            Common::MutexLock lock(mutex);
            Common::MutexLock again(mutex); // recursive
            ++counter;
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kIterations);
}

TEST(SyncMutex, MisuseIsReported) {
    RuntimeTest::AssertCapture asserts;
    {
        Common::Mutex mutex;
        Unchecked::Unlock(mutex); // not the owner
        EXPECT_TRUE(
            asserts.Saw("*reinterpret_cast<DWORD*>(&MUTEX_DATA.OwningThread) == GetCurrentThreadId()"));
        mutex.Lock();
        EXPECT_TRUE(mutex.IsOwnedByCurrentThread());
        mutex.Unlock();
        EXPECT_FALSE(mutex.IsOwnedByCurrentThread());
    }
    auto held = std::make_unique<Common::Mutex>();
    Unchecked::Lock(*held);
    held.reset();
    EXPECT_TRUE(asserts.Saw("MUTEX_DATA.OwningThread == 0"));
}

TEST(SyncLightweightMutex, ZeroInitialisedGlobalUnderContention) {
    g_lightweight.Lock();
    Unchecked::Lock(g_lightweight); // the owner may lock again
    Unchecked::Unlock(g_lightweight);
    g_lightweight.Unlock();
    g_lightweightCounter = 0;
    // Out of the analysis: it refuses the nested hold.
    RunOnThreads(kThreads, [](int) NO_THREAD_SAFETY_ANALYSIS {
        for (int i = 0; i < kIterations; ++i) {
            Common::LightweightMutexLock lock(g_lightweight);
            if (i % 64 == 0) {
                Common::LightweightMutexLock nested(g_lightweight);
                ++g_lightweightCounter;
            } else {
                ++g_lightweightCounter;
            }
        }
    });
    EXPECT_EQ(g_lightweightCounter, long{kThreads} * kIterations);
}

TEST(SyncLightweightMutex, RecursiveHoldBlocksOthersUntilFullyReleased) {
    Common::LightweightMutex mutex;
    Unchecked::Lock(mutex);
    Unchecked::Lock(mutex);
    std::atomic<bool> acquired{false};
    Common::Event attempted;
    struct Args {
        Common::LightweightMutex* Mutex;
        std::atomic<bool>* Acquired;
        Common::Event* Attempted;
    } args{&mutex, &acquired, &attempted};
    Common::Thread other(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Args*>(p);
            a->Attempted->Set();
            a->Mutex->Lock();
            a->Acquired->store(true);
            a->Mutex->Unlock();
            return 0;
        },
        &args);
    ASSERT_TRUE(attempted.WaitFor(kLongWait));
    Unchecked::Unlock(mutex);
    EXPECT_FALSE(other.WaitFor(50)); // still held once
    EXPECT_FALSE(acquired.load());
    Unchecked::Unlock(mutex);
    ASSERT_TRUE(other.WaitFor(kLongWait));
    EXPECT_TRUE(acquired.load());
}

TEST(SyncLightweightMutex, KeepsWorkingAfterClose) {
    Common::LightweightMutex mutex;
    mutex.Close();
    EXPECT_TRUE(mutex.IsClosing());
    long counter = 0;
    RunOnThreads(4, [&](int) {
        for (int i = 0; i < 5000; ++i) {
            Common::LightweightMutexLock lock(mutex);
            ++counter;
        }
    });
    EXPECT_EQ(counter, 4L * 5000);
}

TEST(SyncRwMutex, WritersAndReadersExcludeEachOther) {
    Common::RwMutex mutex;
    long a = 0, b = 0; // a writer keeps them equal
    std::atomic<long> inconsistent{0};
    std::atomic<int> writersInside{0};
    RunOnThreads(kThreads, [&](int index) {
        for (int i = 0; i < 5000; ++i) {
            if (index % 2 == 0) {
                Common::RwMutexExclusiveLock lock(mutex);
                if (writersInside.fetch_add(1) != 0) inconsistent.fetch_add(1);
                ++a;
                ++b;
                writersInside.fetch_sub(1);
            } else {
                Common::RwMutexSharedLock lock(mutex);
                if (a != b || writersInside.load() != 0) inconsistent.fetch_add(1);
            }
        }
    });
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(a, long{kThreads / 2} * 5000);
    EXPECT_EQ(b, a);
}

// A thread that takes the lock (exclusively or shared), tells when it has it, and holds it until
// released.
struct LockHolder {
    LockHolder(Common::RwMutex& mutex, bool exclusive)
        : Mutex(mutex), Exclusive(exclusive), Thread(Run, this) {}
    ~LockHolder() {
        Release.Set();
        Thread.WaitFor(kLongWait);
    }
    // Out of the analysis: it cannot follow a lock whose kind a flag chooses.
    static uint32_t Run(void* p) NO_THREAD_SAFETY_ANALYSIS {
        auto* self = static_cast<LockHolder*>(p);
        if (self->Exclusive)
            self->Mutex.LockExclusive();
        else
            self->Mutex.LockShared();
        self->Acquired.Set();
        self->Release.Wait();
        if (self->Exclusive)
            self->Mutex.UnlockExclusive();
        else
            self->Mutex.UnlockShared();
        return 0;
    }
    Common::RwMutex& Mutex;
    const bool Exclusive;
    Common::Event Acquired;
    Common::Event Release;
    Common::Thread Thread;
};

TEST(SyncRwMutex, WriterWaitsForReaderToLeave) {
    Common::RwMutex mutex;
    mutex.LockShared();
    {
        LockHolder writer(mutex, true);
        EXPECT_FALSE(writer.Acquired.WaitFor(50));
        mutex.UnlockShared();
        EXPECT_TRUE(writer.Acquired.WaitFor(kLongWait));
    }
}

TEST(SyncRwMutex, SoleReaderUpgradesOtherwiseWaits) {
    Common::RwMutex mutex;
    Unchecked::LockShared(mutex);
    Unchecked::LockExclusive(mutex); // the only reader: granted at once
    Unchecked::LockShared(mutex);    // the writer may read as well
    Unchecked::UnlockShared(mutex);
    Unchecked::UnlockExclusive(mutex);

    // A second reader present: the upgrade waits until it leaves.
    auto reader = std::make_unique<LockHolder>(mutex, false);
    ASSERT_TRUE(reader->Acquired.WaitFor(kLongWait));
    // This thread still reads too; the upgrade is tried by the writer below: it waits for both.
    {
        LockHolder upgrader(mutex, true);
        EXPECT_FALSE(upgrader.Acquired.WaitFor(50));
        reader.reset();
        EXPECT_FALSE(upgrader.Acquired.WaitFor(20));
        Unchecked::UnlockShared(mutex);
        EXPECT_TRUE(upgrader.Acquired.WaitFor(kLongWait));
    }
}

TEST(SyncRwMutex, ForeignUnlockSharedDoesNotLetAWriterIn) {
    RuntimeTest::AssertCapture asserts;
    Common::RwMutex mutex;
    auto reader = std::make_unique<LockHolder>(mutex, false);
    ASSERT_TRUE(reader->Acquired.WaitFor(kLongWait));
    Unchecked::UnlockShared(mutex); // this thread holds no read lock
    EXPECT_TRUE(asserts.Saw("the calling thread holds a read lock"));
    {
        LockHolder writer(mutex, true);
        EXPECT_FALSE(writer.Acquired.WaitFor(50));
        reader.reset();
        EXPECT_TRUE(writer.Acquired.WaitFor(kLongWait));
    }
}

// Eight threads that keep taking the lock shared, each letting go only once another one is inside
// (so that, but for the writer, some reader always holds it), never keep a writer waiting for
// good: once it waits, new readers wait behind it, and those inside leave.
TEST(SyncRwMutex, WriterGetsItsTurnWhileEightThreadsKeepReading) {
    Common::RwMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> written{false};
    std::atomic<bool> stop{false};
    Common::Event readersIn;
    std::vector<std::unique_ptr<Common::Thread>> readers;
    struct Reader {
        Common::RwMutex* Mutex;
        std::atomic<int>* Inside;
        std::atomic<bool>* Stop;
        Common::Event* ReadersIn;
    } reader{&mutex, &inside, &stop, &readersIn};
    for (int i = 0; i < kThreads; ++i) {
        readers.push_back(std::make_unique<Common::Thread>(
            [](void* p) -> uint32_t {
                auto* self = static_cast<Reader*>(p);
                while (!self->Stop->load()) {
                    Common::RwMutexSharedLock lock(*self->Mutex);
                    if (self->Inside->fetch_add(1) + 1 >= 2) self->ReadersIn->Set();
                    // Hands over to another reader; alone, it waits a little for one.
                    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
                    while (self->Inside->load() < 2 && !self->Stop->load() &&
                           std::chrono::steady_clock::now() < giveUp)
                        std::this_thread::yield();
                    self->Inside->fetch_sub(1);
                }
                return 0;
            },
            &reader));
    }
    ASSERT_TRUE(readersIn.WaitFor(kLongWait));
    std::pair<Common::RwMutex*, std::atomic<bool>*> writerState(&mutex, &written);
    Common::Thread writer(
        [](void* p) -> uint32_t {
            auto* state = static_cast<std::pair<Common::RwMutex*, std::atomic<bool>*>*>(p);
            Common::RwMutexExclusiveLock lock(*state->first);
            state->second->store(true);
            return 0;
        },
        &writerState);
    const bool ended = writer.WaitFor(kLongWait);
    stop = true;
    for (auto& thread : readers) ASSERT_TRUE(thread->WaitFor(kLongWait)) << "a reader hangs";
    if (!ended) {
        ASSERT_TRUE(writer.WaitFor(kLongWait));
    }
    EXPECT_TRUE(ended) << "the writer waited while readers kept coming";
    EXPECT_TRUE(written.load());
}

// A reader inside takes the lock shared again while a writer waits for it (the writer waits for
// it, so it must not wait for the writer); a new reader waits until the writer is done.
TEST(SyncRwMutex, ReaderInsideReadsAgainWhileAWriterWaits) {
    Common::RwMutex mutex;
    Unchecked::LockShared(mutex);
    {
        LockHolder writer(mutex, true);
        EXPECT_FALSE(writer.Acquired.WaitFor(50));
        Unchecked::LockShared(mutex); // granted at once
        {
            LockHolder reader(mutex, false);
            EXPECT_FALSE(reader.Acquired.WaitFor(50));
            Unchecked::UnlockShared(mutex);
            EXPECT_FALSE(writer.Acquired.WaitFor(20));
            Unchecked::UnlockShared(mutex);
            EXPECT_TRUE(writer.Acquired.WaitFor(kLongWait));
            EXPECT_FALSE(reader.Acquired.WaitFor(20));
            writer.Release.Set();
            EXPECT_TRUE(reader.Acquired.WaitFor(kLongWait));
        }
    }
}

TEST(SyncSemaphore, CountsSignals) {
    Common::Semaphore semaphore(1);
    semaphore.Signal(0); // nothing, never fails
    semaphore.Signal(2);
    for (int i = 0; i < 3; ++i) semaphore.Wait();

    std::atomic<int> passed{0};
    struct Args {
        Common::Semaphore* Semaphore;
        std::atomic<int>* Passed;
    } args{&semaphore, &passed};
    std::vector<std::unique_ptr<Common::Thread>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::make_unique<Common::Thread>(
            [](void* p) -> uint32_t {
                auto* a = static_cast<Args*>(p);
                a->Semaphore->Wait();
                a->Passed->fetch_add(1);
                return 0;
            },
            &args));
    semaphore.Signal(2);
    semaphore.Signal();
    for (auto& waiter : waiters) ASSERT_TRUE(waiter->WaitFor(kLongWait));
    EXPECT_EQ(passed.load(), 3);
}

TEST(SyncSemaphore, FailuresThrowTheirCodesWithTheSystemReason) {
    const auto codeOf = [](const std::function<void()>& action) -> std::pair<uint32_t, uint32_t> {
        try {
            action();
        } catch (const Common::Error& error) {
            return {error.GetCode(), error.GetReason().GetCode()};
        }
        return {0, 0};
    };
    // Beyond the maximum count 0x7FFFFFFF: the semaphore cannot be made, or not released.
    EXPECT_EQ(codeOf([] { Common::Semaphore tooMany(0x80000000u); }),
              std::make_pair(Common::kSemaphoreCreateFailed, Common::kSystemErrorCode));
    Common::Semaphore full(0x7FFFFFFFu);
    EXPECT_EQ(codeOf([&] { full.Signal(1); }),
              std::make_pair(Common::kSemaphoreSignalFailed, Common::kSystemErrorCode));
    full.Wait(); // still usable
}

TEST(SyncEvent, ManualAndAutomaticReset) {
    Common::Event manual(Common::EventReset::Manual, Common::EventStart::Signalled);
    EXPECT_TRUE(manual.WaitFor(0));
    EXPECT_TRUE(manual.WaitFor(0)); // stays set
    manual.Reset();
    EXPECT_FALSE(manual.WaitFor(0));

    Common::Event automatic(Common::EventReset::Automatic, Common::EventStart::Signalled);
    EXPECT_TRUE(automatic.WaitFor(0));
    EXPECT_FALSE(automatic.WaitFor(0)); // taken by the first wait
    automatic.Set();
    automatic.Set(); // setting a set event changes nothing
    EXPECT_TRUE(automatic.WaitFor(0));
    EXPECT_FALSE(automatic.WaitFor(10));
}

TEST(SyncEvent, ManualEventReleasesEveryWaiterAutoReleasesOne) {
    Common::Event manual(Common::EventReset::Manual);
    std::atomic<int> woken{0};
    struct Args {
        Common::Event* Event;
        std::atomic<int>* Woken;
    } args{&manual, &woken};
    std::vector<std::unique_ptr<Common::Thread>> waiters;
    const auto waiter = [](void* p) -> uint32_t {
        auto* a = static_cast<Args*>(p);
        if (a->Event->WaitFor(kLongWait)) a->Woken->fetch_add(1);
        return 0;
    };
    for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Common::Thread>(waiter, &args));
    manual.Set();
    for (auto& w : waiters) ASSERT_TRUE(w->WaitFor(kLongWait));
    EXPECT_EQ(woken.load(), 4);

    Common::Event automatic(Common::EventReset::Automatic);
    std::atomic<int> released{0};
    Args autoArgs{&automatic, &released};
    waiters.clear();
    const auto autoWaiter = [](void* p) -> uint32_t {
        auto* a = static_cast<Args*>(p);
        a->Event->Wait();
        a->Woken->fetch_add(1);
        return 0;
    };
    for (int i = 0; i < 3; ++i) waiters.push_back(std::make_unique<Common::Thread>(autoWaiter, &autoArgs));
    for (int i = 1; i <= 3; ++i) {
        automatic.Set();
        // Each set lets exactly one waiter through.
        for (int spin = 0; spin < 3000 && released.load() < i; ++spin) Common::Sleep(1);
        EXPECT_EQ(released.load(), i);
    }
    for (auto& w : waiters) ASSERT_TRUE(w->WaitFor(kLongWait));
}

// ---- Thread-local slots ----

std::atomic<int> g_tlsCallbacks{0};
std::atomic<void*> g_tlsLastValue{nullptr};

// The value first: a test that sees the count grow then finds the value stored.
void CountingCallback(void* value) {
    g_tlsLastValue.store(value);
    g_tlsCallbacks.fetch_add(1);
}

TEST(SyncTls, CallbackRunsAtThreadExitForNonNullValues) {
    g_tlsCallbacks = 0;
    const uint32_t slot = Common::Tls::Alloc(CountingCallback);
    ASSERT_NE(slot, Common::Tls::OUT_OF_INDEXES);
    static int marker = 0;
    struct Args {
        uint32_t Slot;
        void* Value;
    };
    Args withValue{slot, &marker}, withoutValue{slot, nullptr};
    const auto body = [](void* p) -> uint32_t {
        auto* a = static_cast<Args*>(p);
        if (a->Value) Common::Tls::SetValue(a->Slot, a->Value);
        return Common::Tls::GetValue(a->Slot) == a->Value ? 0 : 1;
    };
    {
        Common::Thread thread(body, &withValue);
        ASSERT_TRUE(thread.WaitFor(kLongWait));
        EXPECT_EQ(thread.GetExitCode(), 0u);
    }
    // The callback runs as the thread ends, after its function returned.
    for (int spin = 0; spin < 5000 && g_tlsCallbacks.load() == 0; ++spin) Common::Sleep(1);
    EXPECT_EQ(g_tlsCallbacks.load(), 1);
    EXPECT_EQ(g_tlsLastValue.load(), &marker);
    {
        Common::Thread thread(body, &withoutValue);
        ASSERT_TRUE(thread.WaitFor(kLongWait));
    }
    Common::Sleep(20);
    EXPECT_EQ(g_tlsCallbacks.load(), 1); // a null value gets no call

    // The thread that ends the process gets its call from the process-exit path.
    int mainValue = 0;
    Common::Tls::SetValue(slot, &mainValue);
    Common::Tls::OnThreadExit(Common::Tls::kProcessDetach);
    EXPECT_EQ(g_tlsCallbacks.load(), 2);
    EXPECT_EQ(g_tlsLastValue.load(), &mainValue);
    EXPECT_EQ(Common::Tls::GetValue(slot), nullptr);
    Common::Tls::OnThreadExit(Common::Tls::kThreadAttach); // not an exit: nothing
    EXPECT_EQ(g_tlsCallbacks.load(), 2);
    EXPECT_TRUE(Common::Tls::Free(slot));
}

TEST(SyncTls, FreedOrReplacedCallbackIsDropped) {
    RuntimeTest::AssertCapture asserts;
    g_tlsCallbacks = 0;
    const uint32_t first = Common::Tls::Alloc(CountingCallback);
    const uint32_t second = Common::Tls::Alloc([](void*) { g_tlsCallbacks.fetch_add(100); });
    EXPECT_TRUE(asserts.Saw("_Callback == 0"));
    static int marker = 0;
    struct Args {
        uint32_t First, Second;
    } args{first, second};
    Common::Thread thread(
        [](void* p) -> uint32_t {
            auto* a = static_cast<Args*>(p);
            Common::Tls::SetValue(a->First, &marker);
            Common::Tls::SetValue(a->Second, &marker);
            return 0;
        },
        &args);
    ASSERT_TRUE(thread.WaitFor(kLongWait));
    for (int spin = 0; spin < 5000 && g_tlsCallbacks.load() == 0; ++spin) Common::Sleep(1);
    Common::Sleep(20);
    // Only the registered (second) callback runs; the replaced one is gone.
    EXPECT_EQ(g_tlsCallbacks.load(), 100);
    EXPECT_TRUE(Common::Tls::Free(second));
    EXPECT_TRUE(Common::Tls::Free(first));

    EXPECT_FALSE(Common::Tls::Free(Common::Tls::OUT_OF_INDEXES));
    EXPECT_EQ(Common::Tls::GetValue(Common::Tls::OUT_OF_INDEXES), nullptr);
    EXPECT_TRUE(asserts.Saw("key != Common::Tls::OUT_OF_INDEXES"));
}

} // namespace
