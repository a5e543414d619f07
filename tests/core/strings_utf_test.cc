/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions, first against fixed tables
 * and then with random text sent through both. Each table row goes to a converter together with a
 * length, and its output is compared with the expected units or bytes. Decoding also reports
 * whether the input was well formed, while encoding is expected to succeed for each input tried
 * here. The random test joins the two halves: what the encoder writes, the decoder must accept and
 * turn back into the same units.
 */
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "core/text_conversion.h"

namespace {

using Common::WString;

// Writes each unit as four hex digits and a blank, so {0xD83D, 0xDE00} gives "D83D DE00 ".
// Distinct unit strings give distinct texts, so comparing the texts loses nothing, and a failure
// message can show lone surrogates.
std::string Hex(const WString& units) {
    std::string out;
    // Four digits, the blank and the terminating zero need six bytes.
    char buffer[8];
    for (const auto u : units) {
        std::snprintf(buffer, sizeof buffer, "%04X ", unsigned(u));
        out += buffer;
    }
    return out;
}

TEST(Utf8DecodeTest, ValidityTable) {
    // Some literals below are split because a hex escape takes in every hex digit that follows:
    // "\xBFb" would be one escape, not a byte and a letter.
    const struct {
        // Built from a plain literal, this ends at the first zero byte, so the row with a zero
        // inside passes its size of 3 explicitly.
        std::string bytes;
        ptrdiff_t length; // -1: up to the zero byte
        WString expected;
        bool valid;
    } cases[] = {
        {"", -1, u"", true},
        {"abc", -1, u"abc", true},
        {"\xC3\xA9", -1, {0x00E9}, true},
        {"\xDF\xBF", -1, {0x07FF}, true},
        {"\xE0\xA0\x80", -1, {0x0800}, true},
        {"\xEF\xBF\xBF", -1, {0xFFFF}, true},
        {"\xF0\x9F\x98\x80", -1, {0xD83D, 0xDE00}, true},
        {"\xF4\x8F\xBF\xBF", -1, {0xDBFF, 0xDFFF}, true},
        // Surrogate values in three bytes are taken as they are.
        {"\xED\xA0\x80", -1, {0xD800}, true},
        {"\xED\xB8\x80\xED\xA0\xBD", -1, {0xDE00, 0xD83D}, true},
        // Overlong forms are decoded but make the answer false.
        {"\xC0\x81", -1, {0x0001}, false},
        {"\xC1\xBF", -1, {0x007F}, false},
        {"\xE0\x80\x80", -1, {0x0000}, false},
        {"\xE0\x9F\xBF", -1, {0x07FF}, false},
        {"\xF0\x80\x80\x81", -1, {0x0001}, false},
        {"\xF0\x8F\xBF\xBF", -1, {0xFFFF}, false},
        // Beyond U+10FFFF: one replacement for all four bytes.
        {"\xF4\x90\x80\x80", -1, {0xFFFD}, false},
        {"\xF7\xBF\xBF\xBFx", -1, {0xFFFD, u'x'}, false},
        // Bytes that start no complete sequence: one replacement each, decoding resumes.
        {"\x80", -1, {0xFFFD}, false},
        {"a\xBF"
         "b",
         -1,
         {u'a', 0xFFFD, u'b'},
         false},
        {"\xE2\x82", -1, {0xFFFD, 0xFFFD}, false},
        {"\xC3"
         "A",
         -1,
         {0xFFFD, u'A'},
         false},
        {"\xE2\x28\xA1", -1, {0xFFFD, u'(', 0xFFFD}, false},
        {"\xF0\x9F\x98", -1, {0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"\xF8\x88\x80\x80\x80", -1, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}, false},
        {"\xFF\xFE", -1, {0xFFFD, 0xFFFD}, false},
        // A zero byte ends the text, also inside the given length; the length cuts sequences.
        {std::string("a\0b", 3), 3, u"a", true},
        {"\xC3\xA9", 1, {0xFFFD}, false},
        {"\xC3\xA9x", 2, {0x00E9}, true},
        {"abc", 0, u"", true},
    };
    for (const auto& c : cases) {
        // The old text shows that the converter replaces its output, also where the expected
        // result is empty.
        WString out = u"stale";
        const bool valid = Common::ConvertUtf8ToUnicode(out, c.bytes.data(), c.length);
        EXPECT_EQ(Hex(out), Hex(c.expected)) << "input " << testing::PrintToString(c.bytes);
        EXPECT_EQ(valid, c.valid) << "input " << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8DecodeTest, ConvenienceFormsTakeNullAsEmpty) {
    EXPECT_EQ(Common::Utf8ToUnicode(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(Common::Utf8ToUnicode(std::string("x\x80")), (WString{u'x', 0xFFFD}));
    EXPECT_EQ(Common::UnicodeToUtf8(static_cast<const Common::WChar*>(nullptr)), "");
    WString out = u"stale";
    // A null source with length -1 counts as valid empty text, and the output is still cleared.
    EXPECT_TRUE(Common::ConvertUtf8ToUnicode(out, nullptr, -1));
    EXPECT_EQ(out, u"");
}

TEST(Utf8EncodeTest, UnitTable) {
    const struct {
        WString units;
        // With -1 the text runs up to the zero unit. A length of 1 on {0xD83D, 0xDE00} leaves a
        // lone 0xD83D, written as ED A0 BD instead of the pair's F0 9F 98 80.
        ptrdiff_t length;
        std::string expected;
    } cases[] = {
        {u"", -1, ""},
        {{0x7F}, -1, "\x7F"},
        {{0x80}, -1, "\xC2\x80"},
        {{0xE9}, -1, "\xC3\xA9"},
        {{0x7FF}, -1, "\xDF\xBF"},
        {{0x800}, -1, "\xE0\xA0\x80"},
        {{0xFFFF}, -1, "\xEF\xBF\xBF"},
        {{0xD83D, 0xDE00}, -1, "\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, -1, "\xF4\x8F\xBF\xBF"},
        // Unpaired surrogates are written as their own three bytes.
        {{0xD800}, -1, "\xED\xA0\x80"},
        {{0xDE00, 0xD83D}, -1, "\xED\xB8\x80\xED\xA0\xBD"},
        {{0xD83D, u'x'}, -1, "\xED\xA0\xBDx"},
        // The length can split a pair.
        {{0xD83D, 0xDE00}, 1, "\xED\xA0\xBD"},
        {{u'a', 0, u'b'}, 3, "a"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(Common::ConvertUnicodeToUtf8(out, c.units.data(), c.length));
        EXPECT_EQ(out, c.expected) << Hex(c.units);
    }
    EXPECT_EQ(Core::ConvertToUtf8({0xD800, u'a'}), "\xED\xA0\x80"
                                                   "a");
}

// Every UTF-16 text without a zero unit, unpaired surrogates included, survives the trip
// through UTF-8, and its UTF-8 form decodes as valid.
TEST(Utf8RoundTripTest, RandomUtf16SurvivesTheTrip) {
    // The fixed seed repeats the same generator sequence, so a failure can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> length(0, 40);
    std::uniform_int_distribution<int> kind(0, 5);
    // Picks a unit from one of six ranges with equal chance. Surrogates thus make up about a third
    // of the units, enough for both pairs and unpaired ones to turn up often.
    auto unit = [&](int k) -> Common::WChar {
        switch (k) {
        // Starts at 1 because a zero unit would end the conversion early and cut the text short.
        case 0: return Common::WChar(std::uniform_int_distribution<int>(1, 0x7F)(random));
        case 1: return Common::WChar(std::uniform_int_distribution<int>(0x80, 0x7FF)(random));
        case 2: return Common::WChar(std::uniform_int_distribution<int>(0x800, 0xD7FF)(random));
        case 3: return Common::WChar(std::uniform_int_distribution<int>(0xD800, 0xDBFF)(random));
        case 4: return Common::WChar(std::uniform_int_distribution<int>(0xDC00, 0xDFFF)(random));
        default: return Common::WChar(std::uniform_int_distribution<int>(0xE000, 0xFFFF)(random));
        }
    };
    for (int round = 0; round < 20000; ++round) {
        WString text;
        const int n = length(random);
        for (int i = 0; i < n; ++i) text.push_back(unit(kind(random)));
        std::string utf8;
        ASSERT_TRUE(Common::ConvertUnicodeToUtf8(utf8, text.data(), ptrdiff_t(text.size())));
        WString back;
        // Lone surrogates come back from their three-byte forms, and a pair from its four-byte
        // form, so neither may be reported as invalid.
        ASSERT_TRUE(Common::ConvertUtf8ToUnicode(back, utf8.data(), ptrdiff_t(utf8.size()))) << Hex(text);
        ASSERT_EQ(Hex(back), Hex(text));
    }
}

} // namespace
