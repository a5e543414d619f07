#include "net/host_port.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <net/if.h>
#include <netinet/in.h>
#include <utility>

#include "core/printable_text.h"
#include "net/net_errors.h"

namespace Network {

namespace {

bool IsAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNameCharacter(unsigned char c) {
    return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

bool IsZoneCharacter(unsigned char c) { return IsAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_'; }

// The zone as written after the "%" read as libcurl reads it: a "25" that more characters follow
// is the URL's escape of the "%" itself. Nothing for a zone that is empty, longer than
// kMaxZoneLength or holds another character than the zone characters.
std::optional<std::string_view> ZoneOf(std::string_view written) {
    const std::string_view zone =
        written.size() > 2 && written.substr(0, 2) == "25" ? written.substr(2) : written;
    if (zone.empty() || zone.size() > kMaxZoneLength) return std::nullopt;
    for (const unsigned char c : zone)
        if (!IsZoneCharacter(c)) return std::nullopt;
    return zone;
}

// An IPv6 address without brackets, with an optional zone after "%" (ZoneOf), as the connection
// reads it ("fe80::1%lo"); nothing when it is none.
std::optional<std::string> UsableIpv6(std::string_view written) {
    const std::size_t percent = written.find('%');
    std::string address(written.substr(0, percent));
    if (!IsIpv6Literal(address)) return std::nullopt;
    if (percent == std::string_view::npos) return address;
    const std::optional<std::string_view> zone = ZoneOf(written.substr(percent + 1));
    if (!zone) return std::nullopt;
    return address + "%" + std::string(*zone);
}

// The host as written (an IPv6 address in brackets) as the connection reads it, or nothing when
// no connection can use it (IsUsableHost).
std::optional<std::string> UsableHost(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        if (host.size() <= 2 || host.back() != ']') return std::nullopt;
        return UsableIpv6(host.substr(1, host.size() - 2));
    }
    for (const unsigned char c : host)
        if (!IsNameCharacter(c)) return std::nullopt;
    return AsciiName(host);
}

// Whether a label of the ASCII name begins with the prefix of an encoded label ("xn--", any case).
bool HoldsEncodedLabel(const std::string& name) {
    std::size_t at = 0;
    while (true) {
        if (name.size() - at >= 4 && (name[at] | 0x20) == 'x' && (name[at + 1] | 0x20) == 'n' &&
            name.compare(at + 2, 2, "--") == 0)
            return true;
        const std::size_t dot = name.find('.', at);
        if (dot == std::string::npos) return false;
        at = dot + 1;
    }
}

// `host` without the brackets around it, if it has them.
std::string Unbracketed(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The name in the script its encoded labels stand for, shown without a control; empty for a host
// that holds no encoded label, or whose labels decode to nothing else.
std::string DecodedName(const std::string& host) {
    if (IsIpv6Literal(host) || !HoldsEncodedLabel(host)) return std::string();
    char* decoded = nullptr;
    const int result = idn2_to_unicode_8z8z(host.c_str(), &decoded, 0);
    const std::string name = result == IDN2_OK && decoded != nullptr ? decoded : "";
    idn2_free(decoded);
    if (name == host) return std::string();
    return Common::PrintableText(name, Common::kWholePeerText);
}

} // namespace

bool ParsePort(std::string_view text, uint16_t& port) {
    const std::size_t digits = text.find_first_not_of('0');
    // Zeros alone are the port 0, which is none.
    if (digits == std::string_view::npos) return false;
    // The leading zeros, which libcurl reads past, are no digits of the number.
    for (const char c : text.substr(0, digits))
        if (c != '0') return false;
    text.remove_prefix(digits);
    if (text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return PortOfNumber(value, port);
}

bool IsUsableHost(std::string_view host) { return UsableHost(host).has_value(); }

std::optional<std::string> AsciiName(std::string_view name) {
    bool ascii = true;
    for (const unsigned char c : name) ascii = ascii && c < 0x80;
    if (ascii) return std::string(name);
    const std::string input(name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.c_str());
    uint8_t* output = nullptr;
    int result = idn2_lookup_u8(bytes, &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (result != IDN2_OK) {
        idn2_free(output);
        output = nullptr;
        result = idn2_lookup_u8(bytes, &output, IDN2_TRANSITIONAL);
    }
    std::optional<std::string> converted;
    if (result == IDN2_OK && output != nullptr)
        converted = std::string(reinterpret_cast<const char*>(output));
    idn2_free(output);
    if (!converted || converted->empty()) return std::nullopt;
    for (const unsigned char c : *converted)
        if (c >= 0x80 || !IsNameCharacter(c)) return std::nullopt;
    return converted;
}

std::string ShownHostPort(const std::string& host, int64_t port) {
    const std::string name = DecodedName(host);
    if (name.empty()) return FormatHostPort(host, port);
    return name + ":" + std::to_string(port) + " (" + host + ")";
}

std::string ShownHost(const std::string& host) {
    const std::string name = DecodedName(host);
    return name.empty() ? host : name + " (" + host + ")";
}

std::string ResolverHost(const std::string& host) {
    const std::size_t percent = host.find('%');
    if (percent == std::string::npos || !IsIpv6Literal(host)) return host;
    const std::string zone = host.substr(percent + 1);
    if (zone.find_first_not_of("0123456789") == std::string::npos) return host;
    const unsigned int index = ::if_nametoindex(zone.c_str());
    if (index == 0) return host;
    return host.substr(0, percent + 1) + std::to_string(index);
}

HostPortFault ReadHostPort(std::string_view text, const Common::AuthorityText& parts, HostPort& address,
                           bool& hasPort) {
    const std::string_view host = text.substr(parts.HostStart, parts.HostEnd - parts.HostStart);
    if (host.empty()) return HostPortFault::NoHost;
    // A ":" with nothing after it names no port: the default port stays, as libcurl reads it.
    const std::string_view portText = parts.PortText(text);
    uint16_t port = 0;
    if (!portText.empty() && !ParsePort(portText, port)) return HostPortFault::Port;
    std::optional<std::string> usable = UsableHost(host);
    if (!usable) return HostPortFault::Host;
    address.Host = std::move(*usable);
    hasPort = !portText.empty();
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
        case '%': escaped += "%25"; break;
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

int AddressFamilyOf(const std::string& host) {
    if (host.find(':') != std::string::npos) return IsIpv6Literal(host) ? AF_INET6 : AF_UNSPEC;
    in_addr parsed{};
    return ::inet_pton(AF_INET, host.c_str(), &parsed) == 1 ? AF_INET : AF_UNSPEC;
}

std::string BracketedHost(const std::string& host) {
    if (!IsIpv6Literal(host)) return host;
    std::string text(1, '[');
    text.append(host).push_back(']');
    return text;
}

std::string FormatHostPort(const std::string& host, int64_t port) {
    return BracketedHost(host) + ":" + std::to_string(port);
}

std::string UrlHost(const std::string& host) {
    if (!IsIpv6Literal(host)) return host;
    const std::size_t percent = host.find('%');
    if (percent == std::string::npos) return BracketedHost(host);
    // The zone's "%" escaped as a URL writes it.
    std::string text(1, '[');
    text.append(host, 0, percent).append("%25").append(host, percent + 1).push_back(']');
    return text;
}

std::string UrlHostPort(const HostPort& address) {
    return UrlHost(address.Host) + ":" + std::to_string(address.Port);
}

std::string ResolveListEntry(const HostPort& address, const std::vector<std::string>& numeric) {
    std::string entry = address.Host + ":" + std::to_string(address.Port) + ":";
    bool first = true;
    for (const std::string& text : numeric) {
        if (text.empty()) continue;
        if (!first) entry += ",";
        first = false;
        entry += BracketedHost(text);
    }
    return entry;
}

std::optional<HostPort> CheckedProxy(const ProxySettings& settings) {
    HostPort address{Unbracketed(settings.Host), 0};
    if (address.Host.empty()) return std::nullopt;
    if (!PortOfNumber(settings.Port, address.Port))
        throw Common::Error(
            TRACE_LOCATION, kErrorProxyPort,
            ("The proxy's port " + std::to_string(settings.Port) + " is not a number from 1 to 65535.")
                .c_str());
    return address;
}

ProxySettings MakeProxySettings(const HostPort& address, std::string user, std::string password) {
    return ProxySettings{address.Host, address.Port, std::move(user), std::move(password)};
}

std::string ShownProxy(const ProxySettings& settings) {
    if (settings.Host.empty()) return std::string();
    return ShownHostPort(Unbracketed(settings.Host), settings.Port);
}

} // namespace Network
