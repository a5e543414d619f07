// The text XML reader as it stood before its tokens were made to carry runs of words: a frozen
// copy of the lexer and the element parser, kept as the oracle of the differential test. It is
// compiled into the tests only and never changed; the reader in src/formats must build the same
// tree, answer and position as this one for every input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types.h"
#include "formats/xml_node.h"

class i_file;

namespace FormatsTest::Reference {

class reference_lexer {
public:
    enum Token : int32_t {
        End = 0,      // the end of the data at the start of a scanning step
        Error = 1,    // anything the rules refuse
        StartTag = 2, // "<" and a name
        TagEnd = 3,   // ">"
        EmptyEnd = 4, // "/>"
        EndTag = 5,   // "</" and a name
        AttrName = 6, // a name inside a tag
        Equals = 7,   // "=", optional whitespace and the opening quote
        Text = 8,     // text, a reference, a CDATA piece or a pending space
        Magic = 9,    // "BXML" at the very start
    };

    // Scans the first token at once.
    explicit reference_lexer(i_file& file);
    reference_lexer(const reference_lexer&) = delete;
    reference_lexer& operator=(const reference_lexer&) = delete;

    // Scans the next token; does nothing once the token is End.
    void Next();

    Token GetToken() const { return m_token; }
    // The name of a StartTag, EndTag or AttrName token.
    const std::string& GetName() const { return m_name; }
    // The content of a Text token.
    const Common::WString& GetText() const { return m_text; }
    // Whitespace in content is delivered unchanged while this is on.
    void SetPreserve(bool preserve) { m_preserve = preserve; }
    bool GetPreserve() const { return m_preserve; }
    // 1-based position of the last token delivered, or of the place where scanning failed.
    uint32_t GetLine() const { return static_cast<uint32_t>(m_line); }
    uint32_t GetColumn() const { return static_cast<uint32_t>(m_column + 1); }

    // Longest name, and longest piece of text delivered as one token (longer runs come as
    // several consecutive text tokens).
    static constexpr size_t kMaxName = 4096;
    static constexpr size_t kMaxPiece = 65536;

private:
    enum Condition : int32_t {
        Start = 0,
        Content = 1,
        CData = 2,
        Tag = 3,
        DoubleQuoted = 4,
        SingleQuoted = 5,
        Comment = 6,
        Instruction = 7,
        Doctype = 8,
    };
    enum SpaceState : int32_t { AfterText = 0, Pending = 1, AfterTag = 2 };

    void Fill();
    // Makes at least `count` bytes after the cursor available unless the data ends first.
    void Ensure(size_t count);
    // The byte at cursor + offset after Ensure; -1 beyond the available data.
    int Peek(size_t offset) const {
        const size_t at = m_cursor + offset;
        return at < m_buffer.size() ? static_cast<unsigned char>(m_buffer[at]) : -1;
    }
    bool Matches(const char* text);
    void BeginStep();
    // Moves the cursor over bytes of the given classes, filling as needed, over at most `limit`
    // bytes; answers the number of bytes passed.
    size_t ScanRun(uint16_t classMask, size_t limit);
    bool ScanName();
    bool ScanReference(Common::WString& out);
    // Validates and converts [start, cursor) as UTF-8 into a text token; false (with the column
    // at the offending byte) when it is not valid.
    bool DeliverRun(size_t start);
    void DeliverText(Common::WString text);
    // The byte at the step start cannot start anything: End when it is the end sentinel.
    void EndScanning();
    // One step inside a comment, instruction or declaration: its terminator returns to content,
    // bytes of `skipClass` are passed over. False when scanning ended (End or Error delivered).
    bool SkipConstruct(const char* terminator, uint16_t skipClass);

    // One scanning step in the current condition, one function per kind of token: each answers
    // true when it delivered a token (End and Error included), false when scanning goes on from
    // a new step (a condition entered or left, whitespace passed over).
    bool ScanStep();
    bool ScanStart();
    bool ScanContent();
    bool ScanReferenceToken();
    bool ScanMarkup();
    bool ScanEndTag();
    bool ScanStartTag();
    bool ScanCData();
    bool ScanTag();
    bool ScanEquals();
    bool ScanAttributeValue();
    bool ScanDoctype();

    i_file& m_file;
    Condition m_condition = Start;
    SpaceState m_space = AfterTag;
    bool m_atEnd = false;
    int64_t m_line = 1;
    int64_t m_column = 0;
    bool m_preserve = false;
    std::string m_buffer;
    static constexpr size_t kChunk = 32768;
    std::unique_ptr<char[]> m_chunk;
    size_t m_tokenStart = 0;
    size_t m_cursor = 0;
    Token m_token = End;
    std::string m_name;
    Common::WString m_text;
};

// ParseXml of the frozen reader; a binary document goes to the library's binary reader, as there.
bool ParseXml(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line, uint32_t& column);

} // namespace FormatsTest::Reference
