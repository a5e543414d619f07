// The TCP reachability check on loopback: connect results, the four lists and the failure rule.
#include "tool/reachability.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/thread/stop_request.h"
#include "net/http/http_errors.h"
#include "net/run_names.h"
#include "net/socket_address.h"
#include "platform/descriptor_refusals.h"
#include "thrown_code.h"
#include "tool/interrupt.h"

namespace {

// A run's names of the check's own: the default argument lives as long as the call it is made for.
Network::RunNames& NewNames(Network::RunNames&& names = Network::RunNames()) { return names; }

// A listening socket on 127.0.0.1, or (closed) a port where nobody listens.
class Listener {
public:
    explicit Listener(bool keepOpen) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (keepOpen) {
            listen(m_fd, 16);
        } else {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Listener() {
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The TCP check of one server as the step makes it: what it found of each address, and of the
// server as a whole.
Tool::ConnectResult CheckConnect(const std::string& host, uint16_t port, const Network::ProxySettings& proxy,
                                 std::map<std::string, bool>& addresses, const Platform::WaitBounds& bounds) {
    Tool::ReachabilityResults results;
    Network::RunNames names; // the check's own run's names
    Tool::CheckConnectionToStorageServers({{host, "storage", port}}, proxy, names, results, bounds);
    for (const Tool::ResultEntry& entry : results.StoragePassed) addresses[entry.Address] = true;
    for (const Tool::ResultEntry& entry : results.StorageFailed) addresses[entry.Address] = false;
    if (!results.Unresolved.empty()) return Tool::ConnectResult::NotResolved;
    if (results.StorageFailed.empty()) return Tool::ConnectResult::AllConnected;
    return results.StoragePassed.empty() ? Tool::ConnectResult::NoneConnected
                                         : Tool::ConnectResult::SomeConnected;
}

TEST(ToolReachability, ConnectResults) {
    Listener open(true);
    Listener closed(false);
    Network::ProxySettings direct;
    std::map<std::string, bool> addresses;
    EXPECT_EQ(CheckConnect("127.0.0.1", open.Port(), direct, addresses,
                           Common::RunBounds(Platform::Deadline::Never())),
              Tool::ConnectResult::AllConnected);
    EXPECT_EQ(addresses, (std::map<std::string, bool>{{"127.0.0.1", true}}));
    addresses.clear();
    EXPECT_EQ(CheckConnect("127.0.0.1", closed.Port(), direct, addresses,
                           Common::RunBounds(Platform::Deadline::Never())),
              Tool::ConnectResult::NoneConnected);
    EXPECT_EQ(addresses, (std::map<std::string, bool>{{"127.0.0.1", false}}));
    addresses.clear();
    EXPECT_EQ(
        CheckConnect("", open.Port(), direct, addresses, Common::RunBounds(Platform::Deadline::Never())),
        Tool::ConnectResult::NotResolved);
    EXPECT_TRUE(addresses.empty());
}

// A name that never resolves, without asking any resolver: a label longer than 63 bytes is refused
// before a query is made.
std::string Unresolvable(const char* suffix) { return std::string(64, 'x') + suffix; }

TEST(ToolReachability, ListsAndTheFailureRule) {
    const std::string rpcName = Unresolvable(".rpc.example");
    const std::string webName = Unresolvable(".web.example");
    Listener open(true);
    Listener closed(false);
    Network::ProxySettings direct;
    const uint16_t up = open.Port();
    const uint16_t down = closed.Port();

    struct Case {
        const char* Name;
        Tool::ServerList Servers;
        bool Fails;
        std::size_t StoragePassed, StorageFailed, RpcPassed, RpcFailed;
        std::vector<std::string> Unresolved;
    };
    const Case cases[] = {
        {"all up",
         {{"127.0.0.1", "storage", up}, {"127.0.0.1", "rpc", up}, {"127.0.0.1", "web", up}},
         false,
         1,
         0,
         2,
         0},
        {"storage up, every other server down",
         {{"127.0.0.1", "storage", up}, {"127.0.0.1", "backup_server", down}, {"127.0.0.1", "web", down}},
         true,
         1,
         0,
         0,
         2},
        {"storage down", {{"127.0.0.1", "storage", down}, {"127.0.0.1", "web", up}}, true, 0, 1, 1, 0},
        {"one rpc down among others",
         {{"127.0.0.1", "storage", up}, {"127.0.0.1", "rpc", down}, {"127.0.0.1", "web", up}},
         false,
         1,
         0,
         1,
         1},
        // No storage server listed: that category does not fail the check.
        {"no storage entry", {{"127.0.0.1", "rpc", up}, {"127.0.0.1", "web", up}}, false, 0, 0, 2, 0},
        {"unresolvable storage is named and fails the check",
         {{"", "storage", up}, {"127.0.0.1", "web", up}},
         true,
         0,
         0,
         1,
         0,
         {""}},
        {"an unresolvable host is named once",
         {{"127.0.0.1", "storage", up},
          {rpcName, "rpc", up},
          {rpcName, "web", down},
          {"127.0.0.1", "web", up}},
         false,
         1,
         0,
         1,
         0,
         {rpcName}},
        // A port the list gave that is no TCP port (Port 0): nothing is connected, and its
        // category has no passed address from it.
        {"a storage port above 65535",
         {{"127.0.0.1", "storage", 0, 70000}, {"127.0.0.1", "web", up}},
         true,
         0,
         0,
         1,
         0},
        {"an rpc port of 0 among others",
         {{"127.0.0.1", "storage", up}, {"127.0.0.1", "rpc", 0, 0}, {"127.0.0.1", "web", up}},
         false,
         1,
         0,
         1,
         0},
        {"unresolvable rpc hosts only",
         {{"127.0.0.1", "storage", up}, {rpcName, "rpc", up}, {webName, "web", up}},
         true,
         1,
         0,
         0,
         0,
         {rpcName, webName}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Tool::ReachabilityResults results;
        const Common::Error error = Tool::CheckConnectionToStorageServers(
            c.Servers, direct, NewNames(), results, Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), c.Fails ? 0x64000Cu : 0u);
        EXPECT_EQ(results.StoragePassed.size(), c.StoragePassed);
        EXPECT_EQ(results.StorageFailed.size(), c.StorageFailed);
        EXPECT_EQ(results.RpcPassed.size(), c.RpcPassed);
        EXPECT_EQ(results.RpcFailed.size(), c.RpcFailed);
        EXPECT_EQ(results.Unresolved, c.Unresolved);
    }
}

TEST(ToolReachability, FailedAddressBoxesStorageFirstThenNamesNotResolved) {
    Tool::ReachabilityResults results;
    results.RpcFailed = {{"127.0.0.14", "rpc", 443}, {"::1", "web", 443}};
    results.StorageFailed = {{"127.0.0.31", "storage", 443}};
    results.StoragePassed = {{"127.0.0.13", "storage", 443}};
    results.Unresolved = {"rpc.kestrin.example"};
    EXPECT_EQ(Tool::FailedAddressAdvice(results),
              (std::vector<std::string>{
                  "Can't connect to storage server 127.0.0.31:443. Please unblock 127.0.0.31:443 in firewall",
                  "Can't connect to rpc server 127.0.0.14:443. Please unblock 127.0.0.14:443 in firewall",
                  "Can't connect to rpc server [::1]:443. Please unblock [::1]:443 in firewall",
                  "Can't resolve host rpc.kestrin.example. Please check DNS settings"}));
}

// What a test proxy reads of a request on `c`: up to its blank line, or what came before the
// client ended or stayed silent for 5 s.
std::string ReadRequestHead(int c) {
    std::string request;
    char buffer[256];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    return request;
}

// A proxy on 127.0.0.1 that reads each CONNECT request up to its blank line and answers it with
// one reply (or the reply for the target it names), then closes the connection.
class AnsweringProxy {
public:
    explicit AnsweringProxy(std::string reply) : m_listener(true), m_reply(std::move(reply)) {
        m_thread = std::thread([this] { Serve(); });
    }
    // Replies by the CONNECT target ("ADDRESS:PORT"); `reply` for any other.
    AnsweringProxy(std::map<std::string, std::string> byTarget, std::string reply)
        : m_listener(true), m_reply(std::move(reply)), m_byTarget(std::move(byTarget)) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~AnsweringProxy() {
        m_stop = true;
        m_thread.join();
    }
    uint16_t Port() const { return m_listener.Port(); }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listener.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const std::string& reply = ReplyTo(ReadRequestHead(c));
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    const std::string& ReplyTo(const std::string& request) const {
        const std::size_t start = request.find(' ');
        const std::size_t end = request.find(' ', start + 1);
        if (start == std::string::npos || end == std::string::npos) return m_reply;
        const auto found = m_byTarget.find(request.substr(start + 1, end - start - 1));
        return found != m_byTarget.end() ? found->second : m_reply;
    }

    Listener m_listener;
    std::string m_reply;
    std::map<std::string, std::string> m_byTarget;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A proxy that, as squid's "maxconn" rule does, refuses a client's CONNECT with 403 while the client
// holds more than `limit` connections to it (each counted until the proxy sees the client's end).
// It counts the most connections it held at once.
class LimitingProxy {
public:
    explicit LimitingProxy(int limit) : m_listener(true), m_limit(limit) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~LimitingProxy() {
        m_stop = true;
        m_thread.join();
        for (std::thread& tunnel : m_tunnels) tunnel.join();
    }
    uint16_t Port() const { return m_listener.Port(); }
    int MostAtOnce() const { return m_most; }

private:
    void Serve() {
        while (!m_stop) {
            pollfd p{m_listener.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            const int now = ++m_open;
            m_most = std::max(m_most.load(), now);
            m_tunnels.emplace_back([this, c, now] {
                ReadRequestHead(c);
                // The proxy's own connect to the target takes a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::string reply = now > m_limit ? "HTTP/1.1 403 Forbidden\r\n\r\n"
                                                        : "HTTP/1.1 200 Connection established\r\n\r\n";
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                // Open until the client closes its end.
                char buffer[256];
                pollfd q{c, POLLIN, 0};
                while (::poll(&q, 1, 5000) > 0 && ::recv(c, buffer, sizeof buffer, 0) > 0) {
                }
                --m_open;
                ::close(c);
            });
        }
    }

    Listener m_listener;
    const int m_limit;
    std::atomic<int> m_open{0};
    std::atomic<int> m_most{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::thread> m_tunnels;
};

// Through a proxy the check keeps to a few tunnels at once, so that a proxy's limit of connections
// for each client fails no address, however many servers and addresses the list has.
TEST(ToolReachability, ThroughAProxyAFewTunnelsAtATime) {
    LimitingProxy proxy(10);
    Network::ProxySettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = proxy.Port();
    Tool::ServerList servers;
    for (int i = 0; i < 16; ++i)
        servers.push_back({"127.0.0." + std::to_string(40 + i), i < 8 ? "storage" : "rpc", 443});
    Tool::ReachabilityResults results;
    EXPECT_TRUE(Tool::CheckConnectionToStorageServers(servers, settings, NewNames(), results,
                                                      Common::RunBounds(Platform::Deadline::Never()))
                    .IsSuccess());
    EXPECT_EQ(results.StoragePassed.size(), 8u);
    EXPECT_EQ(results.RpcPassed.size(), 8u);
    EXPECT_TRUE(results.StorageFailed.empty());
    EXPECT_TRUE(results.RpcFailed.empty());
    // A few tunnels, each counted by the proxy until it has seen the end of it: a tunnel that the
    // check closed may still count beside the next one.
    EXPECT_LE(proxy.MostAtOnce(), 8);
}

TEST(ToolReachability, AProxysOwnRefusalIsNoFirewallAdvice) {
    // 5xx: the proxy could not reach the target, which the boxes ask to unblock. Any other refusal
    // (a request it could not read, credentials it wants, a rule or a limit of its own that forbids
    // the tunnel) is the proxy's own: the address fails with the status kept, no box asks to unblock
    // it, and the check ends with the proxy's refusal instead of unreachable servers.
    struct Case {
        const char* Reply;
        uint32_t Error;
        int64_t Status;
        std::size_t Boxes;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 0, 0, 0},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", 0x640013, 400, 0},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 0x640013, 407, 0},
        // Status lines without a reason phrase, with and without the blank after the status.
        {"HTTP/1.1 407\r\n\r\n", 0x640013, 407, 0},
        {"HTTP/1.1 407 \r\n\r\n", 0x640013, 407, 0},
        {"HTTP/1.1 200\r\n\r\n", 0, 0, 0},
        {"HTTP/1.0 200 \r\n\r\n", 0, 0, 0},
        // A captive portal: a sign-in to the network, or a redirect to its sign-in page, unblocks
        // nothing.
        {"HTTP/1.1 511 Network Authentication Required\r\n\r\n", 0x640013, 511, 0},
        {"HTTP/1.1 302 Found\r\nLocation: http://portal.example/login\r\n\r\n", 0x640013, 302, 0},
        {"HTTP/1.1 510 Not Extended\r\n\r\n", 0x64000C, 0, 2},
        {"HTTP/1.1 512 Whatever\r\n\r\n", 0x64000C, 0, 2},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", 0x640013, 403, 0},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 0x64000C, 0, 2},
        {"HTTP/1.1 599 Whatever\r\n\r\n", 0x64000C, 0, 2},
        {"HTTP/1.1 600 Past The Range\r\n\r\n", 0x640013, 600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Reply);
        AnsweringProxy proxy(c.Reply);
        Network::ProxySettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = proxy.Port();
        Tool::ReachabilityResults results;
        const Common::Error error = Tool::CheckConnectionToStorageServers(
            {{"127.0.0.1", "storage", 443}, {"127.0.0.1", "rpc", 443}}, settings, NewNames(), results,
            Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), c.Error);
        // Only a sign-in the proxy asked for goes with the error, for the text of the failure.
        EXPECT_EQ(error.GetNumber("proxyStatus"), c.Status == 511 ? 511u : 0u);
        const bool passed = c.Error == 0;
        ASSERT_EQ(results.StorageFailed.size(), passed ? 0u : 1u);
        ASSERT_EQ(results.RpcFailed.size(), passed ? 0u : 1u);
        if (!passed) {
            EXPECT_EQ(results.StorageFailed[0].ProxyStatus, c.Status);
            EXPECT_EQ(results.RpcFailed[0].ProxyStatus, c.Status);
        }
        EXPECT_EQ(Tool::FailedAddressAdvice(results).size(), c.Boxes);
    }
}

// A tunnel the proxy forbade (403: a rule of its own, a port it does not tunnel to, its limit of
// connections for each client) is named in the proxy's words, never as a firewall's doing: below
// the head of a failed check, whatever else failed beside it, or on a line of its own when the
// check passed. Addresses answered with the same status line are named together, each once.
TEST(ToolReachability, ATunnelTheProxyForbadeIsNamedAsTheProxysRefusal) {
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const std::string otherForbidden = "HTTP/1.1 403 Access Denied\r\n\r\n";
    const std::string unreachable = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
    const std::string open = "HTTP/1.1 200 Connection established\r\n\r\n";
    const struct {
        const char* Name;
        std::map<std::string, std::string> Replies; // by target; any other is forbidden
        uint32_t Error;
        std::size_t Boxes;
        const char* Named; // the addresses the refusal names
    } cases[] = {
        {"every address forbidden", {}, 0x640013, 0, "127.0.0.1:443, 127.0.0.2:443, 127.0.0.3:443"},
        {"another status line left for later",
         {{"127.0.0.2:443", otherForbidden}},
         0x640013,
         0,
         "127.0.0.1:443, 127.0.0.3:443"},
        {"beside an address the proxy could not reach",
         {{"127.0.0.2:443", unreachable}},
         0x64000C,
         1,
         "127.0.0.1:443, 127.0.0.3:443"},
        {"the check passed", {{"127.0.0.2:443", open}, {"127.0.0.3:443", open}}, 0, 0, "127.0.0.1:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        AnsweringProxy proxy(c.Replies, forbidden);
        Network::ProxySettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = proxy.Port();
        Tool::ReachabilityResults results;
        // The same address twice (two servers on it) is named once.
        const Common::Error error = Tool::CheckConnectionToStorageServers(
            {{"127.0.0.1", "storage", 443},
             {"127.0.0.2", "storage", 443},
             {"127.0.0.3", "rpc", 443},
             {"127.0.0.1", "backup_server", 443}},
            settings, NewNames(), results, Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), c.Error) << Common::FormatErrorUtf8(error);
        const std::vector<std::string> boxes = Tool::FailedAddressAdvice(results);
        EXPECT_EQ(boxes.size(), c.Boxes);
        for (const std::string& box : boxes) EXPECT_NE(box.find("127.0.0.2:443"), std::string::npos) << box;
        if (c.Error == 0) continue; // the line said it: see the tool's end-to-end cases
        const Common::Error named = Common::Error::FindCode(error, Http::kErrorProxyRefusedTunnel);
        ASSERT_FALSE(named.IsSuccess()) << Common::FormatErrorUtf8(error);
        const std::string text = Common::FormatErrorUtf8(named);
        const std::string head =
            "The proxy 127.0.0.1:" + std::to_string(proxy.Port()) + " refused to open a tunnel to " +
            c.Named + ": it answered \"HTTP/1.1 403 Forbidden\". A rule of the proxy, or a limit it sets";
        EXPECT_NE(text.find(head), std::string::npos) << text;
        EXPECT_EQ(text.find("firewall or router"), std::string::npos) << text;
        EXPECT_EQ(text.find("by its name"), std::string::npos) << text;
        EXPECT_EQ(named.GetNumber("status"), 403u);
        // The proxy's refusal is no sign-in to the network.
        EXPECT_EQ(error.GetNumber("proxyStatus"), 0u);
    }
}

TEST(ToolReachability, ASignInSchemeOnlyHeadsTheRefusalWhenAFailingCheckMetIt) {
    // One storage address is asked for a sign-in by NTLM, the other connects, so the storage
    // passes; every rpc address is refused otherwise. The checks fail for the rpc's refusal, which
    // the NTLM request explains nothing of. When the rpc check meets the NTLM request itself, it
    // is named.
    const std::string ntlm = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n";
    const std::string badRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
    const std::string open = "HTTP/1.1 200 Connection established\r\n\r\n";
    const struct {
        const char* name;
        std::string rpcReply;
        bool named;
    } cases[] = {
        {"the rpc refused otherwise", badRequest, false},
        {"the rpc asked for NTLM too", ntlm, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringProxy proxy(
            {{"127.0.0.1:443", ntlm}, {"127.0.0.2:443", open}, {"127.0.0.3:443", c.rpcReply}}, badRequest);
        Network::ProxySettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = proxy.Port();
        Tool::ReachabilityResults results;
        const Common::Error error = Tool::CheckConnectionToStorageServers(
            {{"127.0.0.1", "storage", 443}, {"127.0.0.2", "storage", 443}, {"127.0.0.3", "rpc", 443}},
            settings, NewNames(), results, Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), 0x640013u);
        EXPECT_EQ(results.StoragePassed.size(), 1u);
        EXPECT_EQ(!Common::Error::FindCode(error, Http::kErrorProxySchemes).IsSuccess(), c.named)
            << Common::FormatErrorUtf8(error);
    }
}

TEST(ToolReachability, ALaterRefusalOfAnotherKindLeavesTheNamedSignInStanding) {
    // The first storage address is asked for a sign-in by Negotiate and NTLM; every later address
    // (of the same server, of the next one) is refused otherwise. The first refusal that names
    // the schemes stays with the error, whatever came after it.
    const std::string negotiate = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n\r\n";
    const struct {
        const char* name;
        std::string laterReply;
    } cases[] = {
        {"later refused as a bad request", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"later asked for Basic", "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
        {"later redirected", "HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringProxy proxy({{"127.0.0.1:443", negotiate}}, c.laterReply);
        Network::ProxySettings settings;
        settings.Host = "127.0.0.1";
        settings.Port = proxy.Port();
        Tool::ReachabilityResults results;
        const Common::Error error = Tool::CheckConnectionToStorageServers(
            {{"127.0.0.1", "storage", 443}, {"127.0.0.2", "storage", 443}, {"127.0.0.3", "rpc", 443}},
            settings, NewNames(), results, Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), 0x640013u);
        EXPECT_EQ(results.StorageFailed.size(), 2u);
        const Common::Error named = Common::Error::FindCode(error, Http::kErrorProxySchemes);
        ASSERT_FALSE(named.IsSuccess()) << Common::FormatErrorUtf8(error);
        EXPECT_STREQ(named.GetString("schemes"), "Negotiate, NTLM");
    }
}

TEST(ToolReachability, UnresolvableProxyIsThrown) {
    Listener open(true);
    Network::ProxySettings proxy;
    proxy.Host = ""; // no proxy: the direct method
    std::map<std::string, bool> addresses;
    EXPECT_EQ(CheckConnect("127.0.0.1", open.Port(), proxy, addresses,
                           Common::RunBounds(Platform::Deadline::Never())),
              Tool::ConnectResult::AllConnected);
    proxy.Host = "[not a host";
    addresses.clear();
    try {
        CheckConnect("127.0.0.1", open.Port(), proxy, addresses,
                     Common::RunBounds(Platform::Deadline::Never()));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x30067u);
    }
}

// The resolver of the cases of descriptors: "refused.example" fails as the C library fails a
// lookup refused a descriptor (a name that does not exist, errno EMFILE); "event-refused.example"
// answers 127.0.0.1 once the process was refused a descriptor elsewhere, as the platform layer
// notes an event or another thread refused one (noted here: a soft limit of 0 for a moment would
// refuse the test's other threads too, a lookup left running among them); any other name answers
// 127.0.0.1.
int DescriptorsResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    if (std::string(host) == "refused.example") {
        errno = EMFILE;
        return EAI_NONAME;
    }
    if (std::string(host) == "event-refused.example") Platform::NoteDescriptorRefusal(EMFILE);
    return ::getaddrinfo("127.0.0.1", service, hints, results);
}

TEST(ToolReachability, OnlyChecksRefusedADescriptorNameTheLimit) {
    // Each failed check is judged by what its own connects and lookup met: a refusal of another
    // descriptor of the process (an event) leaves a refused connect the firewall's box; a check
    // refused a descriptor is named by the limit, alone where every failed check was, else below
    // the others' failure, which keep their boxes.
    Listener closed(false);
    const uint16_t down = closed.Port();
    const std::string box = "Can't connect to storage server 127.0.0.1:" + std::to_string(down) +
                            ". Please unblock 127.0.0.1:" + std::to_string(down) + " in firewall";
    const struct {
        const char* Case;
        Tool::ServerList Servers;
        uint32_t Code;
        bool LimitBelow; // 0x640026 the answer's reason
        std::vector<std::string> Boxes;
    } cases[] = {
        {"a refused event", {{"event-refused.example", "storage", down}}, 0x64000Cu, false, {box}},
        {"a refused lookup beside a refused connect",
         {{"refused.example", "storage", 443}, {"closed.example", "storage", down}},
         0x64000Cu,
         true,
         {box}},
        {"refused lookups alone",
         {{"refused.example", "storage", 443}, {"refused.example", "rpc", 443}},
         0x640026u,
         false,
         {}},
    };
    const Network::ResolverFunction previous = Network::Testing::SetResolverFunction(&DescriptorsResolver);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        Tool::ReachabilityResults results;
        const Common::Error error =
            Tool::CheckConnectionToStorageServers(c.Servers, Network::ProxySettings{}, NewNames(), results,
                                                  Common::RunBounds(Platform::Deadline::Never()));
        EXPECT_EQ(error.GetCode(), c.Code) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(error.GetReason().GetCode() == 0x640026u, c.LimitBelow) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(results.OutOfDescriptors, c.Code == 0x640026u);
        EXPECT_EQ(Tool::FailedAddressAdvice(results), c.Boxes);
    }
    Network::Testing::SetResolverFunction(previous);
}

TEST(ToolReachability, TheLimitOfOpenFilesAdvisesALimitAboveIt) {
    // Twice the limit, 1024 at least, as far as the hard limit lets it rise; the hard limit named
    // where it caps that; the system's table full is no limit of the process.
    const std::string head = "Too many open files: this run may have at most ";
    const struct {
        bool SystemFull;
        int64_t Soft, Hard;
        std::string Said;
    } cases[] = {
        {false, 24, 1048576,
         head + "24 files open at once (ulimit -n 24), too few for its connection checks, and "
                "the system refused it more. Raise the limit of open files, for example with ulimit -n "
                "1024 in the shell that starts the tool, and run the check again."},
        {false, 1024, 1048576, "for example with ulimit -n 2048 in"},
        {false, 20000, -1, "for example with ulimit -n 40000 in"},
        {false, 512, 1023,
         "for example with ulimit -n 1023 in the shell that starts the tool, and run the check "
         "again; its hard limit is 1023 (ulimit -Hn), above which only the administrator (root) "
         "can raise it."},
        {false, 512, 1024,
         "for example with ulimit -n 1024 in the shell that starts the tool, and run the check "
         "again."},
        {false, 4096, 4096,
         "for example with ulimit -n 8192 in the shell that starts the tool, and run the check "
         "again; its hard limit is 4096 (ulimit -Hn)"},
        {true, 1024, 1048576, "Too many open files: the system's table of open files is full (fs.file-max)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Said);
        const Common::Error error = Tool::OutOfDescriptorsError(c.SystemFull, c.Soft, c.Hard);
        EXPECT_EQ(error.GetCode(), 0x640026u);
        const std::string text = Common::FormatErrorUtf8(error);
        EXPECT_NE(text.find(c.Said), std::string::npos) << text;
        EXPECT_EQ(text.find("ulimit -n") != std::string::npos, !c.SystemFull) << text;
    }
}

// A resolver that holds "held-proxy.example" until released (25 s at most); every name answers
// 127.0.0.1.
struct HeldNames {
    static std::mutex mutex;
    static std::condition_variable changed;
    static bool released;
    static int Resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
        if (std::string(host) == "held-proxy.example") {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(25), [] { return released; });
        }
        return ::getaddrinfo("127.0.0.1", service, hints, results);
    }
    static void Release(bool to) {
        std::lock_guard lock(mutex);
        released = to;
        changed.notify_all();
    }
};
std::mutex HeldNames::mutex;
std::condition_variable HeldNames::changed;
bool HeldNames::released = false;

TEST(ToolReachability, TheProxysNameIsWaitedForAnAddresssConnectTime) {
    // Through a proxy whose name the resolver holds, the checks wait for it an address's connect
    // time, and fail naming the proxy and the wait; the lookup goes on in the background.
    HeldNames::Release(false);
    const Network::ResolverFunction previous = Network::Testing::SetResolverFunction(&HeldNames::Resolve);
    Listener closed(false);
    Network::ProxySettings proxy;
    proxy.Host = "held-proxy.example";
    proxy.Port = 3128;
    Tool::ReachabilityResults results;
    const auto start = std::chrono::steady_clock::now();
    Common::Error error;
    try {
        Tool::CheckConnectionToStorageServers({{"127.0.0.1", "storage", closed.Port()}}, proxy, NewNames(),
                                              results, Common::RunBounds(Platform::Deadline::Never()));
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& thrown) {
        error = thrown;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    HeldNames::Release(true);
    Network::Testing::SetResolverFunction(previous);
    EXPECT_EQ(error.GetCode(), 0x30067u) << Common::FormatErrorUtf8(error);
    EXPECT_NE(
        Common::FormatErrorUtf8(error).find("Failed to resolve the proxy address held-proxy.example:3128: "
                                            "the resolver did not answer in time (waited 1"),
        std::string::npos)
        << Common::FormatErrorUtf8(error);
    EXPECT_GE(took, std::chrono::milliseconds(Tool::kConnectTimeoutMs));
    EXPECT_LT(took, std::chrono::seconds(20)) << "waited past the connect time";
}

// A lookup that asks for the stop while it runs, then answers 127.0.0.1: the check's connect
// comes after the stop.
int StoppingResolver(const char*, const char* service, const addrinfo* hints, addrinfo** results) {
    Tool::Testing::RequestStop();
    return ::getaddrinfo("127.0.0.1", service, hints, results);
}

// A check the stop broke off ends the run as interrupted: it neither reports the server
// unresolved nor lists its address as failed (which would bring the unblock advice).
TEST(ToolReachability, AStopDuringACheckEndsItAsInterruptedWithNoResult) {
    Listener open(true);
    const Network::ProxySettings direct;
    struct Case {
        const char* Name;
        bool StopBefore; // else the stop comes during the lookup, before the connect
    };
    for (const Case c :
         {Case{"stopped before the lookup", true}, Case{"stopped before the connect", false}}) {
        SCOPED_TRACE(c.Name);
        const Network::ResolverFunction previous =
            Network::Testing::SetResolverFunction(c.StopBefore ? nullptr : &StoppingResolver);
        if (c.StopBefore) Tool::Testing::RequestStop();
        std::map<std::string, bool> addresses;
        EXPECT_EQ(ToolTest::ThrownCode([&] {
                      CheckConnect("127.0.0.1", open.Port(), direct, addresses,
                                   Common::RunBounds(Platform::Deadline::Never()));
                  }),
                  Common::kErrorStopRequested);
        EXPECT_TRUE(addresses.empty());
        Network::Testing::SetResolverFunction(previous);
        Tool::Testing::ResetStop();
    }
}

// A peer that never answers a connect: a listener on 127.0.0.1 whose queue of connections waiting
// to be accepted is full, so that the system drops each further connect's first packet and the
// connect waits for its time-out.
class SilentPeer {
public:
    SilentPeer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_fd, 0);
        // The queue holds one connection past its length of 0; a second is waiting already.
        for (int& filler : m_fillers) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~SilentPeer() {
        for (int filler : m_fillers) close(filler);
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_fillers[2] = {-1, -1};
    uint16_t m_port = 0;
};

std::atomic<bool> g_lookedUp{false};

int NotingResolver(const char*, const char* service, const addrinfo* hints, addrinfo** results) {
    g_lookedUp = true;
    return ::getaddrinfo("127.0.0.1", service, hints, results);
}

// A stop that comes once the name was looked up ends the connect under way at once, also when the
// peer never answers: the check does not wait out the connect's own time-out (10 s). The stop comes
// during the lookup (the connect starts stopped) or from another thread while the connect waits.
TEST(ToolReachability, AStopEndsAConnectToASilentPeerAtOnce) {
    const Network::ProxySettings direct;
    for (const bool duringTheLookup : {true, false}) {
        SCOPED_TRACE(duringTheLookup ? "stopped during the lookup" : "stopped while the connect waits");
        SilentPeer silent;
        g_lookedUp = false;
        const Network::ResolverFunction previous =
            Network::Testing::SetResolverFunction(duringTheLookup ? &StoppingResolver : &NotingResolver);
        std::thread stopper([&] {
            if (duringTheLookup) return;
            while (!g_lookedUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Tool::Testing::RequestStop();
        });
        std::map<std::string, bool> addresses;
        const Platform::Deadline connectTimeOut = Platform::Deadline::After(Tool::kConnectTimeoutMs);
        EXPECT_EQ(ToolTest::ThrownCode([&] {
                      CheckConnect("127.0.0.1", silent.Port(), direct, addresses,
                                   Common::RunBounds(Platform::Deadline::Never()));
                  }),
                  Common::kErrorStopRequested);
        // Ended by the stop, not by the connect's time-out.
        EXPECT_FALSE(connectTimeOut.Passed());
        EXPECT_TRUE(addresses.empty());
        stopper.join();
        Network::Testing::SetResolverFunction(previous);
        Tool::Testing::ResetStop();
    }
}

// The run's names as the tool keeps them for one case, with a resolver that answers
// 127.0.0.1 for every name, counts each name's lookups and holds each lookup until `holdUntil`
// have been under way at once (or a bound far past the case's passes).
class RunNamesOn {
public:
    explicit RunNamesOn(int holdUntil) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Calls.clear();
            UnderWay = MostAtOnce = 0;
            HoldUntil = holdUntil;
        }
        m_previous = Network::Testing::SetResolverFunction(&Resolve);
    }
    ~RunNamesOn() { Network::Testing::SetResolverFunction(m_previous); }
    RunNamesOn(const RunNamesOn&) = delete;
    RunNamesOn& operator=(const RunNamesOn&) = delete;

    static int Resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
        {
            std::unique_lock<std::mutex> guard(Lock);
            ++Calls[host];
            MostAtOnce = std::max(MostAtOnce, ++UnderWay);
            Changed.notify_all();
            Changed.wait_for(guard, std::chrono::seconds(20), [] { return MostAtOnce >= HoldUntil; });
            --UnderWay;
        }
        return ::getaddrinfo("127.0.0.1", service, hints, results);
    }

    static inline std::mutex Lock;
    static inline std::condition_variable Changed;
    static inline std::map<std::string, int> Calls;
    static inline int UnderWay = 0;
    static inline int MostAtOnce = 0;
    static inline int HoldUntil = 0;

    // Mutable: the checks look names up in them.
    mutable Network::RunNames Names;

private:
    Network::ResolverFunction m_previous = nullptr;
};

// The step looks the list's names up all at once, each once however often it is listed, and its
// lines and lists keep the list's order.
TEST(ToolReachability, TheStepLooksEveryNameUpAtOnceAndOnce) {
    Listener open(true);
    const uint16_t up = open.Port();
    const RunNamesOn names(3);
    const Tool::ServerList servers = {{"one.example", "storage", up},
                                      {"two.example", "rpc", up},
                                      {"three.example", "backup_server", up},
                                      {"ONE.example", "web", up}};
    Tool::ReachabilityResults results;
    EXPECT_TRUE(Tool::CheckConnectionToStorageServers(servers, Network::ProxySettings{}, names.Names, results,
                                                      Common::RunBounds(Platform::Deadline::Never()))
                    .IsSuccess());
    std::lock_guard<std::mutex> guard(RunNamesOn::Lock);
    EXPECT_EQ(RunNamesOn::MostAtOnce, 3);
    EXPECT_EQ(RunNamesOn::Calls,
              (std::map<std::string, int>{{"one.example", 1}, {"three.example", 1}, {"two.example", 1}}));
    ASSERT_EQ(results.StoragePassed.size(), 1u);
    std::vector<std::string> rpc;
    for (const Tool::ResultEntry& entry : results.RpcPassed) rpc.push_back(entry.Name);
    EXPECT_EQ(rpc, (std::vector<std::string>{"rpc", "backup_server", "web"}));
}

// More servers than are checked at once, every one at a peer that never answers: a stop ends every
// connect under way at once, and none starts after it; the step ends as interrupted.
TEST(ToolReachability, AStopEndsEveryConnectOfTheStepAtOnce) {
    SilentPeer silent;
    const RunNamesOn names(1);
    Tool::ServerList servers;
    for (int i = 0; i < 24; ++i)
        servers.push_back(
            {"silent" + std::to_string(i) + ".example", i == 0 ? "storage" : "rpc", silent.Port()});
    std::thread stopper([] {
        // Once every lookup has been made the connects are under way (or about to be).
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(RunNamesOn::Lock);
                if (RunNamesOn::Calls.size() >= 16) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Tool::Testing::RequestStop();
    });
    const Platform::Deadline connectTimeOut = Platform::Deadline::After(Tool::kConnectTimeoutMs);
    Tool::ReachabilityResults results;
    EXPECT_EQ(ToolTest::ThrownCode([&] {
                  Tool::CheckConnectionToStorageServers(servers, Network::ProxySettings{}, names.Names,
                                                        results,
                                                        Common::RunBounds(Platform::Deadline::Never()));
              }),
              Common::kErrorStopRequested);
    EXPECT_FALSE(connectTimeOut.Passed());
    EXPECT_TRUE(results.StorageFailed.empty());
    EXPECT_TRUE(results.RpcFailed.empty());
    stopper.join();
    Tool::Testing::ResetStop();
}

// The HTTPS check of a server listed by an IPv6 address reaches that address and port: the address
// is put in brackets before the port, as the one host-and-port formatter writes it.
TEST(ToolReachability, AnHttpsCheckOfAnIpv6AddressReachesIt) {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Each connection is taken and closed at once: the check fails its handshake and ends. The
    // taker ends when the check has returned.
    std::atomic<bool> checked{false};
    std::atomic<int> accepted{0};
    std::thread taker([&] {
        while (!checked) {
            pollfd incoming{listener, POLLIN, 0};
            if (poll(&incoming, 1, 50) != 1) continue;
            const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            ++accepted;
            close(peer);
        }
    });
    for (const char* host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const int before = accepted;
        const Tool::ServerList servers = {{host, "rpc", ntohs(address.sin6_port)}};
        Tool::CheckConnectionToServersusingSystemStore(servers, Http::Credentials{}, {});
        EXPECT_GT(accepted, before);
    }
    checked = true;
    taker.join();
    close(listener);
}

// An HTTPS check whose server accepts and never answers, stopped while it waits: interrupted,
// not "failed".
TEST(ToolReachability, AStopDuringAnHttpsCheckEndsItAsInterrupted) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The stop comes once the check's connection has sent its first bytes (or after 20 s).
    int peer = -1;
    std::thread stopper([listener, &peer] {
        pollfd incoming{listener, POLLIN, 0};
        if (poll(&incoming, 1, 20000) == 1) {
            peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            pollfd greeting{peer, POLLIN, 0};
            poll(&greeting, 1, 20000);
        }
        Tool::Testing::RequestStop();
    });
    const Tool::ServerList servers = {{"127.0.0.1", "rpc", ntohs(address.sin_port)}};
    EXPECT_EQ(ToolTest::ThrownCode(
                  [&] { Tool::CheckConnectionToServersusingSystemStore(servers, Http::Credentials{}, {}); }),
              Common::kErrorStopRequested);
    stopper.join();
    if (peer >= 0) close(peer);
    close(listener);
    Tool::Testing::ResetStop();
}

} // namespace
