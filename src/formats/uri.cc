#include "formats/uri.h"

#include <antlr/ANTLRException.hpp>
#include <sstream>

#include "URIParser.hpp"
#include "core/error.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "formats/uri_impl.h"
#include "messages/message_keys.h"

namespace Common {

namespace {

bool IsAsciiLetter(WChar c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsSlash(WChar c) { return c == u'/' || c == u'\\'; }

// A letter, then only letters, digits, "+", "-" and "." up to the first ":".
bool HasScheme(const WString& text) {
    const size_t colon = text.find(u':');
    if (colon == WString::npos || text.empty() || !IsAsciiLetter(text[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const WChar c = text[i];
        if (!IsAsciiLetter(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

bool StartsWithFtpOrSmb(const WString& text) {
    if (text.size() < 4) return false;
    WString prefix = text.substr(0, 4);
    if (!ToLower(prefix)) return false;
    return prefix == u"ftp:" || prefix == u"smb:";
}

WString EscapeUri(const WString& text, unsigned mask) {
    const std::string escaped = UriImpl::Escape(UriImpl::ToUtf8(text), mask);
    return WidenBytes(escaped.data(), escaped.size());
}

// Local paths become "file:" URIs; "ftp:" and "smb:" texts are escaped; other URIs stay.
WString NormalizeUri(const WString& text) {
    if (text[0] == u'/' && (text.size() == 1 || text[1] != u'/'))
        return u"file:" + EscapeUri(text, UriImpl::kRootedPathMask);
    if (StartsWithFtpOrSmb(text)) return EscapeUri(text, UriImpl::kFtpMask);
    const bool driveLetter = text.size() >= 2 && text[1] == u':' && IsAsciiLetter(text[0]);
    const bool doubleSlash = text.size() >= 2 && IsSlash(text[0]) && IsSlash(text[1]);
    if (driveLetter || text.size() <= 2 || doubleSlash || !HasScheme(text))
        return u"file:" + EscapeUri(text, UriImpl::kLocalPathMask);
    return text;
}

std::unique_ptr<URIParser> ParseUri(Mutex* lock, const WString& text) {
    if (text.empty()) throw Error(TRACE_LOCATION, 0x260001, Msg::UriEmpty);
    return LexUri(UriImpl::ToUtf8(NormalizeUri(text)), lock);
}

} // namespace

std::unique_ptr<URIParser> LexUri(const std::string& utf8, Mutex* lock) {
    MutexLock guard(lock);
    std::istringstream input(utf8);
    auto parser = std::make_unique<URIParser>(input);
    try {
        parser->Reset();
        parser->mURI(false);
        const int next = parser->LA(1);
        if (next != antlr::CharScanner::EOF_CHAR) {
            const char symbol = static_cast<char>(next);
            const WString field = WidenBytes(&symbol, 1);
            throw MakeFieldError(TRACE_LOCATION, 0x260002, Msg::UriIncorrectSymbol,
                                 {ErrorField::WideString("string", field.c_str())});
        }
    } catch (const antlr::ANTLRException& e) {
        const std::string message = e.getMessage();
        const WString field = WidenBytes(message.data(), message.size());
        throw MakeFieldError(TRACE_LOCATION, 0x260002, Msg::UriInvalid,
                             {ErrorField::WideString("string", field.c_str())});
    }
    return parser;
}

Uri::Uri(const WString& text) {
    const std::unique_ptr<URIParser> parser = ParseUri(&m_lock, text);
    m_scheme = parser->GetScheme();
    m_user = parser->GetUser();
    m_host = parser->GetHost();
    m_port = parser->GetPort();
    m_path = parser->GetPath();
    m_query = parser->GetQuery();
    m_fragment = parser->GetFragment();
}

Uri::~Uri() = default;

} // namespace Common
