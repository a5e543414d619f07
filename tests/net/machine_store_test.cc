// The machine's certificate store shown to the TLS library: which well-known bundle is taken, that
// a store the environment names is never overridden, what counts as a store, and where a machine
// without one was looked at.
#include "net/http/machine_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <utility>

#include "support.h"

namespace fs = std::filesystem;

namespace {

TEST(MachineStore, TheFirstReadableFileOfTheListIsTaken) {
    const NetTest::TempDir dir("machine-store-");
    const fs::path work = fs::path(dir.Path());
    const std::string missing = (work / "missing.pem").string();
    const std::string folder = (work / "folder.pem").string();
    const std::string first = (work / "first.pem").string();
    const std::string second = (work / "second.pem").string();
    fs::create_directory(folder);
    std::ofstream(first) << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(second) << "-----BEGIN CERTIFICATE-----\n";
    struct Case {
        const char* what;
        std::vector<std::string> bundles;
        std::string taken;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"only missing places", {missing, missing}, ""},
        {"a folder is no bundle", {folder, second}, second},
        {"missing ones passed over", {missing, first, second}, first},
        {"the order of the list", {second, first}, second},
    };
    for (const Case& c : cases) EXPECT_EQ(Http::FirstReadableBundle(c.bundles), c.taken) << c.what;
}

// Sets $SSL_CERT_FILE and $SSL_CERT_DIR (or unsets them) for one scope and restores them.
class StoreVariables {
public:
    StoreVariables(std::optional<std::string> file, std::optional<std::string> folders) {
        Set("SSL_CERT_FILE", file);
        Set("SSL_CERT_DIR", folders);
    }
    ~StoreVariables() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    StoreVariables(const StoreVariables&) = delete;
    StoreVariables& operator=(const StoreVariables&) = delete;

private:
    void Set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(MachineStore, AStoreIsAFileWithACertificateOrAFolderOfLookupNames) {
    const NetTest::TempDir dir("machine-store-");
    const fs::path work = fs::path(dir.Path());
    const std::string certificate = NetTest::ReadFile(NetTest::TestPki().Path("caA.pem"));
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n";
    auto file = [&](const std::string& name, const std::string& text) {
        NetTest::WriteFile((work / name).string(), text);
        return (work / name).string();
    };
    auto folder = [&](const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directory(work / name);
        for (const auto& [member, text] : files) NetTest::WriteFile((work / name / member).string(), text);
        return (work / name).string();
    };
    fs::create_directory(work / "dangling");
    fs::create_symlink(work / "gone.pem", work / "dangling" / "5ad8a5d6.0");
    struct Case {
        const char* what;
        std::string place;
        bool holds;
    };
    const Case cases[] = {
        {"a missing place", (work / "missing.pem").string(), false},
        {"an empty file", file("empty.pem", ""), false},
        {"a file of text", file("text.pem", "no certificate here\n"), false},
        {"a file with a key alone", file("key.pem", key), false},
        {"a file with a certificate", file("one.pem", certificate), true},
        {"a certificate after another block", file("after.pem", key + certificate), true},
        {"an empty folder", folder("empty", {}), false},
        {"a folder of certificates not named for the lookup", folder("named", {{"ca.pem", certificate}}),
         false},
        {"a folder whose names are one short", folder("short", {{"5ad8a5d.0", certificate}}), false},
        {"a folder of revocation lists' names", folder("lists", {{"5ad8a5d6.r0", certificate}}), false},
        {"a folder with a lookup name", folder("hashed", {{"5ad8a5d6.0", certificate}}), true},
        {"a folder with a later number", folder("later", {{"README", "x"}, {"0a1b2c3d.12", certificate}}),
         true},
        {"a folder whose lookup name leads nowhere", (work / "dangling").string(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Http::HoldsCertificates(c.place), c.holds) << c.what;
}

TEST(MachineStore, TheSearchLooksWhereTheVariablesSayElseInTheLibrarysPlacesThenTheWellKnownOnes) {
    const NetTest::TempDir dir("machine-store-");
    const fs::path work = fs::path(dir.Path());
    const std::string empty = (work / "empty.pem").string();
    const std::string store = (work / "store.pem").string();
    NetTest::WriteFile(empty, "");
    NetTest::WriteFile(store, NetTest::ReadFile(NetTest::TestPki().Path("caA.pem")));
    const std::string one = (work / "one").string();
    const std::string two = (work / "two").string();
    fs::create_directory(one);
    fs::create_directory(two);
    {
        // A file and a list of folders named: those alone are looked in, empty items skipped.
        const StoreVariables variables(empty, ":" + one + "::" + two + ":");
        const Http::MachineStoreSearch search = Http::SearchMachineCertificateStore();
        EXPECT_EQ(search.Places, (std::vector<std::string>{empty, one, two}));
        EXPECT_EQ(search.Found, "");
    }
    {
        // The folder alone named: the file is the library's own.
        const StoreVariables variables(std::nullopt, one);
        const Http::MachineStoreSearch search = Http::SearchMachineCertificateStore();
        EXPECT_EQ(search.Places, (std::vector<std::string>{X509_get_default_cert_file(), one}));
    }
    {
        const StoreVariables variables(store, one);
        EXPECT_EQ(Http::SearchMachineCertificateStore().Found, store);
    }
    {
        // A variable set empty names nothing: the library's places, then every well-known bundle.
        const StoreVariables variables(std::string(), std::nullopt);
        const Http::MachineStoreSearch search = Http::SearchMachineCertificateStore();
        std::vector<std::string> expected{X509_get_default_cert_file(), X509_get_default_cert_dir()};
        for (const std::string& bundle : Http::WellKnownCertificateBundles()) expected.push_back(bundle);
        EXPECT_EQ(search.Places, expected);
        // Found is the first place that holds a certificate, whichever that is on this machine.
        const auto first = std::find_if(expected.begin(), expected.end(), Http::HoldsCertificates);
        EXPECT_EQ(search.Found, first == expected.end() ? std::string() : *first);
    }
}

TEST(MachineStore, AStoreTheEnvironmentNamesStays) {
    // Each variable alone names the store: $SSL_CERT_FILE is then left as it is.
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* folder = std::getenv("SSL_CERT_DIR");
    const std::string savedFile = file != nullptr ? file : "";
    const std::string savedFolder = folder != nullptr ? folder : "";
    ::unsetenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_DIR", "/nowhere/certs", 1);
    EXPECT_EQ(Http::NameMachineCertificateStore(), "");
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", "/nowhere/named.pem", 1);
    EXPECT_EQ(Http::NameMachineCertificateStore(), "");
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/nowhere/named.pem");
    ::unsetenv("SSL_CERT_FILE");
    if (!savedFile.empty()) ::setenv("SSL_CERT_FILE", savedFile.c_str(), 1);
    if (!savedFolder.empty()) ::setenv("SSL_CERT_DIR", savedFolder.c_str(), 1);
}

TEST(MachineStore, TheWellKnownPlacesBeginWithThisFamilysBundle) {
    const std::vector<std::string>& bundles = Http::WellKnownCertificateBundles();
    ASSERT_FALSE(bundles.empty());
    EXPECT_EQ(bundles.front(), "/etc/ssl/certs/ca-certificates.crt");
    for (const char* bundle : {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
                               "/var/lib/ca-certificates/ca-bundle.pem", "/etc/ssl/cert.pem"})
        EXPECT_NE(std::find(bundles.begin(), bundles.end(), bundle), bundles.end()) << bundle;
}

} // namespace
