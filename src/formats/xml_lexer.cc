#include "formats/xml_lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "file/file_object.h"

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

// What DecodeUtf8 made of a run of bytes.
struct Decoded {
    size_t Units = 0;          // UTF-16 units written
    size_t Bad = SIZE_MAX;     // offset of the first byte of an invalid sequence, SIZE_MAX for none
    size_t BlankIn = SIZE_MAX; // with Fold: offset of the last whitespace run before the end or Bad
    size_t BlankOut = 0;       // the units written before that run
};

// Decodes UTF-8 into UTF-16 under the reader's rules (TAB, LF, CR and 0x20-0x7F single bytes;
// no surrogates, overlong forms, U+FFFE or U+FFFF) into `out`, which has room for `size` units.
// With Fold, every run of whitespace becomes one space. Stops at the first invalid sequence.
template <bool Fold>
Decoded DecodeUtf8(const unsigned char* p, size_t size, Common::WChar* out) {
    Decoded result;
    size_t i = 0;
    size_t n = 0;
    while (i < size) {
        const unsigned b = p[i];
        if (b < 0x80) {
            if (b > 0x20 || (!Fold && b == 0x20)) {
                out[n++] = static_cast<Common::WChar>(b);
                ++i;
                continue;
            }
            if (b != 9 && b != 10 && b != 13 && b != 0x20) {
                result.Bad = i;
                break;
            }
            if (!Fold) {
                out[n++] = static_cast<Common::WChar>(b);
                ++i;
                continue;
            }
            result.BlankIn = i;
            result.BlankOut = n;
            out[n++] = u' ';
            do {
                ++i;
            } while (i < size && Is(p[i], kWhite));
            continue;
        }
        auto cont = [&](size_t at, unsigned low, unsigned high) {
            return at < size && p[at] >= low && p[at] <= high;
        };
        if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(i + 1, 0x80, 0xBF)) {
                result.Bad = i;
                break;
            }
            out[n++] = static_cast<Common::WChar>((b & 0x1F) << 6 | (p[i + 1] & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            unsigned low = 0x80, high = 0xBF;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
            if (!cont(i + 1, low, high) || !cont(i + 2, 0x80, 0xBF)) {
                result.Bad = i;
                break;
            }
            const unsigned value = (b & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
            if (value == 0xFFFE || value == 0xFFFF) {
                result.Bad = i;
                break;
            }
            out[n++] = static_cast<Common::WChar>(value);
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            unsigned low = 0x80, high = 0xBF;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
            if (!cont(i + 1, low, high) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) {
                result.Bad = i;
                break;
            }
            const unsigned value =
                (b & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
            out[n++] = static_cast<Common::WChar>(0xD800 | (value - 0x10000) >> 10);
            out[n++] = static_cast<Common::WChar>(0xDC00 | (value & 0x3FF));
            i += 4;
        } else {
            result.Bad = i;
            break;
        }
    }
    result.Units = n;
    return result;
}

// Counts the bytes [p, end) into a line and a column: LF starts a new line at column 0, TAB moves
// to the next multiple of 8, every other byte adds one.
void CountLinesAndColumns(const char* p, const char* end, int64_t& line, int64_t& column) {
    while (const void* found = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
        ++line;
        column = 0;
        p = static_cast<const char*>(found) + 1;
    }
    while (const void* found = std::memchr(p, '\t', static_cast<size_t>(end - p))) {
        column += static_cast<const char*>(found) - p;
        column = (column | 7) + 1;
        p = static_cast<const char*>(found) + 1;
    }
    column += end - p;
}

} // namespace

char* xml_lexer::Buffer::Room(size_t count) {
    if (m_capacity - m_size < count) {
        const size_t capacity = std::max(2 * m_capacity, m_size + count);
        std::unique_ptr<char[]> bytes(new char[capacity]);
        if (m_size != 0) std::memcpy(bytes.get(), m_bytes.get(), m_size);
        m_bytes = std::move(bytes);
        m_capacity = capacity;
    }
    return m_bytes.get() + m_size;
}

void xml_lexer::Buffer::EraseFront(size_t count) {
    std::memmove(m_bytes.get(), m_bytes.get() + count, m_size - count);
    m_size -= count;
}

xml_lexer::xml_lexer(i_file& file) : m_file(file) {
    m_token = Error; // anything but End, so that the first Next scans
    Next();
}

void xml_lexer::Fill() {
    if (m_atEnd) return;
    if (m_tokenStart > 0) {
        CountTo(m_tokenStart);
        m_buffer.EraseFront(m_tokenStart);
        m_cursor -= m_tokenStart;
        m_counted = 0;
        m_tokenStart = 0;
    }
    // At the start only up to four bytes, so that a binary document loses exactly its magic.
    const size_t available = m_buffer.size() - m_cursor;
    const size_t chunk = m_condition == Start ? (available >= 4 ? 0 : 4 - available) : 32768;
    if (chunk == 0) return;
    uint64_t got = 0;
    m_file.Read(m_buffer.Room(chunk), chunk, got);
    if (got > chunk) got = chunk;
    m_buffer.Grow(static_cast<size_t>(got));
    if (got == 0) {
        // End of the data or a read error (which stays in the file): the NUL sentinel.
        m_atEnd = true;
        m_buffer.push_back('\0');
    }
}

void xml_lexer::Ensure(size_t count) {
    while (!m_atEnd && m_buffer.size() - m_cursor < count) Fill();
}

bool xml_lexer::Matches(const char* text) {
    for (size_t i = 0; text[i] != '\0'; ++i) {
        Ensure(i + 1);
        if (Peek(i) != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

void xml_lexer::CountTo(size_t end) {
    CountLinesAndColumns(m_buffer.data() + m_counted, m_buffer.data() + end, m_line, m_column);
    m_counted = end;
}

xml_lexer::Position xml_lexer::GetPosition() const {
    int64_t line = m_line;
    int64_t column = m_column;
    CountLinesAndColumns(m_buffer.data() + m_counted, m_buffer.data() + m_tokenStart, line, column);
    return {static_cast<uint32_t>(line), static_cast<uint32_t>(column + 1)};
}

size_t xml_lexer::ScanRun(uint16_t classMask, size_t limit) {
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

bool xml_lexer::ScanName() {
    const size_t length = ScanRun(kName, kMaxName + 1);
    if (length == 0 || length > kMaxName) return false;
    // Fill may have moved the bytes: the name ends at the cursor.
    m_name.assign(m_buffer.data() + (m_cursor - length), length);
    return true;
}

// At "&": a predefined entity or a character reference.
bool xml_lexer::ScanReference(Common::WString& out) {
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

void xml_lexer::AppendTextTo(Common::WString& target) {
    // The token's storage is handed over only when it is not much larger than its text.
    if (target.empty() && m_text.capacity() <= 2 * m_text.size() + 16)
        target.swap(m_text);
    else
        target += m_text;
}

void xml_lexer::DeliverText() {
    if (m_space == Pending) m_text.insert(m_text.begin(), u' ');
    m_space = AfterText;
    m_token = Text;
}

void xml_lexer::FailText(size_t bad) {
    CountTo(m_tokenStart);
    m_column += static_cast<int64_t>(bad);
    m_text.clear();
    m_token = Error;
}

void xml_lexer::CutBeforeSplitSequence() {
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

void xml_lexer::DeliverWords(uint16_t textClass) {
    // The step starts at a text byte, so the run never starts with whitespace.
    if (ScanRun(textClass, kMaxPiece) == kMaxPiece) {
        Ensure(1);
        const char* data = m_buffer.data();
        size_t blank = m_cursor;
        while (blank > m_tokenStart && !Is(static_cast<unsigned char>(data[blank - 1]), kWhite)) --blank;
        if (blank == m_tokenStart) {
            // One word alone is cut at the limit.
            CutBeforeSplitSequence();
        } else if (Is(Peek(0), textClass)) {
            // The run goes on past the piece: the token ends before its last whitespace.
            while (Is(static_cast<unsigned char>(data[blank - 1]), kWhite)) --blank;
            m_cursor = blank;
        }
    }
    const char* data = m_buffer.data();
    size_t end = m_cursor;
    while (Is(static_cast<unsigned char>(data[end - 1]), kWhite)) --end;
    bool pendingAfter = end < m_cursor;
    const size_t pending = m_space == Pending ? 1 : 0;
    m_text.resize(pending + (end - m_tokenStart));
    if (pending != 0) m_text[0] = u' ';
    const Decoded decoded = DecodeUtf8<true>(reinterpret_cast<const unsigned char*>(data) + m_tokenStart,
                                             end - m_tokenStart, m_text.data() + pending);
    if (decoded.Bad != SIZE_MAX) {
        if (decoded.BlankIn == SIZE_MAX) {
            FailText(decoded.Bad);
            return;
        }
        // The words before the invalid one are the token; that word is scanned again, and fails,
        // at the start of a step of its own.
        m_text.resize(pending + decoded.BlankOut);
        m_cursor = m_tokenStart + decoded.BlankIn;
        pendingAfter = false;
    } else {
        m_text.resize(pending + decoded.Units);
    }
    m_space = pendingAfter ? Pending : AfterText;
    m_token = Text;
}

void xml_lexer::DeliverCData() {
    ScanRun(kCDataText, kMaxPiece);
    if (m_cursor - m_tokenStart >= kMaxPiece) CutBeforeSplitSequence();
    const size_t size = m_cursor - m_tokenStart;
    m_text.resize(size);
    const Decoded decoded = DecodeUtf8<false>(
        reinterpret_cast<const unsigned char*>(m_buffer.data()) + m_tokenStart, size, m_text.data());
    if (decoded.Bad != SIZE_MAX) {
        FailText(decoded.Bad);
        return;
    }
    m_text.resize(decoded.Units);
    DeliverText();
}

void xml_lexer::EndScanning() {
    if (m_cursor >= m_buffer.size()) {
        m_token = End;
        return;
    }
    ++m_cursor;
    // The sentinel is always the last byte once the data has ended.
    m_token = m_atEnd && m_cursor == m_buffer.size() ? End : Error;
}

bool xml_lexer::SkipConstruct(const char* terminator, uint16_t skipClass) {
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
bool xml_lexer::ScanStart() {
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

// Content: markup, a run of text, whitespace or a reference.
bool xml_lexer::ScanContent() {
    Ensure(10);
    const int c = Peek(0);
    if (c == '<') return ScanMarkup();
    if (Is(c, kContentText)) {
        // Under preserve whitespace comes as tokens of its own.
        DeliverWords(m_preserve ? kContentText : kContentText | kWhite);
        return true;
    }
    if (Is(c, kWhite)) {
        ScanRun(kWhite, kMaxPiece);
        if (m_preserve) {
            m_text.assign(m_buffer.data() + m_tokenStart, m_buffer.data() + m_cursor);
            DeliverText();
            return true;
        }
        if (m_space == AfterText) m_space = Pending;
        return false;
    }
    if (c == '&') return ScanReferenceToken();
    EndScanning();
    return true;
}

// At "&" in content or in an attribute value: the reference as a text token.
bool xml_lexer::ScanReferenceToken() {
    if (ScanReference(m_text))
        DeliverText();
    else
        m_token = Error;
    return true;
}

// At "<" in content: a tag, or a comment, instruction, declaration or CDATA section to enter.
bool xml_lexer::ScanMarkup() {
    const int next = Peek(1);
    if (Is(next, kNameStart)) return ScanStartTag();
    if (next == '/') return ScanEndTag();
    if (next == '?') {
        m_cursor += 2;
        m_condition = Instruction;
        return false;
    }
    if (next == '!') {
        if (Matches("<!--")) {
            m_cursor += 4;
            m_condition = Comment;
            return false;
        }
        if (Matches("<!DOCTYPE") && Is(Peek(9), kWhite)) {
            m_cursor += 10;
            m_condition = Doctype;
            return false;
        }
        if (Matches("<![CDATA[")) {
            if (m_space == Pending) {
                DeliverText(); // the pending space alone; the section comes next
                return true;
            }
            m_cursor += 9;
            m_condition = CData;
            m_space = AfterText;
            return false;
        }
    }
    m_token = Error;
    return true;
}

// At "</": the end tag's name.
bool xml_lexer::ScanEndTag() {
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
bool xml_lexer::ScanStartTag() {
    if (m_space == Pending) {
        DeliverText(); // the pending space alone; the tag comes next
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
bool xml_lexer::ScanCData() {
    Ensure(3);
    const int c = Peek(0);
    if (c == '\t' || c == '\n') {
        ++m_cursor;
        m_text.assign(1, static_cast<Common::WChar>(c));
        DeliverText();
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
            DeliverText();
            return true;
        }
        ++m_cursor;
        m_text.assign(1, u']');
        DeliverText();
        return true;
    }
    if (Is(c, kCDataText)) {
        DeliverCData();
        return true;
    }
    EndScanning();
    return true;
}

// Inside a tag: whitespace, "/>", an attribute name, "=" with the opening quote, or ">".
bool xml_lexer::ScanTag() {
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
bool xml_lexer::ScanEquals() {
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
bool xml_lexer::ScanAttributeValue() {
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
    DeliverWords((m_condition == DoubleQuoted ? kDoubleQuoted : kSingleQuoted) | kWhite);
    return true;
}

// Inside a document type declaration: an internal subset is refused, the rest passed over.
bool xml_lexer::ScanDoctype() {
    Ensure(1);
    if (Peek(0) == '[') {
        m_token = Error; // internal subsets are not supported
        return true;
    }
    return !SkipConstruct(">", kDoctypeSkip);
}

bool xml_lexer::ScanStep() {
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

void xml_lexer::Next() {
    if (m_token == End) return;
    m_name.clear();
    m_text.clear();
    do {
        BeginStep();
    } while (!ScanStep());
}
