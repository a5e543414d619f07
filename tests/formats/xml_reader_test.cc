/*
 * Feeds XML documents to the text reader and compares the outcome with results written by hand.
 * The reader tests run whole documents through ParseXml or a helper and compare the tree as a
 * one-line dump, or a failure by its line and column. The lexer tests step through xml_lexer
 * directly; its constructor already delivers the first token, so Next is called to move past it.
 * Further tests work at the limits on nesting, token size and name length, and vary how many bytes
 * the file hands over per read.
 */
#include <gtest/gtest.h>

#include "formats/xml_lexer.h"
#include "formats/xml_node.h"
#include "xml_test_support.h"

namespace {

using FormatsTest::BytesFile;
using FormatsTest::ParseEveryWay;

struct ReaderCase {
    const char* Name;
    std::string Document;
    const char* Tree;  // null: the parse fails
    uint32_t Line = 0; // checked for failures when not 0
    // Counted from 1, at the offending byte or at the start of the refused token: in
    // "<a>ab\xC0\x80</a>" the bad byte is at 6, in "<a>&nbsp;</a>" the reference starts at 4.
    uint32_t Column = 0;
};

// The string literal suffix is needed by the NUL case: built from a plain literal, the document
// would end at the NUL and the case would test an unclosed element instead.
TEST(XmlReaderTest, Table) {
    using namespace std::string_literals;
    // Folded whitespace becomes one space in front of what follows and vanishes next to the
    // element's own tags. In "<a>\n  <b/>\n  <c/>\n</a>" only the blanks between b and c survive,
    // giving "", " " and "". For columns, a TAB after "<a>" goes from 3 passed columns to 8 and a
    // second one to 16, so the next byte is at 17.
    const ReaderCase cases[] = {
        {"empty file", "", nullptr, 1, 1},
        {"mark and blanks only", "\xEF\xBB\xBF \n\t", nullptr},
        {"prolog leaves no trace", "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a SYSTEM \"x\">\n<a/>",
         "a{\"\"}"},
        {"byte-order mark", "\xEF\xBB\xBF<a>x</a>", "a{\"x\"}"},
        {"folded whitespace", "<a> x  y </a>", "a{\"x y\"}"},
        {"indentation between children", "<a>\n  <b/>\n  <c/>\n</a>", "a{\"\" b{\"\"} \" \" c{\"\"} \"\"}"},
        {"preserve, inherited", "<a xml:space=\"preserve\">\n <b xml:space=\"default\"> x\ty </b>\n</a>",
         "a[xml:space=\"preserve\"]{\"\\u000A \" b[xml:space=\"default\"]{\" x\\u0009y \"} \"\\u000A\"}"},
        {"after a preserving child the next whitespace is kept", "<a><b xml:space=\"preserve\"/>  <c/></a>",
         "a{\"\" b[xml:space=\"preserve\"]{\"\"} \"  \" c{\"\"} \"\"}"},
        {"CR LF kept under preserve", "<a xml:space='preserve'>\r\n</a>",
         "a[xml:space=\"preserve\"]{\"\\u000D\\u000A\"}"},
        {"repeated attribute", "<a k=\"1\" k=\"2\"/>", nullptr},
        {"same-named children stay", "<a><b/><b x=\"1\"/></a>", "a{\"\" b{\"\"} \"\" b[x=\"1\"]{\"\"} \"\"}"},
        {"end tag of another name", "<a>\n  <b>\n</a>", nullptr, 3, 1},
        {"end tag with attributes", "<a></a x=\"1\">", nullptr},
        {"end tag with blanks", "<a></a \n>", "a{\"\"}"},
        {"second root", "<a/><b/>", nullptr},
        {"text after the root", "<a/>text", nullptr},
        {"control byte after the root", "<a/>\x01", nullptr, 1, 5},
        {"comment, instruction and blanks after the root", "<a/><!-- c --> <?pi x?>\n", "a{\"\"}"},
        {"entities in content", "<a>a &amp; b &lt;&gt;&apos;&quot;</a>", "a{\"a & b <>'\\u0022\"}"},
        {"character references", "<a>&#65;&#x41;&#x4a;&#0;&#xD800;</a>", "a{\"AAJ\\u0000\\uD800\"}"},
        {"reference above the basic plane", "<a>&#128512;</a>", "a{\"\\uD83D\\uDE00\"}"},
        {"upper-case X", "<a>&#X41;</a>", nullptr, 1, 4},
        {"reference without digits", "<a>&#x;</a>", nullptr},
        {"reference beyond U+10FFFF", "<a>&#1114112;</a>", nullptr},
        {"very long reference", "<a>&#" + std::string(100, '0') + "65;</a>", nullptr},
        {"unknown entity", "<a>&nbsp;</a>", nullptr, 1, 4},
        {"CDATA with CR LF", "<a><![CDATA[x\r\ny]]></a>", "a{\"x\\u000Ay\"}"},
        {"CDATA keeps ]] not followed by >", "<a><![CDATA[]]]] ]>]]></a>", "a{\"]]]] ]>\"}"},
        {"pending space before CDATA", "<a>x <![CDATA[y]]></a>", "a{\"x y\"}"},
        {"attribute value folded", "<a v=\" a  b \"/>", "a[v=\"a b\"]{\"\"}"},
        {"attribute quotes", "<a v='x\"y' w = \"p'q\"/>", "a[v=\"x\\u0022y\" w=\"p'q\"]{\"\"}"},
        {"empty attribute value", "<a v=\"\"/>", "a[v=\"\"]{\"\"}"},
        {"attribute without quotes", "<a v=x/>", nullptr},
        {"attribute with <", "<a v=\"<\"/>", nullptr},
        {"C0 byte", "<a>ab\xC0\x80</a>", nullptr, 1, 6},
        {"F5 byte", "<a>\xF5\x80\x80\x80</a>", nullptr, 1, 4},
        {"lone continuation byte", "<a>x\x80</a>", nullptr, 1, 5},
        {"EF BF BF", "<a>xy\xEF\xBF\xBF</a>", nullptr, 1, 6},
        {"encoded surrogate", "<a>\xED\xA0\x80</a>", nullptr, 1, 4},
        {"valid UTF-8", "<a v=\"\xC3\xA4\">\xE2\x82\xAC\xF0\x9F\x98\x80</a>",
         "a[v=\"\\u00E4\"]{\"\\u20AC\\uD83D\\uDE00\"}"},
        {"TAB moves to the next multiple of 8", "\t<a>&bad;</a>", nullptr, 1, 12},
        {"TABs after column 0", "<a>\t\t&bad;</a>", nullptr, 1, 17},
        {"forbidden control byte", "<a>\n x\x01</a>", nullptr, 2, 3},
        {"NUL in content", "<a>x\0</a>"s, nullptr},
        {"unclosed comment", "<a><!-- x", nullptr},
        {"document ends after <", "<a><", nullptr},
        {"document ends after &", "<a>&", nullptr},
        {"internal subset", "<!DOCTYPE a [<!ENTITY x 'y'>]><a/>", nullptr, 1, 13},
        {"name starting with a digit", "<1a/>", nullptr},
        {"unclosed root", "<a><b></b>", nullptr},
        {"only text", "hello", nullptr},
        {"end tag first", "</a>", nullptr},
        {"slash without >", "<a / >", nullptr},
        {"mixed content in order", "<a>1<b>2</b>3<c/>4</a>", "a{\"1\" b{\"2\"} \"3\" c{\"\"} \"4\"}"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto result = ParseEveryWay(c.Document);
        EXPECT_EQ(result.Ok, c.Tree != nullptr);
        // Tree is null for a document that must fail and cannot be compared as a string then.
        if (c.Tree) {
            EXPECT_EQ(result.Tree, c.Tree);
        }
        // Failing cases without a line accept any position.
        if (!c.Tree && c.Line) {
            EXPECT_EQ(result.Line, c.Line);
            EXPECT_EQ(result.Column, c.Column);
        }
    }
}

TEST(XmlReaderTest, NodeAccessors) {
    const auto result =
        FormatsTest::ParseBytes("<a n=\"12abc\" m=\"abc\" w=\"&#x141;x\"><b i=\"1\"/><b i=\"2\"/></a>");
    ASSERT_TRUE(result.Ok);
    // ParseBytes hands back a dump, while the accessors need the nodes themselves, so the document
    // is parsed again here, with one more attribute.
    BytesFile file("<a n=\"12abc\" m=\"abc\" w=\"&#x141;x\" s=\" 7\"><b i=\"1\"/><b i=\"2\"/></a>");
    std::unique_ptr<xml_node> root;
    uint32_t line = 0, column = 0;
    ASSERT_TRUE(ParseXml(root, file, line, column));
    // The leading digits count and the rest is ignored. Text without digits gives 0, as the next
    // check shows; the default stands in for a missing attribute.
    EXPECT_EQ(root->GetIntAttribute("n", -1), 12);
    EXPECT_EQ(root->GetIntAttribute("m", -1), 0);
    // The blank in " 7" is already gone from the stored value, because whitespace at the start of
    // a value is folded away.
    EXPECT_EQ(root->GetIntAttribute("s", -1), 7);
    EXPECT_EQ(root->GetIntAttribute("missing", -1), -1);
    // Narrowing keeps the low byte of each character: U+0141 becomes 0x41.
    EXPECT_EQ(root->GetAttribute("w", "d"), "\x41x");
    EXPECT_EQ(root->GetAttribute("missing", "d"), "d");
    ASSERT_NE(root->FindChild("b"), nullptr);
    // Of several children with the same name the first is found. Names are compared with case, so
    // "B" finds nothing.
    EXPECT_EQ(root->FindChild("b")->GetIntAttribute("i", 0), 1);
    EXPECT_EQ(root->FindChild("B"), nullptr);

    xml_node node("n");
    node.InsertChild(node.Text.size(), std::make_unique<xml_node>("x"));
    node.Text = {u"0", u"1"};
    // Inserting at 0 puts y ahead of the existing text "0" and adds an empty text before it, which
    // keeps one more text than there are children.
    node.InsertChild(0, std::make_unique<xml_node>("y"));
    EXPECT_EQ(FormatsTest::Dump(&node), "n{\"\" y{\"\"} \"0\" x{\"\"} \"1\"}");
}

// When the document ends early, root still holds what was read so far, including the open element
// c. Callers must therefore go by the return value and not by whether root is set.
TEST(XmlReaderTest, FailureLeavesAPartialTreeAndReadsFromThePosition) {
    BytesFile file("<a><b>x</b><c>");
    std::unique_ptr<xml_node> root;
    uint32_t line = 0, column = 0;
    EXPECT_FALSE(ParseXml(root, file, line, column));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(FormatsTest::Dump(root.get()), "a{\"\" b{\"x\"} \"\" c{\"\"} \"\"}");
}

TEST(XmlReaderTest, ReadErrorFailsTheParse) {
    // A file that fails after some bytes: the lexer sees the end, the parse fails.
    class FailingFile : public i_file {
    public:
        // The first call delivers the bytes, the second sets the error. The count is cleared
        // first, so that every failing call reports no bytes, and an error already set is left as
        // it is.
        void Read(void* buffer, uint64_t size, uint64_t& read) override {
            read = 0;
            if (HasError()) return;
            if (m_sent) {
                SetLastError(Common::Error(TRACE_LOCATION, 0x40005));
                return;
            }
            const std::string part = "<a>x";
            // The flag is set even if the buffer is smaller than the text, and the remainder would
            // then be lost. The text is four bytes long, as many as the lexer takes when it looks
            // for the magic.
            read = std::min<uint64_t>(size, part.size());
            std::memcpy(buffer, part.data(), read);
            m_sent = true;
        }

    private:
        bool m_sent = false;
    } file;
    std::unique_ptr<xml_node> root;
    uint32_t line = 0, column = 0;
    EXPECT_FALSE(ParseXml(root, file, line, column));
    // The error must still be in the file after the parse, so that a caller can tell a failed read
    // from a malformed document.
    EXPECT_EQ(file.LastError().GetCode(), 0x40005u);
}

TEST(XmlLexerTest, Tokens) {
    BytesFile file("<a k='v'>a &amp; b<![CDATA[]]></a>");
    xml_lexer lexer(file);
    struct Expected {
        xml_lexer::Token Token;
        const char* Name;
        const char16_t* Text;
    };
    // Whitespace travels with the text after it: "a &amp; b" gives "a", " &" and " b". The closing
    // quote yields no token, and the empty CDATA section yields an empty text. End is listed twice
    // because Next must stay there.
    const Expected expected[] = {
        {xml_lexer::StartTag, "a", u""}, {xml_lexer::AttrName, "k", u""}, {xml_lexer::Equals, "", u""},
        {xml_lexer::Text, "", u"v"},     {xml_lexer::TagEnd, "", u""},    {xml_lexer::Text, "", u"a"},
        {xml_lexer::Text, "", u" &"},    {xml_lexer::Text, "", u" b"},    {xml_lexer::Text, "", u""},
        {xml_lexer::EndTag, "a", u""},   {xml_lexer::TagEnd, "", u""},    {xml_lexer::End, "", u""},
        {xml_lexer::End, "", u""},
    };
    for (const Expected& e : expected) {
        EXPECT_EQ(lexer.GetToken(), e.Token);
        EXPECT_EQ(lexer.GetName(), e.Name);
        EXPECT_EQ(lexer.GetText(), e.Text);
        lexer.Next();
    }
}

TEST(XmlLexerTest, RunsOfWordsComeInTokensOfAtMostOnePiece) {
    // Words with whitespace between them are one token up to kMaxPiece bytes of the document, in
    // content and in values alike; a longer run comes in several, each ending before a word.
    auto words = [](size_t bytes) {
        // The two kinds of word alternate: at size 0 a two-byte letter with two blanks is added,
        // at size 4 a "w" with one blank, at size 6 the letter again, and so on in rounds of six
        // bytes.
        std::string text;
        while (text.size() < bytes) text += text.size() % 3 ? "w " : "\xC3\xA4  ";
        // The cut may leave a blank at the end, which folding would drop, or the first half of the
        // two-byte letter, which would be invalid UTF-8. Either is replaced by a plain letter, so
        // the length stays exact.
        text.resize(bytes);
        if (text.back() == ' ') text.back() = 'x';
        if (static_cast<unsigned char>(text.back()) == 0xC3) text.back() = 'y';
        return text;
    };
    for (const bool inValue : {false, true}) {
        for (const size_t bytes :
             {xml_lexer::kMaxPiece, xml_lexer::kMaxPiece + 1, 3 * xml_lexer::kMaxPiece}) {
            SCOPED_TRACE(std::to_string(bytes) + (inValue ? " in a value" : " in content"));
            const std::string text = words(bytes);
            BytesFile file(inValue ? "<a v='" + text + "'/>" : "<a>" + text + "</a>", 5000);
            xml_lexer lexer(file);
            Common::WString joined;
            size_t tokens = 0;
            // The first Next passes over the start tag that the constructor delivered.
            for (lexer.Next(); lexer.GetToken() != xml_lexer::End; lexer.Next()) {
                ASSERT_NE(lexer.GetToken(), xml_lexer::Error);
                if (lexer.GetToken() != xml_lexer::Text) continue;
                ++tokens;
                EXPECT_LE(lexer.GetText().size(), xml_lexer::kMaxPiece);
                // Each token after the first starts with the one space of the whitespace before it.
                EXPECT_EQ(lexer.GetText()[0] == u' ', tokens > 1);
                joined += lexer.GetText();
            }
            // Three times the limit takes four tokens: pieces that end before a word do not fill
            // the limit completely, and what they leave over goes into one more.
            EXPECT_EQ(tokens, bytes == xml_lexer::kMaxPiece       ? 1u
                              : bytes == xml_lexer::kMaxPiece + 1 ? 2u
                                                                  : 4u);
            auto parsed = FormatsTest::ParseBytes(inValue ? "<a v='" + text + "'/>" : "<a>" + text + "</a>");
            EXPECT_EQ(parsed.Tree, inValue ? "a[v=" + FormatsTest::DumpText(joined) + "]{\"\"}"
                                           : "a{" + FormatsTest::DumpText(joined) + "}");
            // Whitespace at the border of two pieces must not be counted by both.
            EXPECT_EQ(joined.find(u"  "), Common::WString::npos);
        }
    }
}

// A binary document is read on from the same file after its magic, so the lexer must not read
// ahead. With three bytes per read the magic arrives in two parts, and the second request may ask
// for just one byte.
TEST(XmlLexerTest, MagicCostsExactlyFourBytes) {
    for (const size_t perRead : {size_t{1}, size_t{3}, SIZE_MAX}) {
        BytesFile file("BXML\x02\x00\x00 and more", perRead);
        xml_lexer lexer(file);
        EXPECT_EQ(lexer.GetToken(), xml_lexer::Magic);
        EXPECT_EQ(file.Position(), 4u);
    }
    BytesFile file("BXM");
    // Three bytes of the magic are not enough; they come out as ordinary text.
    EXPECT_EQ(xml_lexer(file).GetToken(), xml_lexer::Text);
}

TEST(XmlReaderTest, NestingIsBounded) {
    auto nested = [](size_t depth) {
        std::string document;
        for (size_t i = 0; i < depth; ++i) document += "<a>";
        for (size_t i = 0; i < depth; ++i) document += "</a>";
        return document;
    };
    EXPECT_TRUE(FormatsTest::ParseBytes(nested(kMaxXmlDepth)).Ok);
    EXPECT_FALSE(FormatsTest::ParseBytes(nested(kMaxXmlDepth + 1)).Ok);
    const auto deep = FormatsTest::ParseBytes(nested(100000));
    EXPECT_FALSE(deep.Ok);
    EXPECT_EQ(deep.Line, 1u);
    // The refused tag is the first one beyond the limit, and each tag before it takes three
    // columns. With a limit of 2 it would start at column 7.
    EXPECT_EQ(deep.Column, 3u * kMaxXmlDepth + 1);
    // Empty elements do not nest.
    std::string wide = "<a>";
    for (int i = 0; i < 100000; ++i) wide += "<b/>";
    EXPECT_TRUE(FormatsTest::ParseBytes(wide + "</a>").Ok);
}

TEST(XmlReaderTest, LongRunsArriveWhole) {
    // Runs longer than one token piece, with multi-byte characters across the piece borders.
    std::string text;
    Common::WString expected;
    for (int i = 0; i < 70000; ++i) {
        text += i % 3 ? "x" : "\xE2\x82\xAC";
        expected += i % 3 ? u'x' : u'\u20AC';
    }
    // The shift moves the three-byte characters against the piece borders, so that a border meets
    // them at different offsets.
    for (const size_t shift : {0, 1, 2}) {
        const std::string prefix(shift, 'p');
        const std::string document =
            "<a v=\"" + prefix + text + "\">" + prefix + text + "<![CDATA[" + prefix + text + "]]></a>";
        for (const size_t perRead : {size_t{1}, size_t{4096}, SIZE_MAX}) {
            BytesFile file(document, perRead);
            std::unique_ptr<xml_node> root;
            uint32_t line = 0, column = 0;
            ASSERT_TRUE(ParseXml(root, file, line, column));
            const Common::WString wprefix(shift, u'p');
            EXPECT_EQ(root->attributes["v"], wprefix + expected);
            // A CDATA section is no child of its own: its text is appended to the content before
            // it, in the same entry.
            EXPECT_EQ(root->Text[0], wprefix + expected + wprefix + expected);
        }
    }
    // A long run of blanks inside a value and after "=".
    const std::string blanks(200000, ' ');
    const auto result = FormatsTest::ParseBytes("<a v=" + blanks + "\"x" + blanks + "y\"/>");
    ASSERT_TRUE(result.Ok);
    EXPECT_EQ(result.Tree, "a[v=\"x y\"]{\"\"}");
    // A name beyond the length limit fails the parse; it is not cut short.
    EXPECT_FALSE(FormatsTest::ParseBytes("<" + std::string(5000, 'n') + "/>").Ok);
}

} // namespace
