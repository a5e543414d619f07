// The machine's certificate store for every TLS client of the process (the tool's own checks,
// libcurl, the storage libraries): they all read OpenSSL's default places, which are those of the
// system the TLS library was built for. The packed tool carries that library to systems that keep
// their store elsewhere (/etc/pki/... on Red Hat's family, /var/lib/ca-certificates/... on SUSE's),
// and to machines that have none at all (a minimal server or container without the CA package),
// which the advice about a refused certificate tells apart from a CA the store does not hold.
#pragma once

#include <string>
#include <vector>

namespace Http {

// The bundles of the well-known places, the most common first.
const std::vector<std::string>& WellKnownCertificateBundles();

// The first of `bundles` that is a readable file; empty when none is.
std::string FirstReadableBundle(const std::vector<std::string>& bundles);

// Whether the TLS library finds a certificate at `place`: a readable file holding a PEM
// certificate, or a folder holding a readable file named as the library looks certificates up in
// one (the subject's hash, a dot and a number: "5ad8a5d6.0").
bool HoldsCertificates(const std::string& place);

// Where the machine's certificate store was looked for, and what was found.
struct MachineStoreSearch {
    // The places looked in, in order: the file and the folders the TLS library reads
    // ($SSL_CERT_FILE, else its default file; each folder of $SSL_CERT_DIR, else its default
    // folder) and, when no variable names a store, the well-known bundles.
    std::vector<std::string> Places;
    // The first of them that holds a certificate (HoldsCertificates); empty when none does: the
    // machine has no store the TLS library can use.
    std::string Found;
};

// Looks for the machine's store as the TLS library and NameMachineCertificateStore do.
MachineStoreSearch SearchMachineCertificateStore();

// When no variable names a store ($SSL_CERT_FILE, $SSL_CERT_DIR) and neither of the TLS library's
// default places holds a certificate, names the first well-known bundle that does in
// $SSL_CERT_FILE, for the process and what it starts. Call it before any thread starts. Answers
// the bundle it named, or empty when it named none.
std::string NameMachineCertificateStore();

} // namespace Http
