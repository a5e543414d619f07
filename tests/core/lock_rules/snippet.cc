// Compiled (not run) by lock_rules_test.py: with no CASE it keeps every lock rule; each CASE
// breaks one, on the line marked with its number, and the compiler must refuse that line.
#include "core/sync/mutex.h"
#include "core/sync/rw_mutex.h"
#include "platform/std_mutex.h"

namespace {

struct Counter {
    Common::Mutex lock;
    int value GUARDED_BY(lock) = 0;

    void AddLocked(int n) REQUIRES(lock) { value += n; }

    int Read() {
        Common::MutexLock guard(lock);
        return value;
    }
    void Add(int n) {
        Common::MutexLock guard(&lock);
        AddLocked(n);
        guard.Unlock();
#if CASE == 1
        value = 0; // case 1: written after the guard's early release
#endif
    }
    int ReadUnlocked() {
#if CASE == 2
        return value; // case 2: read without the lock
#else
        return 0;
#endif
    }
    void AddUnlocked() {
#if CASE == 3
        AddLocked(1); // case 3: a function that requires the lock, called without it
#endif
    }
};

Common::LightweightMutex g_lock;
int g_count GUARDED_BY(g_lock) = 0;

void Bump() {
    {
        Common::LightweightMutexLock guard(g_lock);
        ++g_count;
    }
#if CASE == 4
    ++g_count; // case 4: a global written after its guard's scope
#endif
}

struct Queue {
    Platform::StdMutex lock;
    std::condition_variable changed;
    int items GUARDED_BY(lock) = 0;

    void Take() {
        Platform::StdMutexLock guard(lock);
        while (items == 0) guard.Wait(changed);
        --items;
    }
    void Put() {
#if CASE == 5
        ++items; // case 5: a std::mutex-based lock's field written without it
#endif
        Platform::StdMutexLock guard(lock);
        ++items;
        changed.notify_one();
    }
};

struct Table {
    Common::RwMutex lock;
    int size GUARDED_BY(lock) = 0;

    int Size() {
        Common::RwMutexSharedLock guard(lock);
        return size;
    }
    void Grow() {
        Common::RwMutexSharedLock guard(lock);
#if CASE == 6
        ++size; // case 6: written under the shared lock only
#endif
    }
};

} // namespace

int main() {
    Counter counter;
    counter.Add(1);
    Bump();
    Queue queue;
    queue.Put();
    queue.Take();
    Table table;
    table.Grow();
    return counter.Read() + counter.ReadUnlocked() + table.Size();
}
