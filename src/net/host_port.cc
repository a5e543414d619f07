#include "net/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Network {

namespace {

bool IsAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNameCharacter(unsigned char c) {
    return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

bool IsZoneCharacter(unsigned char c) { return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_'; }

// An IPv6 address without brackets, with an optional zone of zone characters after "%".
bool IsUsableIpv6(std::string_view address) {
    const std::size_t percent = address.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view zone = address.substr(percent + 1);
        if (zone.empty()) return false;
        for (const unsigned char c : zone)
            if (!IsZoneCharacter(c)) return false;
    }
    return IsIpv6Literal(std::string(address));
}

} // namespace

bool ParsePort(std::string_view text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return PortOfNumber(value, port);
}

bool PortOfNumber(uint64_t number, uint16_t& port) {
    if (number == 0 || number > 65535) return false;
    port = static_cast<uint16_t>(number);
    return true;
}

bool IsUsableHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' && IsUsableIpv6(host.substr(1, host.size() - 2));
    for (const unsigned char c : host)
        if (!IsNameCharacter(c)) return false;
    return true;
}

HostPortFault ReadHostPort(std::string_view text, const Common::AuthorityText& parts, HostPort& address,
                           bool& hasPort) {
    const std::string_view host = text.substr(parts.HostStart, parts.HostEnd - parts.HostStart);
    if (host.empty()) return HostPortFault::NoHost;
    uint16_t port = 0;
    if (parts.HasPort() && !ParsePort(parts.PortText(text), port)) return HostPortFault::Port;
    if (!IsUsableHost(host)) return HostPortFault::Host;
    address.Host = host.front() == '[' ? std::string(host.substr(1, host.size() - 2)) : std::string(host);
    hasPort = parts.HasPort();
    if (hasPort) address.Port = port;
    return HostPortFault::None;
}

std::string EscapeUserInfo(std::string_view userInfo) {
    std::string escaped;
    for (const char c : userInfo) {
        switch (c) {
        case '/': escaped += "%2F"; break;
        case '?': escaped += "%3F"; break;
        case '#': escaped += "%23"; break;
        case '@': escaped += "%40"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

bool IsIpv6Literal(const std::string& host) {
    const std::string address = host.substr(0, host.find('%'));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::string FormatHostPort(const std::string& host, uint32_t port) {
    const std::string text = IsIpv6Literal(host) ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
}

} // namespace Network
