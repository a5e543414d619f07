// The transport's server address: the URL that names the server (a scheme, the user information,
// the host, a path) and its port apart, and beside them the same server as values: the host and
// port it was made from, which the lookup of its name and the boxes that name it take as they are.
// Every such address is made and joined here, the host and the port read and written as
// net/host_port.h reads and writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/host_port.h"

namespace Http {

// What a server address was made from, as values: the scheme ("https://", or empty for none), the
// user information (escaped, with its "@"; empty for none), the host and port the transfer goes
// to (the port given apart, else the URL's, else the scheme's: 443, or 80 for "http://") and the
// path. `Readable` is false for a text whose host cannot be read: `Address.Host` then holds the
// text whole, to be named as it is, and no name of it is looked up.
struct ServerTarget {
    std::string Scheme;
    std::string UserInfo;
    Network::HostPort Address;
    std::string Path;
    bool Readable = false;
};

// A server: host text (may begin with a scheme such as "https://", which is then used) and port.
// A port of -1 means that the host text alone names the server (its URL carries its own port).
// `Target` is the same server as values: given by MakeServerAddress, read from the text once
// where the address is made of a text.
struct ServerAddress {
    std::string Host;
    int32_t Port = 80;
    ServerTarget Target;

    ServerAddress() = default;
    // Reads the target from the text once, here.
    ServerAddress(std::string host, int32_t port);
};

// The address of the server `address` reached by `scheme` ("https://"): the URL without the port
// (the transport names it apart), its host as Network::UrlHost writes it, after the user
// information `userInfo` (escaped, with its "@"; empty for none) and followed by `path`. Its
// target is these values as they are.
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

} // namespace Http
