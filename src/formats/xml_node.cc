/*
 * Builds, searches and tears down a tree of owned nodes; a node starts with one text and gains
 * another with each inserted child, so child i lies between Text[i] and Text[i + 1].
 */
#include "formats/xml_node.h"

#include <cstdlib>

xml_node::xml_node(std::string name) : Name(std::move(name)), Text(1) {}

xml_node::~xml_node() {
    // Without recursion, so that a deep tree cannot exhaust the stack.
    std::vector<std::unique_ptr<xml_node>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<xml_node> node = std::move(pending.back());
        pending.pop_back();
        // Moving the grandchildren out first leaves this node's own destructor nothing to descend
        // into.
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

xml_node* xml_node::FindChild(const std::string& name) const {
    for (const auto& child : children)
        if (child->Name == name) return child.get();
    return nullptr;
}

std::string xml_node::GetAttribute(const std::string& name, const std::string& defaultValue) const {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return defaultValue;
    std::string narrow;
    narrow.reserve(it->second.size());
    // Only the low byte of each unit is kept, so U+0141 comes out as 0x41.
    for (const Common::WChar c : it->second) narrow.push_back(static_cast<char>(c & 0xFF));
    return narrow;
}

int32_t xml_node::GetIntAttribute(const std::string& name, int32_t defaultValue) const {
    if (attributes.find(name) == attributes.end()) return defaultValue;
    // The default covers only a missing attribute: "12px" gives 12 and "abc" gives 0.
    return static_cast<int32_t>(std::strtol(GetAttribute(name, std::string()).c_str(), nullptr, 10));
}

void xml_node::InsertChild(size_t position, std::unique_ptr<xml_node> child) {
    if (position > Text.size()) position = Text.size();
    child->parent = this;
    Text.insert(Text.begin() + static_cast<ptrdiff_t>(position), Common::WString());
    // The child goes just before the new empty text: position 2 gives index 1, while 0 and 1 both
    // give 0.
    const size_t index = position == 0 ? 0 : position - 1;
    children.insert(children.begin() + static_cast<ptrdiff_t>(index), std::move(child));
}
