#include "xml_reference_reader.h"

#include <array>
#include <vector>

#include "file/file_object.h"
#include "formats/binary_xml.h"

namespace FormatsTest::Reference {

namespace {

// Byte classes.
enum : uint16_t {
    kWhite = 1,         // TAB LF CR space
    kContentText = 2,   // continues a text run in content: not 0x00-0x20, "&", "<"
    kCDataText = 4,     // 0x20-0xFF except "]"
    kDoubleQuoted = 8,  // continues a value run in double quotes
    kSingleQuoted = 16, // continues a value run in single quotes
    kNameStart = 32,    // ":" A-Z "_" a-z
    kName = 64,         // name start, "-" "." 0-9
    kStop = 128,        // a forbidden control byte or NUL: ends scanning
    kCommentSkip = 256, // skipped inside a comment in one run: not "-" and not kStop
    kPiSkip = 512,      // skipped inside a processing instruction: not "?" and not kStop
    kDoctypeSkip = 1024 // skipped inside a document type declaration: not ">", "[" or kStop
};

constexpr std::array<uint16_t, 256> MakeClasses() {
    std::array<uint16_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        uint16_t c = 0;
        const bool white = b == 9 || b == 10 || b == 13 || b == 32;
        const bool stop = b < 0x20 && !white;
        if (white) c |= kWhite;
        if (stop) c |= kStop;
        if (b > 0x20 && b != '&' && b != '<') {
            c |= kContentText;
            if (b != '"') c |= kDoubleQuoted;
            if (b != '\'') c |= kSingleQuoted;
        }
        if (b >= 0x20 && b != ']') c |= kCDataText;
        const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (letter || b == ':' || b == '_') c |= kNameStart | kName;
        if ((b >= '0' && b <= '9') || b == '-' || b == '.') c |= kName;
        if (!stop && b != '-') c |= kCommentSkip;
        if (!stop && b != '?') c |= kPiSkip;
        if (!stop && b != '>' && b != '[') c |= kDoctypeSkip;
        classes[static_cast<size_t>(b)] = c;
    }
    return classes;
}

constexpr std::array<uint16_t, 256> kClasses = MakeClasses();

bool Is(int byte, uint16_t mask) { return byte >= 0 && (kClasses[static_cast<size_t>(byte)] & mask) != 0; }

int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes UTF-8 into UTF-16 under the reader's rules (TAB, LF, CR and 0x20-0x7F single bytes;
// no surrogates, overlong forms, U+FFFE or U+FFFF). Answers the offset of the first byte of an
// invalid sequence, or `size` when all is valid.
size_t DecodeUtf8(const unsigned char* p, size_t size, Common::WString& out) {
    out.reserve(out.size() + size);
    size_t i = 0;
    while (i < size) {
        const unsigned b = p[i];
        if (b < 0x80) {
            if (b < 0x20 && b != 9 && b != 10 && b != 13) return i;
            out.push_back(static_cast<Common::WChar>(b));
            ++i;
            continue;
        }
        auto cont = [&](size_t at, unsigned low, unsigned high) {
            return at < size && p[at] >= low && p[at] <= high;
        };
        if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(i + 1, 0x80, 0xBF)) return i;
            out.push_back(static_cast<Common::WChar>((b & 0x1F) << 6 | (p[i + 1] & 0x3F)));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            unsigned low = 0x80, high = 0xBF;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
            if (!cont(i + 1, low, high) || !cont(i + 2, 0x80, 0xBF)) return i;
            const unsigned value = (b & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
            if (value == 0xFFFE || value == 0xFFFF) return i;
            out.push_back(static_cast<Common::WChar>(value));
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            unsigned low = 0x80, high = 0xBF;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
            if (!cont(i + 1, low, high) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) return i;
            const unsigned value =
                (b & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
            out.push_back(static_cast<Common::WChar>(0xD800 | (value - 0x10000) >> 10));
            out.push_back(static_cast<Common::WChar>(0xDC00 | (value & 0x3FF)));
            i += 4;
        } else {
            return i;
        }
    }
    return size;
}

} // namespace

reference_lexer::reference_lexer(i_file& file) : m_file(file) {
    m_token = Error; // anything but End, so that the first Next scans
    Next();
}

void reference_lexer::Fill() {
    if (m_atEnd) return;
    if (m_tokenStart > 0) {
        m_buffer.erase(0, m_tokenStart);
        m_cursor -= m_tokenStart;
        m_tokenStart = 0;
    }
    // At the start only up to four bytes, so that a binary document loses exactly its magic.
    const size_t available = m_buffer.size() - m_cursor;
    const size_t chunk = m_condition == Start ? (available >= 4 ? 0 : 4 - available) : kChunk;
    if (chunk == 0) return;
    // Read into a chunk of its own and appended, so that a read of a few bytes costs no more than
    // those bytes.
    if (!m_chunk) m_chunk.reset(new char[kChunk]);
    uint64_t got = 0;
    m_file.Read(m_chunk.get(), chunk, got);
    if (got > chunk) got = chunk;
    m_buffer.append(m_chunk.get(), static_cast<size_t>(got));
    if (got == 0) {
        // End of the data or a read error (which stays in the file): the NUL sentinel.
        m_atEnd = true;
        m_buffer.push_back('\0');
    }
}

void reference_lexer::Ensure(size_t count) {
    while (!m_atEnd && m_buffer.size() - m_cursor < count) Fill();
}

bool reference_lexer::Matches(const char* text) {
    for (size_t i = 0; text[i] != '\0'; ++i) {
        Ensure(i + 1);
        if (Peek(i) != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

void reference_lexer::BeginStep() {
    for (size_t i = m_tokenStart; i < m_cursor; ++i) {
        const char c = m_buffer[i];
        if (c == '\t') {
            m_column = (m_column | 7) + 1;
        } else if (c == '\n') {
            ++m_line;
            m_column = 0;
        } else {
            ++m_column;
        }
    }
    m_tokenStart = m_cursor;
}

size_t reference_lexer::ScanRun(uint16_t classMask, size_t limit) {
    size_t passed = 0;
    for (;;) {
        const size_t size = m_buffer.size();
        const char* data = m_buffer.data();
        size_t at = m_cursor;
        const size_t stop = size - at > limit - passed ? at + (limit - passed) : size;
        while (at < stop && (kClasses[static_cast<unsigned char>(data[at])] & classMask) != 0) ++at;
        passed += at - m_cursor;
        m_cursor = at;
        if (at < size || passed >= limit || m_atEnd) return passed;
        Fill();
    }
}

bool reference_lexer::ScanName() {
    const size_t length = ScanRun(kName, kMaxName + 1);
    if (length == 0 || length > kMaxName) return false;
    // Fill may have moved the bytes: the name ends at the cursor.
    m_name.assign(m_buffer, m_cursor - length, length);
    return true;
}

// At "&": a predefined entity or a character reference.
bool reference_lexer::ScanReference(Common::WString& out) {
    Ensure(2);
    if (Peek(1) == '#') {
        Ensure(3);
        const bool hex = Peek(2) == 'x';
        size_t at = hex ? 3 : 2;
        const size_t first = at;
        uint32_t value = 0;
        for (;;) {
            Ensure(at + 1);
            const int c = Peek(at);
            const int digit = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (digit < 0) break;
            // Past the largest code point the value only needs to stay too large.
            value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            if (++at - first > 64) return false;
        }
        if (at == first || Peek(at) != ';' || value > 0x10FFFF) return false;
        if (value > 0xFFFF) {
            out.push_back(static_cast<Common::WChar>(0xD800 | (value - 0x10000) >> 10));
            out.push_back(static_cast<Common::WChar>(0xDC00 | (value & 0x3FF)));
        } else {
            out.push_back(static_cast<Common::WChar>(value));
        }
        m_cursor += at + 1;
        return true;
    }
    static constexpr struct {
        const char* Text;
        Common::WChar Value;
    } kEntities[] = {{"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&apos;", u'\''}, {"&quot;", u'"'}};
    for (const auto& entity : kEntities) {
        if (Matches(entity.Text)) {
            out.push_back(entity.Value);
            m_cursor += std::char_traits<char>::length(entity.Text);
            return true;
        }
    }
    return false;
}

void reference_lexer::DeliverText(Common::WString text) {
    if (m_space == Pending) text.insert(text.begin(), u' ');
    m_space = AfterText;
    m_text = std::move(text);
    m_token = Text;
}

bool reference_lexer::DeliverRun(size_t start) {
    if (m_cursor - start >= kMaxPiece) {
        // A piece cut at the size limit ends before a sequence that it would split; the rest of
        // the run comes as the next text token.
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.data());
        for (size_t back = 1; back <= 3; ++back) {
            const unsigned char b = bytes[m_cursor - back];
            if (b < 0x80) break;
            if (b >= 0xC0) {
                const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                if (length > back) m_cursor -= back;
                break;
            }
        }
    }
    Common::WString text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.data()) + start;
    const size_t size = m_cursor - start;
    const size_t bad = DecodeUtf8(bytes, size, text);
    if (bad != size) {
        m_column += static_cast<int64_t>(start - m_tokenStart + bad);
        m_token = Error;
        return false;
    }
    DeliverText(std::move(text));
    return true;
}

void reference_lexer::EndScanning() {
    if (m_cursor >= m_buffer.size()) {
        m_token = End;
        return;
    }
    ++m_cursor;
    // The sentinel is always the last byte once the data has ended.
    m_token = m_atEnd && m_cursor == m_buffer.size() ? End : Error;
}

bool reference_lexer::SkipConstruct(const char* terminator, uint16_t skipClass) {
    if (Matches(terminator)) {
        m_cursor += std::char_traits<char>::length(terminator);
        m_condition = Content;
        return true;
    }
    const int c = Peek(0);
    if (c == static_cast<unsigned char>(terminator[0])) {
        ++m_cursor;
        return true;
    }
    if (Is(c, skipClass)) {
        ScanRun(skipClass, kMaxPiece);
        return true;
    }
    EndScanning();
    return false;
}

// At the very start: the binary magic, or a byte-order mark to pass over.
bool reference_lexer::ScanStart() {
    Ensure(4);
    if (Matches("BXML")) {
        m_cursor += 4;
        m_token = Magic;
        return true;
    }
    if (Matches("\xEF\xBB\xBF")) m_cursor += 3;
    m_condition = Content;
    return false;
}

// Content: whitespace, a reference, markup or a run of text.
bool reference_lexer::ScanContent() {
    Ensure(10);
    const int c = Peek(0);
    if (Is(c, kWhite)) {
        ScanRun(kWhite, kMaxPiece);
        if (m_preserve) {
            DeliverText(Common::WString(m_buffer.begin() + static_cast<ptrdiff_t>(m_tokenStart),
                                        m_buffer.begin() + static_cast<ptrdiff_t>(m_cursor)));
            return true;
        }
        if (m_space == AfterText) m_space = Pending;
        return false;
    }
    if (c == '&') return ScanReferenceToken();
    if (c == '<') return ScanMarkup();
    if (Is(c, kContentText)) {
        ScanRun(kContentText, kMaxPiece);
        DeliverRun(m_tokenStart);
        return true;
    }
    EndScanning();
    return true;
}

// At "&" in content or in an attribute value: the reference as a text token.
bool reference_lexer::ScanReferenceToken() {
    Common::WString text;
    if (ScanReference(text))
        DeliverText(std::move(text));
    else
        m_token = Error;
    return true;
}

// At "<" in content: a comment, instruction, declaration or CDATA section to enter, or a tag.
bool reference_lexer::ScanMarkup() {
    if (Matches("<!--")) {
        m_cursor += 4;
        m_condition = Comment;
        return false;
    }
    if (Matches("<?")) {
        m_cursor += 2;
        m_condition = Instruction;
        return false;
    }
    if (Matches("<!DOCTYPE") && Is(Peek(9), kWhite)) {
        m_cursor += 10;
        m_condition = Doctype;
        return false;
    }
    if (Matches("<![CDATA[")) {
        if (m_space == Pending) {
            DeliverText({}); // the pending space alone; the section comes next
            return true;
        }
        m_cursor += 9;
        m_condition = CData;
        m_space = AfterText;
        return false;
    }
    if (Peek(1) == '/') return ScanEndTag();
    if (Is(Peek(1), kNameStart)) return ScanStartTag();
    m_token = Error;
    return true;
}

// At "</": the end tag's name.
bool reference_lexer::ScanEndTag() {
    m_cursor += 2;
    if (!Is(Peek(0), kNameStart) || !ScanName()) {
        m_cursor = m_tokenStart;
        m_token = Error;
        return true;
    }
    m_token = EndTag;
    m_condition = Tag;
    m_space = AfterText;
    return true;
}

// At "<" and a name start: the start tag's name, after a pending space of its own.
bool reference_lexer::ScanStartTag() {
    if (m_space == Pending) {
        DeliverText({}); // the pending space alone; the tag comes next
        return true;
    }
    ++m_cursor;
    if (!ScanName()) {
        m_token = Error;
        return true;
    }
    m_token = StartTag;
    m_condition = Tag;
    m_space = AfterTag;
    return true;
}

// Inside a CDATA section: tabs and line feeds one by one, carriage returns dropped, the end of
// the section, or a run of text.
bool reference_lexer::ScanCData() {
    Ensure(3);
    const int c = Peek(0);
    if (c == '\t' || c == '\n') {
        ++m_cursor;
        DeliverText(Common::WString(1, static_cast<Common::WChar>(c)));
        return true;
    }
    if (c == '\r') {
        ++m_cursor;
        return false;
    }
    if (c == ']') {
        if (Matches("]]>")) {
            m_cursor += 3;
            m_condition = Content;
            DeliverText({});
            return true;
        }
        ++m_cursor;
        DeliverText(u"]");
        return true;
    }
    if (Is(c, kCDataText)) {
        ScanRun(kCDataText, kMaxPiece);
        DeliverRun(m_tokenStart);
        return true;
    }
    EndScanning();
    return true;
}

// Inside a tag: whitespace, "/>", an attribute name, "=" with the opening quote, or ">".
bool reference_lexer::ScanTag() {
    Ensure(2);
    const int c = Peek(0);
    if (Is(c, kWhite)) {
        ScanRun(kWhite, kMaxPiece);
        return false;
    }
    if (c == '/') {
        if (Peek(1) != '>') {
            m_token = Error;
            return true;
        }
        m_cursor += 2;
        m_token = EmptyEnd;
        m_condition = Content;
        m_space = AfterText;
        return true;
    }
    if (Is(c, kNameStart)) {
        m_token = ScanName() ? AttrName : Error;
        return true;
    }
    if (c == '=') return ScanEquals();
    if (c == '>') {
        ++m_cursor;
        m_token = TagEnd;
        m_condition = Content;
        return true;
    }
    EndScanning();
    return true;
}

// At "=" in a tag: optional whitespace and the quote that opens the value.
bool reference_lexer::ScanEquals() {
    ++m_cursor;
    // A long run of blanks is counted and let go piece by piece.
    while (ScanRun(kWhite, kMaxPiece) == kMaxPiece) BeginStep();
    Ensure(1);
    const int quote = Peek(0);
    if (quote != '"' && quote != '\'') {
        m_cursor = m_tokenStart;
        m_token = Error;
        return true;
    }
    ++m_cursor;
    m_token = Equals;
    m_condition = quote == '"' ? DoubleQuoted : SingleQuoted;
    m_space = AfterTag;
    return true;
}

// Inside a quoted attribute value: whitespace, the closing quote, a reference or a run of text.
bool reference_lexer::ScanAttributeValue() {
    Ensure(6);
    const int c = Peek(0);
    const int quote = m_condition == DoubleQuoted ? '"' : '\'';
    if (Is(c, kWhite)) {
        ScanRun(kWhite, kMaxPiece);
        if (m_space == AfterText) m_space = Pending;
        return false;
    }
    if (c == quote) {
        ++m_cursor;
        m_condition = Tag;
        m_space = AfterTag;
        return false;
    }
    if (c == '&') return ScanReferenceToken();
    if (c == '<' || Is(c, kStop) || c < 0) {
        EndScanning();
        return true;
    }
    ScanRun(m_condition == DoubleQuoted ? kDoubleQuoted : kSingleQuoted, kMaxPiece);
    DeliverRun(m_tokenStart);
    return true;
}

// Inside a document type declaration: an internal subset is refused, the rest passed over.
bool reference_lexer::ScanDoctype() {
    Ensure(1);
    if (Peek(0) == '[') {
        m_token = Error; // internal subsets are not supported
        return true;
    }
    return !SkipConstruct(">", kDoctypeSkip);
}

bool reference_lexer::ScanStep() {
    switch (m_condition) {
    case Start: return ScanStart();
    case Content: return ScanContent();
    case CData: return ScanCData();
    case Tag: return ScanTag();
    case DoubleQuoted:
    case SingleQuoted: return ScanAttributeValue();
    case Comment: return !SkipConstruct("-->", kCommentSkip);
    case Instruction: return !SkipConstruct("?>", kPiSkip);
    case Doctype: return ScanDoctype();
    }
    m_token = Error; // no other condition is ever set
    return true;
}

void reference_lexer::Next() {
    if (m_token == End) return;
    m_name.clear();
    m_text.clear();
    do {
        BeginStep();
    } while (!ScanStep());
}

namespace {

enum class Opened { Failed, Empty, WithContent };

// The attributes of the element whose start tag the lexer has just delivered, up to its ">" or
// "/>". `preserve` comes in as the inherited flag and goes out as the element's own.
Opened OpenElement(xml_node& node, reference_lexer& lexer, bool& preserve) {
    while (lexer.GetToken() == reference_lexer::AttrName) {
        const std::string name = lexer.GetName();
        if (node.attributes.count(name) != 0) return Opened::Failed;
        lexer.Next();
        if (lexer.GetToken() != reference_lexer::Equals) return Opened::Failed;
        lexer.Next();
        Common::WString value;
        while (lexer.GetToken() == reference_lexer::Text) {
            value += lexer.GetText();
            lexer.Next();
        }
        if (name == "xml:space" && value == u"preserve") {
            preserve = true;
            lexer.SetPreserve(true);
        }
        node.attributes.emplace(name, std::move(value));
    }
    if (lexer.GetToken() == reference_lexer::EmptyEnd) {
        lexer.Next();
        return Opened::Empty;
    }
    if (lexer.GetToken() == reference_lexer::TagEnd) {
        lexer.Next();
        return Opened::WithContent;
    }
    return Opened::Failed;
}

// Parses the element `root` (its start tag just delivered) with its content and end tag. Keeps
// its own stack of open elements instead of recursing; nesting beyond kMaxXmlDepth fails.
bool ParseElement(xml_node& root, reference_lexer& lexer, bool preserve) {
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
        case reference_lexer::StartTag: {
            if (open.size() >= kMaxXmlDepth) return false;
            auto owned = std::make_unique<xml_node>(lexer.GetName());
            xml_node* child = owned.get();
            child->parent = current.Node;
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
        case reference_lexer::Text:
            current.Node->Text.back() += lexer.GetText();
            lexer.Next();
            break;
        case reference_lexer::EndTag:
            if (lexer.GetName() != current.Node->Name) return false;
            lexer.Next();
            if (lexer.GetToken() != reference_lexer::TagEnd) return false;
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
    reference_lexer lexer(file);
    bool ok = false;
    switch (lexer.GetToken()) {
    case reference_lexer::Magic: {
        binary_reader sink(root);
        ok = ReadBinaryXml(sink, file);
        break;
    }
    case reference_lexer::StartTag:
        root = std::make_unique<xml_node>(lexer.GetName());
        lexer.Next();
        ok =
            ParseElement(*root, lexer, false) && lexer.GetToken() == reference_lexer::End && !file.HasError();
        break;
    default: break;
    }
    line = lexer.GetLine();
    column = lexer.GetColumn();
    return ok;
}

} // namespace FormatsTest::Reference
