/*
 * Runs one table of notations through both the narrow and the wide ParseNumber, so the two have to
 * agree on what they accept and on the value. A second test covers input that only one of them can
 * receive.
 */
#include "core/number.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "core/text_conversion.h"

namespace {

struct NumberCase {
    const char* text;
    uint8_t base;
    bool ok;
    uint64_t value; // checked only when ok
};

TEST(ParseNumberTest, DecimalAndHexadecimalNotations) {
    // Base 10 also reads hexadecimal, marked by a leading 0x or a trailing h but not both: 12h is
    // 18. Base 16 takes bare digits and refuses either mark. Blanks may surround the number, but a
    // tab may not. 18446744073709551615 is the largest 64-bit value, and one more fails instead of
    // wrapping to 0.
    const NumberCase cases[] = {
        {"12", 10, true, 12},
        {"0", 10, true, 0},
        {"0x1F", 10, true, 31},
        {"0X1f", 10, true, 31},
        {"1Fh", 10, true, 31},
        {"1fH", 10, true, 31},
        {"12h", 10, true, 0x12},
        {" 42 ", 10, true, 42},
        {"  0x10  ", 10, true, 16},
        {"1Fh  ", 10, true, 31},
        {"00x10", 10, true, 16},
        {"18446744073709551615", 10, true, UINT64_MAX},
        {"FFFFFFFFFFFFFFFFh", 10, true, UINT64_MAX},
        {"0xFFFFFFFFFFFFFFFF", 10, true, UINT64_MAX},
        {"ff", 16, true, 255},
        {"z", 36, true, 35},
        {"101", 2, true, 5},
        // Failures.
        {"", 10, false, 0},
        {"   ", 10, false, 0},
        {"4 2", 10, false, 0},
        {"0x", 10, false, 0},
        {"1x2", 10, false, 0},
        {"x1", 10, false, 0},
        {"0x0x1", 10, false, 0},
        {"0x12h", 10, false, 0},
        {"h", 10, false, 0},
        {"1h2", 10, false, 0},
        {"1F", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {"1.5", 10, false, 0},
        {"1_0", 10, false, 0},
        {"12\t", 10, false, 0},
        {"18446744073709551616", 10, false, 0},
        {"99999999999999999999", 10, false, 0},
        {"10000000000000000h", 10, false, 0},
        {"0x10000000000000000", 10, false, 0},
        {"0x10", 16, false, 0},
        {"10h", 16, false, 0},
        {"2", 2, false, 0},
    };
    for (const auto& c : cases) {
        uint64_t narrow = 0;
        EXPECT_EQ(Common::ParseNumber(narrow, c.text, c.base), c.ok)
            << '"' << c.text << "\" base " << int(c.base);
        // After a failure the output is not examined, so these cases promise nothing about it.
        if (c.ok) {
            EXPECT_EQ(narrow, c.value) << c.text;
        }
        uint64_t wide = 0;
        EXPECT_EQ(Common::ParseNumber(wide, Common::Utf8ToUnicode(c.text), c.base), c.ok)
            << "wide " << c.text;
        if (c.ok) {
            EXPECT_EQ(wide, c.value) << "wide " << c.text;
        }
    }
}

TEST(ParseNumberTest, WideCharactersBeyondAsciiAreNotDigits) {
    uint64_t value = 0;
    // U+0131 has the low byte 0x31, the digit 1, so a parser that narrowed its characters would
    // read 11 here.
    EXPECT_FALSE(Common::ParseNumber(value, u"1\u0131", 10)); // low byte "1"
    EXPECT_FALSE(Common::ParseNumber(value, u"\uFF11", 10));  // fullwidth one
    // The cast selects the narrow overload, which must answer false for null.
    EXPECT_FALSE(Common::ParseNumber(value, static_cast<const char*>(nullptr), 10));
}

} // namespace
