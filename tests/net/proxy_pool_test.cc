#include "net/proxy_pool.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_api.h"
#include "net/connection_method.h"
#include "net/http/curl_options.h"
#include "net/http/curl_transport.h"
#include "net/net_errors.h"
#include "net/run_names.h"
#include "support.h"

namespace {

// The address of a numeric IPv4 or IPv6 host text and a port.
Network::SocketAddress Address(const char* ip, uint16_t port) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return Network::SocketAddress(&v4, sizeof v4);
    }
    sockaddr_in6 v6{};
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &v6.sin6_addr), 1) << ip;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return Network::SocketAddress(&v6, sizeof v6);
}

using NetTest::Listener;
using NetTest::SilentListener;

uint16_t PeerPort(Platform::SocketHandle s) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return ntohs(peer.sin_port);
}

TEST(ProxyAddressPool, TheAddressThatAcceptedGoesFirstUntilItStopsAnswering) {
    Listener first, second;
    const uint16_t refusing = NetTest::ClosedPort();
    Network::ProxyAddressPool pool("proxy.example", 3128,
                                   {Address("127.0.0.1", refusing), first.Address(), second.Address()});
    EXPECT_FALSE(pool.Preferred());
    EXPECT_EQ(pool.Ordered()[0].GetPort(), refusing); // nothing answered yet: resolved order

    Platform::SocketHandle s = pool.Connect(NetTest::Within(5000));
    ASSERT_NE(s, Platform::kInvalidSocket);
    EXPECT_EQ(PeerPort(s), first.port);
    Platform::CloseSocket(s);
    ASSERT_TRUE(pool.Preferred());
    EXPECT_EQ(pool.Preferred()->GetPort(), first.port);
    const auto ordered = pool.Ordered();
    ASSERT_EQ(ordered.size(), 3u);
    EXPECT_EQ(ordered[0].GetPort(), first.port);
    EXPECT_EQ(ordered[1].GetPort(), refusing);
    EXPECT_EQ(ordered[2].GetPort(), second.port);
    EXPECT_EQ(first.TakeConnections(), 1);

    // The next connection starts from it: the refusing address is not tried before it.
    s = pool.Connect(NetTest::Within(5000));
    ASSERT_NE(s, Platform::kInvalidSocket);
    EXPECT_EQ(PeerPort(s), first.port);
    Platform::CloseSocket(s);

    // It stops answering: the whole list is tried again and the next that accepts is kept.
    first.Close();
    s = pool.Connect(NetTest::Within(5000));
    ASSERT_NE(s, Platform::kInvalidSocket);
    EXPECT_EQ(PeerPort(s), second.port);
    Platform::CloseSocket(s);
    EXPECT_EQ(pool.Preferred()->GetPort(), second.port);

    // None accepts: nothing is kept of the failure, the last that answered stays first.
    second.Close();
    EXPECT_EQ(pool.Connect(NetTest::Within(5000)), Platform::kInvalidSocket);
    EXPECT_EQ(pool.Preferred()->GetPort(), second.port);
}

TEST(ProxyAddressPool, TheSearchForAnAnsweringAddressPassesOverASilentOneOnceAndClosesEverything) {
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    Listener live;
    const auto opened = NetTest::ConnectionsOpened();
    Network::ProxyAddressPool pool("proxy.example", 3128, {silent.listener.Address(), live.Address()});
    // Callers at once: one search runs, the others take its outcome.
    std::vector<std::thread> callers;
    std::atomic<int> found{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            const auto preferred = pool.FindPreferred(NetTest::Within(10000));
            if (preferred && preferred->GetPort() == live.port) ++found;
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(found.load(), 4);
    EXPECT_EQ(live.TakeConnections(), 1);                      // one connection of the search, closed
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}); // the silent attempt closed too
    // Known now: no further connection.
    EXPECT_EQ(pool.FindPreferred(NetTest::Within(10000))->GetPort(), live.port);
    EXPECT_EQ(live.TakeConnections(), 0);
    EXPECT_EQ(pool.Ordered()[0].GetPort(), live.port);
}

TEST(ProxyAddressPool, AfterASearchTheAcceptingAddressStaysFirstAndNoLaterConnectWaitsTheStagger) {
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    Listener live;
    Network::ProxyAddressPool pool("proxy.example", 3128, {silent.listener.Address(), live.Address()});
    const auto found = pool.FindPreferred(NetTest::Within(10000));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetPort(), live.port);
    EXPECT_EQ(live.TakeConnections(), 1);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Within less than the stagger: a connect that started from the silent address would
        // start the accepting one only when this deadline has passed.
        const Platform::SocketHandle s = pool.Connect(NetTest::Within(Network::kStaggerDelayMs / 2));
        ASSERT_NE(s, Platform::kInvalidSocket);
        EXPECT_EQ(PeerPort(s), live.port);
        Platform::CloseSocket(s);
        ASSERT_TRUE(pool.Preferred());
        EXPECT_EQ(pool.Preferred()->GetPort(), live.port);
        EXPECT_EQ(pool.Ordered()[0].GetPort(), live.port);
    }
    EXPECT_EQ(live.TakeConnections(), 4);
}

TEST(ProxyAddressPool, ASearchThatFindsNothingKeepsNothingAndOneAddressIsNeverSearched) {
    SilentListener first, second;
    if (!first.full || !second.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const auto opened = NetTest::ConnectionsOpened();
    Network::ProxyAddressPool silent("proxy.example", 3128,
                                     {first.listener.Address(), second.listener.Address()});
    EXPECT_FALSE(silent.FindPreferred(NetTest::Within(2 * Network::kStaggerDelayMs)));
    EXPECT_FALSE(silent.Preferred());
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});

    // A pool of one address has nothing to choose: no connection is made for it.
    Listener only;
    Network::ProxyAddressPool one("proxy.example", 3128, {only.Address()});
    EXPECT_FALSE(one.FindPreferred(NetTest::Within(5000)));
    EXPECT_EQ(only.TakeConnections(), 0);
    // Two addresses: searched.
    Network::ProxyAddressPool two("proxy.example", 3128,
                                  {Address("127.0.0.1", NetTest::ClosedPort()), only.Address()});
    EXPECT_EQ(two.FindPreferred(NetTest::Within(5000))->GetPort(), only.port);
    EXPECT_EQ(only.TakeConnections(), 1);
}

TEST(ProxyAddressPool, AnswersRecordedFromElsewhereAndTheResolveEntry) {
    Network::ProxyAddressPool pool(
        "Proxy.Example", 3128,
        {Address("127.0.0.8", 3128), Address("127.0.0.20", 3128), Address("fd00::20", 3128)});
    EXPECT_EQ(pool.ResolveEntry(), "Proxy.Example:3128:127.0.0.8,127.0.0.20,[fd00::20]");
    struct Case {
        const char* answered;
        bool taken;
        const char* entry;
    };
    const Case cases[] = {
        {"127.0.0.20", true, "Proxy.Example:3128:127.0.0.20,127.0.0.8,[fd00::20]"},
        {"10.0.0.1", false, "Proxy.Example:3128:127.0.0.20,127.0.0.8,[fd00::20]"}, // not the pool's
        {"", false, "Proxy.Example:3128:127.0.0.20,127.0.0.8,[fd00::20]"},
        {"fd00::20", true, "Proxy.Example:3128:[fd00::20],127.0.0.8,127.0.0.20"},
        {"127.0.0.8", true, "Proxy.Example:3128:127.0.0.8,127.0.0.20,[fd00::20]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answered);
        EXPECT_EQ(pool.Answered(c.answered), c.taken);
        EXPECT_EQ(pool.ResolveEntry(), c.entry);
    }
}

TEST(ProxyAddressPool, AnswersFromSeveralThreadsKeepTheRecordWhole) {
    Network::ProxyAddressPool pool("proxy.example", 3128,
                                   {Address("127.0.0.8", 3128), Address("127.0.0.20", 3128)});
    std::vector<std::thread> threads;
    for (const char* address : {"127.0.0.8", "127.0.0.20"})
        threads.emplace_back([&pool, address] {
            for (int i = 0; i < 2000; ++i) {
                pool.Answered(address);
                const auto ordered = pool.Ordered();
                EXPECT_EQ(ordered.size(), 2u);
                EXPECT_NE(ordered[0].ToNumericString(), ordered[1].ToNumericString());
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(pool.Preferred());
}

// The system's resolver in the tests below: "pool.example" has two addresses, "one.example" one,
// anything else none; each call is counted. The addresses come from the system's resolver for
// their literals, chained, so that freeaddrinfo frees them as it frees its own answers.
std::atomic<int> g_lookups{0};
int FakeResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    ++g_lookups;
    std::vector<const char*> literals;
    if (strcasecmp(host, "pool.example") == 0) literals = {"127.0.0.8", "127.0.0.20"};
    if (strcasecmp(host, "one.example") == 0) literals = {"127.0.0.20"};
    // A proxy whose name makes libcurl guess another scheme, at a refusing address and at the
    // test's proxy; and one whose first node is silent.
    if (strcasecmp(host, "ftp.pool.example") == 0) literals = {"127.0.0.8", "127.0.0.1"};
    if (strcasecmp(host, "silentfirst.example") == 0) literals = {"127.0.0.9", "127.0.0.1"};
    // A proxy at the test's proxy and at a refusing address.
    if (strcasecmp(host, "twonodes.example") == 0) literals = {"127.0.0.8", "127.0.0.1"};
    if (literals.empty()) return EAI_NONAME;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const char* literal : literals) {
        addrinfo* one = nullptr;
        const int rc = ::getaddrinfo(literal, service, hints, &one);
        if (rc != 0) {
            if (head != nullptr) ::freeaddrinfo(head);
            return rc;
        }
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    *results = head;
    return 0;
}

class RunPools : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = Network::Testing::SetResolverFunction(&FakeResolver);
        g_lookups = 0;
    }
    void TearDown() override { Network::Testing::SetResolverFunction(m_previous); }
    Network::ResolverFunction m_previous = nullptr;
    // The case's run's names, which keep its pools.
    std::shared_ptr<Network::RunNames> m_names = std::make_shared<Network::RunNames>();
};

TEST_F(RunPools, AProxyIsLookedUpOnceForTheRunItsFailureToo) {
    const auto pool = m_names->ProxyPool({"pool.example", 3128}, NetTest::StopBounds());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->Size(), 2u);
    EXPECT_EQ(m_names->ProxyPool({"POOL.example", 3128}, NetTest::StopBounds()),
              pool); // names are case-insensitive
    EXPECT_EQ(g_lookups.load(), 1);
    const auto other = m_names->ProxyPool({"pool.example", 8080}, NetTest::StopBounds());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, pool);                         // another port, another proxy
    EXPECT_EQ(other->Ordered()[0].GetPort(), 8080); // its addresses with its port
    EXPECT_EQ(g_lookups.load(), 1);                 // the name's answer is the run's

    EXPECT_EQ(m_names->ProxyPool({"nohost.invalid", 3128}, NetTest::StopBounds()), nullptr);
    EXPECT_EQ(m_names->ProxyPool({"NOHOST.invalid", 3128}, NetTest::StopBounds()), nullptr);
    EXPECT_EQ(g_lookups.load(), 2); // the failure is kept: not asked again
    EXPECT_EQ(m_names->ProxyPool({"", 3128}, NetTest::StopBounds()), nullptr);
    // The name is the server names' too: one lookup for both.
    int result = -1;
    Network::SocketAddressList list;
    ASSERT_TRUE(m_names->Answer("pool.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(g_lookups.load(), 2);
}

TEST_F(RunPools, LibcurlStartsFromTheAddressTheRunsRecordKeeps) {
    // What the run's pool keeps (the TCP checks' proxy method records there) is what libcurl gets.
    const auto pool = m_names->ProxyPool({"pool.example", 3128}, NetTest::StopBounds());
    ASSERT_NE(pool, nullptr);
    pool->Answered("127.0.0.20");

    Http::Curl::GlobalOptions options;
    options.SetNames(m_names);
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), ""); // no proxy
    options.SetProxy("pool.example", 3128, "", "");
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "pool.example:3128:127.0.0.20,127.0.0.8");
    // A transfer that reached the proxy at its other address moves it first; another port, or an
    // address that is not the proxy's, changes nothing.
    options.ProxyAnswered("127.0.0.8", 443);
    options.ProxyAnswered("127.0.0.1", 3128);
    options.ProxyAnswered(nullptr, 3128);
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "pool.example:3128:127.0.0.20,127.0.0.8");
    options.ProxyAnswered("127.0.0.8", 3128);
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "pool.example:3128:127.0.0.8,127.0.0.20");

    // A proxy of one address, or one that does not resolve: libcurl resolves it itself.
    options.SetProxy("one.example", 3128, "", "");
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "");
    options.SetProxy("nohost.invalid", 3128, "", "");
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "");
    // A port that is no port is refused, and the proxy set before stays.
    options.SetProxy("pool.example", 3128, "", "");
    for (const int32_t port : {70000, 65536, 0, -1}) {
        SCOPED_TRACE(port);
        const Common::Error refused =
            NetTest::Thrown([&] { options.SetProxy("pool.example", port, "other", "secret"); });
        EXPECT_EQ(refused.GetCode(), Network::kErrorProxyPort);
        EXPECT_EQ(options.ProxyUrl(), "pool.example:3128");
        EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()),
                  "pool.example:3128:127.0.0.8,127.0.0.20");
    }
    options.SetProxy("pool.example", 65535, "", "");
    EXPECT_EQ(options.ProxyUrl(), "pool.example:65535");
}

TEST_F(RunPools, OptionsWithoutTheRunsNamesKeepAPoolOfTheirOwn) {
    Http::Curl::GlobalOptions options;
    options.SetProxy("pool.example", 3128, "", "");
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "pool.example:3128:127.0.0.8,127.0.0.20");
    EXPECT_EQ(options.ProxyResolveEntry(NetTest::LookupBounds()), "pool.example:3128:127.0.0.8,127.0.0.20");
    EXPECT_EQ(g_lookups.load(), 1);
    // The run's names know nothing of it.
    EXPECT_EQ(m_names->ProxyPool({"pool.example", 3128}, NetTest::StopBounds())->Preferred(), std::nullopt);
}

// A node of a proxy at 127.0.0.9 on `port` whose accept queue is full: a connection attempt to it
// gets no answer, as from a node whose packets a firewall drops.
struct SilentNode {
    explicit SilentNode(uint16_t port) : fd(Platform::CreateSocket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.9", &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return;
        const Network::SocketAddress address = Address("127.0.0.9", port);
        for (int i = 0; i < 16 && !full; ++i) {
            const int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
            if (Platform::ConnectWithin(s, address.Data(), address.Length(), NetTest::Within(200)) ==
                ETIMEDOUT)
                full = true;
            fillers.push_back(s);
        }
    }
    ~SilentNode() {
        for (int s : fillers) Platform::CloseSocket(s);
        Platform::CloseSocket(fd);
    }
    SilentNode(const SilentNode&) = delete;
    SilentNode& operator=(const SilentNode&) = delete;

    int fd;
    std::vector<int> fillers;
    bool full = false;
};

std::shared_ptr<Http::Curl::GlobalOptions> ProxiedOptions(const std::string& proxyHost, int32_t port) {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetCaFile(NetTest::TestPki().Path("caA.pem"));
    options->SetProxy(proxyHost, port, "", "");
    return options;
}

// A GET of /hello at 127.0.0.2 (through the proxy: 127.0.0.1 goes direct) on the server's port.
int64_t HelloThroughTheProxy(std::shared_ptr<Http::Curl::GlobalOptions> options,
                             const NetTest::HttpsServer& server) {
    Http::Curl::TransportFactory factory(std::move(options));
    auto transport = factory.CreateTransportWithCredentials(
        Http::ServerAddress("https://127.0.0.2", server.Port()), Http::Credentials{});
    Http::TransportRequest request;
    request.Path = "/hello";
    return transport->Get(request).ResponseCode;
}

TEST_F(RunPools, AProxyNamedLikeAnotherSchemeIsSpokenToInHttp) {
    // libcurl guesses a proxy's scheme from a name given without one ("ftp.", "imap.", "pop3.",
    // "smtp.", "ldap.", "dict.") and refuses such a proxy: it is given the scheme.
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    NetTest::HttpsServer server(NetTest::TestPki().Path("srvA.pem"), NetTest::TestPki().Path("srvA.key"));
    EXPECT_EQ(HelloThroughTheProxy(ProxiedOptions("ftp.pool.example", proxy.Port()), server), 200);
    EXPECT_EQ(proxy.Log(), "CONNECT 127.0.0.2:" + std::to_string(server.Port()) + " HTTP/1.1|\n");
}

TEST_F(RunPools, TheFirstTransferThroughAProxyWithASilentFirstNodeNeverTriesThatNode) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    SilentNode silent(static_cast<uint16_t>(proxy.Port()));
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    NetTest::HttpsServer server(NetTest::TestPki().Path("srvA.pem"), NetTest::TestPki().Path("srvA.key"));
    NetTest::CurlLog log(DEBUG_TRACE);
    // The first transfer: the search made before it found the answering node, and libcurl starts
    // from it, so it never tries the silent one (and never waits for it).
    EXPECT_EQ(HelloThroughTheProxy(ProxiedOptions("silentfirst.example", proxy.Port()), server), 200);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Trying 127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos) << text;
    EXPECT_EQ(text.find("Trying 127.0.0.9"), std::string::npos) << text;
    EXPECT_EQ(proxy.Log(), "CONNECT 127.0.0.2:" + std::to_string(server.Port()) + " HTTP/1.1|\n");
}

// libcurl keeps the proxy's entry that a transport hands it for as long as the transport's share
// lives: the transport hands it once, and again only when another address of the proxy goes
// first. libcurl says each entry it reads.
TEST_F(RunPools, ATransportHandsLibcurlTheProxysEntryOnlyWhenItChanged) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    NetTest::HttpsServer server(NetTest::TestPki().Path("srvA.pem"), NetTest::TestPki().Path("srvA.key"));
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetCaFile(NetTest::TestPki().Path("caA.pem"));
    options->SetNames(m_names);
    options->SetProxy("twonodes.example", proxy.Port(), "", "");
    Http::Curl::TransportFactory factory(options);
    auto transport = factory.CreateTransportWithCredentials(
        Http::ServerAddress("https://127.0.0.2", server.Port()), Http::Credentials{});
    NetTest::CurlLog log(DEBUG_TRACE);
    auto get = [&] {
        Http::TransportRequest request;
        request.Path = "/hello";
        return transport->Get(request).ResponseCode;
    };
    const std::string entry = "twonodes.example:" + std::to_string(proxy.Port());
    const std::string found = "== Info: Added " + entry + ":127.0.0.1,127.0.0.8 to DNS cache";
    // The search before the first transfer found the proxy at 127.0.0.1.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(), 200);
    EXPECT_EQ(log.AddedEntries(), std::vector<std::string>{found});
    // The run's record puts the other address first (as when the TCP checks reached the proxy
    // there): the next request hands that order; its transfer reached the proxy at 127.0.0.1
    // (the tunnel made before), which goes first again, and the request after it hands that.
    m_names->ProxyPool({"twonodes.example", static_cast<uint16_t>(proxy.Port())}, NetTest::StopBounds())
        ->Answered("127.0.0.8");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(), 200);
    EXPECT_EQ(log.AddedEntries(),
              (std::vector<std::string>{
                  found, "== Info: Added " + entry + ":127.0.0.8,127.0.0.1 to DNS cache", found}));
}

} // namespace
