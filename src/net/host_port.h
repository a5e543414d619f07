// "host:port" as the user reads it and as a CONNECT names its target.
#pragma once

#include <cstdint>
#include <string>

namespace Network {

// `host`, ":" and the port in decimal. An IPv6 address (with or without a zone, "fe80::1%eth0")
// is put in brackets, "[fd00::13]:8444", so that the text names one host and one port; a name, an
// IPv4 address, a host already in brackets or any other text stays as it is.
std::string FormatHostPort(const std::string& host, uint32_t port);

// Whether `host` is an IPv6 address as text, without brackets (a zone after "%" allowed).
bool IsIpv6Literal(const std::string& host);

} // namespace Network
