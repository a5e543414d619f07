// Helpers of the XML tests: parsing a byte string through files of different read sizes, and a
// canonical dump of a tree for comparisons.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>

#include "formats/xml_node.h"
#include "test_files.h"

namespace FormatsTest {

inline std::string DumpText(const Common::WString& text) {
    std::string out = "\"";
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out + "\"";
}

// name[attr=value ...]{text0 child text1 ...}
inline std::string Dump(const xml_node* node) {
    if (!node) return "null";
    std::string out = node->Name;
    if (!node->attributes.empty()) {
        out += "[";
        for (const auto& [name, value] : node->attributes) out += name + "=" + DumpText(value) + " ";
        out.back() = ']';
    }
    out += "{";
    for (size_t i = 0; i < node->Text.size(); ++i) {
        out += DumpText(node->Text[i]);
        if (i < node->children.size()) {
            EXPECT_EQ(node->children[i]->parent, node);
            out += " " + Dump(node->children[i].get()) + " ";
        }
    }
    EXPECT_EQ(node->Text.size(), node->children.size() + 1);
    return out + "}";
}

struct ParseResult {
    bool Ok = false;
    uint32_t Line = 0;
    uint32_t Column = 0;
    std::string Tree; // Dump of the root
    uint32_t FileError = 0;

    bool operator==(const ParseResult&) const = default;
};

// The reader under test, or another with its signature (the differential test's reference).
using XmlParser = bool (*)(std::unique_ptr<xml_node>&, i_file&, uint32_t&, uint32_t&);

inline ParseResult ParseBytes(const std::string& document, size_t maxPerRead = SIZE_MAX,
                              XmlParser parser = ParseXml) {
    BytesFile file(document, maxPerRead);
    std::unique_ptr<xml_node> root = std::make_unique<xml_node>("stale");
    ParseResult result;
    result.Ok = parser(root, file, result.Line, result.Column);
    result.Tree = Dump(root.get());
    result.FileError = file.LastError().GetCode();
    return result;
}

// Parses with unlimited reads, one byte per read and seven bytes per read; all must agree.
inline ParseResult ParseEveryWay(const std::string& document) {
    const ParseResult whole = ParseBytes(document);
    const ParseResult single = ParseBytes(document, 1);
    const ParseResult seven = ParseBytes(document, 7);
    EXPECT_EQ(single.Ok, whole.Ok);
    EXPECT_EQ(single.Tree, whole.Tree);
    EXPECT_EQ(single.Line, whole.Line);
    EXPECT_EQ(single.Column, whole.Column);
    EXPECT_EQ(seven.Tree, whole.Tree);
    EXPECT_EQ(seven.Ok, whole.Ok);
    return whole;
}

// One to four random edits of a document: a byte changed, bytes erased, a piece of markup or an
// invalid byte inserted, the document cut, or a piece of itself inserted elsewhere.
inline std::string Mutate(std::string document, std::mt19937& random) {
    static const std::string kPieces[] = {
        "<",    ">",   "</", "/>", "&", "&#", ";",    "\"",       "'",    "=",    "<![CDATA[",         "]]>",
        "<!--", "-->", "<?", "?>", " ", "\n", "\xC3", "\xF0\x9F", "\xFF", "\x80", std::string(1, '\0')};
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits && !document.empty(); ++i) {
        const size_t at = random() % document.size();
        switch (random() % 5) {
        case 0: document[at] = static_cast<char>(random()); break;
        case 1: document.erase(at, 1 + random() % 4); break;
        case 2: document.insert(at, kPieces[random() % std::size(kPieces)]); break;
        case 3: document.resize(at); break;
        default: document.insert(at, document.substr(random() % document.size(), random() % 16)); break;
        }
    }
    return document;
}

} // namespace FormatsTest
