// Checks of the server and proxy addresses before they become URLs.
#pragma once

#include <string>

namespace vaultix {

// Splits "host:port" ("[v6]:port" for an IPv6 literal). The host must be a DNS name (letters,
// digits, underscores, hyphens inside a label; labels of 1 to 63 bytes, 253 bytes at most, one
// dot may end it), an IPv4 literal or a bracketed
// IPv6 literal; the port 1 to 65535 in decimal. Answers false and leaves the outputs alone
// otherwise. url_host is the host as written in a URL (IPv6 in brackets).
bool ParseHostPort(const std::string& text, std::string* url_host, int* port);

// Whether a host as ParseHostPort answers it is an address (an IPv4 one, or an IPv6 one in
// brackets) rather than a name.
bool IsAddress(const std::string& url_host);

// libcurl's resolve entry "host:port:address,..." for the comma-separated numeric `addresses` (IPv4,
// or IPv6 without brackets or zone, which the entry puts in brackets); empty when one of them is
// not such an address, or there is none.
std::string ResolveEntry(const std::string& url_host, int port, const std::string& addresses);

// The identity name as it may travel in a header: control characters dropped, at most 256 bytes.
std::string HeaderSafe(const std::string& text);

} // namespace vaultix
