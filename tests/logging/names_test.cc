/*
 * Checks the conversions between text and the logging library's values: numbers, flag words,
 * levels, switches, option lists and name templates. The parsers that can fail return a bool and
 * write through a reference, so the tests check the result and the written variable separately.
 * Only the template test runs on the shared fixture, and it expects the fixed process id 777.
 */
#include "logging/names.h"

#include <gtest/gtest.h>

#include "logging/system_info.h"
#include "support.h"

namespace {

using namespace Logging;

struct NumberCase {
    const char* text;
    bool ok;
    // Compared only when `ok` is true, so the 0 in failing rows asserts nothing.
    uint32_t value;
};

TEST(LoggingNames, ParseNumber) {
    // A 0x prefix or an h suffix selects hexadecimal, but not both together. Leading blanks pass,
    // trailing ones fail, and empty text reads as 0.
    const NumberCase cases[] = {
        {"10", true, 10},
        {"10h", true, 16},
        {"10H", true, 16},
        {"0x10", true, 16},
        {"0X1f", true, 31},
        {"0x10h", false, 0},
        {"1 0", false, 0},
        {"", true, 0},
        {" 12", true, 12},
        {"12 ", false, 0},
        {"abc", false, 0},
        {"-1", true, 0xFFFFFFFF},
        {"0xFFFFFFFF", true, 0x7FFFFFFF}, // saturated like a 32-bit strtol
        {"4294967296", true, 0x7FFFFFFF},
        {"-4294967296", true, 0x80000000},
        {"2147483647", true, 0x7FFFFFFF},
    };
    for (const NumberCase& c : cases) {
        // No row expects 12345, so a parser that reports success without writing is caught, even
        // for the empty text.
        uint32_t value = 12345;
        EXPECT_EQ(ParseNumber(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(LoggingNames, ParseFlagsAcceptsWordsAndNumbers) {
    uint32_t mask = 0;
    EXPECT_TRUE(ParseFlags("TimeStamp", mask));
    EXPECT_EQ(mask, 0x10u);
    EXPECT_TRUE(ParseFlags("0x1030", mask));
    EXPECT_EQ(mask, 0x1030u);
    // Words add to the bits already set: these two turn 0x1030 into 0x1074.
    EXPECT_TRUE(ParseFlags("sign", mask));
    EXPECT_TRUE(ParseFlags("of_eol", mask));
    EXPECT_EQ(mask, 0x1074u);
    mask = 0;
    EXPECT_TRUE(ParseFlags("0x4001", mask)); // both bits lie outside the configurable set
    EXPECT_EQ(mask, 0u);
    EXPECT_FALSE(ParseFlags("time", mask));
    EXPECT_EQ(mask, 0u);
}

TEST(LoggingNames, FlagsToString) {
    EXPECT_EQ(FlagsToString(0x1000F4),
              "OF_TIMESTAMP | OF_TZD | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_NATIVE_EOL");
    // A bit without a printable name yields this marker, not an empty string.
    EXPECT_EQ(FlagsToString(0x4000), "<none>");
    EXPECT_EQ(FlagsToString(0x200908), "OF_NOLF | OF_HIGHLIGHT | OF_DEBUG | OF_NOSTDERR");
}

TEST(LoggingNames, LevelsTypesAndCodes) {
    int32_t level = 0;
    EXPECT_TRUE(ParseLevel("Warn", level));
    EXPECT_EQ(level, 3);
    EXPECT_TRUE(ParseLevel("critical", level));
    EXPECT_EQ(level, 5);
    EXPECT_TRUE(ParseLevel("BLOCKED", level));
    EXPECT_EQ(level, 6);
    // Levels are accepted by name only, although "Warn" yields 3.
    EXPECT_FALSE(ParseLevel("3", level));
    EXPECT_STREQ(LevelToString(1), "DEBUG_TRACE");
    EXPECT_STREQ(LevelToString(7), "");
    EXPECT_STREQ(TypeToString(10), "sharedfile");
    EXPECT_STREQ(TypeToString(3), "");
    EXPECT_EQ(RcToString(0), "0");
    EXPECT_EQ(RcToString(5), "LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS");
    EXPECT_EQ(RcToString(11), "LOGGING_RC_READ_ONLY");
    // A code past the named ones falls back to its decimal text.
    EXPECT_EQ(RcToString(12), "12");
}

TEST(LoggingNames, BooleansAndCompressModes) {
    EXPECT_TRUE(ParseBool("YES"));
    EXPECT_TRUE(ParseBool("1"));
    EXPECT_FALSE(ParseBool("2"));
    EXPECT_FALSE(ParseBool("on"));
    EXPECT_EQ(ParseCompressMode("true"), 1u);
    EXPECT_EQ(ParseCompressMode("Old"), 2u);
    EXPECT_EQ(ParseCompressMode("no"), 0u);
}

TEST(LoggingNames, ParseOptionsKeepsTheFirstValue) {
    // The empty item and the bare "level" are dropped, the second "file" loses to the first, and
    // "x" splits at its first '=', leaving three entries.
    const Options options = ParseOptions("file=a.log,,level,file=b.log,maxSize=10,x=1=2");
    EXPECT_EQ(options.size(), 3u);
    EXPECT_EQ(GetOption(options, "file", "none"), "a.log");
    EXPECT_EQ(GetOption(options, "maxSize", "none"), "10");
    EXPECT_EQ(GetOption(options, "x", "none"), "1=2");
    EXPECT_EQ(GetOption(options, "level", 7), "7");
    EXPECT_EQ(FormatKeyValue("n", uint64_t{5}, true), "n=5,");
}

TEST(LoggingNames, SplitAndStrip) {
    EXPECT_EQ(SplitString(";a;;b;", ';'), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitKeepEmpty("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(StripExtension("tool.exe"), "tool");
    EXPECT_EQ(StripExtension("a.b.c"), "a.b");
    EXPECT_EQ(StripExtension("tool"), "tool");
}

class LoggingTemplate : public LoggingTest::Fixture {};

TEST_F(LoggingTemplate, ExpandsOnlyTheEnabledPlaceholders) {
    uint32_t unresolved = 0;
    EXPECT_EQ(ExpandTemplate("p{pid}-{date}", kTemplatePid, nullptr, &unresolved), "p777-{date}");
    EXPECT_EQ(unresolved, static_cast<uint32_t>(kTemplateDate));
    // An unknown placeholder stays in the text but is not reported, and the earlier date bit is
    // cleared.
    EXPECT_EQ(ExpandTemplate("{pname}:{target}:{x}", kTemplateAll, nullptr, &unresolved),
              "kestrin_tool:0:{x}");
    EXPECT_EQ(unresolved, 0u);
    EXPECT_EQ(ExpandTemplate("{target}", kTemplateAll, "net"), "net");
    const std::string date = ExpandTemplate("{date}", kTemplateDate, nullptr);
    // Must stop the test on failure, since the indexing below relies on this length.
    ASSERT_EQ(date.size(), 19u); // YYYY-MM-DD-hh-mm-ss
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[13], '-');
}

} // namespace
