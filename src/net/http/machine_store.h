// The machine's certificate store for every TLS client of the process (the tool's own checks,
// libcurl, the storage libraries): they all read OpenSSL's default places, which are those of the
// system the TLS library was built for. The packed tool carries that library to systems that keep
// their store elsewhere (/etc/pki/... on Red Hat's family, /etc/ssl/ca-bundle.pem on SUSE's).
#pragma once

#include <string>
#include <vector>

namespace Http {

// The bundles of the well-known places, the most common first.
const std::vector<std::string>& WellKnownCertificateBundles();

// The first of `bundles` that is a readable file; empty when none is.
std::string FirstReadableBundle(const std::vector<std::string>& bundles);

// When no variable names a store ($SSL_CERT_FILE, $SSL_CERT_DIR) and neither of the TLS library's
// default places is there, names the first readable well-known bundle in $SSL_CERT_FILE, for the
// process and what it starts. Call it before any thread starts. Answers the bundle it named, or
// empty when it named none.
std::string NameMachineCertificateStore();

} // namespace Http
