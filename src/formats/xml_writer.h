// The XML writer interface and its indented UTF-8 text implementation over an output file
// object. The writer writes no XML declaration (a caller that wants one writes it to the file
// first). Its escaping survives the reader's whitespace folding: a text written as an element's
// text or an attribute value reads back unchanged.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/types.h"

class o_file;

class xml_writer {
public:
    virtual ~xml_writer() = default;
    // Write nothing.
    virtual bool StartDocument() = 0;
    virtual bool EndDocument() = 0;
    // A line break, indentation and "<name"; the tag stays open for attributes.
    virtual bool StartElement(const std::string& name) = 0;
    // "/>" when the start tag is still open, else the end tag.
    virtual bool EndElement() = 0;
    // Only while a start tag is open.
    virtual bool WriteAttribute(const std::string& name, const Common::WString& value) = 0;
    virtual bool WriteText(const Common::WString& text) = 0;
    // A copy of the output's last error.
    virtual Common::Error GetError() = 0;
};

class xml_text_writer : public xml_writer {
public:
    // Opens "<?xml-stylesheet"; attributes may follow.
    virtual bool StartStylesheet() = 0;
    // Closes an open processing instruction with "?>".
    virtual bool EndProcessingInstruction() = 0;
    // The names of the open elements, outermost first, joined with "/".
    virtual std::string GetElementPath() = 0;
};

// A new text writer over `output` (not owned; it must outlive the writer). Operations answer
// true while the output holds no error; failures stay in the output.
std::unique_ptr<xml_text_writer> MakeXmlTextWriter(o_file& output);

// Appends the escaped UTF-8 form of `text` to `out`: "&lt;", "&amp;", "&quot;" (attributes
// only), character references for control characters and for spaces that the reader would fold,
// a CDATA section for element text with line feeds.
void EscapeXmlText(std::string& out, const Common::WString& text, bool attribute);
std::string EscapeXmlText(const Common::WString& text, bool attribute);
