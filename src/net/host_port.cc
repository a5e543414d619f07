#include "net/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace Network {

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
