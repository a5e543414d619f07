/*
 * Decodes both binary layouts into element, attribute and text events, and builds a tree from such
 * events in binary_reader. ReadBinaryXml picks the decoder by the first byte and runs it on the
 * root; the decoder calls itself for children. Failures stay in the file or in the malformed flag,
 * and once either is set the reads deliver nothing more and the loops run out. The sink may
 * therefore have received part of a document when the answer is false. Names come in full once and
 * by number afterwards, so one decoder must serve the whole document.
 */
#include "formats/binary_xml.h"

#include "core/text_conversion.h"
#include "file/file_object.h"
#include "formats/check.h"
#include "formats/xml_node.h"

namespace {

Common::WString DecodeUtf8(const std::string& bytes) {
    // Invalid bytes come out as the conversion renders them; the read goes on. The conversion
    // stops at a zero byte, so the pieces between zero bytes are converted one by one.
    Common::WString text;
    size_t start = 0;
    for (;;) {
        const size_t zero = bytes.find('\0', start);
        const size_t end = zero == std::string::npos ? bytes.size() : zero;
        Common::WString piece;
        Common::ConvertUtf8ToUnicode(piece, bytes.data() + start, static_cast<ptrdiff_t>(end - start));
        text += piece;
        // The last piece has no zero byte behind it. The bytes 61 00 62 come out as "a", a zero
        // character and "b".
        if (zero == std::string::npos) return text;
        text.push_back(u'\0');
        start = zero + 1;
    }
}

} // namespace

bool xml_reader_core::Broken() const { return m_malformed || m_file.HasError(); }

uint8_t xml_reader_core::ReadByte() {
    uint8_t byte = 0;
    if (Broken()) return 0;
    m_file.Read(&byte, 1); // a short read leaves 0x40002 in the file
    return m_file.HasError() ? 0 : byte;
}

// The bytes AC 02 give 0x2C + (2 << 7) = 300. A failed read answers the groups collected so far,
// so a caller must ask Broken before relying on the number.
uint32_t xml_reader_core::ReadNumber() {
    uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        if (Broken()) return value;
        const uint8_t byte = ReadByte();
        if (m_file.HasError()) return value;
        // The fifth byte is shifted by 28, so only its low four bits reach the value.
        value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    SetMalformed(); // a sixth byte: no 32-bit number
    return value;
}

void xml_reader_core::ReadBytes(uint32_t count, std::string& out) {
    out.clear();
    if (count > kMaxBinaryXmlItem) {
        SetMalformed();
        return;
    }
    constexpr uint32_t kPiece = 65536;
    while (out.size() < count && !Broken()) {
        const size_t old = out.size();
        const size_t want = std::min<size_t>(kPiece, count - old);
        out.resize(old + want);
        uint64_t got = 0;
        m_file.Read(out.data() + old, want, got);
        if (got > want) got = want;
        out.resize(old + static_cast<size_t>(got));
        // Nothing read and no error would repeat this loop forever. Asking for one byte either
        // leaves an error that ends it or delivers the item's next byte.
        if (got == 0 && !m_file.HasError()) {
            uint8_t probe = 0;
            m_file.Read(&probe, 1); // answers nothing more and leaves 0x40002 in the file
            if (!m_file.HasError()) out.push_back(static_cast<char>(probe));
        }
    }
}

// A known number stands for its stored name; a new one is followed by a byte count and the name.
// Once reading has failed the number is 0, which also ends the marker-terminated lists of the new
// layout.
bool xml_reader_core::ReadName(bool endMarkerAllowed, std::string& name) {
    name.clear();
    const uint32_t id = ReadNumber();
    if (endMarkerAllowed && id == 0) return false;
    const auto it = m_names.find(id);
    if (it != m_names.end()) {
        name = it->second;
        return true;
    }
    ReadBytes(ReadNumber(), name);
    // A name cut short must not be kept under its number.
    if (!Broken()) m_names.emplace(id, name);
    return true;
}

bool xml_reader_binary_old::Read() {
    // Bounds the recursion. The test comes before StartElement, so a refused element leaves no
    // start without its end.
    if (m_depth >= kMaxXmlDepth) {
        SetMalformed();
        return true;
    }
    ++m_depth;
    std::string name;
    ReadName(false, name);
    m_sink.StartElement(name);
    const uint8_t attributes = ReadByte(); // a failed read counts as no attribute
    std::string value;
    for (unsigned i = 0; i < attributes && !Broken(); ++i) {
        ReadName(false, name);
        ReadBytes(ReadNumber(), value);
        m_sink.Attribute(name, DecodeUtf8(value));
    }
    // There is one text more than children: 3 means text 0, child, text 1, child, text 2.
    const uint32_t textCount = ReadNumber();
    if (textCount == 0) {
        // The layout needs at least text 0; a truncated file already failed.
        if (!Broken()) {
            FORMATS_ASSERT_TEXT("textCount");
            SetMalformed();
        }
    } else {
        ReadBytes(ReadNumber(), value);
        m_sink.Text(DecodeUtf8(value));
        for (uint32_t i = 1; i < textCount && !Broken(); ++i) {
            // The child has sent its EndElement when this returns, so the text after it belongs to
            // this element again.
            Read();
            ReadBytes(ReadNumber(), value);
            m_sink.Text(DecodeUtf8(value));
        }
    }
    m_sink.EndElement();
    --m_depth;
    return true;
}

// The lowest bit gives the kind and the rest the byte count: 10 is five bytes of UTF-8, 11 is five
// bytes handed on undecoded.
void xml_reader_binary_new::ReadTextItem() {
    const uint32_t v = ReadNumber();
    std::string bytes;
    ReadBytes(v / 2, bytes);
    if (v & 1)
        m_sink.NarrowText(bytes);
    else
        m_sink.Text(DecodeUtf8(bytes));
}

bool xml_reader_binary_new::Read() {
    std::string name;
    if (!ReadName(true, name)) return false;
    if (m_depth >= kMaxXmlDepth) {
        SetMalformed();
        return false;
    }
    ++m_depth;
    m_sink.StartElement(name);
    std::string value;
    while (ReadName(true, name)) {
        const uint32_t length = ReadNumber();
        // An odd length is reported but still read without its lowest bit: 7 reads three bytes.
        if ((length & 1) != 0) FORMATS_ASSERT_TEXT("(textLength & 1) == 0");
        ReadBytes(length / 2, value);
        m_sink.Attribute(name, DecodeUtf8(value));
    }
    // One text comes before the first child and one after each, as in the old layout, but the end
    // marker closes the list instead of a count.
    ReadTextItem();
    while (Read()) ReadTextItem();
    m_sink.EndElement();
    --m_depth;
    // After a failure the parent's loop ends here without asking for another text.
    return !Broken();
}

void binary_reader::StartDocument() { m_tagStack.clear(); }

void binary_reader::EndDocument() {
    if (!m_tagStack.empty()) FORMATS_ASSERT_TEXT("!tagStack.size()");
}

// The stack holds plain pointers to the open elements, innermost last; the nodes are owned by the
// root pointer and their parents. The address is taken before the move empties node.
void binary_reader::StartElement(const std::string& name) {
    auto node = std::make_unique<xml_node>(name);
    xml_node* added = node.get();
    if (m_tagStack.empty()) {
        m_root = std::move(node);
    } else {
        xml_node* top = m_tagStack.back();
        top->InsertChild(top->Text.size(), std::move(node));
    }
    m_tagStack.push_back(added);
}

void binary_reader::EndElement() {
    if (!m_tagStack.empty()) m_tagStack.pop_back();
}

void binary_reader::Attribute(const std::string& name, const Common::WString& value) {
    if (m_tagStack.empty()) return FORMATS_ASSERT_TEXT("tagStack.size()");
    m_tagStack.back()->attributes.emplace(name, value); // a repeated name keeps its first value
}

// Replaces the last text of the innermost element instead of adding one, so that entry must exist
// already.
void binary_reader::Text(const Common::WString& text) {
    if (m_tagStack.empty()) return FORMATS_ASSERT_TEXT("tagStack.size()");
    if (m_tagStack.back()->Text.empty()) return FORMATS_ASSERT_TEXT("tagStack.back()->Text.size()");
    m_tagStack.back()->Text.back() = text;
}

bool ReadBinaryXml(xml_reader_interface& sink, i_file& file) {
    uint8_t header[2] = {};
    for (uint8_t& byte : header) file.Read(&byte, 1);
    if (file.HasError()) return false;
    std::unique_ptr<xml_reader_core> decoder;
    if (header[0] == 1)
        decoder = std::make_unique<xml_reader_binary_old>(file, sink);
    else if (header[0] == 2)
        decoder = std::make_unique<xml_reader_binary_new>(file, sink);
    else
        return false;
    sink.StartDocument();
    // The answer is not used, since the old layout returns true even for a malformed element; the
    // flag and the file decide below.
    decoder->Read();
    sink.EndDocument();
    return !decoder->Malformed() && !file.HasError();
}
