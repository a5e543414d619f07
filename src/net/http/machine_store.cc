/*
 * Finds the file or folder on this machine that holds certificates OpenSSL can use and, where its
 * defaults have none, points OpenSSL at a bundle through the environment.
 * SearchMachineCertificateStore lists candidate places in order and stops at the first that passes
 * HoldsCertificates; NameMachineCertificateStore turns that answer into an environment variable.
 * The environment is the state the two share: once a bundle has been named there, a later search
 * no longer lists the well-known bundles.
 */
#include "net/http/machine_store.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Http {
namespace {

// stat follows symbolic links, so a link to a regular file passes, while access tests with the
// process's real user id, not its effective one.
bool ReadableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A file as the TLS library's certificate-folder lookup names one: 8 lowercase hex digits, a dot,
// a number.
bool LookupName(const char* name) {
    int i = 0;
    // A name shorter than eight characters stops here at its terminator, which is no hex digit, so
    // nothing past the end is read.
    for (; i < 8; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Tests the dot at index 8, then needs a digit at index 9: "5ad8a5d6." fails, "5ad8a5d6.0"
    // passes.
    if (name[i++] != '.' || name[i] < '0' || name[i] > '9') return false;
    for (; name[i] != '\0'; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Parses the file, so an empty or non-PEM file is refused, but checks neither dates nor signatures
// of the certificate it reads.
bool FileHoldsCertificate(const std::string& path) {
    if (!ReadableFile(path)) return false;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return false;
    }
    // The first certificate block, past blocks of other kinds.
    X509* certificate = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    const bool holds = certificate != nullptr;
    X509_free(certificate);
    BIO_free(bio);
    // A failed PEM read leaves entries in the thread's OpenSSL error queue, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    return holds;
}

bool FolderHoldsCertificate(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return false;
    bool holds = false;
    while (!holds) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        // Unlike a bundle, a folder's file is judged by name and readability alone and is not
        // parsed.
        holds = LookupName(entry->d_name) && ReadableFile(path + "/" + entry->d_name);
    }
    ::closedir(folder);
    return holds;
}

// Treats an empty variable as unset. The pointer belongs to the environment, so it must not be
// kept across a setenv.
const char* Named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

const std::vector<std::string>& WellKnownCertificateBundles() {
    static const std::vector<std::string> bundles = {
        "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                  // Red Hat's family, Amazon Linux
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // the same, where only the extract is
        "/etc/ssl/ca-bundle.pem",                            // SUSE's family
        "/var/lib/ca-certificates/ca-bundle.pem",            // the same, where only the bundle is
        "/etc/ssl/cert.pem",                                 // Alpine
    };
    return bundles;
}

std::string FirstReadableBundle(const std::vector<std::string>& bundles) {
    for (const std::string& bundle : bundles)
        if (ReadableFile(bundle)) return bundle;
    return std::string();
}

bool HoldsCertificates(const std::string& place) {
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) ? FolderHoldsCertificate(place) : FileHoldsCertificate(place);
}

MachineStoreSearch SearchMachineCertificateStore() {
    MachineStoreSearch search;
    const char* file = Named(X509_get_default_cert_file_env());
    const char* folders = Named(X509_get_default_cert_dir_env());
    search.Places.push_back(file != nullptr ? file : X509_get_default_cert_file());
    if (folders != nullptr) {
        // A list as the TLS library reads it: folders separated by colons, empty ones skipped.
        const std::string list = folders;
        for (size_t start = 0; start <= list.size();) {
            // Without the min, npos + 1 would wrap to 0 and the loop would start again. For
            // "/a::/b" the ends are 2, 3 and 6: "/a" and "/b" are added, the empty piece is
            // skipped, and start 7 ends the loop.
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start) search.Places.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    } else {
        search.Places.push_back(X509_get_default_cert_dir());
    }
    // Either variable alone is enough to keep the well-known bundles out of the search.
    if (file == nullptr && folders == nullptr)
        for (const std::string& bundle : WellKnownCertificateBundles()) search.Places.push_back(bundle);
    for (const std::string& place : search.Places) {
        if (HoldsCertificates(place)) {
            search.Found = place;
            break;
        }
    }
    return search;
}

std::string NameMachineCertificateStore() {
    if (Named(X509_get_default_cert_file_env()) != nullptr ||
        Named(X509_get_default_cert_dir_env()) != nullptr)
        return std::string();
    const MachineStoreSearch search = SearchMachineCertificateStore();
    // The TLS library's own places come first: found there, nothing is named.
    if (search.Found.empty() || search.Found == X509_get_default_cert_file() ||
        search.Found == X509_get_default_cert_dir())
        return std::string();
    if (::setenv(X509_get_default_cert_file_env(), search.Found.c_str(), 0) != 0) return std::string();
    return search.Found;
}

} // namespace Http
