#include "net/ssl/certificate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <ostream>

#include "core/text_conversion.h"
#include "file/memory_file.h"
#include "support.h"

namespace {

using NetTest::TestPki;
using NetTest::Thrown;

std::string Utf8(const Common::WString& text) { return Common::UnicodeToUtf8(text); }

// The key of a PEM file in its type-specific DER form.
std::vector<uint8_t> KeyDer(const std::string& pemFile) {
    BIO* bio = BIO_new_file(TestPki().Path(pemFile).c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EXPECT_NE(key, nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(i2d_PrivateKey(key, nullptr)));
    unsigned char* out = der.data();
    i2d_PrivateKey(key, &out);
    EVP_PKEY_free(key);
    return der;
}

std::unique_ptr<Network::CertificateObject> LeafWithKey() {
    const auto key = Network::CreateKeyData(KeyDer("leafRsa.key"), 1);
    return Network::CreateCertificateObject(NetTest::ReadBytes(TestPki().Path("leafRsa.der")), *key);
}

std::unique_ptr<Network::CertificateObject> WithoutKey(const std::string& derFile) {
    const Network::KeyDataImpl none({}, 1);
    return Network::CreateCertificateObject(NetTest::ReadBytes(TestPki().Path(derFile)), none);
}

// A self-signed EC certificate built here, for what the openssl command cannot write.
X509* BuildCertificate(const std::function<void(X509*)>& customize) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("built"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    customize(x);
    X509_sign(x, key, EVP_sha256());
    EVP_PKEY_free(key);
    return x;
}

void AddDnsNames(X509* x, const std::vector<std::string>& names) {
    GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
    for (const std::string& n : names) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, n.data(), static_cast<int>(n.size()));
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(list, name);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(list);
}

// ---- Key data -----------------------------------------------------------------------------------

TEST(KeyData, IsTheLittleEndianTypeFollowedByTheDerBytes) {
    const auto key = Network::CreateKeyData({0xAA, 0xBB, 0xCC}, 6);
    ASSERT_NE(key, nullptr);
    std::vector<uint8_t> bytes;
    key->Serialize(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{6, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(key->GetType(), 6);
    std::vector<uint8_t> der;
    EXPECT_TRUE(key->GetKey(der));
    EXPECT_EQ(der, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));

    Network::KeyDataImpl wide({1}, 0x01020304);
    wide.Serialize(bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{4, 3, 2, 1, 1}));
    EXPECT_EQ(wide.GetType(), 0x01020304);

    EXPECT_EQ(Network::CreateKeyData({}, 1), nullptr);
}

TEST(KeyData, KeyTypeTable) {
    const std::pair<int32_t, int32_t> toEvp[] = {{1, EVP_PKEY_RSA}, {2, EVP_PKEY_RSA}, {3, EVP_PKEY_DSA},
                                                 {4, EVP_PKEY_DSA}, {5, EVP_PKEY_DH},  {6, EVP_PKEY_EC}};
    for (const auto& [type, evp] : toEvp) EXPECT_EQ(Network::KeyType2EVP(type), evp) << type;
    const std::pair<int32_t, int32_t> fromEvp[] = {
        {EVP_PKEY_RSA, 1}, {EVP_PKEY_DSA, 3}, {EVP_PKEY_DH, 5}, {EVP_PKEY_EC, 6}};
    for (const auto& [evp, type] : fromEvp) EXPECT_EQ(Network::EVP2KeyType(evp), type) << evp;
    EXPECT_EQ((std::vector<int32_t>{6, 116, 28, 408}),
              (std::vector<int32_t>{EVP_PKEY_RSA, EVP_PKEY_DSA, EVP_PKEY_DH, EVP_PKEY_EC}));
    for (int32_t bad : {0, 7, -1})
        EXPECT_EQ(Thrown([&] { Network::KeyType2EVP(bad); }).GetCode(), 0x303FCu) << bad;
    for (int32_t bad : {0, EVP_PKEY_ED25519, EVP_PKEY_RSA_PSS})
        EXPECT_EQ(Thrown([&] { Network::EVP2KeyType(bad); }).GetCode(), 0x303FCu) << bad;
}

// ---- Certificate objects ------------------------------------------------------------------------

TEST(CertificateObject, DerAndPemRoundTrips) {
    const auto leaf = LeafWithKey();
    std::vector<uint8_t> der;
    leaf->GetCertificate(der, Network::kCertificateDer);
    EXPECT_EQ(der, NetTest::ReadBytes(TestPki().Path("leafRsa.der")));

    // Without a key: one block, byte for byte what the openssl command wrote.
    const auto bare = WithoutKey("leafRsa.der");
    EXPECT_FALSE(bare->HasPrivateKey());
    std::vector<uint8_t> pem;
    bare->GetCertificate(pem, Network::kCertificatePem);
    EXPECT_EQ(std::string(pem.begin(), pem.end()), NetTest::ReadFile(TestPki().Path("leafRsa.pem")));

    // With a key: the certificate block, then an unencrypted PKCS #8 key block of the same key.
    leaf->GetCertificate(pem, Network::kCertificatePem);
    const std::string text(pem.begin(), pem.end());
    const size_t keyAt = text.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(keyAt, std::string::npos);
    EXPECT_EQ(text.substr(0, keyAt), NetTest::ReadFile(TestPki().Path("leafRsa.pem")));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(bio);

    EXPECT_EQ(Thrown([&] { leaf->GetCertificate(pem, 2); }).GetCode(), 0x303F5u);
}

TEST(CertificateObject, PrivateKeyComesBackAsKeyData) {
    const auto leaf = LeafWithKey();
    const auto key = leaf->GetPrivateKey();
    EXPECT_EQ(key->GetType(), 1);
    std::vector<uint8_t> der;
    ASSERT_TRUE(key->GetKey(der));
    EXPECT_EQ(der, KeyDer("leafRsa.key"));

    // An EC key keeps its type.
    const auto ecKey = Network::CreateKeyData(KeyDer("srvA.key"), 6);
    const auto ec = Network::CreateCertificateObject(NetTest::ReadBytes(TestPki().Path("caA.der")), *ecKey);
    EXPECT_EQ(ec->GetPrivateKey()->GetType(), 6);

    EXPECT_EQ(Thrown([] { WithoutKey("caA.der")->GetPrivateKey(); }).GetCode(), 0x303F0u);
}

TEST(CertificateObject, NamesAndSelfSignature) {
    const auto leaf = WithoutKey("leafRsa.der");
    EXPECT_EQ(Utf8(leaf->GetName()), "/C=DE/O=Kestrin Tests/CN=leafRsa");
    EXPECT_EQ(Utf8(leaf->GetSubject()), "/C=DE/O=Kestrin Tests/CN=leafRsa");
    EXPECT_EQ(Utf8(leaf->GetIssuer()), "/CN=Kestrin Test CA A");
    EXPECT_FALSE(leaf->IsSelfSigned());
    EXPECT_TRUE(WithoutKey("caA.der")->IsSelfSigned());
    EXPECT_TRUE(leaf->IsDefaultKind());
    EXPECT_FALSE(leaf->IsSpecialKind());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertificateObject, ThumbprintIsTheSha1FingerprintOfTheOpensslCommand) {
    std::vector<uint8_t> thumbprint;
    WithoutKey("leafRsa.der")->GetThumbprint(thumbprint);
    ASSERT_EQ(thumbprint.size(), 20u);
    std::string hex;
    char two[4];
    for (uint8_t b : thumbprint) {
        snprintf(two, sizeof two, "%02X:", b);
        hex += two;
    }
    hex.pop_back();
    const std::string out =
        NetTest::Shell("openssl x509 -noout -fingerprint -sha1 -in '" + TestPki().Path("leafRsa.pem") + "'");
    EXPECT_EQ(out.substr(out.find('=') + 1), hex + "\n") << out;
}

class NamedLocation : public Network::CertificateLocation {
public:
    std::unique_ptr<Network::CertificateLocation> Clone() const override {
        return std::make_unique<NamedLocation>();
    }
    Common::WString Name() const override { return u"etc/certs/client.pem"; }
};

TEST(CertificateObject, PathNeedsASourceLocation) {
    std::vector<uint8_t> der = NetTest::ReadBytes(TestPki().Path("leafRsa.der"));
    const unsigned char* p = der.data();
    Network::CertificateObjectImpl located(d2i_X509(nullptr, &p, static_cast<long>(der.size())), nullptr, 0,
                                           std::make_unique<NamedLocation>());
    std::vector<uint8_t> thumbprint;
    located.GetThumbprint(thumbprint);
    std::string hex;
    char two[3];
    for (uint8_t b : thumbprint) {
        snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    EXPECT_EQ(Utf8(located.Path()), "file:///etc/certs/client.pem#" + hex);
    EXPECT_EQ(Utf8(located.Clone()->Path()), "file:///etc/certs/client.pem#" + hex);
    EXPECT_EQ(Thrown([] { WithoutKey("leafRsa.der")->Path(); }).GetCode(), 0x30406u);
}

TEST(CertificateObject, CloneCopiesTheKeyButNotTheChain) {
    const auto leaf = LeafWithKey();
    leaf->SetChainOfTrust(NetTest::ReadBytes(TestPki().Path("caA.der")));
    leaf->SetChainOfTrust(NetTest::ReadBytes(TestPki().Path("caB.der")));
    auto chain = leaf->GetChainOfTrust();
    std::vector<std::string> names;
    for (; chain->IsValid(); chain->Next()) {
        EXPECT_FALSE(chain->Current().HasPrivateKey());
        names.push_back(Utf8(chain->Current().GetSubject()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/CN=Kestrin Test CA A", "/CN=Kestrin Test CA B"}));

    const auto copy = leaf->Clone();
    EXPECT_TRUE(copy->HasPrivateKey());
    std::vector<uint8_t> a, b;
    leaf->GetPrivateKey()->GetKey(a);
    copy->GetPrivateKey()->GetKey(b);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(copy->GetChainOfTrust()->IsValid());

    // A chain certificate that does not read is refused and the chain stays as it was.
    const Common::Error error = Thrown([&] { leaf->SetChainOfTrust({1, 2, 3}); });
    EXPECT_EQ(error.GetCode(), 0x30411u);
    int count = 0;
    for (auto it = leaf->GetChainOfTrust(); it->IsValid(); it->Next()) ++count;
    EXPECT_EQ(count, 2);
}

TEST(CertificateObject, DnsNamesAndAZeroByteInOne) {
    EXPECT_EQ(WithoutKey("leafRsa.der")->GetDnsNames(),
              (std::vector<Common::WString>{u"one.test", u"two.test"}));
    EXPECT_TRUE(WithoutKey("caA.der")->GetDnsNames().empty());
    X509* x = BuildCertificate([](X509* c) { AddDnsNames(c, {"good.test", std::string("bad\0.test", 9)}); });
    Network::CertificateObjectImpl withZero(x, nullptr);
    EXPECT_TRUE(withZero.GetDnsNames().empty());
}

TEST(CertificateObject, ExtensionValuesAreBoundedByTheirDerLengths) {
    std::vector<std::pair<std::string, std::string>> extensions;
    ASSERT_TRUE(WithoutKey("leafRsa.der")->GetExtensions(extensions));
    std::map<std::string, std::string> byName(extensions.begin(), extensions.end());
    EXPECT_EQ(byName.at("subjectAltName"), std::string("\x82\x08one.test\x82\x08two.test"));
    EXPECT_EQ(byName.at("basicConstraints"), "");
    EXPECT_TRUE(byName.count("extendedKeyUsage"));

    // A value longer than 127 bytes has a long-form length: the content is read whole.
    std::vector<std::string> names;
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        names.push_back("host" + std::to_string(10 + i) + ".example");
        expected += std::string("\x82\x0E") + names.back();
    }
    X509* x = BuildCertificate([&](X509* c) { AddDnsNames(c, names); });
    Network::CertificateObjectImpl many(x, nullptr);
    std::vector<std::pair<std::string, std::string>> manyExtensions;
    ASSERT_TRUE(many.GetExtensions(manyExtensions));
    ASSERT_EQ(manyExtensions.size(), 1u);
    EXPECT_EQ(manyExtensions[0].first, "subjectAltName");
    EXPECT_EQ(manyExtensions[0].second, expected);

    X509* none = BuildCertificate([](X509*) {});
    Network::CertificateObjectImpl plain(none, nullptr);
    std::vector<std::pair<std::string, std::string>> noExtensions;
    EXPECT_FALSE(plain.GetExtensions(noExtensions));
    EXPECT_TRUE(noExtensions.empty());
}

TEST(CertificateObject, ValidityIsUtcMilliseconds) {
    X509* x = BuildCertificate([](X509* c) {
        ASN1_TIME_set_string(X509_getm_notBefore(c), "491231235959Z");
        ASN1_TIME_set_string(X509_getm_notAfter(c), "99991231235959Z");
    });
    Network::CertificateObjectImpl cert(x, nullptr);
    // The machine's time zone changes nothing: on both sides of UTC the times are the same.
    const char* saved = std::getenv("TZ");
    const std::string savedZone = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC0", "EST5EDT", "IST-5:30"}) {
        setenv("TZ", zone, 1);
        tzset();
        int64_t from = 0, to = 0;
        cert.GetValidity(from, to);
        EXPECT_EQ(from, 2524607999000) << zone;
        EXPECT_EQ(to, 253402300799000) << zone;
    }
    if (saved != nullptr)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

ASN1_STRING* RawTime(int type, const std::string& text) {
    ASN1_STRING* s = ASN1_STRING_type_new(type);
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    return s;
}

TEST(ConvertTime, Table) {
    struct Row {
        int type;
        const char* text;
        int64_t ms; // INT64_MIN: fails
    };
    constexpr int64_t kFails = INT64_MIN;
    const Row rows[] = {
        {V_ASN1_UTCTIME, "490101000000Z", 2493072000000},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000000},
        {V_ASN1_UTCTIME, "7001010000Z", 0},
        {V_ASN1_UTCTIME, "991231235959Z", 946684799000},
        {V_ASN1_UTCTIME, "991231235959", 946684799000},
        {V_ASN1_UTCTIME, "99123123595", 946684740000},
        {V_ASN1_GENERALIZEDTIME, "21000301000000Z", 4107542400000},
        {V_ASN1_GENERALIZEDTIME, "99991231235959Z", 253402300799000},
        {V_ASN1_GENERALIZEDTIME, "202402291200", 1709208000000},
        {V_ASN1_GENERALIZEDTIME, "2024022912", kFails},
        {V_ASN1_UTCTIME, "491301000000Z", kFails},
        {V_ASN1_UTCTIME, "490001000000Z", kFails},
        {V_ASN1_UTCTIME, "49010100a0Z", kFails},
        {V_ASN1_UTCTIME, "490101000", kFails},
        {V_ASN1_OCTET_STRING, "490101000000Z", kFails},
    };
    for (const Row& row : rows) {
        ASN1_STRING* time = RawTime(row.type, row.text);
        int64_t ms = kFails;
        const Common::Error error = Thrown([&] { ms = Network::ConvertTime(time); });
        ASN1_STRING_free(time);
        if (row.ms == kFails) {
            EXPECT_EQ(error.GetCode(), 0x30002u) << row.text;
        } else {
            EXPECT_TRUE(error.IsSuccess()) << row.text;
            EXPECT_EQ(ms, row.ms) << row.text;
        }
    }
    EXPECT_EQ(Thrown([] { Network::ConvertTime(nullptr); }).GetCode(), 0x30002u);
}

// ---- OpenSSL errors -----------------------------------------------------------------------------

void FailTwice() {
    const unsigned char junk[] = {0x30, 0x03, 0x01, 0x01, 0x00};
    const unsigned char* p = junk;
    EXPECT_EQ(d2i_X509(nullptr, &p, sizeof junk), nullptr);
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "extra %d", 42);
}

TEST(SslErrors, GetSslErrorsJoinsTheQueueAndEmptiesIt) {
    ERR_clear_error();
    EXPECT_TRUE(Network::GetSslErrors(TRACE_LOCATION, "prefix").IsSuccess());
    FailTwice();
    const Common::Error error = Network::GetSslErrors(TRACE_LOCATION, "prefix");
    EXPECT_EQ(error.GetCode(), 0x30411u);
    const std::string text = Utf8(error.GetText());
    EXPECT_EQ(text.rfind("prefix: \n", 0), 0u) << text;
    EXPECT_NE(text.find("cert already in hash table\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslErrors, RaiseSslErrorChainsNewestFirstOntoTheBase) {
    ERR_clear_error();
    FailTwice();
    const unsigned long newest = ERR_peek_last_error();
    const Common::Error base(TRACE_LOCATION, 0x303EB);
    const Common::Error chain = Network::RaiseSslError(base);
    EXPECT_EQ(ERR_peek_error(), 0u);

    ASSERT_EQ(chain.GetCode(), 0x30411u);
    EXPECT_EQ(chain.GetNumber("SSLErrorCode"), newest);
    EXPECT_STREQ(chain.GetString("Data"), "extra 42");
    EXPECT_EQ(Utf8(chain.GetText()), "cert already in hash table");
    EXPECT_NE(std::string(chain.GetString("ErrorString")).find("cert already in hash table"),
              std::string::npos);
    EXPECT_GT(chain.GetNumber("Line"), 0u);
    EXPECT_NE(std::string(chain.GetString("File")), "");
    EXPECT_STREQ(chain.GetFieldNames(), "SSLErrorCode,ErrorString,File,Line,Data,$module");
    // Then the older records, then the base.
    Common::Error at = chain.GetReason();
    int older = 0;
    while (at.GetCode() == 0x30411u) {
        ++older;
        at = at.GetReason();
    }
    EXPECT_GE(older, 1);
    EXPECT_EQ(at.GetCode(), 0x303EBu);
    EXPECT_TRUE(at.GetReason().IsSuccess());
}

TEST(CreateCertificateObject, UnreadableCertificateOrKeyThrowsTheQueueAndLeavesItEmpty) {
    const auto key = Network::CreateKeyData(KeyDer("leafRsa.key"), 1);
    Common::Error error = Thrown([&] { Network::CreateCertificateObject({0x30, 0x01, 0x00}, *key); });
    EXPECT_EQ(error.GetCode(), 0x30411u);
    EXPECT_EQ(Utf8(error.GetText()).rfind("CertDeserializer: failed restore certificate from DER data!", 0),
              0u);
    EXPECT_EQ(ERR_peek_error(), 0u);

    const auto badKey = Network::CreateKeyData({0x30, 0x03, 0x02, 0x01, 0x00}, 1);
    error = Thrown([&] {
        Network::CreateCertificateObject(NetTest::ReadBytes(TestPki().Path("leafRsa.der")), *badKey);
    });
    EXPECT_EQ(error.GetCode(), 0x30411u);
    EXPECT_EQ(Utf8(error.GetText()).rfind("KeyDeserializer: failed restore private key from DER data!", 0),
              0u);
    EXPECT_EQ(ERR_peek_error(), 0u);

    const auto oddType = Network::CreateKeyData(KeyDer("leafRsa.key"), 9);
    error = Thrown([&] {
        Network::CreateCertificateObject(NetTest::ReadBytes(TestPki().Path("leafRsa.der")), *oddType);
    });
    EXPECT_EQ(error.GetCode(), 0x303FCu);
}

// ---- File BIOs ----------------------------------------------------------------------------------

std::unique_ptr<Common::MemoryFile> FileWith(const std::string& text) {
    auto file = Common::MemoryFile::Create();
    file->Write(text.data(), text.size());
    file->Rewind();
    return file;
}

// An input file without a position.
class StreamFile : public i_file {
public:
    explicit StreamFile(std::string text) : m_text(std::move(text)) {}
    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = std::min<uint64_t>(size, m_text.size() - m_at);
        std::memcpy(buffer, m_text.data() + m_at, read);
        m_at += read;
    }

private:
    std::string m_text;
    size_t m_at = 0;
};

TEST(FileBio, ReadsLinesAndMovesBackToTheNextOne) {
    auto file = FileWith("first line\nsecond\n\nlast");
    auto bio = Network::MakeReadFileBio(*file);
    ASSERT_NE(bio, nullptr);
    EXPECT_STREQ(BIO_method_name(bio.get()), "ri_file");
    char buffer[64];
    std::vector<std::string> lines;
    int n;
    while ((n = BIO_gets(bio.get(), buffer, sizeof buffer)) > 0) lines.emplace_back(buffer, n);
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\n", "second\n", "\n", "last"}));
    // A line longer than the buffer comes in pieces of buffer size - 1.
    auto longFile = FileWith("abcdefgh\n");
    auto longBio = Network::MakeReadFileBio(*longFile);
    char small[4];
    EXPECT_EQ(BIO_gets(longBio.get(), small, sizeof small), 3);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(BIO_gets(longBio.get(), small, sizeof small), 3);
    EXPECT_STREQ(small, "def");
}

TEST(FileBio, ReadsAPemKeyAndCertificateUnderOpenSsl3WithACleanQueue) {
    const std::string pem =
        NetTest::ReadFile(TestPki().Path("leafRsa.pem")) + NetTest::ReadFile(TestPki().Path("leafRsa.key"));
    ERR_clear_error();
    for (int seekable = 1; seekable >= 0; --seekable) {
        auto memory = FileWith(pem);
        StreamFile stream(pem);
        i_file& file = seekable ? static_cast<i_file&>(*memory) : static_cast<i_file&>(stream);
        auto bio = Network::MakeReadFileBio(file);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        EXPECT_NE(key, nullptr) << seekable;
        EXPECT_EQ(ERR_peek_error(), 0u) << seekable;
        if (seekable) {
            // The certificate-file reading order: certificate, rewind, key.
            memory->Rewind();
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            ASSERT_NE(cert, nullptr);
            memory->Rewind();
            EVP_PKEY* again = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(X509_check_private_key(cert, again), 1);
            EXPECT_EQ(ERR_peek_error(), 0u);
            EVP_PKEY_free(again);
            X509_free(cert);
        }
        EVP_PKEY_free(key);
    }
    // Freeing the BIO leaves the file usable.
    auto file = FileWith(pem);
    { auto bio = Network::MakeReadFileBio(*file); }
    char first[5] = {};
    file->Read(first, 4);
    EXPECT_STREQ(first, "----");
}

// What OpenSSL makes of one file through one BIO: its lines as BIO_gets gives them (through a
// buffer of 256 bytes, the PEM reader's, and one of 8), and the certificate and the key the PEM
// readers find in it (each from the start), as DER or as the reason of the error they queue.
struct BioReading {
    std::vector<std::string> lines256;
    std::vector<std::string> lines8;
    std::string certificate;
    std::string key;
    bool operator==(const BioReading&) const = default;
};

// The line counts, the first two lines of each and the start of each result.
std::ostream& operator<<(std::ostream& out, const BioReading& reading) {
    auto quoted = [&](const char* name, const std::vector<std::string>& lines) {
        out << name << ' ' << lines.size() << " lines:";
        for (size_t i = 0; i < std::min<size_t>(2, lines.size()); ++i) {
            out << " \"";
            for (char c : lines[i]) {
                if (c == '\0')
                    out << "\\0";
                else if (c == '\n')
                    out << "\\n";
                else
                    out << c;
            }
            out << '"';
        }
        out << '\n';
    };
    quoted("through 256 bytes,", reading.lines256);
    quoted("through 8 bytes,", reading.lines8);
    return out << "certificate: " << reading.certificate.substr(0, 12)
               << "\nkey: " << reading.key.substr(0, 12);
}

std::string Der(int size, const std::function<void(unsigned char*)>& encode) {
    std::string der(static_cast<size_t>(std::max(size, 0)), '\0');
    encode(reinterpret_cast<unsigned char*>(der.data()));
    return "DER " + std::to_string(size) + ":" + der;
}

std::string QueuedReason() {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    return "error " + std::to_string(ERR_GET_LIB(error)) + "/" + std::to_string(ERR_GET_REASON(error));
}

// `open` makes a new BIO over the file's first byte each time it is called.
BioReading ReadThrough(const std::function<std::shared_ptr<BIO>()>& open) {
    ERR_clear_error();
    BioReading reading;
    for (const int size : {256, 8}) {
        const std::shared_ptr<BIO> bio = open();
        std::vector<char> buffer(static_cast<size_t>(size));
        std::vector<std::string>& lines = size == 256 ? reading.lines256 : reading.lines8;
        int n;
        while ((n = BIO_gets(bio.get(), buffer.data(), size)) > 0) {
            lines.emplace_back(buffer.data(), static_cast<size_t>(n));
            if (buffer[static_cast<size_t>(n)] != '\0') lines.back() += "<not ended by a zero>";
        }
    }
    {
        const std::shared_ptr<BIO> bio = open();
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        reading.certificate =
            cert == nullptr ? QueuedReason()
                            : Der(i2d_X509(cert, nullptr), [&](unsigned char* out) { i2d_X509(cert, &out); });
        X509_free(cert);
    }
    {
        const std::shared_ptr<BIO> bio = open();
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        reading.key = key == nullptr ? QueuedReason()
                                     : Der(i2d_PrivateKey(key, nullptr),
                                           [&](unsigned char* out) { i2d_PrivateKey(key, &out); });
        EVP_PKEY_free(key);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    return reading;
}

// A file reads through the file BIO, with or without a position, exactly as through a memory BIO
// over the same bytes: zero bytes anywhere in a line, at the start of the file or of a line, and
// lines longer than the buffer included.
TEST(FileBio, ReadsEveryFileAsAMemoryBioDoes) {
    const std::string cert = NetTest::ReadFile(TestPki().Path("leafRsa.pem"));
    const std::string key = NetTest::ReadFile(TestPki().Path("leafRsa.key"));
    using namespace std::string_literals;
    struct File {
        const char* name;
        std::string text;
        bool certificate; // found through the memory BIO
        bool key;
    };
    const std::vector<File> files = {
        {"certificate and key", cert + key, true, true},
        {"key before the certificate", key + cert, true, true},
        {"a zero byte starts the first line", "\0 written by a tool\n"s + cert + key, true, true},
        {"a line of a zero byte alone", "\0\n"s + cert + key, true, true},
        {"zero bytes between the blocks", cert + "\0\0\n"s + key, true, true},
        {"a zero byte inside a line", "note\0more\n"s + cert + key, true, true},
        {"a zero byte starts a long line", "\0"s + std::string(300, 'x') + "\n" + cert + key, true, true},
        {"a zero byte ends the file", cert + key + "\0"s, true, true},
        {"a zero byte alone", "\0"s, false, false},
        {"a zero byte before the begin line", "\0"s + cert + key, false, true},
        {"a zero byte inside the base64", cert.substr(0, 40) + "\0"s + cert.substr(40) + key, false, true},
        {"carriage returns", "comment\r\n" + cert + key, true, true},
        {"no newline at the end", cert + key.substr(0, key.size() - 1), true, true},
        {"empty", "", false, false},
        {"text only", "nothing to read here\n", false, false},
    };
    for (const auto& [name, text, hasCertificate, hasKey] : files) {
        SCOPED_TRACE(name);
        const BioReading memory = ReadThrough([&text = text] {
            return std::shared_ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                        BIO_free);
        });
        std::unique_ptr<Common::MemoryFile> file;
        const BioReading seekable = ReadThrough([&file, &text = text] {
            file = FileWith(text);
            return Network::MakeReadFileBio(*file);
        });
        std::unique_ptr<StreamFile> stream;
        const BioReading streamed = ReadThrough([&stream, &text = text] {
            stream = std::make_unique<StreamFile>(text);
            return Network::MakeReadFileBio(*stream);
        });
        EXPECT_EQ(memory.certificate.rfind("DER ", 0) == 0, hasCertificate) << memory.certificate;
        EXPECT_EQ(memory.key.rfind("DER ", 0) == 0, hasKey) << memory.key;
        EXPECT_EQ(seekable, memory);
        EXPECT_EQ(streamed, memory);
    }
}

TEST(FileBio, WritesThroughTheFileObject) {
    const auto leaf = LeafWithKey();
    auto file = Common::MemoryFile::Create();
    auto bio = Network::MakeWriteFileBio(*file);
    ASSERT_NE(bio, nullptr);
    EXPECT_STREQ(BIO_method_name(bio.get()), "o_file");
    const auto& impl = static_cast<const Network::CertificateObjectImpl&>(*leaf);
    ASSERT_EQ(PEM_write_bio_X509(bio.get(), impl.Certificate()), 1);
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), impl.Key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::vector<uint8_t> expected;
    leaf->GetCertificate(expected, Network::kCertificatePem);
    ASSERT_EQ(file->Size(), expected.size());
    EXPECT_EQ(std::memcmp(file->GetData(), expected.data(), expected.size()), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

} // namespace
