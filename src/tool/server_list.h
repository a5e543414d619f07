// The server list: the REST client, signed in by password or token, finds the account's data
// centre and fetches its servers. Answers which servers (storage, rpc, web) the account must reach.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/nimbra_api.h"
#include "net/http/transport.h"
#include "net/proxy.h"

namespace Tool {

// One server of the account's server list.
struct ServerEntry {
    std::string Host;
    std::string Name; // "storage", "backup_server", "web", ...
    int64_t Port = 0;
};
using ServerList = std::vector<ServerEntry>;

// The kinds of server the checks tell apart, by the name the service gives each entry.
enum class ServerKind {
    Storage,      // "storage": the cloud storage, reached by the storage checks
    BackupServer, // "backup_server": reached over TCP only
    Web,          // "web": the REST host, added to the list by the run
    Other,        // any other name ("rpc", ...)
};
// The kind of an entry: its name compared exactly (case included).
ServerKind KindOf(const ServerEntry& server);
// The name the service gives `kind` (empty for Other).
const char* KindName(ServerKind kind);

Http::ServerAddress MakeRestEndpoint(const std::string& host);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint,
                                                                const Http::Credentials& credentials,
                                                                const std::string& caBundle,
                                                                const Network::ProxySettings& proxy);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy);
std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy);
// The server list; any failure becomes 0x64000B with the failure as reason.
ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api);
// The host of the REST URL ("https://" put in front when the text has no scheme): the name the
// "web" entry is reached by.
std::string RestHostName(const std::string& restHost);

} // namespace Tool
