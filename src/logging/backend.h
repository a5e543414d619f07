// The backend of one channel: its own copy of the channel's configuration, where it writes, its
// links and redirect target, the count of records it was given, named properties and the lock
// that serialises its writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "logging/channel_config.h"
#include "logging/log_record.h"
#include "platform/thread_annotations.h"

namespace Logging {

// The lock of one backend: recursive (a backend's own self-trace may reach it again), and one a
// fork can try for a while and give up (see LoggingManager::HoldForFork). Its owner is named by
// the address of a thread-local object, which a forked child keeps for its one thread, so the
// child can give back what its thread took before the fork (a system recursive lock knows its
// owner by the thread's id, which the child does not keep).
class CAPABILITY("mutex") BackendLock {
public:
    void Lock() ACQUIRE() {
        if (Owned()) {
            ++m_depth;
            return;
        }
        m_mutex.lock();
        Own();
    }
    // Tries again and again for `wait` (not a timed system wait: ThreadSanitizer does not see
    // those).
    bool TryLockFor(std::chrono::microseconds wait) TRY_ACQUIRE(true) {
        if (Owned()) {
            ++m_depth;
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!m_mutex.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        }
        Own();
        return true;
    }
    void Unlock() RELEASE() {
        if (--m_depth != 0) return;
        m_owner.store(nullptr, std::memory_order_relaxed);
        m_mutex.unlock();
    }
    // In a forked child only, while it has one thread, for a lock that a thread of the parent
    // held at the fork (a write that did not end): the lock is free again, and Forsaken tells
    // that what it guards was left halfway and is not to be used in this process.
    void ForsakeInChild() {
        new (&m_mutex) std::mutex();
        m_owner.store(nullptr, std::memory_order_relaxed);
        m_depth = 0;
        m_forsaken = true;
    }
    bool Forsaken() const { return m_forsaken; }

private:
    static const void* Self() {
        static thread_local char marker;
        return &marker;
    }
    bool Owned() const { return m_owner.load(std::memory_order_relaxed) == Self(); }
    void Own() {
        m_owner.store(Self(), std::memory_order_relaxed);
        m_depth = 1;
    }

    std::mutex m_mutex;
    std::atomic<const void*> m_owner{nullptr}; // the holder's marker; null when free
    int32_t m_depth = 0;                       // the holder's depth; touched only by the holder
    bool m_forsaken = false; // set in a forked child before it has a second thread, never cleared
};

// Holds a backend's lock for its scope.
class SCOPED_CAPABILITY BackendLockHold {
public:
    explicit BackendLockHold(BackendLock& lock) ACQUIRE(lock) : m_lock(lock) { m_lock.Lock(); }
    ~BackendLockHold() RELEASE() { m_lock.Unlock(); }
    BackendLockHold(const BackendLockHold&) = delete;
    BackendLockHold& operator=(const BackendLockHold&) = delete;

private:
    BackendLock& m_lock;
};

// A backend is shared by every table that lists it (see LoggingManager): the manager calls each
// of its operations (Write, SetConfig, Stop, Flush, the properties, the filter) under its lock,
// so they never overlap, and calls none of them with any other lock of its own held. SetLevel is
// the one exception: a level is one atomic store.
class Backend {
public:
    enum PropertyType : int32_t { kDword = 0, kBool = 1, kString = 2 };
    // Reads (get true) or writes the value behind `value` (uint32_t*, bool* or std::string*).
    using Accessor = uint32_t (*)(Backend* backend, const char* name, void* value, bool get);

    struct Property {
        const char* name;
        bool readOnly;
        PropertyType type;
        void* value;       // uint32_t*, bool* or std::string* inside the backend, or null
        Accessor accessor; // or null
        uint32_t constant; // a dword with neither value nor accessor
    };

    explicit Backend(uint32_t kindFlags) : m_kindFlags(kindFlags) {}
    virtual ~Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Called after IsFiltered said no, with the usage count incremented, under the backend's lock
    // (for every kind: kind flag LOG_KIND_OWN_LOCK only tells whether the kind needs it).
    virtual void Write(LogRecord& record) = 0;
    // Registers the properties, copies the configuration, expands the prefix and opens the backend.
    virtual uint32_t SetConfig(const char* channel, const ChannelConfig& config) = 0;
    virtual ChannelConfig& GetConfig() = 0;
    virtual void RegisterProperties() = 0;
    virtual uint32_t SetLevel(int32_t level);
    virtual void Stop() {}
    virtual void Flush() {}
    // True when the channel is disabled or the record's level is below the channel's.
    virtual bool IsFiltered(const LogRecord& record);
    virtual uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index);
    virtual std::vector<std::string> ListProperties(bool all);
    virtual uint32_t GetProperty(const char* name, std::string& out);
    virtual uint32_t GetDWordProperty(const char* name, uint32_t& out);
    virtual uint32_t MakeSubChannelName(const char* channel, const char* sub, std::string& out);

    uint32_t SetPropertyValue(const char* name, const char* value);

    // Set (under the backend's lock) when the manager stopped the backend; records that still hold
    // a table listing it are no longer written, and it is never configured again.
    bool IsStopped() const { return m_stopped.load(std::memory_order_relaxed); }
    void MarkStopped() { m_stopped.store(true, std::memory_order_relaxed); }

    uint32_t KindFlags() const { return m_kindFlags; }
    // (configured flags & LOG_CONFIG_FLAGS_MASK) | kind flags.
    uint32_t GetEffectiveFlags();
    // The configuration's prefix as lines take it (none when empty).
    LinePrefix Prefix();

    // The manager's count of the records that reached this channel's name (its statistics entry),
    // once a record found it; null before.
    std::atomic<int32_t>* EventCounter() const { return m_eventCounter.load(std::memory_order_acquire); }
    void SetEventCounter(std::atomic<int32_t>* counter) {
        m_eventCounter.store(counter, std::memory_order_release);
    }

    uint64_t UsageCount() const { return m_usage.load(std::memory_order_relaxed); }
    void CountUsage() { m_usage.fetch_add(1, std::memory_order_relaxed); }
    BackendLock& Lock() { return m_lock; }
    bool HasOwnLock() const { return (m_kindFlags & LOG_KIND_OWN_LOCK) != 0; }

protected:
    void ClearProperties() { m_properties.clear(); }
    void AddProperty(const char* name, bool readOnly, uint32_t* value) {
        m_properties.push_back({name, readOnly, kDword, value, nullptr, 0});
    }
    void AddProperty(const char* name, bool readOnly, bool* value) {
        m_properties.push_back({name, readOnly, kBool, value, nullptr, 0});
    }
    void AddProperty(const char* name, bool readOnly, std::string* value) {
        m_properties.push_back({name, readOnly, kString, value, nullptr, 0});
    }
    void AddAccessor(const char* name, bool readOnly, PropertyType type, Accessor accessor) {
        m_properties.push_back({name, readOnly, type, nullptr, accessor, 0});
    }
    void AddConstant(const char* name, uint32_t value) {
        m_properties.push_back({name, true, kDword, nullptr, nullptr, value});
    }
    const Property* FindProperty(const char* name) const;
    void SetKindFlag(uint32_t bit, bool on) { m_kindFlags = on ? (m_kindFlags | bit) : (m_kindFlags & ~bit); }

    // Shared by SetConfig of every kind: steps 2 and 3 (copy, prefix expansion).
    void TakeConfig(ChannelConfig& own, const ChannelConfig& given);

private:
    uint32_t GetPropertyLocked(const char* name, std::string& out);

    uint32_t m_kindFlags;
    BackendLock m_lock;
    std::atomic<bool> m_stopped{false};
    std::atomic<uint64_t> m_usage{0};
    std::atomic<std::atomic<int32_t>*> m_eventCounter{nullptr};
    std::map<std::string, std::string> m_overrides;
    std::vector<Property> m_properties;
};

// Binds a backend to the configuration kind it embeds.
template <class Config>
class BaseBackend : public Backend {
public:
    explicit BaseBackend(uint32_t kindFlags) : Backend(kindFlags) {}

    uint32_t SetConfig(const char* channel, const ChannelConfig& config) override {
        RegisterProperties();
        TakeConfig(m_config, config);
        return Open(channel);
    }
    ChannelConfig& GetConfig() override { return m_config; }
    Config& Configuration() { return m_config; }

    virtual uint32_t Open(const char* channel) = 0;

protected:
    Config m_config;
};

} // namespace Logging
