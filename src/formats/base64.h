// Base64 encoding with a caller-given alphabet and optional padding, and decoding through a
// caller-given reverse table with a strict or a lenient ending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Common {

// Reverse-table entries besides the 6-bit values 0..63.
inline constexpr uint8_t kBase64Invalid = 64;
inline constexpr uint8_t kBase64Skip = 65;
inline constexpr uint8_t kBase64Padding = 66;

// The standard alphabet, and its reverse table (128 entries indexed by ASCII code): the alphabet
// maps to its values, TAB, LF, CR and space are skipped, "=" is padding, all else is invalid.
extern const char kBase64Alphabet[65];
extern const uint8_t kBase64ReverseTable[128];

// Encodes [begin, end) into `out` and answers the end of the written text. The caller provides
// room for four characters per started group of three bytes (Base64EncodedSize).
char* Base64Encode(char* out, const uint8_t* begin, const uint8_t* end, const char* alphabet, bool pad);

// Decodes [begin, end) into `out` through the reverse table and answers the end of the written
// bytes, or null when the input is not valid. `out` needs room for Base64DecodedCapacity bytes.
// Strict: a trailing group must be padded completely ("YQ=="); lenient: missing padding and a
// single "=" after a two-character group are accepted.
uint8_t* Base64Decode(uint8_t* out, const char* begin, const char* end, const uint8_t* reverseTable,
                      bool strict);

constexpr size_t Base64EncodedSize(size_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr size_t Base64DecodedCapacity(size_t chars) { return chars / 4 * 3 + 3; }

// Conveniences over the forms above.
std::string Base64Encode(std::string_view bytes, const char* alphabet = kBase64Alphabet, bool pad = true);
std::optional<std::string>
Base64Decode(std::string_view text, const uint8_t* reverseTable = kBase64ReverseTable, bool strict = true);

} // namespace Common
