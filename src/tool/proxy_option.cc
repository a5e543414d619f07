#include "tool/proxy_option.h"

#include <utility>
#include <vector>

#include "core/address_text.h"
#include "core/cmdline/cmdline.h"
#include "core/error.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "messages/message_keys.h"
#include "net/host_port.h"

namespace Tool {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the scheme name at `at` (a letter, then letters and digits), or `at` when there is
// none.
std::size_t SchemeNameEnd(const std::string& text, std::size_t at) {
    if (at >= text.size() || !IsAsciiLetter(text[at])) return at;
    std::size_t end = at + 1;
    while (end < text.size() && (IsAsciiLetter(text[end]) || (text[end] >= '0' && text[end] <= '9'))) ++end;
    return end;
}

// The length of the scheme prefix ("name=") at `at`, or 0 when there is none.
std::size_t SchemePrefixAt(const std::string& text, std::size_t at) {
    const std::size_t end = SchemeNameEnd(text, at);
    return end > at && end < text.size() && text[end] == '=' ? end + 1 - at : 0;
}

// The scheme name in lower case (ASCII).
std::string LowerScheme(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool IsSpokenScheme(const std::string& name) {
    const std::string lower = LowerScheme(name);
    return lower == "http" || lower == "https";
}

// The entries of the list (see the header for where a ";" ends one).
std::vector<std::string> ListEntries(const std::string& text) {
    // Where each item starts: the text's start, and every ";" followed by a scheme prefix.
    std::vector<std::size_t> itemStarts{0};
    for (std::size_t i = text.find(';'); i != std::string::npos; i = text.find(';', i + 1))
        if (SchemePrefixAt(text, i + 1) != 0) itemStarts.push_back(i + 1);
    std::vector<std::string> entries;
    for (std::size_t item = 0; item < itemStarts.size(); ++item) {
        const std::size_t start = itemStarts[item];
        // Up to the ";" before the next item.
        const std::size_t end = item + 1 < itemStarts.size() ? itemStarts[item + 1] - 1 : text.size();
        const std::string itemText = text.substr(start, end - start);
        // A ";" ends an entry only past the item's last "@" (the user information keeps its own).
        const std::size_t lastAt = itemText.rfind('@');
        std::size_t entryStart = 0;
        for (std::size_t i = itemText.find(';', lastAt == std::string::npos ? 0 : lastAt);
             i != std::string::npos; i = itemText.find(';', i + 1)) {
            entries.push_back(itemText.substr(entryStart, i - entryStart));
            entryStart = i + 1;
        }
        entries.push_back(itemText.substr(entryStart));
    }
    return entries;
}

} // namespace

ProxyTextFault ParseProxyList(const std::string& text, std::string& proxy) {
    std::string https;
    bool haveHttps = false;
    std::string http;
    std::string plain;
    for (const std::string& entry : ListEntries(text)) {
        const std::size_t prefix = SchemePrefixAt(entry, 0);
        if (prefix == 0) {
            plain = entry;
            continue;
        }
        const std::string scheme = LowerScheme(entry.substr(0, prefix - 1));
        if (scheme == "https") {
            if (prefix == entry.size()) return ProxyTextFault::EmptyHttpsItem;
            // The first one counts; every later item is still checked.
            if (!haveHttps) https = entry.substr(prefix);
            haveHttps = true;
        } else if (scheme == "http") {
            http = entry.substr(prefix);
        } else {
            return ProxyTextFault::Scheme;
        }
    }
    proxy = haveHttps ? https : !http.empty() ? http : plain;
    return ProxyTextFault::None;
}

ProxyTextFault ParseProxyUrl(const std::string& text, std::string& host, uint16_t& port, std::string& user,
                             std::string& password) {
    // Blanks around the proxy are read past, as around -h's address.
    std::string rest = Common::Trim(text);
    if (rest.empty()) return ProxyTextFault::None;
    const std::size_t schemeEnd = SchemeNameEnd(rest, 0);
    if (schemeEnd != 0 && rest.compare(schemeEnd, 3, "://") == 0) {
        if (!IsSpokenScheme(rest.substr(0, schemeEnd))) return ProxyTextFault::Scheme;
        rest.erase(0, schemeEnd + 3);
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();

    const Common::AuthorityText parts = Common::ReadAuthority(rest, 0);
    Network::HostPort address{host, port};
    bool hasPort = false;
    switch (Network::ReadHostPort(rest, parts, address, hasPort)) {
    case Network::HostPortFault::None: break;
    case Network::HostPortFault::NoHost: return ProxyTextFault::NoHost;
    case Network::HostPortFault::Port: return ProxyTextFault::Port;
    case Network::HostPortFault::Host: return ProxyTextFault::Host;
    }
    // A path, a query or a fragment after the host ("a/b", "proxy?x") names no proxy.
    if (parts.End != rest.size()) return ProxyTextFault::Host;
    host = address.Host;
    port = address.Port;

    const std::string userInfo = parts.HasUserInfo() ? rest.substr(0, parts.UserInfoEnd) : std::string();
    const std::size_t userColon = userInfo.rfind(':');
    if (userColon != std::string::npos) {
        user = userInfo.substr(0, userColon);
        password = userInfo.substr(userColon + 1);
    } else {
        user = userInfo;
    }
    return ProxyTextFault::None;
}

void ParseProxySettings(const Common::WString& option, Network::ProxySettings& settings) {
    std::string proxy;
    ProxyTextFault fault = ParseProxyList(Common::UnicodeToUtf8(option), proxy);
    if (fault == ProxyTextFault::None) {
        // Parsed into copies: a refused text changes nothing. A text without a port keeps the
        // settings' (80 when they hold none that is a port).
        Network::HostPort address{settings.Host, 80};
        Network::PortOfNumber(settings.Port, address.Port);
        std::string user = settings.User;
        std::string password = settings.Password;
        fault = ParseProxyUrl(proxy, address.Host, address.Port, user, password);
        if (fault == ProxyTextFault::None) {
            settings = Network::MakeProxySettings(address, std::move(user), std::move(password));
            return;
        }
    }
    // The fault is named, never the text (it may hold the password).
    const Common::ErrorField detail =
        fault == ProxyTextFault::Port ? Common::ErrorField::String("port", "not a number from 1 to 65535")
        : fault == ProxyTextFault::EmptyHttpsItem
            ? Common::ErrorField::String("proxy", "an empty https= item names no proxy")
        : fault == ProxyTextFault::NoHost ? Common::ErrorField::String("host", "no proxy host is given")
        : fault == ProxyTextFault::Host
            ? Common::ErrorField::String("host", "not a host name, an IPv4 address or an IPv6 address in "
                                                 "brackets ([ADDRESS]:PORT)")
            : Common::ErrorField::String(
                  "scheme",
                  "the tool speaks to HTTP proxies only (http or https), not socks4, socks5 or ftp");
    throw Common::MakeFieldError(TRACE_LOCATION, Common::kCommandLineParseFailed, Msg::CommandLineParseFailed,
                                 {Common::ErrorField::String("option", "x"), detail});
}

} // namespace Tool
