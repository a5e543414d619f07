/*
 * Splits a server's URL text into its parts and joins such parts into URL text again. An address
 * made from text is parsed once, in the constructor, while MakeServerAddress keeps the values it
 * is given and parses nothing. SeparatePort and UrlWithPort read the stored fields, so changing
 * Host or Port later leaves Target out of step.
 */
#include "net/http/server_address.h"

#include <string_view>
#include <utility>

#include "core/address_text.h"

namespace Http {

namespace {

// The target a URL text names with `port` given apart: see ServerTarget.
ServerTarget ReadTarget(const std::string& url, int64_t port) {
    const std::size_t start = Common::AuthorityStart(url);
    const Common::AuthorityText parts = Common::ReadAuthority(url, start, Common::UserInfoRule::Url);
    ServerTarget target;
    target.Address = {url, 443};
    if (url.compare(0, start, "http://") == 0) target.Address.Port = 80;
    bool hasPort = false;
    target.Readable =
        Network::ReadHostPort(url, parts, target.Address, hasPort) == Network::HostPortFault::None;
    if (!target.Readable) target.Address.Host = url;
    Network::PortOfNumber(port, target.Address.Port);
    target.Scheme = url.substr(0, start);
    if (parts.HasUserInfo()) target.UserInfo = url.substr(parts.Start, parts.UserInfoEnd + 1 - parts.Start);
    target.Path = url.substr(parts.End);
    return target;
}

} // namespace

// Target is read from the member Host, as the parameter has been moved from by then; this relies
// on Host being declared before Target.
ServerAddress::ServerAddress(std::string host, int32_t port)
    : Host(std::move(host)), Port(port), Target(ReadTarget(Host, port)) {}

ServerAddress MakeServerAddress(const std::string& scheme, const Network::HostPort& address,
                                const std::string& userInfo, const std::string& path) {
    ServerAddress server;
    server.Host = scheme + userInfo + Network::UrlHost(address.Host) + path;
    server.Port = address.Port;
    server.Target = ServerTarget{scheme, userInfo, address, path, !address.Host.empty()};
    return server;
}

ServerAddress UrlServerAddress(std::string url, int32_t port) { return ServerAddress(std::move(url), port); }

std::optional<uint16_t> SeparatePort(const ServerAddress& server) {
    uint16_t port = 0;
    if (!Network::PortOfNumber(server.Port, port)) return std::nullopt;
    return port;
}

std::string UrlWithPort(const ServerAddress& server) {
    if (!SeparatePort(server) || !server.Target.Readable) return server.Host;
    // libcurl takes the port given apart over one the URL names.
    const ServerTarget& target = server.Target;
    return target.Scheme + target.UserInfo + Network::UrlHostPort(target.Address) + target.Path;
}

} // namespace Http
