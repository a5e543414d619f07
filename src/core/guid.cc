/*
 * Makes, prints and parses GUIDs in two layers. The lower one knows a single hyphenated form and
 * reports failure by its return value. The upper one first checks a looser spelling character by
 * character, rewrites it to the hyphenated form and passes it down, turning failure into an
 * exception. No state is kept between calls.
 */
#include "core/guid.h"

#include <cstdio>
#include <cstring>

#include "core/assert.h"
#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/random.h"
#include "core/strings.h"
#include "messages/message_keys.h"

namespace Common::Guid {

// `out` is untouched when the answer is false, because both exits come before the first copy.
bool Generate(GUID& out, int kind) {
    if (kind != 0) {
        SafeAssertFailed("false", __FILE__, __LINE__);
        return false;
    }
    uint8_t bytes[16];
    if (!GenerateRandom(bytes, sizeof bytes, false)) return false;
    std::memcpy(&out.Data1, bytes, 4);
    std::memcpy(&out.Data2, bytes + 4, 2);
    std::memcpy(&out.Data3, bytes + 6, 2);
    std::memcpy(out.Data4, bytes + 8, 8);
    // The fixed bits go in after the copies, which would otherwise overwrite them. A random 0xFF
    // becomes 0xBF here, and a Data3 of 0xABCD becomes 0x4BCD below.
    out.Data4[0] = uint8_t((out.Data4[0] & 0x3F) | 0x80); // variant 10
    out.Data3 = uint16_t((out.Data3 & 0x0FFF) | 0x4000);  // version 4
    return true;
}

std::string ToString(const GUID& g) {
    // The form takes 36 characters and the terminator, 37 in all.
    char text[40];
    Snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1),
             unsigned(g.Data2), unsigned(g.Data3), unsigned(g.Data4[0]), unsigned(g.Data4[1]),
             unsigned(g.Data4[2]), unsigned(g.Data4[3]), unsigned(g.Data4[4]), unsigned(g.Data4[5]),
             unsigned(g.Data4[6]), unsigned(g.Data4[7]));
    return text;
}

bool FromString(GUID& out, const char* text) {
    if (text == nullptr) {
        SafeAssertFailed("t", __FILE__, __LINE__);
        return false;
    }
    unsigned int data1 = 0;
    unsigned short data2 = 0, data3 = 0;
    // "%02X" stores a whole unsigned int, so the bytes are read into wider variables and narrowed
    // later.
    unsigned int d[8] = {};
    const int fields = std::sscanf(text, "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &data1, &data2,
                                   &data3, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]);
    // sscanf answers the number of fields converted, so a text that breaks off early, such as
    // "12345678-1234", gives 2 and is refused.
    if (fields != 11) return false;
    out.Data1 = data1;
    out.Data2 = data2;
    out.Data3 = data3;
    for (int i = 0; i < 8; ++i) out.Data4[i] = uint8_t(d[i]);
    return true;
}

} // namespace Common::Guid

namespace Core {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsSeparatorPosition(int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// The 36 characters of the plain form at `text`; does not look behind them.
bool IsPlainGuid(const char* text) {
    // A terminator is neither a digit nor a separator, so a shorter text ends the loop there and
    // nothing behind it is read.
    for (int i = 0; i < 36; ++i) {
        const char c = text[i];
        if (IsSeparatorPosition(i) ? (c != '-' && c != ' ') : !IsHex(c)) return false;
    }
    return true;
}

} // namespace

bool IsGuidText(const char* text) {
    if (text == nullptr) return false;
    // Indexes 37 and 38 are reached only after the 36 characters behind the brace have passed.
    if (text[0] == '{') return IsPlainGuid(text + 1) && text[37] == '}' && text[38] == '\0';
    return IsPlainGuid(text) && text[36] == '\0';
}

// A text with an embedded NUL is refused up front, since the C-string check would stop there and
// accept the part before it.
Common::GUID ToGuid(const std::string& text) {
    Common::GUID guid;
    // The validator takes blanks for hyphens and braces around the digits; the text form takes
    // neither, so the digits are read from a normalised copy.
    bool valid = text.find('\0') == std::string::npos && IsGuidText(text.c_str());
    if (valid) {
        std::string plain = text[0] == '{' ? text.substr(1, 36) : text;
        for (const int i : {8, 13, 18, 23}) plain[size_t(i)] = '-';
        valid = Common::Guid::FromString(guid, plain.c_str());
    }
    if (!valid) {
        throw Common::Error(TRACE_LOCATION_NAMED("Core::ToGuid"),
                            Common::ErrorModule::kStringConversion << 16 | 0x0005,
                            Common::FormatString(Common::GetMessageText(Msg::GuidConversionFailed),
                                                 {Common::WidenBytes(text.data(), text.size())}));
    }
    return guid;
}

} // namespace Core
