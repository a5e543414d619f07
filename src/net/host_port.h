// A host and a port: read from the texts users give ("name:port", "[v6]:port", user information
// before an "@"), from the numbers servers list, and joined again as the user reads them and as a
// CONNECT names its target. A port is a 16-bit value, checked where a text or a number becomes one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/address_text.h"

namespace Network {

// A host (kept without brackets, also an IPv6 address) and its port.
struct HostPort {
    std::string Host;
    uint16_t Port = 0;
};

// A port as text gives it: decimal digits only, 1 to 65535 (no sign, blank or leading zero past
// five digits).
bool ParsePort(std::string_view text, uint16_t& port);
// A port as a number gives it (a server list's): 1 to 65535.
bool PortOfNumber(uint64_t number, uint16_t& port);

// What makes a "host[:port]" text unusable for a connection.
enum class HostPortFault {
    None,
    NoHost, // nothing before the ":" or the end (":3128", "user:secret@:3128")
    Port,   // a ":" not followed by a port (ParsePort)
    Host,   // a host no connection can use (IsUsableHost)
};

// The host and port of the authority `parts` of `text` (Common::ReadAuthority): `address.Port`
// is set only when the text names a port (`hasPort`). A fault leaves `address` as it was.
HostPortFault ReadHostPort(std::string_view text, const Common::AuthorityText& parts, HostPort& address,
                           bool& hasPort);

// Whether a host text (as written, an IPv6 address in brackets) can be connected to: a name or an
// IPv4 address (ASCII letters, digits, "-", "." and "_", and the bytes of non-ASCII characters), or
// an IPv6 address in brackets with an optional zone after "%" (letters, digits, ".", "_", "-").
// Refused: a bare IPv6 address, a bracket alone, "/", ",", blanks and every other character.
bool IsUsableHost(std::string_view host);

// The user information with the characters that would end it early for a URL reader ("/", "?",
// "#" and "@") escaped (%2F, %3F, %23, %40); every other character as it is.
std::string EscapeUserInfo(std::string_view userInfo);

// `host`, ":" and the port in decimal. An IPv6 address (with or without a zone, "fe80::1%eth0")
// is put in brackets, "[fd00::13]:8444", so that the text names one host and one port; a name, an
// IPv4 address, a host already in brackets or any other text stays as it is.
std::string FormatHostPort(const std::string& host, uint32_t port);
inline std::string FormatHostPort(const HostPort& address) {
    return FormatHostPort(address.Host, address.Port);
}

// Whether `host` is an IPv6 address as text, without brackets (a zone after "%" allowed).
bool IsIpv6Literal(const std::string& host);

} // namespace Network
