#include "net/http/server_address.h"

#include <string_view>
#include <utility>

#include "core/address_text.h"

namespace Http {

ServerAddress MakeServerAddress(const std::string& scheme, const Network::HostPort& address,
                                const std::string& userInfo, const std::string& path) {
    return ServerAddress(scheme + userInfo + Network::UrlHost(address.Host) + path, address.Port);
}

ServerAddress UrlServerAddress(std::string url, int32_t port) { return ServerAddress(std::move(url), port); }

std::optional<uint16_t> SeparatePort(const ServerAddress& server) {
    uint16_t port = 0;
    if (!Network::PortOfNumber(server.Port, port)) return std::nullopt;
    return port;
}

std::string UrlWithPort(const ServerAddress& server) {
    const std::optional<uint16_t> port = SeparatePort(server);
    if (!port) return server.Host;
    const std::string& url = server.Host;
    const Common::AuthorityText parts =
        Common::ReadAuthority(url, Common::AuthorityStart(url), Common::UserInfoRule::Url);
    // libcurl takes the port given apart over one the URL names.
    std::string joined = url.substr(0, parts.HostEnd);
    joined.append(1, ':').append(std::to_string(*port)).append(url, parts.End);
    return joined;
}

Network::HostPort ServerHostPort(const std::string& url, int64_t port) {
    const std::size_t start = Common::AuthorityStart(url);
    const Common::AuthorityText parts = Common::ReadAuthority(url, start, Common::UserInfoRule::Url);
    Network::HostPort read{url, 443};
    if (url.compare(0, start, "http://") == 0) read.Port = 80;
    bool hasPort = false;
    if (Network::ReadHostPort(url, parts, read, hasPort) != Network::HostPortFault::None) read.Host = url;
    Network::PortOfNumber(port, read.Port);
    return read;
}

} // namespace Http
