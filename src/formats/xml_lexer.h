// The XML text lexer: turns the bytes of a text document, read in chunks from an input file
// object, into the tokens of the element parser. It skips the byte-order mark, processing
// instructions, comments and a document type declaration, resolves character references and the
// five predefined entities, validates UTF-8, folds whitespace unless asked to preserve it, and
// counts lines and columns. It never holds the whole document, and never throws for bad input:
// every problem is the error token. In content and attribute values a run of words with the
// whitespace between them comes as one text token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/types.h"

class i_file;

class xml_lexer {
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
    explicit xml_lexer(i_file& file);
    xml_lexer(const xml_lexer&) = delete;
    xml_lexer& operator=(const xml_lexer&) = delete;

    // Scans the next token; does nothing once the token is End.
    void Next();

    Token GetToken() const { return m_token; }
    // The name of a StartTag, EndTag or AttrName token.
    const std::string& GetName() const { return m_name; }
    // The content of a Text token.
    const Common::WString& GetText() const { return m_text; }
    // Appends the content of a Text token to `target`, handing over its storage when `target` is
    // empty; GetText is unspecified afterwards, until the next token.
    void AppendTextTo(Common::WString& target);
    // Whitespace in content is delivered unchanged while this is on.
    void SetPreserve(bool preserve) { m_preserve = preserve; }
    bool GetPreserve() const { return m_preserve; }
    // 1-based line and column of the last token delivered, or of the place where scanning failed.
    struct Position {
        uint32_t Line;
        uint32_t Column;
    };
    Position GetPosition() const;

    // Longest name, and the most bytes of the document one text token covers (longer text comes
    // as several consecutive text tokens).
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

    // The bytes read and not yet discarded. A read goes into room made at the end without filling
    // it first, so that a read of a few bytes costs no more than those bytes, however large the
    // chunk it was offered.
    class Buffer {
    public:
        size_t size() const { return m_size; }
        const char* data() const { return m_bytes.get(); }
        char operator[](size_t at) const { return m_bytes[at]; }
        // Room for `count` bytes after the end, not filled; Grow(n) takes the first n of them.
        char* Room(size_t count);
        void Grow(size_t count) { m_size += count; }
        void push_back(char byte) {
            *Room(1) = byte;
            Grow(1);
        }
        // Discards the first `count` bytes.
        void EraseFront(size_t count);

    private:
        std::unique_ptr<char[]> m_bytes;
        size_t m_size = 0;
        size_t m_capacity = 0;
    };

    void Fill();
    // Makes at least `count` bytes after the cursor available unless the data ends first.
    void Ensure(size_t count);
    // The byte at cursor + offset after Ensure; -1 beyond the available data.
    int Peek(size_t offset) const {
        const size_t at = m_cursor + offset;
        return at < m_buffer.size() ? static_cast<unsigned char>(m_buffer[at]) : -1;
    }
    bool Matches(const char* text);
    // Starts a scanning step at the cursor.
    void BeginStep() { m_tokenStart = m_cursor; }
    // Brings the counted line and column from the counted offset up to `end` (a buffer offset).
    void CountTo(size_t end);
    // Moves the cursor over bytes of the given classes, filling as needed, over at most `limit`
    // bytes; answers the number of bytes passed.
    size_t ScanRun(uint16_t classMask, size_t limit);
    bool ScanName();
    bool ScanReference(Common::WString& out);
    // At a text byte in content or in a value: the text up to the cursor, moved over bytes of
    // `textClass` (whitespace among them when it folds), as one text token. Whitespace runs
    // become one space; whitespace at the end becomes a pending space. A word whose UTF-8 is not
    // valid ends the token before it, or is the error when it comes first.
    void DeliverWords(uint16_t textClass);
    // Validates and converts [token start, cursor) of a CDATA section as UTF-8 into a text token;
    // the error (with the column at the offending byte) when it is not valid.
    void DeliverCData();
    // Ends a piece cut at the size limit before a UTF-8 sequence that it would split.
    void CutBeforeSplitSequence();
    // Refuses the text at the token start: the error token, the column at its offending byte.
    void FailText(size_t bad);
    // Delivers the text member as a text token, after a pending space.
    void DeliverText();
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
    // The line and column of the buffer offset m_counted; what lies between it and the token
    // start is counted when the bytes are discarded or the position is asked for.
    int64_t m_line = 1;
    int64_t m_column = 0;
    size_t m_counted = 0;
    bool m_preserve = false;
    Buffer m_buffer;
    size_t m_tokenStart = 0;
    size_t m_cursor = 0;
    Token m_token = End;
    std::string m_name;
    Common::WString m_text;
};
