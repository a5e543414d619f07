// The transport's server address: the URL that names the server (a scheme, the user information,
// the host, a path) and its port apart. Every such address is made and joined here, the host and
// the port read and written as net/host_port.h reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/host_port.h"

namespace Http {

// A server: host text (may begin with a scheme such as "https://", which is then used) and port.
// A port of -1 means that the host text alone names the server (its URL carries its own port).
struct ServerAddress {
    std::string Host;
    int32_t Port = 80;

    ServerAddress() = default;
    ServerAddress(std::string host, int32_t port) : Host(std::move(host)), Port(port) {}
};

// The address of the server `address` reached by `scheme` ("https://"): the URL without the port
// (the transport names it apart), its host as Network::UrlHost writes it, after the user
// information `userInfo` (escaped, with its "@"; empty for none) and followed by `path`.
ServerAddress MakeServerAddress(const std::string& scheme, const Network::HostPort& address,
                                const std::string& userInfo = std::string(),
                                const std::string& path = std::string());

// The address of a server named by a URL text as it stands (a scheme and a host, as the service
// or a URL reader gives them), with `port` (-1: the URL's own).
ServerAddress UrlServerAddress(std::string url, int32_t port);

// The port the transport gives libcurl apart from the URL: nothing for -1 or any other number
// that is no TCP port (the URL then names its own).
std::optional<uint16_t> SeparatePort(const ServerAddress& server);

// The server's URL with its port where a URL reader finds it: ":" and the port after the host,
// before the path (unless the port is -1 or the URL names a port of its own).
std::string UrlWithPort(const ServerAddress& server);

// The host and port a transport's address text names (a URL or a host, as a transfer's error names
// it) with `port`, the port given apart: the host without the URL's scheme, user information,
// brackets or path; the port `port` when it is one, else the URL's own, else the scheme's (443, or
// 80 for "http://"). A text whose host cannot be read is kept whole, as the host.
Network::HostPort ServerHostPort(const std::string& url, int64_t port);

} // namespace Http
