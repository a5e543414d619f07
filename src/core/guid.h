// GUIDs: random version-4 generation, the text form and its parsing.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

// The 16-byte GUID layout.
struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
    friend bool operator==(const GUID&, const GUID&) = default;
};

namespace Guid {

// Kind 0 makes a random version-4 GUID (variant 10) and answers true; another kind is a
// programming error and answers false.
bool Generate(GUID& out, int kind = 0);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal, no braces.
std::string ToString(const GUID& guid);

// Reads the text form (either letter case; text behind the last field is ignored). `out` is
// written only when all eleven fields were read.
bool FromString(GUID& out, const char* text);

} // namespace Guid
} // namespace Common

namespace Core {

// True for exactly 8-4-4-4-12 hexadecimal digits whose four separators are each "-" or a
// blank, optionally in braces, with nothing behind.
bool IsGuidText(const char* text);

// The GUID of a text that IsGuidText accepts; throws Common::Error 0xE60005 otherwise.
Common::GUID ToGuid(const std::string& text);

} // namespace Core
