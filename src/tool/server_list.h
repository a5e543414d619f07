// The server list: the REST client, signed in by password or token, finds the account's data
// centre and fetches its servers. Answers which servers (storage, rpc, web) the account must reach.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/nimbra_api.h"
#include "net/host_port.h"
#include "net/http/transport.h"
#include "net/proxy.h"

namespace Tool {

// One server of the account's server list.
struct ServerEntry {
    std::string Host;
    std::string Name; // "storage", "backup_server", "web", ...
    // The port, 1 to 65535; 0 when the list gave a number that is no TCP port (ListedPort), which
    // no check connects to.
    uint16_t Port = 0;
    uint32_t ListedPort = 0; // the port as the list gave it
};
using ServerList = std::vector<ServerEntry>;

// A host of the server list with its port as the lines and boxes show it: the host is the
// server's text, shown without a control (Common::PrintableText), and an IPv6 address in brackets
// (Network::FormatHostPort).
std::string ShownHostPort(const std::string& host, int64_t port);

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

// The REST host as -h gives it ("[https://][user[:password]@]host[:port][/path]", "https://" put
// in front when it has no scheme), read once, when the command line is read, by the reader -x's
// host is read by (Network::ReadHostPort): its host (without brackets) and the port it names, 443
// when none. The run keeps what was read (ToolCommandLine::Rest) and every step takes it from
// there. libcurl is given the address without the port (the request names it), its host as
// Network::UrlHost writes it and the user information escaped where a URL reader would end it
// early or decode it, so that it reads the user information, host and port read here.
struct RestAddress {
    std::string Scheme;   // "https://"
    std::string UserInfo; // escaped, with its "@"; empty without user information
    std::string Path;     // what follows the host and port
    Network::HostPort Address;

    // The REST client's address: the URL without the port, and the port.
    Http::ServerAddress Endpoint() const;
    // The address with its port and without user information.
    std::string UrlWithPort() const;
};
// What makes a REST host text unusable.
enum class RestAddressFault {
    None,
    Scheme, // a scheme other than https ("http://", "ftp://")
    Slash,  // a "/" before the host ("//host", "/host", "https:///host")
    NoHost, // nothing where the host goes ("https://:8443", "user@")
    Port,   // a ":" after the host without a port from 1 to 65535
    Host,   // a host no connection can use (Network::IsUsableHost: a bare "fd00::13")
    Query,  // a "?" or "#" after the host: the requests' paths, put after it, would not be sent as paths
};
// False, with the fault in `fault` when given, for a text the reader does not take (`address`
// untouched).
bool ReadRestAddress(const std::string& text, RestAddress& address, RestAddressFault* fault = nullptr);
// The address of an -h text; throws the command-line error (code 0xA) naming the option "h" and
// the fault of a text that ReadRestAddress does not take, never the text (it may hold a password).
RestAddress ReadRestAddressOption(const std::string& text);

// The REST client's address for the REST host as read (RestAddress::Endpoint). The clients below
// take the run's names (net/run_names.h; null: none) for their requests.
Http::ServerAddress MakeRestEndpoint(const RestAddress& rest);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApi(const Http::ServerAddress& endpoint,
                                                 const std::string& caBundle,
                                                 const Network::ProxySettings& proxy,
                                                 std::shared_ptr<Network::RunNames> names = nullptr);
std::shared_ptr<Nimbra::NimbraApi>
MakeNimbraApiWithCredentials(const Http::ServerAddress& endpoint, const Http::Credentials& credentials,
                             const std::string& caBundle, const Network::ProxySettings& proxy,
                             std::shared_ptr<Network::RunNames> names = nullptr);
std::shared_ptr<Nimbra::NimbraApi> MakeNimbraApiWithToken(const Http::ServerAddress& endpoint,
                                                          const Http::Token& token,
                                                          const std::string& caBundle,
                                                          const Network::ProxySettings& proxy,
                                                          std::shared_ptr<Network::RunNames> names = nullptr);
std::string GetDataCenter(const Http::ServerAddress& restEndpoint, const std::string& login,
                          const std::string& caBundle, const Network::ProxySettings& proxy,
                          std::shared_ptr<Network::RunNames> names = nullptr);
// The server list; any failure becomes 0x64000B with the failure as reason. An entry whose port
// is no TCP port (0, or above 65535) keeps Port 0: the reachability check refuses it, naming it.
ServerList GetStorageServers(std::shared_ptr<Nimbra::NimbraApi> api);
// The "web" entry of the server list: the REST host's name (without brackets) and the port -h
// names (443 when it names none).
ServerEntry WebEntry(const RestAddress& rest);

} // namespace Tool
