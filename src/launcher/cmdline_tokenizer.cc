/*
 * Cuts one text into tokens in a single pass and hands them out through an enumerator. Read turns
 * raw characters into classified ones and alone moves the position, the quote state and the
 * escape, so Run and ReadUntilQuote must take its results strictly in order. Run gathers one token
 * at a time and leaves each quoted section to ReadUntilQuote, which gives back the first character
 * after it. A failure is thrown, so no partial list gets out.
 */
#include "launcher/cmdline_tokenizer.h"

#include <vector>

#include "core/error.h"
#include "core/trace_location.h"
#include "messages/message_keys.h"

namespace Common {
namespace {

constexpr uint32_t kParseFailed = 10;

enum class Kind { Ordinary, Quote, Separator, End };
enum class QuoteState { None, Single, Double };

struct Character {
    Kind kind = Kind::End;
    WChar value = 0;
};

class Tokenizer {
public:
    // Any mode other than kTokenizeWindows counts as kTokenizeWithEscapes. The text is held by
    // reference and must outlive the tokenizer.
    Tokenizer(const WString& text, uint32_t mode)
        : m_text(text), m_mode(mode == kTokenizeWindows ? kTokenizeWindows : kTokenizeWithEscapes) {}

    std::vector<WString> Run() {
        std::vector<WString> tokens;
        Character c = Read();
        for (;;) {
            while (c.kind == Kind::Separator) c = Read();
            if (c.kind == Kind::End) break;
            // Quoted and plain parts that touch make one token: a"b c"d gives ab cd. The token is
            // stored even when empty, so a lone "" yields an empty argument.
            WString token;
            while (c.kind == Kind::Ordinary || c.kind == Kind::Quote) {
                if (c.kind == Kind::Quote) {
                    c = ReadUntilQuote(token);
                } else {
                    token.push_back(c.value);
                    c = Read();
                }
            }
            tokens.push_back(std::move(token));
        }
        return tokens;
    }

private:
    // Zero past the end doubles as the end mark, so looking ahead needs no bounds check.
    WChar At(size_t index) const { return index < m_text.size() ? m_text[index] : WChar(0); }

    // One character with its kind; updates the quote state and the escape.
    Character Read() {
        if (At(m_position) == 0) return {Kind::End, 0};
        WChar c = At(m_position);
        size_t taken = m_position++;
        if (c == u'\\' && !m_escape) {
            if (m_mode == kTokenizeWindows) {
                // Only a double quote behind the whole run makes the backslashes special. With
                // three at 0 to 2 and the quote at 3, m_escapeEnd is 2: one call takes 0 and 1 and
                // gives a backslash, the next takes 2 and 3 and gives a literal quote. With two,
                // the escape ends at 1 and the quote still groups.
                size_t next = m_position;
                while (At(next) == u'\\') ++next;
                if (At(next) == u'"') {
                    m_escape = true;
                    m_escapeEnd = next - 1;
                }
            } else {
                const WChar next = At(m_position);
                if (m_quote == QuoteState::None ||
                    (m_quote == QuoteState::Double && (next == u'\\' || next == u'"'))) {
                    m_escape = true;
                    m_escapeEnd = taken + 1;
                }
            }
        }
        const bool escaped = m_escape;
        if (m_escape && c == u'\\') {
            // The backslash is dropped; the character after it is taken literally.
            if (At(m_position) == 0) {
                // Reached only in mode 1 by a backslash that ends the text outside quotes; the
                // other escapes start after seeing a character behind the backslash.
                throw Error(TRACE_LOCATION_NAMED("(anonymous)::TokenIterator::Get"), kParseFailed,
                            Msg::CommandLineParseFailed);
            }
            c = At(m_position);
            taken = m_position++;
        }
        Character result{Kind::Ordinary, c};
        if (c == u' ' || c == u'\t') {
            if (m_quote == QuoteState::None && !escaped) result.kind = Kind::Separator;
        } else if (c == u'"' && !escaped) {
            if (m_quote == QuoteState::None) {
                result.kind = Kind::Quote;
                m_quote = QuoteState::Double;
            } else if (m_quote == QuoteState::Double) {
                result.kind = Kind::Quote;
                m_quote = QuoteState::None;
            }
        } else if (c == u'\'' && !escaped) {
            if (m_quote == QuoteState::None && m_mode == kTokenizeWithEscapes) {
                result.kind = Kind::Quote;
                m_quote = QuoteState::Single;
            } else if (m_quote == QuoteState::Single) {
                result.kind = Kind::Quote;
                m_quote = QuoteState::None;
            }
        }
        if (m_escape && taken >= m_escapeEnd) m_escape = false;
        return result;
    }

    // The rest of a quoted section whose opening quote was just read; answers the character
    // after the section, for the token reader.
    Character ReadUntilQuote(WString& token) {
        for (;;) {
            Character c = Read();
            while (c.kind != Kind::Quote) {
                if (c.kind == Kind::End) {
                    throw Error(TRACE_LOCATION_NAMED("(anonymous)::Tokenizer::ReadUntilQuote"), kParseFailed,
                                Msg::CommandLineParseFailed);
                }
                token.push_back(c.value);
                c = Read();
            }
            // The closing quote; a quote that opens again right after it stands for itself.
            Character next = Read();
            if (next.kind != Kind::Quote) return next;
            // Reading this quote has set the quote state again, so the loop goes on to the next
            // closing one: "a""b" gives a"b.
            token.push_back(next.value);
        }
    }

    const WString& m_text;
    const uint32_t m_mode;
    size_t m_position = 0;
    QuoteState m_quote = QuoteState::None;
    bool m_escape = false;
    size_t m_escapeEnd = 0;
};

} // namespace

std::unique_ptr<TokenEnumerator> TokenizeCommandLine(const WString& text, uint32_t mode) {
    // The text ends at its first NUL, as the system's text would.
    const WString bounded(text.c_str());
    Tokenizer tokenizer(bounded, mode);
    return CreateTokenEnumerator(tokenizer.Run());
}

} // namespace Common
