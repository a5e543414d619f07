// Helpers of the XML tests: parsing a byte string through files of different read sizes, and a
// canonical dump of a tree for comparisons.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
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

inline ParseResult ParseBytes(const std::string& document, size_t maxPerRead = SIZE_MAX) {
    BytesFile file(document, maxPerRead);
    std::unique_ptr<xml_node> root = std::make_unique<xml_node>("stale");
    ParseResult result;
    result.Ok = ParseXml(root, file, result.Line, result.Column);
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

} // namespace FormatsTest
