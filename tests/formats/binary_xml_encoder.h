// A test-only binary XML encoder for both layouts (the programs only read the format).
#pragma once

#include <map>
#include <string>

#include "formats/xml_node.h"

namespace FormatsTest {

// Writes a tree of xml_node as a binary XML document, depth first and in one pass. Encode puts out
// the signature, the version and one filler byte; Element then recurses through the tree and hands
// names and texts to Name and Text, which write ids and lengths with Number. Lists are counted in
// version 1 and end with a zero id in version 2. Ids already given stay in the encoder, so each
// document needs a new one.
class BinaryXmlEncoder {
public:
    // version 1: old layout, 2: new layout. `firstId` is the id of the first name (0 is allowed
    // in the old layout only).
    explicit BinaryXmlEncoder(int version, uint32_t firstId = 1) : m_version(version), m_nextId(firstId) {}

    std::string Encode(const xml_node& root) {
        std::string out = "BXML";
        out.push_back(static_cast<char>(m_version));
        out.push_back('\x7F'); // ignored
        Element(out, root);
        return out;
    }

    // Seven bits go into each byte, lowest group first, and the top bit is set while more bytes
    // follow: 200 becomes C8 01. The do loop gives zero its one byte.
    static void Number(std::string& out, uint32_t value) {
        do {
            const uint8_t low = value & 0x7F;
            value >>= 7;
            out.push_back(static_cast<char>(value ? low | 0x80 : low));
        } while (value);
    }

private:
    // Each unit on its own (zero units and surrogates included), as the reader decodes them.
    static std::string Utf8(const Common::WString& text) {
        std::string out;
        for (const char16_t unit : text) {
            const unsigned c = unit;
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                out.push_back(static_cast<char>(0xC0 | c >> 6));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            } else {
                // A surrogate takes this branch too: D83D becomes ED A0 BD.
                out.push_back(static_cast<char>(0xE0 | c >> 12));
                out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }

    void Name(std::string& out, const std::string& name) {
        const auto it = m_ids.find(name);
        if (it != m_ids.end()) {
            Number(out, it->second);
            return;
        }
        const uint32_t id = m_nextId;
        m_nextId += 3; // ids need not be consecutive
        m_ids.emplace(name, id);
        Number(out, id);
        Number(out, static_cast<uint32_t>(name.size()));
        out += name;
    }

    void Text(std::string& out, const Common::WString& text) {
        const std::string bytes = Utf8(text);
        // In version 2 the low bit of the length marks narrow text, so wide text of 3 bytes is
        // announced as 6.
        Number(out, static_cast<uint32_t>(m_version == 1 ? bytes.size() : bytes.size() * 2));
        out += bytes;
    }

    void Element(std::string& out, const xml_node& node) {
        Name(out, node.Name);
        if (m_version == 1) {
            // The count is a single byte, so a node may have at most 255 attributes here.
            out.push_back(static_cast<char>(node.attributes.size()));
            for (const auto& [name, value] : node.attributes) {
                Name(out, name);
                Text(out, value);
            }
            Number(out, static_cast<uint32_t>(node.children.size() + 1));
            Text(out, node.Text[0]);
            for (size_t i = 0; i < node.children.size(); ++i) {
                Element(out, *node.children[i]);
                Text(out, node.Text[i + 1]);
            }
        } else {
            for (const auto& [name, value] : node.attributes) {
                Name(out, name);
                Text(out, value);
            }
            // Zero ends the attributes, and below it ends the children; both rely on no name
            // having the id 0.
            Number(out, 0);
            Text(out, node.Text[0]);
            for (size_t i = 0; i < node.children.size(); ++i) {
                Element(out, *node.children[i]);
                Text(out, node.Text[i + 1]);
            }
            Number(out, 0);
        }
    }

    int m_version;
    uint32_t m_nextId;
    std::map<std::string, uint32_t> m_ids;
};

} // namespace FormatsTest
