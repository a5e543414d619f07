// Certificates and keys made for the tests with OpenSSL (nothing is kept in the source tree).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/file_object.h"

namespace StorageFake {

// A subject: attribute short or long names ("CN", "OU", "unstructuredName", "emailAddress")
// with their values, in order.
using Subject = std::vector<std::pair<std::string, std::string>>;

struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::string keyPemEncrypted; // the same key, encrypted with the pass phrase "secret"
};

// A self-signed certificate with a new EC key (P-256), or an RSA key of 2048 bits.
TestCertificate MakeCertificate(const Subject& subject, bool rsa = false);

// A readable file holding `text`, positioned at its start.
std::unique_ptr<rio_file> MemoryFileOf(const std::string& text);

} // namespace StorageFake
