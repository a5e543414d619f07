// Where the parts of an address's authority stand: "[user[:password]@]host[:port]", followed by a
// path, a query or a fragment. Every reader of an address the user gives (the REST host, the
// proxy) and the masks that hide its password read it here, so that what is hidden is what is
// sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Common {

struct AuthorityText {
    static constexpr std::size_t kNone = std::string::npos;

    std::size_t Start = 0;           // where the authority begins
    std::size_t UserInfoEnd = kNone; // the "@" that ends the user information; kNone: none
    std::size_t HostStart = 0;       // past that "@", or Start
    std::size_t HostEnd = 0;         // the host's end (an IPv6 address with its brackets)
    std::size_t PortStart = kNone;   // past the ":" before the port; kNone: no ":"
    std::size_t End = 0;             // the first "/", "?" or "#" after the host, or the text's end

    bool HasUserInfo() const { return UserInfoEnd != kNone; }
    bool HasPort() const { return PortStart != kNone; }
    // The port text (empty without one): from PortStart to End.
    std::string_view PortText(std::string_view text) const {
        return HasPort() ? text.substr(PortStart, End - PortStart) : std::string_view();
    }
};

// How far the user information may reach.
enum class UserInfoRule {
    // A text the user typed (-h, -x): the user information may hold any character, "/", "?", "#"
    // and "@" included, and ends at the last "@" of the text, so that a password such as
    // "4321#H2x" or "a/b?c" stays whole.
    AnyCharacter,
    // A URL as libcurl reads it (the transport's, whose user information is escaped): the host part
    // ends at the first "/", "?" or "#", and the user information at its last "@".
    Url,
};

// Reads the authority that begins at `start`. The host part ends at the first "/", "?" or "#"
// after the user information. A host that begins with "[" runs to its "]" (an IPv6 address; the
// brackets belong to the host), and a ":" right after it starts the port; any other host ends at
// the host part's last ":", which starts the port. A host part that does not fit (a "[" without
// "]", text after the "]") is all host, for the caller to refuse.
AuthorityText ReadAuthority(std::string_view text, std::size_t start,
                            UserInfoRule rule = UserInfoRule::AnyCharacter);

// Where the authority of an address begins: past the blanks before it and past "scheme://" when
// the text begins with one (a letter, then letters, digits, "+", "-" and "."); else at its
// first character that is no blank. The REST host is read so, and "https://" put before it
// when it has no scheme.
std::size_t AuthorityStart(std::string_view text);

} // namespace Common
