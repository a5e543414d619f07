/*
 * Placeholder substitution and trimming are each written once as a template, and the public
 * overloads only choose narrow or wide text. Numbers are printed into a fixed stack buffer by the
 * bounded printf, then copied or widened up to the terminating zero. Case mapping works on UTF-16
 * units through a locale created at first use, the only state kept between calls.
 */
#include "core/strings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <locale.h>

#include "core/assert.h"

namespace Common {
namespace {

template <class Char>
bool IsDigit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

template <class String, class View>
String FormatStringImpl(View format, const std::vector<String>& arguments) {
    using Char = typename String::value_type;
    // Substitution edits this copy in place, so every replacement shifts the text behind it and p
    // must be recomputed from the inserted length.
    String result(format);
    size_t p = 0;
    for (;;) {
        const size_t open = result.find(Char('{'), p);
        if (open == String::npos) break;
        size_t q = open + 1;
        // Only this one brace is skipped: in "{{0}" with argument "x" the search resumes at the
        // second brace and yields "{x".
        if (q >= result.size() || !IsDigit(result[q])) {
            p = open + 1;
            continue;
        }
        // Every digit counts; the value saturates, so that no index wraps to a small one.
        uint64_t index = 0;
        for (; q < result.size() && IsDigit(result[q]); ++q) {
            const unsigned digit = unsigned(result[q] - Char('0'));
            // The quotient is the largest index that can still take this digit. Without the check
            // 18446744073709551616 would wrap to 0 and name the first argument; once saturated,
            // the value stays there.
            index = index > (UINT64_MAX - digit) / 10 ? UINT64_MAX : index * 10 + digit;
        }
        // The search resumes at q itself, not behind it, because that character may open a
        // placeholder: "{12{0}" still gets its "{0}" replaced.
        if (q >= result.size() || result[q] != Char('}')) {
            p = q;
            continue;
        }
        if (index >= arguments.size()) break;
        const String& argument = arguments[size_t(index)];
        result.replace(open, q + 1 - open, argument);
        // Continuing behind the inserted text keeps "{0}{1}" with arguments "{1}" and "b" at
        // "{1}b"; p is 3 after the first replacement.
        p = open + argument.size();
    }
    return result;
}

// The classic white-space set; nothing of 128 and above.
template <class Char>
bool IsBlank(Char c) {
    return c == Char(' ') || (c >= Char('\t') && c <= Char('\r'));
}

template <class String, class View>
String TrimImpl(View text) {
    // The end is trimmed first and bounds the second loop, so an all-blank text gives an empty
    // range.
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsBlank(text[begin])) ++begin;
    return String(text.substr(begin, end - begin));
}

// Case mapping under the locale-independent "C.UTF-8" character classes.
locale_t CaseLocale() {
    // Initialised once, even with concurrent first callers, and kept for the life of the process.
    // A failed creation is kept too, so later calls fail without trying again.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

template <bool Upper>
bool MapCase(WString& text) {
    // Empty text succeeds even when the locale could not be created.
    if (text.empty()) return true;
    const locale_t locale = CaseLocale();
    if (locale == locale_t(0)) return false;
    auto map = [locale](uint32_t c) -> uint32_t {
        return uint32_t(Upper ? towupper_l(wint_t(c), locale) : towlower_l(wint_t(c), locale));
    };
    // The result is built aside with exactly as many units as the input, then swapped in.
    WString mapped;
    mapped.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D801 DC00 gives 0x10000 + (1 << 10) + 0 = U+10400. If that maps to U+10428, the
            // pushes below split it into D801 DC28.
            const uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            uint32_t m = map(c);
            if (m < 0x10000 || m > 0x10FFFF) m = c; // a pair stays a pair
            mapped.push_back(WChar(((m - 0x10000) >> 10) | 0xD800));
            mapped.push_back(WChar((m & 0x3FF) | 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // An unpaired surrogate is no character, so it is copied without asking the locale.
            mapped.push_back(WChar(u));
        } else {
            uint32_t m = map(u);
            if (m > 0xFFFF || (m >= 0xD800 && m <= 0xDFFF)) m = u; // a unit stays a unit
            mapped.push_back(WChar(m));
        }
    }
    text.swap(mapped);
    return true;
}

} // namespace

std::string FormatString(std::string_view format, const std::vector<std::string>& arguments) {
    return FormatStringImpl<std::string>(format, arguments);
}

WString FormatString(WStringView format, const std::vector<WString>& arguments) {
    return FormatStringImpl<WString>(format, arguments);
}

int Snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(size != 0 ? buffer : nullptr, size, format, args);
    va_end(args);
    // Callers that ignore the result, such as the number conversions below, then read an empty
    // string instead of unspecified bytes.
    if (size != 0 && length < 0) buffer[0] = 0;
    return length;
}

namespace TextDetail {

std::string SignedToString(long long value) {
    char buffer[30];
    Snprintf(buffer, sizeof buffer, "%lli", value);
    return buffer;
}

std::string UnsignedToString(unsigned long long value) {
    char buffer[30];
    Snprintf(buffer, sizeof buffer, "%llu", value);
    return buffer;
}

std::string DoubleToString(double value) {
    char buffer[64];
    // "%g" keeps six significant digits, so 1234567.0 becomes "1.23457e+06"; the decimal point
    // follows the current C locale.
    Snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

} // namespace TextDetail

std::string Trim(std::string_view text) { return TrimImpl<std::string>(text); }
WString Trim(WStringView text) { return TrimImpl<WString>(text); }

bool ToLower(WString& text) { return MapCase<false>(text); }
bool ToUpper(WString& text) { return MapCase<true>(text); }

void FromString(const WString& text, uint32_t& out) {
    std::string bytes;
    bytes.reserve(text.size());
    for (const WChar c : text) {
        // Only the low byte decides: a unit such as U+0100 ends the text just as a zero does.
        if ((c & 0xFF) == 0) break;
        bytes.push_back(char(c & 0xFF));
    }
    const int savedErrno = errno;
    // The cut keeps the low 32 bits, so "4294967297" gives 1. errno is restored afterwards because
    // strtoull sets it on overflow.
    out = uint32_t(std::strtoull(bytes.c_str(), nullptr, 10));
    errno = savedErrno;
}

std::vector<WString> SplitMultiString(WStringView text) {
    std::vector<WString> entries;
    size_t p = 0;
    while (p < text.size()) {
        size_t end = text.find(WChar(0), p);
        // The last string may lack its zero; it then runs to the end of the text.
        if (end == WStringView::npos) end = text.size();
        // With zeros written as 0, "a0b00c" yields "a" and "b"; the empty string hides whatever
        // follows.
        if (end == p) break;
        entries.emplace_back(text.substr(p, end - p));
        p = end + 1;
    }
    return entries;
}

WString JoinMultiString(const std::vector<WString>& entries) {
    WString out;
    for (const WString& entry : entries) {
        out += entry;
        out.push_back(0);
    }
    return out;
}

} // namespace Common

namespace Korvid {

Common::WString ToWString(double value) {
    char buffer[32];
    const int status = Common::Snprintf(buffer, sizeof buffer, "%f", value);
    // status is the untruncated length, which can exceed the buffer for large values, so the text
    // is measured in the buffer instead.
    SAFE_ASSERT(status != -1);
    return Common::WidenBytes(buffer, std::char_traits<char>::length(buffer));
}

Common::WString ToWString(const char* text) {
    if (text == nullptr) return {};
    return Common::WidenBytes(text, std::char_traits<char>::length(text));
}

} // namespace Korvid
