/*
 * Parses an unsigned number in one pass, with one template for narrow and wide text. Flags record
 * what has been seen, and so decide which character may follow. A hexadecimal suffix is looked for
 * before the pass, because the base must be known at the first digit; a prefix switches the base
 * when it is met.
 */
#include "core/number.h"

#include <cstring>

namespace Common {
namespace {

template <class Char>
size_t Length(const Char* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

template <class Char>
bool ParseNumberImpl(uint64_t& out, const Char* text, uint8_t base) {
    if (text == nullptr) return false;
    // Keeps the caller's base after `base` turns 16. The markers apply to base 10 alone; in base
    // 36 "h" and "x" are digits.
    const uint8_t givenBase = base;
    if (givenBase == 10) {
        const size_t length = Length(text);
        if (length == 0) return false;
        if (length >= 2) {
            size_t last = length;
            while (last > 0 && text[last - 1] == Char(' ')) --last;
            if (last > 0 && (text[last - 1] == Char('h') || text[last - 1] == Char('H'))) base = 16;
        }
    }
    if (base < 2 || base > 36) return false;

    const Char* p = text;
    while (*p == Char(' ')) ++p;
    // The failures above leave `out` as it was; later ones may not.
    out = 0;
    bool prefixSeen = false, suffixSeen = false, digitSeen = false, trailingBlankSeen = false;
    for (;; ++p) {
        const uint32_t c = uint32_t(*p);
        if (c == 0) return digitSeen;
        if (c == ' ') {
            trailingBlankSeen = true;
            continue;
        }
        if (suffixSeen || trailingBlankSeen || c < '0') return false;
        if (givenBase == 10) {
            if (c == 'h' || c == 'H') {
                if (prefixSeen) return false;
                suffixSeen = true;
                continue;
            }
            if (c == 'x' || c == 'X') {
                // Only zeros may precede the "x". Clearing `digitSeen` makes "0x" alone fail,
                // while "0x1F" gives 1 * 16 + 15 = 31.
                if (!digitSeen || prefixSeen || out != 0) return false;
                prefixSeen = true;
                base = 16;
                digitSeen = false;
                continue;
            }
        }
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else {
            const uint32_t upper = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
            if (upper < 'A' || upper > 'Z') return false;
            digit = upper - 'A' + 10;
        }
        if (digit >= base) return false;
        // Both tests come before the arithmetic, which would wrap. For 18446744073709551616 in
        // base 10 the product still fits, but the last digit 6 exceeds the 5 that remain.
        if (out > UINT64_MAX / base) return false;
        out *= base;
        if (out > UINT64_MAX - digit) return false;
        out += digit;
        digitSeen = true;
    }
}

} // namespace

bool ParseNumber(uint64_t& out, const WChar* text, uint8_t base) { return ParseNumberImpl(out, text, base); }
bool ParseNumber(uint64_t& out, const char* text, uint8_t base) { return ParseNumberImpl(out, text, base); }

} // namespace Common
