// A host and a port: read from the texts users give ("name:port", "[v6]:port", user information
// before an "@"), from the numbers servers list, and joined again as the user reads them, as a
// CONNECT names its target and as a URL gives it to libcurl. A port is a 16-bit value, checked where
// a text or a number becomes one.
//
// This is the one home of that conversion: the proxy's settings, which keep a host and a port in
// fields of their own, become a HostPort and back here (the transport's server address is made
// from a HostPort and joined in net/http/server_address.h, with what this file writes), and no
// other file of the connection code casts a port or adds or removes the brackets of an IPv6
// address (scripts/check-layering holds src/net, src/cloud, src/storage and src/tool to it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/address_text.h"
#include "net/proxy.h"

namespace Network {

// A host (kept without brackets, also an IPv6 address, whose zone follows a plain "%": "fe80::1%lo")
// and its port.
struct HostPort {
    std::string Host;
    uint16_t Port = 0;
};

// A port as text gives it, as libcurl reads a URL's port: decimal digits only (no sign or blank,
// any number of leading zeros: "000443" is 443), 1 to 65535.
bool ParsePort(std::string_view text, uint16_t& port);
// A port as a number gives it (a server list's, a record's field): 1 to 65535, never taken modulo
// 65536; any other number leaves `port` as it was.
template <typename Number>
requires std::is_integral_v<Number>
bool PortOfNumber(Number number, uint16_t& port) {
    if (number == 0 || !std::in_range<uint16_t>(number)) return false;
    port = static_cast<uint16_t>(number);
    return true;
}

// The longest zone of an IPv6 address (an interface's name or number): an interface name's
// bound, IF_NAMESIZE less its terminating zero; libcurl reads no longer one.
inline constexpr std::size_t kMaxZoneLength = 15;

// What makes a "host[:port]" text unusable for a connection.
enum class HostPortFault {
    None,
    NoHost, // nothing before the ":" or the end (":3128", "user:secret@:3128")
    Port,   // a ":" followed by text that is no port (ParsePort)
    Host,   // a host no connection can use (IsUsableHost)
};

// The host and port of the authority `parts` of `text` (Common::ReadAuthority), read as libcurl
// reads a URL's: `address.Port` is set only when the text names a port (`hasPort`); a ":" with
// nothing after it names none, so the default port stays. The host is kept without its brackets,
// a name in another script than Latin in its ASCII form (AsciiName), and an IPv6 address with its
// zone as the connection reads it (a zone written "%25lo", as a URL escapes the "%", is "lo", as
// libcurl reads it). A fault leaves `address` as it was.
HostPortFault ReadHostPort(std::string_view text, const Common::AuthorityText& parts, HostPort& address,
                           bool& hasPort);

// A host name in the ASCII form the resolver and libcurl read, converted as libcurl converts it
// (IDNA 2008 after NFC, the transitional rules where those refuse the name): "bücher.example" is
// "xn--bcher-kva.example"; a name of ASCII characters alone as it is. Nothing for a name that
// has no such form (malformed UTF-8, a character no name may hold).
std::optional<std::string> AsciiName(std::string_view name);

// Whether a host text (as written, an IPv6 address in brackets) can be connected to: a name or an
// IPv4 address (ASCII letters, digits, "-", "." and "_", and characters outside ASCII that have an
// ASCII form, AsciiName), or
// an IPv6 address in brackets with an optional zone after "%" (letters, digits, ".", "_", "-"; at
// most kMaxZoneLength of them, past a "25" that escapes the "%" as in a URL when more follows it).
// Refused: a bare IPv6 address, a bracket alone, "/", ",", blanks and every other character.
bool IsUsableHost(std::string_view host);

// The user information with the characters that would end it early for a URL reader ("/", "?",
// "#" and "@") escaped (%2F, %3F, %23, %40), and "%" escaped (%25) so that a URL reader, which
// decodes the user information, reads the characters typed; every other character as it is.
std::string EscapeUserInfo(std::string_view userInfo);

// `host`, ":" and the port in decimal. An IPv6 address (with or without a zone, "fe80::1%eth0")
// is put in brackets, "[fd00::13]:8444", so that the text names one host and one port; a name, an
// IPv4 address, a host already in brackets or any other text stays as it is.
std::string FormatHostPort(const std::string& host, int64_t port);
inline std::string FormatHostPort(const HostPort& address) {
    return FormatHostPort(address.Host, address.Port);
}

// `host` and its port as the lines and boxes show them to the user: FormatHostPort's text, and
// for a name in its ASCII form whose labels encode another script ("xn--"), the name in that
// script first and the ASCII form after it: "bücher.example:443 (xn--bcher-kva.example)". The
// decoded name is shown without a control (Common::PrintableText).
std::string ShownHostPort(const std::string& host, int64_t port);
// The host alone as ShownHostPort shows it: "bücher.example (xn--bcher-kva.example)"; an IPv6
// address without brackets.
std::string ShownHost(const std::string& host);

// The host as the system's resolver takes it: an IPv6 address whose zone is the name of one of
// this machine's interfaces with the interface's number in its place ("fe80::1%lo" is
// "fe80::1%1"), as the C library reads a zone name only for a link-local address; every other
// host as it is.
std::string ResolverHost(const std::string& host);

// Whether `host` is an IPv6 address as text, without brackets (a zone after "%" allowed).
bool IsIpv6Literal(const std::string& host);
// The family of a host that is an address as text: AF_INET for an IPv4 address, AF_INET6 for an
// IPv6 one (IsIpv6Literal); AF_UNSPEC for a name or any other text. The text is read once, as the
// one family its ":" or its lack of one allows.
int AddressFamilyOf(const std::string& host);

// The host as a text that a port may follow: an IPv6 address in brackets, "[fd00::13]"; any other
// host as it is.
std::string BracketedHost(const std::string& host);

// The host as a URL names it to libcurl: an IPv6 address in brackets, its zone after "%25"
// ("[fe80::1%25lo]"), which libcurl reads as the zone "lo" whatever the zone's first characters;
// a name or an IPv4 address as it is.
std::string UrlHost(const std::string& host);
// UrlHost, ":" and the port.
std::string UrlHostPort(const HostPort& address);

// The entry of libcurl's list of resolved names (CURLOPT_RESOLVE) that gives `address` the
// numeric addresses `numeric` in their order: "HOST:PORT:ADDRESS[,ADDRESS...]", an IPv6 address in
// brackets. An empty address is left out.
std::string ResolveListEntry(const HostPort& address, const std::vector<std::string>& numeric);

// The records that keep a host and a port in fields of their own, to and from HostPort.

// The proxy the settings name, as every user of them takes it (the transport's options, the TCP
// checks' connection method, the storage library): nothing for no proxy (an empty host); a host
// given in brackets loses them. Settings whose port is no TCP port (0, negative, above 65535) are
// refused here, for every user alike: thrown as kErrorProxyPort (net/net_errors.h), never cut to
// another port and never taken for no proxy.
std::optional<HostPort> CheckedProxy(const ProxySettings& settings);
// The settings for the proxy `address` with the user's name and password (empty: none).
ProxySettings MakeProxySettings(const HostPort& address, std::string user, std::string password);
// The settings' proxy as the user reads it ("host:port", an IPv6 address in brackets, a name in
// another script in both forms as ShownHostPort shows it); empty for no proxy.
std::string ShownProxy(const ProxySettings& settings);

} // namespace Network
