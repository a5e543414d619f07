#include "file/dir_notify.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "core/assert.h"
#include "core/error.h"
#include "core/sync/mutex.h"
#include "core/sync/semaphore.h"
#include "core/thread/common_thread.h"
#include "platform/change_watch.h"
#include "platform/sync.h"
#include "platform/wait.h"

namespace {

// Reports a failed consistency check with the notifier's own text for it; processing goes on.
#define NOTIFIER_CHECK(condition, text)                                                                      \
    ((condition) ? static_cast<void>(0) : static_cast<void>(::SafeAssertFailed(text, __FILE__, __LINE__)))

constexpr uint32_t kItems = kNotificationItemsPerBucket;

// One registration.
struct NotificationItem {
    bool InUse = false;
    // The handle is in the worker's wait set.
    bool Active = false;
    // The change handle; -1 while in use means closed, the item living on for the callback
    // directories that still carry its cookie.
    int Handle = -1;
    // The notifier's own object for the registered directory.
    notification_registrant* Dir = nullptr;
    notification_sink* Notify = nullptr;
    // The registering directory's reference plus one per callback directory carrying the cookie.
    uint32_t RefCount = 0;
    // How the handle is waited for; a directory's is a watch (this number) in the bucket's group.
    Platform::ChangeHandleKind Kind = Platform::ChangeHandleKind::Readable;
    int Watch = -1;
    // A change seen and not yet handed to the sink: it is as soon as the item is armed.
    bool Pending = false;
};

// One worker with its items. The semaphore is the ownership token of the items' wait state: the
// worker holds it while it builds its wait set and waits, and gives it away only around
// callbacks and when its control event is set. Other threads change a bucket only under the
// global lock and, while a worker runs, with the token taken from the worker (Pause).
struct NotificationBucket {
    explicit NotificationBucket(uint32_t place) : FirstCookie(1 + kItems * place) {}

    NotificationBucket* Next = nullptr;
    const uint32_t FirstCookie;
    uint32_t ItemCount = 0;
    uint32_t ActiveCount = 0;
    NotificationItem Items[kItems];
    Common::Semaphore Token{1};
    // Set by a thread that wants the token while the worker waits (Pause).
    std::unique_ptr<Platform::PollableEvent> ControlEvent;
    // One watch instance for the directories of all the items (made with the first of them).
    int WatchGroup = -1;
    Common::Thread* Worker = nullptr;
    std::atomic<uint64_t> WorkerId{0};
    bool Stop = false;

    uint32_t Add(int handle, notification_registrant* dir, notification_sink* sink);
    bool Update(uint32_t index, notification_registrant* dir, notification_sink* sink);
    void Remove(uint32_t index);
    void Rearm(uint32_t index);
    void Pause();
    void Resume();
    // Marks the items that saw a change since the last wait (with the token held).
    void TakeChanges(const int* fds, const uint32_t* itemOf, const bool* ready, uint32_t count);
    // Hands the first armed item with a change to its sink (quiet from then on); false when
    // there is none. Gives the token away around the callback.
    bool ServeOne();
    // Answers the worker to wait for (the caller deletes it), or null.
    Common::Thread* Destroy();
    bool CalledByWorker() const {
        return WorkerId.load(std::memory_order_acquire) == Platform::GetCurrentThreadId();
    }
};

// Guards the list, the counts and the items against the directories' threads; recursive, so a
// callback may register, re-arm and drop.
Common::LightweightMutex g_lock;
NotificationBucket* g_head = nullptr;
uint32_t g_totalItemCount = 0;
// Workers started and not yet at their end (a stopped worker still frees its bucket).
std::atomic<uint32_t> g_liveWorkers{0};
// How often the calling thread holds the global lock.
thread_local uint32_t t_lockDepth = 0;

class SCOPED_CAPABILITY GlobalLock {
public:
    GlobalLock() ACQUIRE(g_lock) {
        g_lock.Lock();
        ++t_lockDepth;
    }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
    ~GlobalLock() RELEASE() { Unlock(); }
    void Unlock() RELEASE() {
        if (!m_held) return;
        m_held = false;
        --t_lockDepth;
        g_lock.Unlock();
    }

private:
    bool m_held = true;
};

uint32_t NotificationThread(void* argument);

void FreeBucket(NotificationBucket* bucket) {
    Platform::CloseDescriptor(bucket->WatchGroup);
    delete bucket;
}

void NotificationBucket::Pause() {
    if (Worker == nullptr || CalledByWorker()) return;
    // The event stays set until the token is ours, so a worker that takes the token back first
    // sees the event again at once and hands it over again.
    ControlEvent->Signal();
    Token.Wait();
    ControlEvent->Reset();
}

void NotificationBucket::Resume() {
    if (Worker != nullptr) {
        if (!CalledByWorker()) Token.Signal();
        return;
    }
    if (ActiveCount == 0) return;
    if (ControlEvent == nullptr) {
        ControlEvent.reset(new (std::nothrow) Platform::PollableEvent());
        if (ControlEvent != nullptr && !ControlEvent->Valid()) ControlEvent.reset();
        if (ControlEvent == nullptr) return; // the items stay unwatched until the next Resume
    }
    g_liveWorkers.fetch_add(1, std::memory_order_relaxed);
    try {
        Worker = new Common::Thread(&NotificationThread, this);
    } catch (const std::exception&) {
        Worker = nullptr; // likewise
        g_liveWorkers.fetch_sub(1, std::memory_order_relaxed);
    }
}

uint32_t NotificationBucket::Add(int handle, notification_registrant* dir, notification_sink* sink) {
    NOTIFIER_CHECK(handle >= 0, "Handle != 0");
    NOTIFIER_CHECK(dir != nullptr, "Dir != 0");
    NOTIFIER_CHECK(sink != nullptr, "Notify != 0");
    NOTIFIER_CHECK(ItemCount < kItems, "ItemCount < ITEMS_PER_BUCKET");
    uint32_t index = 0;
    while (index < kItems && Items[index].InUse) ++index;
    auto refuse = [&] {
        Platform::CloseDescriptor(handle);
        delete dir;
        return 0x80000000u;
    };
    if (index == kItems) {
        NOTIFIER_CHECK(false, "false");
        return refuse();
    }
    const Platform::ChangeHandleKind kind = Platform::GetChangeHandleKind(handle);
    Pause();
    int watch = -1;
    if (kind == Platform::ChangeHandleKind::Directory) {
        if (WatchGroup < 0) WatchGroup = Platform::OpenChangeWatchGroup();
        watch = WatchGroup < 0 ? -1 : Platform::AddDirChangeWatch(WatchGroup, handle);
        if (watch < 0) {
            Resume();
            return refuse();
        }
    }
    sink->AddRef();
    Items[index] = NotificationItem{true, true, handle, dir, sink, 1, kind, watch, false};
    ++ItemCount;
    ++g_totalItemCount;
    ++ActiveCount;
    Resume();
    return index;
}

bool NotificationBucket::Update(uint32_t index, notification_registrant* dir, notification_sink* sink) {
    NOTIFIER_CHECK(dir != nullptr, "Dir != 0");
    NOTIFIER_CHECK(sink != nullptr, "Notify != 0");
    NOTIFIER_CHECK(index < kItems, "Index < ITEMS_PER_BUCKET");
    if (index >= kItems || !Items[index].InUse) return false;
    NOTIFIER_CHECK(ItemCount != 0, "ItemCount != 0");
    NOTIFIER_CHECK(g_totalItemCount != 0, "TotalItemCount != 0");
    // The worker reads the directory and the sink as soon as a handle fires, without the global
    // lock: take the token so that neither changes under it.
    Pause();
    NotificationItem& item = Items[index];
    sink->AddRef();
    delete item.Dir;
    item.Dir = dir;
    item.Notify->Release();
    item.Notify = sink;
    Resume();
    return true;
}

void NotificationBucket::Remove(uint32_t index) {
    NOTIFIER_CHECK(index < kItems, "Index < ITEMS_PER_BUCKET");
    if (index >= kItems || !Items[index].InUse) return;
    NOTIFIER_CHECK(ItemCount != 0, "ItemCount != 0");
    NOTIFIER_CHECK(g_totalItemCount != 0, "TotalItemCount != 0");
    // Taken also for a quiet item: the worker counts a callback's reference with the token held.
    Pause();
    NotificationItem& item = Items[index];
    if (item.Active) {
        NOTIFIER_CHECK(ActiveCount != 0, "ActiveCount != 0");
        --ActiveCount;
        item.Active = false;
    }
    if (item.Watch >= 0) {
        // Another registration of the same directory in this bucket shares the watch.
        bool shared = false;
        for (uint32_t i = 0; i < kItems; ++i) {
            shared |= i != index && Items[i].InUse && Items[i].Watch == item.Watch;
        }
        if (!shared) Platform::RemoveDirChangeWatch(WatchGroup, item.Watch);
        item.Watch = -1;
    }
    item.Pending = false;
    Platform::CloseDescriptor(item.Handle);
    item.Handle = -1;
    if (--item.RefCount == 0) {
        item.Notify->Release();
        delete item.Dir;
        item = NotificationItem{};
        --ItemCount;
        --g_totalItemCount;
    }
    Resume();
}

void NotificationBucket::Rearm(uint32_t index) {
    NOTIFIER_CHECK(index < kItems, "Index < ITEMS_PER_BUCKET");
    if (index >= kItems) return;
    NotificationItem& item = Items[index];
    if (!item.InUse || item.Handle < 0) return;
    // The worker clears Active with the token held: look at it only with the token.
    Pause();
    if (!item.Active) {
        item.Active = true;
        ++ActiveCount;
    }
    // A change seen while the item was quiet (or still in its handle) is handed over at once.
    Resume();
}

Common::Thread* NotificationBucket::Destroy() {
    NOTIFIER_CHECK(ActiveCount == 0, "ActiveCount == 0");
    NOTIFIER_CHECK(ItemCount == 0, "ItemCount == 0");
    if (Worker == nullptr) {
        FreeBucket(this);
        return nullptr;
    }
    const bool byWorker = CalledByWorker();
    if (!byWorker) Pause();
    Common::Thread* thread = Worker;
    Stop = true;
    Worker = nullptr;
    // The worker frees the bucket when it leaves its loop; inside a callback, after it returns.
    if (byWorker) {
        delete thread;
        return nullptr;
    }
    Token.Signal();
    return thread;
}

void NotificationBucket::TakeChanges(const int* fds, const uint32_t* itemOf, const bool* ready,
                                     uint32_t count) {
    for (uint32_t i = 1; i < count; ++i) {
        if (!ready[i]) continue;
        if (fds[i] != WatchGroup) {
            // Drained now: what arrives later keeps the handle readable for the next wait.
            NotificationItem& item = Items[itemOf[i]];
            Platform::DrainDescriptor(item.Handle);
            item.Pending = true;
            continue;
        }
        // Every change of the group, also of quiet items (they are handed over when re-armed).
        std::vector<int> watches;
        bool overflow = false;
        Platform::ReadChangeWatchGroup(WatchGroup, watches, overflow);
        for (NotificationItem& item : Items) {
            if (!item.InUse || item.Watch < 0) continue;
            for (int watch : watches) item.Pending |= watch == item.Watch;
            item.Pending |= overflow;
        }
    }
}

bool NotificationBucket::ServeOne() {
    uint32_t index = 0;
    while (index < kItems && !(Items[index].Active && Items[index].Pending)) ++index;
    if (index == kItems) return false;
    NotificationItem& item = Items[index];
    // Quiet until re-armed.
    item.Pending = false;
    --ActiveCount;
    item.Active = false;
    notification_registrant* changed = item.Dir->OpenForNotification();
    if (changed == nullptr) {
        Token.Signal();
        Token.Wait();
        return true;
    }
    notification_sink* sink = item.Notify;
    sink->AddRef();
    const uint32_t cookie = FirstCookie + index;
    ++item.RefCount;
    changed->SetNotificationCookie(cookie);
    Token.Signal();
    sink->OnChange(changed->AsDir());
    sink->Release();
    GlobalLock lock;
    Token.Wait();
    if (changed->GetNotificationCookie() == cookie && item.RefCount > 1) {
        --item.RefCount;
        changed->SetNotificationCookie(0);
    }
    // A directory still carrying the cookie drops the last reference here, which may free the
    // item and, with it, every bucket (this one stops its loop).
    delete changed;
    return true;
}

uint32_t NotificationThread(void* argument) {
    auto* bucket = static_cast<NotificationBucket*>(argument);
    bucket->WorkerId.store(Platform::GetCurrentThreadId(), std::memory_order_release);
    bucket->Token.Wait();
    while (!bucket->Stop) {
        // Every change seen is handed over before the next wait, one callback at a time; the
        // items may change during each.
        if (bucket->ServeOne()) continue;
        // The control event, the directories' watch group when one of them is armed, and the
        // handle of every other armed item.
        int fds[2 + kItems];
        uint32_t itemOf[2 + kItems];
        bool ready[2 + kItems];
        uint32_t n = 1, armed = 0;
        bool directories = false;
        fds[0] = bucket->ControlEvent->Descriptor();
        for (uint32_t i = 0; i < kItems; ++i) {
            const NotificationItem& item = bucket->Items[i];
            if (!item.Active) continue;
            ++armed;
            if (item.Watch >= 0) {
                directories = true;
                continue;
            }
            fds[n] = item.Handle;
            itemOf[n++] = i;
        }
        if (directories) fds[n++] = bucket->WatchGroup;
        NOTIFIER_CHECK(armed == bucket->ActiveCount, "n == self.ActiveCount");
        const int result = Platform::WaitReadable(fds, n, ready);
        if (result > 0) bucket->TakeChanges(fds, itemOf, ready, n);
        if (result < 0 || ready[0]) {
            // The control event (or a failed wait): let the other thread have the token.
            bucket->Token.Signal();
            bucket->Token.Wait();
        }
    }
    NOTIFIER_CHECK(bucket->Worker == nullptr, "Thread == 0");
    FreeBucket(bucket);
    g_liveWorkers.fetch_sub(1, std::memory_order_release);
    return 0;
}

// The bucket and index of a cookie, or null when the cookie is unknown.
NotificationBucket* FindCookie(uint32_t cookie, uint32_t& index) {
    index = cookie - 1;
    NotificationBucket* bucket = g_head;
    while (bucket != nullptr && index >= kItems) {
        bucket = bucket->Next;
        index -= kItems;
    }
    return bucket;
}

} // namespace

uint32_t RegisterDirNotification(uint32_t cookie, int handle, notification_registrant* dir,
                                 notification_sink* sink) {
    if (cookie == 0 && (handle < 0 || dir == nullptr || sink == nullptr)) {
        Platform::CloseDescriptor(handle);
        return 0;
    }
    // The notifier's own object for the directory, made on the registering thread.
    notification_registrant* own = nullptr;
    if (dir != nullptr && sink != nullptr && (cookie == 0 || handle < 0)) {
        own = dir->OpenForNotification();
        if (own == nullptr) {
            Platform::CloseDescriptor(handle);
            return 0;
        }
    }
    GlobalLock lock;
    if (cookie == 0) {
        NotificationBucket** link = &g_head;
        uint32_t place = 0;
        while (*link != nullptr && (*link)->ItemCount >= kItems) {
            link = &(*link)->Next;
            ++place;
        }
        if (*link == nullptr) {
            NotificationBucket* created = nullptr;
            try {
                created = new NotificationBucket(place);
            } catch (const std::exception&) {
                created = nullptr;
            }
            if (created == nullptr) {
                lock.Unlock();
                Platform::CloseDescriptor(handle);
                delete own;
                return 0;
            }
            *link = created;
        }
        const uint32_t index = (*link)->Add(handle, own, sink);
        if (index >= kItems) return 0;
        return (*link)->FirstCookie + index;
    }
    std::vector<Common::Thread*> stopped;
    uint32_t index = 0;
    if (NotificationBucket* bucket = FindCookie(cookie, index)) {
        if (handle < 0 && own != nullptr) {
            if (bucket->Update(index, own, sink)) return cookie;
        } else {
            bucket->Remove(index);
            if (g_totalItemCount == 0) {
                NotificationBucket* list = g_head;
                g_head = nullptr;
                while (list != nullptr) {
                    NotificationBucket* next = list->Next;
                    if (Common::Thread* worker = list->Destroy()) stopped.push_back(worker);
                    list = next;
                }
            }
        }
    }
    lock.Unlock();
    // A stopping worker may be on its way to the global lock (after a callback that dropped its
    // own directory's reference), so it is waited for only outside it. A thread that still holds
    // the lock further up (a callback) leaves the workers to end and free themselves.
    for (Common::Thread* worker : stopped) {
        if (t_lockDepth == 0) worker->Wait();
        delete worker;
    }
    delete own; // not taken (unknown cookie, or a free item)
    Platform::CloseDescriptor(handle);
    return 0;
}

void RearmDirNotification(uint32_t cookie) {
    if (cookie == 0) return;
    GlobalLock lock;
    uint32_t index = 0;
    if (NotificationBucket* bucket = FindCookie(cookie, index)) bucket->Rearm(index);
}

DirNotificationCounts GetDirNotificationCounts() {
    GlobalLock lock;
    DirNotificationCounts counts;
    for (NotificationBucket* b = g_head; b != nullptr; b = b->Next) {
        ++counts.Buckets;
    }
    counts.Workers = g_liveWorkers.load(std::memory_order_acquire);
    counts.Items = g_totalItemCount;
    return counts;
}
