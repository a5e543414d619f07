#include <chrono>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "cloud/reg_server_api.h"
#include "cloud_test_support.h"
#include "core/thread/stop_request.h"
#include "file/file_errors.h"
#include "file/memory_file.h"
#include "formats/base64.h"

namespace {

using CloudTest::Codes;
using CloudTest::Text;
using CloudTest::Thrown;
using Vaultix::RegServer::Utils::DecodeBase64;

TEST(RegServerBase64Test, StrictTable) {
    const struct {
        const char16_t* Text;
        std::optional<std::string> Bytes;
    } cases[] = {
        {u"", std::string()},
        {u"QUJD", std::string("ABC")},
        {u"QUI=", std::string("AB")},
        {u"QQ==", std::string("A")},
        {u" Q U\tJ\r\nD \n", std::string("ABC")},
        {u"QUJDREVG\r\nR0g=\r\n", std::string("ABCDEFGH")},
        {u"QQ= =", std::string("A")},
        {u"QUI= \n", std::string("AB")},
        {u"QQ=", std::nullopt},   // a group of two characters needs two "="
        {u"QUJ", std::nullopt},   // an incomplete group without padding
        {u"QUJDR", std::nullopt}, // one character of a group
        {u"Q===", std::nullopt},  // padding after one character
        {u"QUJD=", std::nullopt}, // padding after a complete group
        {u"QUI=QUJD", std::nullopt},
        {u"QQ==QQ==", std::nullopt},
        {u"QUJD!", std::nullopt},
        {u"QU-D", std::nullopt}, // the URL alphabet is not this one
        {u"QU_D", std::nullopt},
        {u"QUJ\u00c4", std::nullopt},
        {u"QUJ\u0144", std::nullopt}, // its low byte is "D"
        {u"QUJ\uff44", std::nullopt},
        {u"QUJD\v", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Common::UnicodeToUtf8(c.Text));
        EXPECT_EQ(DecodeBase64(c.Text), c.Bytes);
    }
    // Line breaks every 64 characters, as PEM writes them.
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> b64(BIO_new(BIO_f_base64()), BIO_free_all);
    BIO* memory = BIO_new(BIO_s_mem());
    BIO_push(b64.get(), memory);
    ASSERT_EQ(BIO_write(b64.get(), bytes.data(), static_cast<int>(bytes.size())), 200);
    ASSERT_EQ(BIO_flush(b64.get()), 1);
    char* text = nullptr;
    const long length = BIO_get_mem_data(memory, &text);
    const std::string lines(text, static_cast<size_t>(length));
    ASSERT_NE(lines.find('\n'), std::string::npos);
    EXPECT_EQ(DecodeBase64(Common::Utf8ToUnicode(lines)), bytes);
}

TEST(RegServerKeyTest, KeyAndSigningRequest) {
    const Vaultix::RegServer::KeyPtr key = Vaultix::RegServer::GenerateRSAKeyPair(2048, 0x10001);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    const Vaultix::RegServer::RequestPtr request =
        Vaultix::RegServer::CreateCertificateSigningRequest(key.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_REQ_verify(request.get(), key.get()), 1);

    // A size OpenSSL refuses is a key generation failure.
    EXPECT_EQ(Codes(Thrown([] { Vaultix::RegServer::GenerateRSAKeyPair(64, 0x10001); })),
              std::vector<uint32_t>{0x272012F});
    EXPECT_EQ(Text(Thrown([] { Vaultix::RegServer::GenerateRSAKeyPair(2048, 4); })),
              "Internal error: Failed to generate an RSA key.");
}

// The run's stop reaches the key's generation: a stop asked for before it ends it at OpenSSL's first
// look, one asked from another thread at a drawn moment of the search ends it within OpenSSL's
// next steps (a behaviour bound of half a second, generous against a busy machine), each time with
// the stop's error rather than the generation's failure, and nothing left in OpenSSL's error queue.
class RegServerKeyStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        Common::Testing::ResetStopRequest();
        ERR_clear_error();
    }
    void TearDown() override { Common::Testing::ResetStopRequest(); }
};

TEST_F(RegServerKeyStopTest, AStopAskedBeforeEndsItAtOnce) {
    Common::RequestStop();
    EXPECT_EQ(Codes(Thrown([] { Vaultix::RegServer::GenerateRSAKeyPair(2048, 0x10001); })),
              std::vector<uint32_t>{Common::kErrorStopRequested});
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(RegServerKeyStopTest, AStopFromAnotherThreadEndsTheSearchWithinHalfASecond) {
    using Clock = std::chrono::steady_clock;
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        // 4096 bits: a search of a good part of a second at least, so the stop lands during it.
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
        SCOPED_TRACE(testing::Message() << "stop after " << delay.count() << " us");
        Common::Testing::ResetStopRequest();
        Clock::time_point stopped;
        std::thread stopper([&] {
            std::this_thread::sleep_for(delay);
            stopped = Clock::now();
            Common::RequestStop();
        });
        const Common::Error error = Thrown([] { Vaultix::RegServer::GenerateRSAKeyPair(4096, 0x10001); });
        const Clock::time_point ended = Clock::now();
        stopper.join();
        EXPECT_EQ(Codes(error), std::vector<uint32_t>{Common::kErrorStopRequested});
        EXPECT_LT(ended - stopped, std::chrono::milliseconds(500));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// An output file that takes `room` bytes, then fails with "The disk is full.".
class FullFile : public o_file {
public:
    using o_file::Write;
    explicit FullFile(size_t room) : Room(room) {}
    void Write(const void* buffer, uint64_t size, uint64_t& written) override {
        written = 0;
        if (HasError()) return;
        if (Data.size() + size > Room) {
            SetLastError(Common::Error(TRACE_LOCATION, 0x40004));
            return;
        }
        Data.append(static_cast<const char*>(buffer), static_cast<size_t>(size));
        written = size;
    }
    void Fail() { SetLastError(Common::Error(TRACE_LOCATION, 0x40003)); }
    std::string Data;
    size_t Room;
};

using CertificatePtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate of the key signed by itself, valid for an hour.
CertificatePtr SelfSigned(EVP_PKEY* key) {
    CertificatePtr certificate(X509_new(), X509_free);
    X509_set_version(certificate.get(), 2);
    X509_set_pubkey(certificate.get(), key);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) certificate.reset();
    return certificate;
}

TEST(RegServerWriteTest, CertificateThenKeyAndTheFilesErrorAsReason) {
    const Vaultix::RegServer::KeyPtr key = Vaultix::RegServer::GenerateRSAKeyPair(2048, 0x10001);
    const CertificatePtr certificate = SelfSigned(key.get());
    ASSERT_TRUE(certificate);

    FullFile file(1 << 20);
    Vaultix::RegServer::WriteBothToFile(certificate.get(), key.get(), file);
    const size_t keyStart = file.Data.find("-----BEGIN PRIVATE KEY-----\n");
    ASSERT_NE(keyStart, std::string::npos);
    EXPECT_EQ(file.Data.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(file.Data.substr(keyStart - 26, 26), "-----END CERTIFICATE-----\n");
    EXPECT_EQ(file.Data.substr(file.Data.size() - 26), "-----END PRIVATE KEY-----\n");

    // Full while the certificate is written, full while the key is written, failed before.
    const size_t certificateSize = keyStart;
    for (size_t room : {size_t{100}, certificateSize + 100}) {
        SCOPED_TRACE(room);
        FullFile full(room);
        const Common::Error error =
            Thrown([&] { Vaultix::RegServer::WriteBothToFile(certificate.get(), key.get(), full); });
        EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2720132, 0x40004}));
        EXPECT_EQ(Text(error), "Internal error: Failed to write to x509 file.");
        EXPECT_FALSE(full.HasError()); // taken out of the file
        EXPECT_LE(full.Data.size(), room);
    }
    FullFile failed(1 << 20);
    failed.Fail();
    const Common::Error error =
        Thrown([&] { Vaultix::RegServer::WriteBothToFile(certificate.get(), key.get(), failed); });
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x2720132, 0x40003}));
    EXPECT_TRUE(failed.Data.empty());
}

TEST(RegServerFaultTest, ServerTextIsNotReadAsATemplate) {
    // Placeholders and subformats in the server's fault code or text are shown as sent: neither
    // is expanded with the other, and no subformat is looked up for them.
    const struct {
        const char16_t* Code;
        const char16_t* Text;
        const char* Expected;
    } cases[] = {
        {u"{1}", u"refused", "The registration server reported a failure (fault code '{1}'): refused"},
        {u"{1,nosuch}", u"x", "The registration server reported a failure (fault code '{1,nosuch}'): x"},
        {u"{1,choice,0#zero|0<more}", u"5",
         "The registration server reported a failure (fault code '{1,choice,0#zero|0<more}'): 5"},
        {u"7", u"{0} and {1}", "The registration server reported a failure (fault code '7'): {0} and {1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        const Common::Error error = Vaultix::RegServer::MakeFaultError(TRACE_LOCATION, c.Code, c.Text);
        EXPECT_EQ(error.GetCode(), 0x2720138u);
        EXPECT_EQ(Text(error), c.Expected);
        EXPECT_EQ(std::string(error.GetString("FaultCode")), Common::UnicodeToUtf8(c.Code));
    }
}

TEST(RegServerTextTest, Utf8Decoding) {
    EXPECT_EQ(Vaultix::RegServer::Utils::DecodeUtf8("dc1.example \xc3\xa9"), u"dc1.example \u00e9");
    const Common::Error error = Thrown([] { Vaultix::RegServer::Utils::DecodeUtf8("bad \xc3("); });
    EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x272012D});
    EXPECT_EQ(Text(error), "Internal error: Failed to convert the string from UTF-8 to a wide string.");
}

} // namespace

namespace {

class NullExecutorFactory : public Vaultix::RpcExecutorFactory {
public:
    std::shared_ptr<Vaultix::RpcExecutor> CreateExecutor() override {
        ++Calls;
        return nullptr;
    }
    int Calls = 0;
};

TEST(RegServerExecutorTest, MissingFactoryOrExecutorIsAnErrorAndWritesNothing) {
    auto file = Common::MemoryFile::Create();
    ASSERT_TRUE(file);
    const auto withoutFactory = Vaultix::RegistrationServer::Make(u"reg", 443, nullptr);
    EXPECT_EQ(Codes(Thrown([&] { withoutFactory->CreateCertificates("c", {file.get()}); })),
              std::vector<uint32_t>{0x2720137});
    auto factory = std::make_shared<NullExecutorFactory>();
    const auto server = Vaultix::RegistrationServer::Make(u"reg", 443, factory);
    EXPECT_EQ(Text(Thrown([&] { server->GetDatacenterAddress("x"); })),
              "Internal error: The response of remote call 'CreateExecutor' has unexpected format.");
    EXPECT_EQ(Thrown([&] { server->CreateCertificates("c", {file.get()}); }).GetCode(), 0x2720137u);
    EXPECT_EQ(factory->Calls, 2);
    EXPECT_EQ(file->Size(), 0u);
}

// An executor that answers one array of Base64 certificates and records nothing else.
class CertificateReplyExecutor : public Vaultix::RpcExecutor {
public:
    explicit CertificateReplyExecutor(std::vector<std::string> certificates)
        : Certificates(std::move(certificates)) {}
    bool Execute(const Vaultix::RpcRequestMessage&, Vaultix::RpcResponseMessage& response) override {
        auto list = std::make_unique<Vaultix::RpcArrayField>();
        for (const std::string& der : Certificates) {
            const std::string text = Common::Base64Encode(der);
            list->Add(std::make_unique<Vaultix::RpcPrimitiveField>(
                Vaultix::RpcPrimitiveField::kBase64, Common::WString(text.begin(), text.end())));
        }
        response.AddParam(std::move(list));
        return true;
    }
    std::vector<std::string> Certificates;
};

class CertificateReplyFactory : public Vaultix::RpcExecutorFactory {
public:
    explicit CertificateReplyFactory(std::vector<std::string> certificates)
        : Executor(std::make_shared<CertificateReplyExecutor>(std::move(certificates))) {}
    std::shared_ptr<Vaultix::RpcExecutor> CreateExecutor() override { return Executor; }
    std::shared_ptr<CertificateReplyExecutor> Executor;
};

// The DER form of a small self-signed certificate.
std::string SelfSignedDer() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const CertificatePtr certificate = SelfSigned(key.get());
    if (!certificate) return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

TEST(RegServerReplyTest, CertificateWithBytesAfterItIsRefusedAndNothingIsWritten) {
    const std::string der = SelfSignedDer();
    ASSERT_FALSE(der.empty());
    struct Row {
        const char* name;
        std::string second;
        bool accepted;
    };
    const Row rows[] = {{"exact", der, true},
                        {"one byte after", der + '\0', false},
                        {"a second certificate after", der + der, false},
                        {"cut by one byte", der.substr(0, der.size() - 1), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = Common::MemoryFile::Create();
        auto second = Common::MemoryFile::Create();
        ASSERT_TRUE(first && second);
        const auto server = Vaultix::RegistrationServer::Make(
            u"reg", 443,
            std::make_shared<CertificateReplyFactory>(std::vector<std::string>{der, row.second}));
        Common::Error error;
        try {
            server->CreateCertificates("c", {first.get(), second.get()});
        } catch (const Common::Error& thrown) {
            error = thrown;
        }
        if (row.accepted) {
            EXPECT_TRUE(error.IsSuccess());
            EXPECT_GT(first->Size(), 0u);
            EXPECT_GT(second->Size(), 0u);
        } else {
            EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x2720137});
            EXPECT_EQ(first->Size(), 0u);
            EXPECT_EQ(second->Size(), 0u);
        }
    }
}

} // namespace
