/*
 * Turns one logging call into the bytes of a log line, when a channel asks for them. The
 * constructors mostly note their inputs and borrow a message buffer; FormatMessage builds the text
 * for the given flags, FormatLine sets signature, prefix and line end around it, and HeaderPieces
 * or FormatHeader put time, process and thread in front. Results stay in the record with the flags
 * they were made for, so channels with like flags share them. Because the work is done late, the
 * caller's pointers must stay valid while the record is in use.
 */
#include "logging/log_record.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/text_conversion.h"
#include "logging/ansi.h"
#include "logging/line_head.h"
#include "logging/names.h"

namespace Logging {
namespace {

// Both formatters can be replaced while other threads log. The release store and the acquire load
// make what was written before a formatter was set visible to the thread that calls it; null means
// that none is installed.
std::atomic<log_error_formatter> g_errorFormatter{nullptr};
std::atomic<log_field_formatter> g_fieldFormatter{nullptr};

// FormatMessage compares these bits with those of the kept text. A change in other flags, such as
// OF_TID, leaves the text usable.
constexpr uint32_t kMessageBits = LOG_KIND_KEEP_ANSI | OF_DUMPERROR | OF_DUMPLINE | OF_DUMPFUNCTION;
// The same for the finished line: these bits change what stands around the message, not the
// message.
constexpr uint32_t kLineBits = OF_SIGNATURE | OF_NOLF | OF_NATIVE_EOL;

const char* Text(const char* p) { return p != nullptr ? p : ""; }

// Removes every well-formed colour sequence; malformed ones stay.
void StripAnsi(std::string& text) {
    if (text.find("\x1b[") == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b') {
            // The answer equals `i` when no whole sequence starts here. The escape byte is then
            // copied like any other, which also keeps the loop moving.
            size_t end = StripAnsiSequence(text, i);
            if (end != i) {
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    text.swap(out);
}

// Copies `text` to `p` and answers its end.
char* Put(char* p, std::string_view text) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

} // namespace

log_error_formatter GetErrorFormatter() { return g_errorFormatter.load(std::memory_order_acquire); }
log_field_formatter GetFieldFormatter() { return g_fieldFormatter.load(std::memory_order_acquire); }
void SetErrorFormatter(log_error_formatter f) { g_errorFormatter.store(f, std::memory_order_release); }
void SetFieldFormatter(log_field_formatter f) { g_fieldFormatter.store(f, std::memory_order_release); }

// ---- Construction -------------------------------------------------------------------------------

namespace {

// The thread's message buffer: the first record alive on a thread formats its message there, so a
// busy thread writes every message into the same memory instead of a fresh allocation. A record
// made while another one lives on the same thread (a backend that logs, a record inside a
// formatter) finds it taken and uses a buffer of its own. One grown past this bound is given back.
constexpr size_t kKeptMessageCapacity = 2 * (LogRecord::kMaxText + 1);

struct MessageBuffer {
    std::string text;
    bool taken = false;
    ~MessageBuffer();
};

// Set once the thread's buffer is gone (a record made by a later destructor of the exiting
// thread then uses its own); a plain flag, so that it can be read at any time.
thread_local bool t_messageBufferGone = false;
thread_local MessageBuffer t_messageBuffer;

MessageBuffer::~MessageBuffer() { t_messageBufferGone = true; }

} // namespace

// The flag is tested before t_messageBuffer is touched, since that object must not be used once
// its destructor has run. The clear() keeps the capacity, which is what spares the next
// allocation.
std::string* LogRecord::TakeMessageBuffer() {
    if (t_messageBufferGone) return &m_ownMessage;
    MessageBuffer& buffer = t_messageBuffer;
    if (buffer.taken) return &m_ownMessage;
    buffer.taken = true;
    buffer.text.clear();
    return &buffer.text;
}

// Called by the destructor, which must run on the thread that made the record: t_messageBuffer is
// the buffer of the calling thread, so elsewhere the wrong `taken` would be reset.
void LogRecord::GiveMessageBufferBack() {
    if (m_message == &m_ownMessage) return;
    MessageBuffer& buffer = t_messageBuffer;
    // A clear() would keep the memory; the swap with an empty string releases it, so one huge
    // message does not stay with the thread.
    if (buffer.text.capacity() > kKeptMessageCapacity) std::string().swap(buffer.text);
    buffer.taken = false;
}

namespace {} // namespace

// Each constructor calls this first: m_message must point to a buffer before anything is
// formatted, and the thread's buffer must be marked as taken before a formatter can run and log
// something itself.
void LogRecord::Init(Kind kind, const char* channel, int32_t level) {
    m_message = TakeMessageBuffer();
    m_kind = kind;
    m_channel = channel;
    m_level = level;
}

// Nothing is formatted yet. The copied argument list allows formatting later and more than once,
// but the strings it points to are not copied and must live as long as the record is formatted.
LogRecord::LogRecord(const char* channel, int32_t level, const _log_location* location, const char* format,
                     va_list args) {
    Init(Kind::Formatted, channel, level);
    m_location = location;
    m_format = format;
    if (format != nullptr) {
        va_copy(m_args, args);
        m_hasArgs = true;
    }
}

LogRecord::LogRecord(RawTag, const char* channel, int32_t level, const void* data, uint64_t size) {
    Init(Kind::Raw, channel, level);
    m_raw = data;
    // A size without data counts as zero, so PutLine does not read through a null pointer.
    m_rawSize = data != nullptr ? size : 0;
}

LogRecord::LogRecord(TraceTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
                     const char16_t* text, const _log_field* fields, int32_t count) {
    Init(Kind::TraceText, channel, level);
    m_module = module;
    m_code = code;
    m_text = text;
    m_fields = fields;
    m_fieldCount = count;
}

LogRecord::LogRecord(ErrorTag, const char* channel, int32_t level, log_error_ref error) {
    Init(Kind::Error, channel, level);
    m_error = error;
    if (log_error_formatter formatter = GetErrorFormatter(); formatter != nullptr && error != nullptr) {
        int16_t module = 0;
        int16_t code = 0;
        // Only the numbers are asked for, with a null text: the signature needs them for any
        // flags, while the text waits for BuildMessage, which knows whether it is to be brief.
        formatter(channel, level, error, nullptr, true, &module, &code);
        m_module = static_cast<uint16_t>(module);
        m_code = static_cast<uint16_t>(code);
    }
}

LogRecord::LogRecord(ScopeEnterTag, const char* channel, int32_t level, const _log_location* location,
                     _log_scope* scope, const char* format, va_list args) {
    Init(Kind::ScopeEnter, channel, level);
    m_location = location;
    m_enterScope = scope;
    m_format = format;
    if (format != nullptr) {
        va_copy(m_args, args);
        m_hasArgs = true;
    }
    // Taken now and not at formatting, so the start of the scope does not shift by the time that
    // passes until a channel writes.
    Timestamp();
}

LogRecord::LogRecord(ScopeLeaveTag, const char* channel, int32_t level, const _log_location* location,
                     _log_scope* scope, bool exception) {
    Init(Kind::ScopeLeave, channel, level);
    m_location = location;
    m_leaveScope = scope;
    m_exception = exception;
    Timestamp();
}

// The record is constructed directly in the caller's object, so m_message may point to its own
// m_ownMessage. Channel and message bytes stay in the packet, which must outlive the record; the
// time text and the thread id are copied.
LogRecord LogRecord::FromPacket(const RecordPacket& packet) {
    return LogRecord(ReceivedTag{}, packet.channel.empty() ? nullptr : packet.channel.data(), packet.level,
                     packet.module, packet.code, packet.message.data(), packet.message.size(),
                     packet.time.data(), packet.threadId);
}

LogRecord::LogRecord(ReceivedTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
                     const char* message, size_t size, const char* timeText, uint64_t threadId) {
    Init(Kind::Received, channel, level);
    m_module = module;
    m_code = code;
    // The message travels as raw bytes: BuildMessage adds nothing for this kind, and PutLine
    // copies them after the prefix with their colour sequences untouched.
    m_raw = message;
    m_rawSize = message != nullptr ? size : 0;
    const size_t timeLen = std::min(std::strlen(Text(timeText)), sizeof m_timeText - 1);
    std::memcpy(m_timeText, Text(timeText), timeLen);
    m_timeLen = static_cast<uint8_t>(timeLen);
    m_timestamp.valid = true; // the packet's time stands; it is never taken again
    m_threadLen = static_cast<uint8_t>(
        std::snprintf(m_threadText, sizeof m_threadText, "%llu ", static_cast<unsigned long long>(threadId)));
}

LogRecord::~LogRecord() {
    // m_args was started by va_copy only when there was a format, and each va_copy needs exactly
    // one va_end.
    if (m_hasArgs) va_end(m_args);
    GiveMessageBufferBack();
}

// ---- Channel names ------------------------------------------------------------------------------

const char* LogRecord::DisplayChannel() {
    // A null or reserved pointer is answered as it is; the reserved one is no address of a text
    // and must not reach strchr.
    if (m_channel == nullptr || m_channel == LOG_RESERVED_CHANNEL) return m_channel;
    if (!m_displayDone) {
        // The part before the first '#' is copied once and kept: "net#tcp" is shown as "net". A
        // name without '#' is answered uncopied.
        const char* hash = std::strchr(m_channel, '#');
        m_hasHash = hash != nullptr;
        if (m_hasHash) m_display.assign(m_channel, hash);
        m_displayDone = true;
    }
    return m_hasHash ? m_display.c_str() : m_channel;
}

// Answers all that follows the first '#': "net#tcp" gives "tcp" and "a#b#c" gives "b#c". The view
// points into the caller's channel name.
std::string_view LogRecord::SubChannelName() const {
    if (m_channel == nullptr || m_channel == LOG_RESERVED_CHANNEL) return {};
    const char* hash = std::strchr(m_channel, '#');
    return hash != nullptr ? std::string_view(hash + 1) : std::string_view();
}

// Not the same as an empty SubChannelName: "net#" has an empty sub-channel name, yet it is not
// free of one.
bool LogRecord::IsSubChannelFree() const {
    return m_channel == nullptr || m_channel == LOG_RESERVED_CHANNEL ||
           std::strchr(m_channel, '#') == nullptr;
}

// ---- Message ------------------------------------------------------------------------------------

void LogRecord::Printf(const char* format, va_list args) {
    // kMaxText bounds the whole message and not each piece, so a later piece gets only the room
    // that is left.
    if (format == nullptr || m_message->size() >= kMaxText) return;
    const size_t room = kMaxText - m_message->size();
    // A format without conversions, or one "%s" alone, gives its text as printf would, without
    // printf's set-up (most records are written so).
    const char* text = nullptr;
    if (std::strchr(format, '%') == nullptr) {
        text = format;
    } else if (std::strcmp(format, "%s") == 0) {
        // Read through a copy, since the record's own list must stay unread for a later rebuild
        // with other flags.
        va_list copy;
        va_copy(copy, args);
        text = va_arg(copy, const char*);
        va_end(copy);
        if (text == nullptr) text = "(null)";
    }
    if (text != nullptr) {
        // strnlen stops at `room`, so a long text is neither scanned nor copied beyond the limit.
        m_message->append(text, strnlen(text, room));
        return;
    }
    AppendPrintf(format, args);
}

// Appends at most the room left below kMaxText, but answers the length of the full text even when
// it was cut, or a negative number when the format fails, in which case nothing is appended.
int LogRecord::AppendPrintf(const char* format, va_list args) {
    const size_t used = m_message->size();
    const size_t room = kMaxText - std::min(used, kMaxText);
    // Most texts fit a small buffer on the stack; a longer one is formatted again straight into
    // the message.
    char small[512];
    // One more than `room`, for the terminating zero. With room 10 and a text of 50, limit is 11
    // and take is 10, so the small buffer already holds all that is kept. With ample room and a
    // text of 600, limit is 512 and take is 600, so the second pass runs.
    const size_t limit = std::min(sizeof small, room + 1);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, limit, format, copy);
    va_end(copy);
    if (n <= 0) return n;
    const size_t take = std::min(static_cast<size_t>(n), room);
    if (take < limit) {
        m_message->append(small, take);
        return n;
    }
    // The extra byte receives the terminating zero of vsnprintf; the last resize cuts it off
    // again.
    m_message->resize(used + take + 1);
    va_copy(copy, args);
    std::vsnprintf(m_message->data() + used, take + 1, format, copy);
    va_end(copy);
    m_message->resize(used + take);
    return n;
}

int LogRecord::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = AppendPrintf(format, args);
    va_end(args);
    return n;
}

void LogRecord::AppendLocationSuffix(uint32_t flags) {
    if (m_location == nullptr) return;
    const bool line = (flags & OF_DUMPLINE) != 0;
    const bool function = (flags & OF_DUMPFUNCTION) != 0;
    if (!line && !function) return;
    char suffix[1024];
    int n;
    if (line && function) {
        n = std::snprintf(suffix, sizeof suffix, " file: %s line: %i %s()", Text(m_location->File),
                          m_location->Line, Text(m_location->Function));
    } else if (line) {
        n = std::snprintf(suffix, sizeof suffix, " file: %s line: %i", Text(m_location->File),
                          m_location->Line);
    } else {
        n = std::snprintf(suffix, sizeof suffix, " %s()", Text(m_location->Function));
    }
    if (n <= 0) return;
    const size_t room = kMaxText - std::min(m_message->size(), kMaxText);
    // snprintf answers the length it wanted, which may exceed the buffer, so the count is held to
    // what was really written and to the room left in the message.
    m_message->append(suffix, std::min({static_cast<size_t>(n), sizeof suffix - 1, room}));
}

// Builds the text afresh for `flags`, with its colour sequences still in it. It stays empty for
// raw and received records, whose bytes PutLine adds, and for an error record without an error or
// a formatter.
void LogRecord::BuildMessage(uint32_t flags) {
    m_message->clear();
    switch (m_kind) {
    case Kind::Error: {
        log_error_formatter formatter = GetErrorFormatter();
        if (formatter == nullptr || m_error == nullptr) break;
        char* text = nullptr;
        // The text is brief unless OF_DUMPERROR is set. The number pointers are null because the
        // constructor is the place that asks for them. The formatter allocates the text and it is
        // released here once copied.
        formatter(m_channel, m_level, m_error, &text, (flags & OF_DUMPERROR) == 0, nullptr, nullptr);
        if (text != nullptr) {
            *m_message = text;
            log_free(text);
        }
        break;
    }
    case Kind::TraceText: {
        log_field_formatter formatter = GetFieldFormatter();
        // With fields and a formatter, the formatter's answer stands: if it gives no text, the
        // message stays empty and m_text is not used in its place.
        if (m_fields != nullptr && m_fieldCount > 0 && formatter != nullptr) {
            char* text = nullptr;
            formatter(m_text, m_fields, m_fieldCount, &text);
            if (text != nullptr) {
                *m_message = text;
                log_free(text);
            }
        } else {
            *m_message = NarrowText(m_text);
        }
        break;
    }
    case Kind::ScopeEnter: {
        const char* function = m_location != nullptr ? Text(m_location->Function) : "";
        const unsigned long long id = m_enterScope != nullptr ? m_enterScope->Id : 0;
        const int n = AppendFormat(">> %s ID=%llu ", function, id);
        if (n >= 0 && static_cast<size_t>(n) <= kMaxText - 1 && m_hasArgs) Printf(m_format, m_args);
        // The function name already stands after ">>", so the suffix may add only file and line.
        AppendLocationSuffix(flags & ~static_cast<uint32_t>(OF_DUMPFUNCTION));
        // The start reaches the caller's scope only when this message is built. Building it again
        // stores the same values, because Timestamp() keeps its first answer.
        if (m_enterScope != nullptr) {
            m_enterScope->StartSeconds = Timestamp().seconds;
            m_enterScope->StartMilliseconds = Timestamp().milliseconds;
        }
        break;
    }
    case Kind::ScopeLeave: {
        const char* function = m_location != nullptr ? Text(m_location->Function) : "";
        const unsigned long long id = m_leaveScope != nullptr ? m_leaveScope->Id : 0;
        AppendFormat("<< %s ID=%llu %s", function, id, m_exception ? "exception!!! " : "");
        // A start of 0 means that none was stored, and no duration is written. Entered at 100 s
        // 900 ms and left at 102 s 150 ms, the scope gives 102150 - 100900 = 1250, written as
        // "took 1.250 seconds."
        if (m_leaveScope != nullptr && m_leaveScope->StartSeconds > 0) {
            const LocalTime& now = Timestamp();
            const int64_t elapsed = (now.seconds * 1000 + now.milliseconds) -
                                    (m_leaveScope->StartSeconds * 1000 + m_leaveScope->StartMilliseconds);
            char took[64];
            const int n =
                std::snprintf(took, sizeof took, "took %.3f seconds.", static_cast<double>(elapsed) / 1000.0);
            const size_t room = kMaxText - std::min(m_message->size(), kMaxText);
            if (n > 0) m_message->append(took, std::min(static_cast<size_t>(n), room));
        }
        break;
    }
    case Kind::Formatted:
        if (m_hasArgs) Printf(m_format, m_args);
        AppendLocationSuffix(flags);
        break;
    case Kind::Raw:
    case Kind::Received: break;
    }
}

// Answers the kept text when no message bit differs from the last build. An empty message counts
// as not built, so raw and received records come through the build on each call and report
// `rebuilt`.
const std::string& LogRecord::FormatMessage(uint32_t flags, bool* rebuilt) {
    if (!m_message->empty() && ((flags ^ m_messageFlags) & kMessageBits) == 0) {
        if (rebuilt != nullptr) *rebuilt = false;
        return *m_message;
    }
    // An error's text depends only on OF_DUMPERROR; it is asked for again only when that differs.
    const bool keepErrorText = m_kind == Kind::Error && !m_message->empty() &&
                               ((flags ^ m_messageFlags) & (OF_DUMPERROR | LOG_KIND_KEEP_ANSI)) == 0;
    // When only OF_DUMPLINE or OF_DUMPFUNCTION changed, an error's text is kept and its formatter
    // is not called. LOG_KIND_KEEP_ANSI counts as a difference, since sequences once stripped come
    // back only with a new build.
    if (!keepErrorText) BuildMessage(flags);
    if ((flags & LOG_KIND_KEEP_ANSI) == 0) StripAnsi(*m_message);
    m_messageFlags = flags;
    // The kept line still holds the old message. FormatHeader does not ask for `rebuilt`, so the
    // mark in the record is what tells a later FormatLine.
    m_lineValid = false;
    if (rebuilt != nullptr) *rebuilt = true;
    return *m_message;
}

// ---- Line ---------------------------------------------------------------------------------------

LogRecord::LineParts LogRecord::LinePartsFor(uint32_t flags, const LinePrefix& prefix,
                                             std::string& expanded) const {
    // parts.prefix is a view, either of the caller's prefix or of `expanded`. That is why the
    // caller supplies this string and must keep it until PutLine is done.
    LineParts parts;
    if (prefix.text != nullptr) {
        if (prefix.expanded) {
            parts.prefix = prefix.text;
        } else {
            expanded = ExpandTemplate(prefix.text, kTemplateAll,
                                      m_channel == LOG_RESERVED_CHANNEL ? nullptr : m_channel);
            parts.prefix = expanded;
        }
    }
    if ((flags & OF_NOLF) == 0) parts.eol = (flags & OF_NATIVE_EOL) != 0 ? "\r\n" : "\n";
    parts.signature = (flags & OF_SIGNATURE) != 0;
    return parts;
}

// Writes the bytes that parts.Size counted, without a check and without a terminating zero, so a
// piece added here must be counted there too. Module 0x12 and code 0x34 at ERROR_TRACE begin the
// line with "E00120034: ".
char* LogRecord::PutLine(char* p, const LineParts& parts) const {
    if (parts.signature) {
        // The level letter, "%08X" of (module << 16) | code, ": ".
        static constexpr char kHex[] = "0123456789ABCDEF";
        const uint32_t number = (static_cast<uint32_t>(m_module) << 16) | m_code;
        *p++ = LevelLetter(m_level);
        for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(number >> shift) & 0xF];
        *p++ = ':';
        *p++ = ' ';
    }
    p = Put(p, parts.prefix);
    p = Put(p, *m_message);
    if (m_rawSize > 0) p = Put(p, std::string_view(static_cast<const char*>(m_raw), m_rawSize));
    return Put(p, parts.eol);
}

std::string_view LogRecord::FormatLine(uint32_t flags, const LinePrefix& prefix) {
    bool rebuilt = false;
    // Has to come before the kept line is judged: it brings the message up to date and withdraws
    // m_lineValid if the text was built again.
    FormatMessage(flags, &rebuilt);
    // A null prefix matches only a null one. Otherwise text and expanded state must both agree,
    // because the same text gives another line while it is still a template.
    const bool prefixNull = prefix.text == nullptr;
    const bool samePrefix =
        prefixNull == m_linePrefixNull &&
        (prefixNull || (prefix.expanded == m_linePrefixExpanded && m_linePrefix == prefix.text));
    if (m_lineValid && !rebuilt && ((flags ^ m_lineFlags) & kLineBits) == 0 && samePrefix) {
        return std::string_view(m_line, m_lineSize);
    }

    std::string expandedPrefix;
    const LineParts parts = LinePartsFor(flags, prefix, expandedPrefix);
    const size_t size = parts.Size(*m_message, m_rawSize);
    char* out = m_inline;
    // An equal size goes to the heap too, since `size` leaves out the terminating zero. A heap
    // buffer from an earlier line is used again when it is large enough.
    if (size >= sizeof m_inline) {
        if (m_heapSize < size + 1) {
            m_heap = std::make_unique<char[]>(size + 1);
            m_heapSize = size + 1;
        }
        out = m_heap.get();
    }
    *PutLine(out, parts) = '\0';

    // The answered view points to the record's own memory and holds until another line is made or
    // the record ends.
    m_line = out;
    m_lineSize = size;
    m_lineValid = true;
    m_lineFlags = flags;
    m_linePrefixNull = prefixNull;
    m_linePrefixExpanded = prefix.expanded;
    if (!prefixNull) m_linePrefix = prefix.text;
    return std::string_view(m_line, m_lineSize);
}

// ---- Header -------------------------------------------------------------------------------------

const LocalTime& LogRecord::Timestamp() {
    // The clock is read once, at first use, so all pieces and all channels of this record show the
    // same moment.
    if (!m_timestamp.valid) m_timestamp = CurrentLocalTime();
    return m_timestamp;
}

namespace {

// Writes `value` as `digits` decimal digits at `p` and answers the end.
char* PutDigits(char* p, int value, int digits) {
    // `value` must not be negative, or the remainder would give characters below '0'. More digits
    // than asked for lose their front: 12345 in four digits gives "2345".
    for (int i = digits - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + digits;
}

// "YYYY-MM-DD hh:mm:ss:" of the last second this thread formatted, and the same with a "T"
// between date and time (the zoned form): most records of a busy log fall into the same second as
// the one before, and only their milliseconds are written afresh. The second is compared whole,
// so a clock that goes back or jumps fills it again like any other change.
struct SecondText {
    // Ten characters of date, a separator, eight of time and the last colon make 20; there is no
    // terminating zero, so the texts are copied by this size.
    static constexpr size_t kSize = 20;
    LocalTime shown; // valid once filled
    char text[kSize] = {};
    char zoned[kSize] = {};

    bool Matches(const LocalTime& t) const {
        return shown.valid && t.second == shown.second && t.minute == shown.minute && t.hour == shown.hour &&
               t.day == shown.day && t.month == shown.month && t.year == shown.year;
    }
    void Fill(const LocalTime& t) {
        char* p = PutDigits(text, t.year, 4);
        *p++ = '-';
        p = PutDigits(p, t.month, 2);
        *p++ = '-';
        p = PutDigits(p, t.day, 2);
        *p++ = ' ';
        p = PutDigits(p, t.hour, 2);
        *p++ = ':';
        p = PutDigits(p, t.minute, 2);
        *p++ = ':';
        p = PutDigits(p, t.second, 2);
        *p = ':';
        std::memcpy(zoned, text, kSize);
        // Index 10 is the separator that follows the ten characters of the date.
        zoned[10] = 'T';
        shown = t;
        shown.valid = true;
    }
};

// One for each thread, so it is compared and filled without a lock.
thread_local SecondText t_second;

// The text of the thread id this thread formatted last, with its trailing blank.
struct ThreadText {
    uint64_t id = 0;
    uint8_t length = 0;
    char text[24] = {};
};

} // namespace

// A length of 0 means that the form is not made yet. Building the zoned form directly leaves
// m_timeLen at 0, and a later plain request is made from the same Timestamp(); if the plain text
// came first, the zoned one is derived from it at the end.
std::string_view LogRecord::FormatTime(uint32_t flags) {
    const bool zoned = (flags & OF_TZD) != 0;
    if (zoned ? m_zonedLen != 0 : m_timeLen != 0) {
        return zoned ? std::string_view(m_zonedText, m_zonedLen) : std::string_view(m_timeText, m_timeLen);
    }
    if (m_timeLen == 0) {
        // "%04i-%02i-%02i %02i:%02i:%02i:%03i " without the cost of a format call per record; the
        // zoned form "YYYY-MM-DDThh:mm:ss:mmm+hh:mm " straight from the second's text as well.
        const LocalTime& t = Timestamp();
        // Fill has room for exactly four year digits and no sign; other years take the snprintf
        // path below.
        if (t.year >= 0 && t.year <= 9999) {
            if (!t_second.Matches(t)) t_second.Fill(t);
            char* text = zoned ? m_zonedText : m_timeText;
            std::memcpy(text, zoned ? t_second.zoned : t_second.text, SecondText::kSize);
            char* p = PutDigits(text + SecondText::kSize, t.milliseconds, 3);
            if (!zoned) {
                *p++ = ' ';
                m_timeLen = static_cast<uint8_t>(p - m_timeText);
                return std::string_view(m_timeText, m_timeLen);
            }
            const std::string& zone = TimeZoneText();
            // The zone text is cut to what the array still holds, less one byte.
            const size_t zoneLen =
                std::min(zone.size(), static_cast<size_t>(m_zonedText + sizeof m_zonedText - 1 - p));
            std::memcpy(p, zone.data(), zoneLen);
            m_zonedLen = static_cast<uint8_t>(p + zoneLen - m_zonedText);
            return std::string_view(m_zonedText, m_zonedLen);
        }
        const int n = std::snprintf(m_timeText, sizeof m_timeText, "%04i-%02i-%02i %02i:%02i:%02i:%03i ",
                                    t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
        // snprintf may answer a negative number or more than fits; the clamp keeps the length
        // inside the array.
        m_timeLen = static_cast<uint8_t>(std::clamp(n, 0, static_cast<int>(sizeof m_timeText) - 1));
    }
    if (!zoned) return std::string_view(m_timeText, m_timeLen);
    // A plain text already there (a received record's, or one out of the usual years) becomes
    // the zoned one: "YYYY-MM-DD hh:mm:ss:mmm " gives "YYYY-MM-DDThh:mm:ss:mmm+hh:mm ".
    size_t len = m_timeLen;
    std::memcpy(m_zonedText, m_timeText, len);
    // Both places are tested first, since a received time text may have another shape. "2024-05-06
    // 07:08:09:010 ", 24 characters long, gets its 'T' at index 10, loses the last blank and takes
    // the zone text from index 23.
    if (len > 10 && m_zonedText[10] == ' ') m_zonedText[10] = 'T';
    if (len > 0 && m_zonedText[len - 1] == ' ') --len;
    const std::string& zone = TimeZoneText();
    const size_t zoneLen = std::min(zone.size(), sizeof m_zonedText - 1 - len);
    std::memcpy(m_zonedText + len, zone.data(), zoneLen);
    m_zonedLen = static_cast<uint8_t>(len + zoneLen);
    return std::string_view(m_zonedText, m_zonedLen);
}

std::string_view LogRecord::FormatPid() {
    if (m_pidLen == 0) {
        m_pidLen = static_cast<uint8_t>(
            std::snprintf(m_pidText, sizeof m_pidText, "(%lu) ", static_cast<unsigned long>(ProcessId())));
    }
    return std::string_view(m_pidText, m_pidLen);
}

std::string_view LogRecord::FormatTid() {
    // A received record already has its sender's thread here. For the others, the id of the thread
    // that calls first is kept in the record.
    if (m_threadLen == 0) {
        thread_local ThreadText cached;
        const uint64_t id = ThreadId();
        // The id is compared as well as the length, so a changed answer of ThreadId() writes the
        // text anew.
        if (cached.length == 0 || cached.id != id) {
            char digits[24];
            // The digits come out lowest first and are therefore written backwards from the end.
            // Twenty digits and the blank fit the 24 bytes of the cached text.
            char* p = digits + sizeof digits;
            uint64_t rest = id;
            do {
                *--p = static_cast<char>('0' + rest % 10);
                rest /= 10;
            } while (rest != 0);
            const size_t count = static_cast<size_t>(digits + sizeof digits - p);
            std::memcpy(cached.text, p, count);
            cached.text[count] = ' ';
            cached.length = static_cast<uint8_t>(count + 1);
            cached.id = id;
        }
        std::memcpy(m_threadText, cached.text, cached.length);
        m_threadLen = cached.length;
    }
    return std::string_view(m_threadText, m_threadLen);
}

// The order of the pieces is the order in the output, and the line is a piece even when no header
// flag is set. Time, ids and line are views of the record's own memory, so they must be written
// out before it is formatted for other flags or destroyed.
size_t LogRecord::HeaderPieces(uint32_t flags, const LinePrefix& prefix,
                               std::string_view (&pieces)[kMaxPieces]) {
    size_t count = 0;
    if ((flags & OF_TIMESTAMP) != 0) pieces[count++] = FormatTime(flags);
    if ((flags & OF_PNAME) != 0) pieces[count++] = GetProcessName();
    if ((flags & OF_PID) != 0) pieces[count++] = FormatPid();
    if ((flags & OF_TID) != 0) pieces[count++] = FormatTid();
    pieces[count++] = FormatLine(flags, prefix);
    return count;
}

size_t LogRecord::FormatHeader(uint32_t flags, const LinePrefix& prefix, std::string& out) {
    // The same bytes as HeaderPieces gives, with the line written straight into `out` rather than
    // into the record first.
    std::string_view header[kMaxPieces - 1];
    size_t count = 0;
    if ((flags & OF_TIMESTAMP) != 0) header[count++] = FormatTime(flags);
    if ((flags & OF_PNAME) != 0) header[count++] = GetProcessName();
    if ((flags & OF_PID) != 0) header[count++] = FormatPid();
    if ((flags & OF_TID) != 0) header[count++] = FormatTid();
    // Has to precede the size below, which counts the bytes of the finished message.
    FormatMessage(flags);
    std::string expandedPrefix;
    const LineParts parts = LinePartsFor(flags, prefix, expandedPrefix);
    size_t size = out.size() + parts.Size(*m_message, m_rawSize);
    for (size_t i = 0; i < count; ++i) size += header[i].size();
    const size_t start = out.size();
    // What `out` already held stays in front. This one resize makes the room that Put and PutLine
    // then fill without checks, so the sum above must cover each piece.
    out.resize(size);
    char* p = out.data() + start;
    for (size_t i = 0; i < count; ++i) p = Put(p, header[i]);
    PutLine(p, parts);
    // The whole size of `out`, not only what was added: 100 bytes before and 60 new ones answer
    // 160.
    return out.size();
}

// ---- Text conversion ----------------------------------------------------------------------------

std::string NarrowText(const char16_t* text) { return Common::UnicodeToUtf8(text); }

} // namespace Logging
