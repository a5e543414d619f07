// The XML document tree and its reader. ParseXml reads text XML (UTF-8) or binary XML (input
// that starts with "BXML") from an input file object into a tree of xml_node elements, keeping
// element names, attributes and the text between child elements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

class i_file;

// Elements nested deeper than this make a document fail (text and binary alike).
inline constexpr size_t kMaxXmlDepth = 512;

// One element. A node owns its children; deleting a node deletes its whole subtree.
class xml_node {
public:
    // A node with that name, no attributes, no children, one empty text and no parent.
    explicit xml_node(std::string name);
    ~xml_node();
    xml_node(const xml_node&) = delete;
    xml_node& operator=(const xml_node&) = delete;

    // The first child whose name equals `name` byte for byte, or null.
    xml_node* FindChild(const std::string& name) const;
    // The attribute's value narrowed to the low byte of each UTF-16 unit, or `defaultValue`.
    std::string GetAttribute(const std::string& name, const std::string& defaultValue) const;
    // The narrowed value read by strtol in base 10 (no digits give 0), or `defaultValue`.
    int32_t GetIntAttribute(const std::string& name, int32_t defaultValue) const;
    // Makes this node the child's parent, inserts a new empty text at text index `position` and
    // the child at index position - 1 (0 when position is 0). With position == Text.size() the
    // child is appended, followed by a new empty text.
    void InsertChild(size_t position, std::unique_ptr<xml_node> child);

    // The element name as its bytes appear in the document.
    std::string Name;
    // Attribute values by name, ordered by byte comparison of the names.
    std::map<std::string, Common::WString> attributes;
    // Child elements in document order.
    std::vector<std::unique_ptr<xml_node>> children;
    // Text pieces: entry i is the text before child i, the last entry the text after the last
    // child; always one entry more than there are children.
    std::vector<Common::WString> Text;
    // The enclosing element; null for the root.
    xml_node* parent = nullptr;
};

// Reads one document from the file's current position. The old tree in `root` is deleted first.
// Answers true when a whole document was read; `root` then holds its root element (a binary
// document may leave it null: callers test it). On failure `root` may hold a partial tree. On
// every return `line` and `column` (1-based) tell where the text lexer stopped. Read errors stay
// in the file object.
bool ParseXml(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line, uint32_t& column);
inline bool ParseXml(i_file& file, std::unique_ptr<xml_node>& root, uint32_t& line, uint32_t& column) {
    return ParseXml(root, file, line, column);
}
