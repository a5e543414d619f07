// pthread keys with a destructor run the clean-up callback at a thread's exit. The destructor of
// a key gets the value only, not the key, so each key with a callback is made with a destructor of
// its own record; a record whose callback was replaced or freed does nothing.
#include "core/sync/tls.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

#include "core/sync/runtime_assert.h"
#include "platform/std_mutex.h"

namespace Common {
namespace {

constexpr std::size_t kRecordCount = 8;

struct Registration {
    std::atomic<uint32_t> Key{Tls::OUT_OF_INDEXES}; // the record's key while it is in use
    std::atomic<Tls::Callback> Callback{nullptr};   // null when not (or no longer) registered
};

std::array<Registration, kRecordCount> g_records;
// The record of the registered callback, or -1.
std::atomic<int> g_registered{-1};
// Serialises registering and freeing; the records are atomics, read without it at thread exit.
Platform::StdMutex g_registrationLock;

void RunCallback(int record, void* value) {
    if (!value) return;
    if (const Tls::Callback callback = g_records[record].Callback.load(std::memory_order_acquire))
        callback(value);
}

template <std::size_t I>
void KeyDestructor(void* value) {
    RunCallback(static_cast<int>(I), value);
}

template <std::size_t... I>
constexpr std::array<void (*)(void*), kRecordCount> MakeDestructors(std::index_sequence<I...>) {
    return {&KeyDestructor<I>...};
}
constexpr std::array<void (*)(void*), kRecordCount> kDestructors =
    MakeDestructors(std::make_index_sequence<kRecordCount>{});

void OnProcessExit() { Tls::OnThreadExit(Tls::kProcessDetach); }

} // namespace

uint32_t Tls::Alloc(Callback callback) {
    if (!callback) return Platform::TlsAllocKey(nullptr);

    Platform::StdMutexLock guard(g_registrationLock);
    static const bool exitHandler = (std::atexit(OnProcessExit), true);
    (void)exitHandler;

    const int former = g_registered.load();
    RUNTIME_ASSERT(former < 0, "_Callback == 0");
    int record = -1;
    for (std::size_t i = 0; i < kRecordCount; ++i) {
        if (g_records[i].Key.load() == OUT_OF_INDEXES) {
            record = static_cast<int>(i);
            break;
        }
    }
    if (record < 0) {
        // Every record belongs to a live key with a (former) callback: that much misuse leaves
        // the new slot without clean-up.
        RUNTIME_ASSERT(false, "a free clean-up record");
        return Platform::TlsAllocKey(nullptr);
    }
    const uint32_t key = Platform::TlsAllocKey(kDestructors[static_cast<std::size_t>(record)]);
    if (key == OUT_OF_INDEXES) return key;
    if (former >= 0) g_records[static_cast<std::size_t>(former)].Callback.store(nullptr);
    g_records[static_cast<std::size_t>(record)].Key.store(key);
    g_records[static_cast<std::size_t>(record)].Callback.store(callback, std::memory_order_release);
    g_registered.store(record);
    return key;
}

bool Tls::Free(uint32_t index) {
    RUNTIME_ASSERT(index != OUT_OF_INDEXES, "key != Common::Tls::OUT_OF_INDEXES");
    if (index == OUT_OF_INDEXES) return false;
    // The record is given up only after its key is gone, so that a new registration never meets
    // a thread exit of the old key.
    Platform::StdMutexLock guard(g_registrationLock);
    const bool freed = Platform::TlsFreeKey(index);
    for (std::size_t i = 0; i < kRecordCount; ++i) {
        if (g_records[i].Key.load() == index) {
            g_records[i].Callback.store(nullptr);
            g_records[i].Key.store(OUT_OF_INDEXES);
            if (g_registered.load() == static_cast<int>(i)) g_registered.store(-1);
        }
    }
    return freed;
}

void* Tls::GetValue(uint32_t index) {
    RUNTIME_ASSERT(index != OUT_OF_INDEXES, "key != Common::Tls::OUT_OF_INDEXES");
    return Platform::TlsGetValue(index);
}

bool Tls::SetValue(uint32_t index, void* value) { return Platform::TlsSetValue(index, value); }

void Tls::OnThreadExit(uint32_t reason) {
    if (reason != kThreadDetach && reason != kProcessDetach) return;
    const int record = g_registered.load();
    if (record < 0) return;
    const uint32_t key = g_records[static_cast<std::size_t>(record)].Key.load();
    RUNTIME_ASSERT(key != OUT_OF_INDEXES, "key != Common::Tls::OUT_OF_INDEXES");
    if (key == OUT_OF_INDEXES) return;
    void* value = Platform::TlsGetValue(key);
    if (!value) return;
    Platform::TlsSetValue(key, nullptr);
    RunCallback(record, value);
}

} // namespace Common
