// Trace dispatch: the core reports trace events (a text with level, module and code, or an error
// chain with a level) to any number of registered sinks without knowing where they go.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/types.h"

// A named field of the logging library's flat interface; sinks that take fields know its layout.
struct _log_field;

namespace Common {

// Trace levels.
enum TraceLevel : int32_t {
    kTraceDebug = 1,
    kTraceInformation = 2,
    kTraceWarning = 3,
    kTraceError = 4,
    kTraceCritical = 5,
};

// Events below this level reach only sinks that ignore the threshold.
inline constexpr int32_t kTraceThreshold = kTraceInformation;

// A trace sink. Sinks must be thread-safe: events arrive on any thread.
class TraceLogic : public NonCopyable {
public:
    ~TraceLogic() override = default;

    // A text event; `channel` null for the default channel.
    virtual void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
                       const WChar* text) = 0;
    virtual void Trace(int32_t level, uint16_t module, uint16_t code, const WChar* text) = 0;
    // A text event with the named fields of an error.
    virtual void TraceWithError(const char* channel, int32_t level, uint16_t module, uint16_t code,
                                const WChar* text, const _log_field* fields, uint32_t fieldCount) = 0;
    virtual void TraceWithError(int32_t level, uint16_t module, uint16_t code, const WChar* text,
                                const _log_field* fields, uint32_t fieldCount) = 0;
    // An error event.
    virtual void TraceError(const char* channel, int32_t level, const Error& error) = 0;
    virtual void TraceError(int32_t level, const Error& error) = 0;
    // True when the sink wants every level regardless of the threshold.
    virtual bool IgnoresThreshold() const = 0;
};

// Adds a sink (a second registration of the same sink changes nothing).
void RegisterTraceLogic(TraceLogic* sink);
// Removes a sink; unknown sinks are ignored.
void UnregisterTraceLogic(TraceLogic* sink);
// True while at least one sink is registered.
bool HasTraceLogic() noexcept;

// Entry points: events go to every registered sink that accepts their level; without sinks they
// are dropped.
void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code, const WChar* text);
void Trace(int32_t level, uint16_t module, uint16_t code, const WChar* text);
// The narrow text is widened byte by byte.
void Trace(int32_t level, uint16_t module, uint16_t code, const char* text);
void TraceError(int32_t level, const Error& error);

} // namespace Common
