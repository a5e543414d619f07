#include "tool/server_list.h"

#include <optional>
#include <utility>

#include "core/address_text.h"
#include "core/catalogue.h"
#include "core/error.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "messages/message_keys.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

constexpr std::pair<ServerKind, const char*> kKindNames[] = {
    {ServerKind::Storage, "storage"},
    {ServerKind::BackupServer, "backup_server"},
    {ServerKind::Web, "web"},
};

} // namespace

std::string ShownHostPort(const std::string& host, int64_t port) {
    return Network::FormatHostPort(Common::PrintableText(host, Common::kWholePeerText),
                                   static_cast<uint32_t>(port));
}

ServerKind KindOf(const ServerEntry& server) {
    for (const auto& [kind, name] : kKindNames)
        if (server.Name == name) return kind;
    return ServerKind::Other;
}

const char* KindName(ServerKind kind) {
    for (const auto& [known, name] : kKindNames)
        if (known == kind) return name;
    return "";
}

namespace {

std::optional<Network::ProxySettings> OptionalProxy(const Network::ProxySettings& proxy) {
    if (proxy.Host.empty()) return std::nullopt;
    return proxy;
}

} // namespace

bool ReadRestAddress(const std::string& text, RestAddress& address) {
    std::string url = Nimbra::NormalizeUrl(text);
    // A "://" that follows no scheme name belongs to the user information.
    std::size_t start = Common::AuthorityStart(url);
    if (start == 0) {
        url.insert(0, "https://");
        start = 8;
    }
    const Common::AuthorityText parts = Common::ReadAuthority(url, start);
    uint16_t port = 443;
    if (parts.HasPort() && !Network::ParsePort(parts.PortText(url), port)) return false;
    RestAddress read;
    read.Scheme = url.substr(0, start);
    if (parts.HasUserInfo())
        read.UserInfo =
            Network::EscapeUserInfo(std::string_view(url).substr(start, parts.UserInfoEnd - start)) + "@";
    read.HostText = url.substr(parts.HostStart, parts.HostEnd - parts.HostStart);
    read.Path = url.substr(parts.End);
    std::string host = read.HostText;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    read.Address = {host, port};
    address = std::move(read);
    return true;
}

Http::ServerAddress MakeRestEndpoint(const std::string& host) {
    RestAddress address;
    // The command line refuses a port that is no port; such an address is given as it is, to 443.
    if (!ReadRestAddress(host, address)) return Nimbra::MakeServerAddress(Nimbra::NormalizeUrl(host));
    return Http::ServerAddress(address.Url(), address.Address.Port);
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, caBundle, OptionalProxy(proxy));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint,
                                                                const Http::Credentials& credentials,
                                                                const std::string& caBundle,
                                                                const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, credentials, caBundle, OptionalProxy(proxy));
}

std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy) {
    return std::make_shared<Nimbra::NimbraApi>(endpoint, token, caBundle, OptionalProxy(proxy));
}

std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy) {
    return MakeNimbraApi(restEndpoint, caBundle, proxy)->GetRegionalServer(login);
}

ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api) {
    try {
        ServerList servers;
        for (const Nimbra::HostInfo& host : api->GetHosts()) {
            uint16_t port = 0;
            Network::PortOfNumber(host.Port, port);
            servers.push_back({host.Host, host.Name, port, host.Port});
        }
        return servers;
    } catch (const Common::Error& error) {
        const Common::WString text =
            Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolHostListFailed)),
                                 {Common::Utf8ToUnicode("Failed to get servers from Nimbra API")});
        Common::Error failure(TRACE_LOCATION, kHostListFailed, text);
        failure.AddReason(error);
        throw failure;
    }
}

std::string RestHostName(const std::string& restHost) {
    RestAddress address;
    if (ReadRestAddress(restHost, address) && !address.Address.Host.empty()) return address.Address.Host;
    return restHost;
}

} // namespace Tool
