// A tolerant parser of unsigned numbers.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace Common {

// Parses an unsigned number in `base` (2 to 36). Blanks (spaces) before and after the number
// are skipped. In base 10 the text may also be hexadecimal: "0x"/"0X" before the digits or
// "h"/"H" behind them. Any other character, a blank inside the number, an empty text or an
// overflow answers false; `out` may then hold a partial value.
bool ParseNumber(uint64_t& out, const WChar* text, uint8_t base);
bool ParseNumber(uint64_t& out, const char* text, uint8_t base);
inline bool ParseNumber(uint64_t& out, const WString& text, uint8_t base) {
    return ParseNumber(out, text.c_str(), base);
}
inline bool ParseNumber(uint64_t& out, const std::string& text, uint8_t base) {
    return ParseNumber(out, text.c_str(), base);
}

} // namespace Common
