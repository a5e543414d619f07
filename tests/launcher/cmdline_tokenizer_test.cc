/*
 * Checks how a command line is split into tokens under mode 0 and mode 1, and when splitting
 * fails. Case texts are written with letters in place of quotes and backslashes. Expand turns them
 * into real text, Tokens walks the tokenizer to its end, and Expanded puts the expected tokens
 * through the same conversion, so both sides compare as UTF-8. A table covers good input; separate
 * tests cover unterminated input and an embedded NUL.
 */
#include "launcher/cmdline_tokenizer.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text_conversion.h"

namespace {

using Common::WString;

// Q stands for a double quote, A for a single quote and S for a backslash in the case texts.
WString Expand(const std::string& text) {
    // A capital Q, A or S is always replaced, so a case text cannot hold these letters themselves:
    // aSQb becomes a, backslash, double quote, b.
    std::string out;
    for (char c : text) {
        if (c == 'Q')
            out += '"';
        else if (c == 'A')
            out += '\'';
        else if (c == 'S')
            out += '\\';
        else
            out += c;
    }
    return Common::Utf8ToUnicode(out);
}

std::vector<std::string> Tokens(const std::string& text, uint32_t mode) {
    std::vector<std::string> tokens;
    // Walks to the end, so an error in a later token also reaches the caller; in "a Qb c" the
    // token a is complete before the open quote.
    for (auto it = Common::TokenizeCommandLine(Expand(text), mode); it->HasToken(); it->Next())
        tokens.push_back(Common::UnicodeToUtf8(it->GetToken()));
    return tokens;
}

std::vector<std::string> Expanded(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (const std::string& token : tokens) out.push_back(Common::UnicodeToUtf8(Expand(token)));
    return out;
}

struct TokenCase {
    const char* text;
    uint32_t mode;
    std::vector<std::string> tokens; // in the Q/A/S notation
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its text and mode
// instead of dumping the struct's bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << '"' << c.text << "\" mode " << c.mode; }

class TokenizeCommandLineTable : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeCommandLineTable, GivesTheTokens) {
    const TokenCase& c = GetParam();
    EXPECT_EQ(Tokens(c.text, c.mode), Expanded(c.tokens)) << c.text << " mode " << c.mode;
}

// In mode 0 backslashes count only before a double quote: aSSSSQbQ has four, which give two, and
// the quote opens a quoted part; aSSSQb has three, which give one and a literal quote. In mode 1
// the place matters: Sa gives a, but QSaQ keeps its backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeCommandLineTable,
    testing::Values(
        // Mode 0: the system's rules.
        TokenCase{"a b", 0, {"a", "b"}}, TokenCase{"Qa bQ c", 0, {"a b", "c"}},
        TokenCase{"aQb cQd", 0, {"ab cd"}}, TokenCase{"aSSQb cQ", 0, {"aSb c"}},
        TokenCase{"aSQb", 0, {"aQb"}}, TokenCase{"aSb", 0, {"aSb"}}, TokenCase{"QaQQbQ", 0, {"aQb"}},
        TokenCase{"QQ", 0, {""}}, TokenCase{" \t a \t b\t ", 0, {"a", "b"}}, TokenCase{" \t ", 0, {}},
        TokenCase{"", 0, {}}, TokenCase{"Aa bA", 0, {"Aa", "bA"}}, TokenCase{"aSSSQb", 0, {"aSQb"}},
        TokenCase{"aSSSSQbQ", 0, {"aSSb"}}, TokenCase{"SSa SQ", 0, {"SSa", "Q"}}, TokenCase{"aS", 0, {"aS"}},
        TokenCase{"QAQ", 0, {"A"}}, TokenCase{"QQ QQ", 0, {"", ""}}, TokenCase{"Qa\tbQ", 0, {"a\tb"}},
        // Mode 1: single quotes and backslash escapes as well.
        TokenCase{"Aa bA", 1, {"a b"}}, TokenCase{"Sa", 1, {"a"}}, TokenCase{"aS b", 1, {"a b"}},
        TokenCase{"ASaA", 1, {"Sa"}}, TokenCase{"AQA", 1, {"Q"}}, TokenCase{"QAQ", 1, {"A"}},
        TokenCase{"QSaQ", 1, {"Sa"}}, TokenCase{"QSSQ", 1, {"S"}}, TokenCase{"QSQQ", 1, {"Q"}},
        TokenCase{"SSa", 1, {"Sa"}}, TokenCase{"aSQb", 1, {"aQb"}}, TokenCase{"AA", 1, {""}}));

TEST(TokenizeCommandLine, UnterminatedInputFailsWithCode10InBothModes) {
    // In QaQQb the doubled quote is a literal one inside the quoted part, which is therefore still
    // open at the end.
    for (const char* text : {"Qabc", "a Qb c", "QaQQb"}) {
        for (uint32_t mode : {0u, 1u}) {
            try {
                Tokens(text, mode);
                ADD_FAILURE() << text << " mode " << mode << " did not fail";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), 10u) << text;
                EXPECT_EQ(error.GetText(), u"Failed to parse command line.");
            }
        }
    }
    // A quote opened by a single quote is only special in mode 1.
    EXPECT_THROW(Tokens("Aabc", 1), Common::Error);
    EXPECT_EQ(Tokens("Aabc", 0), Expanded({"Aabc"}));
}

TEST(TokenizeCommandLine, TextEndingInsideAnEscapeFailsInModeOneOnly) {
    try {
        Tokens("a bS", 1);
        ADD_FAILURE() << "no failure";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 10u);
    }
    EXPECT_EQ(Tokens("a bS", 0), Expanded({"a", "bS"}));
}

TEST(TokenizeCommandLine, TextEndsAtItsFirstNul) {
    WString text = u"a b";
    // The NUL is appended separately because a literal containing it would be cut there when
    // converted to a string.
    text.push_back(0);
    text += u" c";
    std::vector<WString> tokens;
    for (auto it = Common::TokenizeCommandLine(text, 0); it->HasToken(); it->Next())
        tokens.push_back(it->GetToken());
    EXPECT_EQ(tokens, (std::vector<WString>{u"a", u"b"}));
}

} // namespace
