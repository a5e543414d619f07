#include "tool/server_list.h"

#include <optional>
#include <utility>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "formats/uri.h"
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

Http::ServerAddress MakeRestEndpoint(const std::string& host) {
    return Nimbra::MakeServerAddress(Nimbra::NormalizeUrl(host));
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
        for (const Nimbra::HostInfo& host : api->GetHosts())
            servers.push_back({host.Host, host.Name, static_cast<int64_t>(host.Port)});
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
    try {
        const Common::Uri uri(Common::Utf8ToUnicode(Nimbra::NormalizeUrl(restHost)));
        const std::string host = Common::UnicodeToUtf8(uri.GetHost());
        if (!host.empty()) return host;
    } catch (const Common::Error&) {
        // Not a URL: the text is the name.
    }
    return restHost;
}

} // namespace Tool
