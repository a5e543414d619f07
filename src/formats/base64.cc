/*
 * Encodes bytes three at a time into four characters and decodes text one character at a time
 * through a 128-entry table. The pointer forms do the work on the caller's buffers and check no
 * capacity; the string forms allocate the upper bound, call the pointer form and cut the string to
 * what was written. The reverse table alone decides which characters carry values, are skipped,
 * pad or are refused. The standard one is computed at compile time from the alphabet.
 */
#include "formats/base64.h"

#include <array>

namespace Common {

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Every code starts as invalid and the accepted ones are overwritten, so a character named nowhere
// stays refused. For example "B" stands at index 1 of the alphabet and gets the value 1.
constexpr std::array<uint8_t, 128> MakeStandardTable() {
    std::array<uint8_t, 128> table{};
    for (auto& entry : table) entry = kBase64Invalid;
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<uint8_t>("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
            i;
    table['\t'] = table['\n'] = table['\r'] = table[' '] = kBase64Skip;
    table['='] = kBase64Padding;
    return table;
}

constexpr std::array<uint8_t, 128> kStandardTable = MakeStandardTable();

// The table entry of one input byte; bytes of 128 and above are invalid.
uint8_t Lookup(const uint8_t* table, char c) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, pass the
    // test against 128 and index before the table.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 128 ? table[byte] : kBase64Invalid;
}

} // namespace

const uint8_t kBase64ReverseTable[128] = {
#define K(i) kStandardTable[i]
#define K8(i) K(i), K(i + 1), K(i + 2), K(i + 3), K(i + 4), K(i + 5), K(i + 6), K(i + 7)
    K8(0),  K8(8),  K8(16), K8(24), K8(32), K8(40),  K8(48),  K8(56),
    K8(64), K8(72), K8(80), K8(88), K8(96), K8(104), K8(112), K8(120),
#undef K8
#undef K
};

char* Base64Encode(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet, bool pad) {
    const uint8_t* p = begin;
    // The bytes 4D 61 6E ("Man") split into the 6-bit values 19, 22, 5 and 46, which is "TWFu" in
    // the standard alphabet.
    for (; end - p >= 3; p += 3) {
        *out++ = alphabet[p[0] >> 2];
        *out++ = alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        *out++ = alphabet[((p[1] & 15) << 2) | (p[2] >> 6)];
        *out++ = alphabet[p[2] & 63];
    }
    // One byte left gives two characters, the second filled up with four zero bits; two bytes give
    // three, the last with two zero bits. "M" becomes "TQ==" and "Ma" becomes "TWE=".
    if (end - p == 1) {
        *out++ = alphabet[p[0] >> 2];
        *out++ = alphabet[(p[0] & 3) << 4];
        if (pad) {
            *out++ = '=';
            *out++ = '=';
        }
    } else if (end - p == 2) {
        *out++ = alphabet[p[0] >> 2];
        *out++ = alphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
        *out++ = alphabet[(p[1] & 15) << 2];
        if (pad) *out++ = '=';
    }
    return out;
}

uint8_t* Base64Decode(uint8_t* out, const char* begin, const char* end, const uint8_t* reverseTable,
                      bool strict) {
    uint32_t bits = 0;
    int pending = 0;
    const char* p = begin;
    bool padded = false;
    for (; p != end; ++p) {
        const uint8_t entry = Lookup(reverseTable, *p);
        if (entry == kBase64Invalid) return nullptr;
        if (entry == kBase64Skip) continue;
        // The first padding character ends the values; p steps past it so that the checks below
        // start with what follows.
        if (entry == kBase64Padding) {
            padded = true;
            ++p;
            break;
        }
        bits = (bits << 6) | entry;
        if (++pending == 4) {
            *out++ = static_cast<uint8_t>(bits >> 16);
            *out++ = static_cast<uint8_t>(bits >> 8);
            *out++ = static_cast<uint8_t>(bits);
            bits = 0;
            pending = 0;
        }
    }
    // Without padding a complete last group is a valid end in both modes, an open one only when
    // lenient.
    if (!padded) {
        if (pending == 0) return out;
        if (strict) return nullptr;
    }
    // At the padding character, or at the end of a lenient input with values pending.
    if (pending == 2) {
        *out++ = static_cast<uint8_t>(bits >> 4);
        if (padded) {
            // The group needs a second "=": required when strict, optional when lenient.
            bool second = false;
            // Skipped characters, such as a line break, may stand between the two padding
            // characters.
            for (; p != end; ++p) {
                const uint8_t entry = Lookup(reverseTable, *p);
                if (entry == kBase64Skip) continue;
                if (entry == kBase64Padding) {
                    second = true;
                    ++p;
                }
                break;
            }
            if (strict && !second) return nullptr;
        }
    } else if (pending == 3) {
        *out++ = static_cast<uint8_t>(bits >> 10);
        *out++ = static_cast<uint8_t>(bits >> 2);
    } else {
        // Six bits cannot make a byte, so a single pending value is refused even when lenient, and
        // so is padding after a complete group ("TWFu=").
        return nullptr;
    }
    // More padding or data after the end refuses the whole input.
    for (; p != end; ++p)
        if (Lookup(reverseTable, *p) != kBase64Skip) return nullptr;
    return out;
}

std::string Base64Encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out(Base64EncodedSize(bytes.size()), '\0');
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    char* last = Base64Encode(out.data(), data, data + bytes.size(), alphabet, pad);
    out.resize(static_cast<size_t>(last - out.data()));
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text, const uint8_t* reverseTable, bool strict) {
    // An upper bound: for "TQ==" it is 6, while one byte is written.
    std::string out(Base64DecodedCapacity(text.size()), '\0');
    auto* data = reinterpret_cast<uint8_t*>(out.data());
    uint8_t* last = Base64Decode(data, text.data(), text.data() + text.size(), reverseTable, strict);
    // data points into the string's buffer and is not null, so an empty text gives an empty string
    // and not a failure.
    if (!last) return std::nullopt;
    out.resize(static_cast<size_t>(last - data));
    return out;
}

} // namespace Common
