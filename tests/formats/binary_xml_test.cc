/*
 * Checks the binary XML reader for both layouts with hand-made bytes and with documents from the
 * test encoder. The hand-made documents pin the tree, the result and the file error for sound,
 * broken and truncated input. Random trees are encoded, parsed and compared as dumps, and then cut
 * at each length after the signature. The remaining tests cover the nesting bound, the assertion
 * reports and the events a sink receives when a document breaks off.
 */
#include "formats/binary_xml.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "assert_reports.h"
#include "binary_xml_encoder.h"
#include "xml_test_support.h"

namespace {

using FormatsTest::BinaryXmlEncoder;
using FormatsTest::ParseBytes;
using FormatsTest::ParseEveryWay;

constexpr uint32_t kEndOfFile = 0x40002;

// Takes ints so that character literals and values above 127 can stand in one list without a
// narrowing error; zero bytes are kept as well.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string out = "BXML";
    for (const int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

TEST(BinaryXmlTest, Table) {
    struct Case {
        const char* Name;
        std::string Document;
        bool Ok;
        const char* Tree;
        uint32_t FileError = 0;
    };
    // The first row reads as follows: version 2, an ignored byte, id 5 with a name of 1 byte, 0
    // for the end of the attributes, 6 for wide text of 3 bytes, the text, and 0 for the end of
    // the children. A failed parse can still leave a tree, as the row that ends inside an element
    // shows. FileError stays 0 when the layout is broken before the data runs out, as with the
    // six-byte number.
    const Case cases[] = {
        {"new layout", Bytes({2, 0, 5, 1, 'a', 0, 6, 'x', ' ', 'y', 0}), true, "a{\"x y\"}"},
        {"old layout, id 0 names an element", Bytes({1, 0, 0, 1, 'a', 0, 1, 3, 'x', ' ', 'y'}), true,
         "a{\"x y\"}"},
        {"new layout, second reference is the id alone",
         Bytes({2, 0, 5, 1, 'a', 0, 0, 5, 0, 0, 0, 2, 'z', 0}), true, "a{\"\" a{\"\"} \"z\"}"},
        {"narrow text is ignored", Bytes({2, 0, 5, 1, 'a', 0, 7, 'x', ' ', 'y', 0}), true, "a{\"\"}"},
        {"repeated attribute keeps its first value",
         Bytes({2, 0, 5, 1, 'a', 7, 1, 'k', 2, '1', 7, 2, '2', 0, 0, 0}), true, "a[k=\"1\"]{\"\"}"},
        {"old layout, text count 1", Bytes({1, 0, 3, 1, 'r', 0, 1, 1, 't'}), true, "r{\"t\"}"},
        {"only the end marker: no root", Bytes({2, 0, 0}), true, "null"},
        {"trailing bytes are not read", Bytes({2, 0, 0, 'j', 'u', 'n', 'k'}), true, "null"},
        {"version 3", Bytes({3, 0, 0}), false, "null"},
        {"no version", Bytes({}), false, "null", kEndOfFile},
        {"ends inside an element", Bytes({2, 0, 5, 1, 'a', 0, 6, 'x'}), false, "a{\"x\"}", kEndOfFile},
        {"name count beyond the bound", Bytes({2, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), false, "{\"\"}"},
        {"value count beyond the data", Bytes({2, 0, 5, 1, 'a', 0, 0xFE, 0xFF, 0xFF, 0x0F, 'x'}), false,
         "a{\"x\"}", kEndOfFile},
        {"six-byte number", Bytes({2, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false, "null"},
        {"old layout, text count 0", Bytes({1, 0, 1, 1, 'a', 0, 0}), false, "a{\"\"}"},
        {"old layout, huge text count, truncated",
         Bytes({1, 0, 1, 1, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}), false, "a{\"\" {\"\"} \"\"}",
         kEndOfFile},
        {"old layout, attribute count without attributes", Bytes({1, 0, 1, 1, 'a', 200}), false,
         "a[=\"\"]{\"\"}", kEndOfFile},
        {"odd attribute length is read as even", Bytes({2, 0, 5, 1, 'a', 7, 1, 'k', 3, 'v', 0, 0, 0}), true,
         "a[k=\"v\"]{\"\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto result = ParseEveryWay(c.Document);
        EXPECT_EQ(result.Ok, c.Ok);
        EXPECT_EQ(result.Tree, c.Tree);
        EXPECT_EQ(result.FileError, c.FileError);
    }
}

// Random trees with names, attributes, and texts of any UTF-16 content.
std::unique_ptr<xml_node> RandomTree(std::mt19937& random, int depth) {
    static const char* const kNames[] = {"a", "item", "x:y", "long-name.with_digits9", ""};
    auto node = std::make_unique<xml_node>(kNames[random() % 5]);
    auto text = [&random] {
        Common::WString t(random() % 6, u'\0');
        for (auto& c : t) {
            const unsigned r = random() % 10;
            // Six in ten units are printable ASCII, two lie below 0x800 and two are arbitrary, so
            // the one-, two- and three-byte forms of the encoder all come up, with zero units and
            // lone surrogates among them.
            c = r < 6   ? static_cast<char16_t>(0x20 + random() % 0x5F)
                : r < 8 ? static_cast<char16_t>(random() % 0x800)
                        : static_cast<char16_t>(random() % 0x10000);
        }
        // Surrogates are encoded one by one by the test encoder and decoded back alike.
        return t;
    };
    const int attributes = static_cast<int>(random() % 4);
    // The index as last character keeps the names of one node distinct, so no attribute overwrites
    // another.
    for (int i = 0; i < attributes; ++i) node->attributes[kNames[random() % 5] + std::to_string(i)] = text();
    node->Text[0] = text();
    // Depth 0 allows no children, which ends the recursion.
    const int children = depth > 0 ? static_cast<int>(random() % 4) : 0;
    for (int i = 0; i < children; ++i) {
        // A node has one text more than it has children. After the insertion the last text is the
        // one behind the new child, and it is filled before the next child comes.
        node->InsertChild(node->Text.size(), RandomTree(random, depth - 1));
        node->Text.back() = text();
    }
    return node;
}

TEST(BinaryXmlTest, RandomTreesRoundTripInBothLayouts) {
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        const auto tree = RandomTree(random, 4);
        const std::string expected = FormatsTest::Dump(tree.get());
        for (const int version : {1, 2}) {
            SCOPED_TRACE(version);
            // Version 1 starts at id 0 to cover it as an ordinary name id. Version 2 has to start
            // at 1, since 0 ends its lists.
            const std::string document = BinaryXmlEncoder(version, version == 1 ? 0 : 1).Encode(*tree);
            const auto result = ParseEveryWay(document);
            ASSERT_TRUE(result.Ok);
            ASSERT_EQ(result.Tree, expected);
        }
    }
}

TEST(BinaryXmlTest, EveryPrefixFailsWithEndOfFile) {
    std::mt19937 random(9);
    for (int round = 0; round < 20; ++round) {
        const auto tree = RandomTree(random, 3);
        for (const int version : {1, 2}) {
            const std::string document = BinaryXmlEncoder(version).Encode(*tree);
            // The shortest prefix is the bare four-byte signature without a version; the longest
            // lacks only the last byte.
            for (size_t length = 4; length < document.size(); ++length) {
                const auto result = ParseBytes(document.substr(0, length));
                ASSERT_FALSE(result.Ok) << length;
                ASSERT_EQ(result.FileError, kEndOfFile) << length;
            }
            // The whole document must parse, or the failures above would say nothing about the
            // cut.
            ASSERT_TRUE(ParseBytes(document).Ok);
        }
    }
}

TEST(BinaryXmlTest, NestingIsBounded) {
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        auto deep = [version](size_t depth) {
            // Defines id 1 as "a", so each deeper element needs only the byte 1. In version 1 a
            // level adds no attributes, two texts, an empty first text and the child's id; version
            // 2 has no counts and needs one byte less.
            std::string out = Bytes({version, 0, 1, 1, 'a'});
            // Each level: no attributes, text 0 empty, one child; then the closing texts.
            for (size_t i = 1; i < depth; ++i)
                out += version == 1 ? std::string("\0\2\0\1", 4) : std::string("\0\0\1", 3);
            // The innermost element has no child: version 1 announces a single text, version 2
            // ends the child list at once. The explicit lengths are needed because these strings
            // contain zero bytes.
            out += version == 1 ? std::string("\0\1\0", 3) : std::string("\0\0\0", 3);
            for (size_t i = 1; i < depth; ++i)
                out += version == 1 ? std::string("\0", 1) : std::string("\0\0", 2);
            return out;
        };
        EXPECT_TRUE(ParseBytes(deep(kMaxXmlDepth)).Ok);
        EXPECT_FALSE(ParseBytes(deep(kMaxXmlDepth + 1)).Ok);
        EXPECT_FALSE(ParseBytes(deep(100000)).Ok);
    }
}

TEST(BinaryXmlTest, BreachesOfTheLayoutAndSinkMisuseAreReported) {
    struct Case {
        const char* Name;
        std::string Document;
        std::vector<std::string> Reports;
    };
    const Case cases[] = {
        {"well-formed", Bytes({2, 0, 5, 1, 'a', 7, 1, 'k', 2, 'v', 0, 0, 0}), {}},
        {"old layout, text count 0", Bytes({1, 0, 1, 1, 'a', 0, 0}), {"textCount"}},
        {"odd attribute length",
         Bytes({2, 0, 5, 1, 'a', 7, 1, 'k', 3, 'v', 0, 0, 0}),
         {"(textLength & 1) == 0"}},
        // A truncated document is no breach of the layout: the file error tells.
        {"truncated old layout", Bytes({1, 0, 1, 1, 'a', 0}), {}},
        {"truncated new layout", Bytes({2, 0, 5, 1, 'a', 0, 6, 'x'}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new capture for each row keeps the reports of one document out of the next. The
        // expected strings are the asserted conditions themselves, so rewording one in the library
        // means changing it here too.
        const FormatsTest::AssertCapture reports;
        ParseBytes(c.Document);
        EXPECT_EQ(reports.Conditions(), c.Reports);
    }

    const FormatsTest::AssertCapture reports;
    std::unique_ptr<xml_node> root;
    binary_reader sink(root);
    sink.StartDocument();
    // No element is open yet, so this call and the next are each reported and leave nothing in the
    // tree. The third report comes from EndDocument, because "a" was never closed.
    sink.Attribute("k", u"v");
    sink.Text(u"t");
    sink.StartElement("a");
    sink.EndDocument();
    EXPECT_EQ(reports.Conditions(),
              (std::vector<std::string>{"tagStack.size()", "tagStack.size()", "!tagStack.size()"}));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(FormatsTest::Dump(root.get()), "a{\"\"}");
}

TEST(BinaryXmlTest, SinkSeesBalancedEvents) {
    struct Counting : xml_reader_interface {
        void StartDocument() override { ++starts; }
        void EndDocument() override { ++ends; }
        void StartElement(const std::string&) override { ++depth; }
        void EndElement() override { --depth; }
        void NarrowText(const std::string& text) override { narrow += text; }
        int starts = 0, ends = 0, depth = 0;
        std::string narrow;
    } sink;
    // The signature is left out, since ReadBinaryXml starts at the version byte. Element 5 is "a"
    // with the narrow text "xyz" and one complete child that reuses id 5; the text due after that
    // child is missing. The letter is written as \x61 because a plain "a" would be taken into the
    // hex escape before it.
    FormatsTest::BytesFile file(std::string("\x02\x00\x05\x01\x61\x00\x07xyz\x05\x00\x00\x00", 14));
    EXPECT_FALSE(ReadBinaryXml(sink, file)); // ends inside the child list
    EXPECT_EQ(sink.starts, 1);
    EXPECT_EQ(sink.ends, 1);
    // The outer element has no end in the data, yet the sink must still get its EndElement.
    EXPECT_EQ(sink.depth, 0);
    EXPECT_EQ(sink.narrow, "xyz");
}

} // namespace
