// Certificate and key objects over OpenSSL 3, the OpenSSL error queue as Common::Error chains,
// and OpenSSL BIOs that read from and write to the system's file objects. Errors use module 3.
#pragma once

#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/trace_location.h"
#include "core/types.h"
#include "file/file_object.h"

namespace Network {

inline constexpr uint32_t kErrorSslMemory = 0x30002;            // memory BIO, unreadable certificate time
inline constexpr uint32_t kErrorNoPrivateKey = 0x303F0;         // GetPrivateKey without a key
inline constexpr uint32_t kErrorSerializeCertificate = 0x303F5; // bad format, failed PEM/DER serialization
inline constexpr uint32_t kErrorCloneCertificate = 0x303F6;     // Clone cannot duplicate the certificate
inline constexpr uint32_t kErrorKeyType = 0x303FC;              // key type outside the mappings
inline constexpr uint32_t kErrorEmptyPrivateKey = 0x303FD;      // the key serializes to nothing
inline constexpr uint32_t kErrorNoSourceLocation = 0x30406;     // Path without a source location
inline constexpr uint32_t kErrorOpenSsl = 0x30411;              // OpenSSL's queued errors

// GetCertificate formats.
inline constexpr int32_t kCertificateDer = 0;
inline constexpr int32_t kCertificatePem = 1;

// A serialized private key: its key type followed by its DER bytes.
class KeyData {
public:
    // The DER bytes; false when there are none.
    virtual bool GetKey(std::vector<uint8_t>& key) const = 0;
    // The system key type (1..6).
    virtual int32_t GetType() const = 0;
    // The whole record: the key type as 32-bit little-endian integer, then the DER bytes.
    virtual void Serialize(std::vector<uint8_t>& bytes) const = 0;
    virtual ~KeyData() = default;
};

class KeyDataImpl : public KeyData {
public:
    KeyDataImpl(const std::vector<uint8_t>& der, int32_t keyType);
    bool GetKey(std::vector<uint8_t>& key) const override;
    int32_t GetType() const override;
    void Serialize(std::vector<uint8_t>& bytes) const override;

private:
    std::vector<uint8_t> m_data;
};

template <class T>
class CertIterator {
public:
    virtual void Next() = 0;
    virtual bool IsValid() const = 0;
    // The object at the current position (a copy without key), kept until Next.
    virtual T& Current() = 0;
    virtual const T& Current() const = 0;
    virtual ~CertIterator() = default;
};

// Where a certificate came from; names it in Path.
class CertificateLocation {
public:
    virtual ~CertificateLocation() = default;
    virtual std::unique_ptr<CertificateLocation> Clone() const = 0;
    virtual Common::WString Name() const = 0;
};

// An X.509 certificate with its optional private key. Operations throw Common::Error.
class CertificateObject {
public:
    virtual ~CertificateObject() = default;
    // A copy with the key (when there is one) and without the chain of trust.
    virtual std::unique_ptr<CertificateObject> Clone() const = 0;
    // The one-line subject ("/C=../CN=..").
    virtual Common::WString GetName() const = 0;
    virtual bool IsDefaultKind() const = 0;
    virtual bool IsSelfSigned() const = 0;
    virtual bool IsSpecialKind() const = 0;
    virtual bool HasPrivateKey() const = 0;
    virtual std::unique_ptr<KeyData> GetPrivateKey() const = 0;
    // "file:///<location>#<SHA-1 thumbprint in upper-case hex>"; throws 0x30406 without a source
    // location.
    virtual Common::WString Path() const = 0;
    // kCertificateDer or kCertificatePem (the certificate block, then the key block when there is
    // a key); any other format throws 0x303F5.
    virtual void GetCertificate(std::vector<uint8_t>& bytes, int32_t format) const = 0;
    virtual Common::WString GetIssuer() const = 0;
    virtual Common::WString GetSubject() const = 0;
    // The DNS names of the subject-alternative-name extension; none when any holds a zero byte.
    virtual std::vector<Common::WString> GetDnsNames() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual void GetValidity(int64_t& notBefore, int64_t& notAfter) const = 0;
    // The SHA-1 digest of the DER form (20 bytes).
    virtual void GetThumbprint(std::vector<uint8_t>& thumbprint) const = 0;
    // Appends (short name, content) per extension; answers whether there was at least one.
    virtual bool GetExtensions(std::vector<std::pair<std::string, std::string>>& extensions) const = 0;
    virtual std::unique_ptr<CertIterator<CertificateObject>> GetChainOfTrust() const = 0;
    // Appends one DER certificate to the chain.
    virtual void SetChainOfTrust(const std::vector<uint8_t>& der) = 0;
};

class CertificateObjectImpl : public CertificateObject {
public:
    // Takes ownership of `certificate` (not null) and `key` (may be null).
    CertificateObjectImpl(X509* certificate, EVP_PKEY* key, int32_t kind = 0,
                          std::unique_ptr<CertificateLocation> location = nullptr);
    ~CertificateObjectImpl() override;
    CertificateObjectImpl(const CertificateObjectImpl&) = delete;
    CertificateObjectImpl& operator=(const CertificateObjectImpl&) = delete;

    std::unique_ptr<CertificateObject> Clone() const override;
    Common::WString GetName() const override;
    bool IsDefaultKind() const override;
    bool IsSelfSigned() const override;
    bool IsSpecialKind() const override;
    bool HasPrivateKey() const override;
    std::unique_ptr<KeyData> GetPrivateKey() const override;
    Common::WString Path() const override;
    void GetCertificate(std::vector<uint8_t>& bytes, int32_t format) const override;
    Common::WString GetIssuer() const override;
    Common::WString GetSubject() const override;
    std::vector<Common::WString> GetDnsNames() const override;
    void GetValidity(int64_t& notBefore, int64_t& notAfter) const override;
    void GetThumbprint(std::vector<uint8_t>& thumbprint) const override;
    bool GetExtensions(std::vector<std::pair<std::string, std::string>>& extensions) const override;
    std::unique_ptr<CertIterator<CertificateObject>> GetChainOfTrust() const override;
    void SetChainOfTrust(const std::vector<uint8_t>& der) override;

    X509* Certificate() const { return m_certificate; }
    EVP_PKEY* Key() const { return m_key; }

private:
    X509* m_certificate;
    EVP_PKEY* m_key;
    int32_t m_kind;
    std::vector<X509*> m_chain;
    std::unique_ptr<CertificateLocation> m_location;
};

// A key record of `der` and `keyType`, or null when `der` is empty.
std::unique_ptr<KeyData> CreateKeyData(const std::vector<uint8_t>& der, int32_t keyType);

// A certificate object of DER certificate bytes and a private key (read as the OpenSSL type of
// KeyType2EVP of its type; no key when it has no bytes). Throws the OpenSSL error chain (0x30411).
std::unique_ptr<CertificateObject> CreateCertificateObject(const std::vector<uint8_t>& der,
                                                           const KeyData& key);

// System key type <-> OpenSSL key type: 1, 2 -> RSA; 3, 4 -> DSA; 5 -> DH; 6 -> EC; and back
// RSA -> 1, DSA -> 3, DH -> 5, EC -> 6. Other values throw 0x303FC.
int32_t EVP2KeyType(int32_t evpType);
int32_t KeyType2EVP(int32_t keyType);

// Error 0x30411 with the text "<prefix>: \n" and each queued OpenSSL error's text followed by
// "\n"; success when the queue is empty. Empties the calling thread's OpenSSL error queue.
Common::Error GetSslErrors(const Common::TraceLocation& location, const char* prefix);

// One 0x30411 record per queued OpenSSL error (fields SSLErrorCode, ErrorString, File, Line,
// Data), the newest as head, each with the one queued before it as reason, and `base` as the
// reason of the oldest. Traced at level 1 and answered; the queue is left empty.
Common::Error RaiseSslError(const Common::Error& base);

// An ASN.1 UTC or generalized time as milliseconds since 1970-01-01 UTC. Throws 0x30002 for
// another type, a short text, a non-digit or a month outside 1..12.
int64_t ConvertTime(const ASN1_TIME* time);

// A BIO named "ri_file" that reads the file from its current position (lines for the PEM reader,
// blocks for the decoders). A random-access file may be told and sought through the BIO; the
// file is borrowed and must outlive the BIO.
std::shared_ptr<BIO> MakeReadFileBio(i_file& file);
// A BIO named "o_file" that writes to the file; borrowed like the read BIO.
std::shared_ptr<BIO> MakeWriteFileBio(o_file& file);

} // namespace Network
