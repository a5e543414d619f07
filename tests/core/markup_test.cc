// The markup expander: placeholders, nesting, and the four subformats.
#include "core/markup/markup.h"

#include <gtest/gtest.h>
#include <vector>

#include "runtime_assert_capture.h"

namespace {

using Common::WString;

// Applies the arguments in index order and answers the text.
WString Expand(const WString& text, const std::vector<WString>& arguments) {
    Korvid::Markup markup(text);
    for (const WString& argument : arguments) {
        // ApplyArgument fills the placeholders that carry the current index, and NextArgument
        // moves on to the next one. The order of the two calls is what ties arguments[0] to {0}.
        markup.ApplyArgument(argument);
        markup.NextArgument();
    }
    return markup.GetText();
}

// One expansion: arguments[i] belongs to index i, and expected is the whole text after the last
// argument. Placeholders whose index has no argument stay as written.
struct MarkupCase {
    const char* name;
    WString text;
    std::vector<WString> arguments;
    WString expected;
};

// A choice lists cases separated by bars, each with a limit, operators and a text. The limit
// stands on the left: 1<many matches 5 because 1 < 5, and 10>small matches 3. The first match with
// a non-empty text wins. Bytesize divides by 1024 and cuts digits instead of rounding: 1536 is
// 1.5, written as 1.50 KB with two decimals and 1 KB with none. In {0,simple,a,b} the third comma
// already ends the placeholder, so b} remains as plain text.
const MarkupCase kCases[] = {
    {"repeated placeholder", u"{0}{0}", {u"x"}, u"xx"},
    {"value is not expanded again", u"{0}-{0}", {u"{0}"}, u"{0}-{0}"},
    {"later index untouched", u"{1} and {0}", {u"a"}, u"{1} and a"},
    {"blanks around the index", u"[{ 0 }]", {u"v"}, u"[v]"},
    {"hexadecimal index", u"{0x1}{0}", {u"a", u"b"}, u"ba"},
    {"not a number stays", u"{x}{0}", {u"a"}, u"{x}a"},
    {"unterminated placeholder ends the expansion", u"{0} {0", {u"a"}, u"a {0"},
    {"unterminated arguments keep the rest", u"{0} {0,simple,{1}", {u"a"}, u"a {0,simple,{1}"},
    {"simple by name", u"<{0,simple}>", {u"v"}, u"<v>"},
    {"empty name is simple", u"<{0, ,ignored}>", {u"v"}, u"<v>"},
    {"third comma ends the arguments", u"{0,simple,a,b}", {u"x"}, u"xb}"},
    {"nested placeholder inside a choice",
     u"{0} (build {1}){2, choice, 1#\n\n{3}}",
     {u"A", u"7", u"1", u"B"},
     u"A (build 7)\n\nB"},
    {"choice without a match disappears",
     u"{0} (build {1}){2, choice, 1#\n\n{3}}",
     {u"A", u"7", u"0", u"B"},
     u"A (build 7)"},
    {"choice equal", u"{0,choice,0#none|1#one|1<many}", {u"0"}, u"none"},
    {"choice equal second case", u"{0,choice,0#none|1#one|1<many}", {u"1"}, u"one"},
    {"choice greater", u"{0,choice,0#none|1#one|1<many}", {u"5"}, u"many"},
    {"choice less", u"{0,choice,10>small|10#ten|10<big}", {u"3"}, u"small"},
    {"choice less or equal sign", u"{0,choice,4\u2264four|4<more}", {u"4"}, u"four"},
    {"second less-than begins the text", u"{0,choice,1<<2}", {u"5"}, u"<2"},
    {"several operators", u"{0,choice,5#>x|9#y}", {u"3"}, u"x"},
    {"text keeps its spaces", u"{0,choice,1# a b |2#c}", {u"1"}, u" a b "},
    {"quoted bar in a text", u"{0,choice,1#\uF800a|b\uF800|2#c}", {u"1"}, u"a|b"},
    {"value not a number reads its digits", u"{0,choice,2#two|3#three}", {u"2x"}, u"two"},
    {"empty value matches an empty limit", u"{0,choice,#empty|1#one}", {u""}, u"empty"},
    {"empty case text goes on to the next case", u"{0,choice,1#|1#second}", {u"1"}, u"second"},
    {"bytesize kilobytes", u"{0,bytesize,2}", {u"1536"}, u"1.50 KB"},
    {"bytesize bytes", u"{0,bytesize,2}", {u"500"}, u"500 Bytes"},
    {"bytesize gigabytes", u"{0,bytesize,2}", {u"1073741824"}, u"1.00 GB"},
    {"bytesize terabytes", u"{0,bytesize,1}", {u"3298534883328"}, u"3.0 TB"},
    {"bytesize zero", u"{0,bytesize,2}", {u"0"}, u"0 Bytes"},
    {"bytesize without decimals writes the whole number", u"{0,bytesize}", {u"1536"}, u"1 KB"},
    {"bytesize decimals beyond the formatted ones", u"{0,bytesize,9}", {u"1536"}, u"1.500000 KB"},
    {"currency cut", u"{0,currency,2}", {u"3.14159"}, u"3.14"},
    {"currency whole number", u"{0,currency,2}", {u"3"}, u"3"},
    {"currency no decimals", u"{0,currency}", {u"3.14159"}, u"3.14159"},
    {"currency short fraction", u"{0,currency,4}", {u"2.5"}, u"2.5"},
};

class MarkupExpansion : public ::testing::TestWithParam<MarkupCase> {};

TEST_P(MarkupExpansion, ExpandsAsSpecified) {
    const MarkupCase& c = GetParam();
    EXPECT_EQ(Expand(c.text, c.arguments), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkupExpansion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MarkupCase>& info) {
                             // The framework allows only letters, digits and underscores in a test
                             // name, so other characters become underscores. Case names must still
                             // differ after that, as duplicates are refused.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return name;
                         });

TEST(MarkupSubformats, UnknownSubformatIsReportedAndRemoved) {
    // Has to exist before the expansion, so that it records the assertion raised there. Saw then
    // looks for the text of the asserted expression.
    RuntimeTest::AssertCapture asserts;
    EXPECT_EQ(Expand(u"a{0,nosuch,arg}b", {u"x"}), u"ab");
    EXPECT_TRUE(asserts.Saw("false"));
}

TEST(MarkupSubformats, UnitBeyondTerabytesIsReportedWithoutUnit) {
    RuntimeTest::AssertCapture asserts;
    // The value is 1024 to the fifth power, one step past terabytes. The number 1.0 and the blank
    // are still written, but no unit follows.
    EXPECT_EQ(Expand(u"{0,bytesize,1}", {u"1125899906842624"}), u"1.0 ");
    EXPECT_TRUE(asserts.Saw("measureID < 5"));
}

// Makes its work visible in the output: the letters a to z are raised by subtracting 32, and the
// arguments it was handed are appended as they came.
class Upper final : public Korvid::SubformatBase {
public:
    uint32_t Format(const WString& value, WString& out, const WString& arguments) override {
        for (const char16_t c : value)
            out.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
        out += arguments;
        return 0;
    }
};

TEST(MarkupSubformats, RegisteredSubformatReplacesABuiltIn) {
    Korvid::Markup markup(u"{0,upper,!} {0, simple }");
    markup.AddSubformat(u"upper", std::make_unique<Upper>());
    // Takes the place of the built-in simple, which would have left abc in lower case. The blanks
    // around the name in the placeholder do not hinder the lookup.
    markup.AddSubformat(u"simple", std::make_unique<Upper>());
    markup.ApplyArgument(u"abc");
    EXPECT_EQ(markup.GetText(), u"ABC! ABC");
    // Applying an argument does not advance the index; that is left to NextArgument.
    EXPECT_EQ(markup.GetArgumentIndex(), 0u);
}

TEST(MarkupSubformats, ChoiceAnswersTheLengthOfAMatch) {
    Korvid::SubformatChoice choice;
    WString out;
    // The result is the length of the chosen text, 3 for one, and 0 when no case matches.
    EXPECT_EQ(choice.Format(u"1", out, u"1#one|2#two"), 3u);
    EXPECT_EQ(out, u"one");
    // Emptied so that the text of the first call cannot be mistaken for output of the second.
    out.clear();
    EXPECT_EQ(choice.Format(u"9", out, u"1#one|2#two"), 0u);
    EXPECT_EQ(out, u"");
}

} // namespace
