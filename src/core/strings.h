// Text formatting: "{N}" placeholders, values to text, a bounded printf, trimming, case mapping,
// decimal text to number, and lists of zero-separated strings.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text_conversion.h"
#include "core/types.h"

namespace Common {

// Replaces each placeholder "{N}" (N: ASCII decimal digits) by argument N. Inserted text is not
// searched again. The first placeholder whose N has no argument stops the substitution: it and
// everything behind it stay as written. Anything else in braces is plain text.
std::string FormatString(std::string_view format, const std::vector<std::string>& arguments);
WString FormatString(WStringView format, const std::vector<WString>& arguments);

// printf into `buffer`; when size is not 0 the text is always terminated (cut when too long).
// Answers the length of the whole text, also when it was cut or size is 0; -1 on a format error.
int Snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

namespace TextDetail {
template <class T>
concept Character = std::same_as<T, char> || std::same_as<T, signed char> || std::same_as<T, unsigned char> ||
    std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t> ||
    std::same_as<T, wchar_t>;
template <class T>
concept Number = std::is_arithmetic_v<T> && !Character<T>;

std::string SignedToString(long long value);
std::string UnsignedToString(unsigned long long value);
std::string DoubleToString(double value);
} // namespace TextDetail

// Values to narrow text: texts copied (null gives empty; wide texts UTF-8 encoded), integers in
// decimal, floating point as "%g", bool as "1" or "0".
inline std::string ToString(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
inline std::string ToString(const std::string& text) { return text; }
inline std::string ToString(std::string_view text) { return std::string(text); }
inline std::string ToString(const WChar* text) { return UnicodeToUtf8(text); }
inline std::string ToString(const WString& text) { return UnicodeToUtf8(text); }
inline std::string ToString(WStringView text) { return UnicodeToUtf8(WString(text)); }
template <TextDetail::Number T>
std::string ToString(T value) {
    if constexpr (std::is_same_v<T, bool>)
        return value ? "1" : "0";
    else if constexpr (std::is_floating_point_v<T>)
        return TextDetail::DoubleToString(double(value));
    else if constexpr (std::is_signed_v<T>)
        return TextDetail::SignedToString(value);
    else
        return TextDetail::UnsignedToString(value);
}

// Values to wide text: narrow texts UTF-8 decoded (null gives empty), numbers as ToString.
inline WString ToWString(const char* text) { return Utf8ToUnicode(text); }
inline WString ToWString(const std::string& text) { return Utf8ToUnicode(text); }
inline WString ToWString(std::string_view text) { return Utf8ToUnicode(std::string(text)); }
inline WString ToWString(const WChar* text) { return text != nullptr ? WString(text) : WString(); }
inline WString ToWString(const WString& text) { return text; }
inline WString ToWString(WStringView text) { return WString(text); }
template <TextDetail::Number T>
WString ToWString(T value) {
    return Utf8ToUnicode(ToString(value));
}

// FormatString after converting each argument with ToString (narrow format) or ToWString (wide
// format). A null format gives the empty text.
template <class... Args>
std::string Format(const char* format, const Args&... args) {
    return FormatString(format != nullptr ? std::string_view(format) : std::string_view(),
                        {ToString(args)...});
}
template <class... Args>
std::string Format(const std::string& format, const Args&... args) {
    return FormatString(format, {ToString(args)...});
}
template <class... Args>
WString Format(const WChar* format, const Args&... args) {
    return FormatString(format != nullptr ? WStringView(format) : WStringView(), {ToWString(args)...});
}
template <class... Args>
WString Format(const WString& format, const Args&... args) {
    return FormatString(format, {ToWString(args)...});
}

// A copy without leading and trailing white space (space, \t, \n, \v, \f, \r; characters of
// 128 and above are never white space).
std::string Trim(std::string_view text);
WString Trim(WStringView text);

// Maps the text to lower or upper case in place (simple per-character mapping, locale
// independent). False, with the text unchanged, when the mapping is not available.
bool ToLower(WString& text);
bool ToUpper(WString& text);

// The leading decimal number of the text's low bytes, leading blanks skipped, cut to 32 bits;
// 0 when there is none. No error is reported.
void FromString(const WString& text, uint32_t& out);

// Zero-separated lists (registry multi-strings): Split reads zero-terminated strings from the
// start until the end of the text or an empty string; Join writes every entry followed by one
// zero (the list's final zero is the writer's).
std::vector<WString> SplitMultiString(WStringView text);
WString JoinMultiString(const std::vector<WString>& entries);

} // namespace Common

namespace Korvid {

// "%f" of the value, at most 31 characters.
Common::WString ToWString(double value);
// Each byte zero-extended to one wide character (no decoding); null gives empty.
Common::WString ToWString(const char* text);

} // namespace Korvid
