#include "tool/reachability.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>

#include "cloud/nimbra_api.h"
#include "core/catalogue.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/thread/stop_request.h"
#include "core/trace.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/connection_method.h"
#include "net/host_port.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"
#include "net/net_errors.h"
#include "net/socket_address.h"
#include "platform/system_error_text.h"
#include "tool/interrupt.h"
#include "tool/outcome.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

void RecordAddressResult(const std::string& address, bool connected, int64_t proxyStatus,
                         const ServerEntry& server, ResultList& passed, ResultList& failed) {
    Logging::Print(LOG_LOCATION, 2, "\t%s %s", address.c_str(), connected ? "OK" : "FAILED");
    (connected ? passed : failed).push_back({address, server.Name, server.Port, proxyStatus});
}

// A category that has listed servers and no passed address fails the check.
bool CategoryFails(bool listed, const ResultList& passed) { return listed && passed.empty(); }

// True when each failed address of the list was refused by the proxy for a reason of its own.
bool AllRefusedByProxy(const ResultList& failed) {
    for (const ResultEntry& entry : failed)
        if (entry.ProxyStatus == 0) return false;
    return !failed.empty();
}

bool AnyRefusedWith(const ResultList& failed, int64_t status) {
    return std::any_of(failed.begin(), failed.end(),
                       [status](const ResultEntry& entry) { return entry.ProxyStatus == status; });
}

// The system's word for a connect that found no route, without its full stop.
std::string NoRouteText(int failure) {
    std::string text = Platform::GetSystemErrorText(Platform::HResultFromErrno(failure));
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// 0x640021 "This machine has no route to ADDRESS:PORT (WORDS): ..." for the failed addresses of
// a failing category that no route leads to; success when there are none.
Common::Error NoRouteError(const ResultList& failed, const std::map<std::string, std::string>& unrouted) {
    std::string addresses;
    std::string said;
    for (const ResultEntry& entry : failed) {
        const auto found = unrouted.find(entry.Address);
        if (found == unrouted.end()) continue;
        addresses += (addresses.empty() ? "" : ", ") + Network::FormatHostPort(entry.Address, entry.Port);
        if (said.empty()) said = found->second;
    }
    if (addresses.empty()) return {};
    return Common::Error(
        TRACE_LOCATION, kNoRouteToAddress,
        Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolNoRouteToAddress)),
                             {Common::Utf8ToUnicode(addresses), Common::Utf8ToUnicode(said)})
            .c_str());
}

const char* StatusText(ConnectResult result) {
    switch (result) {
    case ConnectResult::AllConnected: return "OK";
    case ConnectResult::SomeConnected: return "passed with warnings";
    case ConnectResult::NotResolved:
    case ConnectResult::NoneConnected: break;
    }
    return "FAILED";
}

} // namespace

std::unique_ptr<Http::TransportFactory> MakeHttpsTransportFactory(const Network::ProxySettings& proxy,
                                                                  bool httpsByDefault) {
    std::shared_ptr<Http::Curl::GlobalOptions> options = Nimbra::MakeSystemStoreCurlOptions();
    if (!proxy.Host.empty()) options->SetProxy(proxy);
    if (httpsByDefault) options->SetDefaultProtocol("https");
    return std::make_unique<Http::Curl::TransportFactory>(options);
}

bool DoGet(std::unique_ptr<Http::Transport> transport) {
    try {
        const Http::TransportResult result = transport->Get(Http::TransportRequest{});
        Nimbra::CheckResponse(result, TRACE_LOCATION);
        return true;
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
}

bool CheckHttpsGet(const Http::ServerAddress& server, const Http::Credentials& credentials,
                   const Network::ProxySettings& proxy) {
    std::unique_ptr<Http::Transport> transport;
    try {
        transport =
            MakeHttpsTransportFactory(proxy, false)->CreateTransportWithCredentials(server, credentials);
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
    return DoGet(std::move(transport));
}

void CheckConnectionToServersusingSystemStore(const ServerList& servers, const Http::Credentials& credentials,
                                              const Network::ProxySettings& proxy) {
    for (const ServerEntry& server : servers) {
        const ServerKind kind = KindOf(server);
        if (kind == ServerKind::Storage || kind == ServerKind::BackupServer || server.Port == 0) continue;
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        // A host no connection can use ("a/b", "u@h") is not made into a URL that names another.
        const bool ok = Network::IsUsableHost(Network::BracketedHost(server.Host)) &&
                        CheckHttpsGet(Http::MakeServerAddress("https://", {server.Host, server.Port}),
                                      credentials, proxy);
        // A check the stop broke off failed for that reason alone: nothing about the server.
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        Logging::Print(LOG_LOCATION, 2, "Check connection to %s  using system certificate store...%s",
                       ShownHostPort(server.Host, server.Port).c_str(), ok ? "OK" : "failed");
    }
}

ConnectResult CheckConnect(const std::string& host, uint16_t port, const Network::ProxySettings& proxy,
                           std::map<std::string, bool>& addresses, const Platform::WaitBounds& bounds,
                           std::map<std::string, int64_t>* refusedByProxy, Common::Error* namedRefusal,
                           std::map<std::string, std::string>* unrouted) {
    Network::SocketAddressList list;
    if (!Network::ResolveHost(list, host.c_str(), AF_UNSPEC, SOCK_STREAM, 0, port, bounds)) {
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        Logging::Print(LOG_LOCATION, 4, "ERROR: Can't resolve %s",
                       Common::PrintableText(host, Common::kWholePeerText).c_str());
        return ConnectResult::NotResolved;
    }
    std::unique_ptr<Network::ConnectionEstablishmentMethod> method =
        proxy.Host.empty() ? Network::MakeDirectConnection() : Network::MakeOverHttpProxyConnection(proxy);
    std::size_t connected = 0;
    for (const Network::SocketAddress& address : list) {
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const Common::Error error =
            method->ConnectTo(address, bounds.Within(Platform::Deadline::After(kConnectTimeoutMs)), socket);
        const bool ok = error.IsSuccess() && socket != nullptr;
        socket.reset();
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        if (!ok)
            Logging::Print(LOG_LOCATION, 1, "Connection to %s port %d failed: %s",
                           address.ToNumericString().c_str(), port, ErrorReasonText(error).c_str());
        const auto status = static_cast<int64_t>(error.GetNumber(Network::kProxyStatusField));
        if (!ok && refusedByProxy != nullptr && status != 0 && !Network::ProxyStatusMeansUnreachable(status))
            (*refusedByProxy)[address.ToNumericString()] = status;
        if (!ok && namedRefusal != nullptr && namedRefusal->IsSuccess())
            *namedRefusal = Common::Error::FindCode(error, Http::kErrorProxySchemes);
        const auto failure = static_cast<int>(error.GetNumber(Network::kConnectErrnoField));
        if (!ok && unrouted != nullptr && (failure == ENETUNREACH || failure == EHOSTUNREACH))
            (*unrouted)[address.ToNumericString()] = NoRouteText(failure);
        addresses[address.ToNumericString()] = ok;
        if (ok) ++connected;
    }
    if (connected == list.size()) return ConnectResult::AllConnected;
    return connected == 0 ? ConnectResult::NoneConnected : ConnectResult::SomeConnected;
}

Common::Error CheckConnectionToStorageServers(const ServerList& servers, const Network::ProxySettings& proxy,
                                              ReachabilityResults& results,
                                              const Platform::WaitBounds& bounds) {
    bool storageListed = false;
    bool rpcListed = false;
    Common::Error namedRefusal;                  // the first refusal that names what the proxy asks for
    std::map<std::string, std::string> unrouted; // failed addresses no route leads to
    for (const ServerEntry& server : servers) {
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        const bool isStorage = KindOf(server) == ServerKind::Storage;
        (isStorage ? storageListed : rpcListed) = true;
        const std::string name = Common::PrintableText(server.Name, Common::kWholePeerText);
        if (server.Port == 0) {
            // No address of it can be connected to: the list is at fault, not a firewall.
            Logging::Print(LOG_LOCATION, 4,
                           "Check for %s (%s)...FAILED: the server list gives the port %u, which is no TCP "
                           "port (1 to 65535)",
                           Common::PrintableText(server.Host, Common::kWholePeerText).c_str(), name.c_str(),
                           server.ListedPort);
            continue;
        }
        const std::string hostPort = ShownHostPort(server.Host, server.Port);
        Logging::Print(LOG_LOCATION, 2, "Check for %s (%s)", hostPort.c_str(), name.c_str());
        std::map<std::string, bool> addresses;
        std::map<std::string, int64_t> refusedByProxy;
        const ConnectResult result = CheckConnect(server.Host, server.Port, proxy, addresses, bounds,
                                                  &refusedByProxy, &namedRefusal, &unrouted);
        ResultList& passed = isStorage ? results.StoragePassed : results.RpcPassed;
        ResultList& failed = isStorage ? results.StorageFailed : results.RpcFailed;
        Logging::Print(LOG_LOCATION, 2, "Check for %s (%s)...%s", hostPort.c_str(), name.c_str(),
                       StatusText(result));
        for (const auto& [address, connected] : addresses) {
            const auto refused = refusedByProxy.find(address);
            RecordAddressResult(address, connected, refused == refusedByProxy.end() ? 0 : refused->second,
                                server, passed, failed);
        }
        if (result == ConnectResult::NotResolved &&
            std::find(results.Unresolved.begin(), results.Unresolved.end(), server.Host) ==
                results.Unresolved.end())
            results.Unresolved.push_back(server.Host);
    }
    const bool storageFails = CategoryFails(storageListed, results.StoragePassed);
    const bool rpcFails = CategoryFails(rpcListed, results.RpcPassed);
    if (!storageFails && !rpcFails) return Common::Error();
    // The proxy's own refusals are no unreachable server: the advice is the one a refused request
    // gets elsewhere, not a firewall's.
    if ((!storageFails || AllRefusedByProxy(results.StorageFailed)) &&
        (!rpcFails || AllRefusedByProxy(results.RpcFailed))) {
        // A proxy that asks this machine to sign in to the network says so in its status, which
        // the error carries for the text of the run's failure.
        const bool signIn = AnyRefusedWith(results.StorageFailed, Network::kProxyStatusSignInRequired) ||
                            AnyRefusedWith(results.RpcFailed, Network::kProxyStatusSignInRequired);
        Common::Error refused = Common::MakeFieldError(
            TRACE_LOCATION, kProxyRefusedChecks, u"The proxy refused the connection checks",
            {signIn
                 ? Common::ErrorField::Signed(Network::kProxyStatusField, Network::kProxyStatusSignInRequired)
                 : Common::ErrorField{}});
        // A sign-in the tool cannot speak is named with its advice, as libcurl's refusals are,
        // when a check that failed met it (a 407): an address refused so while another of its
        // server connected explains nothing of a failure.
        const bool askedToSignIn =
            (storageFails &&
             AnyRefusedWith(results.StorageFailed, Network::kProxyStatusAuthenticationRequired)) ||
            (rpcFails && AnyRefusedWith(results.RpcFailed, Network::kProxyStatusAuthenticationRequired));
        if (askedToSignIn && !namedRefusal.IsSuccess()) refused.AddReason(namedRefusal);
        return refused;
    }
    Common::Error unreachable(TRACE_LOCATION, kServersUnreachable, Msg::ToolServersUnreachable);
    // An address this machine has no route to is no firewall's doing: said on a line of its own,
    // beside the boxes that ask to unblock it.
    Common::Error noRoute = NoRouteError(storageFails ? results.StorageFailed : ResultList{}, unrouted);
    if (noRoute.IsSuccess()) noRoute = NoRouteError(rpcFails ? results.RpcFailed : ResultList{}, unrouted);
    if (!noRoute.IsSuccess()) unreachable.AddReason(noRoute);
    return unreachable;
}

std::vector<std::string> FailedAddressAdvice(const ReachabilityResults& results) {
    std::vector<std::string> boxes;
    const auto addressAndPort = [](const ResultEntry& entry) {
        return Network::FormatHostPort(entry.Address, entry.Port);
    };
    for (const ResultEntry& entry : results.StorageFailed)
        if (entry.ProxyStatus == 0)
            boxes.push_back(
                Common::FormatString("Can't connect to storage server {0}. Please unblock {0} in firewall",
                                     {addressAndPort(entry)}));
    for (const ResultEntry& entry : results.RpcFailed)
        if (entry.ProxyStatus == 0)
            boxes.push_back(Common::FormatString(
                "Can't connect to rpc server {0}. Please unblock {0} in firewall", {addressAndPort(entry)}));
    for (const std::string& host : results.Unresolved)
        boxes.push_back(Common::FormatString("Can't resolve host {0}. Please check DNS settings",
                                             {Common::PrintableText(host, Common::kWholePeerText)}));
    return boxes;
}

} // namespace Tool
