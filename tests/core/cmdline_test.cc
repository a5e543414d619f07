// The command-line parser with the tool's own option set, and the parser's edge cases.
#include "core/cmdline/cmdline.h"

#include <gtest/gtest.h>
#include <optional>

#include "core/error.h"
#include "runtime_assert_capture.h"

namespace {

using Common::WString;
using namespace Common::ParametrizedParser;

// The tool's registration: prefixes "-" and "/", separators "=" and ":", flags v, v2 and -help,
// value keywords h, u, c, t, x, p.
struct ToolParser {
    // Prefixes and separators are tried from the greatest to the least, not in the order listed:
    // "=" sorts after ":" and so is tried first. The flag is registered as "-help" because the
    // prefix "-" is taken off "--help" before the keyword is looked up.
    PrefixBuilder Prefixes{u"-", u"/"};
    ValueSeparatorBuilder Separators{u"=", u":"};
    KeywordsBuilder<KeywordTraits> Keywords{{u"v", u"v2", u"-help"}, {u"h", u"u", u"c", u"t", u"x", u"p"}};

    // Builds a new parser for each call. The parser and the enumerator are destroyed on return, so
    // the tests read a command line that has outlived both.
    std::unique_ptr<Common::CommandLine> Parse(const std::vector<WString>& tokens) const {
        auto parser = CreateParser(Prefixes, Separators, Keywords);
        auto enumerator = Common::CreateTokenEnumerator(tokens);
        return Common::CreateCommandLine(*enumerator, *parser);
    }
};

// One row of the table. When `fails` is true the later members are not looked at; otherwise
// members left out of a row are empty, and an empty `positional` demands that there be no
// positional tokens.
struct ParseCase {
    const char* name;
    std::vector<WString> tokens;
    bool fails;
    std::vector<WString> options;                                 // expected HasOption true
    // Each list must hold at least one value, because the test takes its last one as the answer
    // expected from GetValue.
    std::vector<std::pair<WString, std::vector<WString>>> values; // expected GetValues
    std::vector<WString> positional;
    // Also used for value keywords: after "-u=a", HasOption(u"u") is expected to be false, as only
    // flags count as options.
    std::vector<WString> absentOptions; // expected HasOption false
};

// The separator rows follow from "=" being tried over the whole token before ":".
// "-c=/path/with:colon" gives key "c", whereas "-x:a=b" gives key "x:a", which is not registered,
// and so it fails. A value has to stand in the same token as its keyword: "-u name" fails at "-u",
// while "-u=" gives one empty value. An empty token has no prefix and is positional.
const ParseCase kCases[] = {
    {"no arguments", {}, false, {}, {}, {}, {u"v", u"-help"}},
    {"help with two dashes", {u"--help"}, false, {u"-help"}, {}, {}, {u"help"}},
    {"help with slash and dash", {u"/-help"}, false, {u"-help"}, {}, {}, {}},
    {"help with one dash is unknown", {u"-help"}, true},
    {"value keyword without separator", {u"-u"}, true},
    {"value in the next token", {u"-u", u"name"}, true},
    {"flag with a value", {u"-v=1"}, true},
    {"slash prefix and colon separator", {u"/u:name"}, false, {}, {{u"u", {u"name"}}}},
    {"equals tried before colon", {u"-c=/path/with:colon"}, false, {}, {{u"c", {u"/path/with:colon"}}}},
    {"proxy with port", {u"-x=host:8080"}, false, {}, {{u"x", {u"host:8080"}}}},
    {"colon separator", {u"-x:host"}, false, {}, {{u"x", {u"host"}}}},
    {"equals splits first even after a colon", {u"-x:a=b"}, true},
    {"the first separator splits", {u"-u=a=b"}, false, {}, {{u"u", {u"a=b"}}}},
    {"repeated value keeps every value", {u"-u=a", u"-u=b"}, false, {}, {{u"u", {u"a", u"b"}}}, {}, {u"u"}},
    {"repeated flag", {u"-v", u"-v"}, false, {u"v"}, {}, {}, {u"v2"}},
    {"v2 is its own flag", {u"-v2"}, false, {u"v2"}, {}, {}, {u"v"}},
    {"empty value counts", {u"-u="}, false, {}, {{u"u", {u""}}}},
    {"empty key", {u"-=x"}, true},
    {"dash alone", {u"-"}, true},
    {"slash alone", {u"/"}, true},
    {"bare tokens are positional", {u"report.txt", u"", u"-v"}, false, {u"v"}, {}, {u"report.txt", u""}},
    {"keys are case-sensitive", {u"-V"}, true},
    {"unregistered keyword a", {u"-a=x"}, true},
    {"all value keywords",
     {u"-h=https://rest.example", u"/t:token", u"-p=secret", u"-u=user@example.com"},
     false,
     {},
     {{u"h", {u"https://rest.example"}},
      {u"t", {u"token"}},
      {u"p", {u"secret"}},
      {u"u", {u"user@example.com"}}}},
    {"parse stops at the first bad token", {u"-u=a", u"-bad", u"-v"}, true},
};

class ToolCommandLine : public ::testing::TestWithParam<ParseCase> {};

// Runs once for each row of kCases. A failing row must throw Common::Error with the general parse
// code and text; an exception of another type passes the catch and googletest reports it as a
// failure.
TEST_P(ToolCommandLine, ParsesAsTheGrammarSays) {
    const ParseCase& c = GetParam();
    ToolParser tool;
    if (c.fails) {
        try {
            tool.Parse(c.tokens);
            FAIL() << "parse should fail";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Common::kCommandLineParseFailed);
            EXPECT_EQ(error.GetText(), u"Failed to parse command line.");
        }
        return;
    }
    const auto commandLine = tool.Parse(c.tokens);
    for (const WString& option : c.options) EXPECT_TRUE(commandLine->HasOption(option));
    for (const WString& option : c.absentOptions) EXPECT_FALSE(commandLine->HasOption(option));
    for (const auto& [key, values] : c.values) {
        EXPECT_EQ(commandLine->GetValues(key), values);
        // When a keyword is repeated, GetValue answers the last value given: "-u=a -u=b" answers
        // "b".
        EXPECT_EQ(commandLine->GetValue(key, u"default"), values.back());
    }
    // Fatal on a mismatch, because the loop below would otherwise ask for positions that do not
    // exist.
    ASSERT_EQ(commandLine->GetPositionalCount(), c.positional.size());
    for (std::size_t i = 0; i < c.positional.size(); ++i)
        EXPECT_EQ(commandLine->GetPositional(i), c.positional[i]);
    // Keys never given answer the default and no values.
    EXPECT_EQ(commandLine->GetValue(u"never", u"fallback"), u"fallback");
    EXPECT_TRUE(commandLine->GetValues(u"never").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "dash alone" becomes "dash_alone". The results must be
                             // unique as well: two rows may not have names that differ only in
                             // spaces or punctuation.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return name;
                         });

TEST(CommandLineParser, ErrorsNameTheFailingStep) {
    ToolParser tool;
    // Parses one token and returns the function named in the error's location. The name is copied
    // into a string while the error is still alive; a null name becomes an empty string.
    const auto locationOf = [&](const WString& token) -> std::string {
        try {
            tool.Parse({token});
        } catch (const Common::Error& error) {
            return error.GetLocation().Function ? error.GetLocation().Function : "";
        }
        return "no error";
    };
    // Both tokens give the same code and text, so the location tells the cases apart. "-v=1" has a
    // separator and is handled as a named value, for which "v" is not registered; "-u" has none
    // and is handled as a flag.
    EXPECT_EQ(locationOf(u"-v=1"), "ParserImpl::ParseNamedArg");
    EXPECT_EQ(locationOf(u"-u"), "ParserImpl::ParseOption");
}

TEST(CommandLineParser, CaseInsensitiveCommandLineLowerCasesKeysNotValues) {
    PrefixBuilder prefixes{u"-"};
    ValueSeparatorBuilder separators{u"="};
    // The parser checks keywords as typed; only the command line lower-cases them.
    KeywordsBuilder<CaseInsensitiveKeywordTraits> keywords{{u"V"}, {u"Name"}};
    auto parser = CreateParser(prefixes, separators, keywords);
    EXPECT_FALSE(parser->IsCaseSensitive());
    auto tokens = Common::CreateTokenEnumerator(std::vector<WString>{u"-V", u"-Name=MixedCase"});
    const auto commandLine = Common::CreateCommandLine(*tokens, *parser);
    EXPECT_TRUE(commandLine->HasOption(u"v"));
    // The name asked for is lower-cased too, so "V" finds the key stored as "v".
    EXPECT_TRUE(commandLine->HasOption(u"V"));
    EXPECT_EQ(commandLine->GetValue(u"name", u""), u"MixedCase");
    EXPECT_EQ(commandLine->GetValues(u"NAME"), std::vector<WString>{u"MixedCase"});

    // The parser compares "v" with the registered "V" as typed, and so refuses it before any
    // lower-casing takes place.
    auto lower = Common::CreateTokenEnumerator(std::vector<WString>{u"-v"});
    EXPECT_THROW(Common::CreateCommandLine(*lower, *parser), Common::Error);
}

TEST(CommandLineParser, ParserKeepsItsOwnCopiesOfTheBuilders) {
    // Held on the heap so that the builders can be destroyed before the parser is used. The
    // initializer_list is spelled out because make_unique cannot forward a bare braced list.
    auto prefixes = std::make_unique<PrefixBuilder>(std::initializer_list<WString>{u"-"});
    auto separators = std::make_unique<ValueSeparatorBuilder>(std::initializer_list<WString>{u"="});
    auto keywords = std::make_unique<KeywordsBuilder<KeywordTraits>>(std::initializer_list<WString>{u"v"},
                                                                     std::initializer_list<WString>{});
    auto parser = CreateParser(*prefixes, *separators, *keywords);
    // Added after the parser was created, so the parser must not know it; "-w" below has to fail.
    keywords->AddOption(u"w");
    prefixes.reset();
    separators.reset();
    keywords.reset();
    auto tokens = Common::CreateTokenEnumerator(std::vector<WString>{u"-v"});
    EXPECT_TRUE(Common::CreateCommandLine(*tokens, *parser)->HasOption(u"v"));
    auto added = Common::CreateTokenEnumerator(std::vector<WString>{u"-w"});
    EXPECT_THROW(Common::CreateCommandLine(*added, *parser), Common::Error);
}

TEST(CommandLineParser, PrefixesAndSeparatorsTriedGreatestFirst) {
    PrefixBuilder prefixes{u"-", u"--"};
    WString rest = u"untouched";
    // Had "-" been tried first, the rest would be "-x".
    EXPECT_TRUE(prefixes.Match(u"--x", rest));
    EXPECT_EQ(rest, u"x");
    EXPECT_TRUE(prefixes.Match(u"-x", rest));
    EXPECT_EQ(rest, u"x");
    rest = u"untouched";
    // A prefix counts only at the start of a token, and without a match the output string is left
    // alone.
    EXPECT_FALSE(prefixes.Match(u"x-", rest));
    EXPECT_EQ(rest, u"untouched");

    ValueSeparatorBuilder separators{u":", u"="};
    WString key, value;
    // ":" is listed first and also comes first in the text, yet "=" splits. Only its first
    // occurrence counts, and the value keeps its own ":".
    ASSERT_TRUE(separators.Split(u"a:b=c:d", key, value));
    EXPECT_EQ(key, u"a:b");
    EXPECT_EQ(value, u"c:d");
    EXPECT_FALSE(separators.Split(u"plain", key, value));
}

TEST(TokenEnumerator, WalksCopiesAndFailsWhenExhausted) {
    // A writable array, so that the text can be changed after the enumerator has been created.
    Common::WChar first[] = u"first";
    const Common::WChar* argv[] = {first, u"second"};
    auto tokens = Common::CreateTokenEnumerator(argv, argv + 2);
    first[0] = u'F'; // the enumerator holds copies
    ASSERT_TRUE(tokens->HasToken());
    EXPECT_EQ(tokens->GetToken(), u"first");
    tokens->Next();
    EXPECT_EQ(tokens->GetToken(), u"second");
    tokens->Next();
    EXPECT_FALSE(tokens->HasToken());
    // Step 0 reads past the end and step 1 advances past it; both have to throw the same error, so
    // a loop that forgets HasToken cannot run on unnoticed.
    for (int step = 0; step < 2; ++step) {
        try {
            if (step == 0)
                tokens->GetToken();
            else
                tokens->Next();
            FAIL() << "exhausted enumerator must throw";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Common::kNoDataAvailable);
            EXPECT_EQ(error.GetText(), u"Failed to get data. No data is available.");
        }
    }
}

TEST(CommandLine, PositionalIndexOutOfRangeIsReportedAndAnswersEmpty) {
    // Has to exist before the failing call so that it can record the assertion.
    RuntimeTest::AssertCapture asserts;
    ToolParser tool;
    const auto commandLine = tool.Parse({u"one"});
    // One positional token makes 0 the last valid index. The call reports the assertion and still
    // returns, with an empty string.
    EXPECT_EQ(commandLine->GetPositional(1), u"");
    // This is the text of the asserted condition, so rewording that condition breaks the test.
    EXPECT_TRUE(asserts.Saw("index < PositionalArgs.size()"));
}

} // namespace
