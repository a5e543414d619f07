#include "logging/log_record.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/text_conversion.h"
#include "logging/names.h"
#include "logging/simple_backends.h"

namespace Logging {
namespace {

std::atomic<log_error_formatter> g_errorFormatter{nullptr};
std::atomic<log_field_formatter> g_fieldFormatter{nullptr};

constexpr uint32_t kMessageBits = LOG_KIND_KEEP_ANSI | OF_DUMPERROR | OF_DUMPLINE | OF_DUMPFUNCTION;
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

char LevelLetter(int32_t level) {
    switch (level) {
    case DEBUG_TRACE: return 'D';
    case INFORMATION: return 'I';
    case WARNING: return 'W';
    case ERROR_TRACE: return 'E';
    case CRITICAL_ERROR: return 'C';
    default: return ' ';
    }
}

} // namespace

log_error_formatter GetErrorFormatter() { return g_errorFormatter.load(std::memory_order_acquire); }
log_field_formatter GetFieldFormatter() { return g_fieldFormatter.load(std::memory_order_acquire); }
void SetErrorFormatter(log_error_formatter f) { g_errorFormatter.store(f, std::memory_order_release); }
void SetFieldFormatter(log_field_formatter f) { g_fieldFormatter.store(f, std::memory_order_release); }

// ---- Construction -------------------------------------------------------------------------------

void LogRecord::Init(Kind kind, const char* channel, int32_t level) {
    kind_ = kind;
    channel_ = channel;
    level_ = level;
}

LogRecord::LogRecord(const char* channel, int32_t level, const _log_location* location,
                     const char* format, va_list args) {
    Init(Kind::Formatted, channel, level);
    location_ = location;
    format_ = format;
    if (format != nullptr) {
        va_copy(args_, args);
        hasArgs_ = true;
    }
}

LogRecord::LogRecord(RawTag, const char* channel, int32_t level, const void* data, uint64_t size) {
    Init(Kind::Raw, channel, level);
    raw_ = data;
    rawSize_ = data != nullptr ? size : 0;
}

LogRecord::LogRecord(TraceTag, const char* channel, int32_t level, uint16_t module, uint16_t code,
                     const char16_t* text, const _log_field* fields, int32_t count) {
    Init(Kind::TraceText, channel, level);
    module_ = module;
    code_ = code;
    text_ = text;
    fields_ = fields;
    fieldCount_ = count;
}

LogRecord::LogRecord(ErrorTag, const char* channel, int32_t level, log_error_ref error) {
    Init(Kind::Error, channel, level);
    error_ = error;
    if (log_error_formatter formatter = GetErrorFormatter(); formatter != nullptr && error != nullptr) {
        int16_t module = 0;
        int16_t code = 0;
        formatter(channel, level, error, nullptr, true, &module, &code);
        module_ = static_cast<uint16_t>(module);
        code_ = static_cast<uint16_t>(code);
    }
}

LogRecord::LogRecord(ScopeEnterTag, const char* channel, int32_t level,
                     const _log_location* location, _log_scope* scope, const char* format,
                     va_list args) {
    Init(Kind::ScopeEnter, channel, level);
    location_ = location;
    enterScope_ = scope;
    format_ = format;
    if (format != nullptr) {
        va_copy(args_, args);
        hasArgs_ = true;
    }
    Timestamp();
}

LogRecord::LogRecord(ScopeLeaveTag, const char* channel, int32_t level,
                     const _log_location* location, _log_scope* scope, bool exception) {
    Init(Kind::ScopeLeave, channel, level);
    location_ = location;
    leaveScope_ = scope;
    exception_ = exception;
    Timestamp();
}

LogRecord::LogRecord(ReceivedTag, const char* channel, int32_t level, uint16_t module,
                     uint16_t code, const char* message, size_t size, const char* timeText,
                     uint64_t threadId) {
    Init(Kind::Received, channel, level);
    module_ = module;
    code_ = code;
    raw_ = message;
    rawSize_ = message != nullptr ? size : 0;
    const size_t timeLen = std::min(std::strlen(Text(timeText)), sizeof timeText_ - 1);
    std::memcpy(timeText_, Text(timeText), timeLen);
    timeLen_ = static_cast<uint8_t>(timeLen);
    timestamp_.valid = true;  // the packet's time stands; it is never taken again
    threadLen_ = static_cast<uint8_t>(
        std::snprintf(threadText_, sizeof threadText_, "%llu ", static_cast<unsigned long long>(threadId)));
}

LogRecord::~LogRecord() {
    if (hasArgs_) va_end(args_);
}

// ---- Channel names ------------------------------------------------------------------------------

const char* LogRecord::DisplayChannel() {
    if (channel_ == nullptr || channel_ == LOG_RESERVED_CHANNEL) return channel_;
    if (!displayDone_) {
        const char* hash = std::strchr(channel_, '#');
        hasHash_ = hash != nullptr;
        if (hasHash_) display_.assign(channel_, hash);
        displayDone_ = true;
    }
    return hasHash_ ? display_.c_str() : channel_;
}

std::string_view LogRecord::SubChannelName() const {
    if (channel_ == nullptr || channel_ == LOG_RESERVED_CHANNEL) return {};
    const char* hash = std::strchr(channel_, '#');
    return hash != nullptr ? std::string_view(hash + 1) : std::string_view();
}

bool LogRecord::IsSubChannelFree() const {
    return channel_ == nullptr || channel_ == LOG_RESERVED_CHANNEL || std::strchr(channel_, '#') == nullptr;
}

// ---- Message ------------------------------------------------------------------------------------

void LogRecord::Printf(const char* format, va_list args) {
    if (format == nullptr || message_.size() >= kMaxText) return;
    const size_t room = kMaxText - message_.size();
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(inline_, room + 1, format, copy);
    va_end(copy);
    if (n > 0) message_.append(inline_, std::min(static_cast<size_t>(n), room));
}

void LogRecord::AppendLocationSuffix(uint32_t flags) {
    if (location_ == nullptr) return;
    const bool line = (flags & OF_DUMPLINE) != 0;
    const bool function = (flags & OF_DUMPFUNCTION) != 0;
    if (!line && !function) return;
    char suffix[1024];
    int n;
    if (line && function) {
        n = std::snprintf(suffix, sizeof suffix, " file: %s line: %i %s()", Text(location_->File),
                          location_->Line, Text(location_->Function));
    } else if (line) {
        n = std::snprintf(suffix, sizeof suffix, " file: %s line: %i", Text(location_->File),
                          location_->Line);
    } else {
        n = std::snprintf(suffix, sizeof suffix, " %s()", Text(location_->Function));
    }
    if (n <= 0) return;
    const size_t room = kMaxText - std::min(message_.size(), kMaxText);
    message_.append(suffix, std::min({static_cast<size_t>(n), sizeof suffix - 1, room}));
}

void LogRecord::BuildMessage(uint32_t flags) {
    message_.clear();
    switch (kind_) {
    case Kind::Error: {
        log_error_formatter formatter = GetErrorFormatter();
        if (formatter == nullptr || error_ == nullptr) break;
        char* text = nullptr;
        formatter(channel_, level_, error_, &text, (flags & OF_DUMPERROR) == 0, nullptr, nullptr);
        if (text != nullptr) {
            message_ = text;
            log_free(text);
        }
        break;
    }
    case Kind::TraceText: {
        log_field_formatter formatter = GetFieldFormatter();
        if (fields_ != nullptr && fieldCount_ > 0 && formatter != nullptr) {
            char* text = nullptr;
            formatter(text_, fields_, fieldCount_, &text);
            if (text != nullptr) {
                message_ = text;
                log_free(text);
            }
        } else {
            message_ = NarrowText(text_);
        }
        break;
    }
    case Kind::ScopeEnter: {
        const char* function = location_ != nullptr ? Text(location_->Function) : "";
        const unsigned long long id = enterScope_ != nullptr ? enterScope_->Id : 0;
        const int n = std::snprintf(inline_, sizeof inline_, ">> %s ID=%llu ", function, id);
        if (n > 0) message_.assign(inline_, std::min(static_cast<size_t>(n), kMaxText));
        if (n >= 0 && static_cast<size_t>(n) <= kMaxText - 1 && hasArgs_) Printf(format_, args_);
        AppendLocationSuffix(flags & ~static_cast<uint32_t>(OF_DUMPFUNCTION));
        if (enterScope_ != nullptr) {
            enterScope_->StartSeconds = Timestamp().seconds;
            enterScope_->StartMilliseconds = Timestamp().milliseconds;
        }
        break;
    }
    case Kind::ScopeLeave: {
        const char* function = location_ != nullptr ? Text(location_->Function) : "";
        const unsigned long long id = leaveScope_ != nullptr ? leaveScope_->Id : 0;
        int n = std::snprintf(inline_, sizeof inline_, "<< %s ID=%llu %s", function, id,
                              exception_ ? "exception!!! " : "");
        if (n > 0) message_.assign(inline_, std::min(static_cast<size_t>(n), kMaxText));
        if (leaveScope_ != nullptr && leaveScope_->StartSeconds > 0) {
            const LocalTime& now = Timestamp();
            const int64_t elapsed = (now.seconds * 1000 + now.milliseconds) -
                                    (leaveScope_->StartSeconds * 1000 + leaveScope_->StartMilliseconds);
            char took[64];
            n = std::snprintf(took, sizeof took, "took %.3f seconds.", static_cast<double>(elapsed) / 1000.0);
            const size_t room = kMaxText - std::min(message_.size(), kMaxText);
            if (n > 0) message_.append(took, std::min(static_cast<size_t>(n), room));
        }
        break;
    }
    case Kind::Formatted:
        if (hasArgs_) Printf(format_, args_);
        AppendLocationSuffix(flags);
        break;
    case Kind::Raw:
    case Kind::Received:
        break;
    }
}

const std::string& LogRecord::FormatMessage(uint32_t flags, bool* rebuilt) {
    if (!message_.empty() && ((flags ^ messageFlags_) & kMessageBits) == 0) {
        if (rebuilt != nullptr) *rebuilt = false;
        return message_;
    }
    // An error's text depends only on OF_DUMPERROR; it is asked for again only when that differs.
    const bool keepErrorText = kind_ == Kind::Error && !message_.empty() &&
                               ((flags ^ messageFlags_) & (OF_DUMPERROR | LOG_KIND_KEEP_ANSI)) == 0;
    if (!keepErrorText) BuildMessage(flags);
    if ((flags & LOG_KIND_KEEP_ANSI) == 0) StripAnsi(message_);
    messageFlags_ = flags;
    lineValid_ = false;
    if (rebuilt != nullptr) *rebuilt = true;
    return message_;
}

// ---- Line ---------------------------------------------------------------------------------------

std::string_view LogRecord::FormatLine(uint32_t flags, const LinePrefix& prefix) {
    bool rebuilt = false;
    FormatMessage(flags, &rebuilt);
    const bool prefixNull = prefix.text == nullptr;
    const bool samePrefix =
        prefixNull == linePrefixNull_ &&
        (prefixNull || (prefix.expanded == linePrefixExpanded_ && linePrefix_ == prefix.text));
    if (lineValid_ && !rebuilt && ((flags ^ lineFlags_) & kLineBits) == 0 && samePrefix) {
        return std::string_view(line_, lineSize_);
    }

    std::string expandedPrefix;
    std::string_view prefixText;
    if (!prefixNull) {
        if (prefix.expanded) {
            prefixText = prefix.text;
        } else {
            expandedPrefix = ExpandTemplate(prefix.text, kTemplateAll,
                                            channel_ == LOG_RESERVED_CHANNEL ? nullptr : channel_);
            prefixText = expandedPrefix;
        }
    }
    std::string_view eol;
    if ((flags & OF_NOLF) == 0) eol = (flags & OF_NATIVE_EOL) != 0 ? "\r\n" : "\n";
    const bool signature = (flags & OF_SIGNATURE) != 0;
    const size_t size = (signature ? 11 : 0) + prefixText.size() + message_.size() + rawSize_ + eol.size();

    char* out = inline_;
    if (size > kMaxText) {
        if (heapSize_ < size + 1) {
            heap_ = std::make_unique<char[]>(size + 1);
            heapSize_ = size + 1;
        }
        out = heap_.get();
    }
    char* p = out;
    if (signature) {
        // The level letter, "%08X" of (module << 16) | code, ": ".
        static constexpr char kHex[] = "0123456789ABCDEF";
        const uint32_t number = (static_cast<uint32_t>(module_) << 16) | code_;
        *p++ = LevelLetter(level_);
        for (int shift = 28; shift >= 0; shift -= 4) *p++ = kHex[(number >> shift) & 0xF];
        *p++ = ':';
        *p++ = ' ';
    }
    if (!prefixText.empty()) std::memcpy(p, prefixText.data(), prefixText.size());
    p += prefixText.size();
    std::memcpy(p, message_.data(), message_.size());
    p += message_.size();
    if (rawSize_ > 0) {
        std::memcpy(p, raw_, rawSize_);
        p += rawSize_;
    }
    if (!eol.empty()) std::memcpy(p, eol.data(), eol.size());
    p += eol.size();
    *p = '\0';

    line_ = out;
    lineSize_ = size;
    lineValid_ = true;
    lineFlags_ = flags;
    linePrefixNull_ = prefixNull;
    linePrefixExpanded_ = prefix.expanded;
    if (!prefixNull) linePrefix_ = prefix.text;
    return std::string_view(line_, lineSize_);
}

// ---- Header -------------------------------------------------------------------------------------

const LocalTime& LogRecord::Timestamp() {
    if (!timestamp_.valid) timestamp_ = CurrentLocalTime();
    return timestamp_;
}

std::string_view LogRecord::FormatTime(uint32_t flags) {
    if (timeLen_ == 0) {
        // "%04i-%02i-%02i %02i:%02i:%02i:%03i " without the cost of a format call per record.
        const LocalTime& t = Timestamp();
        if (t.year >= 0 && t.year <= 9999) {
            char* p = timeText_;
            auto put = [&p](int value, int digits) {
                for (int i = digits - 1; i >= 0; --i) {
                    p[i] = static_cast<char>('0' + value % 10);
                    value /= 10;
                }
                p += digits;
            };
            put(t.year, 4);
            *p++ = '-';
            put(t.month, 2);
            *p++ = '-';
            put(t.day, 2);
            *p++ = ' ';
            put(t.hour, 2);
            *p++ = ':';
            put(t.minute, 2);
            *p++ = ':';
            put(t.second, 2);
            *p++ = ':';
            put(t.milliseconds, 3);
            *p++ = ' ';
            timeLen_ = static_cast<uint8_t>(p - timeText_);
        } else {
            const int n = std::snprintf(timeText_, sizeof timeText_, "%04i-%02i-%02i %02i:%02i:%02i:%03i ",
                                        t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);
            timeLen_ = static_cast<uint8_t>(std::clamp(n, 0, static_cast<int>(sizeof timeText_) - 1));
        }
    }
    if ((flags & OF_TZD) == 0) return std::string_view(timeText_, timeLen_);
    if (zonedLen_ == 0) {
        // "YYYY-MM-DD hh:mm:ss:mmm " becomes "YYYY-MM-DDThh:mm:ss:mmm+hh:mm ".
        size_t len = timeLen_;
        std::memcpy(zonedText_, timeText_, len);
        if (len > 10 && zonedText_[10] == ' ') zonedText_[10] = 'T';
        if (len > 0 && zonedText_[len - 1] == ' ') --len;
        const std::string& zone = TimeZoneText();
        const size_t zoneLen = std::min(zone.size(), sizeof zonedText_ - 1 - len);
        std::memcpy(zonedText_ + len, zone.data(), zoneLen);
        zonedLen_ = static_cast<uint8_t>(len + zoneLen);
    }
    return std::string_view(zonedText_, zonedLen_);
}

std::string_view LogRecord::FormatPid() {
    if (pidLen_ == 0) {
        pidLen_ = static_cast<uint8_t>(
            std::snprintf(pidText_, sizeof pidText_, "(%lu) ", static_cast<unsigned long>(ProcessId())));
    }
    return std::string_view(pidText_, pidLen_);
}

std::string_view LogRecord::FormatTid() {
    if (threadLen_ == 0) {
        const std::string text = std::to_string(ThreadId()) + ' ';
        const size_t length = std::min(text.size(), sizeof threadText_ - 1);
        std::memcpy(threadText_, text.data(), length);
        threadLen_ = static_cast<uint8_t>(length);
    }
    return std::string_view(threadText_, threadLen_);
}

size_t LogRecord::FormatHeader(uint32_t flags, const LinePrefix& prefix, std::string& out) {
    if ((flags & OF_TIMESTAMP) != 0) out.append(FormatTime(flags));
    if ((flags & OF_PNAME) != 0) out.append(ProcessName());
    if ((flags & OF_PID) != 0) out.append(FormatPid());
    if ((flags & OF_TID) != 0) out.append(FormatTid());
    out.append(FormatLine(flags, prefix));
    return out.size();
}

// ---- Text conversion ----------------------------------------------------------------------------

std::string NarrowText(const char16_t* text) { return Common::UnicodeToUtf8(text); }

} // namespace Logging
