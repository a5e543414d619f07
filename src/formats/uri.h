// Common::Uri: the parsed form of a URI or of a local path. Local paths (rooted, drive-letter,
// UNC, relative) are first turned into "file:" URIs; the text is then run through the generated
// URI lexer and the decoded components are kept.
#pragma once

#include <cstdint>
#include <string>

#include "core/sync/mutex.h"
#include "core/types.h"
#include "formats/uri_impl.h"

namespace Common {

class Uri {
public:
    // Parses `text`; throws Common::Error (module 0x26) when it is not a valid URI or path.
    explicit Uri(const WString& text);
    ~Uri();
    Uri(const Uri&) = delete;
    Uri& operator=(const Uri&) = delete;

    // The lower-case scheme without ":".
    WString GetScheme() const { return m_scheme; }
    // The host with ASCII letters lower-cased; empty without an authority.
    WString GetHost() const { return m_host; }
    // The path with its leading "/" or "\" when it has one.
    WString GetPath() const { return m_path; }
    // The port; -1 without a ":" port part, 0 when ":" is followed by no digits.
    int32_t GetPort() const { return m_port; }
    // The user name of the authority (the password is never kept), query and fragment.
    WString GetUser() const { return m_user; }
    WString GetQuery() const { return m_query; }
    WString GetFragment() const { return m_fragment; }

private:
    Mutex m_lock;
    WString m_scheme;
    WString m_user;
    WString m_host;
    int32_t m_port = -1;
    WString m_path;
    WString m_query;
    WString m_fragment;
};

// Runs the URI lexer over an already normalised URI text (UTF-8) while holding `lock` (may be
// null) and answers the components. Throws Common::Error 0x260002 when the lexer refuses the
// text or leaves part of it over; errors of the decoding pass through.
UriImpl::LexedUri LexUri(const std::string& utf8, Mutex* lock);

} // namespace Common
