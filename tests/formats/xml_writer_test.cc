/*
 * Pins down the exact bytes the XML writer emits, what it answers to calls made out of order or to
 * a full output, and that ParseXml recovers what was written. Writers here run over an in-memory
 * StringOutput whose data is compared once the steps are done. The first tests use fixed tables
 * and short scripts, where layout, escaping and refusals are visible as literal strings. The last
 * one drops literals and checks writer and reader against each other on random texts.
 */
#include "formats/xml_writer.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "assert_reports.h"
#include "xml_test_support.h"

namespace {

using Common::WString;
using FormatsTest::StringOutput;

// The result is copied while the writer is still alive, so it holds just what the steps themselves
// caused to be written.
std::string Write(const std::function<void(xml_text_writer&)>& steps) {
    StringOutput output;
    auto writer = MakeXmlTextWriter(output);
    steps(*writer);
    return output.Data();
}

TEST(XmlWriterTest, ExactBytes) {
    struct Case {
        const char* Name;
        std::function<void(xml_text_writer&)> Steps;
        std::string Expected;
    };
    // The expected strings share one layout: a CR LF goes before a start tag, not after it, with
    // two spaces of indent per open ancestor, so documents begin with a line break and end without
    // one.
    const Case cases[] = {
        {"nested elements",
         [](xml_text_writer& w) {
             // StartDocument and EndDocument add no bytes here; the output starts with the same
             // line break as in the cases that omit them.
             w.StartDocument();
             w.StartElement("a");
             w.StartElement("b");
             w.StartElement("c");
             w.EndElement();
             w.EndElement();
             w.EndElement();
             w.EndDocument();
         },
         "\r\n<a>\r\n  <b>\r\n    <c/>\r\n  </b>\r\n</a>"},
        {"text inline",
         [](xml_text_writer& w) {
             w.StartElement("a");
             w.WriteText(u"x");
             w.EndElement();
         },
         "\r\n<a>x</a>"},
        {"empty child then text",
         [](xml_text_writer& w) {
             w.StartElement("a");
             w.StartElement("b");
             w.EndElement();
             // Text after a child suppresses the line break that would otherwise precede the
             // parent's end tag.
             w.WriteText(u"x");
             w.EndElement();
         },
         "\r\n<a>\r\n  <b/>x</a>"},
        {"attribute escaping",
         [](xml_text_writer& w) {
             w.StartElement("a");
             // The same characters go to both places because the rules differ: a double quote is
             // escaped only in the attribute, ">" only in the text, and an apostrophe in neither.
             w.WriteAttribute("v", u"\"&<>'");
             w.WriteText(u"\"&<>'");
             w.EndElement();
         },
         "\r\n<a v=\"&quot;&amp;&lt;>'\">\"&amp;&lt;>'</a>"},
        {"empty child with an attribute leaves no line break",
         [](xml_text_writer& w) {
             w.StartElement("p");
             w.StartElement("a");
             // The attribute is the only difference from the next case, where the parent's end tag
             // does get its own line.
             w.WriteAttribute("k", u"v");
             w.EndElement();
             w.EndElement();
         },
         "\r\n<p>\r\n  <a k=\"v\"/></p>"},
        {"empty child without attributes",
         [](xml_text_writer& w) {
             w.StartElement("p");
             w.StartElement("a");
             w.EndElement();
             w.EndElement();
         },
         "\r\n<p>\r\n  <a/>\r\n</p>"},
        {"stylesheet instruction",
         [](xml_text_writer& w) {
             EXPECT_TRUE(w.StartStylesheet());
             // Repeating the start or the end of the instruction succeeds without writing
             // anything, whereas text inside it is refused.
             EXPECT_TRUE(w.StartStylesheet());
             EXPECT_TRUE(w.WriteAttribute("href", u"s.xsl"));
             EXPECT_FALSE(w.WriteText(u"no"));
             EXPECT_TRUE(w.EndProcessingInstruction());
             EXPECT_TRUE(w.EndProcessingInstruction());
             w.StartElement("r");
             w.EndElement();
         },
         "<?xml-stylesheet href=\"s.xsl\"?>\r\n<r/>"},
        {"misuse is refused",
         [](xml_text_writer& w) {
             EXPECT_FALSE(w.EndElement());
             w.StartElement("a");
             // Text completes the start tag, so the attribute that follows has nowhere to go and
             // is refused without leaving a trace in the output.
             w.WriteText(u"t");
             EXPECT_FALSE(w.WriteAttribute("late", u"v"));
             EXPECT_TRUE(w.EndElement());
             EXPECT_FALSE(w.EndElement());
         },
         "\r\n<a>t</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Write(c.Steps), c.Expected);
    }
}

TEST(XmlWriterTest, EscapingTable) {
    struct Case {
        const char16_t* Text;
        bool Attribute;
        std::string Expected;
    };
    // A space becomes a reference at either end of the text or right after a literal space, so the
    // three in "a   b" come out as literal, reference, literal. A line feed in element text
    // selects a CDATA section, where it is written as CR LF. A carriage return, "]]>" or an
    // unpaired surrogate rules the section out, and the line feed becomes &#10; instead.
    // Attributes use references throughout. Unpaired surrogates are written as decimal numbers,
    // 0xD800 as &#55296;, while proper pairs become four-byte UTF-8.
    const Case cases[] = {
        {u" ", false, "&#32;"},
        {u"  ", false, "&#32;&#32;"},
        {u"a b", false, "a b"},
        {u"a   b", true, "a &#32; b"},
        {u" a ", true, "&#32;a&#32;"},
        {u"a\nb", false, "<![CDATA[a\r\nb]]>"},
        {u"a\nb", true, "a&#10;b"},
        {u"a\n\rb", false, "a&#10;&#13;b"},
        {u"a\n]]>", false, "a&#10;]]&gt;"},
        {u"\t\x01", true, "&#9;&#1;"},
        {u"<&\"'>", true, "&lt;&amp;&quot;'>"},
        {u"\u00e4\u20ac", true, "\xC3\xA4\xE2\x82\xAC"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {u"\U0001F600\nx", false, "<![CDATA[\xF0\x9F\x98\x80\r\nx]]>"},
        {u"\xD800x\xDC00", true, "&#55296;x&#56320;"},
        {u"\xD800\n", false, "&#55296;&#10;"},
        {u"\xFFFE\xFFFF", false, "&#65534;&#65535;"},
        {u"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(EscapeXmlText(c.Text, c.Attribute), c.Expected);
        // Starting from a non-empty string proves that this overload appends and keeps what was
        // there.
        std::string appended = "x";
        EscapeXmlText(appended, c.Text, c.Attribute);
        EXPECT_EQ(appended, "x" + c.Expected);
    }
}

TEST(XmlWriterTest, MisuseIsReported) {
    const FormatsTest::AssertCapture reports;
    StringOutput output;
    auto writer = MakeXmlTextWriter(output);
    EXPECT_FALSE(writer->EndElement());
    EXPECT_FALSE(writer->WriteAttribute("k", u"v"));
    writer->StartElement("a");
    EXPECT_TRUE(writer->WriteAttribute("k", u"v"));
    writer->EndElement();
    // One condition per refused call, in call order; the successful calls in between must add
    // none.
    EXPECT_EQ(reports.Conditions(), (std::vector<std::string>{"!Elements.empty()", "IsElementOpened()"}));
    EXPECT_EQ(output.Data(), "\r\n<a k=\"v\"/>");
}

TEST(XmlWriterTest, ElementPath) {
    StringOutput output;
    auto writer = MakeXmlTextWriter(output);
    EXPECT_EQ(writer->GetElementPath(), "");
    writer->StartElement("a");
    writer->StartElement("b");
    writer->StartElement("c");
    EXPECT_EQ(writer->GetElementPath(), "a/b/c");
    writer->EndElement();
    EXPECT_EQ(writer->GetElementPath(), "a/b");
}

TEST(XmlWriterTest, FullOutputStopsTheWriter) {
    // Eight bytes are enough for the first tag, since "\r\n<abc" takes six and its ">" waits for
    // the next call. The second element then has room only for ">" and "\r".
    StringOutput output(8);
    auto writer = MakeXmlTextWriter(output);
    EXPECT_TRUE(writer->StartElement("abc"));
    EXPECT_FALSE(writer->StartElement("def"));
    EXPECT_EQ(writer->GetError().GetCode(), 0x40004u);
    EXPECT_FALSE(writer->WriteText(u"x"));
    EXPECT_FALSE(writer->EndElement());
    EXPECT_EQ(output.Data(), "\r\n<abc>\r"); // the short write is where the output filled up
}

// Random texts, control and non-BMP characters, unpaired surrogates included, come back from the
// reader unchanged as element text and as attribute values.
TEST(XmlWriterTest, RandomTextsRoundTripThroughTheReader) {
    // The fixed seed and plain modulo arithmetic give the same texts on every run, so a failure
    // can be reproduced.
    std::mt19937 random(21);
    // The space is listed three times to make runs of spaces likelier, and "]" with ">" lets "]]>"
    // turn up.
    const char16_t specials[] = {u' ', u' ', u' ', u'\n', u'\r', u'\t',  u'<',   u'>',   u'&',   u'"',  u'\'',
                                 u']', 0,    1,    0x1F,  0x7F,  0xFFFE, 0xFFFF, 0xD800, 0xDFFF, 0xE000};
    for (int round = 0; round < 3000; ++round) {
        WString text;
        const size_t length = random() % 24;
        // The length is a lower bound, as a step may add two or three units: a target of 23 can
        // end at 25. Zero leaves the text empty, which must round-trip too.
        while (text.size() < length) {
            switch (random() % 5) {
            case 0: text.push_back(specials[random() % std::size(specials)]); break;
            case 1: text.push_back(static_cast<char16_t>(0x20 + random() % 0x5F)); break;
            case 2: text.push_back(static_cast<char16_t>(random() % 0xD800)); break;
            case 3: {
                const uint32_t c = 0x10000 + random() % 0x100000;
                // The shift binds tighter than the "|". For c = 0x1F600 the high half is 0xD800 |
                // 0x3D = 0xD83D and the low half 0xDC00 | 0x200 = 0xDE00.
                text.push_back(static_cast<char16_t>(0xD800 | (c - 0x10000) >> 10));
                text.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
                break;
            }
            // A line feed between letters steers element text towards the CDATA form.
            default: text += u"a\nb"; break;
            }
        }
        StringOutput output;
        {
            auto writer = MakeXmlTextWriter(output);
            writer->StartElement("r");
            writer->WriteAttribute("v", text);
            writer->WriteText(text);
            writer->EndElement();
        }
        FormatsTest::BytesFile file(output.Data());
        std::unique_ptr<xml_node> root;
        uint32_t line = 0, column = 0;
        ASSERT_TRUE(ParseXml(root, file, line, column)) << output.Data();
        ASSERT_EQ(FormatsTest::DumpText(root->attributes["v"]), FormatsTest::DumpText(text)) << output.Data();
        // With no child elements the whole text is in the first entry, however many pieces the
        // reader's tokens came in. Comparing dumps keeps control characters and lone surrogates
        // readable in a failure message.
        ASSERT_EQ(FormatsTest::DumpText(root->Text[0]), FormatsTest::DumpText(text)) << output.Data();
    }
}

} // namespace
