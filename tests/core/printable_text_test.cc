/*
 * Checks that text received from a peer is made fit to show: PrintableText keeps well-formed
 * UTF-8, PrintableAscii keeps only printable ASCII, and both put a question mark in place of each
 * byte they refuse. Both also cut text at a bound and mark the cut with three dots. Tables fix the
 * exact results, and HoldsControl looks at PrintableText's output independently of them, also over
 * all pairs of bytes.
 */
#include "core/printable_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// A text, the bound in bytes passed with it, and the result. The three dots come on top of the
// bound, so abcde with a bound of 4 gives 7 characters.
struct Case {
    const char* name;
    std::string text;
    std::size_t most;
    std::string expected;
};

// Whether a text holds a byte that a terminal takes for a control: C0, DEL, or a C1 control
// written in UTF-8 (C2 80 to C2 9F); or a character that reorders or breaks its line.
bool HoldsControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for values below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    // A search by bytes is enough, since in UTF-8 the encoding of one character never begins in
    // the middle of another.
    for (const char* reorders : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067",
                                 "\u2068", "\u2069", "\u200E", "\u200F", "\u061C", "\u2028", "\u2029"})
        if (text.find(reorders) != std::string::npos) return true;
    return false;
}

TEST(PrintableTextTest, Utf8Table) {
    const std::size_t whole = Common::kWholePeerText;
    // Malformed input costs one question mark per byte, not per sequence: the overlong E0 80 AF
    // gives three. The bound never splits a character: ab and a two-byte letter make 4 bytes, so a
    // bound of 3 keeps just ab. Some literals are written in two pieces because a hex escape would
    // otherwise take in the hex digits that follow, and texts with a NUL need an explicit length.
    const Case cases[] = {
        {"plain", "dc1.kestrin.example", whole, "dc1.kestrin.example"},
        {"empty", "", whole, ""},
        {"CR that overwrites a line", "OK\rFAILED", whole, "OK?FAILED"},
        {"line end", "a\r\nb\n", whole, "a??b?"},
        {"BEL", "ring\a", whole, "ring?"},
        {"ESC of a terminal sequence", "\x1b[2Jclear", whole, "?[2Jclear"},
        {"tab and NUL", std::string("a\tb\0c", 5), whole, "a?b?c"},
        {"DEL", "a\x7f", whole, "a?"},
        {"C1 as a raw byte",
         "a\x9b"
         "31m",
         whole, "a?31m"},
        {"C1 in UTF-8 (NEL, CSI)",
         "a\xc2\x85"
         "b\xc2\x9b",
         whole, "a??b??"},
        {"first character past C1 kept",
         "\xc2\xa0"
         "nbsp",
         whole,
         "\xc2\xa0"
         "nbsp"},
        {"two-byte character", "p\xc3\xb6ss", whole, "p\xc3\xb6ss"},
        {"three-byte character", "\xe2\x82\xac", whole, "\xe2\x82\xac"},
        {"four-byte character", "\xf0\x9f\x98\x80", whole, "\xf0\x9f\x98\x80"},
        {"overlong slash", "\xc0\xaf", whole, "??"},
        {"overlong three-byte form", "\xe0\x80\xaf", whole, "???"},
        {"surrogate", "\xed\xa0\x80", whole, "???"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", whole, "????"},
        {"stray continuation byte", "a\x80z", whole, "a?z"},
        {"character cut at the end", "ab\xe2\x82", whole, "ab??"},
        {"lead byte followed by ASCII", "\xc3(", whole, "?("},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", whole, "?????"},
        // Characters that reorder a line or break it: each of their bytes shown as "?".
        {"right-to-left override", "evil\u202Etxt.exe", whole, "evil???txt.exe"},
        {"embeddings and overrides, first and last", "\u202A\u202E", whole, "??????"},
        {"isolates, first and last", "\u2066a\u2069", whole, "???a???"},
        {"left-to-right and right-to-left marks", "\u200Ea\u200F", whole, "???a???"},
        {"Arabic letter mark", "a\u061Cb", whole, "a??b"},
        {"line separator", "OK\u2028FAILED", whole, "OK???FAILED"},
        {"paragraph separator", "a\u2029b", whole, "a???b"},
        // Their neighbours are kept.
        {"zero width joiner and hyphen", "\u200D\u2010\u2027\u202F\u2065\u206A\u061B", whole,
         "\u200D\u2010\u2027\u202F\u2065\u206A\u061B"},
        {"bound: exactly the length", "abcd", 4, "abcd"},
        {"bound: one past", "abcde", 4, "abcd..."},
        {"bound: never inside a character", "ab\xc3\xb6", 3, "ab..."},
        {"bound: a character that fits", "ab\xc3\xb6", 4, "ab\xc3\xb6"},
        {"bound: zero", "a", 0, "..."},
    };
    for (const Case& c : cases) {
        const std::string shown = Common::PrintableText(c.text, c.most);
        EXPECT_EQ(shown, c.expected) << c.name;
        // Does not rely on the expected column, so a control character entered there by mistake
        // would still be caught.
        EXPECT_FALSE(HoldsControl(shown)) << c.name;
    }
}

TEST(PrintableTextTest, AsciiTable) {
    const std::size_t whole = Common::kWholePeerText;
    // Here every byte from 0x80 up is replaced, whether or not it belongs to valid UTF-8, so a
    // two-byte letter becomes two question marks.
    const Case cases[] = {
        {"plain", "HTTP/1.1 407 Proxy Authentication Required", whole,
         "HTTP/1.1 407 Proxy Authentication Required"},
        {"CR, BEL, ESC", "a\rb\ac\x1b", whole, "a?b?c?"},
        {"C1 bytes read as Latin-1", "\x85\x9b\x80\x9f", whole, "????"},
        {"every byte of UTF-8", "p\xc3\xb6ss", whole, "p??ss"},
        {"DEL and NUL", std::string("\x7f\0", 2), whole, "??"},
        {"bound: exactly the length", "abcd", 4, "abcd"},
        {"bound: one past", "abcde", 4, "abcd..."},
    };
    for (const Case& c : cases) {
        const std::string shown = Common::PrintableAscii(c.text, c.most);
        EXPECT_EQ(shown, c.expected) << c.name;
        for (const char b : shown) {
            const auto byte = static_cast<unsigned char>(b);
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << c.name;
        }
    }
}

// Every byte value, alone and after each lead byte: nothing shown is a control, and whatever is
// kept is well-formed UTF-8 (the text's own characters, in order).
TEST(PrintableTextTest, NoByteValueGetsThrough) {
    for (int lead = 0; lead < 256; ++lead) {
        for (int next = 0; next < 256; ++next) {
            // The braces build a string of exactly two characters, so a zero byte counts as
            // content like the others.
            const std::string text{static_cast<char>(lead), static_cast<char>(next)};
            const std::string shown = Common::PrintableText(text, Common::kWholePeerText);
            ASSERT_FALSE(HoldsControl(shown)) << lead << " " << next;
            // A second pass must change nothing. A malformed byte left by the first pass would
            // turn into a question mark now, so equality shows that the kept bytes are well
            // formed.
            ASSERT_EQ(Common::PrintableText(shown, Common::kWholePeerText), shown) << lead << " " << next;
        }
    }
}

TEST(PrintableTextTest, DefaultBoundIsTheErrorsBound) {
    // One character over the default bound, the smallest length that must be cut. The text of
    // exactly that length below must come back whole and without dots.
    const std::string longText(Common::kMostPeerTextShown + 1, 'x');
    EXPECT_EQ(Common::PrintableText(longText), std::string(Common::kMostPeerTextShown, 'x') + "...");
    EXPECT_EQ(Common::PrintableAscii(longText), std::string(Common::kMostPeerTextShown, 'x') + "...");
    const std::string atBound(Common::kMostPeerTextShown, 'x');
    EXPECT_EQ(Common::PrintableText(atBound), atBound);
    EXPECT_EQ(Common::PrintableAscii(atBound), atBound);
}

} // namespace
