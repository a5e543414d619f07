/*
 * Passes log calls, timed scopes and the core runtime's traces on to the logging library's flat
 * functions, and supplies the callbacks that turn error chains and fields into UTF-8 text. An
 * Initialize object ties these together: its base constructors install both formatters and bind
 * the trace sink before its own body calls log_initialize. Destruction runs the other way round,
 * so log_shutdown returns before the sink is unregistered. The binding counter is shared by the
 * whole process, while the other functions here keep no global state of their own.
 */
#include "logging/logging.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/text_conversion.h"
#include "logging/check.h"

namespace Logging {
namespace {

int32_t g_bindings = 0; // bindings ever made in the process; only the first registers

// The terminating NUL is copied too, hence the extra byte. The receiver owns the block and
// releases it with free(); when malloc fails the result is null, and the formatters store that
// null as their text.
char* CopyToMalloc(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Going through unsigned char keeps a byte above 0x7F from being sign-extended where char is
// signed: 0xE9 becomes 0x00E9, not 0xFFE9.
void AppendAscii(Common::WString& out, const char* text) {
    for (; *text != '\0'; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
}

} // namespace

// ---- Calls --------------------------------------------------------------------------------------

void PrintToChannel(const _log_location& location, int32_t level, const char* channel, const char* format,
                    ...) {
    LOGGING_CHECK(format != nullptr, "format");
    // The library gets a pointer to this local copy, so nothing it does can alter the caller's
    // const location.
    _log_location copy = location;
    va_list args;
    va_start(args, format);
    log_vprint(channel, level, &copy, format, args);
    va_end(args);
}

void Print(const _log_location& location, int32_t level, const char* format, ...) {
    LOGGING_CHECK(format != nullptr, "format");
    _log_location copy = location;
    va_list args;
    va_start(args, format);
    log_vprint(nullptr, level, &copy, format, args);
    va_end(args);
}

void PrintError(const _log_location&, int32_t level, const char* channel, const Common::Error& error) {
    _log_trace_logic* table = log_get_trace_logic();
    table->TraceError(table, channel, level, &error);
}

// The level is checked once and the answer kept, so an enter line and its leave line stay paired
// even if the channel's level changes in between. The channel pointer is stored without copying
// its text, so the name must outlive the scope.
ScopeTrace::ScopeTrace(const _log_location& location, int32_t level, const char* channel, const char* format,
                       ...)
    : m_channel(channel), m_level(level), m_enabled(log_check_level(channel, level)), m_location(location),
      m_uncaught(std::uncaught_exceptions()) {
    if (!m_enabled) return;
    va_list args;
    va_start(args, format);
    log_scope_enter(&m_location, m_level, m_channel, &m_scope, format, args);
    va_end(args);
}

ScopeTrace::~ScopeTrace() {
    // A higher count than at construction means the scope is being left by an exception. Comparing
    // counts, not testing for nonzero, matters for a scope made inside a destructor during
    // unwinding: 1 at the start and 1 at a normal end gives false.
    if (m_enabled)
        log_scope_leave(&m_location, m_level, m_channel, &m_scope, std::uncaught_exceptions() > m_uncaught);
}

// ---- Formatters ---------------------------------------------------------------------------------

ErrorFormatter::ErrorFormatter() { log_set_error_formatter(&ErrorFormatter::Format); }

// Each output is optional and may be null. With a null chain none of them is written, so the
// caller's initial values stay.
void ErrorFormatter::Format(const char* channel, int32_t level, log_error_ref chain, char** text, bool brief,
                            int16_t* module, int16_t* code) {
    if (chain == nullptr) return;
    const auto& error = *static_cast<const Common::Error*>(chain);
    if (text != nullptr) {
        const Common::WString wide = brief ? error.GetText() : Common::FormatError(channel, level, error);
        *text = CopyToMalloc(Core::ConvertToUtf8(wide));
    }
    // The halves are stored as signed 16-bit values: 0x80070005 gives module 0x8007, read as
    // -32761, and code 5.
    const uint32_t value = error.GetCode();
    if (module != nullptr) *module = static_cast<int16_t>(value >> 16);
    if (code != nullptr) *code = static_cast<int16_t>(value & 0xFFFF);
}

FieldFormatter::FieldFormatter() { log_set_field_formatter(&FieldFormatter::Format); }

// Type decides which member of Value is read, so the two must agree. A null text or an unknown
// type gives an empty string.
Common::WString FieldFormatter::FormatValue(const _log_field& field) {
    char number[64];
    switch (field.Type) {
    case 0: std::snprintf(number, sizeof number, "%" PRId32, field.Value.Int32); break;
    case 1: std::snprintf(number, sizeof number, "%" PRIu32, field.Value.UInt32); break;
    case 2:
    // Both types read the double member. %g keeps six significant digits, so 1234567 comes out as
    // 1.23457e+06.
    case 3: std::snprintf(number, sizeof number, "%g", field.Value.Double); break;
    case 4:
        return field.Value.WideText != nullptr ? Common::WString(field.Value.WideText) : Common::WString();
    case 5: std::snprintf(number, sizeof number, "%" PRId64, field.Value.Int64); break;
    case 6: std::snprintf(number, sizeof number, "%" PRIu64, field.Value.UInt64); break;
    case 7: {
        const char* text = field.Value.Text;
        return text != nullptr ? Common::WidenBytes(text, std::strlen(text)) : Common::WString();
    }
    case 8: return field.Value.Bool ? u"1" : u"0";
    default: return Common::WString();
    }
    Common::WString out;
    AppendAscii(out, number);
    return out;
}

// Message "done" with an Int32 field n of 5 and a null text field s gives: done; n="5", s="". A
// null message counts as empty, and without fields the separator is left out as well.
void FieldFormatter::Format(const char16_t* message, const _log_field* fields, int32_t count, char** text) {
    if (text == nullptr) return;
    Common::WString out = message != nullptr ? Common::WString(message) : Common::WString();
    if (fields != nullptr && count > 0) {
        out += u"; ";
        for (int32_t i = 0; i < count; ++i) {
            if (i > 0) out += u", ";
            const char* name = fields[i].Name != nullptr ? fields[i].Name : "";
            out += Common::WidenBytes(name, std::strlen(name));
            out += u"=\"";
            out += FormatValue(fields[i]);
            out += u'"';
        }
    }
    *text = CopyToMalloc(Core::ConvertToUtf8(out));
}

// ---- Binding ------------------------------------------------------------------------------------

Bind::Bind() {
    if (g_bindings == 0) {
        Common::RegisterTraceLogic(this);
        m_registered = true;
    }
    // The count never goes down, so a Bind made after the first was destroyed does not register
    // either.
    ++g_bindings;
}

Bind::~Bind() {
    // A Bind that did not register must leave the sink alone, or its end would cut off the one
    // still in use.
    if (m_registered) Common::UnregisterTraceLogic(this);
}

void Bind::Trace(const char* channel, int32_t level, uint16_t module, uint16_t code,
                 const Common::WChar* text) {
    _log_trace_logic* table = log_get_trace_logic();
    table->Trace(table, channel, level, module, code, text);
}

void Bind::Trace(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text) {
    Trace(nullptr, level, module, code, text);
}

void Bind::TraceWithError(const char* channel, int32_t level, uint16_t module, uint16_t code,
                          const Common::WChar* text, const _log_field* fields, uint32_t fieldCount) {
    _log_trace_logic* table = log_get_trace_logic();
    // The table takes a signed count, so fieldCount has to fit in an int32_t.
    table->TraceWithFields(table, channel, level, module, code, text, fields,
                           static_cast<int32_t>(fieldCount));
}

void Bind::TraceWithError(int32_t level, uint16_t module, uint16_t code, const Common::WChar* text,
                          const _log_field* fields, uint32_t fieldCount) {
    TraceWithError(nullptr, level, module, code, text, fields, fieldCount);
}

void Bind::TraceError(const char* channel, int32_t level, const Common::Error& error) {
    _log_trace_logic* table = log_get_trace_logic();
    table->TraceError(table, channel, level, &error);
}

void Bind::TraceError(int32_t level, const Common::Error& error) { TraceError(nullptr, level, error); }

// ---- Start-up -----------------------------------------------------------------------------------

Initialize::Initialize(const _log_init_config& config) {
    Cookie = log_initialize(&config, nullptr);
    LOGGING_CHECK(Cookie != 0, "Cookie");
}

Initialize::~Initialize() {
    if (Cookie != 0) {
        // The shutdown is called outside the check, so that it runs however the macro expands.
        const bool f = log_shutdown(Cookie);
        LOGGING_CHECK(f, "f");
    }
}

} // namespace Logging
