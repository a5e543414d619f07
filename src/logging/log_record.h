// One log event for the duration of its dispatch. The record carries what the caller gave and
// builds, lazily and at most once per distinct set of output flags, the texts that the backends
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

// The fields of a record as a datagram carries it between processes (see udp.h).
struct RecordPacket {
    uint32_t serial = 0;
    int32_t level = 0;
    uint16_t module = 0;
    uint16_t code = 0;
    uint64_t threadId = 0;
    std::string_view time;    // without its NUL
    std::string_view message; // the bytes before the message NUL offset
    std::string_view channel; // empty: the receiver's default channel
};

// A channel's message prefix as a line is built with it: the text (null for none) and whether
// its placeholders are all expanded already.
struct LinePrefix {
    const char* text = nullptr;
    bool expanded = true;
};

class LogRecord {
public:
    static constexpr size_t kMaxText = 16383; // messages are cut at this many bytes

    enum class Kind { Formatted, Raw, TraceText, Error, ScopeEnter, ScopeLeave, Received };

    struct RawTag {};
    struct TraceTag {};
    struct ErrorTag {};
    struct ScopeEnterTag {};
    struct ScopeLeaveTag {};
    struct ReceivedTag {};

    // Formatted: printf format and arguments (copied, so the record can be formatted again).
    LogRecord(const char* channel, int32_t level, const _log_location* location, const char* format,
              va_list args);
    LogRecord(RawTag, const char* channel, int32_t level, const void* data, uint64_t size);
    LogRecord(TraceTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
              const char16_t* text, const _log_field* fields = nullptr, int32_t count = 0);
    // Error: asks the error formatter once for the module and code of the head error.
    LogRecord(ErrorTag, const char* channel, int32_t level, log_error_ref error);
    LogRecord(ScopeEnterTag, const char* channel, int32_t level, const _log_location* location,
              _log_scope* scope, const char* format, va_list args);
    LogRecord(ScopeLeaveTag, const char* channel, int32_t level, const _log_location* location,
              _log_scope* scope, bool exception);
    // A record received from another process: a raw record over the packet's message whose time
    // and thread texts are the packet's (the packet's texts must outlive the record).
    static LogRecord FromPacket(const RecordPacket& packet);
    ~LogRecord();

    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    Kind GetKind() const { return m_kind; }
    const char* Channel() const { return m_channel; }
    int32_t Level() const { return m_level; }
    uint16_t Module() const { return m_module; }
    uint16_t Code() const { return m_code; }
    log_error_ref ErrorRef() const { return m_error; }
    const _log_field* Fields() const { return m_fields; }
    int32_t FieldCount() const { return m_fieldCount; }
    const char16_t* WideMessage() const { return m_text; }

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
    // The same pieces as views into the record, in order (at most kMaxPieces); answers how many.
    static constexpr size_t kMaxPieces = 5;
    size_t HeaderPieces(uint32_t flags, const LinePrefix& prefix, std::string_view (&pieces)[kMaxPieces]);

    // Header pieces, each with its trailing blank where the format has one.
    std::string_view FormatTime(uint32_t flags); // plain or zoned by OF_TZD
    std::string_view FormatPid();
    std::string_view FormatTid();

    bool IsRedirected() const { return m_redirected; }
    void MarkRedirected() { m_redirected = true; }

    // The record's timestamp (taken when first needed).
    const LocalTime& Timestamp();

private:
    LogRecord(ReceivedTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
              const char* message, size_t size, const char* timeText, uint64_t threadId);

    // What a line holds besides the message and the raw bytes.
    struct LineParts {
        bool signature = false;
        std::string_view prefix;
        std::string_view eol;
        size_t Size(const std::string& message, uint64_t rawSize) const {
            return (signature ? 11 : 0) + prefix.size() + message.size() + rawSize + eol.size();
        }
    };
    // The parts for `flags` and `prefix`; an unexpanded prefix is expanded into `expanded`.
    LineParts LinePartsFor(uint32_t flags, const LinePrefix& prefix, std::string& expanded) const;
    // Writes the line (without a terminating null) at `p`, answers its end.
    char* PutLine(char* p, const LineParts& parts) const;

    void Init(Kind kind, const char* channel, int32_t level);
    std::string* TakeMessageBuffer();
    void GiveMessageBufferBack();
    void BuildMessage(uint32_t flags);
    void AppendLocationSuffix(uint32_t flags);
    void Printf(const char* format, va_list args); // appends to m_message, bounded
    // Appends printf's text to the message, cut where the message reaches kMaxText; answers
    // printf's count (negative after a format error).
    int AppendPrintf(const char* format, va_list args);
    int AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Kind m_kind = Kind::Formatted;
    const char* m_channel = nullptr;
    int32_t m_level = 0;
    uint16_t m_module = 0;
    uint16_t m_code = 0;
    std::string m_display;
    bool m_displayDone = false;
    bool m_hasHash = false;

    const char16_t* m_text = nullptr;
    const _log_field* m_fields = nullptr;
    int32_t m_fieldCount = 0;
    log_error_ref m_error = nullptr;
    const _log_location* m_location = nullptr;
    const char* m_format = nullptr;
    va_list m_args;
    bool m_hasArgs = false;
    const void* m_raw = nullptr;
    uint64_t m_rawSize = 0;
    _log_scope* m_enterScope = nullptr;
    _log_scope* m_leaveScope = nullptr;
    bool m_exception = false;

    LocalTime m_timestamp;
    // Header texts, each valid for its length (0 until made).
    char m_timeText[32];
    uint8_t m_timeLen = 0;
    char m_zonedText[48];
    uint8_t m_zonedLen = 0;
    char m_threadText[32];
    uint8_t m_threadLen = 0;
    char m_pidText[32];
    uint8_t m_pidLen = 0;

    uint32_t m_messageFlags = 0;
    // The message: in the thread's buffer, or in m_ownMessage when that is taken.
    std::string* m_message = nullptr;
    std::string m_ownMessage;

    // The last line: where it is, how big, and what it was built with.
    const char* m_line = nullptr;
    size_t m_lineSize = 0;
    bool m_lineValid = false;
    uint32_t m_lineFlags = 0;
    bool m_linePrefixNull = true;
    bool m_linePrefixExpanded = true;
    std::string m_linePrefix;
    std::unique_ptr<char[]> m_heap;
    size_t m_heapSize = 0;

    bool m_redirected = false;
    // A line of fewer bytes than this is built here, a longer one in m_heap. Small, so that a
    // record keeps to few pages of the stack.
    char m_inline[1024];
};

// UTF-8 text of a wide (UTF-16) text.
std::string NarrowText(const char16_t* text);

// The installed formatter callbacks (null when none).
log_error_formatter GetErrorFormatter();
log_field_formatter GetFieldFormatter();
void SetErrorFormatter(log_error_formatter formatter);
void SetFieldFormatter(log_field_formatter formatter);

} // namespace Logging
