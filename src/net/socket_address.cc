#include "net/socket_address.h"

#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace Network {

SocketAddress::SocketAddress(const void* data, uint32_t length) {
    if (data == nullptr || length > kCapacity) return;
    std::memcpy(m_bytes, data, length);
    m_length = length;
}

int SocketAddress::Family() const { return m_length >= sizeof(sa_family_t) ? Data()->sa_family : AF_UNSPEC; }

bool SocketAddress::ToString(char* buffer, uint32_t size, bool nameWanted) const {
    if (buffer == nullptr || size == 0) return false;
    buffer[0] = '\0';
    if (!InitSocketLibrary() || IsEmpty()) return false;
    const int rc = ::getnameinfo(Data(), m_length, buffer, size, nullptr, 0, nameWanted ? 0 : NI_NUMERICHOST);
    if (rc != 0) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

std::string SocketAddress::ToNumericString() const {
    char text[128];
    return ToString(text, sizeof text, false) ? std::string(text) : std::string();
}

uint16_t SocketAddress::GetPort() const {
    if (m_length < 16) return 0;
    if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(m_bytes)->sin_port);
    if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(m_bytes)->sin6_port);
    return 0;
}

bool InitSocketLibrary() {
    // Nothing to start on this platform; SIGPIPE is avoided per call (MSG_NOSIGNAL).
    return true;
}

Platform::SocketHandle CreateTcpSocketHandle(int family, int type, int protocol) {
    if (!InitSocketLibrary()) return Platform::kInvalidSocket;
    return Platform::CreateSocket(family, type, protocol);
}

bool ResolveHost(SocketAddressList& list, const char* host, int family, int socketType, int protocol,
                 uint16_t port) {
    list.clear();
    if (host == nullptr || *host == '\0' || !InitSocketLibrary()) return false;
    addrinfo hints{};
    const bool useHints = family != 0 || socketType != 0 || protocol != 0;
    if (useHints) {
        hints.ai_family = family;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
    }
    char service[8];
    if (port != 0) std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* results = nullptr;
    if (::getaddrinfo(host, port != 0 ? service : nullptr, useHints ? &hints : nullptr, &results) != 0)
        return false;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_addrlen <= SocketAddress::kCapacity) list.emplace_back(r->ai_addr, r->ai_addrlen);
    }
    ::freeaddrinfo(results);
    return !list.empty();
}

} // namespace Network
