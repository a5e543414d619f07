// The run's names: each name looked up once, all at once, failures kept; what libcurl is handed
// from them, and never for a name the proxy resolves.
#include "net/run_names.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/thread/stop_request.h"
#include "logging/log_api.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"
#include "support.h"
#include "support/temp_folder.h"

namespace {

// The resolver of these tests: names of the table answer their literals (chained from the
// system's answers for them, so that freeaddrinfo frees them); any other name does not exist.
// Each call is counted by name; a call waits until `g_holdUntil` calls have been under way at once
// (or a bound far past the test's passes), so that a test sees how many were. A case ends once
// every call has returned (`g_inside`): a lookup the case stopped waiting for still runs on its
// thread, and would otherwise read the table and the counts after the case, or as the process
// ends and destroys them.
std::mutex g_lock;
std::condition_variable g_changed;
std::map<std::string, int> g_calls;
int g_underWay = 0;
int g_mostAtOnce = 0;
int g_holdUntil = 0;
int g_inside = 0;

const std::map<std::string, std::vector<const char*>>& Table() {
    static const std::map<std::string, std::vector<const char*>> table = {
        {"dual.example", {"::1", "127.0.0.1"}}, {"four.example", {"127.0.0.1"}},
        {"a.example", {"127.0.0.1"}},           {"b.example", {"127.0.0.1"}},
        {"c.example", {"127.0.0.1"}},           {"xn--bcher-kva.example", {"127.0.0.1"}},
    };
    return table;
}

int Calls(const std::string& host) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto found = g_calls.find(host);
    return found == g_calls.end() ? 0 : found->second;
}

int TableResolverCall(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    {
        std::unique_lock<std::mutex> guard(g_lock);
        ++g_calls[host];
        ++g_underWay;
        g_mostAtOnce = std::max(g_mostAtOnce, g_underWay);
        g_changed.notify_all();
        g_changed.wait_for(guard, std::chrono::seconds(20), [] { return g_mostAtOnce >= g_holdUntil; });
        --g_underWay;
    }
    // A name is the same with one dot after it, as for the system's resolver; a long name (one
    // past what libcurl's entry reader takes, or at it) answers 127.0.0.1.
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() >= 250) name = "four.example";
    // "late.example": the resolver's answer comes after the system's wait at the first lookup (a
    // temporary failure), in time at every later one; "silent.example": it never comes.
    if (name == "silent.example" || (name == "late.example" && Calls(name) == 1)) return EAI_AGAIN;
    if (name == "late.example") name = "four.example";
    const auto found = Table().find(name);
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

int TableResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_inside;
    }
    const int rc = TableResolverCall(host, service, hints, results);
    std::lock_guard<std::mutex> guard(g_lock);
    --g_inside;
    g_changed.notify_all();
    return rc;
}

class RunNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = Network::Testing::SetResolverFunction(&TableResolver);
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
        g_underWay = g_mostAtOnce = g_holdUntil = 0;
    }
    void TearDown() override {
        {
            std::unique_lock<std::mutex> guard(g_lock);
            g_holdUntil = 0;
            g_changed.notify_all();
            EXPECT_TRUE(g_changed.wait_for(guard, std::chrono::seconds(30), [] { return g_inside == 0; }))
                << g_inside << " lookups still in the resolver";
        }
        Network::Testing::SetResolverFunction(m_previous);
    }
    Network::ResolverFunction m_previous = nullptr;
    // The case's run's names.
    std::shared_ptr<Network::RunNames> m_names = std::make_shared<Network::RunNames>();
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
    ASSERT_TRUE(m_names->Answer("dual.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(result, 0);
    // The resolver's order, each address with the port asked for.
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"::1 443", "127.0.0.1 443"}));
    ASSERT_TRUE(m_names->Answer("DUAL.example", 8443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"::1 8443", "127.0.0.1 8443"}));
    EXPECT_EQ(Calls("dual.example"), 1);

    // A name that does not resolve: its answer is kept, and not asked for again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_names->Answer("nohost.example", 443, NetTest::StopBounds(), result, list));
        EXPECT_EQ(result, EAI_NONAME);
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(Calls("nohost.example"), 1);
    // Another run's names ask again.
    Network::RunNames other;
    ASSERT_TRUE(other.Answer("nohost.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Calls("nohost.example"), 2);
}

// A lookup the resolver left unanswered (EAI_AGAIN) is made once more where the resolver answered
// another name of the run, and only once; a resolver that answered nothing in the run is taken at
// its word. Every user sees the same answer after it.
TEST_F(RunNamesTest, AnUnansweredLookupIsMadeOnceMoreOnlyWhereTheResolverAnswersOtherNames) {
    const auto bounds = NetTest::StopBounds();
    int result = -1;
    Network::SocketAddressList list;
    // Nothing answered yet in this run: the failure is the run's answer, one lookup.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_names->Answer("late.example", 443, bounds, result, list));
        EXPECT_EQ(result, EAI_AGAIN);
        EXPECT_TRUE(list.empty());
    }
    EXPECT_EQ(Calls("late.example"), 1);
    int failure = 0;
    EXPECT_EQ(m_names->CurlResolveEntry({"late.example", 443}, bounds, &failure), "");
    EXPECT_EQ(failure, EAI_AGAIN);
    EXPECT_EQ(Calls("late.example"), 1);

    // In a run whose resolver answered another name (one that does not exist counts: an answer),
    // the name is asked once more, and its late answer is the run's from then on.
    for (const char* answered : {"four.example", "nohost.example"}) {
        SCOPED_TRACE(answered);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
        }
        Network::RunNames run;
        ASSERT_TRUE(run.Answer(answered, 443, bounds, result, list));
        ASSERT_TRUE(run.Answer("late.example", 443, bounds, result, list));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Texts(list), (std::vector<std::string>{"127.0.0.1 443"}));
        EXPECT_EQ(run.CurlResolveEntry({"LATE.example", 8443}, bounds, &failure),
                  "LATE.example:8443:127.0.0.1");
        EXPECT_EQ(failure, 0);
        EXPECT_EQ(Calls("late.example"), 2);
        // A name that never gets an answer: asked twice in all, whoever waits for it.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(run.Answer("silent.example", 443, bounds, result, list));
            EXPECT_EQ(result, EAI_AGAIN);
        }
        EXPECT_EQ(run.CurlResolveEntry({"silent.example", 443}, bounds, &failure), "");
        EXPECT_EQ(failure, EAI_AGAIN);
        EXPECT_EQ(Calls("silent.example"), 2);
    }
    // A name that does not exist is an answer: never asked again.
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }
    Network::RunNames run;
    ASSERT_TRUE(run.Answer("four.example", 443, bounds, result, list));
    ASSERT_TRUE(run.Answer("nohost.example", 443, bounds, result, list));
    ASSERT_TRUE(run.Answer("nohost.example", 443, bounds, result, list));
    EXPECT_EQ(result, EAI_NONAME);
    EXPECT_EQ(Calls("nohost.example"), 1);
}

// An address of a name the hosts file lists came from that file, not from the resolver: in a run
// whose every other name the hosts file answered, a name the resolver never answers costs one
// lookup, one wait. One name the resolver answered beside them (an address, or that it does not
// exist) makes the run ask once more. The file as the C library reads it: names in any case after
// the address, aliases, comments, blank lines.
TEST_F(RunNamesTest, AnswersFromTheHostsFileAreNoAnswerOfTheResolver) {
    TestSupport::CheckedTempFolder folder("run-names-");
    const std::string hosts = folder.Path() + "/hosts";
    {
        std::ofstream file(hosts);
        file << "# the machine's names\n\n127.0.0.1\tlocalhost\n"
                "127.0.0.1 A.example  b.example\t# an alias beside it\n"
                "::1 dual.example\n#127.0.0.1 four.example\n"
                // No address first: the C library skips the line.
                "notanaddress four.example\n";
    }
    const auto bounds = NetTest::StopBounds();
    struct Case {
        const char* what;
        std::vector<const char*> before; // the names the run had answered first
        int silentLookups;
    };
    const Case cases[] = {
        {"every other name from the hosts file", {"a.example", "b.example", "dual.example"}, 1},
        {"one name with an address from the resolver", {"a.example", "four.example"}, 2},
        {"one name the resolver says does not exist", {"b.example", "nohost.example"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
        }
        Network::RunNames run(hosts);
        int result = -1;
        Network::SocketAddressList list;
        for (const char* name : c.before) ASSERT_TRUE(run.Answer(name, 443, bounds, result, list));
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run.Answer("silent.example", 443, bounds, result, list));
            EXPECT_EQ(result, EAI_AGAIN);
        }
        EXPECT_EQ(Calls("silent.example"), c.silentLookups);
    }
    // A hosts file that cannot be read lists nothing: every address is the resolver's.
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }
    Network::RunNames run(folder.Path() + "/none");
    int result = -1;
    Network::SocketAddressList list;
    ASSERT_TRUE(run.Answer("a.example", 443, bounds, result, list));
    ASSERT_TRUE(run.Answer("silent.example", 443, bounds, result, list));
    EXPECT_EQ(Calls("silent.example"), 2);

    // Nor does anything but a regular file: a FIFO there is not opened to wait for a writer (one
    // comes within 5 s here, offering a.example, and goes once the lookups end).
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }
    const std::string fifo = folder.Path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100 && !done; ++i) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const std::string text = "127.0.0.1 a.example\n";
                EXPECT_GE(::write(fd, text.data(), text.size()), 0);
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Network::RunNames fromFifo(fifo);
    ASSERT_TRUE(fromFifo.Answer("a.example", 443, bounds, result, list));
    ASSERT_TRUE(fromFifo.Answer("silent.example", 443, bounds, result, list));
    done = true;
    writer.join();
    EXPECT_EQ(Calls("silent.example"), 2);
}

TEST_F(RunNamesTest, NamesStartedTogetherAreLookedUpAtOnce) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_holdUntil = 3; // each lookup waits until three are under way
    }
    for (const char* name : {"a.example", "b.example", "c.example", "a.example"}) m_names->Start(name);
    for (const char* name : {"a.example", "b.example", "c.example"}) {
        int result = -1;
        Network::SocketAddressList list;
        ASSERT_TRUE(m_names->Answer(name, 443, NetTest::StopBounds(), result, list));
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
    EXPECT_FALSE(m_names->Answer("four.example", 443, NetTest::Within(100), result, list));
    EXPECT_TRUE(list.empty());
    m_names->Start("a.example"); // lets both go
    ASSERT_TRUE(m_names->Answer("four.example", 443, NetTest::StopBounds(), result, list));
    EXPECT_EQ(Texts(list), (std::vector<std::string>{"127.0.0.1 443"}));
    EXPECT_EQ(Calls("four.example"), 1);
}

TEST_F(RunNamesTest, LibcurlsEntryPutsTheFamilyThatLastConnectedFirst) {
    const auto bounds = NetTest::StopBounds();
    EXPECT_EQ(m_names->CurlResolveEntry({"dual.example", 443}, bounds), "dual.example:443:[::1],127.0.0.1");
    EXPECT_EQ(m_names->CurlResolveEntry({"four.example", 80}, bounds), "four.example:80:127.0.0.1");
    // libcurl looks up itself what did not resolve, and needs no entry for an address.
    EXPECT_EQ(m_names->CurlResolveEntry({"nohost.example", 443}, bounds), "");
    EXPECT_EQ(m_names->CurlResolveEntry({"127.0.0.1", 443}, bounds), "");
    EXPECT_EQ(m_names->CurlResolveEntry({"::1", 443}, bounds), "");
    EXPECT_EQ(Calls("127.0.0.1") + Calls("::1"), 0);
    m_names->Connected("127.0.0.1");
    EXPECT_EQ(m_names->CurlResolveEntry({"dual.example", 443}, bounds), "dual.example:443:127.0.0.1,[::1]");
    m_names->Connected("not an address"); // changes nothing
    EXPECT_EQ(m_names->CurlResolveEntry({"dual.example", 443}, bounds), "dual.example:443:127.0.0.1,[::1]");
    m_names->Connected("::1");
    EXPECT_EQ(m_names->CurlResolveEntry({"dual.example", 443}, bounds), "dual.example:443:[::1],127.0.0.1");
}

// An entry made once is found again by the name as it is asked for, which for a name in another
// script is not the form the entry holds: each ask answers the entry of the ASCII form, with one
// lookup.
TEST_F(RunNamesTest, AnEntryIsAnsweredAgainForANameInAnyForm) {
    const auto bounds = NetTest::StopBounds();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m_names->CurlResolveEntry({"b\xc3\xbc"
                                             "cher.example",
                                             443},
                                            bounds),
                  "xn--bcher-kva.example:443:127.0.0.1");
        EXPECT_EQ(m_names->CurlResolveEntry({"xn--bcher-kva.example", 443}, bounds),
                  "xn--bcher-kva.example:443:127.0.0.1");
        EXPECT_EQ(m_names->CurlResolveEntry({"xn--bcher-kva.example", 80}, bounds),
                  "xn--bcher-kva.example:80:127.0.0.1");
    }
    EXPECT_EQ(Calls("xn--bcher-kva.example"), 1);
}

TEST_F(RunNamesTest, TheRunsFailureIsToldWhereNoEntryIsMade) {
    const auto bounds = NetTest::StopBounds();
    int failure = -1;
    EXPECT_EQ(m_names->CurlResolveEntry({"nohost.example", 443}, bounds, &failure), "");
    EXPECT_EQ(failure, EAI_NONAME);
    // Kept: told again without a second lookup.
    failure = -1;
    EXPECT_EQ(m_names->CurlResolveEntry({"NOHOST.example", 8443}, bounds, &failure), "");
    EXPECT_EQ(failure, EAI_NONAME);
    EXPECT_EQ(Calls("nohost.example"), 1);
    // A name that resolved, an address and a name past what libcurl's entry reader takes are no
    // failure of the run's.
    const std::string name256 = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                                std::string(63, 'a') + "." + std::string(62, 'a') + ".a";
    for (const std::string host : {"four.example", "127.0.0.1", "::1", name256.c_str()}) {
        SCOPED_TRACE(host.substr(0, 20));
        failure = -1;
        m_names->CurlResolveEntry({host, 443}, bounds, &failure);
        EXPECT_EQ(failure, 0);
    }
    // The bounds that end first are no failure either: the lookup goes on for a later caller.
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_holdUntil = 2;
    }
    failure = -1;
    EXPECT_EQ(m_names->CurlResolveEntry({"a.example", 443}, NetTest::Within(100), &failure), "");
    EXPECT_EQ(failure, 0);
}

TEST_F(RunNamesTest, TheNumericAnswerIsTheEntrysAddressesOrTheFailure) {
    const auto bounds = NetTest::StopBounds();
    int result = -1;
    std::vector<std::string> numeric{"left over"};
    ASSERT_TRUE(m_names->NumericAnswer({"dual.example", 443}, bounds, result, numeric));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(numeric, (std::vector<std::string>{"::1", "127.0.0.1"}));
    m_names->Connected("127.0.0.1");
    ASSERT_TRUE(m_names->NumericAnswer({"Dual.Example", 8443}, bounds, result, numeric));
    EXPECT_EQ(numeric, (std::vector<std::string>{"127.0.0.1", "::1"}));
    ASSERT_TRUE(m_names->NumericAnswer({"nohost.example", 443}, bounds, result, numeric));
    EXPECT_EQ(result, EAI_NONAME);
    EXPECT_TRUE(numeric.empty());
    // An address is nothing to look up.
    for (const char* address : {"127.0.0.1", "::1", "fe80::1%1"}) {
        SCOPED_TRACE(address);
        numeric = {"left over"};
        EXPECT_FALSE(m_names->NumericAnswer({address, 443}, bounds, result, numeric));
        EXPECT_TRUE(numeric.empty());
        EXPECT_EQ(Calls(address), 0);
    }
    EXPECT_EQ(Calls("dual.example"), 1);
    EXPECT_EQ(Calls("nohost.example"), 1);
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
    // Without the run's names libcurl resolves the name itself (the system's resolver knows no such
    // name).
    EXPECT_EQ(Get("http://dual.example", server.Port()), -1);
    EXPECT_EQ(Get("http://dual.example", server.Port(), std::make_shared<Http::Curl::GlobalOptions>()), -1);
    EXPECT_EQ(Calls("dual.example"), 0);
    // With them, the run's answer is libcurl's: ::1 refuses, 127.0.0.1 answers; one lookup for
    // the requests of two transports.
    const auto withNames = [this] {
        auto options = std::make_shared<Http::Curl::GlobalOptions>();
        options->SetNames(m_names);
        return options;
    };
    EXPECT_EQ(Get("http://dual.example", server.Port(), withNames()), 200);
    EXPECT_EQ(Get("http://dual.example/", server.Port(), withNames()), 200);
    EXPECT_EQ(Calls("dual.example"), 1);
    // The family that carried it goes first from now on.
    EXPECT_EQ(m_names->CurlResolveEntry({"dual.example", 80}, NetTest::StopBounds()),
              "dual.example:80:127.0.0.1,[::1]");
}

// libcurl keeps the entry a transport hands it for as long as the transport's share lives: the
// transport hands it once, and again only when the run's answer puts another family first. Each
// request below is on a connection of its own (the server ends each), so each finds the name by the
// entry the share holds (the system's resolver knows no such name).
TEST_F(RunNamesTest, ATransportHandsLibcurlTheServersEntryOnlyWhenItChanged) {
    NetTest::PlainHttpServer server;
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetNames(m_names);
    Http::Curl::TransportFactory factory(options);
    auto transport = factory.CreateTransportWithCredentials(
        Http::ServerAddress("http://dual.example", server.Port()), Http::Credentials{});
    Http::TransportRequest request;
    request.Path = "/raw/ends-with-close";
    const int accepted = server.Accepts();
    NetTest::CurlLog log(DEBUG_TRACE);
    for (int i = 0; i < 5; ++i) {
        std::optional<Http::TransportResult> result;
        const Common::Error error = NetTest::Thrown([&] { result = transport->Get(request); });
        ASSERT_TRUE(error.IsSuccess()) << i << ": " << Common::FormatErrorUtf8(error);
        EXPECT_EQ(Http::BodyToString(result->Body), "abc");
    }
    EXPECT_EQ(server.Accepts() - accepted, 5);
    EXPECT_EQ(Calls("dual.example"), 1);
    // The first entry puts ::1 first (the resolver's order); 127.0.0.1 carried the connection, so
    // the second puts it first; the three requests after those find it in the share.
    const std::string port = std::to_string(server.Port());
    const std::string sixFirst = "== Info: Added dual.example:" + port + ":[::1],127.0.0.1 to DNS cache";
    const std::string fourFirst = "== Info: Added dual.example:" + port + ":127.0.0.1,[::1] to DNS cache";
    EXPECT_EQ(log.AddedEntries(), (std::vector<std::string>{sixFirst, fourFirst})) << log.Text();
    // Once the requests found the entry in the share, a connection of the run made over IPv6
    // (another user's) puts ::1 first again: the next request hands that order; 127.0.0.1 carried
    // its connection, so the one after it hands the order before.
    m_names->Connected("::1");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(transport->Get(request).ResponseCode, 200);
    EXPECT_EQ(log.AddedEntries(), (std::vector<std::string>{sixFirst, fourFirst, sixFirst, fourFirst}))
        << log.Text();
    // A transport of its own has a share of its own: it hands the entry again.
    auto other = factory.CreateTransportWithCredentials(
        Http::ServerAddress("http://dual.example", server.Port()), Http::Credentials{});
    const std::size_t before = log.Text().size();
    EXPECT_EQ(other->Get(request).ResponseCode, 200);
    EXPECT_NE(
        log.Text().find("== Info: Added dual.example:" + port + ":127.0.0.1,[::1] to DNS cache", before),
        std::string::npos)
        << log.Text();
    EXPECT_EQ(Calls("dual.example"), 1);
}

// What a request to `server` made with the run's names answers: its status, or minus libcurl's
// result of the failed transfer.
int64_t Reach(const Http::ServerAddress& server, const std::shared_ptr<Network::RunNames>& names) {
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetNames(names);
    Http::Curl::TransportFactory factory(options);
    auto transport = factory.CreateTransportWithCredentials(server, Http::Credentials{});
    Http::TransportRequest request;
    request.Path = "/hello";
    std::optional<Http::TransportResult> result;
    const Common::Error error = NetTest::Thrown([&] { result = transport->Get(request); });
    if (error.IsSuccess()) return result->ResponseCode;
    return -static_cast<int64_t>(error.GetNumber("curlResult"));
}

// Whatever form an address was made of, the name looked up is the host it was made from, and the
// entry libcurl is handed names it with the port it was made with: the request reaches the server
// by the run's answer (the system's resolver knows none of these names). An address is looked up
// by no one.
TEST_F(RunNamesTest, TheNameLookedUpIsTheHostAndPortTheAddressWasMadeFrom) {
    NetTest::PlainHttpServer server;
    const uint16_t port = server.Port();
    const std::string at = ":" + std::to_string(port);
    struct Case {
        const char* What;
        Http::ServerAddress Server;
        const char* LookedUp; // null: none
    };
    const Case cases[] = {
        {"name", Http::MakeServerAddress("http://", {"four.example", port}), "four.example"},
        {"user information", Http::MakeServerAddress("http://", {"a.example", port}, "u:p%40@"), "a.example"},
        {"path", Http::MakeServerAddress("http://", {"b.example", port}, "", "/base"), "b.example"},
        {"given by the service", Http::ServerAddress("http://c.example", port), "c.example"},
        {"given by the service, its port in the URL", Http::ServerAddress("http://dual.example" + at, -1),
         "dual.example"},
        {"IPv4", Http::MakeServerAddress("http://", {"127.0.0.1", port}), nullptr},
        {"IPv4 given by the service", Http::ServerAddress("http://127.0.0.1" + at + "/x", -1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
        }
        EXPECT_GT(Reach(c.Server, m_names), 0);
        std::lock_guard<std::mutex> guard(g_lock);
        if (c.LookedUp == nullptr)
            EXPECT_TRUE(g_calls.empty());
        else
            EXPECT_EQ(g_calls, (std::map<std::string, int>{{c.LookedUp, 1}}));
    }
    // An IPv6 address with a zone: nothing looked up, no entry for libcurl to refuse; the
    // connection itself is tried (the server listens on IPv4 only).
    for (const Http::ServerAddress& zoned : {Http::MakeServerAddress("http://", {"::1%lo", port}),
                                             Http::ServerAddress("http://[::1%25lo]" + at, -1)}) {
        SCOPED_TRACE(zoned.Host);
        EXPECT_EQ(Reach(zoned, m_names), -CURLE_COULDNT_CONNECT);
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_TRUE(g_calls.empty());
    }
}

// A name whose lookup failed in the run fails its request at once with that answer: libcurl does
// not ask a resolver again. "localhost" is a name the system's resolver (libcurl's) answers and the
// run's (this test's table) does not.
TEST_F(RunNamesTest, ANameTheRunCouldNotLookUpFailsItsRequestWithoutAnotherLookup) {
    NetTest::PlainHttpServer server;
    const uint16_t port = server.Port();
    const Http::ServerAddress address = Http::MakeServerAddress("http://", {"localhost", port});
    EXPECT_EQ(Reach(address, std::make_shared<Network::RunNames>()), -CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_EQ(Calls("localhost"), 1);
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetNames(m_names);
    Http::Curl::TransportFactory factory(options);
    auto transport = factory.CreateTransportWithCredentials(address, Http::Credentials{});
    Http::TransportRequest request;
    request.Path = "/hello";
    const Common::Error error = NetTest::Thrown([&] { transport->Get(request); });
    EXPECT_EQ(error.GetNumber("curlResult"), static_cast<uint64_t>(CURLE_COULDNT_RESOLVE_HOST));
    const std::string text = Common::FormatErrorUtf8(error);
    EXPECT_NE(
        text.find("Could not resolve host: localhost (" + std::string(::gai_strerror(EAI_NONAME)) + ")"),
        std::string::npos)
        << text;
    EXPECT_EQ(Calls("localhost"), 2); // the two runs' own lookups, no other
    // Without the run's names libcurl looks the name up itself and reaches the server.
    EXPECT_EQ(Get("http://localhost", server.Port(), std::make_shared<Http::Curl::GlobalOptions>()), 200);
}

// libcurl's socket callback for the table of entries: records the address libcurl asks for, and
// refuses every connection.
curl_socket_t RefuseSocket(void* asked, curlsocktype, curl_sockaddr* address) {
    const Network::SocketAddress one(&address->addr, address->addrlen);
    *static_cast<std::string*>(asked) = one.ToNumericString();
    return CURL_SOCKET_BAD;
}

// Every entry the run's names make is one libcurl's entry reader takes, and where none is made
// libcurl is left to the host as it would be without them: a handle given the entry and the URL of
// each form, against a socket callback that refuses every connection, never fails on the entry's
// form, and connects to the entry's address where one is made.
TEST_F(RunNamesTest, EveryEntryIsOneLibcurlReads) {
    const std::string label63(63, 'a');
    const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
    const std::string name256 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a') + ".a";
    ASSERT_EQ(name255.size(), 255u);
    ASSERT_EQ(name256.size(), 256u);
    struct Case {
        std::string Host;  // as the address was made from it
        std::string Url;   // the URL's host as libcurl is given it
        bool Entry;        // whether an entry is made
        std::string Asked; // the address libcurl connects to
        CURLcode Result;
    };
    const Case cases[] = {
        {"four.example", "four.example", true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        {"FOUR.Example", "FOUR.Example", true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        {"four.example.", "four.example.", true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        // A name in another script: the URL names it in its ASCII form, as the addresses do.
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        {"xn--bcher-kva.example", "xn--bcher-kva.example", true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        {"::1", "[::1]", false, "::1", CURLE_COULDNT_CONNECT},
        {"::1%lo", "[::1%25lo]", false, "::1", CURLE_COULDNT_CONNECT},
        {"fe80::1%1", "[fe80::1%251]", false, "fe80::1", CURLE_COULDNT_CONNECT},
        {"127.0.0.1", "127.0.0.1", false, "127.0.0.1", CURLE_COULDNT_CONNECT},
        {name255, name255, true, "127.0.0.1", CURLE_COULDNT_CONNECT},
        // Past what the entry reader takes: left to libcurl, whose lookup finds nothing.
        {name256, name256, false, "", CURLE_COULDNT_RESOLVE_HOST},
    };
    const uint16_t port = 8443;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        const std::string entry = m_names->CurlResolveEntry({c.Host, port}, NetTest::StopBounds());
        EXPECT_EQ(!entry.empty(), c.Entry) << entry;
        CURL* handle = curl_easy_init();
        ASSERT_NE(handle, nullptr);
        curl_slist* resolve = entry.empty() ? nullptr : curl_slist_append(nullptr, entry.c_str());
        const std::string url = "http://" + c.Url + ":" + std::to_string(port) + "/";
        std::string asked;
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, RefuseSocket);
        curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &asked);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        const CURLcode result = curl_easy_perform(handle);
        curl_easy_cleanup(handle);
        curl_slist_free_all(resolve);
        EXPECT_NE(result, CURLE_SETOPT_OPTION_SYNTAX);
        EXPECT_EQ(result, c.Result) << curl_easy_strerror(result);
        EXPECT_EQ(asked, c.Asked);
    }
}

TEST_F(RunNamesTest, ANameTheProxyResolvesIsNeitherLookedUpNorHandedToLibcurl) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    NetTest::HttpsServer server(NetTest::TestPki().Path("srvA.pem"), NetTest::TestPki().Path("srvA.key"));
    auto options = std::make_shared<Http::Curl::GlobalOptions>();
    options->SetNames(m_names);
    options->SetCaFile(NetTest::TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    Get("https://four.example", server.Port(), options); // the certificate names another host
    EXPECT_NE(proxy.Log().find("CONNECT four.example:" + std::to_string(server.Port())), std::string::npos)
        << proxy.Log();
    EXPECT_EQ(Calls("four.example"), 0);
}

} // namespace
