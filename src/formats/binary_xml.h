// Binary XML: a compact form of the document tree, in an old (version 1) and a new (version 2)
// layout, read after the four magic bytes "BXML". The decoders report what they read as events to
// an xml_reader_interface sink; binary_reader builds xml_node trees from them.
//
// Input comes from servers: every count is bounded (by kMaxBinaryXmlItem and by the data that is
// really there), nesting by kMaxXmlDepth, numbers to five bytes. A truncated document leaves
// 0x40002 "The end of the file has been reached." in the file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"

class i_file;
class xml_node;

// The longest name or value (in bytes) a binary document may hold.
inline constexpr uint32_t kMaxBinaryXmlItem = 16 * 1024 * 1024;

// Event sink; every operation does nothing by default.
class xml_reader_interface {
public:
    virtual ~xml_reader_interface() = default;
    virtual void StartDocument() {}
    virtual void EndDocument() {}
    virtual void StartElement(const std::string& name) { (void)name; }
    virtual void EndElement() {}
    virtual void Attribute(const std::string& name, const Common::WString& value) {
        (void)name;
        (void)value;
    }
    virtual void Text(const Common::WString& text) { (void)text; }
    virtual void NarrowText(const std::string& text) { (void)text; }
};

// A decoder of one layout over the input file (not owned), reporting to the sink (not owned).
class xml_reader_core {
public:
    xml_reader_core(i_file& file, xml_reader_interface& sink) : m_file(file), m_sink(sink) {}
    virtual ~xml_reader_core() = default;
    xml_reader_core(const xml_reader_core&) = delete;
    xml_reader_core& operator=(const xml_reader_core&) = delete;

    // Reads one element; answers whether one was read.
    virtual bool Read() = 0;
    // True when the document broke a bound (depth, number or item size, a zero text count).
    bool Malformed() const { return m_malformed; }

protected:
    // True once the file holds an error or the document is malformed: nothing more is read.
    bool Broken() const;
    void SetMalformed() { m_malformed = true; }
    // A variable-length integer (7 bits per byte, low group first, at most five bytes).
    uint32_t ReadNumber();
    // Exactly `count` bytes, read in pieces so that a count beyond the data costs no memory.
    void ReadBytes(uint32_t count, std::string& out);
    uint8_t ReadByte();
    // A name reference; false for id 0 when the end marker is allowed.
    bool ReadName(bool endMarkerAllowed, std::string& name);

    i_file& m_file;
    xml_reader_interface& m_sink;
    std::map<uint32_t, std::string> m_names;
    size_t m_depth = 0;

private:
    bool m_malformed = false;
};

// Version 1: element = name, attribute count (1 byte), attributes (name, byte count, value),
// text count (children + 1), text 0, then (child, text) for every further text.
class xml_reader_binary_old : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;
    bool Read() override;
};

// Version 2: element = name (id 0: no element), attributes (name, 2 * length, value) up to id 0,
// a text item, then children each followed by a text item, up to id 0.
class xml_reader_binary_new : public xml_reader_core {
public:
    using xml_reader_core::xml_reader_core;
    bool Read() override;

private:
    void ReadTextItem();
};

// Builds xml_node trees from the events into the caller's root pointer.
class binary_reader : public xml_reader_interface {
public:
    explicit binary_reader(std::unique_ptr<xml_node>& root) : m_root(root) {}
    void StartDocument() override;
    void EndDocument() override;
    void StartElement(const std::string& name) override;
    void EndElement() override;
    void Attribute(const std::string& name, const Common::WString& value) override;
    void Text(const Common::WString& text) override;

private:
    std::unique_ptr<xml_node>& m_root;
    std::vector<xml_node*> m_tagStack;
};

// Reads the version byte and the ignored byte, then the root element in the version's layout.
// Answers true when the document was read and the file holds no error.
bool ReadBinaryXml(xml_reader_interface& sink, i_file& file);
