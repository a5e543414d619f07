/*
 * Turns a sequence of start, attribute, text and end calls into indented UTF-8 XML, written piece
 * by piece to an output file object. A start tag is left unfinished so that attributes can still
 * follow; a later start, text or end call completes it, guided by the flag bits. The list of open
 * names supplies both the indentation and the end tags. Text and attribute values first pass
 * through EscapeXmlText, which picks a CDATA section or character escapes. Once the output holds
 * an error, Put writes nothing more.
 */
#include "formats/xml_writer.h"

#include <list>
#include <string_view>

#include "file/file_object.h"
#include "formats/check.h"

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kIndent = "  ";

bool IsHighSurrogate(Common::WChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(Common::WChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Characters that UTF-8 cannot carry to the reader (unpaired surrogates, U+FFFE, U+FFFF) go as
// character references, which the reader takes as they are.
bool NeedsReference(const Common::WString& text, size_t i) {
    const Common::WChar c = text[i];
    if (c == 0xFFFE || c == 0xFFFF) return true;
    // A high surrogate counts as paired only with a low one right after it: in D800 D800 DC00 the
    // first unit needs a reference and the other two form a pair.
    if (IsHighSurrogate(c)) return i + 1 >= text.size() || !IsLowSurrogate(text[i + 1]);
    if (IsLowSurrogate(c)) return i == 0 || !IsHighSurrogate(text[i - 1]);
    return false;
}

void AppendReference(std::string& out, unsigned value) {
    out += "&#";
    out += std::to_string(value);
    out += ';';
}

// The UTF-8 form of the character at `i`; a surrogate pair becomes one four-byte sequence.
// Answers the number of units used.
size_t AppendUtf8(std::string& out, const Common::WString& text, size_t i) {
    const unsigned c = text[i];
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (IsHighSurrogate(static_cast<Common::WChar>(c)) && i + 1 < text.size() &&
               IsLowSurrogate(text[i + 1])) {
        // Each surrogate carries ten bits of the value above 0x10000: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
        const unsigned value = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
        out.push_back(static_cast<char>(0xF0 | value >> 18));
        out.push_back(static_cast<char>(0x80 | (value >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
        return 2;
    } else {
        // An unpaired surrogate would also land here, so EscapeXmlText has NeedsReference rule it
        // out before calling.
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return 1;
}

// A CDATA section cannot hold character references, so a single character that needs one rules it
// out. A carriage return is refused too, since XML line-end handling would read it back as a line
// feed.
bool FitsCData(const Common::WString& text) {
    if (text.find(u'\n') == Common::WString::npos) return false;
    if (text.find(u"]]>") != Common::WString::npos) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const Common::WChar c = text[i];
        if (c < 0x20 && c != u'\t' && c != u'\n') return false;
        if (NeedsReference(text, i)) return false;
    }
    return true;
}

class XmlTextWriter : public xml_text_writer {
public:
    explicit XmlTextWriter(o_file& output) : m_output(output) {}

    bool StartDocument() override { return !m_output.HasError(); }
    bool EndDocument() override { return !m_output.HasError(); }

    bool StartElement(const std::string& name) override {
        CloseInstruction();
        if (m_flags & kTagOpen) {
            Put(">");
            m_flags &= ~kTagOpen;
        }
        m_flags |= kTagOpen;
        m_flags &= ~kContentWritten;
        // The name is pushed before indenting because LineBreakAndIndent leaves the first open
        // element out of its count: the root gets no indent, its child one unit.
        m_elements.push_back(name);
        return LineBreakAndIndent() && Put("<") && Put(name);
    }

    bool EndElement() override {
        if (m_elements.empty()) {
            FORMATS_ASSERT_TEXT("!Elements.empty()");
            return false;
        }
        CloseInstruction();
        bool ok = true;
        if (m_flags & kTagOpen) {
            m_flags &= ~kTagOpen;
            ok = Put("/") && Put(">");
        } else {
            // After text the end tag stays on the same line, because a line break there would add
            // to the element's content.
            ok = ((m_flags & kContentWritten) || LineBreakAndIndent()) && Put("<") && Put("/") &&
                 Put(m_elements.back()) && Put(">");
            m_flags &= ~kContentWritten;
        }
        // The name goes even when a write failed, so that the list stays in step with the caller's
        // calls.
        m_elements.pop_back();
        return ok;
    }

    bool WriteAttribute(const std::string& name, const Common::WString& value) override {
        // An open processing instruction sets kTagOpen as well, which is what lets its attributes
        // through here.
        if (!(m_flags & kTagOpen)) {
            FORMATS_ASSERT_TEXT("IsElementOpened()");
            return false;
        }
        m_flags |= kContentWritten;
        std::string escaped;
        EscapeXmlText(escaped, value, true);
        return Put(" ") && Put(name) && Put("=") && Put("\"") && Put(escaped) && Put("\"");
    }

    bool WriteText(const Common::WString& text) override {
        // Inside a processing instruction text has no place: nothing is written.
        if (m_flags & kInstructionOpen) return false;
        if (m_flags & kTagOpen) {
            Put(">");
            m_flags &= ~kTagOpen;
        }
        // Empty text counts too: the end tag then follows the start tag directly, without a line
        // break.
        m_flags |= kContentWritten;
        std::string escaped;
        EscapeXmlText(escaped, text, false);
        return Put(escaped);
    }

    Common::Error GetError() override { return m_output.LastError(); }

    bool StartStylesheet() override {
        if (m_flags & kInstructionOpen) return true;
        if (m_flags & kTagOpen) {
            Put(">");
            m_flags &= ~kTagOpen;
        }
        m_flags |= kTagOpen | kInstructionOpen;
        return Put("<") && Put("?") && Put("xml-stylesheet");
    }

    bool EndProcessingInstruction() override {
        if (!(m_flags & kInstructionOpen)) return true;
        return CloseInstruction();
    }

    std::string GetElementPath() override {
        std::string path;
        for (const std::string& name : m_elements) {
            if (!path.empty()) path += '/';
            path += name;
        }
        return path;
    }

private:
    // kInstructionOpen is set only together with kTagOpen, and CloseInstruction clears both.
    // StartElement and EndElement therefore call it before they test kTagOpen; otherwise an
    // instruction would be closed like an element.
    enum : uint32_t { kTagOpen = 1, kContentWritten = 2, kInstructionOpen = 4 };

    // The error is tested before writing, so a caller may drop the result of an earlier Put: the
    // last one in the method still answers false.
    bool Put(std::string_view bytes) {
        if (m_output.HasError()) return false;
        m_output.Write(bytes.data(), bytes.size());
        return !m_output.HasError();
    }

    // A line break and one indent unit for every open element after the first.
    bool LineBreakAndIndent() {
        if (!Put(kLineBreak)) return false;
        for (size_t i = 1; i < m_elements.size(); ++i)
            if (!Put(kIndent)) return false;
        return true;
    }

    bool CloseInstruction() {
        if (!(m_flags & kInstructionOpen)) return !m_output.HasError();
        m_flags &= ~(kTagOpen | kInstructionOpen);
        return Put("?") && Put(">");
    }

    std::list<std::string> m_elements;
    o_file& m_output;
    uint32_t m_flags = 0;
};

} // namespace

std::unique_ptr<xml_text_writer> MakeXmlTextWriter(o_file& output) {
    return std::make_unique<XmlTextWriter>(output);
}

void EscapeXmlText(std::string& out, const Common::WString& text, bool attribute) {
    if (!attribute && FitsCData(text)) {
        out += "<![CDATA[";
        for (size_t i = 0; i < text.size();) {
            if (text[i] == u'\n') {
                // XML line-end handling reads this pair back as a single line feed.
                out += "\r\n";
                ++i;
            } else {
                i += AppendUtf8(out, text, i);
            }
        }
        out += "]]>";
        return;
    }
    // True while the output so far is empty or ends with a literal space: a literal space there,
    // or at the end, would be folded away by the reader.
    bool afterSpace = true;
    for (size_t i = 0; i < text.size();) {
        const Common::WChar c = text[i];
        if (c == u' ') {
            // With two spaces between "a" and "b" the first stays literal and the second becomes
            // "&#32;". A reference is not folded, so a third space may be literal again. A space
            // at the start or end goes as a reference.
            if (!afterSpace && i + 1 != text.size()) {
                out += ' ';
                afterSpace = true;
            } else {
                AppendReference(out, 32);
                afterSpace = false;
            }
            ++i;
            continue;
        }
        afterSpace = false;
        if (c == u'<') {
            out += "&lt;";
        } else if (c == u'&') {
            out += "&amp;";
        } else if (c == u'"' && attribute) {
            out += "&quot;";
        } else if (c == u'>' && i >= 2 && text[i - 1] == u']' && text[i - 2] == u']') {
            out += "&gt;"; // "]]>" may not appear in content
        } else if (c < 0x20 || NeedsReference(text, i)) {
            // Tabs and line feeds in attribute values come here as "&#9;" and "&#10;"; literal
            // ones would be read back as spaces.
            AppendReference(out, c);
        } else {
            // A surrogate pair advances by two units, so the single step at the end of the loop is
            // skipped.
            i += AppendUtf8(out, text, i);
            continue;
        }
        ++i;
    }
}

std::string EscapeXmlText(const Common::WString& text, bool attribute) {
    std::string out;
    EscapeXmlText(out, text, attribute);
    return out;
}
