// The logging library's vocabulary: names of output flags, levels, channel kinds and result codes,
// and the small text routines that every part of the library uses (numbers, booleans, option
// lists, placeholder templates). All texts are narrow bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Logging {

// Placeholders of ExpandTemplate, one bit each.
enum TemplateBits : uint32_t {
    kTemplatePid = 1,    // {pid}: the process id in decimal
    kTemplatePname = 2,  // {pname}: the program's file name without its last extension
    kTemplateDate = 4,   // {date}: local time as %Y-%m-%d-%H-%M-%S
    kTemplateTarget = 8, // {target}: the caller's target text, "0" when none
    kTemplateAll = 15,
};

// A flag word ("timestamp", "of_tid", ...; any letter case) or a number; a match ORs the flag
// into `mask` (numbers masked with the configurable bits). False when it is neither.
bool ParseFlags(std::string_view word, uint32_t& mask);
// The names of the set flags joined by " | ", or "<none>".
std::string FlagsToString(uint32_t mask);

// A level word ("debug_trace", "debug", "info", "warn", ...; any letter case); no numbers.
bool ParseLevel(std::string_view word, int32_t& level);
// The level's name ("DEBUG_TRACE" ...), or "" for any other value.
const char* LevelToString(int32_t level);
// The kind name of a type id ("file" ...), or "" for an id without a kind.
const char* TypeToString(uint32_t type);
// The name of the result codes 1 to 11; every other code in decimal.
std::string RcToString(uint32_t code);

// "0x.." is hexadecimal, "..h" is hexadecimal, else decimal; leading blanks and a sign are
// allowed, values beyond the signed 32-bit range saturate, the result is kept as a 32-bit pattern
// ("-1" gives 0xFFFFFFFF). True only when nothing is left over; the empty text is 0.
bool ParseNumber(std::string_view text, uint32_t& value);
// "1", "yes" or "true" in any letter case.
bool ParseBool(std::string_view text);
// 1 when ParseBool, 2 for "old", else 0.
uint32_t ParseCompressMode(std::string_view text);

using Options = std::map<std::string, std::string>;
// Splits at every ","; "key=value" pieces are kept (the first value of a key wins), the rest ignored.
Options ParseOptions(std::string_view text);
std::string GetOption(const Options& options, const std::string& key, std::string_view fallback);
std::string GetOption(const Options& options, const std::string& key, int32_t fallback);
std::string FormatKeyValue(std::string_view name, std::string_view value, bool trailingComma);
std::string FormatKeyValue(std::string_view name, uint64_t value, bool trailingComma);

// Replaces the placeholders whose bit is in `mask`; a known placeholder whose bit is not in the
// mask is copied unchanged and its bit is added to `*unresolved` (when given).
std::string ExpandTemplate(std::string_view text, uint32_t mask, const char* target,
                           uint32_t* unresolved = nullptr);

std::vector<std::string> SplitString(std::string_view text, char separator);
std::vector<std::string> SplitKeepEmpty(std::string_view text, char separator);

std::string ToDecimal(int32_t value);
std::string ToDecimal(uint32_t value);
// A channel name that begins with "re:": the rest is an ECMAScript pattern of whole channel names.
bool IsPatternName(std::string_view name);

// A 32-bit millisecond tick count that wraps.
uint32_t GetTickCount();

// True when `path` is absolute ("/...", "\..." or a drive letter followed by ":").
bool IsAbsolutePath(std::string_view path);
// A single name inside a folder: not empty, no separator or NUL, not "." or "..".
bool IsPlainName(std::string_view name);

} // namespace Logging
