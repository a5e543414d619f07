// The registration-server client and its XML-RPC executor against the testbed's registration
// server.
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <vector>

#include "../cloud_test_support.h"
#include "cloud/http_rpc_executor.h"
#include "cloud/nimbra_api.h"
#include "cloud/reg_server_api.h"
#include "file/memory_file.h"
#include "net/http/curl_transport.h"
#include "testbed_support.h"

namespace {

using CloudTest::Codes;
using CloudTest::Text;
using CloudTest::Thrown;
using CloudTestbed::Set;

// Executors bound to one testbed server by HTTPS over the system store (the testbed's CA),
// without credentials, as on the token path.
class TestbedExecutorFactory : public Vaultix::RpcExecutorFactory {
public:
    explicit TestbedExecutorFactory(std::string host = "reg.kestrin.example") : Host(std::move(host)) {}
    std::shared_ptr<Vaultix::RpcExecutor> CreateExecutor() override {
        ++Calls;
        auto options = Nimbra::MakeSystemStoreCurlOptions();
        options->SetDefaultProtocol("https");
        Http::Curl::TransportFactory factory(options);
        return std::make_shared<Backup::Online::HttpRpcExecutor>(
            factory.CreateTransportWithCredentials(Http::ServerAddress(Host, 443), Http::Credentials()));
    }
    std::string Host;
    int Calls = 0;
};

struct FileContents {
    std::string Text;
    std::unique_ptr<X509, decltype(&X509_free)> Certificate{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Key{nullptr, EVP_PKEY_free};
};

// The certificate and the key read back from a written file.
FileContents Load(Common::MemoryFile& file) {
    FileContents contents;
    const auto* data = static_cast<const char*>(file.GetData());
    contents.Text.assign(data ? data : "", static_cast<size_t>(file.Size()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(contents.Text.data(), static_cast<int>(contents.Text.size())), BIO_free);
    contents.Certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    contents.Key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return contents;
}

bool ChainsToTestbedCa(X509* certificate) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                            X509_STORE_CTX_free);
    if (X509_STORE_load_file(store.get(), CloudTestbed::Env("KESTRIN_TESTBED_CA").c_str()) != 1) return false;
    if (X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1) return false;
    return X509_verify_cert(context.get()) == 1;
}

std::string SubjectEntry(X509* certificate, int nid) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), nid, text, sizeof text);
    return text;
}

class RegistrationTestbedTest : public CloudTestbed::TestbedTest {
protected:
    void SetUp() override {
        CloudTestbed::TestbedTest::SetUp();
        for (auto& file : Files) {
            file = Common::MemoryFile::Create();
            ASSERT_TRUE(file);
        }
    }
    std::vector<rio_file*> FileList() { return {Files[0].get(), Files[1].get()}; }
    void Create(Vaultix::RegistrationServer& server, const std::string& cipher) {
        server.CreateCertificates(cipher, FileList());
    }
    std::shared_ptr<TestbedExecutorFactory> Factory = std::make_shared<TestbedExecutorFactory>();
    std::unique_ptr<Common::MemoryFile> Files[2];
};

TEST_F(RegistrationTestbedTest, BothFilesHoldACertificateOfTheCaAndTheSameKey) {
    const auto server = Vaultix::RegistrationServer::Make(u"any name", 1, Factory);
    Create(*server, CloudTestbed::Cipher("token"));
    FileContents first = Load(*Files[0]);
    FileContents second = Load(*Files[1]);
    for (FileContents* contents : {&first, &second}) {
        ASSERT_TRUE(contents->Certificate);
        ASSERT_TRUE(contents->Key);
        EXPECT_EQ(contents->Text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
        EXPECT_NE(contents->Text.find("-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"),
                  std::string::npos);
        EXPECT_EQ(X509_check_private_key(contents->Certificate.get(), contents->Key.get()), 1);
        EXPECT_TRUE(ChainsToTestbedCa(contents->Certificate.get()));
        EXPECT_EQ(EVP_PKEY_get_bits(contents->Key.get()), 2048);
        EXPECT_EQ(SubjectEntry(contents->Certificate.get(), NID_commonName), "1#user@kestrin.example::0");
    }
    EXPECT_EQ(EVP_PKEY_eq(first.Key.get(), second.Key.get()), 1);
    EXPECT_NE(X509_cmp(first.Certificate.get(), second.Certificate.get()), 0);
    EXPECT_EQ(Factory->Calls, 1);

    const auto records = Requests("reg", "/", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["method_name"].asString(), "CreateAccountCertificates");
    EXPECT_EQ(records[0]["headers"]["Content-Type"].asString(), "text/xml");
    EXPECT_TRUE(records[0]["auth"].isNull());
    EXPECT_TRUE(NewProblems().empty());

    // A second call makes a new key and uses the same executor.
    for (auto& file : Files) file = Common::MemoryFile::Create();
    Create(*server, CloudTestbed::Cipher("token"));
    FileContents again = Load(*Files[0]);
    ASSERT_TRUE(again.Key);
    EXPECT_NE(EVP_PKEY_eq(first.Key.get(), again.Key.get()), 1);
    EXPECT_EQ(Factory->Calls, 1);
}

TEST_F(RegistrationTestbedTest, SubjectWithUnstructuredName) {
    Set("reg.subject=unstructured reg.subaccount=7");
    const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
    Create(*server, CloudTestbed::Cipher("token"));
    const FileContents contents = Load(*Files[1]);
    ASSERT_TRUE(contents.Certificate);
    EXPECT_EQ(SubjectEntry(contents.Certificate.get(), NID_commonName), "user@kestrin.example");
    EXPECT_EQ(SubjectEntry(contents.Certificate.get(), NID_pkcs9_unstructuredName), "7");
}

TEST_F(RegistrationTestbedTest, MalformedRepliesWriteNothing) {
    const char* modes[] = {"one-cert",     "three-certs", "not-array", "string-elements",
                           "boolean-type", "non-xml",     "bad-base64"};
    for (const char* mode : modes) {
        SCOPED_TRACE(mode);
        Set(std::string("reg.mode=") + mode);
        const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
        const Common::Error error = Thrown([&] { Create(*server, CloudTestbed::Cipher("token")); });
        EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x2720137});
        const std::string name =
            std::string(mode) == "boolean-type" ? "MakeField" : "CreateAccountCertificates";
        EXPECT_EQ(Text(error),
                  "Internal error: The response of remote call '" + name + "' has unexpected format.");
        EXPECT_EQ(Files[0]->Size(), 0u);
        EXPECT_EQ(Files[1]->Size(), 0u);
        EXPECT_FALSE(Files[0]->HasError());
    }
}

TEST_F(RegistrationTestbedTest, FaultCodes) {
    struct Case {
        const char* Settings;
        uint32_t Code;
        const char* Text;
        const char* FieldCode; // the FaultCode field of the fixed error
    };
    const Case cases[] = {
        {"reg.fault_code=41025838", 0x272012E, "The registration server refused the request.", nullptr},
        {"reg.fault_code=0x2720200 reg.fault_string=Other", 0x2720200, "Other", nullptr},
        {"reg.fault_code=''", 0x2720138,
         "The registration server reported a failure (fault code ''): The registration server refused the "
         "request.",
         ""},
        {"reg.fault_code=0", 0x2720138, nullptr, "0"},
        {"reg.fault_code=not-a-number", 0x2720138, nullptr, "not-a-number"},
        {"reg.fault_code=6553618", 0x2720138,
         "The registration server reported a failure (fault code '6553618'): The registration server refused "
         "the "
         "request.",
         "6553618"},
        {"reg.fault_code=-41025838", 0x2720138, nullptr, "-41025838"},
        {"reg.fault_code=99999999999", 0x2720138, nullptr, "99999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        CloudTestbed::Reset();
        Set(std::string("reg.mode=fault ") + c.Settings);
        const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
        const Common::Error error = Thrown([&] { Create(*server, CloudTestbed::Cipher("token")); });
        EXPECT_EQ(Codes(error), std::vector<uint32_t>{c.Code});
        if (c.Text) {
            EXPECT_EQ(Text(error), c.Text);
        }
        if (c.FieldCode) {
            EXPECT_STREQ(error.GetFieldNames(), "FaultCode,FaultString,$module");
            EXPECT_EQ(std::string(error.GetString("FaultCode")), c.FieldCode);
        }
        EXPECT_EQ(Files[0]->Size(), 0u);
    }
    // A fault with neither code nor text is no fault: the reply then lacks its certificates.
    CloudTestbed::Reset();
    Set("reg.mode=fault reg.fault_code='' reg.fault_string=''");
    const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
    EXPECT_EQ(Codes(Thrown([&] { Create(*server, CloudTestbed::Cipher("token")); })),
              std::vector<uint32_t>{0x2720137});
    // A cipher that was used already is the server's own fault.
    CloudTestbed::Reset();
    const std::string cipher = CloudTestbed::Cipher("token");
    Create(*server, cipher);
    EXPECT_EQ(Thrown([&] { Create(*server, cipher); }).GetCode(), 0x272012Eu);
}

TEST_F(RegistrationTestbedTest, ServerAnswersAndTransportFailures) {
    // Not a registration server: its 404 is kept as the reason of the format error.
    const auto wrong = Vaultix::RegistrationServer::Make(
        u"dc1.kestrin.example", 443, std::make_shared<TestbedExecutorFactory>("dc1.kestrin.example"));
    const Common::Error error = Thrown([&] { Create(*wrong, CloudTestbed::Cipher("token")); });
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2720137, 0x247000D}));
    EXPECT_EQ(error.GetReason().GetNumber("status"), 404u);

    // A refused connection passes through unchanged.
    Set("listen.reg=false");
    const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
    const Common::Error refused = Thrown([&] { Create(*server, CloudTestbed::Cipher("token")); });
    EXPECT_EQ(refused.GetCode(), 0x2470001u);
    EXPECT_EQ(refused.GetReason().GetCode(), 0x2260007u);
    EXPECT_EQ(Files[0]->Size(), 0u);
}

TEST_F(RegistrationTestbedTest, ServerNamedWithAnotherSchemeIsRefused) {
    for (const char16_t* name : {u"http://reg.kestrin.example", u"ftp://reg.kestrin.example", u"://x"}) {
        const Common::Error error = Thrown([&] { Vaultix::RegistrationServer::Make(name, 443, Factory); });
        EXPECT_EQ(error.GetCode(), 0x2720139u);
    }
    EXPECT_EQ(Factory->Calls, 0);
    EXPECT_TRUE(Requests("reg", "/", 0).empty());
    const auto server = Vaultix::RegistrationServer::Make(u"HTTPS://reg.kestrin.example", 443, Factory);
    Create(*server, CloudTestbed::Cipher("token"));
    EXPECT_TRUE(Load(*Files[0]).Certificate);
}

TEST_F(RegistrationTestbedTest, DatacenterAddress) {
    const auto server = Vaultix::RegistrationServer::Make(u"reg.kestrin.example", 443, Factory);
    EXPECT_EQ(server->GetDatacenterAddress("x"), u"https://dc1.kestrin.example");
    // Each character of the answer is one byte of UTF-8.
    Set("reg.dc_address='https://d\xc3\x83\xc2\xa9.example'");
    EXPECT_EQ(server->GetDatacenterAddress("x"), u"https://d\u00e9.example");
    Set("reg.dc_address='\xc3\x83('");
    const Common::Error error = Thrown([&] { server->GetDatacenterAddress("x"); });
    EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x272012D});
    const auto records = Requests("reg", "/", 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["method_name"].asString(), "GetDatacenterAddress");
    EXPECT_TRUE(NewProblems().empty());
    EXPECT_EQ(Factory->Calls, 1);
}

} // namespace
