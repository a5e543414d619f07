/*
 * Turns configuration text into numbers and flags, and numbers back into text. Two constant tables
 * serve both directions: parsing compares lower-cased input with their words, printing walks the
 * same rows for their names. Number parsing is the fallback for flag words, and the option parser
 * and SplitString both build on SplitKeepEmpty. Parsers that return bool write their output
 * parameter only on success, so a caller can preset a default. Apart from the constant tables the
 * code keeps no state of its own.
 */
#include "logging/names.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "logging/log_api.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

// `name` is what FlagsToString prints; `words` are the spellings ParseFlags accepts. The words
// must be lower case because the input is lower-cased before the comparison, and unused places
// hold nullptr.
struct FlagName {
    uint32_t flag;
    const char* name;
    const char* words[3];
};

// In the order FlagsToString names them.
constexpr FlagName kFlags[] = {
    {OF_TIMESTAMP, "OF_TIMESTAMP", {"of_timestamp", "timestamp", nullptr}},
    {OF_TZD, "OF_TZD", {"of_tzd", "tzd", nullptr}},
    {OF_PNAME, "OF_PNAME", {"of_pname", "pname", nullptr}},
    {OF_PID, "OF_PID", {"of_pid", "pid", nullptr}},
    {OF_TID, "OF_TID", {"of_tid", "tid", nullptr}},
    {OF_SIGNATURE, "OF_SIGNATURE", {"of_signature", "signature", "sign"}},
    {OF_DUMPERROR, "OF_DUMPERROR", {"of_dumperror", "dumperror", nullptr}},
    {OF_DUMPLINE, "OF_DUMPLINE", {"of_dumpline", "dumpline", nullptr}},
    {OF_DUMPFUNCTION, "OF_DUMPFUNCTION", {"of_dumpfunction", "dumpfunction", nullptr}},
    {OF_NOLF, "OF_NOLF", {"of_nolf", "nolf", nullptr}},
    {OF_HIGHLIGHT, "OF_HIGHLIGHT", {"of_highlight", "highlight", nullptr}},
    {OF_DEBUG, "OF_DEBUG", {"of_debug", "debug", nullptr}},
    {OF_NOSTDERR, "OF_NOSTDERR", {"of_nostderr", "nostderr", nullptr}},
    {OF_NATIVE_EOL, "OF_NATIVE_EOL", {"of_eol", "eol", nullptr}},
};

// Works like FlagName: `words` must be lower case, and a nullptr place is skipped by ParseLevel.
struct LevelName {
    int32_t level;
    const char* name;
    const char* words[2];
};

constexpr LevelName kLevels[] = {
    {DEBUG_TRACE, "DEBUG_TRACE", {"debug_trace", "debug"}},
    {INFORMATION, "INFORMATION", {"information", "info"}},
    {WARNING, "WARNING", {"warning", "warn"}},
    {ERROR_TRACE, "ERROR_TRACE", {"error_trace", "error"}},
    {CRITICAL_ERROR, "CRITICAL_ERROR", {"critical_error", "critical"}},
    {BLOCKED, "BLOCKED", {"blocked", nullptr}},
};

// Indexed directly by the result code, so the order must follow the codes: entry 1 is the name of
// code 1. A new entry also needs the upper bound in RcToString raised.
constexpr const char* kRcNames[] = {
    "LOGGING_RC_NOERROR",
    "LOGGING_RC_INTERNAL",
    "LOGGING_RC_INVALID_PARAM",
    "LOGGING_RC_REMOVE_CONSOLIDATED",
    "LOGGING_RC_ENDLESS_LOOP",
    "LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS",
    "LOGGING_RC_CHANNEL_DOES_NOT_EXIST",
    "LOGGING_RC_UNSUPPORTED_BACKEND_TYPE",
    "LOGGING_RC_NO_SUCH_PROPERTY",
    "LOGGING_RC_PROPERTY_TYPE_MISMATCH",
    "LOGGING_RC_NO_ACCESS",
    "LOGGING_RC_READ_ONLY",
};

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required: std::tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// ORs into `mask` and never clears it, so a caller can feed the words of a list one after another.
// The empty word counts as the number 0: it returns true and leaves the mask as it was.
bool ParseFlags(std::string_view word, uint32_t& mask) {
    const std::string lower = Lower(word);
    for (const FlagName& f : kFlags) {
        for (const char* w : f.words) {
            if (w != nullptr && lower == w) {
                mask |= f.flag;
                return true;
            }
        }
    }
    uint32_t value = 0;
    // ParseNumber gets the original word, not the lower-cased copy, since it handles both cases of
    // its markers itself.
    if (!ParseNumber(word, value)) return false;
    mask |= value & LOG_CONFIG_FLAGS_MASK;
    return true;
}

std::string FlagsToString(uint32_t mask) {
    std::string out;
    for (const FlagName& f : kFlags) {
        if ((mask & f.flag) == 0) continue;
        if (!out.empty()) out += " | ";
        out += f.name;
    }
    return out.empty() ? "<none>" : out;
}

bool ParseLevel(std::string_view word, int32_t& level) {
    const std::string lower = Lower(word);
    for (const LevelName& l : kLevels) {
        for (const char* w : l.words) {
            if (w != nullptr && lower == w) {
                level = l.level;
                return true;
            }
        }
    }
    return false;
}

const char* LevelToString(int32_t level) {
    for (const LevelName& l : kLevels) {
        if (l.level == level) return l.name;
    }
    return "";
}

const char* TypeToString(uint32_t type) {
    switch (type) {
    case LOG_TYPE_NULL: return "null";
    case LOG_TYPE_DEBUGGER: return "debugger";
    case LOG_TYPE_CONSOLE: return "console";
    case LOG_TYPE_FILE: return "file";
    case LOG_TYPE_CUSTOM: return "custom";
    case LOG_TYPE_LOGSCOPE: return "logscope";
    case LOG_TYPE_GATE: return "gate";
    case LOG_TYPE_FILEFOLDER: return "filefolder";
    case LOG_TYPE_SHAREDFILE: return "sharedfile";
    default: return "";
    }
}

std::string RcToString(uint32_t code) {
    // Code 0 is outside the range and comes out as "0", although the table has a name for it; 12
    // comes out as "12".
    if (code >= 1 && code <= 11) return kRcNames[code];
    return std::to_string(code);
}

bool ParseNumber(std::string_view text, uint32_t& value) {
    int base = 10;
    std::string digits;
    // The prefix is tested before the suffix. "0x1F" leaves the digits "1F" and "1Fh" leaves the
    // same, so both give 31.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits.assign(text.substr(2));
    } else if (!text.empty() && (text.back() == 'h' || text.back() == 'H')) {
        base = 16;
        digits.assign(text.substr(0, text.size() - 1));
    } else {
        digits.assign(text);
    }
    // Also reached when only a marker was given: "0x" and "h" leave no digits and yield 0, just as
    // the empty text does.
    if (digits.empty()) {
        value = 0;
        return true;
    }
    // strtoll sets errno only on failure and never resets it, so an old ERANGE would otherwise
    // look like an overflow here.
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(digits.c_str(), &end, base);
    // The first test catches text without a digit, such as a single blank; the second catches
    // leftovers, as in "12x".
    if (end == digits.c_str() || *end != '\0') return false;
    // The runtime's 32-bit strtol saturates out-of-range values.
    if (errno == ERANGE || parsed > INT32_MAX) parsed = parsed < 0 ? INT32_MIN : INT32_MAX;
    // Catches negative values that fit in 64 bits but not in 32, such as -3000000000.
    if (parsed < INT32_MIN) parsed = INT32_MIN;
    // Goes through int32_t to keep the sign's bit pattern. Because of the saturation above,
    // "0xFFFFFFFF" gives 0x7FFFFFFF, while "-1" gives all bits set.
    value = static_cast<uint32_t>(static_cast<int32_t>(parsed));
    return true;
}

bool ParseBool(std::string_view text) {
    const std::string lower = Lower(text);
    return lower == "1" || lower == "yes" || lower == "true";
}

// "YES" gives 1 and "Old" gives 2; other text, including the digit "2", gives 0.
uint32_t ParseCompressMode(std::string_view text) {
    if (ParseBool(text)) return 1;
    return Lower(text) == "old" ? 2 : 0;
}

Options ParseOptions(std::string_view text) {
    Options options;
    for (const std::string& piece : SplitKeepEmpty(text, ',')) {
        // Only the first "=" separates, so a value may contain more of them: "a=1,b,c=x=y,a=2"
        // gives a as "1" and c as "x=y", and b is dropped. Blanks are not trimmed from keys or
        // values.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        options.emplace(piece.substr(0, eq), piece.substr(eq + 1)); // keeps the first value
    }
    return options;
}

std::string GetOption(const Options& options, const std::string& key, std::string_view fallback) {
    auto it = options.find(key);
    // A key that is present with an empty value returns the empty value; the fallback is only for
    // a missing key.
    return it != options.end() ? it->second : std::string(fallback);
}

std::string GetOption(const Options& options, const std::string& key, int32_t fallback) {
    // The temporary decimal string lives until the call has returned, and the result is a copy of
    // its own, so the view does not dangle.
    return GetOption(options, key, std::string_view(ToDecimal(fallback)));
}

std::string FormatKeyValue(std::string_view name, std::string_view value, bool trailingComma) {
    std::string out;
    // The 2 covers the "=" and the optional comma.
    out.reserve(name.size() + value.size() + 2);
    out.append(name).append("=").append(value);
    if (trailingComma) out += ',';
    return out;
}

std::string FormatKeyValue(std::string_view name, uint64_t value, bool trailingComma) {
    return FormatKeyValue(name, std::string_view(std::to_string(value)), trailingComma);
}

// Scans once from left to right. Inserted text goes straight to the output and is not scanned
// again, so a target containing "{pid}" stays literal. With mask 1 and process id 42,
// "{pid}-{date}" becomes "42-{date}" and `*unresolved` becomes 4.
std::string ExpandTemplate(std::string_view text, uint32_t mask, const char* target, uint32_t* unresolved) {
    struct Placeholder {
        std::string_view name;
        uint32_t bit;
    };
    static constexpr Placeholder kPlaceholders[] = {
        {"{pid}", kTemplatePid},
        {"{pname}", kTemplatePname},
        {"{date}", kTemplateDate},
        {"{target}", kTemplateTarget},
    };
    uint32_t missing = 0;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            const Placeholder* match = nullptr;
            for (const Placeholder& p : kPlaceholders) {
                // substr stops at the end of the text, so a cut-off "{pi" at the end simply does
                // not match.
                if (text.substr(i, p.name.size()) == p.name) {
                    match = &p;
                    break;
                }
            }
            if (match != nullptr) {
                if ((mask & match->bit) == 0) {
                    // Does not advance: control falls to the copy below, which takes the brace and
                    // then the rest of the name character by character.
                    missing |= match->bit;
                } else {
                    switch (match->bit) {
                    case kTemplatePid: out += ToDecimal(ProcessId()); break;
                    case kTemplatePname: out += GetProcessName(); break;
                    case kTemplateDate: {
                        time_t now = time(nullptr);
                        struct tm tm {};
                        localtime_r(&now, &tm);
                        char date[64];
                        strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", &tm);
                        out += date;
                        break;
                    }
                    // Stands for kTemplateTarget, the one remaining bit in the table. A new
                    // placeholder needs its own case above, or it would print the target.
                    default: out += target != nullptr ? target : "0"; break;
                    }
                    i += match->name.size();
                    continue;
                }
            }
        }
        out += text[i];
        ++i;
    }
    // Written on every call when given, so 0 reports that nothing was left over.
    if (unresolved != nullptr) *unresolved = missing;
    return out;
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (std::string& piece : SplitKeepEmpty(text, separator)) {
        // Moving is fine because the pieces belong to the temporary vector, which lives until the
        // loop ends.
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Yields one piece more than there are separators, hence at least one: "a,,b" gives "a", "" and
// "b", and empty text gives one empty piece.
std::vector<std::string> SplitKeepEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        // After a trailing separator `start` equals the text's size, which find and substr both
        // accept; the last piece is then empty.
        start = end + 1;
    }
    return pieces;
}

// Two overloads keep the signedness: the same 32 bits print as -1 here and as 4294967295 below.
std::string ToDecimal(int32_t value) { return std::to_string(value); }
std::string ToDecimal(uint32_t value) { return std::to_string(value); }

bool IsPatternName(std::string_view name) { return name.starts_with("re:"); }

// Uses the monotonic clock, so setting the system time does not disturb it. The value wraps after
// about 49.7 days; compare ticks by unsigned subtraction, where 5 - 0xFFFFFFFB still gives 10.
uint32_t GetTickCount() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits; the outer cast then keeps the low 32.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

bool IsAbsolutePath(std::string_view path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 2 && path[1] == ':';
}

// The explicit length 3 makes the NUL part of the searched set; a plain literal would end before
// it.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

} // namespace Logging
