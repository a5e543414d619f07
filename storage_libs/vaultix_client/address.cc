/*
 * Turns address text into the pieces that URLs, libcurl resolve entries and headers are built
 * from. ParseHostPort splits host from port, has ParsePort and either IsDnsName or inet_pton judge
 * them, and writes its outputs only once both pass. The host it yields, IPv6 brackets included, is
 * the form IsAddress and ResolveEntry take. No state is kept between calls.
 */
#include "vaultix_client/address.h"

#include <arpa/inet.h>
#include <cctype>

namespace vaultix {

namespace {

// Letters, digits, hyphens inside a label and underscores (names of hosts inside companies often
// hold them); labels of 1 to 63 bytes; one dot may end the name (a fully qualified name).
bool IsDnsName(std::string host) {
    // A lone "." keeps its dot and fails below as an empty label; "a.b." is checked as "a.b".
    if (host.size() > 1 && host.back() == '.') host.pop_back();
    if (host.empty() || host.size() > 253) return false;
    size_t label = 0;
    char previous = '.';
    for (char c : host) {
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else {
            const bool ok =
                std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c == '-' && label != 0);
            if (!ok || ++label > 63) return false;
        }
        previous = c;
    }
    return label != 0 && previous != '-';
}

bool ParsePort(const std::string& text, int* port) {
    // At most five digits keep value within 99999, so it cannot overflow; "00080" passes as 80.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

} // namespace

bool ParseHostPort(const std::string& text, std::string* url_host, int* port) {
    std::string host, port_text;
    bool v6 = false;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        const size_t colon = text.find(':');
        // A second colon means IPv6 without brackets, where address and port cannot be told apart.
        if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    int value;
    if (!ParsePort(port_text, &value)) return false;
    if (v6) {
        in6_addr address;
        if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return false;
        host = "[" + host + "]";
    } else if (!IsDnsName(host)) {
        return false;
    }
    *url_host = host;
    *port = value;
    return true;
}

bool IsAddress(const std::string& url_host) {
    in_addr v4;
    return (!url_host.empty() && url_host[0] == '[') || inet_pton(AF_INET, url_host.c_str(), &v4) == 1;
}

std::string ResolveEntry(const std::string& url_host, int port, const std::string& addresses) {
    std::string entry = url_host + ":" + std::to_string(port) + ":";
    const size_t head = entry.size();
    size_t start = 0;
    while (start <= addresses.size()) {
        size_t end = addresses.find(',', start);
        if (end == std::string::npos) end = addresses.size();
        const std::string one = addresses.substr(start, end - start);
        in_addr v4;
        in6_addr v6;
        if (entry.size() > head) entry += ",";
        if (inet_pton(AF_INET, one.c_str(), &v4) == 1)
            entry += one;
        else if (inet_pton(AF_INET6, one.c_str(), &v6) == 1)
            entry += "[" + one + "]";
        else
            return std::string();
        start = end + 1;
    }
    return entry;
}

std::string HeaderSafe(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Compared as unsigned, bytes from 0x80 up are kept; a signed char would make them
        // negative and drop them.
        if (u < 0x20 || u == 0x7F) continue;
        if (out.size() >= 256) break;
        out += c;
    }
    return out;
}

} // namespace vaultix
