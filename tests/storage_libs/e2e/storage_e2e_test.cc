// The three storage libraries against the testbed's storage server (run inside testbed/run).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "private/qelt_private.h"
#include "private/vaultix_private.h"
#include "storage_abi/vessa3.h"
#include "support/descriptors.h"
#include "support/temp_folder.h"
#include "support/testbed_control.h"

namespace {

qelt_process g_process{};

// Everything the runtime logged during the run, to look for secrets at the end.
std::mutex g_log_mu;
std::string g_log;
void CollectLog(int, const char* text, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.append(text, length).append("\n");
}

class RuntimeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(qelt_process_init(&g_process), 0);
        qelt_set_log_handler(CollectLog);
        *qelt_log_lvl() = QELT_LOG_TRACE;
        ASSERT_EQ(qelt_process_start(&g_process, "default"), 0);
    }
    void TearDown() override {
        qelt_process_terminate(&g_process);
        qelt_process_wait(&g_process);
        qelt_process_fini(&g_process);
        qelt_log_terminate();
        qelt_set_log_handler(nullptr);
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What "testbed/run ctl ARGS" does.
void Testbed(const std::string& args) {
    const TestbedControl::Answer answer = TestbedControl::Ctl(args);
    ASSERT_TRUE(answer.Ok()) << args << ": " << answer.Describe();
}

// The account's certificate and key (DER), read from the testbed's certificate file.
struct Credentials {
    std::vector<uint8_t> cert, key;
};
Credentials LoadPem(const std::string& path) {
    Credentials c;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) return c;
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_reset(bio);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x509 != nullptr && key != nullptr) {
        unsigned char* der = nullptr;
        int n = i2d_X509(x509, &der);
        c.cert.assign(der, der + n);
        OPENSSL_free(der);
        der = nullptr;
        n = i2d_PrivateKey(key, &der);
        c.key.assign(der, der + n);
        OPENSSL_free(der);
    }
    X509_free(x509);
    EVP_PKEY_free(key);
    return c;
}
const Credentials& Account() {
    static const Credentials c = LoadPem(Env("KESTRIN_TESTBED_ACCOUNT_CERT"));
    return c;
}

// What the renewal callback does and saw.
struct Storage {
    const Credentials* load = &Account(); // null: load nothing
    int32_t answer_after_first = 0;       // non-zero: the answer of every call after the first
    std::vector<int32_t> reasons;
    bool* destroyed = nullptr;
};

int32_t Renew(vaultix_client* client, void* arg, int32_t reason) {
    auto* storage = static_cast<Storage*>(arg);
    storage->reasons.push_back(reason);
    EXPECT_NE(qelt_thread_tls()->current_coroutine, nullptr) << "callbacks run inside the runtime";
    if (storage->reasons.size() > 1 && storage->answer_after_first != 0) return storage->answer_after_first;
    if (storage->load == nullptr) return 0;
    const Credentials& c = *storage->load;
    return vaultix_client_load_auth_from_der_blobs(client, c.cert.data(),
                                                   static_cast<uint32_t>(c.cert.size()), c.key.data(),
                                                   static_cast<uint32_t>(c.key.size()), VAULTIX_KEY_RSA);
}
void Destroy(void* arg) {
    auto* storage = static_cast<Storage*>(arg);
    if (storage->destroyed != nullptr) *storage->destroyed = true;
    delete storage;
}

// The calling thread inside the runtime for the scope.
struct Inside {
    bool entered = qelt_thread_tls()->current_coroutine == nullptr;
    Inside() {
        if (entered) qelt_move_to_coroutine(&g_process);
    }
    ~Inside() {
        if (entered) qelt_move_from_coroutine();
    }
};

// A client of the testbed's storage server; the storage is owned by the client.
struct Client {
    vaultix_client* handle = nullptr;
    Storage* storage = nullptr;
    explicit Client(Storage* s = new Storage, const char* host = "storage.kestrin.example:443") : storage(s) {
        Inside inside;
        handle = vaultix_client_alloc();
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(vaultix_client_set_host(handle, host), 0);
        EXPECT_EQ(vaultix_client_set_ident(handle, "Kestrin Backup", 15, 0, 31346), 0);
        EXPECT_EQ(vaultix_client_set_renew_auth_fn(handle, Renew, Destroy, storage,
                                                   qelt_process_renew_ctx(vaultix_get_proc(handle))),
                  0);
    }
    ~Client() {
        Inside inside;
        vaultix_client_put(handle);
    }

    // What opening the account's home folder ("/") gave: its result, the error's message (empty
    // without one), and whether a folder was handed out (it is let go at once).
    struct HomeOpened {
        int32_t result = 0;
        std::string message;
        bool opened = false;
    };
    HomeOpened OpenHome() {
        Inside inside;
        vs_dir* home = nullptr;
        vs_error error{};
        vs_error_init(&error);
        HomeOpened done;
        done.result = vs_io_open_vaultix_dir_cl(handle, "/", &home, &error);
        done.message = error.message != nullptr ? error.message : "";
        vs_error_fini(&error);
        done.opened = home != nullptr;
        if (home != nullptr) vs_io_dir_put(home);
        return done;
    }
};

// A directory record released at the end of the scope, with the error of the last call.
struct Root {
    vs_dir* dir = nullptr;
    vs_error error{};
    explicit Root(vaultix_client* client, const char* path = "/") {
        Inside inside;
        vs_error_init(&error);
        EXPECT_EQ(vs_io_open_vaultix_dir_cl(client, path, &dir, &error), 0)
            << (error.message ? error.message : "");
        vs_error_fini(&error);
    }
    ~Root() {
        Inside inside;
        vs_error_fini(&error);
        vs_io_dir_put(dir);
    }
    void Reset() {
        vs_error_fini(&error);
        vs_error_init(&error);
    }
};

// A file of the directory opened for reading and writing, made when missing; null (with a
// failure) when that fails.
vs_file* OpenForWriting(Root& root, const char* name) {
    vs_file* file = nullptr;
    EXPECT_EQ(root.dir->ops.open_file(root.dir, name, VS_O_RDWR | VS_O_CREAT, &file, &root.error), 0) << name;
    return file;
}

// The request log's records from a position on.
size_t LogMark() {
    std::ifstream in(Env("KESTRIN_TESTBED_REQUEST_LOG"));
    return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}
std::vector<Json::Value> Requests(size_t since, const std::string& service, size_t until = SIZE_MAX) {
    std::ifstream in(Env("KESTRIN_TESTBED_REQUEST_LOG"));
    std::vector<Json::Value> out;
    std::string line;
    for (size_t i = 0; i < until && std::getline(in, line); ++i) {
        if (i < since) continue;
        Json::Value v;
        std::istringstream s(line);
        if (Json::parseFromStream(Json::CharReaderBuilder(), s, &v, nullptr) &&
            v["service"].asString() == service) {
            out.push_back(v);
        }
    }
    return out;
}

// The server logs a request after answering it. A fence request (an operation notification with
// an id of its own) on the client's connection is logged after every earlier request of that
// connection: FenceLine answers the log line after it, Fenced the storage records from mark up to
// the fence.
size_t FenceLine(vaultix_client* client) {
    static int32_t next_fence = 900000;
    const std::string query = "op=" + std::to_string(++next_fence);
    {
        Inside inside;
        vaultix_client_operation_begin(client, next_fence);
    }
    for (int i = 0; i < 1000; ++i) {
        std::ifstream in(Env("KESTRIN_TESTBED_REQUEST_LOG"));
        std::string line;
        for (size_t n = 0; std::getline(in, line); ++n) {
            if (line.find("\"" + query + "\"") != std::string::npos) return n;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "the fence request was not logged";
    return 0;
}
std::vector<Json::Value> Fenced(vaultix_client* client, size_t mark) {
    return Requests(mark, "storage", FenceLine(client));
}
// The log position after every request made so far on the client's connection.
size_t Settled(vaultix_client* client) { return FenceLine(client) + 1; }

// A read request's offset and length, as the server logged them.
struct ReadRange {
    uint64_t Offset = 0;
    uint64_t Length = 0;
    bool operator==(const ReadRange&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ReadRange& r) { return out << r.Length << "@" << r.Offset; }

// The ranges of the read requests among `records`, in order.
std::vector<ReadRange> ReadRanges(const std::vector<Json::Value>& records) {
    std::vector<ReadRange> ranges;
    for (const Json::Value& r : records) {
        if (r["path"].asString() != "/vxs/1/read") continue;
        ReadRange range;
        std::istringstream query(r["query"].asString());
        for (std::string pair; std::getline(query, pair, '&');) {
            if (pair.rfind("off=", 0) == 0) range.Offset = std::stoull(pair.substr(4));
            if (pair.rfind("len=", 0) == 0) range.Length = std::stoull(pair.substr(4));
        }
        ranges.push_back(range);
    }
    return ranges;
}

// Whether `ranges` follow one another from `offset` to `end` without a gap or an overlap.
bool Contiguous(const std::vector<ReadRange>& ranges, uint64_t offset, uint64_t end) {
    for (const ReadRange& r : ranges) {
        if (r.Offset != offset || r.Length == 0) return false;
        offset += r.Length;
    }
    return offset == end;
}

// Whether `ranges` read from `offset` to `end` where answers may be short: each request starts
// after the one before and no later than its end, and the last one ends at `end`.
bool Covers(const std::vector<ReadRange>& ranges, uint64_t offset, uint64_t end) {
    if (ranges.empty() || ranges.front().Offset != offset) return false;
    for (size_t i = 1; i < ranges.size(); ++i) {
        const ReadRange& before = ranges[i - 1];
        if (ranges[i].Offset <= before.Offset || ranges[i].Offset > before.Offset + before.Length)
            return false;
    }
    return ranges.back().Offset + ranges.back().Length == end;
}

// Waits (bounded) until the service has logged at least count records after mark.
std::vector<Json::Value> AtLeast(size_t mark, const std::string& service, size_t count) {
    for (int i = 0; i < 1000; ++i) {
        auto records = Requests(mark, service);
        if (records.size() >= count) return records;
        usleep(10000);
    }
    return Requests(mark, service);
}

// Waits (bounded) until the server has logged `count` storage requests after mark. A request the
// client gave up at a time-out is answered, and logged, only after the server's delay: a test that
// abandons one waits for it, so that its record does not fall among the next test's.
void AwaitLogged(size_t mark, size_t count) { EXPECT_GE(AtLeast(mark, "storage", count).size(), count); }

class StorageE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Account().cert.empty()) << "run inside testbed/run";
        Testbed("reset");
    }
};

TEST_F(StorageE2E, CredentialsAreAskedWithReason8BeforeTheFirstRequestOnly) {
    Client c;
    const size_t mark = LogMark();
    {
        Inside inside;
        vaultix_space_usage usage{};
        ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        EXPECT_EQ(usage.quota, 2ull << 30);
    }
    EXPECT_EQ(c.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL});
    // One kept-alive connection carried both requests.
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.connects, 1u);
    EXPECT_EQ(stats.requests, 2u);
    unsigned char info[512];
    EXPECT_GT(vaultix_client_get_tcp_info(c.handle, info, sizeof info), 0);
    const auto requests = Fenced(c.handle, mark);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["status"].asInt(), 200);
        EXPECT_EQ(r["headers"]["X-VXS-Proto"].asString(), "1");
        EXPECT_EQ(r["headers"]["X-VXS-Ident"].asString(), "Kestrin Backup/15.0.31346");
    }
    EXPECT_EQ(vaultix_client_get_stats(c.handle, &stats, 87), -QELT_EINVAL);
}

TEST_F(StorageE2E, WithoutACertificateTheServerAsksAgainAndTheRenewalCodeIsAnswered) {
    // The callback loads nothing: the server answers 401, the client asks again with reason 8 and
    // the second answer (a failure) becomes the operation's result.
    auto* storage = new Storage;
    storage->load = nullptr;
    storage->answer_after_first = -38;
    Client c(storage);
    Inside inside;
    vaultix_space_usage usage{1, 2, 3};
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -38);
    EXPECT_EQ(usage.quota, 1u); // untouched
    EXPECT_EQ(storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_INITIAL}));
    // A callback that keeps answering 0 without a certificate: the server's code is the result.
    storage->answer_after_first = 0;
    storage->reasons.clear();
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EAUTH);
}

TEST_F(StorageE2E, AConnectionMadeWithoutTheCertificateIsNotUsedAgain) {
    // The first renewal loads nothing (the server answers 401), the second the account's
    // certificate: later requests go over the new connection only.
    struct Late {
        static int32_t Renew(vaultix_client* client, void* arg, int32_t reason) {
            auto* storage = static_cast<Storage*>(arg);
            if (storage->reasons.empty()) {
                storage->reasons.push_back(reason);
                return 0;
            }
            return ::Renew(client, arg, reason);
        }
    };
    Client c;
    Inside inside;
    ASSERT_EQ(
        vaultix_client_set_renew_auth_fn(c.handle, Late::Renew, Destroy, c.storage = new Storage, nullptr),
        0);
    vaultix_space_usage usage{};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0) << i;
    EXPECT_EQ(c.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_INITIAL}));
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(stats.retries, 1u);
}

// The server's alert refusing our certificate is a refusal (reason 403), named in the message.
TEST_F(StorageE2E, ACertificateTheServerRefusesIsReportedWithReason403AndTheAlert) {
    const TestSupport::TempFolder dir("storage-e2e-");
    ASSERT_FALSE(dir.Path().empty());
    const std::string subject = "'/CN=1#user@kestrin.example::0'";
    const std::string ca = Env("KESTRIN_TESTBED_CA");
    const std::string ca_key = ca.substr(0, ca.rfind('/') + 1) + "ca.key";
    const struct {
        const char* name;
        const char* file;
        std::string make; // writes <pem>: the certificate, then its key
        const char* alert;
    } cases[] = {
        {"another issuer", "foreign",
         "openssl req -x509 -newkey rsa:2048 -nodes -subj " + subject +
             " -days 1 -keyout {pem} -out {pem}.crt",
         "alert unknown CA"},
        // Of the service's own CA, but no longer valid.
        {"expired", "expired",
         "openssl req -new -newkey rsa:2048 -nodes -subj " + subject +
             " -keyout {pem} -out {pem}.csr && "
             "openssl x509 -req -in {pem}.csr -CA " +
             ca + " -CAkey " + ca_key + " -set_serial 7 -days -1 -out {pem}.crt",
         "alert certificate expired"},
    };
    // TLS 1.3: the alert comes after the client's Finished; TLS 1.2: inside the handshake.
    for (const char* tls_max : {"", "1.2"})
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", TLS at most " + (tls_max[0] != '\0' ? tls_max : "1.3"));
            Testbed(std::string("set storage.tls_max=") + tls_max);
            const std::string pem =
                dir.File(std::string(k.file) + (tls_max[0] != '\0' ? "-12" : "") + ".pem");
            std::string command = k.make + " 2>/dev/null && cat {pem}.crt >> {pem}";
            for (size_t at; (at = command.find("{pem}")) != std::string::npos;) command.replace(at, 5, pem);
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            static Credentials refused;
            refused = LoadPem(pem);
            ASSERT_FALSE(refused.key.empty());
            auto* storage = new Storage;
            storage->load = &refused;
            storage->answer_after_first = -400; // the renewal cannot mend it
            Client c(storage);
            Inside inside;
            const auto [result, message, opened] = c.OpenHome();
            EXPECT_EQ(result, -400);
            EXPECT_FALSE(opened);
            EXPECT_NE(
                message.find("the server refused the client certificate (" + std::string(k.alert) + ")"),
                std::string::npos)
                << message;
            EXPECT_EQ(storage->reasons,
                      (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_FORBIDDEN}));
        }
    Testbed("set storage.tls_max=");
}

// The server certificate the client's connection refused, as the client tells it (the call's
// answer, and the record it filled).
struct Refused {
    int32_t answer = 0;
    vaultix_unverified_peer peer{};
};
Refused RefusedCertificate(vaultix_client* client) {
    Refused refused;
    std::memset(&refused.peer, 0x55, sizeof refused.peer); // filled either way
    refused.answer = vaultix_client_get_unverified_peer(client, &refused.peer, sizeof refused.peer);
    return refused;
}

constexpr const char* kTestbedCa = "CN=Kestrin Testbed Root CA,O=Kestrin Testbed";
// The subject of the certificate that the testbed's services share (it names every host).
constexpr const char* kServerSubject = "CN=api.kestrin.example,O=Kestrin Testbed";

TEST_F(StorageE2E, TheServerIsVerifiedAgainstTheSystemStoreAndByName) {
    // A name that reaches the storage server but is not on its certificate (this testbed's
    // /etc/hosts is its own).
    {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "127.0.0.13 unnamed.kestrin.test\n";
    }
    {
        Client c(new Storage, "unnamed.kestrin.test:443");
        Inside inside;
        // Nothing refused before the first connection.
        const Refused before = RefusedCertificate(c.handle);
        EXPECT_EQ(before.answer, 0);
        EXPECT_EQ(before.peer.host_port[0], '\0');
        EXPECT_EQ(before.peer.verify_result, 0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EIO);
        EXPECT_EQ(c.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL}); // nothing to renew
        // The chain verified; the name did not: libcurl's refusal, named with the certificate.
        const Refused refused = RefusedCertificate(c.handle);
        EXPECT_EQ(refused.answer, 1);
        EXPECT_STREQ(refused.peer.host_port, "unnamed.kestrin.test:443");
        EXPECT_EQ(refused.peer.verify_result, -1);
        EXPECT_EQ(refused.peer.through_proxy, 0);
        EXPECT_STREQ(refused.peer.subject, kServerSubject);
        EXPECT_STREQ(refused.peer.issuer, kTestbedCa);
        EXPECT_NE(std::string(refused.peer.result).find("unnamed.kestrin.test"), std::string::npos)
            << refused.peer.result;
        // A record too small, or none, is refused and filled nothing.
        vaultix_unverified_peer small{};
        EXPECT_EQ(vaultix_client_get_unverified_peer(c.handle, &small, sizeof small - 1), -QELT_EINVAL);
        EXPECT_EQ(small.host_port[0], '\0');
        EXPECT_EQ(vaultix_client_get_unverified_peer(c.handle, nullptr, sizeof small), -QELT_EINVAL);
        EXPECT_EQ(vaultix_client_get_unverified_peer(nullptr, &small, sizeof small), -QELT_EINVAL);
        // A later request that fails otherwise (a server that refuses the connection): the refusal
        // explains none of it and is forgotten, so that it cannot head that failure.
        ASSERT_EQ(vaultix_client_set_host(c.handle, "closed.kestrin.example:443"), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT);
        EXPECT_EQ(RefusedCertificate(c.handle).answer, 0);
        // Refused again, then the host changed to the certificate's name: a new connection
        // verifies it and serves the request, and the refusal is forgotten.
        ASSERT_EQ(vaultix_client_set_host(c.handle, "unnamed.kestrin.test:443"), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EIO);
        EXPECT_EQ(RefusedCertificate(c.handle).answer, 1);
        ASSERT_EQ(vaultix_client_set_host(c.handle, "storage.kestrin.example:443"), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        EXPECT_EQ(RefusedCertificate(c.handle).answer, 0);
        // A refusal, then a request that ends before anything is sent (canceled): its failure is
        // no refusal, and the earlier one's record does not explain it.
        ASSERT_EQ(vaultix_client_set_host(c.handle, "unnamed.kestrin.test:443"), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EIO);
        EXPECT_EQ(RefusedCertificate(c.handle).answer, 1);
        const int cancel = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); // readable at once
        ASSERT_GE(cancel, 0);
        int32_t rc = 0;
        std::thread request([&] {
            Inside inside;
            qelt_co_ctx_set_cancel_fd(cancel);
            vaultix_space_usage canceled{};
            rc = vaultix_get_space_usage(c.handle, &canceled);
        });
        request.join();
        close(cancel);
        EXPECT_EQ(rc, -QELT_ECANCELED);
        EXPECT_EQ(RefusedCertificate(c.handle).answer, 0);
    }
    // Through a proxy that opens the tunnel with a 2xx other than 200: the certificate came
    // through the proxy's tunnel.
    Testbed("set proxy.tunnel_status=204");
    {
        Client c(new Storage, "unnamed.kestrin.test:443");
        Inside inside;
        ASSERT_EQ(vaultix_client_set_http_proxy(c.handle, "proxy.kestrin.example:3128", nullptr), 0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EIO);
        const Refused refused = RefusedCertificate(c.handle);
        EXPECT_EQ(refused.answer, 1);
        EXPECT_STREQ(refused.peer.host_port, "unnamed.kestrin.test:443");
        EXPECT_EQ(refused.peer.through_proxy, 1);
    }
    Testbed("set proxy.tunnel_status=200");
    // A system store without the service's CA.
    const TestSupport::TempFolder dir("storage-e2e-");
    ASSERT_FALSE(dir.Path().empty());
    const std::string saved_file = Env("SSL_CERT_FILE"), saved_dir = Env("SSL_CERT_DIR");
    const std::string empty = dir.File("empty.pem");
    std::ofstream(empty).close();
    setenv("SSL_CERT_FILE", empty.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.Path().c_str(), 1);
    {
        Client c;
        Inside inside;
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_EIO);
        // OpenSSL's verdict on the chain (the server sends the CA along), with the certificate's
        // names.
        const Refused refused = RefusedCertificate(c.handle);
        EXPECT_EQ(refused.answer, 1);
        EXPECT_STREQ(refused.peer.host_port, "storage.kestrin.example:443");
        EXPECT_EQ(refused.peer.verify_result, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
        EXPECT_STREQ(refused.peer.result, "self-signed certificate in certificate chain");
        EXPECT_STREQ(refused.peer.issuer, kTestbedCa);
        EXPECT_STREQ(refused.peer.subject, kServerSubject);
    }
    setenv("SSL_CERT_FILE", saved_file.c_str(), 1);
    setenv("SSL_CERT_DIR", saved_dir.c_str(), 1);
    const std::string log = [] {
        qelt_process_run(
            &g_process, [](void*) {}, nullptr); // what was logged has been handed over
        std::lock_guard<std::mutex> lock(g_log_mu);
        return g_log;
    }();
    EXPECT_NE(log.find("the server's certificate was not accepted"), std::string::npos);
}

TEST_F(StorageE2E, AListingLongerThanOnePageIsReadCompletely) {
    Client c;
    Root root(c.handle);
    Inside inside;
    ASSERT_EQ(root.dir->ops.mkdir(root.dir, "big", &root.error), 0);
    const int count = 1001; // one more than a page
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "big/d%04d", i);
        ASSERT_EQ(root.dir->ops.mkdir(root.dir, name, &root.error), 0) << name;
    }
    vs_dir* big = nullptr;
    ASSERT_EQ(root.dir->ops.open_dir(root.dir, "big", &big, &root.error), 0);
    EXPECT_STREQ(big->path, "/big");
    const size_t mark = Settled(c.handle);
    vs_find* find = nullptr;
    std::vector<std::string> names;
    int32_t rc = big->ops.find_first(big, 1, &find, &root.error);
    while (rc > 0) {
        names.emplace_back(find->name);
        EXPECT_EQ(find->stat.mode & 0xF000, 0x4000u);
        rc = big->ops.find_next(big, find, &root.error);
    }
    EXPECT_EQ(rc, 0);
    big->ops.find_close(big, find);
    ASSERT_EQ(names.size(), static_cast<size_t>(count));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_EQ(Fenced(c.handle, mark).size(), 2u); // two pages
    // An empty directory: no entry, and the handle still goes to find_close.
    ASSERT_EQ(root.dir->ops.mkdir(root.dir, "empty", &root.error), 0);
    vs_dir* empty = nullptr;
    ASSERT_EQ(root.dir->ops.open_dir(root.dir, "/empty", &empty, &root.error), 0);
    EXPECT_EQ(empty->ops.find_first(empty, 1, &find, &root.error), 0);
    empty->ops.find_close(empty, find);
    vs_io_dir_put(empty);
    vs_io_dir_put(big);
}

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, n - i));
    }
    return bytes;
}

TEST_F(StorageE2E, SixteenMebibytesWrittenAndReadBackUnchanged) {
    Client c;
    Root root(c.handle, "/1");
    Inside inside;
    vs_file* file = nullptr;
    ASSERT_EQ(root.dir->ops.open_file(root.dir, "big.bin", VS_O_RDWR | VS_O_CREAT, &file, &root.error), 0);
    EXPECT_STREQ(file->path, "/1/big.bin");
    const auto data = RandomBytes(16u << 20);
    size_t mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), static_cast<uint32_t>(data.size()), 0, &root.error),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(Fenced(c.handle, mark).size(), 1u); // at the bound: one request
    std::vector<uint8_t> back(data.size() + 10, 0xEE);
    mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pread(file, back.data(), static_cast<uint32_t>(back.size()), 0, &root.error),
              static_cast<int32_t>(data.size()));
    // On the wire in pieces one after the other: the first small (nothing is known of the link's
    // rate yet), then sized to the link, up to the bound; past it the rest, whose answer is short.
    const auto reads = ReadRanges(Fenced(c.handle, mark));
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads.front(), (ReadRange{0, 64u << 10}));
    EXPECT_EQ(reads.back(), (ReadRange{16u << 20, 10}));
    EXPECT_TRUE(Contiguous(reads, 0, (16u << 20) + 10)) << ::testing::PrintToString(reads);
    for (const ReadRange& r : reads) EXPECT_LE(r.Length, 16u << 20);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[data.size()], 0xEE);
    // Written again from offset 1: still one request.
    mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), (16u << 20) + 0, 1, &root.error), 16 << 20);
    EXPECT_EQ(Fenced(c.handle, mark).size(), 1u);
    vs_stat st{};
    ASSERT_EQ(file->ops.stat(file, &st, &root.error), 0);
    EXPECT_EQ(st.size, (16 << 20) + 1);
    uint8_t byte;
    EXPECT_EQ(file->ops.pread(file, &byte, 1, st.size, &root.error), 0); // at the end
    ASSERT_EQ(file->ops.sync(file, 0, &root.error), 0);
    ASSERT_EQ(file->ops.trunc(file, 10, &root.error), 0);
    const vs_range hole{2, 3};
    ASSERT_EQ(file->ops.punch_holes(file, 1, &hole, &root.error), 0);
    uint8_t head[10];
    ASSERT_EQ(file->ops.pread(file, head, 10, 0, &root.error), 10);
    EXPECT_EQ(head[0], data[0]); // the second write started at 1
    EXPECT_EQ(head[1], data[0]);
    EXPECT_EQ(head[2] | head[3] | head[4], 0);
    EXPECT_EQ(head[5], data[4]);
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

// On a link with latency (each request answered 50 ms late) a read's pieces grow with what the link
// moves: from the first of 64 KiB to what the link carries in 2 s (up to the protocol's 16 MiB)
// within a few requests, and a later read starts at the rate the client knows. Pieces that stayed
// at 64 KiB would make each 64 KiB a round trip: 320 requests for this file.
TEST_F(StorageE2E, ReadPiecesGrowWithTheLink) {
    Client c;
    Root root(c.handle, "/1");
    Inside inside;
    vs_file* file = OpenForWriting(root, "grow.bin");
    ASSERT_NE(file, nullptr);
    const auto data = RandomBytes(20u << 20);
    const auto size = static_cast<int32_t>(data.size());
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), static_cast<uint32_t>(size), 0, &root.error), size);
    Testbed("set delay.storage=0.05");
    std::vector<uint8_t> back(data.size());
    size_t mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pread(file, back.data(), static_cast<uint32_t>(size), 0, &root.error), size);
    auto reads = ReadRanges(Fenced(c.handle, mark));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    ASSERT_GE(reads.size(), 2u);
    EXPECT_TRUE(Contiguous(reads, 0, data.size())) << ::testing::PrintToString(reads);
    EXPECT_EQ(reads.front().Length, 64u << 10);
    // 64 KiB in 50 ms and more: the next piece at most 2.5 MiB, then what that one's rate gives.
    EXPECT_GT(reads[1].Length, 256u << 10) << ::testing::PrintToString(reads);
    EXPECT_LE(reads.size(), 6u) << ::testing::PrintToString(reads);
    // No piece but the last (what was left) falls back to the first's size: a rate measured on a
    // busy machine may give a piece somewhat smaller than the one before, never the start again.
    for (size_t i = 1; i + 1 < reads.size(); ++i)
        EXPECT_GT(reads[i].Length, 256u << 10) << ::testing::PrintToString(reads);
    // A later read from elsewhere in the file starts at the rate known: one request of 16 MiB on a
    // link that moves 8 MB/s, a few on a slower one.
    std::fill(back.begin(), back.end(), 0);
    mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pread(file, back.data(), 16u << 20, 4u << 20, &root.error), 16 << 20);
    reads = ReadRanges(Fenced(c.handle, mark));
    ASSERT_FALSE(reads.empty());
    EXPECT_TRUE(Contiguous(reads, 4u << 20, 20u << 20)) << ::testing::PrintToString(reads);
    EXPECT_GT(reads.front().Length, 256u << 10) << ::testing::PrintToString(reads);
    EXPECT_LE(reads.size(), 3u) << ::testing::PrintToString(reads);
    EXPECT_TRUE(std::equal(data.begin() + (4 << 20), data.end(), back.begin()));
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

TEST_F(StorageE2E, AWriteOfMoreThanSixteenMebibytesIsSplit) {
    Client c;
    Root root(c.handle, "/1");
    Inside inside;
    vs_file* file = nullptr;
    ASSERT_EQ(root.dir->ops.open_file(root.dir, "split.bin", VS_O_RDWR | VS_O_CREAT, &file, &root.error), 0);
    const auto data = RandomBytes((16u << 20) + 1);
    const size_t mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), static_cast<uint32_t>(data.size()), 0, &root.error),
              static_cast<int32_t>(data.size()));
    EXPECT_EQ(Fenced(c.handle, mark).size(), 2u);
    uint8_t last = 0;
    ASSERT_EQ(file->ops.pread(file, &last, 1, 16 << 20, &root.error), 1);
    EXPECT_EQ(last, data.back());
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

TEST_F(StorageE2E, LocksConflictBetweenTwoClients) {
    Client a, b;
    Root ra(a.handle, "/1"), rb(b.handle, "/1");
    Inside inside;
    vs_file *fa = nullptr, *fb = nullptr;
    ASSERT_EQ(ra.dir->ops.open_file(ra.dir, "locked.dat", VS_O_RDWR | VS_O_CREAT, &fa, &ra.error), 0);
    ASSERT_EQ(rb.dir->ops.open_file(rb.dir, "locked.dat", VS_O_RDWR, &fb, &rb.error), 0);
    ASSERT_EQ(fa->ops.lock(fa, VS_LOCK_EXCLUSIVE, &ra.error), 0);
    EXPECT_EQ(fb->ops.lock(fb, VS_LOCK_SHARED, &rb.error), -QELT_ELOCKED);
    EXPECT_EQ(rb.error.code, -QELT_ELOCKED);
    EXPECT_EQ(rb.error.type, VS_ERROR_RUNTIME);
    EXPECT_STREQ(rb.error.path, "/1/locked.dat");
    EXPECT_NE(rb.error.message, nullptr);
    EXPECT_TRUE(vs_error_is_io(-QELT_ELOCKED, &rb.error));
    rb.Reset();
    EXPECT_EQ(rb.dir->ops.unlink_file(rb.dir, "locked.dat", &rb.error), -QELT_ELOCKED);
    rb.Reset();
    ASSERT_EQ(fa->ops.lock(fa, VS_LOCK_RELEASE, &ra.error), 0);
    EXPECT_EQ(fb->ops.lock(fb, VS_LOCK_EXCLUSIVE, &rb.error), 0);
    EXPECT_EQ(fa->ops.close(fa, &ra.error), 0);
    EXPECT_EQ(fb->ops.close(fb, &rb.error), 0);
    // The closed handle released its lock: the file can go.
    EXPECT_EQ(rb.dir->ops.unlink_file(rb.dir, "locked.dat", &rb.error), 0);
}

TEST_F(StorageE2E, EntriesAreMadeRenamedAndRemoved) {
    Client c;
    Root root(c.handle, "/1");
    Inside inside;
    auto write_file = [&](const char* name, const char* text) {
        vs_file* file = nullptr;
        ASSERT_EQ(root.dir->ops.open_file(root.dir, name, VS_O_RDWR | VS_O_CREAT, &file, &root.error), 0)
            << name;
        ASSERT_EQ(file->ops.pwrite(file, 0, text, static_cast<uint32_t>(std::strlen(text)), 0, &root.error),
                  static_cast<int32_t>(std::strlen(text)));
        ASSERT_EQ(file->ops.close(file, &root.error), 0);
    };
    write_file("a.txt", "first");
    write_file("b.txt", "second!");
    ASSERT_EQ(root.dir->ops.mkdir(root.dir, "sub", &root.error), 0);
    EXPECT_EQ(root.dir->ops.mkdir(root.dir, "sub", &root.error), -QELT_EEXIST);
    root.Reset();
    // A rename replaces a file; a failed one names both entries.
    ASSERT_EQ(root.dir->ops.rename(root.dir, "a.txt", "b.txt", &root.error), 0);
    vs_stat st{};
    ASSERT_EQ(root.dir->ops.stat(root.dir, "b.txt", 0, &st, &root.error), 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(root.dir->ops.rename(root.dir, "missing", "/1/sub/x", &root.error), -QELT_ENOENT);
    EXPECT_STREQ(root.error.path, "'/1/missing' -> '/1/sub/x'");
    root.Reset();
    ASSERT_EQ(root.dir->ops.rename(root.dir, "b.txt", "sub/b.txt", &root.error), 0);
    EXPECT_EQ(root.dir->ops.rmdir(root.dir, "sub", 0, &root.error), -QELT_ENOTEMPTY);
    root.Reset();
    EXPECT_EQ(root.dir->ops.unlink_file(root.dir, "sub", &root.error), -QELT_EINVAL); // a directory
    root.Reset();
    vs_dir* sub = nullptr;
    EXPECT_EQ(root.dir->ops.open_dir(root.dir, "sub/b.txt", &sub, &root.error), -QELT_EINVAL); // a file
    EXPECT_EQ(sub, nullptr);
    root.Reset();
    ASSERT_EQ(root.dir->ops.unlink_file(root.dir, "/1/sub/b.txt", &root.error), 0);
    ASSERT_EQ(root.dir->ops.rmdir(root.dir, "sub", 0, &root.error), 0);
    EXPECT_EQ(root.dir->ops.stat(root.dir, "sub", 0, &st, &root.error), -QELT_ENOENT);
    // Opening for reading: writes are refused and change nothing.
    root.Reset();
    write_file("ro.txt", "keep");
    vs_file* file = nullptr;
    ASSERT_EQ(root.dir->ops.open_file(root.dir, "ro.txt", VS_O_RDONLY, &file, &root.error), 0);
    EXPECT_EQ(file->ops.pwrite(file, 0, "xx", 2, 0, &root.error), -QELT_EROFS);
    root.Reset();
    EXPECT_EQ(file->ops.trunc(file, 0, &root.error), -QELT_EROFS);
    root.Reset();
    char text[8] = {0};
    EXPECT_EQ(file->ops.pread(file, text, sizeof text, 0, &root.error), 4);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
    // Unknown open flags are refused.
    EXPECT_EQ(root.dir->ops.open_file(root.dir, "ro.txt", 0x4, &file, &root.error), -QELT_EINVAL);
}

TEST_F(StorageE2E, PathsThatLeaveTheirFolderAreRefusedAndChangeNothing) {
    Client c;
    Root root(c.handle, "/1");
    Inside inside;
    EXPECT_EQ(root.dir->ops.mkdir(root.dir, "../escaped", &root.error), -QELT_EINVAL);
    EXPECT_STREQ(root.error.path, "/1/../escaped");
    root.Reset();
    vs_file* file = nullptr;
    EXPECT_EQ(root.dir->ops.open_file(root.dir, "/../x", VS_O_RDWR | VS_O_CREAT, &file, &root.error),
              -QELT_EINVAL);
    EXPECT_EQ(file, nullptr);
    root.Reset();
    vs_stat st{};
    EXPECT_EQ(root.dir->ops.stat(root.dir, "/escaped", 0, &st, &root.error), -QELT_ENOENT);
    root.Reset();
    EXPECT_EQ(root.dir->ops.stat(root.dir, "/x", 0, &st, &root.error), -QELT_ENOENT);
    // A name with a character that must be escaped stays one name.
    root.Reset();
    ASSERT_EQ(root.dir->ops.mkdir(root.dir, "a&b=c?d #e", &root.error), 0);
    ASSERT_EQ(root.dir->ops.stat(root.dir, "/1/a&b=c?d #e", 0, &st, &root.error), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000u);
}

TEST_F(StorageE2E, SpaceUsageKeepsValuesNearTwoToTheSixtyFour) {
    Testbed("set storage.quota=unlimited storage.used=18446744073709551614");
    Client c;
    Inside inside;
    vaultix_space_usage usage{};
    ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    EXPECT_EQ(usage.quota, UINT64_MAX);
    EXPECT_EQ(usage.used, UINT64_MAX - 1);
    EXPECT_EQ(usage.reserved, 0u);
    Testbed("set storage.quota=18446744073709551615 storage.used=9007199254740993"); // 2^53 + 1
    ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    EXPECT_EQ(usage.used, 9007199254740993ull);
}

TEST_F(StorageE2E, ThroughTheProxyWithCredentials) {
    Testbed("scenario proxy-auth");
    const size_t mark = LogMark();
    {
        Client c;
        Inside inside;
        const vaultix_proxy_auth auth{"proxyuser", "proxypass"};
        ASSERT_EQ(vaultix_client_set_http_proxy(c.handle, "proxy.kestrin.example:3128", &auth), 0);
        vaultix_space_usage usage{};
        ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    }
    // The proxy logs a tunnel when it closes: one tunnel carried both requests.
    const auto tunnels = AtLeast(mark, "proxy", 1);
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]["target"].asString(), "storage.kestrin.example:443");
    EXPECT_TRUE(tunnels[0]["proxy_auth"]["valid"].asBool());
    EXPECT_EQ(AtLeast(mark, "storage", 2).size(), 2u);
    // Wrong credentials: the proxy refuses, and that is no connection failure to retry.
    Client d;
    Inside inside;
    const vaultix_proxy_auth wrong{"proxyuser", "wrong-proxy-secret"};
    ASSERT_EQ(vaultix_client_set_http_proxy(d.handle, "proxy.kestrin.example:3128", &wrong), 0);
    vaultix_space_usage usage{};
    EXPECT_EQ(vaultix_get_space_usage(d.handle, &usage), -QELT_EACCES);
    EXPECT_EQ(d.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL});
    // A server the proxy cannot reach: asked for the address again, then a connection failure.
    Client e(new Storage, "closed.kestrin.example:443");
    const vaultix_proxy_auth good{"proxyuser", "proxypass"};
    ASSERT_EQ(vaultix_client_set_http_proxy(e.handle, "proxy.kestrin.example:3128", &good), 0);
    EXPECT_EQ(vaultix_get_space_usage(e.handle, &usage), -QELT_ECONNECT);
    EXPECT_EQ(e.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_CONNECT}));
}

// A proxy that answers CONNECT with "200 OK" and a page of its own in place of the tunnel: the way's
// failure names the page and its type, whatever the case the proxy writes its header names in.
TEST_F(StorageE2E, AProxysPageInPlaceOfTheTunnelIsNamedWhateverTheCaseOfItsHeaders) {
    for (const char* headerCase : {"", "lower", "upper"}) {
        SCOPED_TRACE(headerCase);
        Testbed("scenario portal-200");
        Testbed(std::string("set proxy.page_header_case=") + headerCase);
        Client c;
        Inside inside;
        ASSERT_EQ(vaultix_client_set_http_proxy(c.handle, "proxy.kestrin.example:3128", nullptr), 0);
        vaultix_space_usage usage{};
        EXPECT_LT(vaultix_get_space_usage(c.handle, &usage), 0);
        vaultix_way_failure way{};
        EXPECT_EQ(vaultix_client_get_way_failure(c.handle, &way, sizeof way), 1);
        EXPECT_EQ(way.kind, VAULTIX_WAY_PAGE);
        EXPECT_EQ(way.proxy_status, 200);
        EXPECT_STREQ(way.status_line, "HTTP/1.1 200 OK");
        EXPECT_STREQ(way.content_type, "text/html; charset=utf-8");
    }
    Testbed("set proxy.page_header_case=");
    Testbed("set proxy.portal=");
}

TEST_F(StorageE2E, ProxyPasswordsReachTheProxyAsTheyAreWritten) {
    // libcurl decodes "%XX" in the credentials it is given: every byte of these must arrive as it
    // is, a "%" followed by a hex pair too.
    for (const char* password : {"pa%41ss", "p@ss", "pa ss", "p\xc3\xb6ss", "pa:ss", "100%", "a+b"}) {
        SCOPED_TRACE(password);
        Testbed(std::string("set 'proxy.auth=proxyuser:") + password + "'");
        const size_t mark = LogMark();
        {
            Client c;
            Inside inside;
            const vaultix_proxy_auth auth{"proxyuser", password};
            ASSERT_EQ(vaultix_client_set_http_proxy(c.handle, "proxy.kestrin.example:3128", &auth), 0);
            vaultix_space_usage usage{};
            EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        }
        const auto tunnels = AtLeast(mark, "proxy", 1);
        ASSERT_EQ(tunnels.size(), 1u);
        EXPECT_TRUE(tunnels[0]["proxy_auth"]["valid"].asBool());
    }
    Testbed("set proxy.auth=");
}

TEST_F(StorageE2E, ATimeOutGivesItsCode) {
    Testbed("set delay.storage=3");
    const size_t mark = LogMark();
    Client c;
    {
        Inside inside;
        vaultix_space_usage usage{};
        qelt_co_ctx_set_timeout_(500, "test");
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ETIMEDOUT);
    }
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.timeouts, 1u);
    AwaitLogged(mark, 1);
}

TEST_F(StorageE2E, UnreachableServersAskForTheAddressOnceThenFail) {
    for (const auto& [host, reason] :
         {std::pair<const char*, int32_t>{"closed.kestrin.example:443", 4}, {"nohost.invalid:443", 15}}) {
        Client c(new Storage, host);
        Inside inside;
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT) << host;
        EXPECT_EQ(c.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, reason})) << host;
    }
    // A renewal that moves the client to the right server mends it.
    struct Mover {
        static int32_t Renew(vaultix_client* client, void* arg, int32_t reason) {
            if (reason == VAULTIX_RENEW_CONNECT)
                return vaultix_client_set_host(client, "storage.kestrin.example:443");
            return ::Renew(client, arg, reason);
        }
    };
    Client c(new Storage, "closed.kestrin.example:443");
    Inside inside;
    ASSERT_EQ(vaultix_client_set_renew_auth_fn(c.handle, Mover::Renew, Destroy, new Storage, nullptr), 0);
    c.storage = nullptr; // replaced (and destroyed) above
    vaultix_space_usage usage{};
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
}

// How often the testbed's resolver was asked for `name` (any type), by its log of questions.
size_t ResolverQuestions(const std::string& name) {
    Json::Value info;
    std::ifstream text(Env("KESTRIN_TESTBED_INFO"));
    if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &info, nullptr)) {
        ADD_FAILURE() << "no testbed information";
        return 0;
    }
    std::ifstream log(info["resolver"]["query_log"].asString());
    size_t count = 0;
    std::string line;
    while (std::getline(log, line))
        if (line.find("query[") != std::string::npos && line.find("] " + name + " from") != std::string::npos)
            ++count;
    return count;
}

// The caller's lookup of the server's name: the client connects to the addresses it was handed
// and never asks a resolver for that name, and a name that did not resolve fails at once, as a
// name that does not resolve (asking for the address once). Only the testbed's resolver knows
// "storage-dns.kestrin.example" (the server's certificate names it), and logs each question.
TEST_F(StorageE2E, TheCallersLookUpOfTheServersNameIsUsedAndNeverAskedAgain) {
    const char* named = "storage-dns.kestrin.example:443";
    const size_t asked = ResolverQuestions("storage-dns.kestrin.example");
    {
        Client c(new Storage, named);
        Inside inside;
        ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, named, "127.0.0.30,127.0.0.13", nullptr), 0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        EXPECT_EQ(c.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL});
    }
    {
        // Only those addresses: nobody listens at this one.
        Client c(new Storage, "storage.kestrin.example:443");
        Inside inside;
        ASSERT_EQ(
            vaultix_client_set_host_addresses(c.handle, "STORAGE.kestrin.example:443", "127.0.0.30", nullptr),
            0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT);
        EXPECT_EQ(c.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_CONNECT}));
    }
    {
        // The entry libcurl was handed holds only while the caller's answer serves the client's
        // server: once it does not (an answer for another port; the client moved to another
        // server and back), the name is looked up again and the earlier addresses are not used.
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(moved ? "moved and back" : "another port");
            Client c(new Storage, "storage.kestrin.example:443");
            Inside inside;
            ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, "storage.kestrin.example:443", "127.0.0.30",
                                                        nullptr),
                      0);
            vaultix_space_usage usage{};
            EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT);
            if (moved) {
                ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, "storage-dns.kestrin.example:443",
                                                            "127.0.0.13", nullptr),
                          0);
                ASSERT_EQ(vaultix_client_set_host(c.handle, "127.0.0.13:443"), 0);
                EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
                ASSERT_EQ(vaultix_client_set_host(c.handle, "storage.kestrin.example:443"), 0);
            } else {
                ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, "storage.kestrin.example:8443",
                                                            "127.0.0.30", nullptr),
                          0);
            }
            EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        }
    }
    {
        // The name did not resolve: each try fails at once, no connection made.
        Client c(new Storage, named);
        Inside inside;
        ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, named, nullptr,
                                                    "Temporary failure in name resolution"),
                  0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT);
        EXPECT_EQ(c.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_RESOLVE}));
        vaultix_client_stats stats{};
        ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
        EXPECT_EQ(stats.connects, 0u);
        EXPECT_EQ(stats.transport_errors, 2u);
    }
    {
        // Another port, or the client moved elsewhere: the name is the library's to look up again.
        Client c(new Storage, "storage.kestrin.example:443");
        Inside inside;
        ASSERT_EQ(
            vaultix_client_set_host_addresses(c.handle, "storage.kestrin.example:8443", nullptr, nullptr), 0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        ASSERT_EQ(
            vaultix_client_set_host_addresses(c.handle, "storage.kestrin.example:443", nullptr, nullptr), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), -QELT_ECONNECT);
        ASSERT_EQ(vaultix_client_set_host(c.handle, "127.0.0.13:443"), 0);
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    }
    {
        // Through a proxy, which resolves the name it is asked for.
        Client c(new Storage, "storage.kestrin.example:443");
        Inside inside;
        ASSERT_EQ(
            vaultix_client_set_host_addresses(c.handle, "storage.kestrin.example:443", nullptr, nullptr), 0);
        ASSERT_EQ(vaultix_client_set_http_proxy(c.handle, "proxy.kestrin.example:3128", nullptr), 0);
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    }
    // Refused, changing nothing: a host that is an address, a text that is no server, addresses
    // that are not numeric or carry a zone.
    Client c(new Storage, named);
    Inside inside;
    ASSERT_EQ(vaultix_client_set_host_addresses(c.handle, named, "127.0.0.13", nullptr), 0);
    for (const auto& [hostPort, addresses] : std::vector<std::pair<const char*, const char*>>{
             {"127.0.0.13:443", "127.0.0.13"},
             {"[::1]:443", "::1"},
             {"silent.kestrin.example", "127.0.0.13"},
             {nullptr, "127.0.0.13"},
             {named, "127.0.0.13,storage.kestrin.example"},
             {named, "127.0.0.13,"},
             {named, "[::1]"},
             {named, "fe80::1%1"},
         }) {
        SCOPED_TRACE(std::string(hostPort ? hostPort : "(null)") + " " + addresses);
        EXPECT_EQ(vaultix_client_set_host_addresses(c.handle, hostPort, addresses, nullptr), -QELT_EINVAL);
    }
    EXPECT_EQ(vaultix_client_set_host_addresses(nullptr, named, "127.0.0.13", nullptr), -QELT_EINVAL);
    vaultix_space_usage usage{};
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    EXPECT_EQ(ResolverQuestions("storage-dns.kestrin.example"), asked);
}

TEST_F(StorageE2E, ProtocolVersionIsReadWhenTheClientIsMade) {
    setenv("VAULTIX_FORCE_PROTO_V2", "1", 1);
    Client v2;
    unsetenv("VAULTIX_FORCE_PROTO_V2");
    Client v1;
    for (auto [client, proto] : {std::pair<vaultix_client*, const char*>{v2.handle, "2"}, {v1.handle, "1"}}) {
        const size_t mark = LogMark();
        {
            Inside inside;
            vaultix_space_usage usage{};
            ASSERT_EQ(vaultix_get_space_usage(client, &usage), 0);
        }
        const auto requests = Fenced(client, mark);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["headers"]["X-VXS-Proto"].asString(), proto);
    }
}

TEST_F(StorageE2E, NotificationsAndSystemInformation) {
    Client c;
    const size_t mark = LogMark();
    Inside inside;
    vaultix_client_operation_begin(c.handle, VAULTIX_OP_258);
    vaultix_client_operation_succeeded(c.handle);
    EXPECT_EQ(vaultix_sysinfo(c.handle, "{\"a\":1}"), 0);
    EXPECT_EQ(vaultix_sysinfo(c.handle, "not json"), -QELT_EINVAL);
    const auto requests = Fenced(c.handle, mark);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["path"].asString(), "/vxs/1/op/begin");
    EXPECT_EQ(requests[0]["query"].asString(), "op=258");
    EXPECT_EQ(requests[1]["path"].asString(), "/vxs/1/op/succeeded");
}

TEST_F(StorageE2E, ReleasingTheLastReferenceDestroysTheStorageOnce) {
    bool destroyed = false;
    auto* storage = new Storage;
    storage->destroyed = &destroyed;
    {
        Client c(storage);
        vs_dir* root = nullptr;
        {
            Root r(c.handle);
            Inside inside;
            root = vs_io_dir_get(r.dir);
        }
        Inside inside;
        vaultix_client_put(c.handle); // the directory still holds the client
        c.handle = nullptr;
        EXPECT_FALSE(destroyed);
        vs_stat st{};
        vs_error error;
        vs_error_init(&error);
        EXPECT_EQ(root->ops.stat(root, "1", 0, &st, &error), 0);
        vs_error_fini(&error);
        vs_io_dir_put(root);
        EXPECT_TRUE(destroyed);
    }
}

TEST_F(StorageE2E, FailedOpeningsKeepNoReferenceToTheClient) {
    bool destroyed = false;
    auto* storage = new Storage;
    storage->destroyed = &destroyed;
    Client c(storage);
    {
        Root root(c.handle, "/1");
        Inside inside;
        vs_file* file = nullptr;
        ASSERT_EQ(root.dir->ops.open_file(root.dir, "plain.txt", VS_O_RDWR | VS_O_CREAT, &file, &root.error),
                  0);
        ASSERT_EQ(file->ops.close(file, &root.error), 0);
        vs_dir* dir = nullptr;
        for (const char* path : {"/1/plain.txt", "/missing", "relative"}) {
            root.Reset();
            EXPECT_LT(vs_io_open_vaultix_dir_cl(c.handle, path, &dir, &root.error), 0) << path;
            EXPECT_EQ(dir, nullptr) << path;
            EXPECT_NE(root.error.code, 0) << path;
        }
        root.Reset();
        EXPECT_EQ(root.dir->ops.open_dir(root.dir, "plain.txt", &dir, &root.error), -QELT_EINVAL);
        root.Reset();
        EXPECT_EQ(root.dir->ops.open_file(root.dir, "absent.txt", VS_O_RDONLY, &file, &root.error),
                  -QELT_ENOENT);
        EXPECT_EQ(file, nullptr);
    }
    // Only the caller's own reference is left: putting it ends the client.
    Inside inside;
    vaultix_client_put(c.handle);
    c.handle = nullptr;
    EXPECT_TRUE(destroyed);
}

// A client with the folder "1" opened, the test's thread inside the runtime.
class StorageFileE2E : public StorageE2E {
protected:
    // The members are made before SetUp: the testbed is reset first (a setting of the test before
    // must not meet the opening of the folder).
    struct ResetFirst {
        ResetFirst() { Testbed("reset"); }
    } reset_first;
    Client c;
    Root root{c.handle, "/1"};
    Inside inside;
};

// The request records of one request identifier.
std::vector<Json::Value> WithRequestId(const std::vector<Json::Value>& records, const std::string& path) {
    std::vector<Json::Value> out;
    for (const auto& r : records)
        if (r["path"].asString() == path && r.isMember("request_id")) out.push_back(r);
    return out;
}

TEST_F(StorageFileE2E, EveryHostileAnswerIsUnreadableOnEveryCallKind) {
    vs_file* file = OpenForWriting(root, "h.dat");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ops.pwrite(file, 0, "data", 4, 0, &root.error), 4);
    const std::string over = "pad:" + std::to_string((64u << 20) + 1); // one byte past the bound
    struct Kind {
        const char* name;
        bool members; // the success answer has members the call reads
        bool raw;     // the success answer is raw bytes
        std::function<int32_t()> call;
    };
    vs_stat st{};
    vs_find* find = nullptr;
    char buffer[4];
    vs_file* opened = nullptr;
    const std::vector<Kind> kinds = {
        {"space", true, false,
         [&] {
             vaultix_space_usage u{};
             return vaultix_get_space_usage(c.handle, &u);
         }},
        {"stat", true, false, [&] { return root.dir->ops.stat(root.dir, "h.dat", 0, &st, &root.error); }},
        {"list", true, false, [&] { return root.dir->ops.find_first(root.dir, 1, &find, &root.error); }},
        {"open", true, false,
         [&] { return root.dir->ops.open_file(root.dir, "h.dat", VS_O_RDONLY, &opened, &root.error); }},
        {"write", true, false, [&] { return file->ops.pwrite(file, 0, "DATA", 4, 0, &root.error); }},
        {"fstat", true, false, [&] { return file->ops.stat(file, &st, &root.error); }},
        {"read", false, true, [&] { return file->ops.pread(file, buffer, 4, 0, &root.error); }},
        {"mkdir", false, false, [&] { return root.dir->ops.mkdir(root.dir, "m", &root.error); }},
        {"lock", false, false, [&] { return file->ops.lock(file, VS_LOCK_SHARED, &root.error); }},
        {"sync", false, false, [&] { return file->ops.sync(file, 0, &root.error); }},
        {"sysinfo", false, false, [&] { return vaultix_sysinfo(c.handle, "{}"); }},
    };
    for (const char* status : {"500", "0"}) {
        for (const std::string& mode :
             {std::string("deep"), std::string("not-object"), std::string("wrong-types"),
              std::string("truncated"), std::string("trailing")}) {
            Testbed("set storage.bad_answer=" + mode + " storage.bad_answer_status=" + status);
            for (const Kind& kind : kinds) {
                const bool success = std::string(status) == "0";
                // A read's bytes are data, whatever they look like; answers without members are
                // whole objects in wrong-types.
                if (success && (kind.raw || (mode == "wrong-types" && !kind.members))) continue;
                root.Reset();
                EXPECT_EQ(kind.call(), -QELT_EIO) << kind.name << " " << mode << " " << status;
                EXPECT_EQ(find, nullptr);
                EXPECT_EQ(opened, nullptr);
            }
        }
    }
    // One byte past the bound, a JSON answer and a failure answer to a read are unreadable; at the
    // bound a padded answer is an answer.
    for (const auto& [status, kind] : {std::pair<const char*, size_t>{"0", 0}, {"0", 1}, {"500", 6}}) {
        Testbed("set storage.bad_answer=" + over + " storage.bad_answer_status=" + status);
        root.Reset();
        EXPECT_EQ(kinds[kind].call(), -QELT_EIO) << kinds[kind].name << " " << status;
    }
    Testbed("set storage.bad_answer=pad:" + std::to_string(64u << 20) + " storage.bad_answer_status=0");
    vaultix_space_usage usage{};
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    EXPECT_EQ(usage.quota, 2ull << 30);
    EXPECT_EQ(root.dir->ops.stat(root.dir, "h.dat", 0, &st, &root.error), 0);
    EXPECT_EQ(st.size, 4);
    Testbed("set storage.bad_answer=");
    EXPECT_EQ(file->ops.pread(file, buffer, 4, 0, &root.error), 4);
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

TEST_F(StorageFileE2E, AFailureStatusIsNeverASuccessWhateverItsBodySays) {
    vs_file* file = OpenForWriting(root, "kept");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ops.close(file, &root.error), 0);
    Testbed("set storage.bad_answer=rc-zero storage.bad_answer_status=500");
    EXPECT_EQ(root.dir->ops.unlink_file(root.dir, "kept", &root.error), -QELT_EIO);
    EXPECT_EQ(root.error.code, -QELT_EIO);
    EXPECT_NE(std::string(root.error.message).find("500"), std::string::npos) << root.error.message;
}

// A connection lost before the answer, without an alert, is a network failure (reason 4) however
// far the handshake came: before the client's certificate went out, while it went out (no alert:
// nothing says the server refused it) or after the handshake. The request is sent once more, and
// a second loss is the result, with a message that says where the connection was lost.
TEST_F(StorageE2E, ALostConnectionIsANetworkFailureHoweverFarTheHandshakeCame) {
    const struct {
        const char* setting;
        const char* message;
    } faults[] = {
        {"storage.cut_connections", "the connection was lost: "},  // after the handshake
        {"storage.reset_handshakes", "the connection was lost: "}, // after the hello
        {"storage.reset_after_certificate", "the connection was cut during the certificate exchange: "},
    };
    for (const auto& fault : faults) {
        for (const auto& [cuts, result] :
             {std::pair<const char*, int32_t>{"1", 0}, {"2", -QELT_EDISCONNECT}}) {
            Testbed("reset");
            Testbed(std::string("set ") + fault.setting + "=" + cuts);
            Client c;
            Inside inside;
            const Client::HomeOpened home = c.OpenHome();
            const std::string& message = home.message;
            EXPECT_EQ(home.result, result) << fault.setting << " " << cuts;
            EXPECT_EQ(c.storage->reasons,
                      (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_CONNECT}))
                << fault.setting << " " << cuts;
            if (result != 0) {
                EXPECT_NE(message.find(fault.message), std::string::npos) << fault.setting << ": " << message;
                EXPECT_EQ(message.find("refused"), std::string::npos) << fault.setting << ": " << message;
            }
        }
    }
}

TEST_F(StorageFileE2E, AChangeWhoseAnswerIsLostIsAppliedOnceAndReportedAsDone) {
    vs_file* file = OpenForWriting(root, "once.dat");
    ASSERT_NE(file, nullptr);
    const struct {
        const char* op;
        std::function<int32_t()> call;
    } cases[] = {
        {"mkdir", [&] { return root.dir->ops.mkdir(root.dir, "made", &root.error); }},
        // Written at the end: a second application would write the bytes twice.
        {"write", [&] { return file->ops.pwrite(file, 0, "abc", 3, 0, &root.error) == 3 ? 0 : -1; }},
        {"close", [&] { return file->ops.close(file, &root.error); }},
    };
    for (const auto& k : cases) {
        Testbed(std::string("set storage.drop_answer_op=") + k.op);
        const size_t mark = Settled(c.handle);
        root.Reset();
        EXPECT_EQ(k.call(), 0) << k.op << ": " << (root.error.message ? root.error.message : "");
        const auto records = WithRequestId(Fenced(c.handle, mark), std::string("/vxs/1/") + k.op);
        ASSERT_EQ(records.size(), 2u) << k.op;
        EXPECT_EQ(records[0]["request_id"], records[1]["request_id"]) << k.op;
        EXPECT_EQ(records[0]["event"].asString(), "answer-dropped") << k.op;
        EXPECT_TRUE(records[1]["repeat"].asBool()) << k.op;
    }
    Testbed("set storage.drop_answer_op=");
    vs_stat st{};
    ASSERT_EQ(root.dir->ops.stat(root.dir, "made", 0, &st, &root.error), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000u);
    ASSERT_EQ(root.dir->ops.stat(root.dir, "once.dat", 0, &st, &root.error), 0);
    EXPECT_EQ(st.size, 3);
}

TEST_F(StorageFileE2E, ReadsAndWritesWaitNoLongerThanTheUpperBound) {
    vs_file* file = OpenForWriting(root, "slow.dat");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ops.pwrite(file, 0, "abc", 3, 0, &root.error), 3);
    ASSERT_EQ(file->ops.close(file, &root.error), 0);
    // The tool's settings scaled down: the bound (2 s) far below the reads' and writes' own time-out
    // (60 s) and below the server's delay (5 s). Opening and closing keep a time-out of their own.
    const vs_dir_timeouts timeouts{{2000, 60000, 60000, 2000, 60000, 0}};
    vs_io_vaultix_set_dir_ops_timeout(root.dir, &timeouts);
    file = OpenForWriting(root, "slow.dat");
    ASSERT_NE(file, nullptr);
    Testbed("set delay.storage=5");
    const size_t mark = LogMark();
    char buffer[3];
    EXPECT_EQ(file->ops.pread(file, buffer, 3, 0, &root.error), -QELT_ETIMEDOUT);
    root.Reset();
    EXPECT_EQ(file->ops.pwrite(file, 0, "xyz", 3, 0, &root.error), -QELT_ETIMEDOUT);
    Testbed("set delay.storage=0");
    root.Reset();
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
    AwaitLogged(mark, 3); // the read, the write and the close
}

TEST_F(StorageFileE2E, AShortReadInsideTheFileIsContinuedOrALostAnswer) {
    vs_file* file = OpenForWriting(root, "short.dat");
    ASSERT_NE(file, nullptr);
    const auto data = RandomBytes(4u << 20);
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), 4u << 20, 0, &root.error), 4 << 20);
    Testbed("set storage.short_read=524288");
    std::vector<uint8_t> back(1u << 20);
    size_t mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pread(file, back.data(), 1u << 20, 2 << 20, &root.error), 1 << 20);
    // The short answers are continued where they ended, up to the whole range.
    const auto reads = ReadRanges(Fenced(c.handle, mark));
    EXPECT_GE(reads.size(), 3u);
    EXPECT_TRUE(Covers(reads, 2u << 20, 3u << 20)) << ::testing::PrintToString(reads);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + (2 << 20)));
    // At the end of the file a short answer is the end: no further request.
    mark = Settled(c.handle);
    ASSERT_EQ(file->ops.pread(file, back.data(), 1u << 20, (4 << 20) - 10, &root.error), 10);
    EXPECT_EQ(Fenced(c.handle, mark).size(), 1u);
    // Nothing more before the end of the file: the answer was lost.
    Testbed("set storage.short_read=0");
    root.Reset();
    EXPECT_EQ(file->ops.pread(file, back.data(), 1u << 20, 2 << 20, &root.error), -QELT_EDISCONNECT);
    EXPECT_EQ(root.error.code, -QELT_EDISCONNECT);
    Testbed("set storage.short_read=-1");
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

TEST_F(StorageE2E, AnExclusiveLockKeepsOtherHandlesFromWriting) {
    Client a, b;
    Root ra(a.handle, "/1"), rb(b.handle, "/1");
    Inside inside;
    vs_file* fa = OpenForWriting(ra, "x.dat");
    ASSERT_NE(fa, nullptr);
    vs_file* fb = nullptr;
    ASSERT_EQ(fa->ops.pwrite(fa, 0, "keep", 4, 0, &ra.error), 4);
    ASSERT_EQ(rb.dir->ops.open_file(rb.dir, "x.dat", VS_O_RDWR, &fb, &rb.error), 0);
    ASSERT_EQ(fa->ops.lock(fa, VS_LOCK_EXCLUSIVE, &ra.error), 0);
    EXPECT_EQ(fb->ops.pwrite(fb, 0, "lost", 4, 0, &rb.error), -QELT_ELOCKED);
    rb.Reset();
    EXPECT_EQ(fb->ops.trunc(fb, 0, &rb.error), -QELT_ELOCKED);
    char text[4];
    ASSERT_EQ(fa->ops.pread(fa, text, 4, 0, &ra.error), 4);
    EXPECT_EQ(std::string(text, 4), "keep");
    EXPECT_EQ(fa->ops.close(fa, &ra.error), 0);
    EXPECT_EQ(fb->ops.close(fb, &rb.error), 0);
}

TEST_F(StorageFileE2E, OffsetsOutOfRangeGiveTheInvalidRequestCode) {
    Testbed("set storage.quota=unlimited");
    vs_file* file = OpenForWriting(root, "far.dat");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ops.pwrite(file, 0, "ab", 2, 0, &root.error), 2);
    EXPECT_EQ(file->ops.trunc(file, int64_t{1} << 62, &root.error), -QELT_EINVAL);
    root.Reset();
    EXPECT_EQ(file->ops.pwrite(file, 0, "x", 1, INT64_MAX - 1, &root.error), -QELT_EINVAL);
    root.Reset();
    char byte;
    EXPECT_EQ(file->ops.pread(file, &byte, 1, INT64_MAX, &root.error), -QELT_EINVAL);
    vs_stat st{};
    ASSERT_EQ(file->ops.stat(file, &st, &root.error), 0);
    EXPECT_EQ(st.size, 2);
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

TEST_F(StorageE2E, ProxyVariablesOfTheEnvironmentRouteNothing) {
    // A proxy that refuses every connection: traffic routed through it would fail.
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) setenv(name, "http://closed.kestrin.example:3128", 1);
    Client c;
    vaultix_space_usage usage{};
    int32_t rc;
    {
        Inside inside;
        rc = vaultix_get_space_usage(c.handle, &usage);
    }
    for (const char* name : names) unsetenv(name);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL});
}

TEST_F(StorageE2E, AKeyThatDoesNotMatchItsCertificateIsRefusedAndChangesNothing) {
    char dir[] = "/tmp/storage-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pem = std::string(dir) + "/other.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj '/CN=other' -days 1 -keyout " + pem + " -out " +
        pem + ".crt 2>/dev/null && cat " + pem + ".crt >> " + pem;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Credentials other = LoadPem(pem);
    std::system(("rm -rf " + std::string(dir)).c_str());
    ASSERT_FALSE(other.key.empty());
    Client c;
    Inside inside;
    vaultix_space_usage usage{};
    ASSERT_EQ(vaultix_get_space_usage(c.handle, &usage), 0); // the account's certificate
    const Credentials& account = Account();
    EXPECT_EQ(vaultix_client_load_auth_from_der_blobs(
                  c.handle, account.cert.data(), static_cast<uint32_t>(account.cert.size()), other.key.data(),
                  static_cast<uint32_t>(other.key.size()), VAULTIX_KEY_RSA),
              -QELT_EINVAL);
    // The certificate loaded before is still the one presented.
    EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.connects, 1u);
    EXPECT_EQ(c.storage->reasons, std::vector<int32_t>{VAULTIX_RENEW_INITIAL});
}

// An answer cut off in mid-body (the whole length announced, half of the body sent, then the
// connection closed) is a lost connection: reason 4, sent once more, then the loss (-4). A JSON
// answer and a read's raw bytes alike.
TEST_F(StorageFileE2E, AnAnswerCutOffInMidBodyIsALostConnection) {
    vs_file* file = OpenForWriting(root, "cut.dat");
    ASSERT_NE(file, nullptr);
    const auto data = RandomBytes(4096);
    ASSERT_EQ(file->ops.pwrite(file, 0, data.data(), 4096, 0, &root.error), 4096);
    std::vector<uint8_t> back(4096);
    vs_stat st{};
    const struct {
        const char* op;
        std::function<int32_t()> call;
    } cases[] = {
        {"space",
         [&] {
             vaultix_space_usage usage{};
             return vaultix_get_space_usage(c.handle, &usage);
         }},
        {"stat", [&] { return root.dir->ops.stat(root.dir, "cut.dat", 0, &st, &root.error); }},
        {"read", [&] { return file->ops.pread(file, back.data(), 4096, 0, &root.error); }},
    };
    for (const auto& k : cases) {
        Testbed(std::string("set storage.cut_answer_op=") + k.op);
        const size_t reasons = c.storage->reasons.size();
        root.Reset();
        EXPECT_EQ(k.call(), -QELT_EDISCONNECT) << k.op;
        EXPECT_EQ(std::vector<int32_t>(c.storage->reasons.begin() + static_cast<std::ptrdiff_t>(reasons),
                                       c.storage->reasons.end()),
                  std::vector<int32_t>{VAULTIX_RENEW_CONNECT})
            << k.op;
    }
    Testbed("set storage.cut_answer_op=");
    root.Reset();
    ASSERT_EQ(file->ops.pread(file, back.data(), 4096, 0, &root.error), 4096);
    EXPECT_EQ(back, data);
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

// A read answer's size is the final answer's X-VXS-Size, digits only: a value with bytes after the
// digits, or a size sent only in an interim answer, is no size, and a read answer without one is
// unreadable (-6). Read as 12, either would make the 4-byte file look longer and the read a lost
// answer (-4).
TEST_F(StorageFileE2E, AReadAnswerSizeIsTheFinalAnswersDigitsOnly) {
    vs_file* file = OpenForWriting(root, "size.dat");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->ops.pwrite(file, 0, "abcd", 4, 0, &root.error), 4);
    const struct {
        const char* settings;
        int32_t result;
    } cases[] = {
        {"storage.size_header=12abc", -QELT_EIO},
        {"storage.size_header=12.0", -QELT_EIO},
        {"storage.size_header=-4", -QELT_EIO},
        {"storage.size_header=99999999999999999999", -QELT_EIO}, // past 2^63-1
        {"storage.interim_size=12", -QELT_EIO},
        {"storage.size_header=4", 4}, // the size as the server sends it
        {"storage.size_header=", 4},
    };
    for (const auto& k : cases) {
        Testbed(std::string("set storage.interim_size= ") + k.settings);
        char buffer[20];
        root.Reset();
        EXPECT_EQ(file->ops.pread(file, buffer, sizeof buffer, 0, &root.error), k.result) << k.settings;
        if (k.result == -QELT_EIO) {
            EXPECT_NE(std::string(root.error.message != nullptr ? root.error.message : "").find("size"),
                      std::string::npos)
                << k.settings;
        }
    }
    root.Reset();
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
}

// The storage fault proxy (storage-faults.kestrin.example) relays to the storage server and harms
// the connections as its settings say.
constexpr const char* kFaultsHost = "storage-faults.kestrin.example:443";

// The connections opened from now on and still open. The process listens on no TCP port: every
// TCP socket is a connection of a client.
TestSupport::DescriptorsOpened ConnectionsOpened() {
    return TestSupport::DescriptorsOpened(TestSupport::TcpConnection);
}

// A connection cut while the client's certificate goes up (1,800 bytes into the connection: the
// client's hello and the server's flight are through, the client's certificate flight is not),
// without an alert, is lost: reason 4, sent once more, and the run goes on; cut again, the loss is
// the result and its message says where. Cut at 2,200 bytes up (past this client's certificate
// flight, in its first request) it is lost and sent again as well.
TEST_F(StorageE2E, ACutWhileTheCertificateGoesUpIsRetriedAsALostConnection) {
    const struct {
        const char* at;
        const char* times;
        int32_t result;
        const char* message;
    } cases[] = {
        {"1800", "1", 0, nullptr},
        {"1800", "2", -QELT_EDISCONNECT, "the connection was cut during the certificate exchange: "},
        {"2200", "1", 0, nullptr},
        {"2200", "2", -QELT_EDISCONNECT, "the connection was lost: "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.at) + " bytes, " + k.times + " times");
        Testbed("reset");
        Testbed(std::string("set faults.cut_up_at=") + k.at + " faults.cut_times=" + k.times);
        Client c(new Storage, kFaultsHost);
        const size_t mark = LogMark();
        Inside inside;
        const Client::HomeOpened home = c.OpenHome();
        const std::string& message = home.message;
        EXPECT_EQ(home.result, k.result);
        EXPECT_EQ(c.storage->reasons, (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_CONNECT}));
        vaultix_client_stats stats{};
        ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
        EXPECT_EQ(stats.retries, 1u);
        // Each cut is a lost connection, the one mended by the retry too.
        EXPECT_EQ(stats.lost_connections, static_cast<uint64_t>(std::atoi(k.times)));
        if (k.message != nullptr) {
            EXPECT_NE(message.find(k.message), std::string::npos) << message;
            EXPECT_EQ(message.find("refused"), std::string::npos) << message;
        }
        // The relay cut the connections there, after the server's flight came down.
        const size_t cuts = static_cast<size_t>(std::atoi(k.times));
        std::vector<Json::Value> cut;
        for (const auto& r : AtLeast(mark, "faults", cuts))
            if (r["event"].asString() == "cut") cut.push_back(r);
        ASSERT_EQ(cut.size(), cuts);
        for (const auto& r : cut) {
            EXPECT_EQ(r["up"].asString(), k.at);
            EXPECT_GT(r["down"].asUInt64(), 1000u);
        }
    }
}

// With TLS 1.3 the client reads the server's first message after its certificate went up before it
// sends its request. Junk in its place (a record no key decrypts) is a broken connection, not a
// refusal of the certificate: the client answers it with an alert, gives the connection up and
// sends once more; junk again, the loss is the result. The junk comes with the connection closed,
// or reset: the wait reads on a connection libcurl owns, so the alert OpenSSL owes at once then
// meets the reset, a failed write of the client's own outside any call of libcurl, and the
// connection is lost like any other (repeated, as the reset may come before or after the alert is
// written). Every connection is closed with the client.
TEST_F(StorageE2E, JunkWhereTheServersFirstMessageShouldBeIsALostConnection) {
    const struct {
        const char* times;
        bool reset; // the connection is reset after the junk, else closed
        int32_t result;
        int rounds;
    } cases[] = {
        {"1", false, 0, 1},
        {"2", false, -QELT_EDISCONNECT, 1},
        {"1", true, 0, 5},
        {"2", true, -QELT_EDISCONNECT, 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("junk ") + (k.reset ? "and a reset " : "") + k.times + " times");
        for (int round = 0; round < k.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            Testbed("reset");
            Testbed(std::string("set faults.junk_down_after_up=1800 faults.junk_reset=") +
                    (k.reset ? "true" : "false") + " faults.junk_times=" + k.times);
            const TestSupport::DescriptorsOpened connections = ConnectionsOpened();
            auto owned = std::make_unique<Client>(new Storage, kFaultsHost);
            Client& c = *owned;
            const size_t mark = LogMark();
            Inside inside;
            const Client::HomeOpened home = c.OpenHome();
            const std::string& message = home.message;
            EXPECT_EQ(home.result, k.result) << message;
            EXPECT_EQ(c.storage->reasons,
                      (std::vector<int32_t>{VAULTIX_RENEW_INITIAL, VAULTIX_RENEW_CONNECT}))
                << message;
            EXPECT_EQ(message.find("refused"), std::string::npos) << message;
            const size_t times = static_cast<size_t>(std::atoi(k.times));
            size_t junked = 0;
            for (const auto& r : AtLeast(mark, "faults", times))
                if (r["event"].asString() == (k.reset ? "junk-reset" : "junk")) ++junked;
            EXPECT_EQ(junked, times);
            owned.reset();
            EXPECT_EQ(connections.StillOpen(), std::vector<std::string>{});
        }
    }
    Testbed("reset");
}

// Under TLS 1.2 the server's answer to the client's certificate flight is still plaintext: an alert
// the fault proxy puts in its place is read as the server's. Only an alert that refuses the
// certificate is a refusal (reason 403, named in the message); any other alert, a closing one or a
// failed handshake, is not, and no renewal is asked for a refused certificate.
TEST_F(StorageE2E, OnlyAnAlertThatRefusesTheCertificateIsARefusal) {
    const struct {
        const char* alert;
        const char* name; // as OpenSSL names it (it has no name for certificate_required)
        bool refusal;
    } cases[] = {
        {"0", "close notify", false},    {"40", "handshake failure", false},
        {"80", "internal error", false}, {"42", "bad certificate", true},
        {"48", "unknown CA", true},      {"45", "certificate expired", true},
        {"49", "access denied", true},   {"116", "unknown", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.alert) + " " + k.name);
        Testbed("reset");
        Testbed(std::string("set storage.tls_max=1.2 faults.junk_down_after_up=1500 faults.junk_times=2 "
                            "faults.junk_alert=") +
                k.alert);
        auto* storage = new Storage;
        storage->answer_after_first = -400; // a renewal asked for a refused certificate cannot mend it
        Client c(storage, kFaultsHost);
        const size_t mark = LogMark();
        Inside inside;
        const auto [result, message, opened] = c.OpenHome();
        size_t alerts = 0;
        for (const auto& r : AtLeast(mark, "faults", 1)) {
            if (r["event"].asString() != "alert") continue;
            ++alerts;
            EXPECT_GE(r["up"].asUInt64(), 1500u); // after the client's certificate went up
        }
        EXPECT_GE(alerts, 1u);
        const bool forbidden = std::find(storage->reasons.begin(), storage->reasons.end(),
                                         VAULTIX_RENEW_FORBIDDEN) != storage->reasons.end();
        EXPECT_EQ(forbidden, k.refusal) << message;
        EXPECT_EQ(message.find("refused") != std::string::npos, k.refusal) << message;
        EXPECT_NE(result, 0) << message;
        if (k.refusal) {
            EXPECT_EQ(result, -400) << message;
            EXPECT_NE(
                message.find(std::string("the server refused the client certificate (alert ") + k.name + ")"),
                std::string::npos)
                << message;
        } else {
            EXPECT_NE(result, -400) << message;
        }
    }
    Testbed("reset");
}

// The client's time a transfer may move nothing, shortened (VAULTIX_STALL_TIMEOUT is read when a
// client is made).
struct StallSeconds {
    explicit StallSeconds(const char* seconds) { setenv("VAULTIX_STALL_TIMEOUT", seconds, 1); }
    ~StallSeconds() { unsetenv("VAULTIX_STALL_TIMEOUT"); }
};

// An upload that stops moving while its connection stays open fails as a time-out once nothing
// moved for the stall time, far below the request's own time-out; a slow upload that keeps moving
// goes on, even when it takes several times the stall time.
TEST_F(StorageE2E, AStalledTransferIsATimeOutAndASlowOneGoesOn) {
    std::unique_ptr<Client> c;
    {
        const StallSeconds two("2");
        c = std::make_unique<Client>(new Storage, kFaultsHost);
    }
    Root root(c->handle, "/1");
    Inside inside;
    vs_file* file = OpenForWriting(root, "stall.dat");
    ASSERT_NE(file, nullptr);
    const auto data = RandomBytes(4u << 20);
    // The upload stops after 1 MiB; the relay holds the connection for 8 s.
    Testbed("set faults.stall_up_after=1048576 faults.stall_hold=8");
    const size_t mark = LogMark();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(file->ops.pwrite(file, 0, data.data(), 4u << 20, 0, &root.error), -QELT_ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, std::chrono::seconds(7)); // hang guard: the relay holds it for 8 s
    const std::string message = root.error.message != nullptr ? root.error.message : "";
    // The stall names the server it stalled on.
    EXPECT_NE(message.find("the transfer to " + std::string(kFaultsHost) + " stalled: no byte moved for 2 s"),
              std::string::npos)
        << message;
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(c->handle, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.timeouts, 1u);
    EXPECT_EQ(stats.lost_connections, 0u); // a stall is no lost connection
    EXPECT_EQ(stats.retries, 0u);          // a time-out is not sent again
    // 1 MiB at 256 KiB a second: four times the stall time, moving all along.
    Testbed("set faults.stall_up_after=0 faults.up_rate=262144");
    root.Reset();
    EXPECT_EQ(file->ops.pwrite(file, 0, data.data(), 1u << 20, 0, &root.error), 1 << 20)
        << (root.error.message != nullptr ? root.error.message : "");
    Testbed("set faults.up_rate=0");
    vs_stat st{};
    ASSERT_EQ(file->ops.stat(file, &st, &root.error), 0);
    EXPECT_EQ(st.size, 1 << 20);
    EXPECT_EQ(file->ops.close(file, &root.error), 0);
    // The stalled connection ends (and the server sees its half request go) before the next test.
    std::vector<Json::Value> relayed;
    for (int i = 0; i < 200 && relayed.empty(); ++i) {
        for (const auto& r : Requests(mark, "faults"))
            if (r["event"].asString() == "stall-ended") relayed.push_back(r);
        if (relayed.empty()) usleep(50000);
    }
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0]["up"].asUInt64(), 1u << 20);
}

// Whether the connection of `socket` was reset (the kernel's TCP_CLOSE), waiting for it at most 10 s.
bool AwaitReset(int socket) {
    for (int i = 0; i < 1000; ++i) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE)
            return true;
        usleep(10000);
    }
    return false;
}

// The fault proxy resets every connection open through it: answers how many.
int CutFaultProxysConnections() {
    const TestbedControl::Answer answer = TestbedControl::Request("POST", "/faults/cut", "{}");
    Json::Value body;
    std::istringstream text(answer.Body);
    if (!answer.Ok() || !Json::parseFromStream(Json::CharReaderBuilder(), text, &body, nullptr)) {
        ADD_FAILURE() << answer.Describe();
        return -1;
    }
    return body["cut"].asInt();
}

// The process's TCP connections open now, by descriptor.
std::vector<int> TcpConnectionsOpen() {
    std::vector<int> open;
    for (const auto& [fd, object] : TestSupport::OpenObjects())
        if (TestSupport::TcpConnection(fd, object)) open.push_back(fd);
    return open;
}

// The client's hook of a transfer it ends itself: the fault proxy resets the connection there,
// before the client closes it.
struct GivenUp {
    int calls = 0;
    int socket = -1;
    bool reset = false;
};
void ResetWhenGivenUp(int socket, void* arg) {
    auto* given = static_cast<GivenUp*>(arg);
    ++given->calls;
    given->socket = socket;
    given->reset = socket >= 0 && CutFaultProxysConnections() == 1 && AwaitReset(socket);
}

// A transfer the client ends at its caller's bound is no lost connection, also when the server
// resets that connection before the client closes it. And nothing of it stays behind: the next
// connection takes its descriptor's number, and a reset of that one (idle between requests, so
// that libcurl makes a new connection on its own and the request succeeds) is a lost connection,
// counted once.
TEST_F(StorageE2E, AConnectionGivenUpAtTheBoundIsNotLostAndItsNumberCountsAgain) {
    GivenUp given; // outlives the client
    std::unique_ptr<Client> c;
    {
        const StallSeconds two("2");
        c = std::make_unique<Client>(new Storage, kFaultsHost);
    }
    ASSERT_EQ(vaultix_client_set_giving_up_hook_(c->handle, ResetWhenGivenUp, &given), 0);
    Root root(c->handle, "/1");
    vs_file* file = OpenForWriting(root, "bound.dat");
    ASSERT_NE(file, nullptr);
    const auto lost = [&] {
        vaultix_client_stats stats{};
        EXPECT_EQ(vaultix_client_get_stats(c->handle, &stats, sizeof stats), 0);
        return stats.lost_connections;
    };
    // A write that keeps moving at 256 KiB a second, ended by its caller's bound (0.5 s, then the
    // stall time of 2 s) with most of its 4 MiB still to go.
    Testbed("set faults.up_rate=262144");
    const auto data = RandomBytes(4u << 20);
    {
        Inside inside;
        qelt_co_ctx_set_bound(500);
        EXPECT_EQ(file->ops.pwrite(file, 0, data.data(), 4u << 20, 0, &root.error), -QELT_ETIMEDOUT);
        EXPECT_EQ(qelt_co_ctx_bound_ended(), 1) << (root.error.message != nullptr ? root.error.message : "");
    }
    Testbed("set faults.up_rate=0");
    EXPECT_EQ(given.calls, 1);
    ASSERT_TRUE(given.reset) << "the connection of the write, descriptor " << given.socket
                             << ", was not reset";
    EXPECT_EQ(lost(), 0u);
    // The next request connects again, on the same descriptor number; then the server resets
    // that connection while it waits for the request after.
    root.Reset();
    vs_stat st{};
    {
        Inside inside;
        ASSERT_EQ(file->ops.stat(file, &st, &root.error), 0);
    }
    ASSERT_EQ(TcpConnectionsOpen(), std::vector<int>{given.socket});
    ASSERT_EQ(CutFaultProxysConnections(), 1);
    ASSERT_TRUE(AwaitReset(given.socket));
    {
        Inside inside;
        ASSERT_EQ(file->ops.stat(file, &st, &root.error), 0);
        EXPECT_EQ(file->ops.close(file, &root.error), 0);
    }
    EXPECT_EQ(given.calls, 1);
    EXPECT_EQ(lost(), 1u);
}

// A path that loses the large packets of a write (the kernel's filter drops them; the handshake and
// the small requests pass) is named as such once the bytes sent waited the stall time, although
// the server drops the half request after its own idle time, before the client's stall time: the
// connections made again meanwhile (their handshakes, the request sent again) do not start the
// time over. Dropped on the way (input: the kernel counts them sent and not acknowledged) or on the
// machine's own side (output: the kernel counts them as not sent, and they wait in the send queue
// with the server's window open); through the proxy, which takes the bytes and answers nothing,
// the path behind it is named. The write gets two connections at least (libcurl makes one more
// when the reused one brought nothing back). With the server's idle time of 5 s the stall time
// lies between one and two idle times, with room on both sides: the first connection's 5 s leave
// 2 s to the second, which the client sees within a second of progress calls and 3 s before the
// server drops it; and the server may drop the first up to 2 s late. With 3 s the server drops
// libcurl's second connection too, and the client sends the write again on a third, which the
// stall time reaches 1 s in (or, on a slow machine, the second one before it is dropped). The
// stall named, nothing of it is carried: the next small request, on the same path, is answered.
TEST_F(StorageE2E, APathThatLosesLargePacketsIsNamedAcrossTheConnectionsMadeAgain) {
    const std::string direct = "the transfer to storage.kestrin.example:443 stalled: ";
    const std::string proxied =
        "the transfer to storage.kestrin.example:443 through the proxy proxy.kestrin.example:3128 stalled: ";
    const std::string path =
        "the bytes sent were not acknowledged for 7 s (the path loses large packets or is cut)";
    const std::string behind =
        "the proxy took the bytes sent and nothing came back for 7 s (the path behind the "
        "proxy loses large packets or is cut, or the server does not answer)";
    const struct {
        const char* hook;
        bool proxy;
        int idle;
        std::string message;
    } cases[] = {
        {"input", false, 5, direct + path},    {"output", false, 5, direct + path},
        {"output", false, 3, direct + path},   {"input", true, 5, proxied + behind},
        {"output", true, 3, proxied + behind},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.hook) + (k.proxy ? ", through the proxy" : ", direct") + ", idle time " +
                     std::to_string(k.idle));
        Testbed("reset");
        Testbed("set storage.idle_timeout=" + std::to_string(k.idle));
        std::unique_ptr<Client> c;
        {
            const StallSeconds seven("7");
            c = std::make_unique<Client>();
        }
        Root root(c->handle, "/1");
        Inside inside;
        if (k.proxy) {
            ASSERT_EQ(vaultix_client_set_http_proxy(c->handle, "proxy.kestrin.example:3128", nullptr), 0);
        }
        vs_file* file = OpenForWriting(root, "blackhole.dat");
        ASSERT_NE(file, nullptr);
        const auto data = RandomBytes(1u << 20);
        Testbed(
            std::string("set net.drop_large=127.0.0.13:443 net.drop_large_over=16384 net.drop_large_hook=") +
            k.hook);
        const size_t mark = LogMark();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(file->ops.pwrite(file, 0, data.data(), 1u << 20, 0, &root.error), -QELT_ETIMEDOUT);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, std::chrono::seconds(6));  // never before the stall time
        EXPECT_LT(waited, std::chrono::seconds(30)); // hang guard
        const std::string message = root.error.message != nullptr ? root.error.message : "";
        EXPECT_NE(message.find(k.message), std::string::npos) << message;
        // The server gave the half request up before the client did: the write went on new
        // connections, its time carried over. (Through the proxy the server may get nothing of the
        // request, which the proxy sends on in large packets with the head: it drops the connection
        // all the same.)
        vaultix_client_stats stats{};
        ASSERT_EQ(vaultix_client_get_stats(c->handle, &stats, sizeof stats), 0);
        EXPECT_GE(stats.connects, 2u);
        if (!k.proxy) {
            const auto dropped = AtLeast(mark, "storage", 1);
            ASSERT_FALSE(dropped.empty());
            EXPECT_TRUE(dropped[0]["status"].isNull()) << dropped[0];
        }
        EXPECT_EQ(stats.timeouts, 1u);
        // The next request is small, and the path carries it.
        vaultix_space_usage usage{};
        EXPECT_EQ(vaultix_get_space_usage(c->handle, &usage), 0);
        Testbed("set net.drop_large=");
        root.Reset();
        EXPECT_EQ(file->ops.close(file, &root.error), 0) << (root.error.message ? root.error.message : "");
    }
    Testbed("reset");
}

// A server that holds a whole request and answers late has acknowledged all of it: the time that
// bytes of the same write waited on a connection lost before does not end it. The first connection
// loses the write's large packets until the server drops it; the way is then mended, and the
// server holds the write sent again for 6 s, beyond the stall time's rest (8 s less the 3 s that
// waited) and within the stall time.
TEST_F(StorageE2E, AServerThatHoldsARequestWholeAndAnswersLateAfterALostConnectionFinishes) {
    Testbed("reset");
    Testbed("set storage.idle_timeout=3");
    std::unique_ptr<Client> c;
    {
        const StallSeconds eight("8");
        c = std::make_unique<Client>();
    }
    {
        Root root(c->handle, "/1");
        Inside inside;
        vs_file* file = OpenForWriting(root, "late.dat");
        ASSERT_NE(file, nullptr);
        const auto data = RandomBytes(1u << 20);
        Testbed("set net.drop_large=127.0.0.13:443 net.drop_large_over=16384");
        const size_t mark = LogMark();
        // Once the server dropped the half request, the way is mended and the server answers late.
        std::thread mender([mark] {
            for (int i = 0; i < 600; ++i) {
                const auto records = Requests(mark, "storage");
                if (!records.empty() && records[0]["status"].isNull()) break;
                usleep(20000);
            }
            Testbed("set net.drop_large= delay.storage=6");
        });
        const int64_t written = file->ops.pwrite(file, 0, data.data(), 1u << 20, 0, &root.error);
        mender.join();
        EXPECT_EQ(written, 1 << 20) << (root.error.message ? root.error.message : "");
        // The server notes a request just after its answer: waits for the write's answered record.
        std::vector<Json::Value> records;
        const auto answered = [&records] {
            for (const auto& r : records)
                if (r["status"].asInt() == 200) return true;
            return false;
        };
        for (int i = 0; i < 500 && !answered(); ++i) {
            records = Requests(mark, "storage");
            if (!answered()) usleep(20000);
        }
        ASSERT_GE(records.size(), 2u);
        EXPECT_TRUE(records[0]["status"].isNull()) << records[0]; // the half request dropped
        // Sent again (on a machine slow to mend the way, more than once), and answered.
        EXPECT_TRUE(answered()) << records.back();
        Testbed("set delay.storage=0");
        root.Reset();
        EXPECT_EQ(file->ops.close(file, &root.error), 0) << (root.error.message ? root.error.message : "");
    }
    c.reset();
    Testbed("reset");
}

// A stall before any body moves is a time-out as well: in the TLS handshake (nothing of the
// connection is counted yet), and once the whole request went up and the answer never comes down.
// The byte count of a whole first request is taken from a connection that passes.
TEST_F(StorageE2E, AStallInTheHandshakeOrBeforeTheAnswerIsATimeOut) {
    Testbed("reset");
    uint64_t whole = 0;
    {
        auto c = std::make_unique<Client>(new Storage, kFaultsHost);
        const size_t mark = LogMark();
        {
            Inside inside;
            vaultix_space_usage usage{};
            ASSERT_EQ(vaultix_get_space_usage(c->handle, &usage), 0);
        }
        c.reset(); // the connection closes, and the relay logs what went up
        const auto records = AtLeast(mark, "faults", 1);
        ASSERT_FALSE(records.empty());
        // What went up ends with the client's close_notify alert: one 24-byte record.
        whole = records.back()["up"].asUInt64() - 24;
    }
    ASSERT_GT(whole, 2200u);
    const struct {
        const char* name;
        uint64_t after;
    } cases[] = {{"in the handshake", 300}, {"before the answer", whole}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Testbed("reset");
        Testbed("set faults.stall_up_after=" + std::to_string(k.after) + " faults.stall_hold=8");
        const TestSupport::DescriptorsOpened connections = ConnectionsOpened();
        std::unique_ptr<Client> c;
        {
            const StallSeconds two("2");
            c = std::make_unique<Client>(new Storage, kFaultsHost);
        }
        const size_t mark = LogMark();
        const auto started = std::chrono::steady_clock::now();
        {
            Inside inside;
            vaultix_space_usage usage{};
            EXPECT_EQ(vaultix_get_space_usage(c->handle, &usage), -QELT_ETIMEDOUT);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(7)); // hang guard
        vaultix_client_stats stats{};
        ASSERT_EQ(vaultix_client_get_stats(c->handle, &stats, sizeof stats), 0);
        EXPECT_EQ(stats.timeouts, 1u);
        EXPECT_EQ(stats.retries, 0u);
        std::vector<Json::Value> stalled;
        for (const auto& r : AtLeast(mark, "faults", 1))
            if (r["event"].asString() == "stalled") stalled.push_back(r);
        ASSERT_EQ(stalled.size(), 1u);
        EXPECT_EQ(stalled[0]["up"].asUInt64(), k.after);
        c.reset();
        EXPECT_EQ(connections.StillOpen(),
                  std::vector<std::string>{}); // the stalled connection closed with the client
    }
}

// A stall of the connection (in the handshake of a new one, or in mid-upload) ends at once, as
// canceled, when the context's cancel descriptor becomes readable, long before the stall time or
// the request's time-out; the next request, in a context without it, goes on a new connection.
TEST_F(StorageE2E, ACancelEndsAStalledConnectionAtOnce) {
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "in mid-upload" : "in the handshake");
        Testbed("reset");
        Client c(new Storage, kFaultsHost);
        std::unique_ptr<Root> root;
        vs_file* file = nullptr;
        if (upload) {
            root = std::make_unique<Root>(c.handle, "/1");
            Inside inside;
            file = OpenForWriting(*root, "cancel.dat");
            ASSERT_NE(file, nullptr);
        }
        Testbed(std::string("set faults.stall_up_after=") + (upload ? "1048576" : "300") +
                " faults.stall_hold=60");
        const size_t mark = LogMark();
        const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(cancel, 0);
        const auto data = RandomBytes(4u << 20);
        vs_error error{};
        vs_error_init(&error);
        int32_t rc = 0;
        std::thread request([&] {
            Inside inside;
            qelt_co_ctx_set_cancel_fd(cancel);
            vaultix_space_usage usage{};
            rc = upload ? file->ops.pwrite(file, 0, data.data(), 4u << 20, 0, &error)
                        : vaultix_get_space_usage(c.handle, &usage);
        });
        // Canceled once the relay holds the connection.
        bool stalled = false;
        for (int i = 0; i < 1000 && !stalled; ++i) {
            for (const auto& r : Requests(mark, "faults"))
                stalled = stalled || r["event"].asString() == "stalled";
            if (!stalled) usleep(10000);
        }
        EXPECT_TRUE(stalled);
        const uint64_t one = 1;
        EXPECT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        request.join();
        close(cancel);
        EXPECT_EQ(rc, -QELT_ECANCELED) << (error.message != nullptr ? error.message : "");
        vaultix_client_stats stats{};
        ASSERT_EQ(vaultix_client_get_stats(c.handle, &stats, sizeof stats), 0);
        EXPECT_EQ(stats.timeouts, 0u);
        EXPECT_EQ(stats.retries, 0u);
        // The next request goes on (the relay stalls one connection).
        Inside inside;
        vs_error_fini(&error);
        vs_error_init(&error);
        if (upload) {
            EXPECT_EQ(file->ops.pwrite(file, 0, data.data(), 1024, 0, &error), 1024);
            EXPECT_EQ(file->ops.close(file, &error), 0);
        } else {
            vaultix_space_usage usage{};
            EXPECT_EQ(vaultix_get_space_usage(c.handle, &usage), 0);
        }
        vs_error_fini(&error);
    }
}

// Declared last, in a suite of its own: suites run in the order of their first test, a suite's
// tests in declaration order.
TEST(StorageE2EEnd, NoSecretReachedTheRuntimeLog) {
    Inside inside;
    qelt_log_terminate(); // everything queued is handed over
    std::lock_guard<std::mutex> lock(g_log_mu);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.find("proxypass"), std::string::npos);
    EXPECT_EQ(g_log.find("wrong-proxy-secret"), std::string::npos);
    const auto& key = Account().key;
    ASSERT_GT(key.size(), 64u);
    // No piece of the key's bytes, raw or in hexadecimal.
    static const char* digits = "0123456789abcdef";
    std::string hex, upper;
    for (size_t i = 32; i < 48; ++i) {
        hex += digits[key[i] >> 4];
        hex += digits[key[i] & 15];
    }
    EXPECT_EQ(g_log.find(std::string(key.begin() + 32, key.begin() + 48)), std::string::npos);
    EXPECT_EQ(g_log.find(hex), std::string::npos);
    EXPECT_NE(g_log.find("vaultix: connected to storage.kestrin.example:443"), std::string::npos);
}

} // namespace
