/*
 * Turns RPC request messages into XML and XML replies back into RPC fields, both by visiting the
 * fields. On writing, WriteRequest emits the envelope and each parameter's Accept calls back into
 * XmlRequestSerializer, which recurses through arrays and structs and appends to the caller's
 * vector. On reading, ReadResponse walks the parsed tree, and RpcFieldParser makes an empty field
 * from the type element's name, then visits that field to fill it. Nested parsers share the
 * outermost one's flag, so hitting the depth limit anywhere rejects the whole reply.
 */
#include "cloud/xml_rpc_conversion.h"

#include <cstring>

#include "core/assert.h"
#include "formats/xml_node.h"

namespace Backup::Online {
namespace {

using Vaultix::RpcFieldPtr;

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
static_assert(sizeof kDeclaration - 1 == 38);

// All text pieces of the element: before, between and after its child elements.
Common::WString AllText(const xml_node& element) {
    Common::WString text;
    for (const auto& piece : element.Text) text += piece;
    return text;
}

} // namespace

void BlobOutputStream::Write(const void* buffer, uint64_t size, uint64_t& written) {
    written = 0;
    if (size == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    Blob.insert(Blob.end(), bytes, bytes + size);
    written = size;
}

void BlobInputStream::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    if (!buffer) {
        SAFE_ASSERT(buffer);
        return;
    }
    // Position never passes the size while the vector is not shrunk, so this cannot wrap. With 10
    // bytes and Position 8, a request for 5 copies 2 and the next one reports 0.
    const size_t remaining = Blob.size() - Position;
    const size_t count = size < remaining ? static_cast<size_t>(size) : remaining;
    if (count == 0) return;
    std::memcpy(buffer, Blob.data() + Position, count);
    Position += count;
    read = count;
}

// Stream is declared before Writer, so it exists when the writer is made over it and is destroyed
// after it.
XmlRequestSerializer::XmlRequestSerializer(std::vector<uint8_t>& body)
    : Stream(body), Writer(MakeXmlTextWriter(Stream)) {}

void XmlRequestSerializer::VisitPrimitive(Vaultix::RpcPrimitiveField& field) {
    Writer->StartElement("value");
    Writer->StartElement(field.TypeName());
    Writer->WriteText(field.GetValue());
    Writer->EndElement();
    Writer->EndElement();
}

void XmlRequestSerializer::VisitArray(Vaultix::RpcArrayField& field) {
    Writer->StartElement("value");
    Writer->StartElement("array");
    Writer->StartElement("data");
    for (const auto& element : field.GetElements())
        if (element) element->Accept(*this);
    Writer->EndElement();
    Writer->EndElement();
    Writer->EndElement();
}

void XmlRequestSerializer::VisitStruct(Vaultix::RpcStructField& field) {
    Writer->StartElement("value");
    Writer->StartElement("struct");
    for (const auto& [name, value] : field.GetMembers()) {
        Writer->StartElement("member");
        Writer->StartElement("name");
        Writer->WriteText(name);
        Writer->EndElement();
        if (value) value->Accept(*this);
        Writer->EndElement();
    }
    Writer->EndElement();
    Writer->EndElement();
}

void WriteRequest(XmlRequestSerializer& serializer, const Vaultix::RpcRequestMessage& request) {
    // Goes to the stream directly, ahead of the writer's first output, because the vector only
    // grows at its end.
    serializer.GetStream().Write(kDeclaration, sizeof kDeclaration - 1);
    xml_text_writer& writer = serializer.GetWriter();
    writer.StartDocument();
    writer.StartElement("methodCall");
    writer.StartElement("methodName");
    writer.WriteText(request.GetMethodName());
    writer.EndElement();
    writer.StartElement("params");
    for (const auto& param : request.GetParams()) {
        // Skipped before the element is opened, so a null parameter leaves no empty "param"
        // behind.
        if (!param) continue;
        writer.StartElement("param");
        param->Accept(serializer);
        writer.EndElement();
    }
    writer.EndElement();
    writer.EndElement();
    writer.EndDocument();
}

RpcFieldPtr RpcFieldParser::ParseValue() {
    if (!Element || Element->Name != "value" || Element->children.size() != 1) return nullptr;
    // Child must be set before Accept: the Visit method that the field picks reads its content
    // from there.
    Child = Element->children.front().get();
    RpcFieldPtr field = Vaultix::RpcFieldFactory::MakeField(Child->Name);
    field->Accept(*this);
    return field;
}

RpcFieldPtr RpcFieldParser::ParseNested(const xml_node* element) {
    // The outermost value has depth 0, so depths up to 63 are read and a value at depth 64 sets
    // the flag shared with the enclosing parsers.
    if (Depth + 1 >= kMaxRpcValueDepth) {
        *Exceeded = true;
        return nullptr;
    }
    RpcFieldParser nested(element, Depth + 1, Exceeded);
    return nested.ParseValue();
}

void RpcFieldParser::VisitPrimitive(Vaultix::RpcPrimitiveField& field) {
    if (!Child) {
        SAFE_ASSERT(Child);
        return;
    }
    field.SetValue(AllText(*Child));
}

void RpcFieldParser::VisitArray(Vaultix::RpcArrayField& field) {
    if (!Child) {
        SAFE_ASSERT(Child);
        return;
    }
    if (Child->children.size() != 1 || Child->children.front()->Name != "data") return;
    for (const auto& element : Child->children.front()->children) {
        RpcFieldPtr value = ParseNested(element.get());
        // Skips the remaining siblings; the enclosing arrays and structs return in the same way,
        // so the recursion unwinds at once.
        if (*Exceeded) return;
        if (value) field.Add(std::move(value));
    }
}

void RpcFieldParser::VisitStruct(Vaultix::RpcStructField& field) {
    if (!Child) {
        SAFE_ASSERT(Child);
        return;
    }
    for (const auto& member : Child->children) {
        if (member->Name != "member" || member->children.size() != 2) continue;
        Common::WString name;
        const xml_node* value = nullptr;
        // Name and value may come in either order. Two values leave the name empty, so the last is
        // parsed, which still applies the depth limit, and then dropped.
        for (const auto& part : member->children) {
            if (part->Name == "name")
                name += AllText(*part);
            else if (part->Name == "value")
                value = part.get();
        }
        if (!value) continue;
        RpcFieldPtr parsed = ParseNested(value);
        if (*Exceeded) return;
        if (!name.empty() && parsed) field.SetMember(name, std::move(parsed));
    }
}

bool ReadResponse(i_file& input, Vaultix::RpcResponseMessage& response) {
    std::unique_ptr<xml_node> root;
    uint32_t line = 0;
    uint32_t column = 0;
    if (!ParseXml(root, input, line, column) || !root || root->Name != "methodResponse") return false;
    for (const auto& child : root->children) {
        if (child->Name == "fault") {
            if (child->children.size() != 1) continue;
            RpcFieldParser parser(child->children.front().get());
            RpcFieldPtr value = parser.ParseValue();
            // The value may be non-null but cut short when the limit was hit inside it, so the
            // flag decides, not the pointer. Params or a fault stored earlier stay in the
            // response.
            if (parser.TooDeep()) return false;
            if (const auto* fault = dynamic_cast<const Vaultix::RpcStructField*>(value.get()))
                response.SetFault(fault->GetMemberText(u"faultCode"), fault->GetMemberText(u"faultString"));
        } else if (child->Name == "params") {
            for (const auto& param : child->children) {
                if (param->Name != "param" || param->children.size() != 1) continue;
                RpcFieldParser parser(param->children.front().get());
                RpcFieldPtr value = parser.ParseValue();
                if (parser.TooDeep()) return false;
                // Unlike an array element, a value that could not be read is still handed on, as
                // null.
                response.AddParam(std::move(value));
            }
        }
    }
    return true;
}

} // namespace Backup::Online
