/*
 * Converts text with one loop per direction; the overloads that answer the text only choose the
 * length, -1 for a pointer and the size for a string object. Both loops stop at a zero even inside
 * a given length, so a string object with an embedded zero is converted only up to it. Decoding
 * records bad input in a flag and carries on, and those overloads drop the flag. The byte-wise
 * pair at the end copies zeros like other values.
 */
#include "core/text_conversion.h"

#include <cstring>

namespace Common {
namespace {

constexpr WChar kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

} // namespace

bool ConvertUtf8ToUnicode(WString& out, const char* bytes, ptrdiff_t length) {
    // Emptied before the input is read, so `bytes` must not point into `out`.
    out.clear();
    if (bytes == nullptr) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    // Bytes available from i on (the zero byte ends the text in either case).
    const size_t limit = length < 0 ? SIZE_MAX : size_t(length);
    // Looks at the bytes in order and stops at the first zero, so a sequence cut short by the
    // terminator is never read past it. It must come before the p[i + 1] tests in each condition.
    auto available = [&](size_t i, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (i + k >= limit || p[i + k] == 0) return false;
        return true;
    };
    bool valid = true;
    size_t i = 0;
    while (i < limit && p[i] != 0) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(lead);
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && available(i, 2) && IsContinuation(p[i + 1])) {
            const uint32_t v = (uint32_t(lead & 0x1F) << 6) | (p[i + 1] & 0x3F);
            // C0 80 gives 0, which one byte could hold: the input counts as invalid, yet a zero
            // unit is appended.
            if (v < 0x80) valid = false;
            out.push_back(WChar(v));
            i += 2;
        } else if ((lead & 0xF0) == 0xE0 && available(i, 3) && IsContinuation(p[i + 1]) &&
                   IsContinuation(p[i + 2])) {
            const uint32_t v =
                (uint32_t(lead & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (v < 0x800) valid = false;
            out.push_back(WChar(v));
            i += 3;
        } else if ((lead & 0xF8) == 0xF0 && available(i, 4) && IsContinuation(p[i + 1]) &&
                   IsContinuation(p[i + 2]) && IsContinuation(p[i + 3])) {
            const uint32_t v = (uint32_t(lead & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
                               (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (v < 0x10000) {
                valid = false;
                out.push_back(WChar(v));
            } else if (v < 0x110000) {
                // U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D. The low half
                // needs no subtraction, as 0x10000 leaves the low ten bits alone: 0x200 gives
                // DE00.
                out.push_back(WChar(((v - 0x10000) >> 10) | 0xD800));
                out.push_back(WChar((v & 0x3FF) | 0xDC00));
            } else {
                valid = false;
                out.push_back(kReplacement);
            }
            i += 4;
        } else {
            valid = false;
            out.push_back(kReplacement);
            // Only the lead is skipped: E2 82 41 gives U+FFFD twice, then 0x41.
            i += 1;
        }
    }
    return valid;
}

bool ConvertUnicodeToUtf8(std::string& out, const WChar* units, ptrdiff_t length) {
    out.clear();
    if (units == nullptr) return true;
    const size_t limit = length < 0 ? SIZE_MAX : size_t(length);
    size_t i = 0;
    while (i < limit && units[i] != 0) {
        uint32_t v = units[i];
        i += 1;
        // `i` is already past the first unit, so units[i] is its possible partner; a terminating
        // zero fails the range test.
        if (v >= 0xD800 && v <= 0xDBFF && i < limit && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
            v = 0x10000 + ((v - 0xD800) << 10) + (units[i] - 0xDC00);
            i += 1;
        }
        if (v < 0x80) {
            out.push_back(char(v));
        } else if (v < 0x800) {
            out.push_back(char(0xC0 | (v >> 6)));
            out.push_back(char(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back(char(0xE0 | (v >> 12)));
            out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(char(0x80 | (v & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (v >> 18)));
            out.push_back(char(0x80 | ((v >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(char(0x80 | (v & 0x3F)));
        }
    }
    return true;
}

WString Utf8ToUnicode(const char* text) {
    WString out;
    ConvertUtf8ToUnicode(out, text, -1);
    return out;
}

WString Utf8ToUnicode(const std::string& text) {
    WString out;
    ConvertUtf8ToUnicode(out, text.data(), ptrdiff_t(text.size()));
    return out;
}

std::string UnicodeToUtf8(const WChar* text) {
    std::string out;
    ConvertUnicodeToUtf8(out, text, -1);
    return out;
}

std::string UnicodeToUtf8(const WString& text) {
    std::string out;
    ConvertUnicodeToUtf8(out, text.data(), ptrdiff_t(text.size()));
    return out;
}

WString WidenBytes(const char* bytes, size_t count) {
    WString out;
    if (bytes == nullptr) return out;
    out.reserve(count);
    // Without the unsigned cast, a signed char such as E9 would widen to FFE9.
    for (size_t i = 0; i < count; ++i) out.push_back(WChar(static_cast<unsigned char>(bytes[i])));
    return out;
}

std::unique_ptr<char[]> NarrowToBytes(const WChar* units, size_t count) {
    if (units == nullptr) return nullptr;
    std::unique_ptr<char[]> out(new char[count + 1]);
    // Lossy above 0xFF: 20AC becomes AC. A unit with a zero low byte puts a zero inside the array,
    // so its end is known only from `count`.
    for (size_t i = 0; i < count; ++i) out[i] = char(units[i] & 0xFF);
    out[count] = 0;
    return out;
}

} // namespace Common

namespace Core {

std::string ConvertToUtf8(const Common::WString& text) { return Common::UnicodeToUtf8(text); }

} // namespace Core
