// The TCP reachability check of every listed server, directly or through the HTTP proxy. The
// results go into four lists (storage / rpc, passed / failed) so that every failed address can be
// named in a troubleshooting box.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/connection_method.h"

namespace Tool {

// One server of the account's server list.
struct ServerEntry {
    std::string Host;
    std::string Name; // "storage", "backup_server", "web", ...
    int64_t Port = 0;
};
using ServerList = std::vector<ServerEntry>;

// One address of a checked server.
struct ResultEntry {
    std::string Address; // numeric
    std::string Name;
    int64_t Port = 0;
};
using ResultList = std::vector<ResultEntry>;

struct ReachabilityResults {
    ResultList StoragePassed;
    ResultList StorageFailed;
    ResultList RpcPassed;
    ResultList RpcFailed;
};

inline constexpr uint32_t kConnectTimeoutMs = 10000;

// Connect results.
enum ConnectResult : int {
    kAllConnected = 0,
    kNotResolved = 3,
    kNoneConnected = 4,
    kSomeConnected = 5,
};

// Resolves `host` here (also with a proxy) and connects every address once, directly or through
// the proxy; `addresses` maps the numeric address text to "connected". Throws the proxy
// method's error when the proxy host does not resolve.
int CheckConnect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                 const Network::ProxySettings& proxy, std::map<std::string, bool>& addresses);

// Checks every entry in order and fills the lists. Answers 0x64000C when a category that has
// listed servers has no passed address; a category without any listed server does not fail.
Common::Error CheckConnectionToStorageServers(const ServerList& servers, const Network::ProxySettings& proxy,
                                              ReachabilityResults& results,
                                              uint32_t timeoutMs = kConnectTimeoutMs);

// The boxes for every failed address: storage servers first, then rpc servers.
std::vector<std::string> FailedAddressAdvice(const ReachabilityResults& results);

} // namespace Tool
