// Reachability of the listed servers: an HTTPS request to each web server with the system's store,
// then a TCP connect to every address of every server. Answers which addresses a firewall blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/http/transport.h"
#include "net/next_hop.h"
#include "net/proxy.h"
#include "net/run_names.h"
#include "platform/wait.h"
#include "tool/server_list.h"

namespace Tool {

// A transport factory that trusts the system's certificate store, with the proxy when its host is
// not empty, and (`httpsByDefault`) HTTPS for hosts without a scheme; its requests take the run's
// names (null: none).
std::unique_ptr<Http::TransportFactory>
MakeHttpsTransportFactory(const Network::ProxySettings& proxy, bool httpsByDefault,
                          std::shared_ptr<Network::RunNames> names = nullptr);
bool DoGet(std::unique_ptr<Http::Transport> transport);
bool CheckHttpsGet(const Http::ServerAddress& server, const Http::Credentials& credentials,
                   const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names = nullptr);
// Starts looking up the name of every server of the list that can be checked in the run's names,
// all at once: each is looked up once for all the checks.
void StartNameLookups(const ServerList& servers, Network::RunNames& names);
// Logs the HTTPS check of every server that is neither a storage nor a backup server.
void CheckConnectionToServersusingSystemStore(const ServerList& servers, const Http::Credentials& credentials,
                                              const Network::ProxySettings& proxy,
                                              std::shared_ptr<Network::RunNames> names = nullptr);

// One address of a checked server.
struct ResultEntry {
    std::string Address; // numeric
    std::string Name;
    int64_t Port = 0;
    // For a failed address, the proxy's status when it refused the tunnel for a reason of its own
    // (Network::ProxyStatusMeansUnreachable false: the request's form, its credentials, a rule or a
    // limit of the proxy that forbids it, 403); 0 else. No firewall setting mends that, so no box
    // asks to unblock the address.
    int64_t ProxyStatus = 0;
    // The proxy's status line beside it (as it may be shown).
    std::string ProxyStatusLine;
    // For a failed address, whether its server's check was refused a descriptor (a connect or a
    // lookup, EMFILE or ENFILE): its failure names the limit of open files, and no box asks to
    // unblock the address.
    bool OutOfDescriptors = false;
};
using ResultList = std::vector<ResultEntry>;

// The results of the TCP check go into four lists (storage / rpc, passed / failed) so that every
// failed address can be named in a troubleshooting box; a host whose name does not resolve has no
// address and is named by its name, once.
struct ReachabilityResults {
    ResultList StoragePassed;
    ResultList StorageFailed;
    ResultList RpcPassed;
    ResultList RpcFailed;
    std::vector<std::string> Unresolved;
    // The checks failed while the run was short of descriptors: the failures name the limit, not
    // the addresses or the names (FailedAddressAdvice gives no box).
    bool OutOfDescriptors = false;
};

// The longest one address's connect waits, within the check's bounds. Every address of a server is
// connected at once (directly, on one loop; through a proxy, one tunnel after another).
inline constexpr int64_t kConnectTimeoutMs = 10000;

// What the TCP check of one server found.
enum class ConnectResult {
    AllConnected,  // every address accepted the connection
    NotResolved,   // the name did not resolve: no address was tried
    NoneConnected, // no address accepted
    SomeConnected, // some addresses accepted, some did not
};

// A direct connect whose failure speaks of the way to its address (ENETUNREACH, EHOSTUNREACH, or
// EACCES: IPv6's administratively prohibited): the system's word for it and what it says, as the
// kernel's route lookup and neighbour table tell (Network::ClassifyWayFault): this machine has no
// route there, nothing answers at the route's next hop on this machine's network (numeric
// `Gateway` not empty when that hop is the route's gateway), or a firewall or router on the way
// rejected the connection with an ICMP error.
struct Unreached {
    std::string Words;
    Network::WayFault Fault = Network::WayFault::None;
    std::string Gateway;
};

// Checks every entry in order within `bounds` and fills the lists; the names and the proxy's
// addresses are the run's names' (`names`). Answers 0x64000C when a category that has
// listed servers has no passed address (a host that does not resolve passes none); a category
// without any listed server does not fail. When every failed address of each such category was
// refused by the proxy for a reason of its own (the event log names the proxy's status line for
// each), the answer is 0x640013 instead, with the field "proxyStatus" 511 when the proxy asked this
// machine to sign in to the network for any of them, and as its reason the first refusal that
// names a sign-in the tool cannot speak (0x2470021), when there was one, else the addresses the
// proxy forbade (0x2470023, see FailedAddressAdvice). The answer 0x64000C holds these below the
// line of the way to an address (0x640021 to 0x640023), when there is one. When the check passes,
// the addresses the proxy forbade are said on a line of their own. An address or a name that
// failed while the system refused its check descriptors (EMFILE, ENFILE: a connect or a lookup of
// the check) names the limits of open files (`ulimit -n`) and how to raise them, 0x640026: as the
// answer, with `results.OutOfDescriptors` set, where every failed check was refused so; else as the
// reason below the answer (ahead of its own), and only the other checks' failures get boxes. A name waits for
// its answer an address's connect time at most (kConnectTimeoutMs): past it the name is not
// resolved, and its line says how long the resolver was waited for.
// 0x640026 for checks the system refused descriptors: the system's table of open files full
// (`systemFull`, ENFILE), else the process's limit `soft` (`ulimit -n`) and a limit above it to
// set, twice it and 1024 at least, as far as the hard limit `hard` (-1: unknown) lets it rise, or
// the hard limit named where only the administrator can raise it further.
Common::Error OutOfDescriptorsError(bool systemFull, int64_t soft, int64_t hard);

Common::Error CheckConnectionToStorageServers(const ServerList& servers, const Network::ProxySettings& proxy,
                                              Network::RunNames& names, ReachabilityResults& results,
                                              const Platform::WaitBounds& bounds);

// The boxes for every failed address that a firewall may block (those the proxy refused for a reason
// of its own left out): storage servers first, then rpc servers; then one for each host that does
// not resolve.
//
// The addresses whose tunnel the proxy forbade (403) are named by the proxy's words instead: the
// error the check fails with holds them below its head, and a check that passed says them on a line
// of their own, "The proxy PROXY refused to open a tunnel to ADDRESS:PORT, ...: it answered "STATUS
// LINE". A rule of the proxy, or a limit it sets ..., refused the tunnel ..." (those answered with
// the first such status line).
std::vector<std::string> FailedAddressAdvice(const ReachabilityResults& results);

} // namespace Tool
