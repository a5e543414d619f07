/*
 * Splits a URI or local path into its components. NormalizeUri brings the text into URI form,
 * LexUri runs the lexer over its UTF-8 bytes and turns a bad outcome into an exception, and the
 * constructor copies the components. A failure anywhere leaves the constructor by exception, so no
 * partly filled Uri exists.
 */
#include "formats/uri.h"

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
    // Needs all four characters, colon included, and compares a lower-cased copy, so "FTP:"
    // matches as well.
    if (text.size() < 4) return false;
    WString prefix = text.substr(0, 4);
    if (!ToLower(prefix)) return false;
    return prefix == u"ftp:" || prefix == u"smb:";
}

WString EscapeUri(const WString& text, unsigned mask) {
    // Escape leaves only ASCII bytes, so widening byte by byte loses nothing: U+00E9 is C3 A9 in
    // UTF-8 and comes out as "%c3%a9".
    const std::string escaped = UriImpl::Escape(UriImpl::ToUtf8(text), mask);
    return WidenBytes(escaped.data(), escaped.size());
}

// Local paths become "file:" URIs; "ftp:" and "smb:" texts are escaped; other URIs stay.
WString NormalizeUri(const WString& text) {
    // Reads text[0] unchecked; ParseUri has already refused the empty text. The mask keeps slashes
    // but not colons, so "/a:b" becomes "file:/a%3ab", while "//host" falls through to the
    // double-slash case.
    if (text[0] == u'/' && (text.size() == 1 || text[1] != u'/'))
        return u"file:" + EscapeUri(text, UriImpl::kRootedPathMask);
    // 199 = 128 + 64 + 4 + 2 + 1 keeps "%", "@", ":", "?" and slashes, so escapes already in the
    // text are not escaped twice.
    if (StartsWithFtpOrSmb(text)) return EscapeUri(text, UriImpl::kFtpMask);
    // A drive letter also satisfies HasScheme, so without this test "C:\a b" would pass as a URI
    // of scheme "C". With it the result is "file:C:\a%20b".
    const bool driveLetter = text.size() >= 2 && text[1] == u':' && IsAsciiLetter(text[0]);
    const bool doubleSlash = text.size() >= 2 && IsSlash(text[0]) && IsSlash(text[1]);
    if (driveLetter || text.size() <= 2 || doubleSlash || !HasScheme(text))
        return u"file:" + EscapeUri(text, UriImpl::kLocalPathMask);
    return text;
}

UriImpl::LexedUri ParseUri(Mutex* lock, const WString& text) {
    if (text.empty()) throw Error(TRACE_LOCATION, 0x260001, Msg::UriEmpty);
    return LexUri(UriImpl::ToUtf8(NormalizeUri(text)), lock);
}

} // namespace

UriImpl::LexedUri LexUri(const std::string& utf8, Mutex* lock) {
    MutexLock guard(lock);
    UriImpl::LexedUri uri;
    const UriImpl::LexOutcome outcome = UriImpl::Lex(utf8, uri);
    switch (outcome.What) {
    case UriImpl::LexOutcome::Kind::Done: break;
    case UriImpl::LexOutcome::Kind::LeftOver: {
        const WString field = WidenBytes(&outcome.Symbol, 1);
        throw MakeFieldError(TRACE_LOCATION, 0x260002, Msg::UriIncorrectSymbol,
                             {ErrorField::WideString("string", field.c_str())});
    }
    case UriImpl::LexOutcome::Kind::Refused: {
        const WString field = WidenBytes(outcome.Message.data(), outcome.Message.size());
        throw MakeFieldError(TRACE_LOCATION, 0x260002, Msg::UriInvalid,
                             {ErrorField::WideString("string", field.c_str())});
    }
    }
    return uri;
}

// m_lock is a member and so already constructed when the body runs, which lets its address go to
// the lexer here.
Uri::Uri(const WString& text) {
    const UriImpl::LexedUri uri = ParseUri(&m_lock, text);
    m_scheme = uri.Scheme;
    m_user = uri.User;
    m_host = uri.Host;
    m_port = uri.Port;
    m_path = uri.Path;
    m_query = uri.Query;
    m_fragment = uri.Fragment;
}

Uri::~Uri() = default;

} // namespace Common
