// The tool's certificate handling (local file, agent registry, certificate storage, export), the
// server addresses it derives and the storage client settings it fills.
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sstream>
#include <sys/stat.h>

#include "core/error.h"
#include "core/text_conversion.h"
#include "fake_storage.h"
#include "file/agent_folder.h"
#include "file/memory_file.h"
#include "program_runner.h"
#include "tool/cloud_storage_checks.h"
#include "tool/local_certificate.h"
#include "tool/registration_certificate.h"
#include "tool/server_list.h"

namespace {

namespace fs = std::filesystem;

// A self-signed certificate of the account and its key, PEM, in one file.
std::string MakeAccountPem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("1#user@kestrin.example::0"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

const std::string& AccountPem() {
    static const std::string pem = MakeAccountPem();
    return pem;
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint32_t CodeOf(const std::function<void()>& call, Common::Error* caught = nullptr) {
    try {
        call();
    } catch (const Common::Error& error) {
        if (caught != nullptr) *caught = error;
        return error.GetCode();
    }
    return 0;
}

TEST(ToolCertificateFile, ModesAndFailures) {
    ToolTest::TempFolder folder;
    const fs::path good = fs::path(folder.Path()) / "account.pem";
    const fs::path garbage = fs::path(folder.Path()) / "garbage.pem";
    WriteFile(good, AccountPem());
    WriteFile(garbage, "not a certificate\n");

    auto certificate = Tool::GetCertificateObjectLocal(Common::Utf8ToUnicode(good.string()));
    ASSERT_NE(certificate, nullptr);
    EXPECT_NE(Common::UnicodeToUtf8(certificate->GetSubject()).find("1#user@kestrin.example::0"),
              std::string::npos);

    // A file that is not there is "no certificate" (exit 6); one that does not hold a certificate
    // and key fails in the loader (exit 2).
    Common::Error missing;
    EXPECT_EQ(
        CodeOf([&] { Tool::GetCertificateObjectLocal(Common::Utf8ToUnicode(folder.Path() + "/none.pem")); },
               &missing),
        0x640012u);
    EXPECT_FALSE(missing.GetReason().IsSuccess());
    EXPECT_EQ(CodeOf([&] { Tool::GetCertificateObjectLocal(u"NONE"); }), 0x640012u); // not the mode "none"
    const uint32_t loader =
        CodeOf([&] { Tool::GetCertificateObjectLocal(Common::Utf8ToUnicode(garbage.string())); });
    EXPECT_NE(loader, 0u);
    EXPECT_NE(loader, 0x640012u);
}

class ToolAgentRegistry : public testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("KESTRIN_REGISTRY_ROOT");
        if (previous != nullptr) m_previous = previous;
        m_hadPrevious = previous != nullptr;
        setenv("KESTRIN_REGISTRY_ROOT", m_folder.Path().c_str(), 1);
    }
    void TearDown() override {
        if (m_hadPrevious)
            setenv("KESTRIN_REGISTRY_ROOT", m_previous.c_str(), 1);
        else
            unsetenv("KESTRIN_REGISTRY_ROOT");
    }
    fs::path Key(const char* last) {
        return fs::path(m_folder.Path()) / "HKLM" / "SOFTWARE" / "Quorvel" / "Salvindo" / "Settings" /
               "OnlineBackup" / last;
    }
    ToolTest::TempFolder m_folder;
    std::string m_previous;
    bool m_hadPrevious = false;
};

TEST_F(ToolAgentRegistry, NoAgentKeyIsNoCertificate) {
    Common::Error error;
    EXPECT_EQ(CodeOf([] { Tool::GetCertificateFromRegistry(); }, &error), 0x640012u);
    EXPECT_EQ(error.GetReason().GetCode(), 0x64000Du);
    EXPECT_NE(Common::UnicodeToUtf8(error.GetReason().GetText()).find("FesAddressCache"), std::string::npos);
    EXPECT_FALSE(error.GetReason().GetReason().IsSuccess());
    EXPECT_FALSE(fs::exists(fs::path(m_folder.Path()) / "HKLM")); // nothing was created
}

TEST_F(ToolAgentRegistry, AKeyWithoutSubkeyIsNoCertificate) {
    fs::create_directories(Key("Default"));
    Common::Error error;
    EXPECT_EQ(CodeOf([] { Tool::GetCertificateFromRegistry(); }, &error), 0x640012u);
    EXPECT_EQ(error.GetReason().GetCode(), 0x64000Du);
}

TEST_F(ToolAgentRegistry, FirstSubkeyNamesTheAccount) {
    // Only the cache key: its first subkey in the registry's order.
    fs::create_directories(Key("FesAddressCache") / "Default" / "zed@kestrin.example");
    fs::create_directories(Key("FesAddressCache") / "Default" / "Alpha@kestrin.example");
    const Common::WString expected =
        FileUtils::GetOnlineBackupDirectory() + u"/Default/Alpha@kestrin.example.crt";
    EXPECT_EQ(Tool::GetCertificateFromRegistry(), expected);
    // The first key wins when it opens.
    fs::create_directories(Key("Default") / "first@kestrin.example");
    EXPECT_EQ(Tool::GetCertificateFromRegistry(),
              FileUtils::GetOnlineBackupDirectory() + u"/Default/first@kestrin.example.crt");
}

TEST(ToolCertificateStorage, GivesCopiesRefusesRenewalNamesFixedFrontEnd) {
    ToolTest::TempFolder folder;
    const fs::path good = fs::path(folder.Path()) / "account.pem";
    WriteFile(good, AccountPem());
    auto storage =
        Tool::MakeCertificateStorage(Tool::GetCertificateObjectLocal(Common::Utf8ToUnicode(good.string())));
    std::string host = "unchanged";
    auto first = storage->GetCertificate(false, host);
    auto second = storage->GetCertificate(true, host);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->GetSubject(), second->GetSubject());
    EXPECT_EQ(host, "unchanged");

    auto* dummy = dynamic_cast<Tool::DummyCertificateStorageWithSavedReason*>(storage.get());
    ASSERT_NE(dummy, nullptr);
    for (int32_t reason : {0, 1, 2, 3, 4, 7, -1}) {
        EXPECT_EQ(CodeOf([&] { storage->Renew(reason); }), 0x4000Eu) << reason;
        EXPECT_EQ(dummy->LastReason(), reason);
    }
    // The certificate is still there after the refusals.
    EXPECT_NE(storage->GetCertificate(false, host), nullptr);

    const auto endpoint = storage->GetFesAddress(true);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->host, "localhost");
    EXPECT_EQ(endpoint->port, 80);
    EXPECT_EQ(endpoint->object, nullptr);
}

TEST(ToolCertificateStorage, ReasonTexts) {
    EXPECT_STREQ(Tool::RenewReasonText(0), "certificate expired");
    EXPECT_STREQ(Tool::RenewReasonText(1), "certificate revoked");
    EXPECT_STREQ(Tool::RenewReasonText(2), "server doesn't trust our certificate (unknown ca)");
    EXPECT_STREQ(Tool::RenewReasonText(3), "certificate quota exceeded");
    EXPECT_STREQ(Tool::RenewReasonText(4), "connection failed. Probably address is invalid");
    EXPECT_STREQ(Tool::RenewReasonText(5), "unknown");
    EXPECT_STREQ(Tool::RenewReasonText(7), "unknown");
}

TEST(ToolCertificateExport, OwnerOnlyFilesNeverThroughALink) {
    ToolTest::TempFolder folder;
    const fs::path target = fs::path(folder.Path()) / "export";
    fs::create_directory(target);
    const fs::path victim = fs::path(folder.Path()) / "victim";
    WriteFile(victim, "untouched");
    fs::create_symlink(victim, target / "cert1.crt");
    WriteFile(target / "cert2.crt", "old contents that are longer than the new ones will be, much longer");
    fs::permissions(target / "cert2.crt", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);

    auto first = Common::MemoryFile::Create();
    auto second = Common::MemoryFile::Create();
    first->Write("one", 3);
    second->Write("two", 3);
    first->Rewind();
    second->Rewind();
    Tool::ExportCertificates(Common::Utf8ToUnicode(target.string()), *first, *second);

    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_FALSE(fs::is_symlink(target / "cert1.crt"));
    EXPECT_EQ(ReadFile(target / "cert1.crt"), "one");
    EXPECT_EQ(ReadFile(target / "cert2.crt"), "two");
    for (const char* name : {"cert1.crt", "cert2.crt"}) {
        struct stat st {};
        ASSERT_EQ(lstat((target / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }

    // A folder that does not exist is skipped without a failure.
    first->Rewind();
    second->Rewind();
    Tool::ExportCertificates(Common::Utf8ToUnicode(folder.Path() + "/missing"), *first, *second);
    EXPECT_FALSE(fs::exists(fs::path(folder.Path()) / "missing"));
}

TEST(ToolAddresses, ServerUrlAndWebName) {
    Http::ServerAddress address = Tool::MakeServerUrl(u"https://api.kestrin.example/api/1/rpc");
    EXPECT_EQ(address.Host, "https://api.kestrin.example");
    EXPECT_EQ(address.Port, -1);
    address = Tool::MakeServerUrl(u"https://api.kestrin.example:8443/api/1/rpc");
    EXPECT_EQ(address.Port, 8443);

    for (const auto& [text, host] : {std::pair{"api.kestrin.example", "api.kestrin.example"},
                                     std::pair{"https://portal.kestrin.example/", "portal.kestrin.example"},
                                     std::pair{" https://h.kestrin.example:8443/x ", "h.kestrin.example"}}) {
        SCOPED_TRACE(text);
        const Tool::ServerEntry web = Tool::WebEntry(Tool::ReadRestAddressOption(text));
        EXPECT_EQ(web.Host, host);
        EXPECT_EQ(web.Name, "web");
    }

    const Http::ServerAddress rest =
        Tool::MakeRestEndpoint(Tool::ReadRestAddressOption(" api.kestrin.example/ "));
    EXPECT_EQ(rest.Host, "https://api.kestrin.example");
    EXPECT_EQ(rest.Port, 443);
}

// A listed host as every line that names it shows it (the storage server's lines among them):
// without a control, and an IPv6 address in brackets before its port.
TEST(ToolAddresses, AListedHostIsShownWithoutControlsAndAnIpv6AddressInBrackets) {
    struct Case {
        const char* Host;
        int64_t Port;
        const char* Shown;
    };
    for (const Case& c : {
             Case{"storage.kestrin.example", 443, "storage.kestrin.example:443"},
             Case{"evil\r\a\x1b[2J\xc2\x9b.kestrin.example", 443, "evil???[2J??.kestrin.example:443"},
             Case{"bad\xff\xc3utf8", 8443, "bad??utf8:8443"},
             Case{"fd00::13", 8444, "[fd00::13]:8444"},
             Case{"[fd00::13]", 8444, "[fd00::13]:8444"},
             Case{"127.0.0.13", 1, "127.0.0.13:1"},
         }) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(Tool::ShownHostPort(c.Host, c.Port), c.Shown);
    }
}

// The REST client reaches the port -h names (443 when it names none), and libcurl is given the
// address with the user information escaped where it would end early, so that it reads the host,
// port and password read here.
TEST(ToolAddresses, TheRestHostIsReachedAtThePortItNames) {
    struct Case {
        const char* Text;
        const char* Url;
        const char* Host;
        int32_t Port;
    };
    for (const Case& c : {
             Case{"https://api.kestrin.example:8443", "https://api.kestrin.example", "api.kestrin.example",
                  8443},
             Case{"api.kestrin.example:8443/", "https://api.kestrin.example", "api.kestrin.example", 8443},
             Case{"https://api.kestrin.example:1", "https://api.kestrin.example", "api.kestrin.example", 1},
             Case{"https://api.kestrin.example:65535", "https://api.kestrin.example", "api.kestrin.example",
                  65535},
             Case{"https://api.kestrin.example", "https://api.kestrin.example", "api.kestrin.example", 443},
             Case{"https://[fd00::10]:8443/", "https://[fd00::10]", "fd00::10", 8443},
             Case{"https://hu:4321#H2x@api.kestrin.example", "https://hu:4321%23H2x@api.kestrin.example",
                  "api.kestrin.example", 443},
             Case{"hu:7/a?b@api.kestrin.example:8443/x", "https://hu:7%2Fa%3Fb@api.kestrin.example/x",
                  "api.kestrin.example", 8443},
             Case{"hu:/x@api.kestrin.example", "https://hu:%2Fx@api.kestrin.example", "api.kestrin.example",
                  443},
             Case{"u:p://q@h", "https://u:p:%2F%2Fq@h", "h", 443}, // no scheme name before the "://"
             // A port as libcurl reads it; a name in another script in its ASCII form.
             Case{"https://h.kestrin.example:", "https://h.kestrin.example", "h.kestrin.example", 443},
             Case{"h.kestrin.example:000443/", "https://h.kestrin.example", "h.kestrin.example", 443},
             Case{"https://b\xC3\xBC"
                  "cher.kestrin.example:8443",
                  "https://xn--bcher-kva.kestrin.example", "xn--bcher-kva.kestrin.example", 8443},
         }) {
        SCOPED_TRACE(c.Text);
        Tool::RestAddress address;
        ASSERT_TRUE(Tool::ReadRestAddress(c.Text, address));
        const Http::ServerAddress rest = Tool::MakeRestEndpoint(address);
        EXPECT_EQ(rest.Host, c.Url);
        EXPECT_EQ(rest.Port, c.Port);
        EXPECT_EQ(Tool::WebEntry(address).Host, c.Host);
        EXPECT_EQ(Tool::WebEntry(address).Port, c.Port);
        EXPECT_EQ(address.Address.Port, c.Port);
        // The registration's address: the port named, no user information.
        EXPECT_EQ(address.UrlWithPort().find('@'), std::string::npos);
        EXPECT_NE(address.UrlWithPort().find(":" + std::to_string(c.Port)), std::string::npos);
    }
}

// -h is read by the reader -x is read by: an address the tool and libcurl would not read alike is
// refused, naming what is wrong with it, and nothing is changed.
TEST(ToolAddresses, ARestHostTheReaderDoesNotTakeIsRefusedWithItsFault) {
    struct Case {
        const char* Text;
        Tool::RestAddressFault Fault;
        const char* Field; // the field of the command-line error that names the fault
    };
    using Fault = Tool::RestAddressFault;
    const Case cases[] = {
        {"https://api.kestrin.example:70000", Fault::Port, "port"},
        {"https://h:0", Fault::Port, "port"},
        {"https://h:65536", Fault::Port, "port"},
        {"https://h:000", Fault::Port, "port"},
        {"https://h:0065536", Fault::Port, "port"},
        {"h:4x", Fault::Port, "port"},
        {"fd00::13", Fault::Host, "host"},
        {"https://fd00::13:8443", Fault::Host, "host"},
        {"https://a b", Fault::Host, "host"},
        {"https://[fe80::1%lo0123456789abcd]", Fault::Host, "host"}, // a 16-character zone
        {"https://:8443", Fault::NoHost, "host"},
        {"https://u:p@", Fault::NoHost, "host"},
        {"//api.kestrin.example", Fault::Slash, "host"},
        {"/api.kestrin.example", Fault::Slash, "host"},
        {"https:///api.kestrin.example", Fault::Slash, "host"},
        {"https:////api.kestrin.example", Fault::Slash, "host"},
        {"http://api.kestrin.example", Fault::Scheme, "scheme"},
        {"HTTP://api.kestrin.example", Fault::Scheme, "scheme"},
        {"ftp://api.kestrin.example", Fault::Scheme, "scheme"},
        // The requests' paths would be a query or a fragment, never sent as a path.
        {"https://api.kestrin.example/base?x=1", Fault::Query, "path"},
        {"https://api.kestrin.example?", Fault::Query, "path"},
        {"https://api.kestrin.example:8443#f", Fault::Query, "path"},
        {"api.kestrin.example/base#", Fault::Query, "path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Tool::RestAddress address;
        address.Path = "before";
        address.Address = {"host", 7};
        Tool::RestAddressFault fault = Fault::None;
        EXPECT_FALSE(Tool::ReadRestAddress(c.Text, address, &fault));
        EXPECT_EQ(fault, c.Fault);
        EXPECT_EQ(address.Path, "before");
        EXPECT_EQ(address.Address.Host, "host");
        EXPECT_EQ(address.Address.Port, 7);
        try {
            Tool::ReadRestAddressOption(c.Text);
            ADD_FAILURE() << "taken";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAu);
            EXPECT_STREQ(error.GetString("option"), "h");
            EXPECT_STRNE(error.GetString(c.Field), "");
        }
    }
    // Taken: https in any case, a zone of 15 characters, a path, a port as libcurl reads it.
    for (const char* text :
         {"HTTPS://api.kestrin.example", "https://[fe80::1%lo0123456789abc]:8443", "api.kestrin.example/base",
          "https://api.kestrin.example:65535", "https://h:", "https://h:000443"}) {
        SCOPED_TRACE(text);
        Tool::RestAddress address;
        Tool::RestAddressFault fault = Fault::Port;
        EXPECT_TRUE(Tool::ReadRestAddress(text, address, &fault));
        EXPECT_EQ(fault, Fault::None);
        EXPECT_EQ(address.Scheme, "https://");
        EXPECT_NO_THROW(Tool::ReadRestAddressOption(text));
    }
}

// A text whose slashes libcurl reads otherwise than "scheme://" (it takes "\\" for "/" and one to
// three of either after the scheme) is refused, or read as libcurl reads it: the host the checks
// reach is the host the transfers reach.
TEST(ToolAddresses, ARestHostIsTakenOnlyWhereLibcurlReadsTheSameHost) {
    for (const char* text :
         {"https:/\\api.kestrin.example", "https:\\\\api.kestrin.example", "https:\\/api.kestrin.example",
          "https:/api.kestrin.example", "https:\\api.kestrin.example", "https:api.kestrin.example",
          "https:///api.kestrin.example", "https://\\api.kestrin.example", "\\\\api.kestrin.example",
          "https:/\\u:p@api.kestrin.example:8443/x", "https:\\\\[fd00::10]:8443"}) {
        SCOPED_TRACE(text);
        Tool::RestAddress address;
        Tool::RestAddressFault fault = Tool::RestAddressFault::None;
        if (!Tool::ReadRestAddress(text, address, &fault)) {
            EXPECT_NE(fault, Tool::RestAddressFault::None);
            continue;
        }
        CURLU* url = curl_url();
        ASSERT_NE(url, nullptr);
        const std::string given = address.Endpoint().Host;
        char* host = nullptr;
        std::string read;
        if (curl_url_set(url, CURLUPART_URL, given.c_str(), 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr)
            read = host;
        curl_free(host);
        curl_url_cleanup(url);
        EXPECT_EQ(read, Network::UrlHost(address.Address.Host)) << given;
    }
}

TEST(ToolAddresses, SlashesLibcurlReadsAsTheAuthoritysAreRefused) {
    for (const char* text : {"https:/\\api.kestrin.example", "https:\\\\api.kestrin.example",
                             "https:\\/api.kestrin.example", "https:/api.kestrin.example",
                             "https:\\api.kestrin.example"
                             "HTTPS:/\\api.kestrin.example:8443/x",
                             " ftp:\\\\api.kestrin.example "}) {
        SCOPED_TRACE(text);
        Tool::RestAddress address;
        Tool::RestAddressFault fault = Tool::RestAddressFault::None;
        EXPECT_FALSE(Tool::ReadRestAddress(text, address, &fault));
        EXPECT_EQ(fault, Tool::RestAddressFault::Slash);
    }
}

// libcurl reads the password, the host and the zone of the URL it is given as the tool read them
// from -h: a "%" the user typed is no escape.
TEST(ToolAddresses, LibcurlReadsTheRestAddressAsTheToolDoes) {
    struct Case {
        const char* Text;
        const char* User;
        const char* Password;
        const char* Host; // as libcurl names it
        const char* Zone; // empty: none
    };
    for (const Case& c : {
             Case{"https://u:pc%41@api.kestrin.example", "u", "pc%41", "api.kestrin.example", ""},
             Case{"u:100%@api.kestrin.example:8443/x", "u", "100%", "api.kestrin.example", ""},
             Case{"https://u:a%2Fb#c@[fd00::10]", "u", "a%2Fb#c", "[fd00::10]", ""},
             Case{"https://u:p@[fe80::1%lo]:8443", "u", "p", "[fe80::1]", "lo"},
             Case{"https://u:p@[fe80::1%25lo]:8443", "u", "p", "[fe80::1]", "lo"},
             Case{"https://u:p@[fe80::1%2525lo]", "u", "p", "[fe80::1]", "25lo"},
         }) {
        SCOPED_TRACE(c.Text);
        Tool::RestAddress address;
        ASSERT_TRUE(Tool::ReadRestAddress(c.Text, address));
        CURLU* url = curl_url();
        ASSERT_NE(url, nullptr);
        ASSERT_EQ(curl_url_set(url, CURLUPART_URL, address.Endpoint().Host.c_str(), 0), CURLUE_OK)
            << address.Endpoint().Host;
        const auto part = [&](CURLUPart which) {
            char* text = nullptr;
            std::string value;
            if (curl_url_get(url, which, &text, CURLU_URLDECODE) == CURLUE_OK && text != nullptr)
                value = text;
            curl_free(text);
            return value;
        };
        EXPECT_EQ(part(CURLUPART_USER), c.User);
        EXPECT_EQ(part(CURLUPART_PASSWORD), c.Password);
        EXPECT_EQ(part(CURLUPART_HOST), c.Host);
        EXPECT_EQ(part(CURLUPART_ZONEID), c.Zone);
        // The zone the TCP checks use is the one libcurl reads.
        const std::size_t percent = address.Address.Host.find('%');
        EXPECT_EQ(percent == std::string::npos ? "" : address.Address.Host.substr(percent + 1), c.Zone);
        curl_url_cleanup(url);
    }
}

TEST(ToolStorageSettings, ValuesAndProxy) {
    Network::ProxySettings none;
    Vaultix::ClientSettings settings = Tool::MakeClientSettings(none);
    const uint32_t values[] = {settings.attemptTime, settings.value1,     settings.value2,
                               settings.value3,      settings.value4,     settings.value5,
                               settings.retryCount,  settings.retryPause, settings.value8,
                               settings.value9,      settings.value10};
    const uint32_t expected[] = {300000, 5000, 20000, 330000, 180000, 8, 10, 10000, 2, 150000, 10000};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(values[i], expected[i]) << i;
    EXPECT_EQ(settings.size, 0x4000000u);
    EXPECT_EQ(settings.timeoutCap, 1800000u);
    EXPECT_TRUE(settings.proxy.Host.empty());
    EXPECT_EQ(settings.proxy.Port, 80);
    const vs_dir_timeouts timeouts = Vaultix::Detail::DirectoryTimeouts(settings);
    const uint32_t expectedTimeouts[] = {1800000, 3410000, 3410000, 1800000, 1800000, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(timeouts.value[i], expectedTimeouts[i]) << i;

    Network::ProxySettings proxy;
    proxy.Host = "proxy.kestrin.example";
    proxy.Port = 3128;
    proxy.User = "u";
    proxy.Password = "p";
    settings = Tool::MakeClientSettings(proxy);
    EXPECT_EQ(settings.proxy.Host, "proxy.kestrin.example");
    EXPECT_EQ(settings.proxy.Port, 3128);
    EXPECT_EQ(settings.proxy.Password, "p");
}

TEST(ToolStorageChecks, RootListingAndFolderOne) {
    EXPECT_EQ(CodeOf([] { Tool::CheckCloudDir(nullptr); }), 0x64000Au);

    ToolTest::FakeState state;
    state.Root[u"1"] = {file_type::Directory, 0};
    state.Root[u"file"] = {file_type::File, 3};
    state.Root[u"link"] = {5, 0};
    {
        ToolTest::FakeDir root(state, true);
        EXPECT_EQ(CodeOf([&] { Tool::CheckCloudDir(&root); }), 0u);
        EXPECT_TRUE(Tool::CheckPresenceOfDirOne(&root));
        state.HasFolderOne = false;
        EXPECT_FALSE(Tool::CheckPresenceOfDirOne(&root));
    }
    EXPECT_EQ(state.OpenFolders, 0);
    EXPECT_EQ(state.OpenIterators, 0);
}

} // namespace
