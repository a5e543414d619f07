// The flat functions: each forwards to the process-wide manager. None throws.
#include <cstdlib>
#include <cstring>
#include <new>

#include "logging/channel_config.h"
#include "logging/check.h"
#include "logging/log_api.h"
#include "logging/log_record.h"
#include "logging/manager.h"

using Logging::LoggingManager;

namespace {

// Runs `body`, answering `fallback` when it throws (allocation failures).
template <class Result, class Body>
Result Guarded(Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

// For calls without an answer: an exception ends the body where it was thrown and is dropped here,
// so the caller is not told that its record or flush was lost. Without the catch, noexcept would
// end the process.
template <class Body>
void Guarded(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

} // namespace

extern "C" {

void log_vprint(const char* channel, int32_t level, const _log_location* location, const char* format,
                va_list args) {
    Guarded([&] { LoggingManager::Instance().Log(channel, level, location, format, args); });
}

void log_write_raw(const char* channel, int32_t level, const void* data, uint32_t size) {
    Guarded([&] { LoggingManager::Instance().LogRaw(channel, level, data, size); });
}

void log_scope_enter(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                     const char* format, va_list args) {
    Guarded([&] { LoggingManager::Instance().LogScopeEnter(location, level, channel, scope, format, args); });
}

void log_scope_leave(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                     bool exception) {
    Guarded([&] { LoggingManager::Instance().LogScopeLeave(location, level, channel, scope, exception); });
}

// A failure reads the same as a level that is switched off: false.
bool log_check_level(const char* channel, int32_t level) {
    return Guarded(false, [&] { return LoggingManager::Instance().CheckLevel(channel, level); });
}

// Answers 0 both for a null config, without reaching the manager, and when Initialize throws.
int32_t log_initialize(const _log_init_config* config, _log_trace_logic* panic) {
    if (config == nullptr) return 0;
    return Guarded(int32_t{0}, [&] { return LoggingManager::Instance().Initialize(config, panic); });
}

bool log_shutdown(int32_t cookie) {
    return Guarded(false, [&] { return LoggingManager::Instance().Shutdown(cookie); });
}

void log_flush() {
    Guarded([&] { LoggingManager::Instance().FlushAll(); });
}

// The out pointer is cleared before the manager is asked, so an exception, answered as
// LOGGING_RC_INTERNAL, cannot leave the caller with a stale value.
int32_t log_get_channel_config(const char* channel, void** config) {
    if (!LOGGING_CHECK(config != nullptr, "config")) return LOGGING_RC_INVALID_PARAM;
    *config = nullptr;
    return Guarded(static_cast<int32_t>(LOGGING_RC_INTERNAL), [&] {
        return static_cast<int32_t>(LoggingManager::Instance().GetChannelConfig(channel, config));
    });
}

// Both pointers are checked before anything is stored through value; after that a failed lookup
// leaves 0 unless the manager stored something itself.
int32_t log_get_dword_property(const char* channel, const char* property, uint32_t* value) {
    if (!LOGGING_CHECK(property != nullptr && value != nullptr, "property && value"))
        return LOGGING_RC_INVALID_PARAM;
    *value = 0;
    return Guarded(static_cast<int32_t>(LOGGING_RC_INTERNAL), [&] {
        return static_cast<int32_t>(LoggingManager::Instance().GetDWordProperty(channel, property, *value));
    });
}

// Hands out a copy that the caller owns and gives back to log_free. The pointer is cleared first
// and set last, so an empty name, a failed allocation or an exception leaves it null.
void log_get_default_channel(char** channel) {
    if (channel == nullptr) return;
    *channel = nullptr;
    Guarded([&] {
        const std::string name = LoggingManager::Instance().GetDefaultChannel();
        if (name.empty()) return;
        // One byte more for the terminator, which the memcpy below takes along: a name of 3
        // characters allocates and copies 4 bytes.
        auto* copy = static_cast<char*>(log_malloc(static_cast<uint32_t>(name.size() + 1)));
        if (copy == nullptr) return;
        std::memcpy(copy, name.c_str(), name.size() + 1);
        *channel = copy;
    });
}

_log_trace_logic* log_get_trace_logic() { return LoggingManager::Instance().GetTraceLogic(); }

int32_t log_link_channel(const char* from, const char* to) {
    return Guarded(static_cast<int32_t>(LOGGING_RC_INTERNAL),
                   [&] { return static_cast<int32_t>(LoggingManager::Instance().LinkChannel(from, to)); });
}

int32_t log_set_default_channel(const char* channel) {
    return Guarded(static_cast<int32_t>(LOGGING_RC_INTERNAL), [&] {
        return static_cast<int32_t>(LoggingManager::Instance().SetDefaultChannel(channel));
    });
}

// Turns the untyped configuration into a ChannelConfig that lives for this call only: TuneChannel
// gets a reference, and the object is destroyed when the lambda returns.
int32_t log_tune_channel(const char* channel, const void* config) {
    return Guarded(static_cast<int32_t>(LOGGING_RC_INTERNAL), [&] {
        std::unique_ptr<Logging::ChannelConfig> object = Logging::MakeChannelConfig(config);
        if (object == nullptr) return static_cast<int32_t>(LOGGING_RC_NOT_SUPPORTED);
        return static_cast<int32_t>(LoggingManager::Instance().TuneChannel(channel, *object));
    });
}

void log_set_error_formatter(log_error_formatter formatter) { Logging::SetErrorFormatter(formatter); }

void log_set_field_formatter(log_field_formatter formatter) { Logging::SetFieldFormatter(formatter); }

// Pairs with log_free, so that a block is allocated and released by the same C runtime. Null when
// memory runs out.
void* log_malloc(uint32_t size) { return std::malloc(size); }

// Null is accepted, as by std::free, so an empty answer of log_get_default_channel needs no test.
void log_free(void* block) { std::free(block); }

} // extern "C"
