// XML-RPC: an RPC request message written as a "methodCall" document, and a "methodResponse"
// document read back into an RPC response message.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cloud/rpc_protocol.h"
#include "file/file_object.h"
#include "formats/xml_writer.h"

class xml_node;

namespace Backup::Online {

// An output file that appends every byte written to a caller's vector.
class BlobOutputStream : public o_file {
public:
    using o_file::Write;
    explicit BlobOutputStream(std::vector<uint8_t>& blob) : Blob(blob) {}
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;

private:
    std::vector<uint8_t>& Blob;
};

// An input file over a caller's byte vector, read from its start.
class BlobInputStream : public i_file {
public:
    using i_file::Read;
    explicit BlobInputStream(const std::vector<uint8_t>& blob) : Blob(blob) {}
    // Copies min(size, remaining) bytes; 0 bytes at the end. A null buffer is a programming error.
    void Read(void* buffer, uint64_t size, uint64_t& read) override;

private:
    const std::vector<uint8_t>& Blob;
    size_t Position = 0;
};

// Writes values as "value" elements through the indented XML text writer.
class XmlRequestSerializer : public Vaultix::RpcFieldVisitor {
public:
    explicit XmlRequestSerializer(std::vector<uint8_t>& body);

    void VisitStruct(Vaultix::RpcStructField& field) override;
    void VisitArray(Vaultix::RpcArrayField& field) override;
    void VisitPrimitive(Vaultix::RpcPrimitiveField& field) override;

    o_file& GetStream() { return Stream; }
    xml_text_writer& GetWriter() { return *Writer; }

private:
    BlobOutputStream Stream;
    std::unique_ptr<xml_text_writer> Writer;
};

// Values nested deeper than this (arrays and structures inside each other) make a reply
// malformed: a hostile server cannot drive the reader's recursion without bound.
inline constexpr uint32_t kMaxRpcValueDepth = 64;

// Reads one "value" element into a new field.
class RpcFieldParser : public Vaultix::RpcFieldVisitor {
public:
    explicit RpcFieldParser(const xml_node* element) : Element(element) {}

    // The field of `Element`, or null when it is no "value" element with exactly one child
    // element. A type name outside the factory's table throws 0x2720137; a value nested too
    // deep yields null and sets TooDeep().
    Vaultix::RpcFieldPtr ParseValue();
    bool TooDeep() const { return *Exceeded; }

    void VisitStruct(Vaultix::RpcStructField& field) override;
    void VisitArray(Vaultix::RpcArrayField& field) override;
    void VisitPrimitive(Vaultix::RpcPrimitiveField& field) override;

private:
    RpcFieldParser(const xml_node* element, uint32_t depth, bool* exceeded)
        : Element(element), Depth(depth), Exceeded(exceeded) {}
    // A nested value, read by a parser one level deeper.
    Vaultix::RpcFieldPtr ParseNested(const xml_node* element);

    const xml_node* Element;
    const xml_node* Child = nullptr;
    uint32_t Depth = 0;
    bool OwnExceeded = false;
    bool* Exceeded = &OwnExceeded;
};

// Writes the request document: the XML declaration, then methodCall with methodName and params.
void WriteRequest(XmlRequestSerializer& serializer, const Vaultix::RpcRequestMessage& request);

// Reads a methodResponse document into `response`. False for a document that does not parse,
// whose root is not "methodResponse", or whose values are nested too deep.
bool ReadResponse(i_file& input, Vaultix::RpcResponseMessage& response);

} // namespace Backup::Online
