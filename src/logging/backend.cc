/*
 * Implements what the kinds of backend share: the level filter, named properties and the taking
 * over of a configuration. A property name is looked up first among the registered properties,
 * which lead to a variable, an accessor or a constant, and then among the overrides, a map of
 * texts set at run time. Values cross this interface as text and are converted to the registered
 * type under the backend's lock. Taking a configuration also settles the kind flag that tells
 * whether the prefix is fully expanded, which the prefix and the effective flags later report.
 */
#include "logging/backend.h"

#include <algorithm>
#include <cstring>

#include "core/assert.h"
#include "logging/names.h"

namespace Logging {
namespace {

// Property values are guarded by the backend's lock: a property may be set while a record is
// written or while another thread sets or reads one. The manager calls in with the lock held
// already (it is recursive); other callers get it here.
class PropertyGuard {
public:
    explicit PropertyGuard(Backend& backend) : m_lock(backend.Lock()) {}

private:
    BackendLockHold m_lock;
};

} // namespace

uint32_t Backend::SetLevel(int32_t level) {
    // The level is a plain integer in the configuration, and this store is made without the
    // backend's lock; the filter reads it through an atomic_ref as well, so the two do not race.
    std::atomic_ref<int32_t>(GetConfig().level).store(level, std::memory_order_relaxed);
    return LOGGING_RC_NOERROR;
}

bool Backend::IsFiltered(const LogRecord& record) {
    ChannelConfig& config = GetConfig();
    if (!config.enabled) return true;
    return record.Level() < std::atomic_ref<int32_t>(config.level).load(std::memory_order_relaxed);
}

uint32_t Backend::ReadLog(int32_t, std::string&, uint32_t) { return LOGGING_RC_NOT_SUPPORTED; }

uint32_t Backend::MakeSubChannelName(const char*, const char*, std::string&) {
    return LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
}

std::vector<std::string> Backend::ListProperties(bool all) {
    PropertyGuard guard(*this);
    std::vector<std::string> names;
    if (all) {
        for (const auto& entry : m_overrides) names.push_back(entry.first);
    } else {
        for (const Property& p : m_properties) names.emplace_back(p.name);
    }
    return names;
}

const Backend::Property* Backend::FindProperty(const char* name) const {
    for (const Property& p : m_properties) {
        if (std::strcmp(p.name, name) == 0) return &p;
    }
    return nullptr;
}

uint32_t Backend::GetProperty(const char* name, std::string& out) {
    PropertyGuard guard(*this);
    return GetPropertyLocked(name, out);
}

// The caller holds the lock. A variable takes precedence over an accessor, and only a dword may
// have neither: it then answers its constant. A dword or bool is read into a local first, so a
// failing accessor leaves `out` as it was.
uint32_t Backend::GetPropertyLocked(const char* name, std::string& out) {
    if (name == nullptr) return LOGGING_RC_INVALID_PARAM;
    if (const Property* p = FindProperty(name)) {
        switch (p->type) {
        case kString:
            if (p->value != nullptr) {
                out = *static_cast<std::string*>(p->value);
                return LOGGING_RC_NOERROR;
            }
            return p->accessor(this, name, &out, true);
        case kDword: {
            uint32_t number = p->constant;
            if (p->value != nullptr) {
                number = *static_cast<uint32_t*>(p->value);
            } else if (p->accessor != nullptr) {
                if (uint32_t rc = p->accessor(this, name, &number, true); rc != LOGGING_RC_NOERROR) return rc;
            }
            out = ToDecimal(number);
            return LOGGING_RC_NOERROR;
        }
        case kBool: {
            bool flag = false;
            if (p->value != nullptr) {
                flag = *static_cast<bool*>(p->value);
            } else if (uint32_t rc = p->accessor(this, name, &flag, true); rc != LOGGING_RC_NOERROR) {
                return rc;
            }
            out.assign(1, flag ? '1' : '0');
            return LOGGING_RC_NOERROR;
        }
        }
        // Reached only when the type is none of the three, since each case above returns.
        SafeAssertFailed("!\"invalid property type\"", __FILE__, __LINE__);
        return LOGGING_RC_INTERNAL;
    }
    auto it = m_overrides.find(name);
    if (it == m_overrides.end()) return LOGGING_RC_NO_SUCH_PROPERTY;
    out = it->second;
    return LOGGING_RC_NOERROR;
}

uint32_t Backend::GetDWordProperty(const char* name, uint32_t& out) {
    std::string text;
    // The number is parsed from a copy of the text, after the lock was given back. A bool arrives
    // here as "0" or "1".
    if (uint32_t rc = GetProperty(name, text); rc != LOGGING_RC_NOERROR) return rc;
    return ParseNumber(text, out) ? LOGGING_RC_NOERROR : LOGGING_RC_PROPERTY_TYPE_MISMATCH;
}

// A null value counts as empty text. A registered name never reaches the overrides, so an override
// cannot hide a registered property.
uint32_t Backend::SetPropertyValue(const char* name, const char* value) {
    if (name == nullptr || *name == '\0') return LOGGING_RC_INVALID_PARAM;
    PropertyGuard guard(*this);
    const char* text = value != nullptr ? value : "";
    if (const Property* p = FindProperty(name)) {
        if (p->readOnly) return LOGGING_RC_READ_ONLY;
        if (p->type == kString) {
            if (p->value != nullptr) {
                *static_cast<std::string*>(p->value) = text;
                return LOGGING_RC_NOERROR;
            }
            // The accessor takes a pointer to a std::string it may change, so it gets a local
            // copy.
            std::string copy = text;
            return p->accessor(this, name, &copy, false);
        }
        uint32_t number = 0;
        if (!ParseNumber(text, number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
        if (p->type == kBool) {
            // Any number but 0 means true: after setting "2", a bool variable reads back as "1".
            bool flag = number != 0;
            if (p->value != nullptr) {
                *static_cast<bool*>(p->value) = flag;
                return LOGGING_RC_NOERROR;
            }
            return p->accessor(this, name, &flag, false);
        }
        if (p->value != nullptr) {
            *static_cast<uint32_t*>(p->value) = number;
            return LOGGING_RC_NOERROR;
        }
        return p->accessor != nullptr ? p->accessor(this, name, &number, false) : LOGGING_RC_READ_ONLY;
    }
    // For an unregistered name, empty text removes the override; removing one that does not exist
    // is an error.
    if (*text == '\0') return m_overrides.erase(name) != 0 ? LOGGING_RC_NOERROR : LOGGING_RC_NO_SUCH_PROPERTY;
    uint32_t number = 0;
    // Overrides hold only text that parses as a number, but they keep it as it was written, not in
    // a normalised form.
    if (!ParseNumber(text, number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
    m_overrides[name] = text;
    return LOGGING_RC_NOERROR;
}

// Configured bits outside the mask are dropped, and the kind flags are added last, so a
// configuration cannot switch them off.
uint32_t Backend::GetEffectiveFlags() { return (GetConfig().flags & LOG_CONFIG_FLAGS_MASK) | m_kindFlags; }

LinePrefix Backend::Prefix() {
    const std::string& prefix = GetConfig().msgprefix;
    if (prefix.empty()) return LinePrefix{};
    return LinePrefix{prefix.c_str(), (m_kindFlags & LOG_KIND_PREFIX_EXPANDED) != 0};
}

void Backend::TakeConfig(ChannelConfig& own, const ChannelConfig& given) {
    own.CopyFrom(given);
    bool expanded = true;
    if (!own.msgprefix.empty()) {
        uint32_t unresolved = 0;
        // The process id and name are filled in once, on the backend's own copy; `given` stays
        // unchanged.
        own.msgprefix = ExpandTemplate(own.msgprefix, kTemplatePid | kTemplatePname, nullptr, &unresolved);
        // Only a date or target left over marks the prefix as not expanded; other unresolved bits
        // do not count.
        expanded = (unresolved & (kTemplateDate | kTemplateTarget)) == 0;
    }
    // Set or cleared each time, so the flag from an earlier configuration does not linger; an
    // empty prefix counts as expanded.
    SetKindFlag(LOG_KIND_PREFIX_EXPANDED, expanded);
}

} // namespace Logging
