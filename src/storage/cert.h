// The client certificate: loading a certificate file (a PEM certificate and its unencrypted PEM
// private key, in either order) into a certificate object, and reading the client identity from
// a certificate's subject.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/types.h"
#include "file/file_object.h"
#include "net/ssl/certificate.h"

namespace Vaultix {

// Error codes of the certificate file.
inline constexpr uint32_t kErrorCertificate = 0x303EB;
inline constexpr uint32_t kErrorPrivateKey = 0x303F0;

struct ClientInfo {
    Common::WString Subaccount;
    Common::WString Brand; // decimal 1..9999, or empty
    Common::WString User;
    Common::WString Email;
    int32_t AdminMode = 0; // 1 for the web access client's certificate
};

// The largest certificate file read: a certificate and its key take a few kilobytes.
inline constexpr uint64_t kMaxCertificateFileSize = 1 << 20;

// The first certificate and the first private key of the file (a readable file that can be
// rewound; borrowed), read whole from its start. Throws 0x303EB (no certificate, key of another
// certificate, a file that cannot be read, a file of more than kMaxCertificateFileSize bytes:
// refused before anything is read when its size says so; `name` names it in that error), 0x303F0
// (no key, or an encrypted one: no pass phrase is ever asked for), with OpenSSL's records chained
// on.
// The file is copied into memory first and the copy read through the file-reading BIO; the copy
// is cleared before its memory goes back.
std::unique_ptr<Network::CertificateObject> LoadCertificate(si_file& file, const Common::WString& name = {});

// The identity in the certificate's subject: a common name "brand#user::subaccount", or a common
// name (the user) with an unstructuredName (the subaccount); "Web access client" is the web
// access client. Throws 0x4000E for a subject without common name or a brand outside 1..9999.
ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate);

namespace Detail {

// The subject attributes the identity is read from (empty when absent).
struct CertificateSubject {
    Common::WString CommonName;
    Common::WString UnstructuredName;
    Common::WString UnstructuredAddress;
    Common::WString Email;
};
CertificateSubject ParseCert(const Network::CertificateObject& certificate);

// LoadCertificate with the buffer of the copy given: it is sized to kMaxCertificateFileSize + 1
// and cleared on every way out, its size kept.
std::unique_ptr<Network::CertificateObject> LoadCertificate(si_file& file, const Common::WString& name,
                                                            std::vector<uint8_t>& copy);

} // namespace Detail
} // namespace Vaultix
