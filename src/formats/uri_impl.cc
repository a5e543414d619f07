/*
 * Percent-escapes and unescapes URI text byte by byte and converts between UTF-8 and UTF-16.
 * Escape decides per byte from a fixed set of kept characters plus the caller's mask, while
 * Unescape needs no mask and decodes whatever follows a "%". The functions share no state and
 * report bad input by throwing.
 */
#include "formats/uri_impl.h"

#include "core/error.h"
#include "core/text_conversion.h"
#include "formats/check.h"
#include "messages/message_keys.h"

namespace UriImpl {

namespace {

// Bytes written as they are under every mask.
bool AlwaysKept(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case ',':
    case '-':
    case '.':
    case '_':
    case '|':
    case '~': return true;
    default: return false;
    }
}

// The mask bit that lets a reserved byte stay unescaped; 0 for bytes that are always escaped.
unsigned MaskBit(unsigned char c) {
    // A 0 matches no mask, so a space, "#" and every byte from 0x80 up are escaped whatever the
    // caller passes.
    switch (c) {
    case '/':
    case '\\': return kKeepSlashes;
    case '?': return kKeepQuestion;
    case ':': return kKeepColon;
    case '&': return kKeepAmpersand;
    case '=': return kKeepEquals;
    case '+': return kKeepPlus;
    case '@': return kKeepAt;
    case '%': return kKeepPercent;
    case ';': return kKeepSemicolon;
    default: return 0;
    }
}

} // namespace

std::string Escape(const std::string& bytes, unsigned mask) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Where char is signed, 0xC3 would be negative and c >> 4 would fall outside 0-15.
        // Unsigned, it gives 12 and 3, hence "%c3".
        const auto c = static_cast<unsigned char>(ch);
        if (AlwaysKept(c) || (MaskBit(c) & mask) != 0) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HexDigitChar(c >> 4));
            out.push_back(HexDigitChar(c & 15));
        }
    }
    return out;
}

std::string Unescape(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // More than two bytes must remain from "%" on, which keeps i + 2 in range. "%41" gives 4 *
        // 16 + 1 = 65, "A"; in "a%2" only two remain, so the "%" is copied.
        if (bytes[i] == '%' && bytes.size() - i > 2) {
            const int high = StringToHexDigit(bytes[i + 1]);
            const int low = StringToHexDigit(bytes[i + 2]);
            out.push_back(static_cast<char>(high * 16 + low));
            // Skips the two digits; the loop steps over the "%". Decoded bytes are not looked at
            // again, so "%2541" becomes "%41" and not "A".
            i += 2;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

int StringToHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Going through unsigned char keeps a byte such as 0xE9 as 0x00E9 instead of sign-extending it
    // to 0xFFE9. The 0 ends the one-character text.
    const Common::WChar symbol[2] = {static_cast<Common::WChar>(static_cast<unsigned char>(c)), 0};
    throw Common::MakeFieldError(TRACE_LOCATION, 0x260005, Msg::UriBadPercentSymbol,
                                 {Common::ErrorField::WideString("symbol", symbol)});
}

char HexDigitChar(int value) {
    // Should execution continue past the assertion, '0' is answered so that the digit table is not
    // read out of bounds.
    if (value < 0 || value > 15) {
        FORMATS_ASSERT_TEXT("false");
        return '0';
    }
    return "0123456789abcdef"[value];
}

// Escaped text has to be unescaped before this conversion, since one character may span several
// escapes: "%c3%a9" is two bytes but a single U+00E9. Bytes such as a lone FF from "%ff" end in
// the exception.
WString ToString(const std::string& bytes) {
    WString out;
    if (!Common::ConvertUtf8ToUnicode(out, bytes.data(), static_cast<ptrdiff_t>(bytes.size())))
        throw Common::MakeFieldError(TRACE_LOCATION, 0x260003, Msg::UriCannotConvert,
                                     {Common::ErrorField::String("string", bytes.c_str())});
    return out;
}

std::string ToUtf8(const WString& text) {
    std::string out;
    Common::ConvertUnicodeToUtf8(out, text.data(), static_cast<ptrdiff_t>(text.size()));
    return out;
}

} // namespace UriImpl
