// The run's names: each name looked up once, all at once, failures kept; what libcurl is handed
// from them, and never for a name the proxy resolves.
#include "net/run_names.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "core/thread/stop_request.h"
#include "net/http/curl_transport.h"
#include "support.h"

namespace {

// The resolver of these tests: names of the table answer their literals (chained from the
// system's answers for them, so that freeaddrinfo frees them); any other name does not exist.
// Each call is counted by name; a call waits until `g_holdUntil` calls have been under way at once
// (or a bound far past the test's passes), so that a test sees how many were.
std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::string, int> g_calls;
int g_underWay = 0;
int g_mostAtOnce = 0;
int g_holdUntil = 0;

const std::map<std::string, std::vector<const char*>>& Table() {
    static const std::map<std::string, std::vector<const char*>> table = {
        {"dual.example", {"::1", "127.0.0.1"}}, {"four.example", {"127.0.0.1"}}, {"a.example", {"127.0.0.1"}},
        {"b.example", {"127.0.0.1"}},           {"c.example", {"127.0.0.1"}},
    };
    return table;
}

int TableResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    {
        std::unique_lock<std::mutex> guard(g_lock);
        ++g_calls[host];
        ++g_underWay;
        g_mostAtOnce = std::max(g_mostAtOnce, g_underWay);
        g_changed.notify_all();
        g_changed.wait_for(guard, std::chrono::seconds(20), [] { return g_mostAtOnce >= g_holdUntil; });
        --g_underWay;
    }
    const auto found = Table().find(host);
    if (found == Table().end()) return EAI_NONAME;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    addrinfo numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    for (const char* literal : found->second) {
        addrinfo* one = nullptr;
        if (const int rc = ::getaddrinfo(literal, service, &numeric, &one); rc != 0) {
            if (head != nullptr) ::freeaddrinfo(head);
            return rc;
        }
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    *results = head;
    return 0;
}

int Calls(const std::string& host) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto found = g_calls.find(host);
    return found == g_calls.end() ? 0 : found->second;
}

class RunNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Network::RunNames::Testing::Forget();
        m_previous = Network::Testing::SetResolverFunction(&TableResolver);
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
        g_underWay = g_mostAtOnce = g_holdUntil = 0;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_holdUntil = 0;
            g_changed.notify_all();
        }
        Network::RunNames::Enable(false);
        Network::Testing::SetResolverFunction(m_previous);
        Network::RunNames::Testing::Forget();
    }
    Network::ResolverFunction m_previous = nullptr;
};

std::vector<std::string> Texts(const Network::SocketAddressList& list) {
    std::vector<std::string> texts;
    for (const Network::SocketAddress& address : list)
        texts.push_back(address.ToNumericString() + " " + std::to_string(address.GetPort()));
    return texts;
}

TEST_F(RunNamesTest, EachNameIsLookedUpOnceAndItsFailureIsKeptToo) {
    int result = -1;
    Network::SocketAddressList list;
    ASSERT_TRUE(Network::RunNames::Answer("dual.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(result, 0);
    // The resolver's order, each address with the port asked for.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"::1 443", "127.0.0.1 443"}));
    ASSERT_TRUE(Network::RunNames::Answer("DUAL.example", 8443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"::1 8443", "127.0.0.1 8443"}));
    EXPECT_EQ(Calls("dual.example"), 1);

    // A name that does not resolve: its answer is kept, and not asked for again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Network::RunNames::Answer("nohost.example", 443, NetTest::StopBounds(), result, list));
        EXPECT_EQ(result, EAI_NONAME);
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(Calls("nohost.example"), 1);
    // Forgotten, it is asked again.
    Network::RunNames::Testing::Forget();
    ASSERT_TRUE(Network::RunNames::Answer("nohost.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Calls("nohost.example"), 2);
}

TEST_F(RunNamesTest, NamesStartedTogetherAreLookedUpAtOnce) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_holdUntil = 3; // each lookup waits until three are under way
    }
    for (const char* name : {"a.example", "b.example", "c.example", "a.example"})
        Network::RunNames::Start(name);
    for (const char* name : {"a.example", "b.example", "c.example"}) {
        int result = -1;
        Network::SocketAddressList list;
        ASSERT_TRUE(Network::RunNames::Answer(name, 443, NetTest::StopBounds(), result, list));
        EXPECT_EQ(result, 0) << name;
        EXPECT_EQ(Calls(name), 1) << name;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_mostAtOnce, 3);
}

TEST_F(RunNamesTest, AWaitTheBoundsEndLeavesTheLookupToALaterCaller) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_holdUntil = 2; // held until a second lookup starts
    }
    int result = -1;
    Network::SocketAddressList list;
    EXPECT_FALSE(Network::RunNames::Answer("four.example", 443, NetTest::Within(100), result, list));
    EXPECT_TRUE(list.empty());
    Network::RunNames::Start("a.example"); // lets both go
    ASSERT_TRUE(Network::RunNames::Answer("four.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"127.0.0.1 443"}));
    EXPECT_EQ(Calls("four.example"), 1);
}

TEST_F(RunNamesTest, LibcurlsEntryPutsTheFamilyThatLastConnectedFirst) {
    const auto bounds = NetTest::StopBounds();
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("dual.example", 443, bounds),
              "dual.example:443:[::1],127.0.0.1");
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("four.example", 80, bounds), "four.example:80:127.0.0.1");
    // libcurl looks up itself what did not resolve, and needs no entry for an address.
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("nohost.example", 443, bounds), "");
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("127.0.0.1", 443, bounds), "");
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("::1", 443, bounds), "");
    EXPECT_EQ(Calls("127.0.0.1") + Calls("::1"), 0);
    Network::RunNames::Connected("127.0.0.1");
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("dual.example", 443, bounds),
              "dual.example:443:127.0.0.1,[::1]");
    Network::RunNames::Connected("not an address"); // changes nothing
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("dual.example", 443, bounds),
              "dual.example:443:127.0.0.1,[::1]");
    Network::RunNames::Connected("::1");
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("dual.example", 443, bounds),
              "dual.example:443:[::1],127.0.0.1");
}

int64_t Get(const std::string& host, int32_t port,
            std::shared_ptr<Http::Curl::GlobalOptions> options = nullptr) {
    Http::Curl::TransportFactory factory(std::move(options));
    auto transport =
        factory.CreateTransportWithCredentials(Http::ServerAddress(host, port), Http::Credentials{});
    Http::TransportRequest request;
    request.Path = "/hello";
    std::optional<Http::TransportResult> result;
    const Common::Error error = NetTest::Thrown([&] { result = transport->Get(request); });
    return error.IsSuccess() ? result->ResponseCode : -1;
}

TEST_F(RunNamesTest, TheTransportTakesTheServersAddressesFromTheRun) {
    NetTest::PlainHttpServer server;
    // Switched off, libcurl resolves the name itself (the system's resolver knows no such name).
    EXPECT_EQ(Get("http://dual.example", server.Port()), -1);
    EXPECT_EQ(Calls("dual.example"), 0);
    // Switched on, the run's answer is libcurl's: ::1 refuses, 127.0.0.1 answers; one lookup for
    // the requests of two transports.
    Network::RunNames::Enable(true);
    EXPECT_EQ(Get("http://dual.example", server.Port()), 200);
    EXPECT_EQ(Get("http://dual.example/", server.Port()), 200);
    EXPECT_EQ(Calls("dual.example"), 1);
    // The family that carried it goes first from now on.
    EXPECT_EQ(Network::RunNames::CurlResolveEntry("dual.example", 80, NetTest::StopBounds()),
              "dual.example:80:127.0.0.1,[::1]");
}

TEST_F(RunNamesTest, ANameTheProxyResolvesIsNeitherLookedUpNorHandedToLibcurl) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    NetTest::HttpsServer server(NetTest::TestPki().Path("srvA.pem"), NetTest::TestPki().Path("srvA.key"));
    Network::RunNames::Enable(true);
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetCaFile(NetTest::TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    Get("https://four.example", server.Port(), options); // the certificate names another host
    EXPECT_NE(proxy.Log().find("CONNECT four.example:" + std::to_string(server.Port())), std::string::npos)
        << proxy.Log();
    EXPECT_EQ(Calls("four.example"), 0);
}

} // namespace
