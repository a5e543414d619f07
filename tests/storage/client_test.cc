// The storage client, its renewal callbacks and its operation listener, against the in-memory
// stand-in of the libraries.
#include "storage/client.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/trace.h"
#include "file/file_errors.h"
#include "net/net_errors.h"
#include "net/proxy_pool.h"
#include "net/run_names.h"
#include "storage/environment.h"
#include "storage/log_bridge.h"
#include "support/fake_storage.h"
#include "support/test_certs.h"

namespace {

using StorageFake::Failure;
using StorageFake::FakeStorage;
using Vaultix::Client;

// Walks the Reason links from the outermost error inwards, so an expected list reads head first:
// {0x40007, 0x29B0025} means 0x40007 was raised because of 0x29B0025. An error without info gives
// an empty list.
std::vector<uint32_t> Codes(const Common::Error& error) {
    std::vector<uint32_t> codes;
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr; info = info->Reason)
        codes.push_back(info->Code);
    return codes;
}

// Made on the first call and kept in a function static, so that later calls see the same
// certificate and key. CertificateReasonsTable depends on this: it compares the DER the library
// was given with the DER of a certificate loaded separately.
const StorageFake::TestCertificate& Made() {
    static const StorageFake::TestCertificate made =
        StorageFake::MakeCertificate({{"CN", "12#john::office"}});
    return made;
}

// Parses the PEM text anew on each call, because the caller takes the object over; the content is
// the same each time.
std::unique_ptr<Network::CertificateObject> Certificate() {
    std::unique_ptr<rio_file> file = StorageFake::MemoryFileOf(Made().certificatePem + Made().keyPem);
    return Vaultix::LoadCertificate(*file);
}

// An error of a single link with a fixed location, so Codes() of it gives just `code`. Tests throw
// it from the supplier or chain several of them.
Common::Error Failed(uint32_t code) {
    return Common::Error(Common::TraceLocation{1, "t", "t", 1}, code, "failed");
}

// A certificate supplier whose answers the test sets; it notes what it was asked.
struct Supplier : Client::CertificateStorage {
    // One "method:argument" entry per call, in call order, with flags written as 0 or 1. Tests
    // compare the whole list, so an additional call or a changed order fails them.
    std::vector<std::string> calls;
    // Called anew for each request. A test replaces it to throw or to answer an odd certificate,
    // even after the client has been made, since the fixture keeps a pointer to the supplier.
    std::function<std::unique_ptr<Network::CertificateObject>()> certificate = [] { return Certificate(); };
    std::function<std::unique_ptr<Network::CertificateObject>()> renewed = [] { return Certificate(); };
    // Entry 0 answers GetFesAddress(false) and entry 1 answers GetFesAddress(true); a single entry
    // answers both. The list must not be empty. A host of "throw" makes the call raise an error
    // instead of answering.
    std::vector<std::pair<std::string, int32_t>> addresses{{"fes.example", 443}};
    // Set to true by the destructor. It points into the fixture, which outlives the supplier; null
    // means that nobody wants to know.
    bool* destroyed = nullptr;

    ~Supplier() override {
        if (destroyed != nullptr) *destroyed = true;
    }
    std::unique_ptr<Network::CertificateObject> GetCertificate(bool flag, std::string&) override {
        calls.push_back(std::string("GetCertificate:") + (flag ? "1" : "0"));
        return certificate();
    }
    std::unique_ptr<Network::CertificateObject> Renew(int32_t kind) override {
        calls.push_back("Renew:" + std::to_string(kind));
        return renewed();
    }
    std::shared_ptr<Vaultix::EndpointConfig> GetFesAddress(bool fresh) override {
        calls.push_back(std::string("GetFesAddress:") + (fresh ? "1" : "0"));
        // Clamps the index to the last entry: with one address and fresh set it is min(0, 1) = 0,
        // with two addresses min(1, 1) = 1.
        const auto& answer = addresses[std::min(addresses.size() - 1, static_cast<size_t>(fresh ? 1 : 0))];
        // ErrorToQeltCode answers this code with -4, which is what the address test expects back
        // from the callback.
        if (answer.first == "throw") throw Failed(0x2720133);
        auto endpoint = std::make_shared<Vaultix::EndpointConfig>();
        endpoint->host = answer.first;
        endpoint->port = answer.second;
        return endpoint;
    }
};

// Tests build clients through Make() and look at what arrived in `fake`. Clients held as locals of
// a test body are gone before TearDown runs, so they are released while the runtime still exists.
class StorageClient : public ::testing::Test {
protected:
    void SetUp() override { runtime = std::make_unique<Vessa3::ApplicationQeltInitializer>(); }
    void TearDown() override {
        // The runtime goes first, then the queue is emptied, so that log events left by one test
        // are not popped by the next. A pop that does not wait answers `none` once the queue is
        // empty, which ends the loop.
        runtime.reset();
        while (!Vessa3::Detail::GetLogQueue().Pop(Jarvel::Concurrency::kPopNoWait).none) {
        }
    }

    // Makes a client with a new Supplier. When Client::Make throws, the exception passes through
    // and `supplier` is left pointing at an object that may be gone; `supplierDestroyed` tells.
    // The flag is not reset here, so a test that makes several clients clears it itself.
    std::shared_ptr<Client> Make(const std::string& host = "storage.example", int32_t port = 443,
                                 const Vaultix::ClientSettings& settings = {},
                                 const Vaultix::ClientInfo& info = {},
                                 std::shared_ptr<Network::RunNames> names = nullptr) {
        auto owned = std::make_unique<Supplier>();
        // The plain pointer has to be taken before the move below, after which `owned` is null.
        supplier = owned.get();
        owned->destroyed = &supplierDestroyed;
        // A null `names` selects the overload without run names, which is how the tests stand
        // outside a run.
        if (names) return Client::Make(host, port, info, std::move(owned), settings, std::move(names));
        return Client::Make(host, port, info, std::move(owned), settings);
    }

    FakeStorage fake;
    std::unique_ptr<Vessa3::ApplicationQeltInitializer> runtime;
    // Not owning: usable only while the client, or the library on its behalf, keeps the supplier.
    Supplier* supplier = nullptr;
    bool supplierDestroyed = false;
};

TEST_F(StorageClient, MakeSetsUpTheLibraryClientAndHandsTheSupplierOver) {
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    ASSERT_NE(handle, nullptr);
    const FakeStorage::Client& state = fake.ClientOf(handle);
    EXPECT_EQ(state.host, "storage.example:443");
    EXPECT_EQ(state.ident, "Quorvel Salvindo/15.0.31346");
    EXPECT_FALSE(state.proxySet);
    EXPECT_EQ(state.handOver.storage, supplier);
    EXPECT_EQ(state.handOver.processValue, qelt_process_renew_ctx(Vessa3_GetDefaultQeltProcess()));
    EXPECT_EQ(fake.CallsOutsideContext(), 0);
    client.reset();
    EXPECT_TRUE(fake.ClientOf(handle).released);
    // The library let go of the supplier: its destroy callback deleted it.
    EXPECT_TRUE(supplierDestroyed);
}

// A brand is either empty or a number from 1 to 9999. The rows stand on both sides of each bound
// (0 and 1, 9999 and 10000), with one text that is no number.
TEST_F(StorageClient, BrandTable) {
    const struct {
        const char16_t* brand;
        bool ok;
    } cases[] = {{u"42", true}, {u"", true},       {u"1", true},  {u"9999", true},
                 {u"0", false}, {u"10000", false}, {u"x1", false}};
    for (const auto& c : cases) {
        // Copies each char16_t into a char, which is lossless here because the brands are plain
        // ASCII.
        SCOPED_TRACE(std::string(c.brand, c.brand + std::char_traits<char16_t>::length(c.brand)));
        Vaultix::ClientInfo info;
        info.Brand = c.brand;
        // Cleared for each row, so that the call count checked below belongs to this row alone and
        // not to a client made by an earlier one.
        fake.ClearLog();
        if (c.ok) {
            EXPECT_NE(Make("h", 1, {}, info), nullptr);
        } else {
            try {
                Make("h", 1, {}, info);
                ADD_FAILURE() << "made";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), FileError::NotSupported);
            }
            // The brand is checked before the library is asked for a client, so a refusal leaves
            // no handle to release.
            EXPECT_EQ(fake.Calls("vaultix_client_alloc"), 0);
        }
    }
}

// The system's resolver for the proxy texts: "pool.example" and "pool6.example" have two
// addresses each, "one.example" one, every other name none (answered at once, nothing asked of the network).
// The addresses come from the system's resolver for their literals, chained, so that freeaddrinfo frees them
// as its own.
int PoolResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    std::vector<const char*> literals;
    if (std::string(host) == "pool.example") literals = {"127.0.0.8", "127.0.0.20"};
    if (std::string(host) == "pool6.example") literals = {"fd00::8", "fd00::20"};
    if (std::string(host) == "one.example") literals = {"127.0.0.20"};
    if (literals.empty()) return EAI_NONAME;
    addrinfo* head = nullptr;
    // `tail` is the address of the pointer to fill next: first `head`, later the ai_next of the
    // last node. One literal may yield several nodes, for instance one per socket type when the
    // hints leave that open, so after each lookup it is moved on to the true end.
    addrinfo** tail = &head;
    for (const char* literal : literals) {
        addrinfo* one = nullptr;
        if (::getaddrinfo(literal, service, hints, &one) != 0) {
            // Frees the nodes chained so far; `results` is not set on a failure, so the caller has
            // nothing to free.
            if (head != nullptr) ::freeaddrinfo(head);
            return EAI_NONAME;
        }
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    *results = head;
    return 0;
}

// Addresses go in bare and come out as "host:port", with IPv6 ones in brackets: "::1" and 443
// become "[::1]:443". An address taken from the proxy pool gets the same treatment, so fd00::20
// becomes "[fd00::20]:3128".
TEST_F(StorageClient, EndpointAndProxyTexts) {
    // A proxy name of several addresses is handed over as the address of the run's pool that
    // answered last (here recorded as the TCP checks or libcurl would); a name of one address, or
    // none here, as the name.
    const Network::ResolverFunction previous = Network::Testing::SetResolverFunction(&PoolResolver);
    // Shared by the rows of the table, so the answers recorded next are still known when the
    // clients are made.
    const auto names = std::make_shared<Network::RunNames>();
    const Platform::WaitBounds bounds(Platform::NeverSignalled(), Platform::Deadline::Never());
    ASSERT_TRUE(names->ProxyPool({"pool.example", 3128}, bounds)->Answered("127.0.0.20"));
    ASSERT_TRUE(names->ProxyPool({"pool6.example", 3128}, bounds)->Answered("fd00::20"));
    // The first row has an empty proxy host with port 80: it is the host that decides whether a
    // proxy is set, not the port.
    const struct {
        const char* host;
        int32_t port;
        const char* proxyHost;
        int32_t proxyPort;
        const char* endpoint;
        const char* proxy; // null: no proxy set
    } cases[] = {
        {"storage.example", 443, "", 80, "storage.example:443", nullptr},
        {"storage.example", 443, "proxy", 3128, "storage.example:443", "proxy:3128"},
        {"::1", 443, "fe80::1", 3128, "[::1]:443", "[fe80::1]:3128"},
        {"127.0.0.1", 8443, "10.0.0.1", 8080, "127.0.0.1:8443", "10.0.0.1:8080"},
        {"storage.example", 443, "pool.example", 3128, "storage.example:443", "127.0.0.20:3128"},
        {"storage.example", 443, "pool6.example", 3128, "storage.example:443", "[fd00::20]:3128"},
        {"storage.example", 443, "one.example", 3128, "storage.example:443", "one.example:3128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        Vaultix::ClientSettings settings;
        settings.proxy.Host = c.proxyHost;
        settings.proxy.Port = c.proxyPort;
        settings.proxy.User = "u";
        settings.proxy.Password = "p";
        std::shared_ptr<Client> client = Make(c.host, c.port, settings, {}, names);
        const FakeStorage::Client& state = fake.ClientOf(fake.LastClient());
        EXPECT_EQ(state.host, c.endpoint);
        // Checked in both directions: a row without a proxy must leave the library's proxy unset,
        // not set to an empty text.
        EXPECT_EQ(state.proxySet, c.proxy != nullptr);
        if (c.proxy != nullptr) {
            EXPECT_EQ(state.proxy, c.proxy);
            EXPECT_EQ(state.proxyUser, "u");
            EXPECT_EQ(state.proxyPassword, "p");
        }
    }
    // Without the run's names the pool is the call's own: nothing answered there yet, and the
    // addresses of this name refuse (none listens), so the name goes as given.
    Vaultix::ClientSettings settings;
    settings.proxy.Host = "pool.example";
    settings.proxy.Port = 3128;
    std::shared_ptr<Client> client = Make("storage.example", 443, settings);
    EXPECT_EQ(fake.ClientOf(fake.LastClient()).proxy, "pool.example:3128");
    // The resolver function is shared by the process, so the former one is put back for the tests
    // that follow.
    Network::Testing::SetResolverFunction(previous);
}

// Lookups per host name. It is a global because the resolver is a plain function pointer, which
// cannot carry state; a test clears it before counting.
std::map<std::string, int> g_poolLookups;

// Counts before resolving, so names that fail, such as "nohost.example", are counted too.
int CountingPoolResolver(const char* host, const char* service, const addrinfo* hints, addrinfo** results) {
    ++g_poolLookups[host];
    return PoolResolver(host, service, hints, results);
}

// Within a run the library is handed the run's answer for its server's name, so that it never
// looks the name up again: the addresses in the run's order, or the failure in the resolver's
// words. Nothing for an address, through a proxy (which resolves the name), or outside a run.
TEST_F(StorageClient, TheRunsAnswerForTheServersNameIsHandedToTheLibrary) {
    const Network::ResolverFunction previous = Network::Testing::SetResolverFunction(&CountingPoolResolver);
    g_poolLookups.clear();
    // One object for the rows that stand within the run. The expected counts rest on it:
    // "pool.example" is the server in three rows, yet is looked up once, since the row with a
    // proxy and the row outside the run add no lookup. The literal addresses do not show up in the
    // counts at all.
    const auto names = std::make_shared<Network::RunNames>();
    using LookedUp = FakeStorage::Client::LookedUp;
    const struct {
        const char* host;
        int32_t port;
        const char* proxy; // empty: none
        std::shared_ptr<Network::RunNames> names;
        std::vector<LookedUp> handed;
    } cases[] = {
        {"pool.example", 443, "", names, {{"pool.example:443", "127.0.0.8,127.0.0.20", "(null)"}}},
        {"pool6.example", 8443, "", names, {{"pool6.example:8443", "fd00::8,fd00::20", "(null)"}}},
        {"nohost.example", 443, "", names, {{"nohost.example:443", "(null)", ::gai_strerror(EAI_NONAME)}}},
        {"pool.example", 443, "one.example", names, {}},
        {"127.0.0.1", 443, "", names, {}},
        {"::1", 443, "", names, {}},
        {"pool.example", 443, "", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " proxy " + c.proxy + (c.names ? "" : " without the run's names"));
        Vaultix::ClientSettings settings;
        settings.proxy.Host = c.proxy;
        settings.proxy.Port = 3128;
        std::shared_ptr<Client> client =
            c.names ? Make(c.host, c.port, settings, {}, c.names) : Make(c.host, c.port, settings);
        const std::vector<LookedUp>& handed = fake.ClientOf(fake.LastClient()).lookedUp;
        // An ASSERT, because the loop below indexes both lists with the same `i`.
        ASSERT_EQ(handed.size(), c.handed.size());
        for (size_t i = 0; i < handed.size(); ++i) {
            EXPECT_EQ(handed[i].hostPort, c.handed[i].hostPort);
            EXPECT_EQ(handed[i].addresses, c.handed[i].addresses);
            EXPECT_EQ(handed[i].failure, c.handed[i].failure);
        }
    }
    // Each name once for the run; the proxy's name too, for its pool. Outside the run the client
    // leaves the name to the library.
    EXPECT_EQ(g_poolLookups,
              (std::map<std::string, int>{
                  {"pool.example", 1}, {"pool6.example", 1}, {"nohost.example", 1}, {"one.example", 1}}));
    Network::Testing::SetResolverFunction(previous);
}

// A library that refuses the addresses looks the name up itself: the client is made all the same.
TEST_F(StorageClient, ARefusalOfTheAddressesLeavesTheLookupToTheLibrary) {
    const Network::ResolverFunction previous = Network::Testing::SetResolverFunction(&PoolResolver);
    // Only the call that hands over the addresses fails. The checks below show that it is made
    // once, that the host name is set regardless, and that the refusal does not release the
    // client.
    fake.setAddressesResult = -QELT_EINVAL;
    std::shared_ptr<Client> client = Make("pool.example", 443, {}, {}, std::make_shared<Network::RunNames>());
    EXPECT_EQ(fake.Calls("vaultix_client_set_host_addresses"), 1);
    EXPECT_EQ(fake.ClientOf(fake.LastClient()).host, "pool.example:443");
    EXPECT_FALSE(fake.ClientOf(fake.LastClient()).released);
    Network::Testing::SetResolverFunction(previous);
}

TEST_F(StorageClient, AProxyPortThatIsNoPortIsRefusedBeforeAClientIsMade) {
    // Refused as the transport and the TCP checks refuse it: never cut to another port, never
    // handed to the library, never taken for no proxy.
    Make();
    // The client made above gives LastClient() a known value. Had a refused port still led to a
    // library client, the comparison below would see a different handle.
    const auto before = fake.LastClient();
    // Each value would turn into something else if cut to 16 bits: 65616 - 65536 = 80 would pass
    // for an ordinary port, 65536 would become 0 and -1 would become 65535.
    for (const int32_t port : {65616, 65536, 0, -1}) {
        SCOPED_TRACE(port);
        Vaultix::ClientSettings settings;
        settings.proxy.Host = "proxy";
        settings.proxy.Port = port;
        // The flag is already true at this point: the client made before the loop was dropped at
        // once and took its supplier with it, and each round sets the flag again.
        supplierDestroyed = false;
        Common::Error refused;
        try {
            Make("storage.example", 443, settings);
            ADD_FAILURE() << "made";
        } catch (const Common::Error& error) {
            refused = error;
        }
        EXPECT_EQ(refused.GetCode(), Network::kErrorProxyPort);
        EXPECT_EQ(fake.LastClient(), before); // no client was made
        EXPECT_TRUE(supplierDestroyed);       // the supplier went with the refusal
    }
}

// In the rows, the total is (attempt + pause) * (retries + 1), held at the 32-bit maximum. Entries
// 1 and 2 carry the total, entries 0, 3 and 4 the smaller of total and cap, and entry 5 is 0.
// First row: (300000 + 10000) * 11 = 3410000, and the cap of 1800000 is smaller.
TEST_F(StorageClient, DirectoryTimeOutTable) {
    // The largest 32-bit value. The row with 0x80000000 and one retry comes to 2 * 0x80000000 =
    // 2^32, just one past it; the row with kAll three times comes to nearly 2^65, more than even
    // 64 bits hold.
    const uint32_t kAll = std::numeric_limits<uint32_t>::max();
    const struct {
        uint32_t attempt, pause, retries, cap;
        vs_dir_timeouts expected;
    } cases[] = {
        {300000, 10000, 10, 1800000, {{1800000, 3410000, 3410000, 1800000, 1800000, 0}}},
        {300000, 10000, 10, 4000000, {{3410000, 3410000, 3410000, 3410000, 3410000, 0}}},
        // The total at the 32-bit bound, and past it: held at the bound, never wrapped.
        {kAll, 0, 0, kAll, {{kAll, kAll, kAll, kAll, kAll, 0}}},
        {0x80000000u, 0, 1, 1800000, {{1800000, kAll, kAll, 1800000, 1800000, 0}}},
        {kAll, kAll, kAll, 5, {{5, kAll, kAll, 5, 5, 0}}},
    };
    for (const auto& c : cases) {
        Vaultix::ClientSettings settings;
        settings.attemptTime = c.attempt;
        settings.retryPause = c.pause;
        settings.retryCount = c.retries;
        settings.timeoutCap = c.cap;
        const vs_dir_timeouts got = Vaultix::Detail::DirectoryTimeouts(settings);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got.value[i], c.expected.value[i]) << i;
    }
    // OpenHome hands them to the root's record.
    std::shared_ptr<Client> client = Make();
    // OpenHome gives back a plain pointer that the caller owns. The default settings lead to the
    // numbers of the first row: 1800000 capped, 3410000 in total.
    std::unique_ptr<rio_dir> home(client->OpenHome());
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(fake.lastTimeouts.value[0], 1800000u);
    EXPECT_EQ(fake.lastTimeouts.value[1], 3410000u);
    EXPECT_EQ(std::u16string(home->GetPath()), u"/");
}

TEST_F(StorageClient, OpenHomeFailureThrowsWithTheStorageError) {
    std::shared_ptr<Client> client = Make();
    // The storage status -37 comes back as 0x29B0025, since 37 is 0x25. The same rule holds for
    // the other failures in these tests: -30 gives 0x29B001E and -10 gives 0x29B000A.
    fake.Fail("open_root", Failure{-37});
    try {
        client->OpenHome();
        FAIL() << "opened";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x40007, 0x29B0025, 0x29B0025}));
        EXPECT_EQ(error.GetText(), u"Failed to open the home directory in Quorvel Tarnhold.");
        EXPECT_STREQ(error.GetReason().GetString("function"), "vs_io_open_vaultix_dir_cl");
    }
    // The record with the time-outs is made for the open call; when that fails, there is no
    // directory object to free it later, so it must be gone by now.
    EXPECT_EQ(fake.LiveDirRecords(), 0);
}

// The directory holds a share of the client, so the library handle stays valid for as long as the
// directory exists, whichever of the two the caller drops first.
TEST_F(StorageClient, TheRootKeepsTheClientAliveAfterTheCallerLetsGo) {
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    std::unique_ptr<rio_dir> home(client->OpenHome());
    // Watches the client without keeping it alive, so `expired` tells when the last real owner has
    // gone.
    std::weak_ptr<Client> watch = client;
    client.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(fake.ClientOf(handle).released);
    uint64_t total = 0, free = 0, available = 0;
    // A real call through the directory after the caller's reference is gone: it shows that the
    // handle still works, not just that it has not been released.
    home->GetDriveSize(total, free, available);
    EXPECT_FALSE(home->HasError());
    EXPECT_EQ(total, 1000u);
    // The directory held the last share, so dropping it releases the client, and the supplier is
    // destroyed along with it.
    home.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(fake.ClientOf(handle).released);
    EXPECT_TRUE(supplierDestroyed);
}

// After a successful hand-over the library deletes the supplier through its destroy callback. When
// the hand-over is refused, deleting it falls to Client::Make, which also has to release the
// handle it had already been given.
TEST_F(StorageClient, AFailedHandOverReleasesTheHandleAndDeletesTheSupplierItself) {
    fake.handOverResult = -30;
    try {
        Make();
        FAIL() << "made";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x4001F, 0x29B001E}));
        EXPECT_EQ(error.GetText(),
                  u"Failed to assign the certificate renew callback to the Quorvel Tarnhold client.");
        EXPECT_STREQ(error.GetReason().GetString("function"), "remote_vaultix_client_set_renew_auth_fn");
    }
    EXPECT_TRUE(fake.ClientOf(fake.LastClient()).released);
    EXPECT_TRUE(supplierDestroyed);
}

// A server or proxy address the library refuses ends the set-up: a client without its server
// would fail every call unexplained, one without its proxy would go direct.
TEST_F(StorageClient, ARefusedServerOrProxyAddressIsAnErrorAndReleasesTheHandle) {
    // Each row lets one of the two calls fail and the other succeed. Code and message are the same
    // for both, so only the "function" text of the reason tells which address was refused.
    const struct {
        const char* name;
        int32_t hostResult, proxyResult;
        const char* function;
    } cases[] = {
        {"server", -22, 0, "vaultix_client_set_host"},
        {"proxy", 0, -22, "vaultix_client_set_http_proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both results are set in each round, so that the failure of the first row does not carry
        // over into the second.
        fake.setHostResult = c.hostResult;
        fake.setProxyResult = c.proxyResult;
        supplierDestroyed = false;
        Vaultix::ClientSettings settings;
        settings.proxy.Host = "proxy_1.corp";
        settings.proxy.Port = 3128;
        try {
            Make("storage.example", 443, settings);
            FAIL() << "made";
        } catch (const Common::Error& error) {
            EXPECT_EQ(Codes(error).front(), 0x4001Fu);
            EXPECT_EQ(error.GetText(), u"Failed to assign the host name to the Quorvel Tarnhold client.");
            EXPECT_STREQ(error.GetReason().GetString("function"), c.function);
        }
        EXPECT_TRUE(fake.ClientOf(fake.LastClient()).released);
        EXPECT_TRUE(supplierDestroyed);
    }
}

TEST_F(StorageClient, NoClientFromTheLibraryIsAnError) {
    // Without a handle there is no status to translate; the reason is 0x29B0001. The supplier was
    // not handed over yet, so it has to go with the failed call.
    fake.allocFails = true;
    try {
        Make();
        FAIL() << "made";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x40006, 0x29B0001}));
        EXPECT_EQ(error.GetText(), u"Failed to assign the identity to the Quorvel Tarnhold client.");
    }
    EXPECT_TRUE(supplierDestroyed);
}

// The callback asks for the known address first and then for a fresh one, and sets the host only
// if those two differ. The host in use does not count: from the second reason on, the client
// stands at fes2.example:444 while both answers name fes.example:443, and still no host is set.
TEST_F(StorageClient, AddressReasonsAskTwiceAndMoveOnlyWhenTheAnswersDiffer) {
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    for (int32_t reason : {4, 15, 400}) {
        SCOPED_TRACE(reason);
        supplier->calls.clear();
        supplier->addresses = {{"fes.example", 443}, {"fes.example", 443}};
        const size_t hostsBefore = fake.ClientOf(handle).hosts.size();
        EXPECT_EQ(fake.Renew(handle, reason), 0);
        EXPECT_EQ(supplier->calls, (std::vector<std::string>{"GetFesAddress:0", "GetFesAddress:1"}));
        EXPECT_EQ(fake.ClientOf(handle).hosts.size(), hostsBefore);
        supplier->addresses = {{"fes.example", 443}, {"fes2.example", 444}};
        EXPECT_EQ(fake.Renew(handle, reason), 0);
        EXPECT_EQ(fake.ClientOf(handle).host, "fes2.example:444");
        // These reasons concern the address alone, so no certificate may be loaded.
        EXPECT_TRUE(fake.ClientOf(handle).loads.empty());
    }
    // An address failure answers the storage's error as a runtime code and is logged. The log
    // thread would take the event from the queue before the test looks: it is stopped first, and
    // the queue runs on without it.
    Vessa3::Detail::StopLogThread();
    Vessa3::Detail::GetLogQueue().Restart();
    // The only entry answers the first question already, so the error comes from
    // GetFesAddress(false), before a fresh address is asked for.
    supplier->addresses = {{"throw", 0}};
    EXPECT_EQ(fake.Renew(handle, 400), -4);
    // Does not wait: the event must be in the queue by the time the callback has returned, and a
    // missing one shows as `none` instead of blocking the test.
    auto event =
        Vessa3::Detail::GetLogQueue().Pop(Jarvel::Concurrency::kPopFront | Jarvel::Concurrency::kPopNoWait);
    ASSERT_FALSE(event.none);
    EXPECT_EQ(event.item.Level, 4);
    EXPECT_EQ(Codes(event.item.Error), (std::vector<uint32_t>{0x4001F, 0x2720133}));
}

// Reason 8 asks for the certificate at hand. The other rows take a fresh address first and then
// renew, with the kind depending on the reason: 401 gives 1, 403 gives 2 and 1 gives 0.
TEST_F(StorageClient, CertificateReasonsTable) {
    const struct {
        int32_t reason;
        std::vector<std::string> calls;
    } cases[] = {
        {8, {"GetCertificate:0"}},
        {401, {"GetFesAddress:1", "Renew:1"}},
        {403, {"GetFesAddress:1", "Renew:2"}},
        {1, {"GetFesAddress:1", "Renew:0"}},
    };
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // One client serves all the rows, so the notes of the previous row are removed before the
        // callback runs.
        supplier->calls.clear();
        fake.ClientOf(handle).loads.clear();
        EXPECT_EQ(fake.Renew(handle, c.reason), 0);
        EXPECT_EQ(supplier->calls, c.calls);
        ASSERT_EQ(fake.ClientOf(handle).loads.size(), 1u);
        const StorageFake::LoadedAuth& loaded = fake.ClientOf(handle).loads[0];
        std::vector<uint8_t> der;
        Certificate()->GetCertificate(der, Network::kCertificateDer);
        EXPECT_EQ(loaded.certificate, der);
        EXPECT_EQ(loaded.keyType, 6); // EC
        EXPECT_FALSE(loaded.key.empty());
    }
    // A renewal names the front end: the client moves there before loading.
    EXPECT_EQ(fake.ClientOf(handle).host, "fes.example:443");
}

TEST_F(StorageClient, InitialReasonFallsBackToARenewalWhenNoCertificateIsFound) {
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    // NotFound is the failure that leads on to a renewal. It takes the same path as reason 1: a
    // fresh address, then Renew with kind 0, and a single load at the end.
    supplier->certificate = []() -> std::unique_ptr<Network::CertificateObject> {
        throw Failed(FileError::NotFound);
    };
    EXPECT_EQ(fake.Renew(handle, 8), 0);
    EXPECT_EQ(supplier->calls, (std::vector<std::string>{"GetCertificate:0", "GetFesAddress:1", "Renew:0"}));
    EXPECT_EQ(fake.ClientOf(handle).loads.size(), 1u);
    // Another failure is answered as it is.
    supplier->calls.clear();
    supplier->certificate = []() -> std::unique_ptr<Network::CertificateObject> { throw Failed(0x2720135); };
    // 0x2720135 translates to -301. The call list checked next shows that no renewal was tried.
    EXPECT_EQ(fake.Renew(handle, 8), -301);
    EXPECT_EQ(supplier->calls, (std::vector<std::string>{"GetCertificate:0"}));
    // A certificate without its key.
    supplier->certificate = [] {
        std::vector<uint8_t> der;
        Certificate()->GetCertificate(der, Network::kCertificateDer);
        const std::vector<uint8_t> none;
        // The certificate itself is good but its key data is empty, so the callback answers -30
        // instead of success.
        return Network::CreateCertificateObject(der, Network::KeyDataImpl(none, 1));
    };
    EXPECT_EQ(fake.Renew(handle, 8), -30);
    // The library's answer to the load is the callback's answer.
    supplier->certificate = [] { return Certificate(); };
    fake.loadResult = -30;
    EXPECT_EQ(fake.Renew(handle, 8), -30);
}

TEST_F(StorageClient, CallbacksNeverLetAnExceptionIntoTheLibrary) {
    std::shared_ptr<Client> client = Make();
    vaultix_client* handle = fake.LastClient();
    // Reason 401 ends in Renew, which calls this. The exception is not a Common::Error, so it has
    // no code to translate and is answered with the general -QELT_EIO; running out of memory has
    // its own answer.
    supplier->renewed = []() -> std::unique_ptr<Network::CertificateObject> {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ(fake.Renew(handle, 401), -QELT_EIO);
    supplier->renewed = []() -> std::unique_ptr<Network::CertificateObject> { throw std::bad_alloc(); };
    EXPECT_EQ(fake.Renew(handle, 401), -QELT_ENOMEM);
    // Called directly in order to pass a null second argument, which must be answered and not
    // followed.
    EXPECT_EQ(Vaultix::Detail::RenewAuthCallback(handle, nullptr, 8), -QELT_EINVAL);
}

TEST_F(StorageClient, ErrorToQeltCodeTable) {
    // Builds the chain from the innermost code outwards: for {0x4000D, 0x2720133} it makes
    // 0x2720133 first, then a head 0x4000D with that as its reason. In the first round `error` is
    // still empty (code 0), so nothing is attached.
    auto chain = [](std::vector<uint32_t> codes) {
        Common::Error error;
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            Common::Error head = Failed(*it);
            if (error.GetCode() != 0) head.AddReason(error);
            error = head;
        }
        return error;
    };
    // An outer code does not hide the reason: 0x4000D over 0x2720133 answers -4, just as 0x2720133
    // alone does. A storage status is turned back into its number, so 0x29B000B gives -11. The
    // codes right beside the mapped range, 0x272012C and 0x2720137, give -6, as does 0x2032714.
    const struct {
        std::vector<uint32_t> codes;
        int32_t answer;
    } cases[] = {
        {{0x272012D}, -29}, {{0x272012E}, -29}, {{0x272012F}, -400},        {{0x2720132}, -400},
        {{0x2720133}, -4},  {{0x2720134}, -34}, {{0x2720135}, -301},        {{0x2720136}, -40},
        {{0x272012C}, -6},  {{0x2720137}, -6},  {{0x4000D, 0x2720133}, -4}, {{0x40011, 0x29B000B}, -11},
        {{0x2032714}, -6},
    };
    for (const auto& c : cases) EXPECT_EQ(Vaultix::Detail::ErrorToQeltCode(chain(c.codes)), c.answer);
}

TEST_F(StorageClient, StatisticsSettingsAndConnectionInformation) {
    Vaultix::ClientSettings settings;
    settings.value9 = 1234;
    std::shared_ptr<Client> client = Make("h", 1, settings);
    EXPECT_EQ(client->GetSettings().value9, 1234u);
    // The result is dropped on purpose: this call may report what happened while the client was
    // made. Nothing happens before the next call, so that one must report zeros.
    client->GetStatistics();
    const std::array<uint64_t, 5> second = client->GetStatistics();
    for (uint64_t counter : second) EXPECT_EQ(counter, 0u);
    EXPECT_EQ(client->GetStatisticsCounter(), 0u);

    vaultix_client_stats stats{};
    client->GetStats(stats);
    EXPECT_EQ(stats.requests, 42u);
    fake.statsResult = -4;
    try {
        client->GetStats(stats);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2032717, 0x29B0004}));
    }

    EXPECT_EQ(client->GetTcpInfo(64).size(), 64u);
    // A result of zero or more is the number of bytes filled in, and the answer is cut to it: 10
    // of the 64 requested. A negative result is a status and is thrown.
    fake.tcpInfoResult = 10;
    EXPECT_EQ(client->GetTcpInfo(64), std::vector<uint8_t>(10, 0xAB));
    fake.tcpInfoResult = -10;
    try {
        client->GetTcpInfo(64);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2032716, 0x29B000A}));
    }
}

// Notes the text of the four overloads that carry one, with or without a source location, so a
// test sees a line whichever way it was traced. Errors traced without a text are ignored and do
// not add to the count of lines.
class TraceSink : public Common::TraceLogic {
public:
    std::vector<std::u16string> lines;
    void Trace(const char*, int32_t, uint16_t, uint16_t, const Common::WChar* text) override {
        lines.push_back(text);
    }
    void Trace(int32_t, uint16_t, uint16_t, const Common::WChar* text) override { lines.push_back(text); }
    void TraceWithError(const char*, int32_t, uint16_t, uint16_t, const Common::WChar* text,
                        const _log_field*, uint32_t) override {
        lines.push_back(text);
    }
    void TraceWithError(int32_t, uint16_t, uint16_t, const Common::WChar* text, const _log_field*,
                        uint32_t) override {
        lines.push_back(text);
    }
    void TraceError(const char*, int32_t, const Common::Error&) override {}
    void TraceError(int32_t, const Common::Error&) override {}
    bool IgnoresThreshold() const override { return true; }
};

TEST_F(StorageClient, OperationListener) {
    std::shared_ptr<Client> client = Make();
    Stats::OpListener& listener = client->GetOpListener();
    TraceSink sink;
    Common::RegisterTraceLogic(&sink);
    // No operation has begun yet, so a success has nothing to end: neither the library nor the
    // trace may hear of it.
    listener.OperationSucceeded();
    EXPECT_EQ(fake.operationsSucceeded, 0);
    EXPECT_TRUE(sink.lines.empty());
    listener.BeginOperation258();
    // The number in the method's name is decimal: 258 is 0x102, and likewise 257, 259 and 260 are
    // 0x101, 0x103 and 0x104 below.
    ASSERT_EQ(fake.operationsBegun, (std::vector<int32_t>{0x102}));
    ASSERT_EQ(sink.lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this checks the beginning of the line
    // and leaves the rest open.
    EXPECT_EQ(sink.lines[0].rfind(u"vaultix_client_operation_begin op: 258 vaultix_client: ", 0), 0u);
    listener.OperationSucceeded();
    // The first success ended the operation, so this second one is not passed on and the count
    // below stays at 1.
    listener.OperationSucceeded();
    EXPECT_EQ(fake.operationsSucceeded, 1);
    // These begin one after another without a success in between; each is still passed on to the
    // library, in call order.
    listener.BeginOperation1();
    listener.BeginOperation2();
    listener.BeginOperation257();
    listener.BeginOperation259();
    listener.BeginOperation260();
    EXPECT_EQ(fake.operationsBegun, (std::vector<int32_t>{0x102, 1, 2, 0x101, 0x103, 0x104}));
    Json::Value value;
    value["a"] = 1;
    listener.SysInfo(value);
    // The value goes out as compact JSON with a newline at its end, and the newline is part of
    // what the library receives.
    EXPECT_EQ(fake.lastSysinfo, "{\"a\":1}\n");
    fake.sysinfoResult = -5;
    try {
        listener.SysInfo(value);
        ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2032715, 0x29B0005}));
        EXPECT_EQ(error.GetText(), u"Failed to send SYSINFO.");
    }
    // The sink is a local of this test and was registered by address, so it must be taken out
    // before it goes out of scope.
    Common::UnregisterTraceLogic(&sink);
    EXPECT_EQ(fake.CallsOutsideContext(), 0);
}

} // namespace
