#include "core/strings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "core/environment.h"

namespace {

using Common::WString;

struct FormatCase {
    const char* format;
    std::vector<std::string> arguments;
    const char* expected;
};

std::vector<std::string> Numbered(int count) {
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back("<" + std::to_string(i) + ">");
    return arguments;
}

TEST(FormatStringTest, PlaceholderTable) {
    const FormatCase cases[] = {
        {"{0} of {1}", {"a", "b"}, "a of b"},
        {"{1}{0}", {"a", "b"}, "ba"},
        {"{0}{0}", {"a"}, "aa"},
        // The first placeholder without an argument stops the substitution.
        {"{0}{2}{1}", {"a", "b"}, "a{2}{1}"},
        {"{10}{0}", Numbered(11), "<10><0>"},
        {"{10}{0}", Numbered(10), "{10}{0}"},
        {"{007}", Numbered(8), "<7>"},
        // Inserted text is not searched again.
        {"{0}", {"{0}"}, "{0}"},
        {"{0}{1}", {"{1}", "x"}, "{1}x"},
        {"{{0}}", {"a"}, "{a}"},
        {"x{0}y", {""}, "xy"},
        // Only "{" digits "}" is a placeholder.
        {"{ 1}{1 }", {"a", "b"}, "{ 1}{1 }"},
        {"{", {"a"}, "{"},
        {"{}", {"a"}, "{}"},
        {"{x}{0}", {"a"}, "{x}a"},
        {"{0,x}{0}", {"a"}, "{0,x}a"},
        {"{0", {"a"}, "{0"},
        {"a{0}{", {"b"}, "ab{"},
        {"no placeholders", {}, "no placeholders"},
        {"", {"a"}, ""},
        // Indexes beyond 32 bits never wrap to a small one.
        {"{4294967296}{0}", {"a"}, "{4294967296}{0}"},
        {"{4294967297}", {"a", "b"}, "{4294967297}"},
        {"{99999999999999999999999999}", {"a"}, "{99999999999999999999999999}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::FormatString(c.format, c.arguments), c.expected) << c.format;
        std::vector<WString> wide;
        for (const auto& a : c.arguments) wide.push_back(Common::Utf8ToUnicode(a));
        EXPECT_EQ(Common::FormatString(Common::Utf8ToUnicode(c.format), wide),
                  Common::Utf8ToUnicode(c.expected))
            << "wide: " << c.format;
    }
}

TEST(FormatStringTest, WideDigitsAreReadFromTheirOwnValueOnly) {
    // U+0131 has the low byte of "1" but is no digit.
    EXPECT_EQ(Common::FormatString(u"{\u0131}{1}", {u"a", u"b"}), u"{\u0131}b");
}

TEST(FormatTest, ConvertsEachArgument) {
    EXPECT_EQ(Common::Format("{0}|{1}", "text", uint32_t(42)), "text|42");
    EXPECT_EQ(Common::Format("{0}|{1}|{2}", "x", UINT64_MAX, uint64_t(7)), "x|18446744073709551615|7");
    EXPECT_EQ(Common::Format("{0}:{1}", std::string("host"), uint16_t(443)), "host:443");
    EXPECT_EQ(Common::Format(std::string("{0} {1}"), WString(u"\u00e9"), WString(u"\U0001F600")),
              "\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(Common::Format(u"{0}", "\xC3\xA9"), u"\u00e9");
    EXPECT_EQ(Common::Format(u"{0}={1}", WString(u"k"), int64_t(-5)), u"k=-5");
    EXPECT_EQ(Common::Format(WString(u"{1}{0}"), WString(u"a"), WString(u"b")), u"ba");
    EXPECT_EQ(Common::Format(static_cast<const char*>(nullptr), "a"), "");
}

TEST(ToStringTest, ValueTable) {
    EXPECT_EQ(Common::ToString(false), "0");
    EXPECT_EQ(Common::ToString(true), "1");
    EXPECT_EQ(Common::ToString(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(Common::ToString(uint32_t(UINT32_MAX)), "4294967295");
    EXPECT_EQ(Common::ToString(uint16_t(65535)), "65535");
    EXPECT_EQ(Common::ToString(-1), "-1");
    EXPECT_EQ(Common::ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Common::ToString(1.5), "1.5");
    EXPECT_EQ(Common::ToString(1e20), "1e+20");
    EXPECT_EQ(Common::ToString(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(Common::ToString(u"\u00e9"), "\xC3\xA9");
    EXPECT_EQ(Common::ToString(static_cast<const Common::WChar*>(nullptr)), "");

    EXPECT_EQ(Common::ToWString(true), u"1");
    EXPECT_EQ(Common::ToWString(INT64_MIN), u"-9223372036854775808");
    EXPECT_EQ(Common::ToWString(0.25), u"0.25");
    EXPECT_EQ(Common::ToWString("\xC3\xA9"), u"\u00e9");
    EXPECT_EQ(Common::ToWString(static_cast<const char*>(nullptr)), u"");
    EXPECT_EQ(Common::ToWString(static_cast<const Common::WChar*>(nullptr)), u"");
}

TEST(SnprintfTest, CutsAndAnswersTheFullLength) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Common::Snprintf(buffer, sizeof buffer, "%s", "hello"), 5);
    EXPECT_STREQ(buffer, "hel");
    char untouched[2] = {'x', 'y'};
    EXPECT_EQ(Common::Snprintf(untouched, 0, "%s", "hello"), 5);
    EXPECT_EQ(untouched[0], 'x');
    char fits[6];
    EXPECT_EQ(Common::Snprintf(fits, sizeof fits, "%d-%d", 12, 34), 5);
    EXPECT_STREQ(fits, "12-34");
}

TEST(TrimTest, RemovesAsciiWhiteSpaceOnly) {
    EXPECT_EQ(Common::Trim(" \t x \r\n"), "x");
    EXPECT_EQ(Common::Trim("\v\fa b\v"), "a b");
    EXPECT_EQ(Common::Trim("   "), "");
    EXPECT_EQ(Common::Trim(""), "");
    EXPECT_EQ(Common::Trim("\xA0x\x85"), "\xA0x\x85");
    EXPECT_EQ(Common::Trim(u" \t x \r\n"), u"x");
    EXPECT_EQ(Common::Trim(u"\u00A0x "), u"\u00A0x");
    EXPECT_EQ(Common::Trim(u"\u2003x\u3000"), u"\u2003x\u3000");
}

TEST(CaseTest, MapsCharactersAndSurrogatePairs) {
    WString text = u"ABC\u00c4\u0394z";
    EXPECT_TRUE(Common::ToLower(text));
    EXPECT_EQ(text, u"abc\u00e4\u03b4z");
    EXPECT_TRUE(Common::ToUpper(text));
    EXPECT_EQ(text, u"ABC\u00c4\u0394Z");

    WString pair = u"\U00010400x"; // a letter outside the basic plane
    EXPECT_TRUE(Common::ToLower(pair));
    EXPECT_EQ(pair, u"\U00010428x");

    WString lone = {0xD800, u'A', 0xDC00};
    EXPECT_TRUE(Common::ToLower(lone));
    EXPECT_EQ(lone, (WString{0xD800, u'a', 0xDC00}));

    WString empty;
    EXPECT_TRUE(Common::ToUpper(empty));
    EXPECT_TRUE(empty.empty());
}

TEST(FromStringTest, LeadingDecimalNumberCutTo32Bits) {
    const struct {
        WString text;
        uint32_t expected;
    } cases[] = {
        {u"42", 42}, {u"  42abc", 42}, {u"junk", 0}, {u"", 0}, {u"4294967297", 1},
        {u"007", 7}, {u"010", 10},     {u"0x10", 0}, // decimal only, never octal or hexadecimal
    };
    for (const auto& c : cases) {
        uint32_t out = 12345;
        Common::FromString(c.text, out);
        EXPECT_EQ(out, c.expected) << Common::UnicodeToUtf8(c.text);
    }
}

TEST(MultiStringTest, SplitsUntilAnEmptyEntry) {
    using V = std::vector<WString>;
    EXPECT_EQ(Common::SplitMultiString(WString(u"a\0bc\0\0", 6)), (V{u"a", u"bc"}));
    EXPECT_EQ(Common::SplitMultiString(WString(u"a\0\0b\0", 5)), (V{u"a"}));
    EXPECT_EQ(Common::SplitMultiString(u"last"), (V{u"last"}));
    EXPECT_EQ(Common::SplitMultiString(u""), V{});
    EXPECT_EQ(Common::JoinMultiString({u"a", u"bc"}), WString(u"a\0bc\0", 5));
    EXPECT_EQ(Common::JoinMultiString({}), u"");
    const V entries{u"x", u"\u00e9\u00e9", u"z"};
    EXPECT_EQ(Common::SplitMultiString(Common::JoinMultiString(entries)), entries);
}

TEST(ByteWidthTest, WidenAndNarrowKeepByteValues) {
    EXPECT_EQ(Common::WidenBytes("\xE9\0A", 3), (WString{0xE9, 0, u'A'}));
    EXPECT_EQ(Common::WidenBytes(nullptr, 3), u"");
    const Common::WChar units[] = {0x1E9, u'A', 0xFF00};
    const auto bytes = Common::NarrowToBytes(units, 3);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes.get(),
                          "\xE9"
                          "A\0\0",
                          4),
              0);
    EXPECT_EQ(Common::NarrowToBytes(nullptr, 1), nullptr);
    EXPECT_EQ(Korvid::ToWString("\xE9x"), (WString{0xE9, u'x'}));
    EXPECT_EQ(Korvid::ToWString(static_cast<const char*>(nullptr)), u"");
}

TEST(ByteWidthTest, FixedPointTextHasAtMost31Characters) {
    EXPECT_EQ(Korvid::ToWString(1.5), u"1.500000");
    EXPECT_EQ(Korvid::ToWString(-0.25), u"-0.250000");
    const WString huge = Korvid::ToWString(1e300);
    EXPECT_EQ(huge.size(), 31u);
    EXPECT_EQ(huge.substr(0, 4), u"1000");
}

TEST(EnvironmentTest, SetsReadsAndRemovesVariables) {
    const WString name = u"KESTRIN_TEST_ENV_\u00e9";
    EXPECT_EQ(Common::GetEnvironmentVariable(name), u"");
    ASSERT_TRUE(Common::SetEnvironmentVariable(name, u"v\u00e4rde"));
    EXPECT_EQ(Common::GetEnvironmentVariable(name), u"v\u00e4rde");
    EXPECT_STREQ(std::getenv("KESTRIN_TEST_ENV_\xC3\xA9"), "v\xC3\xA4rde");
    ASSERT_TRUE(Common::SetEnvironmentVariable(name, u""));
    EXPECT_EQ(std::getenv("KESTRIN_TEST_ENV_\xC3\xA9"), nullptr);
    EXPECT_EQ(Common::GetEnvironmentVariable(name), u"");
    EXPECT_FALSE(Common::SetEnvironmentVariable(u"A=B", u"x"));
    EXPECT_FALSE(Common::SetEnvironmentVariable(u"", u"x"));
}

} // namespace
