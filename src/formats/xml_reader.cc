// ParseXml: the element parser over the text lexer, and the hand-over to the binary reader.
#include "file/file_object.h"
#include "formats/binary_xml.h"
#include "formats/xml_lexer.h"
#include "formats/xml_node.h"

namespace {

enum class Opened { Failed, Empty, WithContent };

// The children an element makes room for when its first child comes.
constexpr size_t kFirstChildren = 4;

// The attributes of the element whose start tag the lexer has just delivered, up to its ">" or
// "/>". `preserve` comes in as the inherited flag and goes out as the element's own.
Opened OpenElement(xml_node& node, xml_lexer& lexer, bool& preserve) {
    while (lexer.GetToken() == xml_lexer::AttrName) {
        const auto [attribute, added] = node.attributes.try_emplace(lexer.GetName());
        if (!added) return Opened::Failed;
        lexer.Next();
        if (lexer.GetToken() != xml_lexer::Equals) {
            // The attribute is kept only once its value has begun.
            node.attributes.erase(attribute);
            return Opened::Failed;
        }
        lexer.Next();
        Common::WString& value = attribute->second;
        while (lexer.GetToken() == xml_lexer::Text) {
            lexer.AppendTextTo(value);
            lexer.Next();
        }
        if (attribute->first == "xml:space" && value == u"preserve") {
            preserve = true;
            lexer.SetPreserve(true);
        }
    }
    if (lexer.GetToken() == xml_lexer::EmptyEnd) {
        lexer.Next();
        return Opened::Empty;
    }
    if (lexer.GetToken() == xml_lexer::TagEnd) {
        lexer.Next();
        return Opened::WithContent;
    }
    return Opened::Failed;
}

// Parses the element `root` (its start tag just delivered) with its content and end tag. Keeps
// its own stack of open elements instead of recursing; nesting beyond kMaxXmlDepth fails.
bool ParseElement(xml_node& root, xml_lexer& lexer, bool preserve) {
    struct Open {
        xml_node* Node;
        bool Preserve;
    };
    std::vector<Open> open;
    switch (OpenElement(root, lexer, preserve)) {
    case Opened::Failed: return false;
    case Opened::Empty: return true;
    case Opened::WithContent: break;
    }
    open.push_back({&root, preserve});
    while (!open.empty()) {
        const Open current = open.back();
        switch (lexer.GetToken()) {
        case xml_lexer::StartTag: {
            if (open.size() >= kMaxXmlDepth) return false;
            auto owned = std::make_unique<xml_node>(lexer.GetName());
            xml_node* child = owned.get();
            child->parent = current.Node;
            if (current.Node->children.empty()) {
                // Room for a few children at once instead of growing one by one.
                current.Node->children.reserve(kFirstChildren);
                current.Node->Text.reserve(kFirstChildren + 1);
            }
            current.Node->children.push_back(std::move(owned));
            current.Node->Text.emplace_back();
            lexer.Next();
            bool childPreserve = current.Preserve;
            switch (OpenElement(*child, lexer, childPreserve)) {
            case Opened::Failed: return false;
            case Opened::Empty: lexer.SetPreserve(current.Preserve); break;
            case Opened::WithContent: open.push_back({child, childPreserve}); break;
            }
            break;
        }
        case xml_lexer::Text:
            lexer.AppendTextTo(current.Node->Text.back());
            lexer.Next();
            break;
        case xml_lexer::EndTag:
            if (lexer.GetName() != current.Node->Name) return false;
            lexer.Next();
            if (lexer.GetToken() != xml_lexer::TagEnd) return false;
            // The token after the end tag is still read under the element's own flag.
            lexer.Next();
            open.pop_back();
            if (!open.empty()) lexer.SetPreserve(open.back().Preserve);
            break;
        default: return false;
        }
    }
    return true;
}

} // namespace

bool ParseXml(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line, uint32_t& column) {
    root.reset();
    xml_lexer lexer(file);
    bool ok = false;
    switch (lexer.GetToken()) {
    case xml_lexer::Magic: {
        binary_reader sink(root);
        ok = ReadBinaryXml(sink, file);
        break;
    }
    case xml_lexer::StartTag:
        root = std::make_unique<xml_node>(lexer.GetName());
        lexer.Next();
        ok = ParseElement(*root, lexer, false) && lexer.GetToken() == xml_lexer::End && !file.HasError();
        break;
    default: break;
    }
    const xml_lexer::Position position = lexer.GetPosition();
    line = position.Line;
    column = position.Column;
    return ok;
}
