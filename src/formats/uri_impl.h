// Escaping, unescaping and conversions of URI texts, used by Common::Uri and the actions of the
// generated URI lexer.
#pragma once

#include <string>

#include "core/types.h"

namespace UriImpl {

using WString = Common::WString;

// Bits of an escape mask: which reserved characters may stay unescaped.
enum EscapeBits : unsigned {
    kKeepSlashes = 1,   // "/" and "\"
    kKeepQuestion = 2,  // "?"
    kKeepColon = 4,     // ":"
    kKeepAmpersand = 8, // "&"
    kKeepEquals = 16,   // "="
    kKeepPlus = 32,     // "+"
    kKeepAt = 64,       // "@"
    kKeepPercent = 128, // "%"
    kKeepSemicolon = 256,
};
// Rooted paths; drive-letter, UNC and scheme-less paths; "ftp:" and "smb:" URIs.
inline constexpr unsigned kRootedPathMask = 1;
inline constexpr unsigned kLocalPathMask = 5;
inline constexpr unsigned kFtpMask = 199;

// Percent-escapes the bytes that the mask does not keep ("%" and two lower-case hex digits).
std::string Escape(const std::string& bytes, unsigned mask);
// Replaces every "%XY" by its byte; a "%" among the last two bytes stays as it is. Throws
// Common::Error 0x260005 for a non-hexadecimal digit after "%".
std::string Unescape(const std::string& bytes);
// The value 0-15 of one hexadecimal digit; throws Common::Error 0x260005 for any other character.
int StringToHexDigit(char c);
// The lower-case digit of a value 0-15.
char HexDigitChar(int value);
// UTF-8 to UTF-16; throws Common::Error 0x260003 when the bytes are not valid UTF-8.
WString ToString(const std::string& bytes);
// UTF-16 to UTF-8.
std::string ToUtf8(const WString& text);

// The decoded components the lexer found in one URI text.
struct LexedUri {
    WString Scheme;
    WString User;
    WString Host;
    int Port = -1;
    WString Path;
    WString Query;
    WString Fragment;
};

// How a lexing ended: the whole text read, a character left over after the URI, or the text
// refused by the lexer (its message).
struct LexOutcome {
    enum class Kind { Done, LeftOver, Refused };
    Kind What = Kind::Done;
    char Symbol = 0;
    std::string Message;
};

// Runs the URI lexer over one URI text (UTF-8) and fills `out` with its components. Errors of the
// decoding pass through. Made with the generated lexer (uri_lexer.g), so that only the lexer's
// code includes the lexer runtime's headers.
LexOutcome Lex(const std::string& utf8, LexedUri& out);

} // namespace UriImpl
