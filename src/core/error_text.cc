// The text form of an error chain: the multi-line report that the programs print and log.
#include <cstdio>
#include <string>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"

namespace Common {
namespace {

WString Label(MessageKey key) {
    // A key without a text gives an empty label, so the report is still built.
    const WChar* text = GetMessageText(key);
    return text != nullptr ? WString(text) : WString();
}

void AppendHex(WString& out, uint64_t value) {
    // 24 characters hold the longest results, 16 hexadecimal digits here and 20 decimal digits in
    // AppendDecimal, each with the zero byte. No "0x" is written; callers add it.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    for (const char* p = buffer; *p != '\0'; ++p) out.push_back(static_cast<WChar>(*p));
}

void AppendDecimal(WString& out, uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    for (const char* p = buffer; *p != '\0'; ++p) out.push_back(static_cast<WChar>(*p));
}

// Each byte one character.
void AppendBytes(WString& out, const char* text) {
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended where char
    // is signed: 0xE9 becomes 0x00E9, not 0xFFE9.
    for (; *text != '\0'; ++text) out.push_back(static_cast<WChar>(static_cast<unsigned char>(*text)));
}

// Continuation lines keep the report's "| " margin.
void AppendIndented(WString& out, const WString& text) {
    for (WChar c : text) {
        if (c == u'\n')
            out += u"\n| ";
        else
            out.push_back(c);
    }
}

void AppendLabel(WString& out, MessageKey key) {
    out += u"\n| ";
    out += Label(key);
    out += u": ";
}

// The value of one field as formatted: wide text, else narrow (UTF-8) text, else the number.
WString FieldValueText(const ErrorInfo* info, const char* name) {
    // The number must come last: GetNumber answers 0 for a field it does not have, so it cannot
    // tell a text field from a zero. A name without any value therefore prints as 0x0.
    if (const WChar* wide = info->Ops->GetWString(info, name)) return WString(wide);
    if (const char* narrow = info->Ops->GetString(info, name)) return Utf8ToUnicode(narrow);
    WString text = u"0x";
    AppendHex(text, info->Ops->GetNumber(info, name));
    return text;
}

} // namespace

WString GetTraceLevelName(uint32_t level) {
    // Only the low byte selects a name, but the fallback prints the whole value: 0x103 gives the
    // warning label, 0x109 gives "265".
    switch (level & 0xFF) {
    case 1: return Label(Msg::TraceLevelDebug);
    case 2: return Label(Msg::TraceLevelInformation);
    case 3: return Label(Msg::TraceLevelWarning);
    case 4: return Label(Msg::TraceLevelError);
    case 5: return Label(Msg::TraceLevelCritical);
    default: {
        WString text;
        AppendDecimal(text, level);
        return text;
    }
    }
}

WString FormatErrorRecord(const Error& error, bool isHead, uint32_t level, const char* channel) {
    const ErrorInfo* info = error.GetInfo();
    WString out;
    if (isHead) {
        out = Label(Msg::ErrorLabelHead);
    } else {
        // A reason record begins with its own line feed and margin; the head does not, as it
        // starts the report or follows the cause line.
        out = u"\n| ";
        out += Label(Msg::ErrorLabelReason);
    }
    out += u" 0x";
    AppendHex(out, error.GetCode());
    const WString text = error.GetText();
    if (!text.empty()) {
        out += u": ";
        AppendIndented(out, text);
    }
    // 0xFF stands for no level and drops the line. The whole value is compared, so 0x1FF still
    // prints one, as "511".
    if (level != 0xFF) {
        AppendLabel(out, Msg::ErrorLabelTraceLevel);
        out += GetTraceLevelName(level);
    }
    if (channel != nullptr && *channel != '\0') {
        AppendLabel(out, Msg::ErrorLabelChannel);
        AppendBytes(out, channel);
    }
    const TraceLocation location = error.GetLocation();
    AppendLabel(out, Msg::ErrorLabelLine);
    out += u"0x";
    AppendHex(out, location.Id);
    if (location.File != nullptr) {
        AppendLabel(out, Msg::ErrorLabelFile);
        AppendBytes(out, location.File);
        out += u":";
        // Going through uint32_t first keeps a negative line from widening to 64 bits: -1 prints
        // as 4294967295.
        AppendDecimal(out, static_cast<uint32_t>(location.Line));
    }
    if (location.Function != nullptr) {
        AppendLabel(out, Msg::ErrorLabelFunction);
        AppendBytes(out, location.Function);
    }
    const char* names = info != nullptr ? info->Ops->GetFieldNames(info) : nullptr;
    if (names != nullptr && *names != '\0') {
        std::string name;
        // The loop handles the terminating zero like a comma and leaves only afterwards, so the
        // last name is printed too.
        for (const char* p = names;; ++p) {
            if (*p != ',' && *p != '\0') {
                name.push_back(*p);
                continue;
            }
            // The cause is the record's text, or a part of it: it is said above the chain.
            if (name != kCauseField) {
                out += u"\n| ";
                AppendBytes(out, name.c_str());
                out += u": ";
                AppendIndented(out, FieldValueText(info, name.c_str()));
            }
            name.clear();
            if (*p == '\0') break;
        }
    }
    return out;
}

namespace {

// The cause the chain names, on a line of its own above it; nothing where the head's own line
// starts with it already.
WString CauseLine(const Error& error) {
    WString cause = FindCause(error);
    // Returning before the line feed is added keeps a chain without a cause from opening with a
    // blank line.
    if (cause.empty()) return cause;
    const WChar* headCause = error.GetWString(kCauseField);
    // The head must hold the cause itself and its text must begin with it. With cause "Disk full"
    // and text "Disk full: C", no extra line is written; a cause held only by a later record still
    // gets one.
    if (headCause != nullptr && cause == headCause && error.GetText().compare(0, cause.size(), cause) == 0)
        return WString();
    cause.push_back(u'\n');
    return cause;
}

WString FormatChain(const Error& error, uint32_t level, const char* channel) {
    WString out = CauseLine(error);
    out += FormatErrorRecord(error, true, level, channel);
    // No record has code 0, so that code marks the empty handle behind the last reason.
    for (Error reason = error.GetReason(); reason.GetCode() != 0; reason = reason.GetReason()) {
        // The reason's own text starts with a line feed, so this leaves a line with only the
        // margin between two records. Level and channel are passed for the head alone.
        out += u"\n|";
        out += FormatErrorRecord(reason, false, 0xFF, nullptr);
    }
    return out;
}

} // namespace

WString FormatError(const Error& error) {
    if (error.GetCode() == 0) return Label(Msg::ErrorSuccess);
    return FormatChain(error, 0xFF, nullptr);
}

std::string FormatErrorUtf8(const Error& error) { return UnicodeToUtf8(FormatError(error)); }

WString FormatError(const char* channel, int32_t level, const Error& error) {
    return FormatChain(error, static_cast<uint32_t>(level), channel);
}

} // namespace Common
