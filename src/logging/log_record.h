// One log event for the duration of its dispatch. The record carries what the caller gave and
// builds, lazily and at most once per distinct set of output flags, the texts that the outputs
// write: the message, the line and the line header.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_api.h"
#include "logging/system_info.h"

namespace Logging {

// A channel's message prefix as a line is built with it: the text (null for none) and whether
// its placeholders are all expanded already.
struct LinePrefix {
    const char* text = nullptr;
    bool expanded = true;
};

class LogRecord {
public:
    static constexpr size_t kInlineSize = 16384;
    static constexpr size_t kMaxText = kInlineSize - 1;  // messages are cut at 16383 bytes

    enum class Kind { Formatted, Raw, TraceText, Error, ScopeEnter, ScopeLeave, Received };

    struct RawTag {};
    struct TraceTag {};
    struct ErrorTag {};
    struct ScopeEnterTag {};
    struct ScopeLeaveTag {};
    struct ReceivedTag {};

    // Formatted: printf format and arguments (copied, so the record can be formatted again).
    LogRecord(const char* channel, int32_t level, const _log_location* location,
              const char* format, va_list args);
    LogRecord(RawTag, const char* channel, int32_t level, const void* data, uint64_t size);
    LogRecord(TraceTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
              const char16_t* text, const _log_field* fields = nullptr, int32_t count = 0);
    // Error: asks the error formatter once for the module and code of the head error.
    LogRecord(ErrorTag, const char* channel, int32_t level, log_error_ref error);
    LogRecord(ScopeEnterTag, const char* channel, int32_t level, const _log_location* location,
              _log_scope* scope, const char* format, va_list args);
    LogRecord(ScopeLeaveTag, const char* channel, int32_t level, const _log_location* location,
              _log_scope* scope, bool exception);
    // A record received from another process: a raw record whose time and thread texts are given.
    LogRecord(ReceivedTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
              const char* message, size_t size, const char* timeText, uint64_t threadId);
    ~LogRecord();

    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    Kind GetKind() const { return kind_; }
    const char* Channel() const { return channel_; }
    int32_t Level() const { return level_; }
    uint16_t Module() const { return module_; }
    uint16_t Code() const { return code_; }
    log_error_ref ErrorRef() const { return error_; }
    const _log_field* Fields() const { return fields_; }
    int32_t FieldCount() const { return fieldCount_; }
    const char16_t* WideMessage() const { return text_; }

    // The channel name up to its first "#" (null for a null name), computed once.
    const char* DisplayChannel();
    // The text after the first "#", empty when there is none.
    std::string_view SubChannelName() const;
    bool IsSubChannelFree() const;

    // The message for flags F; `rebuilt` tells whether this call (re)built it.
    const std::string& FormatMessage(uint32_t flags, bool* rebuilt = nullptr);
    // The line: signature, prefix, message, raw bytes, line end.
    std::string_view FormatLine(uint32_t flags, const LinePrefix& prefix);
    // Header pieces followed by the line, appended to `out`; answers the size of `out`.
    size_t FormatHeader(uint32_t flags, const LinePrefix& prefix, std::string& out);

    // Header pieces, each with its trailing blank where the format has one.
    std::string_view FormatTime(uint32_t flags);  // plain or zoned by OF_TZD
    std::string_view FormatPid();
    std::string_view FormatTid();

    bool IsRedirected() const { return redirected_; }
    void MarkRedirected() { redirected_ = true; }

    // The record's timestamp (taken when first needed).
    const LocalTime& Timestamp();

private:
    void Init(Kind kind, const char* channel, int32_t level);
    void BuildMessage(uint32_t flags);
    void AppendLocationSuffix(uint32_t flags);
    void Printf(const char* format, va_list args);  // appends to message_, bounded

    Kind kind_ = Kind::Formatted;
    const char* channel_ = nullptr;
    int32_t level_ = 0;
    uint16_t module_ = 0;
    uint16_t code_ = 0;
    std::string display_;
    bool displayDone_ = false;
    bool hasHash_ = false;

    const char16_t* text_ = nullptr;
    const _log_field* fields_ = nullptr;
    int32_t fieldCount_ = 0;
    log_error_ref error_ = nullptr;
    const _log_location* location_ = nullptr;
    const char* format_ = nullptr;
    va_list args_;
    bool hasArgs_ = false;
    const void* raw_ = nullptr;
    uint64_t rawSize_ = 0;
    _log_scope* enterScope_ = nullptr;
    _log_scope* leaveScope_ = nullptr;
    bool exception_ = false;

    LocalTime timestamp_;
    char timeText_[32] = {};
    uint8_t timeLen_ = 0;
    char zonedText_[48] = {};
    uint8_t zonedLen_ = 0;
    char threadText_[32] = {};
    uint8_t threadLen_ = 0;
    char pidText_[32] = {};
    uint8_t pidLen_ = 0;

    uint32_t messageFlags_ = 0;
    std::string message_;

    // The last line: where it is, how big, and what it was built with.
    const char* line_ = nullptr;
    size_t lineSize_ = 0;
    bool lineValid_ = false;
    uint32_t lineFlags_ = 0;
    bool linePrefixNull_ = true;
    bool linePrefixExpanded_ = true;
    std::string linePrefix_;
    std::unique_ptr<char[]> heap_;
    size_t heapSize_ = 0;

    bool redirected_ = false;
    char inline_[kInlineSize];
};

// UTF-8 text of a wide (UTF-16) text.
std::string NarrowText(const char16_t* text);

// The installed formatter callbacks (null when none).
log_error_formatter GetErrorFormatter();
log_field_formatter GetFieldFormatter();
void SetErrorFormatter(log_error_formatter formatter);
void SetFieldFormatter(log_field_formatter formatter);

} // namespace Logging
