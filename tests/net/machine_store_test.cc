// The machine's certificate store shown to the TLS library: which well-known bundle is taken, and
// that a store the environment names is never overridden.
#include "net/http/machine_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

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
    EXPECT_NE(std::find(bundles.begin(), bundles.end(), "/etc/pki/tls/certs/ca-bundle.crt"), bundles.end());
}

} // namespace
