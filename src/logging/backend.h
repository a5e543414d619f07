// The output object of one channel: its own copy of the channel's configuration, its output, its
// links and redirect target, the count of records it was given, named properties and the lock
// that serialises its writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "logging/channel_config.h"
#include "logging/log_record.h"

namespace Logging {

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

    // Called after IsFiltered said no, with the usage count incremented and, for kind flag
    // LOG_KIND_OWN_LOCK, under the backend's lock.
    virtual void Write(LogRecord& record) = 0;
    // Registers the properties, copies the configuration, expands the prefix and opens the output.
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

    // Links are the names of channels that receive every record this channel receives.
    uint32_t AddLink(const std::string& name);
    uint32_t RemoveLink(const std::string& name);
    const std::vector<std::string>& Links() const { return m_links; }
    const std::string& Redirect() const { return m_redirect; }
    void SetRedirect(std::string target) { m_redirect = std::move(target); }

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
    Common::Mutex& Lock() { return m_lock; }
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
    std::string m_redirect;
    std::vector<std::string> m_links;
    Common::Mutex m_lock;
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
