// The text reader against the frozen copy of its earlier self: for every document the same answer,
// tree (the partial tree of a failure included), line, column and read error, whether the file
// hands over the whole document at once or 1 to 8 bytes per read.
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "xml_reference_reader.h"
#include "xml_test_support.h"

namespace {

using FormatsTest::ParseBytes;
using FormatsTest::ParseResult;

std::string Describe(const ParseResult& r) {
    return (r.Ok ? "ok " : "failed ") + std::to_string(r.Line) + ":" + std::to_string(r.Column) + " error " +
           std::to_string(r.FileError) + " " + r.Tree;
}

// Compares the two readers on one document read whole and with the given read sizes; answers
// false (after reporting) at the first difference. `first`, when given, receives the reader's
// result with the first read size.
bool SameAsReference(const std::string& document, const std::vector<size_t>& readSizes,
                     ParseResult* first = nullptr) {
    for (const size_t perRead : readSizes) {
        const ParseResult expected = ParseBytes(document, perRead, FormatsTest::Reference::ParseXml);
        const ParseResult actual = ParseBytes(document, perRead);
        if (first != nullptr && perRead == readSizes.front()) *first = actual;
        if (actual != expected) {
            ADD_FAILURE() << "document " << ::testing::PrintToString(document) << "\nread size " << perRead
                          << "\nexpected " << Describe(expected) << "\nactual   " << Describe(actual);
            return false;
        }
    }
    return true;
}

const std::vector<size_t> kEveryReadSize = {SIZE_MAX, 1, 2, 3, 4, 5, 6, 7, 8};

// Documents that together pass through every construct, every whitespace rule and every kind of
// error of the text reader.
std::vector<std::string> TableDocuments() {
    using namespace std::string_literals;
    return {
        // Whitespace runs: folded, dropped at the edges, kept under preserve, inherited.
        "<a>x</a>",
        "<a> x  y </a>",
        "<a>\n\tone two\r\n  three\t\tfour   </a>",
        "<a>word  \t\r\n  word\n</a>",
        "<a>\n  <b/>\n  <c/>\n</a>",
        "<a>1<b>2</b>3<c/>4</a>",
        "<a> x <b> y </b> z </a>",
        "<a xml:space=\"preserve\">\n one  two \t<b> x  y </b>  three\r\n</a>",
        "<a xml:space=\"preserve\"><b xml:space=\"default\"> x\ty </b> z  w </a>",
        "<a><b xml:space=\"preserve\"/>  <c/></a>",
        "<a><b xml:space=\"preserve\"/>x  y</a>",
        "<a><b xml:space=\"preserve\"/>  x  y  <c/></a>",
        "<a><b xml:space=\"preserve\">p  q</b>  x  y  </a>",
        "<a><b xml:space=\"preserve\">p</b>x  y<c/>  z</a>",
        "<a><b xml:space='preserve'> </b>&amp;  x</a>",
        "<a xml:space=\"preserve\">x<![CDATA[ y ]]> z</a>",
        "<a xml:space=\"Preserve\"> x  y </a>",
        "<a>" + std::string(100, ' ') + "x" + std::string(100, '\n') + "y" + std::string(100, '\t') + "</a>",
        // Entities and character references, between words and inside them.
        "<a>a &amp; b &lt;&gt;&apos;&quot;</a>",
        "<a>x&amp;y z&lt; &gt;w</a>",
        "<a>&#65;&#x41;&#x4a;&#0;&#xD800;&#128512; &#x10FFFF;</a>",
        "<a>one two&#32;three  &#9; four</a>",
        "<a>&#X41;</a>",
        "<a>x y &#x;</a>",
        "<a>x y &#1114112;</a>",
        "<a>x y &#" + std::string(100, '0') + "65;</a>",
        "<a>x y &nbsp;</a>",
        "<a>x y &amp</a>",
        "<a>x y &",
        // CDATA sections.
        "<a><![CDATA[x\r\ny]]></a>",
        "<a><![CDATA[]]]] ]>]]></a>",
        "<a>x <![CDATA[y]]> z</a>",
        "<a>x  <![CDATA[ \t y \n ]]>  z</a>",
        "<a><![CDATA[a \xC3\xA4 \xC0 b]]></a>",
        "<a><![CDATA[x\x01]]></a>",
        "<a><![CDATA[never closed",
        "<a><![CDATA[x]]",
        "<a><![CDATX[x]]></a>",
        // Comments, instructions and declarations, before, inside and after the root.
        "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a SYSTEM \"x\">\n<a/>",
        "<a>x <!-- c --> y<?pi z?>w</a>",
        "<a>x<!-- - -- --->y</a>",
        "<a/><!-- c --> <?pi x?>\n",
        "<a><!-- x",
        "<a><!-- x\x01 --></a>",
        "<a><? x",
        "<a><?x\x02?></a>",
        "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>",
        "<!DOCTYPE a",
        "<!DOCTYPE\x01",
        "<!DOCTYPEa><a/>",
        "<!-x-><a/>",
        // Non-ASCII text, valid and not, in text, values and between words.
        "<a v=\"\xC3\xA4 \xE2\x82\xAC\">\xE2\x82\xAC\xF0\x9F\x98\x80 caf\xC3\xA9 \xE2\x84\x96"
        "1</a>",
        "<a>ab cd\xC0\x80</a>",
        "<a>one two \xF5\x80\x80\x80 three</a>",
        "<a>one\x80 two</a>",
        "<a>one two xy\xEF\xBF\xBF</a>",
        "<a>x \xED\xA0\x80</a>",
        "<a>x \xE2\x82</a>",
        "<a>x y\xF0\x9F\x98</a>",
        "<a v=\"ok  x\xC3\">y</a>",
        "<a v='x \xFF'/>",
        // Control bytes and NUL.
        "<a>\n x\x01</a>",
        "<a>x y\x01 z</a>",
        "<a>x y \x01</a>",
        "<a>x\0</a>"s,
        "<a>x \0 y</a>"s,
        "<a/>\x01",
        "\t<a>&bad;</a>",
        "<a>\t\t&bad;</a>",
        // Tags and attributes.
        "<a k=\"1\" k=\"2\"/>",
        "<a v=\" a  b \" w = 'p  &amp;  q' x='' y=\"&#65; \t\n z\"/>",
        "<a v='x\"y' w = \"p'q\"/>",
        "<a v=x/>",
        "<a v=\"<\"/>",
        "<a v=\"x",
        "<a v",
        "<a v=",
        "<a / >",
        "<a/ >",
        "<a\n  b='1'\n  c='2'>x</a>",
        "<a:b c:d=\"1\" _e.f-g=\"2\"></a:b>",
        "<a><b></a>",
        "<a>\n  <b>\n</a>",
        "<a></a x=\"1\">",
        "<a></a \n>",
        "<a></ a>",
        "<a></a",
        "<1a/>",
        "<a/><b/>",
        "<a/>text",
        "<a/> text more",
        "hello world",
        "</a>",
        "<a><",
        "<a>< b/></a>",
        "<a><b",
        "<" + std::string(4096, 'n') + "/>",
        "<" + std::string(4097, 'n') + "/>",
        "<a>x</" + std::string(4097, 'a') + "></a>",
        // The start of a document.
        "",
        "\xEF\xBB\xBF",
        "\xEF\xBB\xBF \n\t",
        "\xEF\xBB\xBF<a>x</a>",
        "\xEF\xBB<a/>",
        "BXM",
        "BXML",
        " <a/>",
    };
}

// Long runs across the reader's 32 KiB chunks and its 64 KiB piece limit, with multi-byte
// characters and bad bytes near the borders.
std::vector<std::string> LongDocuments() {
    std::vector<std::string> documents;
    std::string words;
    for (int i = 0; words.size() < 140000; ++i) words += i % 5 ? "word " : "\xE2\x82\xAC\xC3\xA4 ";
    std::string solid;
    for (int i = 0; solid.size() < 140000; ++i) solid += i % 3 ? "x" : "\xE2\x82\xAC";
    for (const size_t shift : {0, 1, 2, 3}) {
        const std::string prefix(shift, 'p');
        documents.push_back("<a v=\"" + prefix + words + "\">" + prefix + words + "</a>");
        documents.push_back("<a>" + prefix + solid + " " + words + "<![CDATA[" + prefix + solid + "]]></a>");
        documents.push_back("<a xml:space=\"preserve\">" + prefix + words + "</a>");
        for (const size_t at : {size_t{32760}, size_t{65530}, size_t{65536}, size_t{65540}}) {
            std::string bad = words;
            bad[at + shift] = '\x80';
            documents.push_back("<a>" + bad + "</a>");
            bad[at + shift] = '\x01';
            documents.push_back("<a>" + bad + "</a>");
        }
    }
    documents.push_back("<a>x" + std::string(200000, ' ') + "y" + std::string(70000, '\n') + "</a>");
    documents.push_back("<a xml:space='preserve'>x" + std::string(200000, ' ') + "y</a>");
    documents.push_back("<a v=" + std::string(70000, ' ') + "\"x" + std::string(70000, '\t') + "y\"/>");
    return documents;
}

// One word longer than a piece, of characters of one UTF-8 width (1 to 4 bytes), shifted so that
// the piece limit falls on every byte of a character, in content, under preserve, in a CDATA
// section and in an attribute value; and runs of exactly a piece's size (words, or one word)
// ended by each thing that can follow them.
std::vector<std::string> PieceBorderDocuments() {
    std::vector<std::string> documents;
    for (const std::string character : {"x", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        std::string word;
        while (word.size() < 70000) word += character;
        for (const size_t shift : {0, 1, 2, 3}) {
            const std::string text = std::string(shift, 'p') + word;
            documents.push_back("<a>" + text + "</a>");
            documents.push_back("<a xml:space=\"preserve\">" + text + "</a>");
            documents.push_back("<a><![CDATA[" + text + "]]></a>");
            documents.push_back("<a v=\"" + text + "\"/>");
        }
    }
    std::string words;
    while (words.size() < 65536) words += "word ";
    words.resize(65536);
    const std::string solid(65536, 'w');
    for (const std::string after :
         {"", "<b/>", "</a>", "&amp;", " </a>", "\n</a>", "w</a>", "\xC3\xA4</a>"}) {
        for (const std::string& run : {words, words.substr(0, 65535) + " ", solid}) {
            documents.push_back("<a>" + run + after);
            documents.push_back("<a v='" + run + (after.empty() ? "" : after + "'/>"));
        }
    }
    return documents;
}

TEST(XmlDifferentialTest, TableReadWholeAndInPieces) {
    for (const std::string& document : TableDocuments()) {
        SCOPED_TRACE(::testing::PrintToString(document));
        SameAsReference(document, kEveryReadSize);
    }
}

TEST(XmlDifferentialTest, EveryPrefixOfTheTable) {
    // A document cut anywhere: the end of the data inside every construct.
    for (const std::string& document : TableDocuments()) {
        for (size_t length = 0; length < document.size() && length < 200; ++length)
            if (!SameAsReference(document.substr(0, length), {SIZE_MAX, 1 + length % 8})) break;
    }
}

TEST(XmlDifferentialTest, LongRuns) {
    size_t i = 0;
    for (const std::string& document : LongDocuments())
        SameAsReference(document, {SIZE_MAX, 1 + i++ % 8, 4096});
}

TEST(XmlDifferentialTest, PieceBorders) {
    size_t i = 0;
    for (const std::string& document : PieceBorderDocuments())
        SameAsReference(document, {SIZE_MAX, 1 + i++ % 8, 32767});
}

// A random document made of the reader's constructs, well-formed or nearly so.
class DocumentMaker {
public:
    explicit DocumentMaker(uint32_t seed) : m_random(seed) {}

    std::string Make() {
        std::string out;
        if (Chance(4)) out += "\xEF\xBB\xBF";
        if (Chance(3)) out += "<?xml version=\"1.0\"?>\n";
        if (Chance(6)) out += "<!DOCTYPE r SYSTEM \"x\">";
        if (Chance(3)) out += Blanks();
        Element(out, 0);
        if (Chance(3)) out += Blanks();
        if (Chance(6)) out += "<!-- after -->";
        return Chance(3) ? FormatsTest::Mutate(out, m_random) : out;
    }

    std::mt19937& Random() { return m_random; }

private:
    bool Chance(uint32_t oneIn) { return m_random() % oneIn == 0; }

    template <size_t N>
    const std::string& Pick(const std::string (&choices)[N]) {
        return choices[m_random() % N];
    }

    std::string Blanks() {
        static const std::string kBlanks[] = {" ", "  ", "\t", "\n", "\r\n", " \n\t ", "\n    ", "\r"};
        return Pick(kBlanks);
    }

    std::string Word() {
        static const std::string kWords[] = {"x",
                                             "word",
                                             "caf\xC3\xA9",
                                             "\xE2\x82\xAC"
                                             "5",
                                             "\xF0\x9F\x98\x80",
                                             "a.b-c",
                                             "]]",
                                             "?>",
                                             "-->",
                                             "\"q'",
                                             "1=2",
                                             "/>"};
        static const std::string kBad[] = {"\xC0\x80", "\x80", "\xEF\xBF\xBF", "\xED\xA0\x80",
                                           "\xE2\x82", "\x01", "\x7F",         std::string(1, '\0')};
        return Chance(40) ? Pick(kBad) : Pick(kWords);
    }

    std::string Reference() {
        static const std::string kReferences[] = {"&amp;", "&lt;",      "&gt;",   "&apos;",     "&quot;",
                                                  "&#65;", "&#x1F600;", "&#0;",   "&#xd800;",   "&#32;",
                                                  "&#9;",  "&nbsp;",    "&#X41;", "&#1114112;", "&"};
        return Pick(kReferences);
    }

    // Text of words, blanks and references.
    std::string Text(bool inValue) {
        std::string out;
        const uint32_t pieces = m_random() % 8;
        for (uint32_t i = 0; i < pieces; ++i) {
            switch (m_random() % 6) {
            case 0:
            case 1: out += Blanks(); break;
            case 2: out += Reference(); break;
            default: out += Word(); break;
            }
        }
        if (inValue) {
            for (char& c : out)
                if (c == '<') c = '(';
        }
        return out;
    }

    std::string Name() {
        static const std::string kNames[] = {"a", "b", "item", "x:y", "_n.1-2", "server"};
        return Pick(kNames);
    }

    void Element(std::string& out, int depth) {
        const std::string name = Name();
        out += "<" + name;
        const uint32_t attributes = m_random() % 4;
        for (uint32_t i = 0; i < attributes; ++i) {
            out += Chance(2) ? " " : Blanks();
            if (Chance(5)) {
                out += Chance(2) ? "xml:space=\"preserve\"" : "xml:space='default'";
                continue;
            }
            const char quote = Chance(2) ? '"' : '\'';
            out += Name() + (Chance(4) ? " = " : "=") + quote + Text(true) + quote;
        }
        if (Chance(4)) {
            out += Chance(4) ? " />" : "/>";
            return;
        }
        out += ">";
        const uint32_t items = m_random() % (depth < 4 ? 7 : 3);
        for (uint32_t i = 0; i < items; ++i) {
            switch (m_random() % 8) {
            case 0:
                if (depth < 6) Element(out, depth + 1);
                break;
            case 1: out += "<![CDATA[" + Text(false) + (Chance(3) ? "]" : "") + "]]>"; break;
            case 2: out += Chance(2) ? "<!-- " + Word() + " -->" : "<?pi " + Word() + "?>"; break;
            default: out += Text(false); break;
            }
        }
        out += "</" + (Chance(30) ? Name() : name) + (Chance(6) ? Blanks() : "") + ">";
    }

    std::mt19937 m_random;
};

TEST(XmlDifferentialTest, RandomAndMutatedDocuments) {
    // A fixed number of documents from a fixed seed: the same documents in every run, however
    // fast the machine is.
    constexpr int kRuns = 3000;
    DocumentMaker maker(20261215);
    int runs = 0;
    int parsed = 0;
    for (; runs < kRuns; ++runs) {
        const std::string document = maker.Make();
        ParseResult whole;
        if (!SameAsReference(document, {SIZE_MAX, 1 + static_cast<size_t>(runs) % 8}, &whole)) break;
        parsed += whole.Ok ? 1 : 0;
    }
    // Both kinds of outcome are well represented.
    EXPECT_GT(parsed, runs / 10);
    EXPECT_LT(parsed, runs - runs / 10);
}

} // namespace
