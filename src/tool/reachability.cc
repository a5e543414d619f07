#include "tool/reachability.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <memory>
#include <netdb.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <vector>

#include "cloud/nimbra_api.h"
#include "core/catalogue.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/thread/stop_request.h"
#include "core/trace.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/connect_loop.h"
#include "net/connection_method.h"
#include "net/host_port.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"
#include "net/net_errors.h"
#include "net/run_names.h"
#include "net/socket_address.h"
#include "platform/deadline.h"
#include "platform/jobs.h"
#include "platform/socket.h"
#include "platform/std_mutex.h"
#include "platform/system_error_text.h"
#include "tool/interrupt.h"
#include "tool/outcome.h"
#include "tool/tool_errors.h"

namespace Tool {

namespace {

// The proxy's answer to a TCP check's CONNECT that refused the tunnel for a reason of its own.
struct ProxyRefusal {
    int64_t Status = 0;
    std::string StatusLine;
};

void RecordAddressResult(const std::string& address, bool connected, const ProxyRefusal& refusal,
                         const ServerEntry& server, ResultList& passed, ResultList& failed) {
    Logging::Print(LOG_LOCATION, 2, "\t%s %s", address.c_str(), connected ? "OK" : "FAILED");
    (connected ? passed : failed)
        .push_back({address, server.Name, server.Port, refusal.Status, refusal.StatusLine});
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

// For the failed addresses of a failing category whose connect met `fault` on its way, the first
// of: 0x640021 "This machine has no route to ADDRESS:PORT (WORDS): ..."; 0x640023 "Nothing answers
// at ADDRESS:PORT on this machine's network (WORDS: ...)", or the same of a gateway ("Nothing
// answers at the gateway GATEWAY on this machine's network, through which it reaches ADDRESS:PORT
// ..."); 0x640022 "A firewall or router on the way to ADDRESS:PORT rejected the connection (WORDS:
// ...)". Success when there are none.
Common::Error UnreachedError(const ResultList& failed, const std::map<std::string, Unreached>& unreached,
                             Network::WayFault fault) {
    std::string addresses;
    std::string said;
    std::string gateway;
    for (const ResultEntry& entry : failed) {
        const auto found = unreached.find(entry.Address);
        if (found == unreached.end() || found->second.Fault != fault) continue;
        // The addresses behind one silent hop are named together: those behind another are not
        // named on the same line.
        if (!addresses.empty() && found->second.Gateway != gateway) continue;
        addresses += (addresses.empty() ? "" : ", ") + Network::FormatHostPort(entry.Address, entry.Port);
        if (said.empty()) said = found->second.Words;
        gateway = found->second.Gateway;
    }
    if (addresses.empty()) return {};
    const auto text = [&](Common::MessageKey key, std::initializer_list<std::string> values) {
        std::vector<Common::WString> wide;
        for (const std::string& value : values) wide.push_back(Common::Utf8ToUnicode(value));
        return Common::FormatString(Common::WString(Common::GetMessageText(key)), wide);
    };
    // Each names the cause the run found.
    switch (fault) {
    case Network::WayFault::NoRoute:
        return Common::MakeCauseError(TRACE_LOCATION, kNoRouteToAddress,
                                      text(Msg::ToolNoRouteToAddress, {addresses, said}));
    case Network::WayFault::NothingAnswers:
        return Common::MakeCauseError(
            TRACE_LOCATION, kNothingAnswersThere,
            gateway.empty() ? text(Msg::ToolNothingAnswersAtAddress, {addresses, said})
                            : text(Msg::ToolNothingAnswersAtGateway, {addresses, gateway, said}));
    case Network::WayFault::Rejected:
        return Common::MakeCauseError(TRACE_LOCATION, kRejectedOnTheWay,
                                      text(Msg::ToolRejectedOnTheWay, {addresses, said}));
    case Network::WayFault::None: break;
    }
    return {};
}

// The addresses of the lists whose tunnel the proxy forbade (403), those answered with the first
// such status line, each once: 0x2470023 "The proxy PROXY refused to open a tunnel to ADDRESS:PORT,
// ...: it answered "STATUS LINE". A rule of the proxy, or a limit it sets ...". Success when there
// are none.
Common::Error ForbiddenError(std::initializer_list<const ResultList*> lists,
                             const Network::ProxySettings& proxy) {
    std::string addresses;
    std::string line;
    std::set<std::string> named;
    for (const ResultList* list : lists)
        for (const ResultEntry& entry : *list) {
            if (entry.ProxyStatus != Network::kProxyStatusForbidden) continue;
            if (!named.empty() && entry.ProxyStatusLine != line) continue;
            const std::string hostPort = Network::FormatHostPort(entry.Address, entry.Port);
            if (!named.insert(hostPort).second) continue;
            addresses += (addresses.empty() ? "" : ", ") + hostPort;
            line = entry.ProxyStatusLine;
        }
    if (addresses.empty()) return {};
    return Http::MakeProxyRefusedTunnelError(TRACE_LOCATION, Network::ShownProxy(proxy), addresses,
                                             Network::kProxyStatusForbidden, line,
                                             Http::TunnelTarget::Addresses);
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
                                                                  bool httpsByDefault,
                                                                  std::shared_ptr<Network::RunNames> names) {
    std::shared_ptr<Http::Curl::GlobalOptions> options = Nimbra::MakeSystemStoreCurlOptions();
    options->SetNames(std::move(names));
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
                   const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    std::unique_ptr<Http::Transport> transport;
    try {
        transport = MakeHttpsTransportFactory(proxy, false, std::move(names))
                        ->CreateTransportWithCredentials(server, credentials);
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return false;
    }
    return DoGet(std::move(transport));
}

void CheckConnectionToServersusingSystemStore(const ServerList& servers, const Http::Credentials& credentials,
                                              const Network::ProxySettings& proxy,
                                              std::shared_ptr<Network::RunNames> names) {
    if (names) StartNameLookups(servers, *names);
    for (const ServerEntry& server : servers) {
        const ServerKind kind = KindOf(server);
        if (kind == ServerKind::Storage || kind == ServerKind::BackupServer || server.Port == 0) continue;
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        // A host no connection can use ("a/b", "u@h") is not made into a URL that names another.
        const bool ok = Network::IsUsableHost(Network::BracketedHost(server.Host)) &&
                        CheckHttpsGet(Http::MakeServerAddress("https://", {server.Host, server.Port}),
                                      credentials, proxy, names);
        // A check the stop broke off failed for that reason alone: nothing about the server.
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        Logging::Print(LOG_LOCATION, 2, "Check connection to %s  using system certificate store...%s",
                       ShownHostPort(server.Host, server.Port).c_str(), ok ? "OK" : "failed");
    }
}

namespace {

// A line of the event log that a check made on a thread of its own keeps for the thread that
// prints the check's lines in their order.
struct Note {
    int Level = 0;
    std::string Text;
};

void PrintNotes(const std::vector<Note>& notes) {
    for (const Note& note : notes) Logging::Print(LOG_LOCATION, note.Level, "%s", note.Text.c_str());
}

// How a server's name came out of the run's names.
enum class NameOutcome {
    Resolved,
    Failed,           // the resolver's failure, or the stop
    OutOfDescriptors, // the resolver was refused a descriptor
    NotInTime,        // no answer within the wait's own deadline
};

// The name's addresses, each with `port`, from the run's names (looked up once for all of the
// run's users), waited for within the bounds and for an address's connect time at most: a lookup
// that takes longer (the C library's fallback to TCP connects without a time-out of its own, to a
// resolver whose TCP port a firewall drops) is left running in the background.
NameOutcome ResolveServer(Network::RunNames& names, const std::string& host, uint16_t port,
                          const Platform::WaitBounds& bounds, Network::SocketAddressList& list,
                          int& systemError) {
    int result = 0;
    systemError = 0;
    if (!names.Answer(host, port, bounds.Within(Platform::Deadline::After(kConnectTimeoutMs)), result, list,
                      &systemError))
        return bounds.Stopped() ? NameOutcome::Failed : NameOutcome::NotInTime;
    if (result == 0 && !list.empty()) return NameOutcome::Resolved;
    if (systemError == EMFILE || systemError == ENFILE) return NameOutcome::OutOfDescriptors;
    return NameOutcome::Failed;
}

bool IsOutOfDescriptors(int failure) { return failure == EMFILE || failure == ENFILE; }

} // namespace

Common::Error OutOfDescriptorsError(bool systemFull, int64_t soft, int64_t hard) {
    const auto text = [](Common::MessageKey key, std::initializer_list<int64_t> figures) {
        std::vector<Common::WString> args;
        for (const int64_t figure : figures) args.push_back(Common::Utf8ToUnicode(std::to_string(figure)));
        return Common::FormatString(Common::WString(Common::GetMessageText(key)), args);
    };
    if (systemFull)
        return Common::Error(TRACE_LOCATION, kOutOfDescriptors, text(Msg::ToolOutOfSystemFiles, {}).c_str());
    // A limit above this one: twice it, 1024 at least, as far as the hard limit lets it rise.
    const int64_t wanted = std::max<int64_t>(1024, soft * 2);
    if (hard < 0 || wanted <= hard)
        return Common::Error(TRACE_LOCATION, kOutOfDescriptors,
                             text(Msg::ToolOutOfDescriptors, {soft, wanted}).c_str());
    // Only the administrator raises the hard limit: up to it, or past it where it is the limit already.
    return Common::Error(
        TRACE_LOCATION, kOutOfDescriptors,
        text(Msg::ToolOutOfDescriptorsHardLimit, {soft, hard > soft ? hard : wanted, hard}).c_str());
}

namespace {

// 0x640026 "Too many open files: ...": the checks were refused descriptors, which says nothing of
// the network; by the process's limits now, or the system's (`systemFull`: ENFILE).
Common::Error LimitsError(bool systemFull) {
    return Tool::OutOfDescriptorsError(systemFull, Platform::DescriptorLimit(),
                                       Platform::DescriptorHardLimit());
}

// The step's one connection method, directly or through the proxy, made when a check first
// needs one (the proxy's name is looked up then) and used by every check at once.
class SharedMethod {
public:
    SharedMethod(const Network::ProxySettings& proxy, Network::RunNames& names)
        : m_proxy(proxy), m_names(names) {}
    Network::RunNames& Names() { return m_names; }
    // Without a proxy the addresses are connected on the connect loop, not through the method.
    bool Direct() const { return m_proxy.Host.empty(); }
    // Throws what making it threw (the proxy's name does not resolve), each time it is asked for.
    // The proxy's name is waited for within `bounds` and an address's connect time: the other
    // checks wait for the lock meanwhile, and take the one answer.
    Network::ConnectionEstablishmentMethod& Get(const Platform::WaitBounds& bounds) {
        Platform::StdMutexLock guard(m_lock);
        if (!m_made) {
            m_made = true;
            try {
                m_method =
                    m_proxy.Host.empty()
                        ? Network::MakeDirectConnection()
                        : Network::MakeOverHttpProxyConnection(
                              m_proxy, m_names, bounds.Within(Platform::Deadline::After(kConnectTimeoutMs)));
            } catch (const Common::Error& error) {
                m_failure = error;
            }
        }
        if (m_method == nullptr) throw m_failure;
        return *m_method;
    }

private:
    const Network::ProxySettings& m_proxy;
    Network::RunNames& m_names;
    Platform::StdMutex m_lock;
    bool m_made GUARDED_BY(m_lock) = false;
    std::unique_ptr<Network::ConnectionEstablishmentMethod> m_method GUARDED_BY(m_lock);
    Common::Error m_failure GUARDED_BY(m_lock);
};

// What a failed connect to `address` met on its way there (Network::FindWayFault), as the kernel's
// route and neighbour tables say it now: none when it was no "no route" failure.
std::optional<Unreached> FindUnreached(const Network::SocketAddress& address, int failure) {
    Network::NextHop hop;
    const Network::WayFault fault = Network::FindWayFault(address, failure, hop);
    if (fault == Network::WayFault::None) return std::nullopt;
    Unreached way{NoRouteText(failure), fault, {}};
    if (fault == Network::WayFault::NothingAnswers && !hop.Gateway.IsEmpty())
        way.Gateway = hop.Gateway.ToNumericString();
    return way;
}

// An address the checks' connects at once did not reach at the first attempt, which connected at
// once when tried alone; `Failed` when the first attempt failed (refused, or unanswered in its
// time), not only answered late.
struct CrowdedAddress {
    std::string HostPort;
    bool Failed = false;
};

// How long an address gets when tried alone: a round trip on the slowest links and the system's
// first sending again of the request (after 1 s). A refusal comes at once.
constexpr uint32_t kAloneMs = 2000;
// How often a refused address is tried alone before it counts as refused, and the pause before
// the first try again (doubled for each further one): a firewall forgets the connections that
// ended a moment ago only a little later (the kernel's count of them a few at a time, at most
// every few milliseconds), and each refused try is one more for it to forget.
constexpr int kRefusedTriesAlone = 5;
constexpr int64_t kRefusedAgainPauseMs = 10;

// Tries again alone, one after another, each address of the connects at once (`failures`, `late`
// as ConnectEach answered them) that did not connect at the first attempt: refused, unanswered in
// its time, or connected only after the system sent its request again. One that connects alone at
// the first attempt met a limit of connections at once on the way (a firewall's, or this
// machine's): it counts as connected, and `crowded` takes it. All within one connect time-out from
// now. A refused one is tried up to kRefusedTriesAlone times, with a growing pause between; where
// the first refused one never connects so, the refusals are the servers' (or a firewall's, for
// good), and the other refused ones are left as they were found. Then the unanswered and the late
// ones, each within kAloneMs, until one goes unanswered alone too (a firewall that drops its
// packets, not a limit: those after it are left as they were found).
void TryAloneAgain(const Network::SocketAddressList& list, uint16_t port, std::vector<int>& failures,
                   const std::vector<bool>& late, const Platform::WaitBounds& bounds,
                   std::vector<CrowdedAddress>& crowded) {
    const Platform::WaitBounds within = bounds.Within(Platform::Deadline::After(kConnectTimeoutMs));
    // Whether address `i` connects alone at the first attempt (`connected`); answers its failure
    // alone (0 when it connected, if only late).
    const auto alone = [&](std::size_t i, bool& connected) {
        std::vector<bool> lateAlone;
        const int failure = Network::ConnectEach({list[i]}, kAloneMs, within, {}, &lateAlone).front();
        connected = failure == 0 && !lateAlone.front();
        if (connected)
            crowded.push_back({Network::FormatHostPort(list[i].ToNumericString(), port), failures[i] != 0});
        if (failure == 0) failures[i] = 0; // reachable, late or not
        return failure;
    };
    bool anyConnected = false;
    bool refusedForGood = false;
    for (std::size_t i = 0; i < list.size() && !refusedForGood; ++i) {
        if (failures[i] != ECONNREFUSED) continue;
        int64_t pauseMs = kRefusedAgainPauseMs;
        for (int attempt = 0; attempt < kRefusedTriesAlone; ++attempt, pauseMs *= 2) {
            if (within.Stopped() || within.GetDeadline().Passed()) return;
            bool connected = false;
            if (alone(i, connected) != ECONNREFUSED) {
                anyConnected = anyConnected || connected;
                break;
            }
            if (attempt + 1 == kRefusedTriesAlone) {
                refusedForGood = !anyConnected;
                break;
            }
            if (Platform::Wait({}, within.Within(Platform::Deadline::After(pauseMs))) ==
                Platform::WaitResult::Stopped)
                return;
        }
    }
    for (std::size_t i = 0; i < list.size() && !within.Stopped() && !within.GetDeadline().Passed(); ++i) {
        if (failures[i] != ETIMEDOUT && !(failures[i] == 0 && late[i])) continue;
        bool connected = false;
        if (alone(i, connected) == ETIMEDOUT) break;
    }
}

// Resolves `host` in the run's names (also with a proxy) and connects every address once through the step's
// method, its lines kept in `notes`: `addresses` maps the numeric address text to "connected";
// `refusedByProxy` each failed address to the proxy's status when it refused the tunnel for a reason
// of its own (see ResultEntry); `namedRefusal`, while still success, takes the first refusal that
// names a sign-in the proxy asks for and the tool cannot speak (0x2470021); `unrouted` each failed
// address whose direct connect failed with words of the way there (ENETUNREACH, EHOSTUNREACH,
// EACCES), as Unreached says it; `crowded` each address that connected only when tried alone
// (TryAloneAgain). Throws the proxy method's error when the proxy host does not resolve.
ConnectResult CheckConnectNoted(const std::string& host, uint16_t port, SharedMethod& shared,
                                std::map<std::string, bool>& addresses, const Platform::WaitBounds& bounds,
                                std::map<std::string, ProxyRefusal>* refusedByProxy,
                                Common::Error* namedRefusal, std::map<std::string, Unreached>* unrouted,
                                std::vector<CrowdedAddress>& crowded, std::vector<Note>& notes,
                                bool& outOfDescriptors, bool& systemFull) {
    Network::SocketAddressList list;
    const timespec lookupStart = Platform::MonotonicNow();
    int systemError = 0;
    const NameOutcome name = ResolveServer(shared.Names(), host, port, bounds, list, systemError);
    if (name != NameOutcome::Resolved) {
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        if (bounds.Stopped()) throw Common::StopRequestedError(TRACE_LOCATION);
        std::string line = "ERROR: Can't resolve " + Common::PrintableText(host, Common::kWholePeerText);
        if (name == NameOutcome::NotInTime) {
            line += ": " + Network::NotAnsweredInTime(Platform::MillisecondsSince(lookupStart));
        } else if (name == NameOutcome::OutOfDescriptors) {
            outOfDescriptors = true;
            systemFull = systemFull || systemError == ENFILE;
            line += ": Too many open files";
        }
        notes.push_back({4, line});
        return ConnectResult::NotResolved;
    }
    std::vector<Common::Error> errors(list.size());
    // What each direct connect that failed met on its way, read from the kernel's tables as it
    // failed: a neighbour entry that said nothing answers may be gone by the time the others end.
    std::vector<std::optional<Unreached>> ways(list.size());
    if (shared.Direct()) {
        // Every address at once, on one loop, each within its own time-out; then those that did
        // not connect at the first attempt alone, for a limit of connections at once on the way
        // (the other servers' checks run at the same time: a server of one address meets it too).
        std::vector<bool> late;
        std::vector<int> failures = Network::ConnectEach(
            list, kConnectTimeoutMs, bounds,
            [&](std::size_t i, int failure) {
                if (unrouted != nullptr) ways[i] = FindUnreached(list[i], failure);
            },
            &late);
        TryAloneAgain(list, port, failures, late, bounds, crowded);
        for (std::size_t i = 0; i < list.size(); ++i)
            if (failures[i] != 0)
                errors[i] = Network::DirectConnectError(TRACE_LOCATION, list[i], failures[i]);
    } else {
        // Through the proxy one tunnel at a time for each server, and a few servers at a time: a
        // proxy's limit of connections for each client is never what fails an address.
        Network::ConnectionEstablishmentMethod& method = shared.Get(bounds);
        for (std::size_t i = 0; i < list.size() && !bounds.Stopped(); ++i) {
            std::unique_ptr<Network::InterruptibleSocket> socket;
            errors[i] = method.ConnectTo(list[i], bounds.Within(Platform::Deadline::After(kConnectTimeoutMs)),
                                         socket);
            if (errors[i].IsSuccess() && socket == nullptr)
                errors[i] = Network::DirectConnectError(TRACE_LOCATION, list[i], 0);
        }
    }
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    if (bounds.Stopped()) throw Common::StopRequestedError(TRACE_LOCATION);
    std::size_t connected = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Common::Error& error = errors[i];
        const bool ok = error.IsSuccess();
        const std::string address = list[i].ToNumericString();
        if (!ok)
            notes.push_back({1, "Connection to " + address + " port " + std::to_string(port) +
                                    " failed: " + ErrorReasonText(error)});
        const auto status = static_cast<int64_t>(error.GetNumber(Network::kProxyStatusField));
        if (!ok && refusedByProxy != nullptr && status != 0 &&
            !Network::ProxyStatusMeansUnreachable(status)) {
            const char* line = error.GetString(Network::kProxyStatusLineField);
            (*refusedByProxy)[address] = {status, line != nullptr ? line : ""};
        }
        if (!ok && namedRefusal != nullptr && namedRefusal->IsSuccess())
            *namedRefusal = Common::Error::FindCode(error, Http::kErrorProxySchemes);
        const auto failure = static_cast<int>(error.GetNumber(Network::kConnectErrnoField));
        if (!ok && IsOutOfDescriptors(failure)) {
            outOfDescriptors = true;
            systemFull = systemFull || failure == ENFILE;
        }
        // The kernel's route lookup tells a missing route from a reject on the way (a firewall's
        // ICMP error reads as "No route to host" too, IPv6's administratively prohibited as
        // "Permission denied"), and its neighbour table a next hop that never answered on this
        // machine's network (the kernel's own "No route to host") from a reject.
        if (!ok && unrouted != nullptr) {
            if (!shared.Direct()) ways[i] = FindUnreached(list[i], failure);
            if (ways[i]) (*unrouted)[address] = *ways[i];
        }
        addresses[address] = ok;
        if (ok) ++connected;
    }
    if (connected == list.size()) return ConnectResult::AllConnected;
    return connected == 0 ? ConnectResult::NoneConnected : ConnectResult::SomeConnected;
}

// The TCP check of one listed server, made on a thread of its own while the thread that started
// it prints the checks' lines in the list's order.
struct ServerCheck {
    const ServerEntry* Server = nullptr;
    SharedMethod* Method = nullptr;
    const Platform::WaitBounds* Bounds = nullptr;
    ConnectResult Result = ConnectResult::NotResolved;
    std::map<std::string, bool> Addresses;
    std::map<std::string, ProxyRefusal> RefusedByProxy;
    Common::Error NamedRefusal;
    std::map<std::string, Unreached> Unrouted;
    std::vector<CrowdedAddress> Crowded;
    std::vector<Note> Notes;
    // Whether a lookup or a connect of the check was refused a descriptor.
    bool OutOfDescriptors = false;
    // Whether one of them was refused for the system's table of open files (ENFILE).
    bool SystemFull = false;
    // What ended the check instead of a result (the stop).
    Common::Error Thrown;
    Platform::PollableEvent Done;

    void Run() {
        if (Server->Port == 0) return; // not checked: signalled done already
        try {
            Result =
                CheckConnectNoted(Server->Host, Server->Port, *Method, Addresses, *Bounds, &RefusedByProxy,
                                  &NamedRefusal, &Unrouted, Crowded, Notes, OutOfDescriptors, SystemFull);
        } catch (const Common::Error& error) {
            Thrown = error;
        } catch (...) {
            Thrown = Common::Error(TRACE_LOCATION, kServersUnreachable, Msg::ToolServersUnreachable);
        }
        Done.Signal();
    }
};

// The most servers checked at once, each on a thread of its own with its addresses on one loop.
constexpr std::size_t kMostServerChecksAtOnce = 16;
// Through a proxy, the most servers checked at once, each one tunnel at a time: as few connections
// at once as a browser opens to one proxy, well below the limits proxies set for each client.
constexpr std::size_t kMostTunnelsAtOnce = 4;

// Runs the checks on a few threads that each take the next unchecked server of the list.
class ServerChecks {
public:
    // Once the stop is signalled no further check starts.
    ServerChecks(std::vector<ServerCheck>& checks, std::size_t atOnce, const Platform::PollableEvent& stop)
        : m_checks(checks), m_runner(checks.size(), atOnce, &ServerChecks::Run, &checks, stop) {}

    // Waits for the check of server `index` within the bounds; false when their stop came first.
    bool Await(std::size_t index, const Platform::WaitBounds& bounds) {
        if (m_runner.Helpers() == 0) m_runner.Help(); // no thread to be had: every check here, in turn
        // Also an event the system gave no descriptor (out of descriptors) is waited for: the
        // check ends within its own bounds.
        ServerCheck& check = m_checks[index];
        while (!check.Done.IsSignalled()) {
            if (Platform::WaitForEvent(check.Done, bounds) == Platform::WaitResult::Stopped)
                return check.Done.IsSignalled();
        }
        return true;
    }

private:
    static void Run(void* checks, std::size_t index) noexcept {
        (*static_cast<std::vector<ServerCheck>*>(checks))[index].Run();
    }

    std::vector<ServerCheck>& m_checks;
    // Last: its end waits for the checks under way before the rest goes.
    Platform::JobRunner m_runner;
};

// Says, once for all the checks, that addresses met a limit of connections at once on the way:
// where one of them failed at the first attempt, or two or more answered only late (a single one
// may have lost its first request).
void PrintLimitOfConnections(const std::vector<ServerCheck>& checks) {
    std::string addresses;
    std::size_t count = 0;
    bool failedFirst = false;
    for (const ServerCheck& check : checks)
        for (const CrowdedAddress& crowded : check.Crowded) {
            addresses += (addresses.empty() ? "" : ", ") + crowded.HostPort;
            ++count;
            failedFirst = failedFirst || crowded.Failed;
        }
    if (!failedFirst && count < 2) return;
    Logging::Print(LOG_LOCATION, 3,
                   "%zu address%s did not connect at the first attempt while the checks connected to many "
                   "addresses at once, and connected at once when tried alone: %s. A firewall on the way, or "
                   "this machine, allows only so many connections at once from this machine; %s reachable, "
                   "and nothing needs to be unblocked for %s.",
                   count, count == 1 ? "" : "es", addresses.c_str(),
                   count == 1 ? "this address counts as" : "these addresses count as",
                   count == 1 ? "it" : "them");
}

} // namespace

void StartNameLookups(const ServerList& servers, Network::RunNames& names) {
    for (const ServerEntry& server : servers)
        if (server.Port != 0 && Network::IsUsableHost(Network::BracketedHost(server.Host)))
            names.Start(server.Host);
}

Common::Error CheckConnectionToStorageServers(const ServerList& servers, const Network::ProxySettings& proxy,
                                              Network::RunNames& names, ReachabilityResults& results,
                                              const Platform::WaitBounds& bounds) {
    bool storageListed = false;
    bool rpcListed = false;
    Common::Error namedRefusal;                // the first refusal that names what the proxy asks for
    std::map<std::string, Unreached> unrouted; // failed addresses that met no route
    // Whether a failed check was refused a descriptor (a connect or a lookup of its own: its
    // failure may be the want of descriptors rather than the network), and whether one failed
    // without that.
    bool anyRefused = false;
    bool anyOtherFailed = false;
    bool systemFull = false; // one of them for the system's table (ENFILE)
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    StartNameLookups(servers, names);
    // Every server is checked at once; the lines stand in the list's order, each server's as soon
    // as its check and those before it have ended.
    SharedMethod method(proxy, names);
    std::vector<ServerCheck> checks(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        checks[i].Server = &servers[i];
        checks[i].Method = &method;
        checks[i].Bounds = &bounds;
        // A server without a port is not checked: nothing to wait for.
        if (servers[i].Port == 0) checks[i].Done.Signal();
    }
    ServerChecks running(checks, method.Direct() ? kMostServerChecksAtOnce : kMostTunnelsAtOnce,
                         bounds.Stop());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const ServerEntry& server = servers[i];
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
        ServerCheck& check = checks[i];
        if (!running.Await(i, bounds)) {
            Common::ThrowIfStopRequested(TRACE_LOCATION);
            throw Common::StopRequestedError(TRACE_LOCATION);
        }
        PrintNotes(check.Notes);
        if (!check.Thrown.IsSuccess()) throw check.Thrown;
        const bool checkFailed = check.Result != ConnectResult::AllConnected;
        anyRefused = anyRefused || (checkFailed && check.OutOfDescriptors);
        systemFull = systemFull || (checkFailed && check.SystemFull);
        anyOtherFailed = anyOtherFailed || (checkFailed && !check.OutOfDescriptors);
        if (namedRefusal.IsSuccess()) namedRefusal = check.NamedRefusal;
        for (const auto& [address, words] : check.Unrouted) unrouted.emplace(address, words);
        const ConnectResult result = check.Result;
        ResultList& passed = isStorage ? results.StoragePassed : results.RpcPassed;
        ResultList& failed = isStorage ? results.StorageFailed : results.RpcFailed;
        Logging::Print(LOG_LOCATION, 2, "Check for %s (%s)...%s", hostPort.c_str(), name.c_str(),
                       StatusText(result));
        for (const auto& [address, connected] : check.Addresses) {
            const auto refused = check.RefusedByProxy.find(address);
            RecordAddressResult(address, connected,
                                refused == check.RefusedByProxy.end() ? ProxyRefusal{} : refused->second,
                                server, passed, failed);
            if (!connected) failed.back().OutOfDescriptors = check.OutOfDescriptors;
        }
        // A name whose lookup was refused a descriptor says nothing of the DNS settings.
        if (result == ConnectResult::NotResolved && !check.OutOfDescriptors &&
            std::find(results.Unresolved.begin(), results.Unresolved.end(), server.Host) ==
                results.Unresolved.end())
            results.Unresolved.push_back(server.Host);
    }
    PrintLimitOfConnections(checks);
    // Checks that failed because the system refused them descriptors name the limit: alone where
    // every failed check was refused so (no box blames a firewall or the DNS for what the system
    // refused this process), else below the failure of the others, whose boxes stay.
    if (anyRefused && !anyOtherFailed) {
        results.OutOfDescriptors = true;
        return LimitsError(systemFull);
    }
    const auto withRefusals = [anyRefused, systemFull](Common::Error error) {
        if (!anyRefused || error.IsSuccess()) return error;
        Common::Error refusals = LimitsError(systemFull);
        if (const Common::Error below = error.GetReason(); !below.IsSuccess()) refusals.AddReason(below);
        return error.AddReason(refusals);
    };
    const bool storageFails = CategoryFails(storageListed, results.StoragePassed);
    const bool rpcFails = CategoryFails(rpcListed, results.RpcPassed);
    // The addresses the proxy forbade are named in its words, never as a firewall's doing: below the
    // failure's head, or on a line of their own when the checks pass.
    const Common::Error forbidden = ForbiddenError({&results.StorageFailed, &results.RpcFailed}, proxy);
    if (!storageFails && !rpcFails) {
        if (!forbidden.IsSuccess())
            Logging::Print(LOG_LOCATION, 3, "%s", Common::UnicodeToUtf8(forbidden.GetText()).c_str());
        return Common::Error();
    }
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
        if (askedToSignIn && !namedRefusal.IsSuccess())
            refused.AddReason(namedRefusal);
        else if (!forbidden.IsSuccess())
            refused.AddReason(forbidden);
        return withRefusals(refused);
    }
    Common::Error unreachable(TRACE_LOCATION, kServersUnreachable, Msg::ToolServersUnreachable);
    // An address this machine has no route to is no firewall's doing: said on a line of its own,
    // beside the boxes that ask to unblock it; so is a reject on the way, which only looks like it.
    Common::Error noRoute;
    for (const Network::WayFault fault :
         {Network::WayFault::NoRoute, Network::WayFault::NothingAnswers, Network::WayFault::Rejected}) {
        if (noRoute.IsSuccess() && storageFails)
            noRoute = UnreachedError(results.StorageFailed, unrouted, fault);
        if (noRoute.IsSuccess() && rpcFails) noRoute = UnreachedError(results.RpcFailed, unrouted, fault);
    }
    if (!noRoute.IsSuccess() && !forbidden.IsSuccess()) noRoute.AddReason(forbidden);
    if (!noRoute.IsSuccess() || !forbidden.IsSuccess())
        unreachable.AddReason(noRoute.IsSuccess() ? forbidden : noRoute);
    return withRefusals(unreachable);
}

std::vector<std::string> FailedAddressAdvice(const ReachabilityResults& results) {
    std::vector<std::string> boxes;
    if (results.OutOfDescriptors) return boxes;
    const auto addressAndPort = [](const ResultEntry& entry) {
        return Network::FormatHostPort(entry.Address, entry.Port);
    };
    for (const ResultEntry& entry : results.StorageFailed)
        if (entry.ProxyStatus == 0 && !entry.OutOfDescriptors)
            boxes.push_back(
                Common::FormatString("Can't connect to storage server {0}. Please unblock {0} in firewall",
                                     {addressAndPort(entry)}));
    for (const ResultEntry& entry : results.RpcFailed)
        if (entry.ProxyStatus == 0 && !entry.OutOfDescriptors)
            boxes.push_back(Common::FormatString(
                "Can't connect to rpc server {0}. Please unblock {0} in firewall", {addressAndPort(entry)}));
    for (const std::string& host : results.Unresolved)
        boxes.push_back(Common::FormatString("Can't resolve host {0}. Please check DNS settings",
                                             {Common::PrintableText(host, Common::kWholePeerText)}));
    return boxes;
}

} // namespace Tool
