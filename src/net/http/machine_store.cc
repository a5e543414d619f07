#include "net/http/machine_store.h"

#include <cstdlib>
#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Http {

const std::vector<std::string>& WellKnownCertificateBundles() {
    static const std::vector<std::string> bundles = {
        "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                  // Red Hat's family, Amazon Linux
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // the same, where only the extract is
        "/etc/ssl/ca-bundle.pem",                            // SUSE's family
        "/etc/ssl/cert.pem",                                 // Alpine
    };
    return bundles;
}

std::string FirstReadableBundle(const std::vector<std::string>& bundles) {
    for (const std::string& bundle : bundles) {
        struct stat st {};
        if (::stat(bundle.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(bundle.c_str(), R_OK) == 0)
            return bundle;
    }
    return std::string();
}

std::string NameMachineCertificateStore() {
    for (const char* variable : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return std::string();
    }
    if (::access(X509_get_default_cert_file(), R_OK) == 0 ||
        ::access(X509_get_default_cert_dir(), R_OK | X_OK) == 0)
        return std::string();
    const std::string bundle = FirstReadableBundle(WellKnownCertificateBundles());
    if (bundle.empty() || ::setenv(X509_get_default_cert_file_env(), bundle.c_str(), 0) != 0)
        return std::string();
    return bundle;
}

} // namespace Http
