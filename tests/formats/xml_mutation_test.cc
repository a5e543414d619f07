// A bounded mutation run of the text and binary XML readers: mutated documents must fail or
// parse, never crash, hang or run out of memory. Meant for the sanitizer build as much as for the
// plain one.
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>

#include "assert_reports.h"
#include "binary_xml_encoder.h"
#include "xml_test_support.h"

namespace {

TEST(XmlMutationTest, MutatedDocumentsNeverCrash) {
    std::vector<std::string> seeds = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r a=\"1\" b='&amp;x'>\n  <c>text &#65; &#x1F600;</c>\n"
        "  <d xml:space=\"preserve\"> <e/> </d><![CDATA[x]]y]]><!-- c --></r>\n",
        "\xEF\xBB\xBF<methodResponse><params><param><value><string>\xC3\xA4</string></value></param>"
        "</params></methodResponse>",
    };
    xml_node tree("root");
    tree.attributes["k"] = u"v";
    tree.Text[0] = u"head";
    tree.InsertChild(1, std::make_unique<xml_node>("child"));
    tree.children[0]->attributes["x"] = u"\u00e4";
    tree.Text[1] = u"tail";
    seeds.push_back(FormatsTest::BinaryXmlEncoder(1).Encode(tree));
    seeds.push_back(FormatsTest::BinaryXmlEncoder(2).Encode(tree));

    // Malformed binary input may trip the decoders' checks; anything else (an unbalanced tree
    // builder, a date or writer check) would be a fault of the readers.
    const FormatsTest::AssertCapture reports;
    std::mt19937 random(1234);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0;
    for (; runs < 20000 && std::chrono::steady_clock::now() < deadline; ++runs) {
        const std::string& seed = seeds[static_cast<size_t>(runs) % seeds.size()];
        const std::string document = FormatsTest::Mutate(seed, random);
        const auto result = FormatsTest::ParseBytes(document);
        ASSERT_GE(result.Line, 1u);
        // The same outcome however the file delivers its bytes.
        if (runs % 7 == 0) {
            ASSERT_EQ(FormatsTest::ParseBytes(document, 1), result) << runs;
        }
    }
    EXPECT_GT(runs, 1000);
    const std::set<std::string> expected = {"textCount", "(textLength & 1) == 0"};
    for (const std::string& condition : reports.Conditions())
        EXPECT_EQ(expected.count(condition), 1u) << condition;
}

} // namespace
