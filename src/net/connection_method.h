// TCP connection methods: connect directly, or through an HTTP proxy with CONNECT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/interruptible_socket.h"
#include "net/socket_address.h"

namespace Network {

// The HTTP proxy as the tool fills it. An empty host means no proxy; an empty user name means no
// authorization.
struct ProxySettings {
    std::string Host;
    int32_t Port = 80;
    std::string User;
    std::string Password;
};

class ConnectionEstablishmentMethod {
public:
    // On success `socket` holds a new connected socket (one held before is deleted) and the
    // answer is empty; on failure the answer carries a non-zero code. Time-outs in milliseconds.
    virtual Common::Error ConnectTo(const char* host, uint16_t port, uint32_t timeoutMs,
                                    std::unique_ptr<InterruptibleSocket>& socket) = 0;
    virtual Common::Error ConnectTo(const SocketAddress& address, uint32_t timeoutMs,
                                    std::unique_ptr<InterruptibleSocket>& socket) = 0;
    virtual ~ConnectionEstablishmentMethod() = default;
};

std::unique_ptr<ConnectionEstablishmentMethod> MakeDirectConnection();
// Resolves the proxy host once (brackets around an IPv6 literal are accepted) and keeps all its
// addresses: each connection tries them in order and uses the first that accepts; when none does,
// the error names the proxy ("Failed to connect to the proxy host:port"). Throws Common::Error
// 0x30067 when the proxy host does not resolve.
std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(const ProxySettings& settings);
// The same with the proxy's addresses resolved already, in the order they are tried; the host and
// port of the settings name the proxy in the error.
std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(SocketAddressList addresses,
                                                                           const ProxySettings& settings);

// Connects the addresses one after another in list order, each with the full time-out, and
// answers the first connected handle (invalid when none connected). The host form of the
// direct method resolves the host and calls this.
Platform::SocketHandle ConnectFirstAddress(const SocketAddressList& list, uint32_t timeoutMs);

// The process-wide direct method.
ConnectionEstablishmentMethod& DefaultConnectionMethod();

// The CONNECT handshake, exposed for the proxy method and its tests.
std::string EncodeProxyCredentials(const std::string& userColonPassword);
// "host:port", with an IPv6 literal in brackets.
std::string FormatConnectTarget(const std::string& host, uint16_t port);
bool SendProxyConnect(StreamSocket& socket, const std::string& host, uint16_t port, const std::string& user,
                      const std::string& password);
bool ReadProxyConnectReply(StreamSocket& socket);

} // namespace Network
