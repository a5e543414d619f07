// Conversions between UTF-8 and UTF-16, and byte-wise widening and narrowing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/types.h"

namespace Common {

// Decodes UTF-8 bytes into UTF-16 `out`. Reads `length` bytes or up to the first zero byte
// (length -1: up to the zero byte). Four-byte sequences become surrogate pairs; three-byte
// sequences of surrogate values are taken as they are. Answers false when the input was not
// valid UTF-8: an overlong sequence (still decoded), a code point above U+10FFFF (one U+FFFD
// for its four bytes), or a byte that starts no complete sequence (one U+FFFD for that byte,
// decoding resumes at the next). `out` is complete in every case.
bool ConvertUtf8ToUnicode(WString& out, const char* bytes, ptrdiff_t length = -1);

// Encodes UTF-16 units as UTF-8 into `out`: `length` units or up to the first zero unit (-1: up
// to the zero unit). A surrogate pair becomes one four-byte sequence; every other unit, an
// unpaired surrogate included, is written as the sequence of its own value. Always true.
bool ConvertUnicodeToUtf8(std::string& out, const WChar* units, ptrdiff_t length = -1);

// The same conversions answering the text; null gives the empty text, invalid UTF-8 gives the
// text with U+FFFD in place of the bad bytes.
WString Utf8ToUnicode(const char* text);
WString Utf8ToUnicode(const std::string& text);
std::string UnicodeToUtf8(const WChar* text);
std::string UnicodeToUtf8(const WString& text);

// Each byte zero-extended to one UTF-16 unit (no decoding: ISO 8859-1 in effect).
WString WidenBytes(const char* bytes, size_t count);

// A new zero-terminated byte array holding the low byte of each unit (no encoding); null input
// gives null.
std::unique_ptr<char[]> NarrowToBytes(const WChar* units, size_t count);

} // namespace Common

namespace Core {

// UTF-16 to UTF-8; never fails (an unpaired surrogate is written as its own three-byte form).
std::string ConvertToUtf8(const Common::WString& text);

} // namespace Core
