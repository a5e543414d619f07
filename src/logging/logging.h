// The program side of the logging library: the calls the rest of the code logs with, the timed
// scope object, the binding of the core runtime's trace sink to the library, the error and field
// formatters, and the start-up object that initialises the library for the program's lifetime.
// It reaches the library only through the flat functions of log_api.h.
//
// The library's units and their levels: README.md beside this file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>

#include "core/error.h"
#include "core/trace.h"
#include "core/trace_location.h"
#include "core/types.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"

// The location of the place where it is written, as the library takes it.
#define LOG_LOCATION (::Logging::ToLogLocation(TRACE_LOCATION))

namespace Logging {

inline _log_location ToLogLocation(const Common::TraceLocation& location) {
    return _log_location(location.File, location.Function, location.Line);
}

// One record of `level` to `channel` (null: the default channel).
void PrintToChannel(const _log_location& location, int32_t level, const char* channel, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));
// The same on the default channel.
void Print(const _log_location& location, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The error chain as one record, through the library's trace-logic table (the location is not
// passed on: the table carries none).
void PrintError(const _log_location& location, int32_t level, const char* channel,
                const Common::Error& error);

// A timed scope: an enter line when it begins and a leave line with the elapsed time when it
// ends, both only when the channel passes the level at the start.
class ScopeTrace {
public:
    ScopeTrace(const _log_location& location, int32_t level, const char* channel, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    ~ScopeTrace();
    ScopeTrace(const ScopeTrace&) = delete;
    ScopeTrace& operator=(const ScopeTrace&) = delete;

private:
    const char* m_channel;
    int32_t m_level;
    bool m_enabled;
    _log_location m_location;
    _log_scope m_scope{};
    int m_uncaught;
};

// Installs the error formatter.
class ErrorFormatter {
public:
    ErrorFormatter();
    // The text of the chain (`brief`: the head error's own text only) as malloc'ed UTF-8, and the
    // head's module (code >> 16) and code (code & 0xFFFF).
    static void Format(const char* channel, int32_t level, log_error_ref error, char** text, bool brief,
                       int16_t* module, int16_t* code);
};

// Installs the field formatter.
class FieldFormatter {
public:
    FieldFormatter();
    // The message followed, when there are fields, by "; " and name="value" pairs joined by ", ".
    static void Format(const char16_t* message, const _log_field* fields, int32_t count, char** text);
    static Common::WString FormatValue(const _log_field& field);
};

// The core runtime's trace sink bound to the library. Only the first binding of the process
// registers itself.
class Bind : public Common::TraceLogic {
public:
    Bind();
    ~Bind() override;

    void Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override;
    void Trace(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text) override;
    void TraceWithError(const char* channel, int32_t level, uint16_t module, uint16_t code,
                        const Common::WChar* text, const _log_field* fields, uint32_t fieldCount) override;
    void TraceWithError(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text,
                        const _log_field* fields, uint32_t fieldCount) override;
    void TraceError(const char* channel, int32_t level, const Common::Error& error) override;
    void TraceError(int32_t level, const Common::Error& error) override;
    bool IgnoresThreshold() const override { return true; }

private:
    bool m_registered = false;
};

// Initialises the library for the lifetime of the program's entry function: installs the
// formatters, binds the trace sink and calls log_initialize; its end shuts the library down.
class Initialize : public ErrorFormatter, public FieldFormatter, public Bind {
public:
    explicit Initialize(const _log_init_config& config);
    ~Initialize() override;

    int32_t Cookie = 0;
};

} // namespace Logging
