// The client of the registration server, which issues the client certificates of the cloud
// storage: it makes a fresh RSA key, sends a certificate signing request with the cipher text the
// account server handed out, and writes each returned certificate together with the private key
// as PEM text into a file the caller supplies. The private key never leaves the machine. The
// server is reached only through the caller's RPC executor factory.
#pragma once

#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <openssl/x509.h>
#include <optional>
#include <string>
#include <vector>

#include "cloud/reg_server_errors.h"
#include "cloud/rpc_protocol.h"
#include "core/types.h"
#include "file/file_object.h"

namespace Vaultix {

class RegistrationServer {
public:
    virtual ~RegistrationServer() = default;
    // The registration server's answer to "GetDatacenterAddress" for `text`.
    virtual Common::WString GetDatacenterAddress(const std::string& text) = 0;
    // Asks for one certificate per file and writes each, followed by the private key, into its
    // file from the file's current position. Throws Common::Error.
    virtual void CreateCertificates(const std::string& cipher, const std::vector<rio_file*>& files) = 0;

    // A client over the factory's executors. The name (each character cut to its low byte) and
    // the port are not used to reach the server; a name that names a scheme other than https
    // is refused (0x2720139), since credentials may travel to the server the factory binds.
    static std::unique_ptr<RegistrationServer> Make(const Common::WString& serverName, uint32_t port,
                                                    std::shared_ptr<RpcExecutorFactory> factory);
    static std::unique_ptr<RegistrationServer> MakeFromNarrow(const std::string& serverName, uint32_t port,
                                                              std::shared_ptr<RpcExecutorFactory> factory);
};

namespace RegServer {

// A server address that names a scheme other than https.
inline constexpr uint32_t kInsecureServerAddress = 0x2720139;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct RequestDeleter {
    void operator()(X509_REQ* request) const;
};
struct CertificateDeleter {
    void operator()(X509* certificate) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using RequestPtr = std::unique_ptr<X509_REQ, RequestDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;

class Api : public RegistrationServer, public Common::NonCopyable {
public:
    explicit Api(std::shared_ptr<RpcExecutorFactory> factory) : Factory(std::move(factory)) {}

    Common::WString GetDatacenterAddress(const std::string& text) override;
    void CreateCertificates(const std::string& cipher, const std::vector<rio_file*>& files) override;

private:
    // The executor, made by the factory on first use and kept.
    RpcExecutor& GetExecutor();
    // Executes the call; throws 0x2720137 when the answer is no response document and the
    // server's fault as an error when it reports one.
    void Call(const RpcRequestMessage& request, RpcResponseMessage& response, const char* method,
              const Common::TraceLocation& location);

    std::shared_ptr<RpcExecutorFactory> Factory;
    std::shared_ptr<RpcExecutor> Executor;
};

// A new RSA key of `bits` bits with the public exponent `exponent`; 0x272012F on failure. A stop
// asked for (Common::RequestStop) ends the generation within milliseconds with the stop's error.
KeyPtr GenerateRSAKeyPair(uint32_t bits, uint32_t exponent);
// A request of version 1 (field 0) with an empty subject and no attributes, holding the key's
// public key, signed with SHA-256 and verified; 0x2720130 on failure.
RequestPtr CreateCertificateSigningRequest(EVP_PKEY* key);
// The certificate as PEM, then the key as unencrypted PKCS #8 PEM, written through a file BIO;
// 0x2720131 when the BIO cannot be made, 0x2720132 when a write fails (with the file's error as
// reason when it holds one).
void WriteBothToFile(X509* certificate, EVP_PKEY* key, o_file& file);

// The error of a fault reply: the fault code (each character cut to 8 bits, read as a signed
// decimal number after blanks and one sign) with the fault string as text when that code is an
// error of the registration server's own module; otherwise 0x2720138 with the code and string as
// fields, so that a server can neither report success nor pick another module's error.
Common::Error MakeFaultError(const Common::TraceLocation& location, const Common::WString& faultCode,
                             const Common::WString& faultString);

namespace Utils {
// UTF-8 bytes as wide text; 0x272012D for invalid UTF-8.
Common::WString DecodeUtf8(const std::string& bytes);
// Strict Base64 of the standard alphabet with "=" padding: TAB, LF, CR and space are skipped
// wherever they stand; any other character outside the alphabet (any unit above 127 too) is
// refused; the text must end on a complete group or with correct padding, and only skipped
// characters may follow the padding. Nothing for a refused text.
std::optional<std::string> DecodeBase64(const Common::WString& text);
} // namespace Utils

} // namespace RegServer
} // namespace Vaultix
