#include "tool/proxy_option.h"

#include <cstdlib>

#include "core/text_conversion.h"

namespace Tool {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::string ParseProxyList(const std::string& text) {
    std::string http;
    std::string plain;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(';', start);
        const std::string entry =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (StartsWith(entry, "https=")) return entry.substr(6);
        if (StartsWith(entry, "http="))
            http = entry.substr(5);
        else if (entry.find('=') == std::string::npos)
            plain = entry;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return !http.empty() ? http : plain;
}

void ParseProxyUrl(const std::string& text, std::string& host, uint16_t& port, std::string& user,
                   std::string& password) {
    std::string rest = text;
    if (StartsWith(rest, "http://"))
        rest.erase(0, 7);
    else if (StartsWith(rest, "https://"))
        rest.erase(0, 8);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();

    std::string userInfo;
    std::string hostPart = rest;
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        userInfo = rest.substr(0, at);
        hostPart = rest.substr(at + 1);
    }
    if (hostPart.empty()) return;

    const std::size_t colon = hostPart.rfind(':');
    const std::size_t bracket = hostPart.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || bracket < colon)) {
        host = hostPart.substr(0, colon);
        port = static_cast<uint16_t>(std::atoi(hostPart.c_str() + colon + 1));
    } else {
        host = hostPart;
    }

    const std::size_t userColon = userInfo.rfind(':');
    if (userColon != std::string::npos) {
        user = userInfo.substr(0, userColon);
        password = userInfo.substr(userColon + 1);
    } else {
        user = userInfo;
    }
}

void ParseProxySettings(const Common::WString& option, Network::ProxySettings& settings) {
    uint16_t port = static_cast<uint16_t>(settings.Port);
    ParseProxyUrl(ParseProxyList(Common::UnicodeToUtf8(option)), settings.Host, port, settings.User,
                  settings.Password);
    settings.Port = port;
}

} // namespace Tool
