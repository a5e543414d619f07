// The transport against loopback HTTPS servers of tests/net/fixtures (certificates made at test
// time): trust, connection reuse, redirects, verbs, errors and the "curl" log.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "formats/base64.h"
#include "logging/log_api.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"
#include "net/net_errors.h"
#include "support.h"

namespace {

using Http::Curl::GlobalOptions;
using NetTest::TestPki;
using NetTest::Thrown;

std::string BodyOf(const Http::TransportResult& result) { return Http::BodyToString(result.Body); }

Http::Curl::CaBuffer Der(const std::string& name) {
    return std::make_shared<const std::vector<uint8_t>>(NetTest::ReadBytes(TestPki().Path(name)));
}

// The libcurl result of a transfer error, or -1 for another answer.
int64_t CurlResultOf(const Common::Error& error) {
    if (error.GetCode() != Http::kErrorTransfer) return -1;
    EXPECT_EQ(error.GetReason().GetCode(),
              Http::CurlResultCode(static_cast<uint32_t>(error.GetNumber("curlResult"))));
    return static_cast<int64_t>(error.GetNumber("curlResult"));
}

std::shared_ptr<GlobalOptions> BundleOptions(const std::string& caFile) {
    auto options = std::make_shared<GlobalOptions>();
    options->SetCaFile(caFile);
    return options;
}

std::unique_ptr<Http::Transport> MakeTransport(std::shared_ptr<GlobalOptions> options,
                                               const std::string& host, int32_t port,
                                               const Http::Credentials& credentials = {}) {
    Http::Curl::TransportFactory factory(std::move(options));
    return factory.CreateTransportWithCredentials(Http::ServerAddress(host, port), credentials);
}

Http::TransportRequest Path(const std::string& path) {
    Http::TransportRequest request;
    request.Path = path;
    return request;
}

// A GET of /hello through `transport`; its result code, or the libcurl result of the failure as a
// negative number.
int64_t Hello(Http::Transport& transport) {
    std::optional<Http::TransportResult> result;
    const Common::Error error = Thrown([&] { result = transport.Get(Path("/hello")); });
    if (!error.IsSuccess()) return -CurlResultOf(error);
    return result->ResponseCode;
}

// The same through a new transport to `server`.
int64_t Hello(std::shared_ptr<GlobalOptions> options, const NetTest::HttpsServer& server) {
    return Hello(*MakeTransport(std::move(options), "https://127.0.0.1", server.Port()));
}

class HttpsTest : public ::testing::Test {
protected:
    static NetTest::HttpsServer& ServerA() {
        static NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"));
        return server;
    }
    static NetTest::HttpsServer& ServerB() {
        static NetTest::HttpsServer server(TestPki().Path("srvB.pem"), TestPki().Path("srvB.key"));
        return server;
    }
    static NetTest::HttpsServer& ServerWrongName() {
        static NetTest::HttpsServer server(TestPki().Path("srvWrong.pem"), TestPki().Path("srvWrong.key"));
        return server;
    }
    std::unique_ptr<Http::Transport> TransportA(const Http::Credentials& credentials = {}) {
        return MakeTransport(BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1", ServerA().Port(),
                             credentials);
    }
};

// Sets environment variables for one scope and restores them.
class ScopedEnv {
public:
    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// ---- Trust --------------------------------------------------------------------------------------

TEST_F(HttpsTest, BundleCaIsTrustedAndNothingElse) {
    const std::string caA = TestPki().Path("caA.pem");
    EXPECT_EQ(Hello(BundleOptions(caA), ServerA()), 200);
    // Another CA: peer verification fails (60), also when the other CA is the trusted one.
    EXPECT_EQ(Hello(BundleOptions(caA), ServerB()), -60);
    EXPECT_EQ(Hello(BundleOptions(TestPki().Path("caB.pem")), ServerA()), -60);
    EXPECT_EQ(Hello(BundleOptions(TestPki().Path("caB.pem")), ServerB()), 200);
    // Host names are checked by default: a certificate of A naming another host fails.
    EXPECT_EQ(Hello(BundleOptions(caA), ServerWrongName()), -60);
    // Only an explicit switch turns the host check off.
    auto lax = BundleOptions(caA);
    lax->SetVerifyHost(0);
    EXPECT_EQ(Hello(lax, ServerWrongName()), 200);
    // No CA named at all: nothing is trusted (libcurl's built-in CA locations are not used).
    EXPECT_EQ(Hello(std::make_shared<GlobalOptions>(), ServerA()), -60);
}

// Whether the trust store of a handshake holds, or can find through a CA directory, a certificate
// of this subject; looked at while the peer is verified.
struct StoreProbe {
    X509_NAME* subject = nullptr;
    int loaded = -1;
    bool found = false;

    static StoreProbe*& Current() {
        static thread_local StoreProbe* probe = nullptr;
        return probe;
    }
    static int Verify(int ok, X509_STORE_CTX* context) {
        StoreProbe* probe = Current();
        if (probe != nullptr && probe->loaded < 0) {
            X509_STORE* store = X509_STORE_CTX_get0_store(context);
            probe->loaded = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
            X509_STORE_CTX* lookup = X509_STORE_CTX_new();
            X509_STORE_CTX_init(lookup, store, nullptr, nullptr);
            X509_OBJECT* object = X509_OBJECT_new();
            probe->found = X509_STORE_CTX_get_by_subject(lookup, X509_LU_X509, probe->subject, object) == 1;
            X509_OBJECT_free(object);
            X509_STORE_CTX_free(lookup);
        }
        return ok;
    }
    static CURLcode Callback(CURL*, void* context, void*) {
        SSL_CTX_set_verify(static_cast<SSL_CTX*>(context), SSL_VERIFY_PEER, Verify);
        return CURLE_OK;
    }
    static CURLcode CallbackAfterProvider(CURL* curl, void* context, void* options) {
        const CURLcode code = Http::Curl::ssl_ctx_callback(curl, context, options);
        Callback(curl, context, nullptr);
        return code;
    }
};

TEST_F(HttpsTest, BuiltInCaLocationsAreNeverUsed) {
    // A certificate of the system's trust store, which libcurl's built-in CA file and directory
    // name on this system.
    BIO* bio = BIO_new_file("/etc/ssl/certs/ca-certificates.crt", "r");
    if (bio == nullptr) GTEST_SKIP() << "no system CA certificates";
    X509* system = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(system, nullptr);
    // The bundle file, the provider, and nothing named: the store holds what the options name.
    auto withFile = BundleOptions(TestPki().Path("caA.pem"));
    auto withProvider = std::make_shared<GlobalOptions>();
    withProvider->SetCaProvider([] { return Http::Curl::CaBufferList{Der("caA.der")}; });
    const struct {
        std::shared_ptr<GlobalOptions> options;
        CURLcode outcome;
        int loaded;
    } rows[] = {{withFile, CURLE_OK, 1},
                {withProvider, CURLE_OK, 1},
                {std::make_shared<GlobalOptions>(), CURLE_PEER_FAILED_VERIFICATION, 0}};
    const std::string url = ServerA().Url() + "/hello";
    for (const auto& row : rows) {
        StoreProbe probe;
        probe.subject = X509_get_subject_name(system);
        Http::Curl::Handle handle;
        CURL* curl = handle.Get();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Http::Curl::BodyCallback);
        Http::TransportResult result;
        Http::Curl::CurlDetails::Reply reply(result);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        row.options->Apply(curl);
        if (row.options->CaState() == 1) {
            // The provider's callback fills the store; the probe goes on top of it.
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, StoreProbe::CallbackAfterProvider);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, row.options.get());
        } else {
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, StoreProbe::Callback);
        }
        StoreProbe::Current() = &probe;
        EXPECT_EQ(curl_easy_perform(curl), row.outcome);
        StoreProbe::Current() = nullptr;
        EXPECT_EQ(probe.loaded, row.loaded);
        EXPECT_FALSE(probe.found);
    }
    X509_free(system);
}

TEST_F(HttpsTest, ProviderOverridesTheCaFileAndAcceptsDuplicates) {
    auto options = BundleOptions(TestPki().Path("caB.pem"));
    int calls = 0;
    options->SetCaProvider([&] {
        ++calls;
        return Http::Curl::CaBufferList{Der("caA.der"), Der("caA.der")};
    });
    EXPECT_EQ(options->CaState(), 0);
    EXPECT_EQ(Hello(options, ServerA()), 200);
    EXPECT_EQ(Hello(options, ServerB()), -60);
    EXPECT_EQ(options->CaState(), 1);
    EXPECT_EQ(calls, 1); // loaded once per options record
}

TEST_F(HttpsTest, ProviderThatThrowsFailsTheRequestAndIsAskedAgain) {
    auto options = std::make_shared<GlobalOptions>();
    bool fail = true;
    options->SetCaProvider([&] {
        if (fail) throw Common::Error(TRACE_LOCATION, 0x640099, "provider failed");
        return Http::Curl::CaBufferList{Der("caA.der")};
    });
    auto transport = MakeTransport(options, "https://127.0.0.1", ServerA().Port());
    NetTest::CurlLog log(INFORMATION);
    const Common::Error error = Thrown([&] { transport->Get(Path("/hello")); });
    EXPECT_EQ(error.GetCode(), 0x640099u);
    EXPECT_EQ(options->CaState(), 0);
    // The request was not started: no begin line.
    EXPECT_EQ(log.Text().find("+GET"), std::string::npos);

    // With a completion callback the error goes there and the call answers code 100.
    Http::TransportRequest request = Path("/hello");
    Common::Error handed;
    request.Completion = [&](const Common::Error& e, const Http::TransportResult& r) {
        handed = e;
        EXPECT_EQ(r.ResponseCode, 0);
    };
    EXPECT_EQ(transport->Get(request).ResponseCode, 100);
    EXPECT_EQ(handed.GetCode(), 0x640099u);

    fail = false;
    EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
    EXPECT_EQ(options->CaState(), 1);
}

// A request with a completion callback hands it the transfer's result, answers an empty result
// with code 100, and its end line names the transfer's own code.
TEST_F(HttpsTest, ACompletionGetsTheResultAndTheEndLineItsCode) {
    auto transport =
        MakeTransport(BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1", ServerA().Port());
    NetTest::CurlLog log(INFORMATION);
    Http::TransportRequest request = Path("/hello");
    int calls = 0;
    request.Completion = [&](const Common::Error& e, const Http::TransportResult& r) {
        ++calls;
        EXPECT_TRUE(e.IsSuccess()) << Common::FormatErrorUtf8(e);
        EXPECT_EQ(r.ResponseCode, 200);
        EXPECT_EQ(BodyOf(r), "hello");
        EXPECT_EQ(r.Server.Port, ServerA().Port());
    };
    const Http::TransportResult answered = transport->Get(request);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answered.ResponseCode, 100);
    EXPECT_TRUE(answered.Body.empty());
    EXPECT_TRUE(answered.Headers.empty());
    EXPECT_TRUE(answered.Server.Host.empty());
    const std::string text = log.Text();
    EXPECT_NE(text.find(" -GET https://127.0.0.1/hello, code: 200"), std::string::npos) << text;
    EXPECT_EQ(text.find("code: 100"), std::string::npos) << text;
}

TEST_F(HttpsTest, UnreadableProvidedCertificateAbortsTheHandshake) {
    auto options = std::make_shared<GlobalOptions>();
    options->SetCaProvider([] {
        return Http::Curl::CaBufferList{
            std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3})};
    });
    NetTest::CurlLog log(ERROR_TRACE);
    EXPECT_EQ(Hello(options, ServerA()), -42);
    EXPECT_NE(log.Text().find("== ssl_ctx_callback: "), std::string::npos);
}

TEST(HttpSslContextCallback, AnswersAbortedWithoutLoadedCertificatesAndFillsTheStoreWithThem) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    {
        GlobalOptions options;
        NetTest::CurlLog log(ERROR_TRACE);
        EXPECT_EQ(Http::Curl::ssl_ctx_callback(nullptr, context, &options), CURLE_ABORTED_BY_CALLBACK);
        EXPECT_NE(log.Text().find("== ssl_ctx_callback: not ready"), std::string::npos);

        options.SetCaProvider([] { return Http::Curl::CaBufferList{Der("caA.der"), Der("caB.der")}; });
        CURL* handle = curl_easy_init();
        options.Apply(handle);
        curl_easy_cleanup(handle);
        EXPECT_EQ(Http::Curl::ssl_ctx_callback(nullptr, context, &options), CURLE_OK);
        EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), 2);
    }
    // The record is gone and with it its entry.
    GlobalOptions other;
    EXPECT_EQ(Http::Curl::ssl_ctx_callback(nullptr, context, &other), CURLE_ABORTED_BY_CALLBACK);
    SSL_CTX_free(context);
}

TEST_F(HttpsTest, SystemStoreTrustsWhatSslCertFileAndDirName) {
    NetTest::TempDir empty;
    NetTest::TempDir withB;
    NetTest::WriteFile(withB.File("b.pem"), NetTest::ReadFile(TestPki().Path("caB.pem")));
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", TestPki().Path("caA.pem"));
    env.Set("SSL_CERT_DIR", empty.Path());
    auto system = [] {
        auto options = std::make_shared<GlobalOptions>();
        options->SetCaProvider(Http::Curl::EnumSystemCACertificates);
        options->SetVerifyHost(2);
        return options;
    };
    EXPECT_EQ(Hello(system(), ServerA()), 200);
    EXPECT_EQ(Hello(system(), ServerB()), -60);
    env.Set("SSL_CERT_DIR", empty.Path() + ":" + withB.Path());
    EXPECT_EQ(Hello(system(), ServerB()), 200);
}

TEST(HttpSystemStore, KeepsServerCertificatesOnceAndFailsOnANamedStoreThatCannotBeRead) {
    NetTest::TempDir dir;
    const auto& pki = TestPki();
    // A, a client-only CA and A again in the file; A and B in the folder.
    NetTest::WriteFile(dir.File("file.pem"), NetTest::ReadFile(pki.Path("caA.pem")) +
                                                 NetTest::ReadFile(pki.Path("caClient.pem")) +
                                                 NetTest::ReadFile(pki.Path("caA.pem")));
    NetTest::TempDir folder;
    NetTest::WriteFile(folder.File("1.pem"), NetTest::ReadFile(pki.Path("caA.pem")));
    NetTest::WriteFile(folder.File("2.pem"), NetTest::ReadFile(pki.Path("caB.pem")));
    NetTest::WriteFile(folder.File("3.txt"), "not a certificate");
    ScopedEnv env;
    env.Set("SSL_CERT_FILE", dir.File("file.pem"));
    env.Set("SSL_CERT_DIR", folder.Path());
    const Http::Curl::CaBufferList list = Http::Curl::EnumSystemCACertificates();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(*list[0], *Der("caA.der"));
    EXPECT_EQ(*list[1], *Der("caB.der"));

    // A block that cannot be read is passed over: the certificates after it still count.
    const std::string broken = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
    NetTest::WriteFile(dir.File("broken.pem"), broken + NetTest::ReadFile(pki.Path("caB.pem")) + broken +
                                                   NetTest::ReadFile(pki.Path("caA.pem")));
    {
        ScopedEnv one;
        one.Set("SSL_CERT_FILE", dir.File("broken.pem"));
        NetTest::TempDir none;
        one.Set("SSL_CERT_DIR", none.Path());
        const Http::Curl::CaBufferList read = Http::Curl::EnumSystemCACertificates();
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(*read[0], *Der("caB.der"));
        EXPECT_EQ(*read[1], *Der("caA.der"));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }

    // The intermediate store answers nothing.
    Http::Curl::CaBufferList intermediates;
    Http::Curl::EnumSystemCACertificatesInStore("CA", intermediates);
    EXPECT_TRUE(intermediates.empty());

    for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        ScopedEnv missing;
        missing.Set(variable, dir.File("missing"));
        const Common::Error error = Thrown([] { Http::Curl::EnumSystemCACertificates(); });
        EXPECT_EQ(error.GetCode(), Http::kErrorSetup) << variable;
        EXPECT_FALSE(error.GetReason().IsSuccess()) << variable;
    }
}

TEST(HttpSystemStore, ServerAuthUsageTable) {
    const auto& pki = TestPki();
    auto load = [&](const std::string& name) {
        BIO* bio = BIO_new_file(pki.Path(name).c_str(), "r");
        X509* x = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    };
    X509* noUsage = load("caA.pem");
    X509* clientOnly = load("caClient.pem");
    X509* server = load("srvA.pem");
    EXPECT_TRUE(Http::Curl::CertUsageIsServerAuth(noUsage, Http::Curl::kUsagePropertyOnly));
    EXPECT_FALSE(Http::Curl::CertUsageIsServerAuth(clientOnly, Http::Curl::kUsagePropertyOnly));
    EXPECT_TRUE(Http::Curl::CertUsageIsServerAuth(server, Http::Curl::kUsagePropertyOnly));
    // Trust settings win over the extension: a client-only certificate trusted for servers, and
    // a certificate without restriction whose trust names only client authentication.
    X509_add1_trust_object(clientOnly, OBJ_nid2obj(NID_server_auth));
    EXPECT_TRUE(Http::Curl::CertUsageIsServerAuth(clientOnly, Http::Curl::kUsagePropertyOnly));
    EXPECT_FALSE(Http::Curl::CertUsageIsServerAuth(clientOnly, Http::Curl::kUsageExtensionOnly));
    X509_add1_trust_object(noUsage, OBJ_nid2obj(NID_client_auth));
    EXPECT_FALSE(Http::Curl::CertUsageIsServerAuth(noUsage, Http::Curl::kUsagePropertyOnly));
    X509_free(noUsage);
    X509_free(clientOnly);
    X509_free(server);
}

// A self-signed certificate with the given extended-key-usage extensions (DER contents of each),
// in PEM.
std::string CertificateWithUsage(const std::vector<std::string>& usages) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(usages.size() + 1));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("usage test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    for (const std::string& usage : usages) {
        ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(usage.data()),
                              static_cast<int>(usage.size()));
        X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, data);
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
        ASN1_OCTET_STRING_free(data);
    }
    EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio, &text);
    std::string pem(text, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

TEST(HttpSystemStore, OnlyAMissingUsageExtensionMeansNoRestriction) {
    // SEQUENCE { OID serverAuth }, SEQUENCE { OID clientAuth }, and contents that are no SEQUENCE.
    const std::string server("\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 12);
    const std::string client("\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x02", 12);
    const std::string malformed("\x04\x01\x00", 3);
    const struct {
        const char* name;
        std::vector<std::string> usages;
        bool trusted;
    } rows[] = {
        {"no extension", {}, true},
        {"server authentication", {server}, true},
        {"client authentication only", {client}, false},
        {"malformed", {malformed}, false},
        {"server authentication twice", {server, server}, false},
        {"server and client authentication in two extensions", {server, client}, false},
    };
    NetTest::TempDir dir;
    NetTest::TempDir empty;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string pem = CertificateWithUsage(row.usages);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(Http::Curl::CertUsageIsServerAuth(cert, Http::Curl::kUsagePropertyOnly), row.trusted);
        EXPECT_EQ(Http::Curl::CertUsageIsServerAuth(cert, Http::Curl::kUsageExtensionOnly), row.trusted);
        X509_free(cert);
        EXPECT_EQ(ERR_peek_error(), 0u);
        // The store lists it beside a CA without restriction, or leaves it out.
        NetTest::WriteFile(dir.File("store.pem"), NetTest::ReadFile(TestPki().Path("caA.pem")) + pem);
        ScopedEnv env;
        env.Set("SSL_CERT_FILE", dir.File("store.pem"));
        env.Set("SSL_CERT_DIR", empty.Path());
        EXPECT_EQ(Http::Curl::EnumSystemCACertificates().size(), row.trusted ? 2u : 1u);
    }
}

// ---- Connections and protocol ---------------------------------------------------------------------

int Accepts(Http::Transport& transport) {
    const std::string body = BodyOf(transport.Get(Path("/stats")));
    return std::atoi(body.c_str() + body.find(':') + 1);
}

TEST_F(HttpsTest, RequestsOfOneTransportShareOneConnectionAndTransportsDoNot) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"));
    auto first = MakeTransport(options, "https://127.0.0.1", server.Port());
    EXPECT_EQ(first->Get(Path("/hello")).ResponseCode, 200);
    EXPECT_EQ(first->Get(Path("/hello")).ResponseCode, 200);
    EXPECT_EQ(Accepts(*first), 1);
    auto second = MakeTransport(options, "https://127.0.0.1", server.Port());
    EXPECT_EQ(Accepts(*second), 2);
    EXPECT_EQ(Accepts(*first), 2);
}

TEST_F(HttpsTest, OneTransportServesSeveralThreadsAtOnce) {
    NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"));
    auto transport =
        MakeTransport(BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1", server.Port());
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const Http::TransportResult result = transport->Get(Path("/hello"));
                if (result.ResponseCode == 200 && BodyOf(result) == "hello") ++answered;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), 40);
    // The connections opened for them stay with the transport.
    EXPECT_LE(Accepts(*transport), 4 + 1);
}

TEST_F(HttpsTest, ServerSeesHttp11AndTheRequestAsBuilt) {
    auto transport = TransportA();
    Http::TransportRequest request = Path("echo");
    request.Headers = {{"X-Case-Kept", "v1"}, {"Content-Type", "text/xml"}};
    request.Query = {{"q", "a b"}};
    const Http::TransportResult result = transport->Get(request);
    EXPECT_EQ(result.ResponseCode, 200);
    const std::string body = BodyOf(result);
    EXPECT_NE(body.find(R"("version": "HTTP/1.1")"), std::string::npos) << body;
    // The server offers HTTP/2 too; the transport asks for HTTP/1.1 only.
    EXPECT_NE(body.find(R"("alpn": "http/1.1")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("path": "/echo?q=a%20b")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"(["X-Case-Kept", "v1"])"), std::string::npos) << body;
    EXPECT_EQ(result.Headers.at("Content-Type"), "application/json");
    EXPECT_EQ(result.Server.Host, "https://127.0.0.1");
    EXPECT_EQ(result.Server.Port, ServerA().Port());
    EXPECT_GT(result.TotalTime, 0);
    EXPECT_FALSE(result.Timings.has_value());
    request.Timings = true;
    const Http::TransportResult timed = transport->Get(request);
    ASSERT_TRUE(timed.Timings.has_value());
    EXPECT_GT(timed.Timings->StartTransfer, 0);
}

TEST_F(HttpsTest, ResponseHeadersConcatenateRepeatsAndEndSetCookieValues) {
    const Http::TransportResult result = TransportA()->Get(Path("/cookies"));
    EXPECT_EQ(result.Headers.at("Set-Cookie"), "a=1; Path=/;b=2;");
    EXPECT_EQ(result.Headers.at("X-Multi"), "onetwo");
}

TEST_F(HttpsTest, PortIsSetOnlyWithinItsRange) {
    const std::string url = ServerA().Url();
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    // -1: the URL names the port.
    EXPECT_EQ(MakeTransport(options, url, -1)->Get(Path("/hello")).ResponseCode, 200);
    // A port in range wins over the URL's.
    EXPECT_EQ(
        MakeTransport(options, "https://127.0.0.1:1", ServerA().Port())->Get(Path("/hello")).ResponseCode,
        200);
    // Past either bound the port is not set: the URL's port is used.
    for (int32_t port : {0, 65536})
        EXPECT_EQ(MakeTransport(options, url, port)->Get(Path("/hello")).ResponseCode, 200) << port;
    // At either bound it is set and replaces the URL's (nothing listens there).
    for (int32_t port : {1, 65535}) {
        const Common::Error error = Thrown([&] { MakeTransport(options, url, port)->Get(Path("/hello")); });
        EXPECT_EQ(CurlResultOf(error), CURLE_COULDNT_CONNECT) << port;
        EXPECT_EQ(error.GetNumber("port"), static_cast<uint64_t>(port));
    }
}

TEST_F(HttpsTest, StatusesAreAnsweredAndLoggedWithTheirCode) {
    auto transport = TransportA();
    NetTest::CurlLog log(INFORMATION);
    const uint64_t before = Http::Curl::GetRequestCount();
    for (int status : {400, 404, 418, 500, 503}) {
        const Http::TransportResult result = transport->Get(Path("/status/" + std::to_string(status)));
        EXPECT_EQ(result.ResponseCode, status);
        EXPECT_EQ(BodyOf(result), "status " + std::to_string(status));
    }
    const std::string text = log.Text();
    const std::string number = "[" + std::to_string(before + 2) + "]";
    // The URI is the transport's host and the path; the port goes separately.
    const std::string uri = "https://127.0.0.1/status/404";
    EXPECT_NE(text.find(number + " +GET " + uri), std::string::npos) << text;
    EXPECT_NE(text.find(number + " -GET " + uri + ", code: 404, elapsed time "), std::string::npos) << text;
}

// Whether a request's lines are written follows the channel's level as each request begins, on the
// handle an earlier request ended with too; every request takes its number, its lines kept or not.
TEST_F(HttpsTest, EachRequestWritesItsLinesAsTheChannelsLevelThenSays) {
    auto transport = TransportA();
    const uint64_t before = Http::Curl::GetRequestCount();
    {
        NetTest::CurlLog log(WARNING);
        EXPECT_EQ(transport->Get(Path("/status/404")).ResponseCode, 404);
        EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
        EXPECT_EQ(Http::Curl::GetRequestCount(), before + 2);
        const std::string text = log.Text();
        EXPECT_EQ(text.find("GET"), std::string::npos) << text;
    }
    {
        NetTest::CurlLog log(INFORMATION);
        EXPECT_EQ(transport->Get(Path("/status/404")).ResponseCode, 404);
        const std::string text = log.Text();
        const std::string number = "[" + std::to_string(before + 3) + "]";
        EXPECT_NE(text.find(number + " +GET https://127.0.0.1/status/404"), std::string::npos) << text;
        EXPECT_NE(text.find(number + " -GET https://127.0.0.1/status/404, code: 404"), std::string::npos)
            << text;
        // Lines, not the detail trace.
        EXPECT_EQ(text.find("=> Send header"), std::string::npos) << text;
    }
    {
        NetTest::CurlLog log(DEBUG_TRACE);
        EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
        const std::string text = log.Text();
        const std::string number = "[" + std::to_string(before + 4) + "]";
        EXPECT_NE(text.find(number + " +GET https://127.0.0.1/hello"), std::string::npos) << text;
        EXPECT_NE(text.find(number + " -GET https://127.0.0.1/hello, code: 200"), std::string::npos) << text;
        EXPECT_NE(text.find("=> Send header: GET /hello"), std::string::npos) << text;
    }
    {
        NetTest::CurlLog log(WARNING);
        EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
        EXPECT_EQ(Http::Curl::GetRequestCount(), before + 5);
        const std::string text = log.Text();
        EXPECT_EQ(text.find("GET"), std::string::npos) << text;
    }
}

TEST(HttpTransport, RefusedConnectThrowsTheTransferErrorAndLogsNoEndLine) {
    const int port = NetTest::ClosedPort();
    auto transport = MakeTransport(nullptr, "http://127.0.0.1", port);
    NetTest::CurlLog log(INFORMATION);
    const Common::Error error = Thrown([&] { transport->Get(Path("/x")); });
    EXPECT_EQ(error.GetCode(), 0x2470001u);
    EXPECT_EQ(CurlResultOf(error), 7);
    EXPECT_EQ(error.GetReason().GetCode(), 0x2260007u);
    EXPECT_FALSE(error.GetReason().GetText().empty());
    EXPECT_STREQ(error.GetString("host"), "http://127.0.0.1");
    EXPECT_EQ(error.GetNumber("port"), static_cast<uint64_t>(port));
    EXPECT_STREQ(error.GetString("requestType"), "GET");
    const std::string uri = "http://127.0.0.1/x";
    EXPECT_STREQ(error.GetString("uri"), uri.c_str());
    const std::string text = log.Text();
    EXPECT_NE(text.find("+GET " + uri), std::string::npos) << text;
    EXPECT_EQ(text.find("-GET"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP transfer error"), std::string::npos) << text;

    // With a completion callback the failure is handed over instead.
    Http::TransportRequest request = Path("/x");
    Common::Error handed;
    request.Completion = [&](const Common::Error& e, const Http::TransportResult&) { handed = e; };
    EXPECT_EQ(transport->Get(request).ResponseCode, 100);
    EXPECT_EQ(handed.GetCode(), 0x2470001u);
}

TEST_F(HttpsTest, SecretBearingRequestsRefusePlainHttpAlsoOnRedirect) {
    const Http::Credentials alice{u"alice", u"pw"};
    // A redirect to plain http with credentials is refused.
    Common::Error error = Thrown([&] { TransportA(alice)->Get(Path("/redirect-http")); });
    EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
    // A cookie alone makes a request secret-bearing too.
    Http::TransportRequest withCookie = Path("/redirect-http");
    withCookie.Headers = {{"Cookie", "sid=1"}};
    error = Thrown([&] { TransportA()->Get(withCookie); });
    EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
    // A server-named address with another scheme.
    auto plain =
        MakeTransport(BundleOptions(TestPki().Path("caA.pem")), "http://127.0.0.1", ServerA().Port(), alice);
    error = Thrown([&] { plain->Get(Path("/hello")); });
    EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(Common::UnicodeToUtf8(error.GetReason().GetText()).find("http"), std::string::npos);
    // Redirects are followed a few times only.
    error = Thrown([&] { TransportA()->Get(Path("/loop")); });
    EXPECT_EQ(CurlResultOf(error), CURLE_TOO_MANY_REDIRECTS);
    // An https redirect is followed, keeping the method of a POST.
    Http::TransportRequest post = Path("/redirect-https");
    post.Body = {'x'};
    const Http::TransportResult result = TransportA(alice)->Post(post);
    EXPECT_EQ(result.ResponseCode, 200);
    EXPECT_NE(BodyOf(result).find(R"("method": "POST")"), std::string::npos);
}

// The text of the libcurl result under a transfer error.
std::string ReasonText(const Common::Error& error) {
    return Common::UnicodeToUtf8(error.GetReason().GetText());
}

TEST_F(HttpsTest, RedirectToPlainHttpIsRefusedBeforeAnythingReachesIt) {
    NetTest::PlainHttpServer plain;
    auto httpsOnly = BundleOptions(TestPki().Path("caA.pem"));
    httpsOnly->SetHttpsOnly(true);
    auto lax = BundleOptions(TestPki().Path("caA.pem"));
    // A body marked secret, a transport whose options allow https only, and credentials.
    struct Way {
        const char* name;
        std::shared_ptr<GlobalOptions> options;
        Http::Credentials credentials;
        bool secretBody;
    };
    const Way ways[] = {{"secret body", lax, {}, true},
                        {"https-only options", httpsOnly, {}, false},
                        {"credentials", lax, {u"alice", u"pw"}, false}};
    for (const Way& way : ways) {
        for (const int code : {302, 307, 308}) {
            SCOPED_TRACE(std::string(way.name) + " " + std::to_string(code));
            const std::string rest = std::to_string(plain.Port()) + "/all/echo";
            Http::TransportRequest request = Path("/to/" + std::to_string(code) + "/http/" + rest);
            request.Body = {'p', 'w'};
            request.SecretBody = way.secretBody;
            auto transport =
                MakeTransport(way.options, "https://127.0.0.1", ServerA().Port(), way.credentials);
            const Common::Error error = Thrown([&] { transport->Post(request); });
            EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
            const std::string address = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/echo";
            EXPECT_NE(ReasonText(error).find("\"" + address + "\""), std::string::npos) << ReasonText(error);
            // The same redirect to an https address is followed.
            request.Path =
                "/to/" + std::to_string(code) + "/https/" + std::to_string(ServerA().Port()) + "/all/echo";
            const Http::TransportResult result = transport->Post(request);
            EXPECT_EQ(result.ResponseCode, 200);
            EXPECT_NE(BodyOf(result).find(R"("body": "pw")"), std::string::npos) << BodyOf(result);
        }
    }
    EXPECT_EQ(plain.Accepts(), 0);
    // A line like a status line among the redirect's headers does not hide its address.
    const Common::Error hidden = Thrown([&] {
        MakeTransport(httpsOnly, "https://127.0.0.1", ServerA().Port())
            ->Get(Path("/raw/status-inside-headers"));
    });
    EXPECT_EQ(CurlResultOf(hidden), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(ReasonText(hidden).find("Refused to follow the redirect to \"http://127.0.0.1:9/x\""),
              std::string::npos)
        << ReasonText(hidden);
    // Without any of these a request may follow a redirect to plain http.
    auto transport = MakeTransport(lax, "https://127.0.0.1", ServerA().Port());
    const Http::TransportResult followed =
        transport->Get(Path("/to/302/http/" + std::to_string(plain.Port()) + "/all/hello"));
    EXPECT_EQ(BodyOf(followed), "hello");
    EXPECT_EQ(plain.Accepts(), 1);
}

TEST(HttpTransport, SecretRequestToAnAddressOtherThanHttpsIsRefusedBeforeSending) {
    NetTest::PlainHttpServer plain;
    auto plainTransport = MakeTransport(nullptr, "http://127.0.0.1", plain.Port());
    // No scheme and no default protocol: libcurl would guess plain http.
    auto guessing = MakeTransport(nullptr, "127.0.0.1", plain.Port());
    Http::TransportRequest secret = Path("/echo");
    secret.SecretBody = true;
    secret.Body = {'t', 'o', 'k'};
    NetTest::CurlLog log(ERROR_TRACE);
    for (Http::Transport* transport : {plainTransport.get(), guessing.get()}) {
        const Common::Error error = Thrown([&] { transport->Post(secret); });
        EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_NE(ReasonText(error).find("127.0.0.1/echo\""), std::string::npos) << ReasonText(error);
        // With a completion callback the refusal is handed there.
        Http::TransportRequest handed = secret;
        Common::Error seen;
        handed.Completion = [&](const Common::Error& e, const Http::TransportResult&) { seen = e; };
        EXPECT_EQ(transport->Post(handed).ResponseCode, 100);
        EXPECT_EQ(seen.GetCode(), Http::kErrorTransfer);
    }
    EXPECT_EQ(plain.Accepts(), 0);
    EXPECT_NE(log.Text().find("Refused to send the request"), std::string::npos);
    // The same request without the mark goes out.
    secret.SecretBody = false;
    EXPECT_EQ(plainTransport->Post(secret).ResponseCode, 200);
    EXPECT_EQ(plain.Accepts(), 1);
}

TEST_F(HttpsTest, HostWithoutSchemeIsSecretOnlyWithHttpsAsDefaultProtocol) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetHttpsOnly(true);
    auto transport = MakeTransport(options, "127.0.0.1", ServerA().Port());
    EXPECT_EQ(CurlResultOf(Thrown([&] { transport->Get(Path("/hello")); })), CURLE_UNSUPPORTED_PROTOCOL);
    options->SetDefaultProtocol("HTTPS");
    EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
}

// ---- Broken replies -----------------------------------------------------------------------------

TEST_F(HttpsTest, ReplyCutShortIsATransferError) {
    struct Row {
        const char* raw;
        CURLcode result;
    };
    const Row rows[] = {
        {"status-line", CURLE_GOT_NOTHING},         {"inside-headers", CURLE_PARTIAL_FILE},
        {"after-header-line", CURLE_PARTIAL_FILE},  {"before-body", CURLE_PARTIAL_FILE},
        {"inside-body", CURLE_PARTIAL_FILE},        {"inside-chunk", CURLE_PARTIAL_FILE},
        {"without-last-chunk", CURLE_PARTIAL_FILE}, {"oversized-header", CURLE_OUT_OF_MEMORY},
        {"too-many-headers", CURLE_RECV_ERROR},
    };
    auto transport = TransportA();
    NetTest::CurlLog log(INFORMATION);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const Common::Error error = Thrown([&] { transport->Get(Path(std::string("/raw/") + row.raw)); });
        EXPECT_EQ(error.GetCode(), Http::kErrorTransfer);
        EXPECT_EQ(CurlResultOf(error), row.result) << ReasonText(error);
        if (row.result == CURLE_PARTIAL_FILE) {
            EXPECT_FALSE(ReasonText(error).empty());
        }
        // No end line: no reply was answered.
        EXPECT_EQ(log.Text().find(std::string("-GET https://127.0.0.1/raw/") + row.raw), std::string::npos);
    }
    // Replies that end with the connection on purpose are complete.
    for (const char* complete : {"ends-with-close", "http10", "chunked-with-trailer"}) {
        const Http::TransportResult result = transport->Get(Path(std::string("/raw/") + complete));
        EXPECT_EQ(result.ResponseCode, 200) << complete;
        EXPECT_EQ(BodyOf(result), "abc") << complete;
    }
}

TEST_F(HttpsTest, BodyBoundHoldsForDeclaredAndUndeclaredLengths) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    EXPECT_EQ(options->MaxBodySize(), size_t{16} << 20);
    options->SetMaxBodySize(10000);
    auto transport = MakeTransport(options, "https://127.0.0.1", ServerA().Port());
    for (const char* kind : {"/bytes/", "/chunked/"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(transport->Get(Path(kind + std::to_string(10000))).Body.size(), 10000u);
        const Common::Error error = Thrown([&] { transport->Get(Path(kind + std::to_string(10001))); });
        EXPECT_EQ(CurlResultOf(error), CURLE_FILESIZE_EXCEEDED);
        EXPECT_EQ(ReasonText(error), "The reply body is larger than the limit of 10000 bytes.");
        // The transport goes on serving.
        EXPECT_EQ(BodyOf(transport->Get(Path("/hello"))), "hello");
    }
    // A HEAD reply declares a length it does not send.
    EXPECT_EQ(transport->Head(Path("/bytes/20000")).ResponseCode, 200);
}

TEST_F(HttpsTest, EndlessBodyIsStoppedAtTheBoundWithoutHoldingMuchMore) {
    // Large blocks are mapped and given back when freed whatever the allocator learnt before, so
    // that the resident set follows what is held.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ServerA(); // started before the count
    const auto opened = NetTest::ConnectionsOpened();
    [[maybe_unused]] long before = -1; // read only where the peak can be measured
    {
        auto transport = TransportA(); // the default bound
        // TLS and libcurl set up before the peak is taken.
        EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
        before = NetTest::ResetPeakResidentKiB();
        const Common::Error error = Thrown([&] { transport->Get(Path("/endless")); });
        EXPECT_EQ(CurlResultOf(error), CURLE_FILESIZE_EXCEEDED);
        EXPECT_NE(ReasonText(error).find(std::to_string(Http::Curl::kDefaultMaxBodySize) + " bytes"),
                  std::string::npos);
    }
    // Its connection is closed with the transport.
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed memory resident";
#else
    if (before < 0) GTEST_SKIP() << "the peak resident set cannot be reset here";
    const long growth = NetTest::PeakResidentKiB() - before;
    const long bound = static_cast<long>(Http::Curl::kDefaultMaxBodySize / 1024);
    EXPECT_GT(growth, bound / 2);
    EXPECT_LT(growth, bound * 3 / 2);
#endif
}

TEST_F(HttpsTest, EnvironmentProxyIsIgnored) {
    ScopedEnv env;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(NetTest::ClosedPort());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, proxy);
    // An exception for loopback in the environment would let the request go direct anyway.
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.Set(name, "");
    EXPECT_EQ(TransportA()->Get(Path("/hello")).ResponseCode, 200);
}

// ---- Proxy --------------------------------------------------------------------------------------

// libcurl is given the proxy as host:port, an IPv6 address in brackets (the settings keep it
// without them); a host given in brackets is taken as it is.
TEST(HttpProxyUrl, JoinsTheHostAndPortAsOneHostAndOnePort) {
    const struct {
        const char* Host;
        int32_t Port;
        const char* Url;
    } cases[] = {
        {"proxy.example", 3128, "proxy.example:3128"},
        {"192.0.2.7", 8080, "192.0.2.7:8080"},
        {"fd00::13", 3128, "[fd00::13]:3128"},
        {"[fd00::13]", 3128, "[fd00::13]:3128"},
        {"::1", 1, "[::1]:1"},
        // The zone after "%25", which libcurl reads as the zone whatever its first characters.
        {"fe80::1%eth0", 65535, "[fe80::1%25eth0]:65535"},
        {"fe80::1%25lo", 3128, "[fe80::1%2525lo]:3128"},
        // A port that is no port is refused (below): never no proxy, never another port.
        {"proxy.example", 0, nullptr},
        {"proxy.example", 65536, nullptr},
        {"proxy.example", 65616, nullptr},
        {"", 3128, ""},
    };
    for (const auto& c : cases) {
        GlobalOptions options;
        Network::ProxySettings settings;
        settings.Host = c.Host;
        settings.Port = c.Port;
        if (c.Url == nullptr) {
            options.SetProxy("before.example", 3128, "", "");
            EXPECT_EQ(Thrown([&] { options.SetProxy(settings); }).GetCode(), Network::kErrorProxyPort);
            EXPECT_EQ(options.ProxyUrl(), "before.example:3128"); // as it was
            continue;
        }
        options.SetProxy(settings);
        EXPECT_EQ(options.ProxyUrl(), c.Url) << c.Host;
        // libcurl reads the zone the TCP checks connect with (the host's, after its "%").
        const std::string host = c.Host;
        if (host.find('%') == std::string::npos) continue;
        CURLU* url = curl_url();
        ASSERT_NE(url, nullptr);
        ASSERT_EQ(curl_url_set(url, CURLUPART_URL, ("http://" + options.ProxyUrl()).c_str(), 0), CURLUE_OK);
        char* zone = nullptr;
        ASSERT_EQ(curl_url_get(url, CURLUPART_ZONEID, &zone, 0), CURLUE_OK);
        EXPECT_EQ(std::string(zone), host.substr(host.find('%') + 1)) << c.Host;
        curl_free(zone);
        curl_url_cleanup(url);
    }
}

TEST_F(HttpsTest, ProxyGetsDecodedCredentialsAndLoopbackGoesDirect) {
    NetTest::TempDir dir;
    const std::string user = "a b@c";
    const std::string password = "p:w%d";
    NetTest::ConnectProxy proxy(dir, user, password);
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    Network::ProxySettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = proxy.Port();
    settings.User = user;
    settings.Password = password;
    options->SetProxy(settings);
    EXPECT_EQ(options->ProxyUrl(), "127.0.0.1:" + std::to_string(proxy.Port()));

    // 127.0.0.2 goes through the proxy, which sees the user and password as they were given.
    EXPECT_EQ(MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")).ResponseCode,
              200);
    EXPECT_EQ(proxy.Log(), "CONNECT 127.0.0.2:" + std::to_string(ServerA().Port()) + " HTTP/1.1|" + user +
                               ":" + password + "\n");
    // 127.0.0.1 is never proxied.
    EXPECT_EQ(MakeTransport(options, "https://127.0.0.1", ServerA().Port())->Get(Path("/hello")).ResponseCode,
              200);
    const std::string log = proxy.Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // A proxy that refuses the credentials fails the transfer.
    options->SetProxy("127.0.0.1", proxy.Port(), user, "wrong");
    const Common::Error error =
        Thrown([&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
    EXPECT_EQ(CurlResultOf(error), CURLE_RECV_ERROR);
    EXPECT_EQ(error.GetNumber("proxyStatus"), 407u);
    // An empty host switches the proxy off again.
    options->SetProxy("", 3128, "", "");
    EXPECT_EQ(options->ProxyUrl(), "");
}

TEST_F(HttpsTest, ATunnelTheProxyRefusesKeepsTheProxysStatus) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    // The proxy cannot reach the server (502): libcurl's result alone does not tell this from other
    // receive errors, the proxy's status does.
    const Common::Error refused = Thrown(
        [&] { MakeTransport(options, "https://127.0.0.2", NetTest::ClosedPort())->Get(Path("/hello")); });
    EXPECT_EQ(CurlResultOf(refused), CURLE_RECV_ERROR);
    EXPECT_EQ(refused.GetNumber("proxyStatus"), 502u);
    EXPECT_STREQ(refused.GetFieldNames(),
                 "requestType,uri,host,port,curlResult,proxyStatus,targetHost,targetPort,$module");
    // Without a proxy the field is not there.
    options->SetProxy("", 3128, "", "");
    const Common::Error direct = Thrown(
        [&] { MakeTransport(options, "https://127.0.0.2", NetTest::ClosedPort())->Get(Path("/hello")); });
    EXPECT_EQ(CurlResultOf(direct), CURLE_COULDNT_CONNECT);
    EXPECT_STREQ(direct.GetFieldNames(),
                 "requestType,uri,host,port,curlResult,targetHost,targetPort,$module");
    EXPECT_STREQ(direct.GetString(Http::kTargetHostField), "127.0.0.2");
    EXPECT_EQ(direct.GetNumber(Http::kTargetPortField), direct.GetNumber("port"));
}

TEST_F(HttpsTest, AProxysRefusalIsNamedAsItsAnswerAndNeverTakenForTheServersRedirect) {
    // A captive portal's answers to CONNECT, and a proxy's without a reason phrase: each fails the
    // transfer with the proxy's status, and the error names the proxy's status line and the address
    // it sends the machine to; a redirect to plain http is the proxy's, not one refused as the
    // server's, also on a transport that goes over https only.
    struct Case {
        const char* Answer;
        uint64_t Status;
        const char* Named;
    };
    const Case cases[] = {
        {"HTTP/1.1 302 Found\\r\\nLocation: http://portal.example/login?from=x\\r\\nContent-Length: "
         "0\\r\\n\\r\\n",
         302,
         ": the proxy answered \"HTTP/1.1 302 Found\", Location: \"http://portal.example/login?from=x\""},
        {"HTTP/1.1 307\\r\\nlocation: https://portal.example/\\r\\n\\r\\n", 307,
         ": the proxy answered \"HTTP/1.1 307\", Location: \"https://portal.example/\""},
        {"HTTP/1.1 511 Network Authentication Required\\r\\nContent-Length: 0\\r\\n\\r\\n", 511,
         ": the proxy answered \"HTTP/1.1 511 Network Authentication Required\""},
        {"HTTP/1.1 407\\r\\nProxy-Authenticate: Basic realm=\"x\"\\r\\n\\r\\n", 407,
         ": the proxy answered \"HTTP/1.1 407\""},
    };
    auto httpsOnly = BundleOptions(TestPki().Path("caA.pem"));
    httpsOnly->SetHttpsOnly(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        NetTest::TempDir dir;
        NetTest::ConnectProxy proxy(dir, "", "", {"--refuse", c.Answer});
        httpsOnly->SetProxy("127.0.0.1", proxy.Port(), "", "");
        const Common::Error error = Thrown(
            [&] { MakeTransport(httpsOnly, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
        EXPECT_EQ(CurlResultOf(error), CURLE_RECV_ERROR);
        EXPECT_EQ(error.GetNumber("proxyStatus"), c.Status);
        EXPECT_NE(ReasonText(error).find(c.Named), std::string::npos) << ReasonText(error);
        EXPECT_EQ(ReasonText(error).find("Refused to follow"), std::string::npos) << ReasonText(error);
    }
}

// The first character of the text that a terminal or a log reader takes for a control (C0, DEL,
// C1), or that stands for a byte that was no character; empty for none.
std::string FirstControlIn(const Common::WString& text) {
    for (const Common::WChar c : text)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) return "U+" + std::to_string(c);
    return std::string();
}

TEST_F(HttpsTest, AProxysAnswerIsShownInPrintableAsciiAlone) {
    // A hostile proxy's status line and Location. The error's text keeps each byte as a character
    // of its own, so a byte from 0x80 to 0x9F would reach the terminal and the logs as a C1 control
    // (CSI, NEL), and any other byte outside ASCII as a character the proxy did not send. Each is
    // shown as "?", as the raw TCP checks show the same answer. One answer holds every form (a
    // proxy is slow to start): C1 bytes alone and in their UTF-8 form, well-formed characters whose
    // bytes hold 0x80 to 0x9F, overlong forms of CR and LF, DEL, ESC and BEL.
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir, "", "",
                                {"--refuse", "HTTP/1.1 302 A\\xc2\\x9b"
                                             "31mB\\x85\\x7f\\x1b[2J\\x07 \\xe2\\x82\\xac\\r\\n"
                                             "Location: http://p/\\x9b"
                                             "31m\\xc0\\x8d\\xc0\\x8a\\xf0\\x9f\\x94\\x92x\\r\\n\\r\\n"});
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    const Common::Error error =
        Thrown([&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
    ASSERT_EQ(CurlResultOf(error), CURLE_RECV_ERROR);
    EXPECT_EQ(FirstControlIn(error.GetReason().GetText()), "") << ReasonText(error);
    EXPECT_NE(ReasonText(error).find(": the proxy answered \"HTTP/1.1 302 A??31mB???[2J? ???\", Location: "
                                     "\"http://p/?31m????????x\""),
              std::string::npos)
        << ReasonText(error);
}

TEST_F(HttpsTest, AProxysAnswerWithANulOrAControlInAHeaderIsNamedAsTheProxysAnswer) {
    // libcurl refuses a header that holds a NUL or another control before it hands it on; the
    // failure is still the proxy's answer, named with its status line, not an argument that was
    // wrong.
    struct Case {
        const char* Answer;
        uint64_t Status;
        const char* Named;
    };
    const Case cases[] = {
        {"HTTP/1.1 302 Found\\r\\nLocation: http://portal.example/\\x00x\\r\\n\\r\\n", 302,
         ": the proxy answered \"HTTP/1.1 302 Found\""},
        {"HTTP/1.1 403 Forbidden\\r\\nX-Note: a\\x00b\\r\\n\\r\\n", 403,
         ": the proxy answered \"HTTP/1.1 403 Forbidden\""},
        {"HTTP/1.1 307 Temporary Redirect\\r\\nLocation: http://p/\\x01\\x1b[2Jx\\r\\n\\r\\n", 307,
         ": the proxy answered \"HTTP/1.1 307 Temporary Redirect\""},
        // A line without ":" is refused alike, and named for what it is.
        {"HTTP/1.1 403 Forbidden\\r\\nNo header here\\r\\n\\r\\n", 403,
         "The proxy's answer to CONNECT holds a line that is no header (without \":\", or with a NUL byte): "
         "the proxy answered \"HTTP/1.1 403 Forbidden\""},
    };
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        NetTest::TempDir dir;
        NetTest::ConnectProxy proxy(dir, "", "", {"--refuse", c.Answer});
        options->SetProxy("127.0.0.1", proxy.Port(), "", "");
        const Common::Error error = Thrown(
            [&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
        EXPECT_EQ(error.GetNumber("proxyStatus"), c.Status) << ReasonText(error);
        EXPECT_NE(CurlResultOf(error), CURLE_BAD_FUNCTION_ARGUMENT) << ReasonText(error);
        EXPECT_NE(ReasonText(error).find(c.Named), std::string::npos) << ReasonText(error);
        EXPECT_EQ(ReasonText(error).find("bad argument"), std::string::npos) << ReasonText(error);
    }
}

TEST_F(HttpsTest, ATunnelTheProxyForbidsIsNamedAsTheProxysRefusal) {
    // A 403 to CONNECT is the proxy's own rule or limit: the error names the proxy, the host and
    // port asked for and the proxy's answer, with no firewall to blame. A proxy that could not reach
    // the host (5xx), or wants credentials (407), is named no such way.
    struct Case {
        const char* Answer;
        const char* Line; // the status line named, or null for no such record
    };
    const Case cases[] = {
        {"HTTP/1.1 403 Forbidden\\r\\nContent-Length: 0\\r\\n\\r\\n", "HTTP/1.1 403 Forbidden"},
        {"HTTP/1.0 403\\r\\n\\r\\n", "HTTP/1.0 403"},
        // A line libcurl refuses in the answer: the status line stays the proxy's.
        {"HTTP/1.1 403 Proxy Error\\r\\nNo header here\\r\\n\\r\\n", "HTTP/1.1 403 Proxy Error"},
        {"HTTP/1.1 503 Service Unavailable\\r\\nContent-Length: 0\\r\\n\\r\\n", nullptr},
        {"HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: Basic realm=\\\"x\\\"\\r\\n"
         "Content-Length: 0\\r\\n\\r\\n",
         nullptr},
    };
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    const std::string hostPort = "127.0.0.2:" + std::to_string(ServerA().Port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Answer);
        NetTest::TempDir dir;
        NetTest::ConnectProxy proxy(dir, "", "", {"--refuse", c.Answer});
        options->SetProxy("127.0.0.1", proxy.Port(), "", "");
        const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
        const Common::Error error = Thrown(
            [&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
        const Common::Error record = Common::Error::FindCode(error, Http::kErrorProxyRefusedTunnel);
        if (c.Line == nullptr) {
            EXPECT_TRUE(record.IsSuccess()) << Common::FormatErrorUtf8(error);
            continue;
        }
        // Below the libcurl result, as the transfer's other details stand.
        EXPECT_EQ(error.GetCode(), Http::kErrorTransfer);
        ASSERT_EQ(error.GetReason().GetReason().GetCode(), Http::kErrorProxyRefusedTunnel)
            << Common::FormatErrorUtf8(error);
        EXPECT_EQ(error.GetNumber("proxyStatus"), 403u);
        EXPECT_STREQ(record.GetString("proxy"), proxyName.c_str());
        EXPECT_STREQ(record.GetString("host"), hostPort.c_str());
        EXPECT_EQ(record.GetNumber("status"), 403u);
        EXPECT_EQ(
            Common::UnicodeToUtf8(record.GetText()),
            "The proxy " + proxyName + " refused to open a tunnel to " + hostPort + ": it answered \"" +
                c.Line +
                "\". A rule of the proxy, or a limit it sets (the hosts and ports it tunnels to, the "
                "connections of each client), refused the tunnel before trying the host: no firewall on "
                "the way is to blame. Allow the service's hosts on the proxy, and run the check again.");
    }
}

// A request that a stop ends before its transfer begins is named by nothing of what the proxy
// answered the last request on the same kept handle: libcurl's record of that answer stays on the
// handle until a transfer begins.
TEST_F(HttpsTest, ARequestStoppedBeforeItsTransferCarriesNothingOfTheHandlesLastProxyAnswer) {
    struct StopReset {
        ~StopReset() { Common::Testing::ResetStopRequest(); }
    } reset;
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir, "", "",
                                {"--refuse", "HTTP/1.1 403 Forbidden\\r\\nContent-Length: 0\\r\\n\\r\\n"});
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    auto transport = MakeTransport(options, "https://127.0.0.2", ServerA().Port());
    const Common::Error refused = Thrown([&] { transport->Get(Path("/hello")); });
    ASSERT_EQ(refused.GetNumber("proxyStatus"), 403u) << Common::FormatErrorUtf8(refused);
    ASSERT_FALSE(Common::Error::FindCode(refused, Http::kErrorProxyRefusedTunnel).IsSuccess());

    Common::RequestStop();
    const Common::Error stopped = Thrown([&] { transport->Get(Path("/hello")); });
    EXPECT_EQ(stopped.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(stopped);
    EXPECT_TRUE(Common::Error::FindCode(stopped, Http::kErrorProxyRefusedTunnel).IsSuccess())
        << Common::FormatErrorUtf8(stopped);
    EXPECT_EQ(stopped.GetReason().GetNumber("proxyStatus"), 0u) << Common::FormatErrorUtf8(stopped);
}

TEST_F(HttpsTest, ThroughATunnelTheServersRedirectToPlainHttpIsStillRefused) {
    // The proxy's tunnel is made (its status line bare): a redirect in the reply that comes through
    // it is the server's, and is refused as one.
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir, "", "", {"--established", "HTTP/1.1 200"});
    auto httpsOnly = BundleOptions(TestPki().Path("caA.pem"));
    httpsOnly->SetHttpsOnly(true);
    httpsOnly->SetProxy("127.0.0.1", proxy.Port(), "", "");
    auto transport = MakeTransport(httpsOnly, "https://127.0.0.2", ServerA().Port());
    EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
    const Common::Error error = Thrown([&] { transport->Get(Path("/to/302/http/9/all/x")); });
    EXPECT_EQ(CurlResultOf(error), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_NE(ReasonText(error).find("Refused to follow the redirect to \"http://127.0.0.1:9/x\""),
              std::string::npos)
        << ReasonText(error);
    EXPECT_EQ(ReasonText(error).find("the proxy answered"), std::string::npos) << ReasonText(error);
    EXPECT_EQ(error.GetNumber("proxyStatus"), 0u);
}

// ---- A certificate that is not verified --------------------------------------------------------

// The record that names the refused certificate: the reason of the libcurl result.
Common::Error PeerRecordOf(const Common::Error& error) {
    return Common::Error::FindCode(error, Http::kErrorPeerNotVerified);
}

// A server certificate that does not verify is named in the error (host and port, subject,
// issuer, OpenSSL's result) whichever way trust is given, for a redirect's server as well, and
// only a tunnel through a proxy adds that the proxy may be inspecting TLS. A certificate that
// verifies, or a transfer that fails before any certificate, names none.
TEST_F(HttpsTest, AnUnverifiedCertificateIsNamedWithItsIssuerAndWhy) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    auto provided = std::make_shared<GlobalOptions>();
    provided->SetCaProvider([] { return Http::Curl::CaBufferList{Der("caA.der")}; });
    auto proxied = BundleOptions(TestPki().Path("caA.pem"));
    proxied->SetProxy("127.0.0.1", proxy.Port(), "", "");
    const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
    const std::string portA = std::to_string(ServerA().Port());
    const std::string portB = std::to_string(ServerB().Port());
    const std::string wrongPort = std::to_string(ServerWrongName().Port());
    const std::string issuerA = "CN=Kestrin Test CA A";
    const std::string issuerB = "CN=Kestrin Test CA B";

    struct Row {
        const char* name;
        std::shared_ptr<GlobalOptions> options;
        std::string host; // of the transport
        int port;
        std::string path;
        // What the error names; an empty host: no such record.
        std::string named;
        std::string subject;
        std::string issuer;
        int64_t verifyResult; // -1: libcurl's own refusal, no field
        bool namesProxy;
    };
    const Row rows[] = {
        {"another CA, from the CA file", BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1",
         ServerB().Port(), "/hello", "127.0.0.1:" + portB, "CN=srvB,O=Kestrin Tests,C=DE", issuerB,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false},
        {"another CA, from the provider", provided, "https://127.0.0.1", ServerB().Port(), "/hello",
         "127.0.0.1:" + portB, "CN=srvB,O=Kestrin Tests,C=DE", issuerB,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false},
        {"a redirect to a server of another CA", BundleOptions(TestPki().Path("caA.pem")),
         "https://127.0.0.1", ServerA().Port(), "/to/302/https/" + portB + "/all/hello", "127.0.0.1:" + portB,
         "CN=srvB,O=Kestrin Tests,C=DE", issuerB, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false},
        {"another host name", BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1",
         ServerWrongName().Port(), "/hello", "127.0.0.1:" + wrongPort, "CN=srvWrong,O=Kestrin Tests,C=DE",
         issuerA, -1, false},
        {"another CA through the proxy's tunnel", proxied, "https://127.0.0.2", ServerB().Port(), "/hello",
         "127.0.0.2:" + portB, "CN=srvB,O=Kestrin Tests,C=DE", issuerB,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true},
        // Loopback is never proxied: no proxy to name.
        {"another CA, a host the proxy is not used for", proxied, "https://127.0.0.1", ServerB().Port(),
         "/hello", "127.0.0.1:" + portB, "CN=srvB,O=Kestrin Tests,C=DE", issuerB,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false},
        {"a trusted server through the proxy", proxied, "https://127.0.0.2", ServerA().Port(), "/hello", "",
         "", "", 0, false},
        {"no connection", BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1",
         NetTest::ClosedPort(), "/hello", "", "", "", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto transport = MakeTransport(row.options, row.host, row.port);
        const Common::Error error = Thrown([&] { transport->Get(Path(row.path)); });
        const Common::Error peer = PeerRecordOf(error);
        if (row.named.empty()) {
            EXPECT_TRUE(peer.IsSuccess()) << Common::FormatErrorUtf8(error);
            continue;
        }
        ASSERT_EQ(CurlResultOf(error), CURLE_PEER_FAILED_VERIFICATION);
        // The libcurl result keeps its place under the transfer error, the record below it.
        ASSERT_EQ(error.GetReason().GetReason().GetCode(), Http::kErrorPeerNotVerified);
        EXPECT_STREQ(peer.GetString("host"), row.named.c_str());
        EXPECT_STREQ(peer.GetString("subject"), row.subject.c_str());
        EXPECT_STREQ(peer.GetString("issuer"), row.issuer.c_str());
        const std::string text = Common::UnicodeToUtf8(peer.GetText());
        const std::string result =
            row.verifyResult >= 0 ? X509_verify_cert_error_string(row.verifyResult) : ReasonText(error);
        EXPECT_EQ(text.rfind("The certificate presented for " + row.named + " could not be verified: " +
                                 result + ". Subject: " + row.subject + ". Issuer: " + row.issuer + ".",
                             0),
                  0u)
            << text;
        if (row.verifyResult >= 0) {
            EXPECT_EQ(peer.GetNumber("verifyResult"), static_cast<uint64_t>(row.verifyResult));
        } else {
            EXPECT_EQ(std::string(peer.GetFieldNames()).find("verifyResult"), std::string::npos);
        }
        if (row.namesProxy) {
            EXPECT_STREQ(peer.GetString("proxy"), proxyName.c_str());
            EXPECT_NE(text.find("The connection went through the proxy " + proxyName +
                                ", which may be inspecting TLS"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("the service's hosts must then be exempted from TLS inspection"),
                      std::string::npos);
        } else {
            EXPECT_EQ(peer.GetString("proxy"), nullptr);
            EXPECT_EQ(text.find("proxy"), std::string::npos) << text;
            // Without a proxy, a chain that leads to no trusted CA may be a device on the way
            // that inspects TLS; a certificate for another name is no such sign.
            const bool inspected = row.verifyResult == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
            EXPECT_EQ(
                text.find("A device on the way may be inspecting TLS (showing certificates of its own CA in "
                          "place of the service's): the service's hosts must then be exempted from TLS "
                          "inspection on that device.") != std::string::npos,
                inspected)
                << text;
        }
    }
}

// A machine without a certificate store (a minimal system without the CA package) trusts no CA:
// every certificate is refused for want of one. A refusal through the machine's store then names
// the places looked in and the remedy, never a device or proxy that may be inspecting TLS; with a
// store that holds other CAs, or with trust from a CA file of the tool's own, the inspection
// sentences stay.
TEST_F(HttpsTest, WithoutAStoreOnTheMachineTheRefusalNamesThePlacesLookedInNotInspection) {
    NetTest::TempDir dir;
    NetTest::TempDir emptyFolder;
    NetTest::ConnectProxy proxy(dir);
    NetTest::WriteFile(dir.File("empty.pem"), "");
    const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
    auto machine = [&](bool proxied) {
        auto options = std::make_shared<GlobalOptions>();
        options->SetMachineStore();
        if (proxied) options->SetProxy("127.0.0.1", proxy.Port(), "", "");
        return options;
    };
    const std::string noStore =
        "This machine has no certificate store that this tool can use (it looked in " +
        dir.File("empty.pem") + ", " + emptyFolder.Path() + ")";
    const std::string remedy = "Install the distribution's package of CA certificates (ca-certificates), or "
                               "name a file of trusted CA certificates in PEM form with SSL_CERT_FILE=FILE "
                               "before the command, and run the check again.";
    struct Row {
        const char* name;
        std::string storeFile; // $SSL_CERT_FILE ($SSL_CERT_DIR: the empty folder)
        std::shared_ptr<GlobalOptions> options;
        std::string host;
        bool noStoreNamed;
        bool inspectionNamed; // by a device, or by the proxy when one opened the tunnel
    };
    const Row rows[] = {
        {"no store", dir.File("empty.pem"), machine(false), "https://127.0.0.1", true, false},
        {"no store, through the proxy's tunnel", dir.File("empty.pem"), machine(true), "https://127.0.0.2",
         true, false},
        {"a store that lacks the server's CA", TestPki().Path("caB.pem"), machine(false), "https://127.0.0.1",
         false, true},
        {"a store that lacks the server's CA, through the proxy's tunnel", TestPki().Path("caB.pem"),
         machine(true), "https://127.0.0.2", false, true},
        {"no store, trust from a CA file of the tool's own", dir.File("empty.pem"),
         BundleOptions(TestPki().Path("caB.pem")), "https://127.0.0.1", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env;
        env.Set("SSL_CERT_FILE", row.storeFile);
        env.Set("SSL_CERT_DIR", emptyFolder.Path());
        auto transport = MakeTransport(row.options, row.host, ServerA().Port());
        const Common::Error error = Thrown([&] { transport->Get(Path("/hello")); });
        ASSERT_EQ(CurlResultOf(error), CURLE_PEER_FAILED_VERIFICATION) << Common::FormatErrorUtf8(error);
        const Common::Error peer = PeerRecordOf(error);
        ASSERT_FALSE(peer.IsSuccess());
        // The certificate itself is named as always.
        const std::string text = Common::UnicodeToUtf8(peer.GetText());
        EXPECT_EQ(text.rfind("The certificate presented for ", 0), 0u) << text;
        EXPECT_NE(text.find("unable to get local issuer certificate. Subject: CN=srvA"), std::string::npos)
            << text;
        EXPECT_EQ(text.find(noStore) != std::string::npos, row.noStoreNamed) << text;
        EXPECT_EQ(text.find(remedy) != std::string::npos, row.noStoreNamed) << text;
        EXPECT_EQ(text.find("may be inspecting TLS") != std::string::npos, row.inspectionNamed) << text;
        // The record keeps the code and fields the advice and the exit code are chosen by.
        EXPECT_EQ(peer.GetCode(), Http::kErrorPeerNotVerified);
        EXPECT_EQ(peer.GetString("proxy") != nullptr, row.host == "https://127.0.0.2") << text;
        // The cause the transfer's error names first: the missing store and its remedy alone, else
        // the certificate's whole record.
        const std::string cause = Common::UnicodeToUtf8(Common::FindCause(error));
        const std::string report = Common::FormatErrorUtf8(error);
        EXPECT_EQ(report.substr(0, report.find('\n')), cause);
        if (row.noStoreNamed) {
            EXPECT_EQ(cause.rfind(noStore, 0), 0u) << cause;
            EXPECT_EQ(cause.substr(cause.size() - remedy.size()), remedy) << cause;
        } else {
            EXPECT_EQ(cause, text);
        }
    }
}

TEST_F(HttpsTest, AnUnverifiedCertificatesNamesAreShownWithoutControlCharacters) {
    // A certificate's names are UTF-8 text: a C1 control in them (CSI, NEL: OpenSSL writes them
    // as they are) is shown as "?", every other character is kept, and a name longer than the
    // bound is cut between two characters.
    NetTest::TempDir dir;
    // Twelve units of twenty "é" each: as OpenSSL writes the name, CN first, the bound falls
    // between the two bytes of one.
    std::string units = "/OU=";
    for (int i = 0; i < 20; ++i) units += "\xc3\xa9";
    std::string many;
    for (int i = 0; i < 12; ++i) many += units;
    NetTest::Shell("cd '" + dir.Path() +
                   "' && openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-keyout hostile.key -out hostile.pem -days 30 -subj '/O=M\xc3\xbcller \xe2\x82\xac" +
                   many + "/CN=A\xc2\x9b" + "31mB\xc2\x85" + "C' 2>/dev/null");
    NetTest::HttpsServer server(dir.Path() + "/hostile.pem", dir.Path() + "/hostile.key");
    const Common::Error error = Thrown([&] {
        MakeTransport(BundleOptions(TestPki().Path("caA.pem")), "https://127.0.0.1", server.Port())
            ->Get(Path("/hello"));
    });
    const Common::Error peer = PeerRecordOf(error);
    ASSERT_FALSE(peer.IsSuccess()) << Common::FormatErrorUtf8(error);
    const std::string subject = peer.GetString("subject");
    EXPECT_EQ(subject.rfind("CN=A??31mB??C,", 0), 0u) << subject;
    EXPECT_EQ(FirstControlIn(Common::Utf8ToUnicode(subject)), "") << subject;
    EXPECT_EQ(subject.substr(subject.size() - 3), "...") << subject;
    EXPECT_EQ(FirstControlIn(peer.GetText()), "") << Common::UnicodeToUtf8(peer.GetText());
    // The issuer of a certificate that signed itself is the same name, cut alike.
    EXPECT_STREQ(peer.GetString("issuer"), subject.c_str());
    EXPECT_NE(Common::UnicodeToUtf8(peer.GetText()).find("Subject: CN=A??31mB??C,"), std::string::npos)
        << Common::UnicodeToUtf8(peer.GetText());
}

// What a handle's record holds is what its last new connection saw.
TEST_F(HttpsTest, ThePeerRecordBelongsToTheHandlesLastConnection) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        auto handle = std::make_unique<Http::Curl::Handle>();
        CURL* curl = handle->Get();
        const std::string url = (trusted ? ServerA().Url() : ServerB().Url()) + "/hello";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Http::Curl::BodyCallback);
        Http::TransportResult result;
        Http::Curl::CurlDetails::Reply reply(result);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        options->Apply(curl);
        EXPECT_EQ(curl_easy_perform(curl), trusted ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION);
        const Http::Curl::PeerCertificate& peer = handle->Peer();
        EXPECT_TRUE(peer.Seen);
        EXPECT_EQ(peer.Failed, !trusted);
        EXPECT_EQ(peer.Subject, trusted ? "CN=srvA,O=Kestrin Tests,C=DE" : "CN=srvB,O=Kestrin Tests,C=DE");
        if (!trusted) {
            EXPECT_EQ(peer.Result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
            EXPECT_EQ(peer.Depth, 0);
            // The same handle to a trusted server: its new connection starts a new record.
            const std::string again = ServerA().Url() + "/hello";
            curl_easy_setopt(curl, CURLOPT_URL, again.c_str());
            EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
            EXPECT_TRUE(handle->Peer().Seen);
            EXPECT_FALSE(handle->Peer().Failed);
            EXPECT_EQ(handle->Peer().Subject, "CN=srvA,O=Kestrin Tests,C=DE");
        }
        handle.reset();
    }
}

// A handle's callbacks write into the reply of the request under way, and into nothing once the
// request ended: a transfer the handle makes between requests leaves the last request's result as
// it was. Its error text is the last transfer's, and empty again when the next request begins.
TEST_F(HttpsTest, AHandleWritesOnlyTheReplyAndErrorTextOfTheRequestUnderWay) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    Http::Curl::Handle handle;
    CURL* curl = handle.Get();
    const std::string url = ServerA().Url() + "/hello";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    options->Apply(curl);
    Http::TransportResult result;
    Http::Curl::CurlDetails::Reply reply(result);
    handle.BeginReply(reply);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(BodyOf(result), "hello");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.HeadersEnded);
    const Http::HeaderMap headers = result.Headers;
    EXPECT_FALSE(headers.empty());
    EXPECT_STREQ(handle.ErrorText(), "");
    handle.EndRequest();

    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(BodyOf(result), "hello");
    EXPECT_EQ(result.Headers, headers);

    const std::string closed = "http://127.0.0.1:" + std::to_string(NetTest::ClosedPort()) + "/hello";
    curl_easy_setopt(curl, CURLOPT_URL, closed.c_str());
    EXPECT_EQ(curl_easy_perform(curl), CURLE_COULDNT_CONNECT);
    EXPECT_STRNE(handle.ErrorText(), "");
    Http::TransportResult next;
    Http::Curl::CurlDetails::Reply nextReply(next);
    handle.BeginReply(nextReply);
    EXPECT_STREQ(handle.ErrorText(), "");
}

// A transport keeps its handles for the next request: a kept handle gets its own options again
// (the peer record's slot, the debug callback) and a record of its own. Here the second request
// reuses the first one's handle and connection to A, and is sent on to B, whose certificate A's
// CA does not sign: the failure names B's certificate, never A's, which the handle saw last, and
// the trace shows the second request as it shows the first.
TEST_F(HttpsTest, AKeptHandleRecordsTheCertificateOfItsOwnRequestAndTracesIt) {
    NetTest::CurlLog log(DEBUG_TRACE);
    auto transport = TransportA();
    EXPECT_EQ(transport->Get(Path("/hello")).ResponseCode, 200);
    const std::size_t firstTrace = log.Text().size();
    const Common::Error error = Thrown(
        [&] { transport->Get(Path("/to/302/https/" + std::to_string(ServerB().Port()) + "/all/hello")); });
    ASSERT_EQ(CurlResultOf(error), CURLE_PEER_FAILED_VERIFICATION) << Common::FormatErrorUtf8(error);
    const Common::Error peer = PeerRecordOf(error);
    ASSERT_FALSE(peer.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_STREQ(peer.GetString("subject"), "CN=srvB,O=Kestrin Tests,C=DE");
    EXPECT_EQ(Common::FormatErrorUtf8(error).find("srvA"), std::string::npos)
        << Common::FormatErrorUtf8(error);
    const std::string second = log.Text().substr(firstTrace);
    EXPECT_NE(second.find("=> Send header: GET /to/302/https/"), std::string::npos) << second;
}

// ---- Verbs --------------------------------------------------------------------------------------

TEST_F(HttpsTest, EachVerbSendsItsMethodAndBody) {
    auto transport = TransportA();
    Http::TransportRequest request = Path("/echo");
    request.Body = {'d', 'a', 't', 'a'};
    struct Row {
        const char* method;
        std::function<Http::TransportResult(const Http::TransportRequest&)> call;
        bool bodySent;
    };
    const Row rows[] = {
        {"GET", [&](const auto& r) { return transport->Get(r); }, false},
        {"POST", [&](const auto& r) { return transport->Post(r); }, true},
        {"PUT", [&](const auto& r) { return transport->Put(r); }, true},
        {"PATCH", [&](const auto& r) { return transport->Patch(r); }, true},
        {"DELETE", [&](const auto& r) { return transport->Delete(r); }, true},
    };
    for (const Row& row : rows) {
        const std::string body = BodyOf(row.call(request));
        EXPECT_NE(body.find(std::string(R"("method": ")") + row.method + "\""), std::string::npos) << body;
        EXPECT_EQ(body.find(R"("body": "data")") != std::string::npos, row.bodySent) << body;
    }
    // DELETE without a body sends none.
    const std::string bare = BodyOf(transport->Delete(Path("/echo")));
    EXPECT_NE(bare.find(R"("method": "DELETE")"), std::string::npos);
    EXPECT_EQ(bare.find("Content-Length"), std::string::npos) << bare;
    // HEAD answers the headers only.
    const Http::TransportResult head = transport->Head(Path("/hello"));
    EXPECT_EQ(head.ResponseCode, 200);
    EXPECT_TRUE(head.Body.empty());
    EXPECT_EQ(head.Headers.at("Content-Length"), "5");
}

TEST_F(HttpsTest, MultipartPostsOnePartUnderItsNameOrFilepart) {
    auto transport = TransportA();
    Http::MultipartPart part;
    part.FileName = "report.txt";
    part.ContentType = "text/plain";
    part.Data = {'r', 'e', 'p'};
    std::string body = BodyOf(transport->PostMultipart(Path("/echo"), part));
    EXPECT_NE(body.find(R"("method": "POST")"), std::string::npos);
    EXPECT_NE(body.find(R"(name=\"filepart\"; filename=\"report.txt\")"), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Type: text/plain"), std::string::npos) << body;
    part.FieldName = "upload";
    body = BodyOf(transport->PostMultipart(Path("/echo"), part));
    EXPECT_NE(body.find(R"(name=\"upload\")"), std::string::npos) << body;
}

TEST_F(HttpsTest, EmptyPostSendsLengthZeroAndNeverReadsStandardInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "STDIN", 5), 5);
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    std::string body;
    const Common::Error error = Thrown([&] { body = BodyOf(TransportA()->Post(Path("/echo"))); });
    char left[8] = {};
    const ssize_t n = read(STDIN_FILENO, left, sizeof left);
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_TRUE(error.IsSuccess());
    EXPECT_NE(body.find(R"(["Content-Length", "0"])"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("body": "")"), std::string::npos) << body;
    EXPECT_EQ(std::string(left, n > 0 ? n : 0), "STDIN");
}

// The easy handle a request ended with serves a later request of the transport made as new: nothing
// of the earlier request (its method, headers, body, form) goes out with the later one.
TEST_F(HttpsTest, ALaterRequestTakesNothingOfAnEarlierOnesHandle) {
    auto transport = TransportA();
    Http::TransportRequest first = Path("/echo");
    first.Headers = {{"X-Earlier", "1"}};
    first.Body = {'d', 'a', 't', 'a'};
    std::string body = BodyOf(transport->Put(first));
    ASSERT_NE(body.find("X-Earlier"), std::string::npos) << body;
    body = BodyOf(transport->Get(Path("/echo")));
    EXPECT_NE(body.find(R"("method": "GET")"), std::string::npos) << body;
    EXPECT_EQ(body.find("X-Earlier"), std::string::npos) << body;
    EXPECT_EQ(body.find(R"("body": "data")"), std::string::npos) << body;
    Http::MultipartPart part;
    part.Data = {'r', 'e', 'p'};
    body = BodyOf(transport->PostMultipart(Path("/echo"), part));
    ASSERT_NE(body.find("filepart"), std::string::npos) << body;
    Http::TransportRequest post = Path("/echo");
    post.Body = {'x'};
    body = BodyOf(transport->Post(post));
    EXPECT_NE(body.find(R"("body": "x")"), std::string::npos) << body;
    EXPECT_EQ(body.find("filepart"), std::string::npos) << body;
}

// A request on a handle an earlier request ended with goes out exactly as on a new transport's new
// handle: for each earlier request (each method, a body, headers, a form, a failure, a redirect, a
// request over https only) and each later one, the later one's outcome (the server's echo of its
// method, path, headers and body; a HEAD's length; a failure's libcurl result) is the fresh one's.
TEST_F(HttpsTest, EachRequestOnAKeptHandleGoesOutAsOnANewOne) {
    NetTest::PlainHttpServer plain;
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetMaxBodySize(4096);
    auto withBody = [](const std::string& path, const std::string& body) {
        Http::TransportRequest request = Path(path);
        request.Headers = {{"X-Earlier", "1"}, {"Content-Type", "text/x-earlier"}};
        request.Body.assign(body.begin(), body.end());
        return request;
    };
    using Call = std::function<Http::TransportResult(Http::Transport&)>;
    struct Earlier {
        const char* name;
        Call call;
    };
    const std::string port = std::to_string(ServerA().Port());
    const Earlier earlier[] = {
        {"POST with a body", [&](auto& t) { return t.Post(withBody("/echo", "earlier-body")); }},
        {"PUT with a body", [&](auto& t) { return t.Put(withBody("/echo", "earlier-body")); }},
        {"PATCH with a body", [&](auto& t) { return t.Patch(withBody("/echo", "earlier-body")); }},
        {"DELETE with a body", [&](auto& t) { return t.Delete(withBody("/echo", "earlier-body")); }},
        {"HEAD", [&](auto& t) { return t.Head(withBody("/hello", "")); }},
        {"multipart POST",
         [&](auto& t) {
             Http::MultipartPart part;
             part.Data = {'f', 'o', 'r', 'm'};
             return t.PostMultipart(withBody("/echo", ""), part);
         }},
        {"a reply cut short", [&](auto& t) { return t.Get(withBody("/raw/inside-headers", "")); }},
        {"a body past the bound", [&](auto& t) { return t.Post(withBody("/bytes/5000", "x")); }},
        {"a redirected POST",
         [&](auto& t) { return t.Post(withBody("/to/307/https/" + port + "/all/echo", "earlier-body")); }},
        {"a request over https only",
         [&](auto& t) {
             Http::TransportRequest request = withBody("/echo", "secret");
             request.SecretBody = true;
             return t.Put(request);
         }},
        {"a completion callback",
         [&](auto& t) {
             Http::TransportRequest request = withBody("/status/503", "x");
             request.Completion = [](const Common::Error&, const Http::TransportResult&) {};
             return t.Post(request);
         }},
    };
    struct Later {
        const char* name;
        Call call;
    };
    const Later later[] = {
        {"GET", [](auto& t) { return t.Get(Path("/echo")); }},
        {"POST",
         [](auto& t) {
             Http::TransportRequest request = Path("/echo");
             request.Body = {'l', 'a', 't', 'e', 'r'};
             return t.Post(request);
         }},
        {"DELETE without a body", [](auto& t) { return t.Delete(Path("/echo")); }},
        {"HEAD", [](auto& t) { return t.Head(Path("/echo")); }},
        {"GET past the bound", [](auto& t) { return t.Get(Path("/bytes/5000")); }},
        {"GET redirected to http",
         [&](auto& t) { return t.Get(Path("/to/302/http/" + std::to_string(plain.Port()) + "/all/echo")); }},
    };
    // What the server saw of the request, as its answer tells it.
    auto outcome = [](const Call& call, Http::Transport& transport) {
        std::optional<Http::TransportResult> result;
        const Common::Error error = Thrown([&] { result = call(transport); });
        if (!error.IsSuccess()) return "failed with " + std::to_string(CurlResultOf(error));
        const auto length = result->Headers.find("Content-Length");
        return std::to_string(result->ResponseCode) + " " +
               (length != result->Headers.end() ? length->second : std::string("-")) + " " + BodyOf(*result);
    };
    std::vector<std::string> fresh;
    for (const Later& row : later) {
        fresh.push_back(outcome(row.call, *MakeTransport(options, "https://127.0.0.1", ServerA().Port())));
        EXPECT_EQ(fresh.back().find("earlier"), std::string::npos) << fresh.back();
    }
    EXPECT_NE(fresh[0].find(R"("method": "GET")"), std::string::npos) << fresh[0];
    EXPECT_NE(fresh[1].find(R"("body": "later")"), std::string::npos) << fresh[1];
    EXPECT_NE(fresh[2].find(R"("method": "DELETE")"), std::string::npos) << fresh[2];
    EXPECT_EQ(fresh[3].rfind("200 ", 0), 0u) << fresh[3];
    EXPECT_EQ(fresh[4], "failed with " + std::to_string(CURLE_FILESIZE_EXCEEDED));
    EXPECT_NE(fresh[5].find("127.0.0.1:" + std::to_string(plain.Port())), std::string::npos) << fresh[5];
    for (const Earlier& before : earlier) {
        auto transport = MakeTransport(options, "https://127.0.0.1", ServerA().Port());
        for (size_t i = 0; i < std::size(later); ++i) {
            (void)outcome(before.call, *transport);
            EXPECT_EQ(outcome(later[i].call, *transport), fresh[i])
                << later[i].name << " after " << before.name;
        }
    }
}

// A change of the options reaches the next request of a transport made before it, as a new
// transport would take it: another CA file, another proxy, no proxy (127.0.0.2 is reached only
// through a proxy, which tunnels to 127.0.0.1).
TEST_F(HttpsTest, OptionsChangedBetweenRequestsReachTheNextRequest) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy first(dir);
    NetTest::TempDir otherDir;
    NetTest::ConnectProxy second(otherDir);
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", first.Port(), "", "");
    auto transport = MakeTransport(options, "https://127.0.0.2", ServerA().Port());
    auto get = [&] { return Hello(*transport); };
    EXPECT_EQ(get(), 200);
    options->SetCaFile(TestPki().Path("caB.pem"));
    EXPECT_EQ(get(), -CURLE_PEER_FAILED_VERIFICATION);
    options->SetCaFile(TestPki().Path("caA.pem"));
    EXPECT_EQ(get(), 200);
    EXPECT_EQ(second.Log(), "");
    options->SetProxy("127.0.0.1", second.Port(), "", "");
    EXPECT_EQ(get(), 200);
    const std::string connect = "CONNECT 127.0.0.2:" + std::to_string(ServerA().Port()) + " HTTP/1.1|\n";
    EXPECT_EQ(second.Log(), connect);
    options->SetProxy("", 3128, "", "");
    EXPECT_EQ(get(), -CURLE_COULDNT_CONNECT);
    EXPECT_EQ(second.Log(), connect);
}

// An option a kept handle is given only while it is set (the default scheme of an address without
// one) is gone from its next request once it is unset: the handle starts again from libcurl's
// defaults, not from what the last request left.
TEST_F(HttpsTest, AnOptionUnsetBetweenRequestsIsGoneFromTheNextRequest) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetDefaultProtocol("https");
    auto transport = MakeTransport(options, "127.0.0.1", ServerA().Port());
    auto get = [&] { return Hello(*transport); };
    EXPECT_EQ(get(), 200);
    // Plain HTTP now, which the TLS server does not answer.
    options->SetDefaultProtocol("");
    EXPECT_LT(get(), 0);
    options->SetDefaultProtocol("https");
    EXPECT_EQ(get(), 200);
}

// A kept handle's request goes to the address it names, whatever the request before it did: the
// same address again after libcurl followed its redirect to another one, and again once the
// handle started over from libcurl's defaults (the options changed in between). The server's
// trace tells the address each request was sent to first.
TEST_F(HttpsTest, TheSameAddressAgainGoesWhereItNamesAfterARedirectAndAfterAChangeOfOptions) {
    NetTest::CurlLog log(DEBUG_TRACE);
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    auto transport = MakeTransport(options, "https://127.0.0.1", ServerA().Port());
    const std::string redirected = "/to/302/https/" + std::to_string(ServerA().Port()) + "/all/echo";
    auto sent = [&log](const std::string& path) {
        const std::string text = log.Text();
        const std::string line = "=> Send header: GET " + path + " HTTP/1.1";
        int count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    };
    for (int i = 1; i <= 3; ++i) {
        // The third one after another generation of the options.
        if (i == 3) options->SetMaxBodySize(Http::Curl::kDefaultMaxBodySize);
        const std::string body = BodyOf(transport->Get(Path(redirected)));
        EXPECT_NE(body.find(R"("path": "/echo")"), std::string::npos) << i << ": " << body;
        EXPECT_EQ(sent(redirected), i);
        EXPECT_EQ(sent("/echo"), i);
    }
}

// ---- Authorization and secrets ------------------------------------------------------------------

TEST_F(HttpsTest, TokenGoesFirstAndCredentialsGoAsBasicOnly) {
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    Http::Curl::TransportFactory factory(options);
    const Http::ServerAddress server("https://127.0.0.1", ServerA().Port());
    std::string body =
        BodyOf(factory.CreateTransportWithToken(server, {"Bearer", "tok"})->Get(Path("/echo")));
    EXPECT_NE(body.find(R"(["Authorization", "Bearer tok"])"), std::string::npos) << body;
    // An empty token value sends no authorization at all.
    body = BodyOf(factory.CreateTransportWithToken(server, {"Bearer", ""})->Get(Path("/echo")));
    EXPECT_EQ(body.find("Authorization"), std::string::npos) << body;
    body = BodyOf(factory.CreateTransportWithCredentials(server, {u"al\u00e9", u"p:w"})->Get(Path("/echo")));
    const std::string basic = "Basic " + Common::Base64Encode(std::string("al\xc3\xa9:p:w"));
    EXPECT_NE(body.find(R"(["Authorization", ")" + basic + "\"]"), std::string::npos) << body;
    body = BodyOf(factory.CreateTransportWithCredentials(server, {})->Get(Path("/echo")));
    EXPECT_EQ(body.find("Authorization"), std::string::npos) << body;
}

TEST_F(HttpsTest, DetailTraceShowsAPeersHeadersWithoutControlCharacters) {
    // A hostile proxy's header lines as libcurl hands them to the detail trace: a terminal escape
    // (a window title, BEL), a bare CR that would start a forged line where the log is read, C1
    // controls (raw and in their UTF-8 form) and an overlong form of LF. The trace shows each as
    // "?"; well-formed characters are kept.
    NetTest::CurlLog log(DEBUG_TRACE);
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir, "", "",
                                {"--refuse",
                                 "HTTP/1.1 302 Found\\r\\nLocation: http://p/\\x1b]0;owned\\x07x\\r\\n"
                                 "X-One: a\\rFORGED b\\xc2\\x9b"
                                 "31m\\x9b\\xc0\\x8a\\xc3\\xa9\\r\\n\\r\\n"});
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    options->SetProxy("127.0.0.1", proxy.Port(), "", "");
    Thrown([&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
    const std::string text = log.Text();
    EXPECT_NE(text.find("<= Recv header: Location: http://p/?]0;owned?x"), std::string::npos) << text;
    EXPECT_NE(text.find("<= Recv header: X-One: a?FORGED b??31m???\xc3\xa9"), std::string::npos) << text;
    for (const char* control : {"\x1b", "\x07", "\rFORGED", "\xc2\x9b", "\x9b", "\xc0\x8a"})
        EXPECT_EQ(text.find(control), std::string::npos) << text;
}

TEST_F(HttpsTest, DetailTraceHoldsNoSecret) {
    NetTest::CurlLog log(DEBUG_TRACE);
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    Http::Curl::TransportFactory factory(options);
    const Http::ServerAddress server("https://127.0.0.1", ServerA().Port());

    Http::TransportRequest login = Path("/echo");
    login.Headers = {{"Content-Type", "application/json"}, {"Cookie", "sid=Cookie-Secret-1"}};
    const std::string json = R"({"username" : "alice", "password" : "Json-Secret-2"})";
    login.Body.assign(json.begin(), json.end());
    const std::string echoed =
        BodyOf(factory.CreateTransportWithCredentials(server, {u"alice", u"Basic-Secret-3"})->Post(login));
    ASSERT_NE(echoed.find("Json-Secret-2"), std::string::npos); // the server did get it
    BodyOf(factory.CreateTransportWithToken(server, {"Bearer", "Token-Secret-4"})->Get(Path("/cookies")));
    // Header forms a plain name match would miss, and libcurl's own lines on cookies it keeps.
    auto signedIn = factory.CreateTransportWithCredentials(server, {u"alice", u"Basic-Secret-3"});
    EXPECT_EQ(BodyOf(signedIn->Get(Path("/raw/secret-headers"))), "ok");
    EXPECT_EQ(signedIn->Post(Path("/api/1/login")).ResponseCode, 200);

    const std::string text = log.Text();
    EXPECT_NE(text.find("=> Send header: POST /echo HTTP/1.1"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("<= Recv header: Set-Cookie: <redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("=> Send data: " + std::to_string(json.size()) + " bytes"), std::string::npos)
        << text;
    const std::string basic = Common::Base64Encode(std::string("alice:Basic-Secret-3"));
    EXPECT_NE(text.find("<= Recv header: X-After: visible"), std::string::npos) << text;
    EXPECT_NE(text.find("== Info: Server auth using Basic\r\n"), std::string::npos) << text;
    for (const std::string& secret :
         {std::string("Cookie-Secret-1"), std::string("Json-Secret-2"), std::string("Basic-Secret-3"),
          std::string("Token-Secret-4"), basic, std::string("a=1; Path"), std::string("a=\"1\""),
          std::string("Raw-Secret-1"), std::string("Raw-Secret-2"), std::string("Raw-Secret-3"),
          std::string("Raw-Secret-4"), std::string("signed-in"), std::string("alice")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

} // namespace

// ---- Middleboxes named --------------------------------------------------------------------------

namespace {

// A proxy's 407 that names only sign-in schemes the tool does not speak is named with those
// schemes and the advice, under the libcurl result (which keeps the exit code); one that offers
// Basic, another refusal, or a 407 naming no scheme is not.
TEST_F(HttpsTest, AProxyThatAsksForASignInTheToolCannotSpeakIsNamedWithItsSchemes) {
    struct Case {
        const char* name;
        const char* statusLine;
        const char* headers;
        std::string named; // empty: no such record
    };
    const Case cases[] = {
        {"Negotiate and NTLM", "HTTP/1.1 407 Proxy Authentication Required",
         "Proxy-Authenticate: Negotiate\\r\\nProxy-Authenticate: NTLM\\r\\n", "Negotiate, NTLM"},
        {"one scheme twice, in any case", "HTTP/1.1 407",
         "Proxy-Authenticate: NTLM\\r\\nproxy-authenticate: ntlm TlRMTVNTUAABAAAA\\r\\n", "NTLM"},
        {"challenges in one header, a comma in a quoted parameter", "HTTP/1.1 407 x",
         "Proxy-Authenticate: Digest realm=\\\"a, b\\\", qop=\\\"auth\\\", Negotiate\\r\\n",
         "Digest, Negotiate"},
        {"a scheme name holding controls", "HTTP/1.1 407 x",
         "Proxy-Authenticate: Neg\\x1b[2J\\x07otiate\\r\\n", "Neg?[2J?otiate"},
        {"eight schemes: all named", "HTTP/1.1 407 x",
         "Proxy-Authenticate: A1, A2, A3, A4, A5, A6, A7, A8\\r\\n", "A1, A2, A3, A4, A5, A6, A7, A8"},
        {"nine schemes: eight named", "HTTP/1.1 407 x",
         "Proxy-Authenticate: A1, A2, A3, A4, A5, A6, A7, A8, A9\\r\\n", "A1, A2, A3, A4, A5, A6, A7, A8"},
        // Every offered scheme is weighed: Basic past the eighth is still one the tool speaks.
        {"nine schemes, Basic last", "HTTP/1.1 407 x",
         "Proxy-Authenticate: A1, A2, A3, A4, A5, A6, A7, A8, Basic realm=\\\"x\\\"\\r\\n", ""},
        {"twelve headers, basic last", "HTTP/1.1 407 x",
         "Proxy-Authenticate: A1\\r\\nProxy-Authenticate: A2\\r\\nProxy-Authenticate: A3\\r\\n"
         "Proxy-Authenticate: A4\\r\\nProxy-Authenticate: A5\\r\\nProxy-Authenticate: A6\\r\\n"
         "Proxy-Authenticate: A7\\r\\nProxy-Authenticate: A8\\r\\nProxy-Authenticate: A9\\r\\n"
         "Proxy-Authenticate: A10\\r\\nProxy-Authenticate: A11\\r\\nProxy-Authenticate: basic\\r\\n",
         ""},
        {"Basic among them", "HTTP/1.1 407 x",
         "Proxy-Authenticate: Negotiate\\r\\nProxy-Authenticate: Basic realm=\\\"x\\\"\\r\\n", ""},
        {"basic in one header with another", "HTTP/1.1 407 x",
         "Proxy-Authenticate: NTLM, basic realm=\\\"x\\\"\\r\\n", ""},
        {"no scheme named", "HTTP/1.1 407 x", "", ""},
        {"not a 407", "HTTP/1.1 403 Forbidden", "Proxy-Authenticate: NTLM\\r\\n", ""},
    };
    auto options = BundleOptions(TestPki().Path("caA.pem"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetTest::TempDir dir;
        NetTest::ConnectProxy proxy(
            dir, "", "",
            {"--refuse", std::string(c.statusLine) + "\\r\\n" + c.headers + "Content-Length: 0\\r\\n\\r\\n"});
        options->SetProxy("127.0.0.1", proxy.Port(), "", "");
        const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
        const Common::Error error = Thrown(
            [&] { MakeTransport(options, "https://127.0.0.2", ServerA().Port())->Get(Path("/hello")); });
        EXPECT_EQ(CurlResultOf(error), CURLE_RECV_ERROR);
        const Common::Error record = Common::Error::FindCode(error, Http::kErrorProxySchemes);
        if (c.named.empty()) {
            EXPECT_TRUE(record.IsSuccess()) << Common::FormatErrorUtf8(error);
            continue;
        }
        ASSERT_EQ(error.GetReason().GetReason().GetCode(), Http::kErrorProxySchemes);
        EXPECT_STREQ(record.GetString("schemes"), c.named.c_str());
        EXPECT_STREQ(record.GetString("proxy"), proxyName.c_str());
        const std::string text = Common::UnicodeToUtf8(record.GetText());
        EXPECT_EQ(text.rfind("The proxy " + proxyName + " asks for a sign-in by " + c.named +
                                 ", none of which this tool speaks (it signs in to a proxy by Basic only). "
                                 "Allow the service's hosts through the proxy without a sign-in, or give the "
                                 "tool an account of the proxy that signs in by Basic",
                             0),
                  0u)
            << text;
    }
}

// A server end that takes one TCP connection, reads what comes (the client's TLS hello) and then
// sends `answer` and closes, or resets the connection.
class OneConnectionServer {
public:
    explicit OneConnectionServer(std::string answer, bool reset = false)
        : m_thread([this, answer = std::move(answer), reset] {
              const int fd = m_listener.Accept(std::chrono::seconds(20));
              if (fd < 0) return;
              char hello[16384];
              (void)::recv(fd, hello, sizeof hello, 0);
              if (!answer.empty()) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
              if (reset) {
                  const linger now{1, 0};
                  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
              }
              ::close(fd);
          }) {}
    ~OneConnectionServer() { m_thread.join(); }
    OneConnectionServer(const OneConnectionServer&) = delete;
    OneConnectionServer& operator=(const OneConnectionServer&) = delete;
    uint16_t Port() const { return m_listener.port; }

private:
    NetTest::Listener m_listener;
    std::thread m_thread;
};

// A TLS connection cut right after the TCP connection was made (the server's side read the hello
// and closed, or reset) is named as such, through a proxy with the proxy; a server that answered
// (bytes that are no TLS, an alert) is not, and the libcurl result stays what it was.
TEST_F(HttpsTest, ATlsConnectionCutRightAfterTheConnectIsNamed) {
    NetTest::TempDir dir;
    NetTest::ConnectProxy proxy(dir);
    auto direct = BundleOptions(TestPki().Path("caA.pem"));
    auto proxied = BundleOptions(TestPki().Path("caA.pem"));
    proxied->SetProxy("127.0.0.1", proxy.Port(), "", "");
    const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
    struct Case {
        const char* name;
        std::string answer;
        bool reset;
        bool throughProxy;
        bool named;
    };
    const Case cases[] = {
        {"closed after the hello", "", false, false, true},
        {"reset after the hello", "", true, false, true},
        {"closed after the hello, through the proxy's tunnel", "", false, true, true},
        {"an answer that is no TLS", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, false,
         false},
        {"a TLS alert (handshake failure)", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false, false,
         false},
        // The record and message heads of a server's hello, then the connection closed: the
        // server answered, and the cut came later.
        {"the server's hello cut short", std::string("\x16\x03\x03\x00\x06\x02\x00\x00\x46\x03\x03", 11),
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneConnectionServer server(c.answer, c.reset);
        const std::string host = c.throughProxy ? "https://127.0.0.2" : "https://127.0.0.1";
        const Common::Error error = Thrown([&] {
            MakeTransport(c.throughProxy ? proxied : direct, host, server.Port())->Get(Path("/hello"));
        });
        EXPECT_EQ(CurlResultOf(error), CURLE_SSL_CONNECT_ERROR) << Common::FormatErrorUtf8(error);
        const Common::Error record = Common::Error::FindCode(error, Http::kErrorTlsCut);
        if (!c.named) {
            EXPECT_TRUE(record.IsSuccess()) << Common::FormatErrorUtf8(error);
            continue;
        }
        ASSERT_EQ(error.GetReason().GetReason().GetCode(), Http::kErrorTlsCut)
            << Common::FormatErrorUtf8(error);
        const std::string hostPort = host.substr(8) + ":" + std::to_string(server.Port());
        EXPECT_STREQ(record.GetString("host"), hostPort.c_str());
        const std::string text = Common::UnicodeToUtf8(record.GetText());
        EXPECT_EQ(
            text.rfind("The TLS connection to " + hostPort +
                           " was cut right after the TCP connection was made, before any answer to the "
                           "TLS greeting: a filter by server name or a device that inspects TLS may be in "
                           "the way.",
                       0),
            0u)
            << text;
        const bool namesProxy = text.find("went through the proxy " + proxyName) != std::string::npos;
        EXPECT_EQ(namesProxy, c.throughProxy) << text;
        EXPECT_EQ(record.GetString("proxy") != nullptr, c.throughProxy);
    }
}

} // namespace
