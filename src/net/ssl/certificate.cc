/*
 * Wraps OpenSSL certificates and private keys as objects of the program, and lets OpenSSL read and
 * write the program's files through BIOs. DER bytes are parsed into handles that a certificate
 * object owns until its destructor; names, times, thumbprint, extensions and serialized forms are
 * read from those handles on request. A private key travels outside OpenSSL as a type number
 * followed by its DER bytes, the two number tables translating between the program's types and
 * OpenSSL's. OpenSSL keeps its failures in a queue per thread, which the code here moves into
 * Common::Error records or clears, so that a later failure is not reported with older entries.
 */
#include "net/ssl/certificate.h"

#include <cstring>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/civil_date.h"
#include "core/error_codes.h"
#include "core/text_conversion.h"
#include "core/trace.h"

namespace Network {
namespace {

// Each byte becomes one wide character.
Common::WString Widen(const char* text, size_t length) {
    Common::WString out;
    out.reserve(length);
    // The cast keeps bytes of 0x80 and above from being sign-extended: 0xE9 becomes U+00E9, not
    // 0xFFE9.
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<unsigned char>(text[i]));
    return out;
}

Common::WString Widen(const std::string& text) { return Widen(text.data(), text.size()); }

// GetSslErrors, or a record with the prefix alone when OpenSSL queued nothing: a failure is
// never reported as success.
Common::Error SslFailure(const Common::TraceLocation& location, const char* prefix) {
    Common::Error error = GetSslErrors(location, prefix);
    if (error.IsSuccess()) error = Common::Error(location, kErrorOpenSsl, prefix);
    return error;
}

// Traces the failure as a warning and throws it. The deserializers rely on its never returning:
// they hand on the handle they have just found null.
[[noreturn]] void ThrowDeserializeError(const Common::TraceLocation& location, const char* prefix) {
    Common::Error error = SslFailure(location, prefix);
    Common::TraceError(Common::kTraceWarning, error);
    throw error;
}

// These deleters pair each handle type with its own OpenSSL free function, so that a throw between
// making a handle and passing it on with release() frees it.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Parses one certificate. Empty input skips d2i_X509 and throws like bytes that do not parse; the
// queue may then hold nothing, and the record carries the prefix alone. d2i_X509 moves the pointer
// it is given, hence the local `p`.
X509Ptr CertDeserializer(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        ThrowDeserializeError(TRACE_LOCATION, "CertDeserializer: failed restore certificate from DER data!");
    return cert;
}

// Null means "no key" and is a normal answer, given when the key data has no DER bytes. A type
// number outside KeyType2EVP's table, or bytes that do not parse as that type, throw instead.
PkeyPtr KeyDeserializer(const KeyData& key) {
    std::vector<uint8_t> der;
    if (!key.GetKey(der) || der.empty()) return nullptr;
    const int evpType = KeyType2EVP(key.GetType());
    const unsigned char* p = der.data();
    PkeyPtr pkey(d2i_PrivateKey(evpType, nullptr, &p, static_cast<long>(der.size())));
    if (!pkey)
        ThrowDeserializeError(TRACE_LOCATION, "KeyDeserializer: failed restore private key from DER data!");
    return pkey;
}

// The one-line form of a name, at most `limit` characters.
std::string OneLine(const X509_NAME* name, int limit) {
    if (name == nullptr) return {};
    // One more than `limit` for the terminating zero, which X509_NAME_oneline counts in the size
    // it is given: a limit of 255 makes a buffer of 256. A longer name is cut.
    std::vector<char> buffer(static_cast<size_t>(limit) + 1, '\0');
    if (X509_NAME_oneline(name, buffer.data(), static_cast<int>(buffer.size())) == nullptr) return {};
    return std::string(buffer.data());
}

// Walks a chain of certificates forward, over copies of its own, so it stays usable when the
// certificate object it came from changes or is destroyed. The object for a position is made only
// when Current asks for it, and the reference handed out lasts until Next or the end of the
// iterator.
class X509ChainOfTrust final : public CertIterator<CertificateObject> {
public:
    explicit X509ChainOfTrust(const std::vector<X509*>& chain) {
        for (X509* x : chain) {
            X509* copy = X509_dup(x);
            if (copy == nullptr) {
                // The destructor does not run for an object whose constructor throws, so the
                // copies made so far are freed here.
                Free();
                throw Common::Error(TRACE_LOCATION, kErrorCloneCertificate);
            }
            m_chain.push_back(copy);
        }
    }
    ~X509ChainOfTrust() override { Free(); }

    void Next() override {
        // The position stops at the chain's size, so further calls past the end change nothing.
        // Dropping the cached object makes the next Current build the one for the new position.
        if (m_position < m_chain.size()) ++m_position;
        m_current.reset();
    }
    bool IsValid() const override { return m_position < m_chain.size(); }
    CertificateObject& Current() override { return Make(); }
    const CertificateObject& Current() const override { return Make(); }

private:
    CertificateObject& Make() const {
        if (!IsValid())
            throw Common::Error(TRACE_LOCATION, kErrorSslMemory, "No certificate at this position.");
        if (!m_current) {
            // A second copy, because CertificateObjectImpl frees the handle it is given while the
            // one in m_chain is still freed by this iterator.
            X509* copy = X509_dup(m_chain[m_position]);
            if (copy == nullptr) throw Common::Error(TRACE_LOCATION, kErrorCloneCertificate);
            m_current = std::make_unique<CertificateObjectImpl>(copy, nullptr);
        }
        return *m_current;
    }
    void Free() {
        for (X509* x : m_chain) X509_free(x);
        m_chain.clear();
    }

    std::vector<X509*> m_chain;
    size_t m_position = 0;
    // The object of the current position, null until it is asked for; mutable because the const
    // Current fills it too.
    mutable std::unique_ptr<CertificateObject> m_current;
};

} // namespace

// ---- Key data -----------------------------------------------------------------------------------

KeyDataImpl::KeyDataImpl(const std::vector<uint8_t>& der, int32_t keyType) {
    // The layout is the type in four bytes, lowest first, then the DER bytes: type 6 is stored as
    // 06 00 00 00. GetKey and GetType read the same layout, so the three change together.
    m_data.reserve(der.size() + 4);
    const uint32_t type = static_cast<uint32_t>(keyType);
    for (int i = 0; i < 4; ++i) m_data.push_back(static_cast<uint8_t>(type >> (8 * i)));
    m_data.insert(m_data.end(), der.begin(), der.end());
}

bool KeyDataImpl::GetKey(std::vector<uint8_t>& key) const {
    if (m_data.empty()) return false;
    // The minimum keeps the start within data shorter than the type prefix. Such data answers true
    // with an empty key, which is why KeyDeserializer tests for both.
    key.assign(m_data.begin() + std::min<size_t>(4, m_data.size()), m_data.end());
    return true;
}

int32_t KeyDataImpl::GetType() const {
    // Data too short to hold a type answers 0, a number KeyType2EVP refuses.
    if (m_data.size() < 4) return 0;
    // Each byte is widened to unsigned before its shift: as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<int32_t>(uint32_t(m_data[0]) | uint32_t(m_data[1]) << 8 | uint32_t(m_data[2]) << 16 |
                                uint32_t(m_data[3]) << 24);
}

// Gives the stored layout as it is, type prefix included, unlike GetKey.
void KeyDataImpl::Serialize(std::vector<uint8_t>& bytes) const { bytes = m_data; }

std::unique_ptr<KeyData> CreateKeyData(const std::vector<uint8_t>& der, int32_t keyType) {
    if (der.empty()) return nullptr;
    return std::make_unique<KeyDataImpl>(der, keyType);
}

int32_t EVP2KeyType(int32_t evpType) {
    // Two of the program's numbers stand for RSA and two for DSA, and this direction answers the
    // lower one. A key given to a certificate object as type 2 therefore comes back from
    // GetPrivateKey as type 1.
    switch (evpType) {
    case EVP_PKEY_RSA: return 1;
    case EVP_PKEY_DSA: return 3;
    case EVP_PKEY_DH: return 5;
    case EVP_PKEY_EC: return 6;
    default: throw Common::Error(TRACE_LOCATION, kErrorKeyType);
    }
}

int32_t KeyType2EVP(int32_t keyType) {
    switch (keyType) {
    case 1:
    case 2: return EVP_PKEY_RSA;
    case 3:
    case 4: return EVP_PKEY_DSA;
    case 5: return EVP_PKEY_DH;
    case 6: return EVP_PKEY_EC;
    default: throw Common::Error(TRACE_LOCATION, kErrorKeyType);
    }
}

// ---- Certificate object -------------------------------------------------------------------------

std::unique_ptr<CertificateObject> CreateCertificateObject(const std::vector<uint8_t>& der,
                                                           const KeyData& key) {
    // The certificate is held by its smart pointer while the key is parsed, so a key that throws
    // does not leak it. A null key is passed on and makes an object without a private key.
    X509Ptr cert = CertDeserializer(der);
    PkeyPtr pkey = KeyDeserializer(key);
    return std::make_unique<CertificateObjectImpl>(cert.release(), pkey.release());
}

// Takes over both handles, which the destructor frees; callers must give up theirs with release().
// The key and the location may be null, and the chain starts empty.
CertificateObjectImpl::CertificateObjectImpl(X509* certificate, EVP_PKEY* key, int32_t kind,
                                             std::unique_ptr<CertificateLocation> location)
    : m_certificate(certificate), m_key(key), m_kind(kind), m_location(std::move(location)) {}

CertificateObjectImpl::~CertificateObjectImpl() {
    // OpenSSL's free functions accept null, so an object without a key needs no test here.
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
    for (X509* x : m_chain) X509_free(x);
}

// Copies the certificate, the key and the location into an object that shares no handle with this
// one. The clone has kind 0 whatever kind this object has, and an empty chain.
std::unique_ptr<CertificateObject> CertificateObjectImpl::Clone() const {
    X509Ptr copy(X509_dup(m_certificate));
    if (!copy) {
        // The error thrown here does not carry OpenSSL's entries, so they are removed; left
        // queued, they would show up in the text of this thread's next GetSslErrors.
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kErrorCloneCertificate);
    }
    PkeyPtr keyCopy;
    if (m_key != nullptr) {
        // Called without a buffer, i2d_PrivateKey only answers the size. The second call writes
        // the bytes and moves `out` past them, so the start is read from `der` again for the
        // decoding.
        const int size = i2d_PrivateKey(m_key, nullptr);
        if (size < 1) throw SslFailure(TRACE_LOCATION, "Failed to copy the private key!");
        std::vector<unsigned char> der(static_cast<size_t>(size));
        unsigned char* out = der.data();
        if (i2d_PrivateKey(m_key, &out) != size)
            throw SslFailure(TRACE_LOCATION, "Failed to copy the private key!");
        const unsigned char* in = der.data();
        keyCopy.reset(d2i_PrivateKey(EVP_PKEY_get_base_id(m_key), nullptr, &in, size));
        if (!keyCopy) throw SslFailure(TRACE_LOCATION, "Failed to copy the private key!");
    }
    return std::make_unique<CertificateObjectImpl>(copy.release(), keyCopy.release(), 0,
                                                   m_location ? m_location->Clone() : nullptr);
}

Common::WString CertificateObjectImpl::GetName() const {
    // With a null buffer OpenSSL allocates one long enough for the whole name, so nothing is cut
    // here, while GetSubject stops at 255 characters. The caller owns that buffer and must release
    // it with OPENSSL_free.
    char* line = X509_NAME_oneline(X509_get_subject_name(m_certificate), nullptr, 0);
    if (line == nullptr) return {};
    Common::WString name = Widen(line, std::strlen(line));
    OPENSSL_free(line);
    return name;
}

bool CertificateObjectImpl::IsDefaultKind() const { return m_kind == 0; }

bool CertificateObjectImpl::IsSelfSigned() const {
    // Asks whether the certificate matches itself as an issuer, by its names and extensions; the
    // signature is not verified. The check can leave entries in the queue even though its answer
    // is no failure, so the queue is cleared.
    const bool self = X509_check_issued(m_certificate, m_certificate) == X509_V_OK;
    ERR_clear_error();
    return self;
}

bool CertificateObjectImpl::IsSpecialKind() const { return m_kind == 9 || m_kind == 10; }

bool CertificateObjectImpl::HasPrivateKey() const { return m_key != nullptr; }

// Throws when there is no key, so callers that may meet such an object ask HasPrivateKey first.
// The type number comes from the key itself, and a key outside EVP2KeyType's table throws there.
std::unique_ptr<KeyData> CertificateObjectImpl::GetPrivateKey() const {
    if (m_key == nullptr) throw Common::Error(TRACE_LOCATION, kErrorNoPrivateKey);
    const int size = i2d_PrivateKey(m_key, nullptr);
    if (size <= 0) {
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kErrorEmptyPrivateKey);
    }
    std::vector<uint8_t> der(static_cast<size_t>(size));
    unsigned char* out = der.data();
    if (i2d_PrivateKey(m_key, &out) != size) {
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kErrorEmptyPrivateKey);
    }
    return std::make_unique<KeyDataImpl>(der, EVP2KeyType(EVP_PKEY_get_base_id(m_key)));
}

Common::WString CertificateObjectImpl::Path() const {
    if (!m_location) throw Common::Error(TRACE_LOCATION, kErrorNoSourceLocation);
    std::vector<uint8_t> thumbprint;
    GetThumbprint(thumbprint);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : thumbprint) {
        // The high half goes first: 0xA7 gives kHex[10], 'A', then kHex[7], '7'. The 20 bytes of a
        // SHA-1 thumbprint become 40 characters.
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
    }
    return u"file" + Common::WString(u":///") + m_location->Name() + u"#" + Widen(hex);
}

void CertificateObjectImpl::GetCertificate(std::vector<uint8_t>& bytes, int32_t format) const {
    // DER holds the certificate alone. PEM adds the private key after the certificate when the
    // object has one, written without encryption, so the result then has to be kept as a secret.
    // In both forms `bytes` is written last, so a failure leaves it as it was.
    if (format == kCertificateDer) {
        const int size = i2d_X509(m_certificate, nullptr);
        if (size < 1)
            throw Common::Error(TRACE_LOCATION, kErrorSerializeCertificate)
                .AddReason(SslFailure(TRACE_LOCATION, "Failed to serialize certifiate!"));
        std::vector<uint8_t> der(static_cast<size_t>(size));
        unsigned char* out = der.data();
        if (i2d_X509(m_certificate, &out) != size)
            throw Common::Error(TRACE_LOCATION, kErrorSerializeCertificate)
                .AddReason(SslFailure(TRACE_LOCATION, "Failed to serialize certificate!"));
        bytes = std::move(der);
        return;
    }
    if (format != kCertificatePem) throw Common::Error(TRACE_LOCATION, kErrorSerializeCertificate);

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) throw Common::Error(TRACE_LOCATION, kErrorSslMemory, "Memory BIO was failed to create.");
    if (PEM_write_bio_X509(bio.get(), m_certificate) < 1) {
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kErrorSerializeCertificate);
    }
    if (HasPrivateKey() &&
        PEM_write_bio_PrivateKey(bio.get(), m_key, nullptr, nullptr, 0, nullptr, nullptr) < 1)
        throw SslFailure(TRACE_LOCATION, "Failed to dump PrivateKey to BIO!");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length < 1 || data == nullptr)
        throw Common::Error(TRACE_LOCATION, kErrorSslMemory, "Failed to get data from BIO!");
    // The data still belongs to the memory BIO and goes with it at the end of the method, so it is
    // copied out.
    bytes.assign(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
}

Common::WString CertificateObjectImpl::GetIssuer() const {
    return Widen(OneLine(X509_get_issuer_name(m_certificate), 255));
}

Common::WString CertificateObjectImpl::GetSubject() const {
    return Widen(OneLine(X509_get_subject_name(m_certificate), 255));
}

std::vector<Common::WString> CertificateObjectImpl::GetDnsNames() const {
    // Collects the DNS entries of the subject alternative names, in their order. A certificate
    // without that extension, or with one OpenSSL cannot decode, gives an empty list and no error;
    // entries of other kinds, such as IP addresses, are skipped.
    std::vector<Common::WString> names;
    auto* general =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general == nullptr) {
        ERR_clear_error();
        return names;
    }
    const int count = sk_GENERAL_NAME_num(general);
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name == nullptr || name->type != GEN_DNS) continue;
        const ASN1_STRING* text = name->d.dNSName;
        const int length = ASN1_STRING_length(text);
        const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(text));
        // A zero byte inside a name discards the whole list, not just that entry: read as a C
        // string, "a.test\0.b.test" would pass for "a.test". The loop is left with break so that
        // the decoded names are still freed below.
        if (length < 0 || (length > 0 && data == nullptr) ||
            std::memchr(data, 0, static_cast<size_t>(length)) != nullptr) {
            names.clear();
            break;
        }
        Common::WString wide;
        Common::ConvertUtf8ToUnicode(wide, data, length);
        names.push_back(std::move(wide));
    }
    GENERAL_NAMES_free(general);
    return names;
}

// Both times are in ConvertTime's milliseconds. It throws for a time it cannot read, and
// `notBefore` may have been set by then.
void CertificateObjectImpl::GetValidity(int64_t& notBefore, int64_t& notAfter) const {
    notBefore = ConvertTime(X509_get0_notBefore(m_certificate));
    notAfter = ConvertTime(X509_get0_notAfter(m_certificate));
}

void CertificateObjectImpl::GetThumbprint(std::vector<uint8_t>& thumbprint) const {
    // X509_digest hashes the certificate's whole DER form. The buffer has room for the longest
    // digest OpenSSL makes; `length` tells how much of it SHA-1 filled.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(m_certificate, EVP_sha1(), digest, &length) != 1)
        throw SslFailure(TRACE_LOCATION, "Failed to compute the certificate thumbprint!");
    thumbprint.assign(digest, digest + length);
}

bool CertificateObjectImpl::GetExtensions(
    std::vector<std::pair<std::string, std::string>>& extensions) const {
    // Appends a pair of short name and value for each extension, without clearing the list first.
    // The answer tells whether the certificate has extensions, not whether their values could be
    // read: an unreadable one is added with an empty value.
    const int count = X509_get_ext_count(m_certificate);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(m_certificate, i);
        if (extension == nullptr) continue;
        const char* shortName = OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
        const ASN1_OCTET_STRING* octets = X509_EXTENSION_get_data(extension);
        const int total = octets != nullptr ? ASN1_STRING_length(octets) : 0;
        const unsigned char* data = octets != nullptr ? ASN1_STRING_get0_data(octets) : nullptr;
        // The content of the inner value (tag, DER length, content), bounded by both lengths and
        // ended at its first zero byte.
        std::string value;
        if (data != nullptr && total >= 2) {
            size_t offset = 2;
            size_t length = data[1];
            // A set high bit means the low seven bits count the length bytes that follow. For 30
            // 82 01 0A, `digits` is 2, the length is 0x010A = 266 and the content starts at offset
            // 4; for 16 03 61 62 63 the length is 3, the offset 2 and the value "abc".
            if (length & 0x80) {
                const size_t digits = length & 0x7F;
                length = 0;
                if (digits == 0 || digits > 4 || 2 + digits > static_cast<size_t>(total)) {
                    // No length bytes, more than four, or more than the data holds: the offset
                    // moves to the end, which makes the value empty.
                    offset = static_cast<size_t>(total);
                } else {
                    for (size_t d = 0; d < digits; ++d) length = length << 8 | data[2 + d];
                    offset = 2 + digits;
                }
            }
            // The offset is at most `total` on every path above, so the subtraction cannot wrap,
            // and a length that claims more than is there is cut to what remains.
            length = std::min(length, static_cast<size_t>(total) - offset);
            const auto* begin = reinterpret_cast<const char*>(data + offset);
            const void* zero = std::memchr(begin, 0, length);
            value.assign(begin, zero != nullptr ? static_cast<const char*>(zero) : begin + length);
        }
        extensions.emplace_back(shortName != nullptr ? shortName : "", std::move(value));
    }
    return count > 0;
}

std::unique_ptr<CertIterator<CertificateObject>> CertificateObjectImpl::GetChainOfTrust() const {
    // The iterator copies the chain now; certificates added later are not seen by it.
    return std::make_unique<X509ChainOfTrust>(m_chain);
}

void CertificateObjectImpl::SetChainOfTrust(const std::vector<uint8_t>& der) {
    X509Ptr cert = CertDeserializer(der);
    // Each call adds one certificate to the end of the chain. Release comes after push_back: if
    // the vector cannot grow, the smart pointer still frees the certificate.
    m_chain.push_back(cert.get());
    cert.release();
}

// ---- OpenSSL errors -----------------------------------------------------------------------------

Common::Error GetSslErrors(const Common::TraceLocation& location, const char* prefix) {
    // Takes entries off the thread's queue, oldest first, until it is empty, and puts them one to
    // a line after the prefix. With nothing queued the answer is a success record, so a caller
    // that knows it has failed goes through SslFailure.
    unsigned long code = ERR_get_error();
    if (code == 0) return {};
    std::string text = std::string(prefix != nullptr ? prefix : "") + ": \n";
    for (; code != 0; code = ERR_get_error()) {
        char buffer[120] = {};
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += buffer;
        text += "\n";
    }
    return Common::Error(location, kErrorOpenSsl, text.c_str());
}

Common::Error RaiseSslError(const Common::Error& base) {
    // Turns each queued entry into a record whose reason is the chain so far, so the newest ends
    // up outermost: entries E1 then E2 over a base B give E2, caused by E1, caused by B. An empty
    // queue gives the base back. The result is traced and returned, not thrown.
    Common::Error chain = base;
    const char* file = nullptr;
    const char* function = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    for (unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags); code != 0;
         code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
        char full[256] = {};
        ERR_error_string_n(code, full, sizeof(full));
        const char* reason = ERR_reason_error_string(code);
        const Common::WString text = Widen(reason != nullptr ? std::string(reason) : std::string());
        // OpenSSL marks with ERR_TXT_STRING that an entry's extra data is printable text; without
        // that flag the pointer is not read as a string.
        const char* dataText = (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "";
        Common::Error record = Common::MakeFieldError(
            TRACE_LOCATION, kErrorOpenSsl, text.c_str(),
            {Common::ErrorField::Unsigned("SSLErrorCode", code),
             Common::ErrorField::String("ErrorString", full),
             Common::ErrorField::String("File", file != nullptr ? file : ""),
             Common::ErrorField::Signed("Line", line), Common::ErrorField::String("Data", dataText)});
        // A base that is a success record is left out, since it would be no reason for a failure.
        if (!chain.IsSuccess()) record.AddReason(chain);
        chain = std::move(record);
    }
    Common::TraceError(Common::kTraceDebug, chain);
    return chain;
}

// ---- Times --------------------------------------------------------------------------------------

int64_t ConvertTime(const ASN1_TIME* time) {
    // Reads the digits of an ASN.1 time by position and answers milliseconds. The two accepted
    // types differ only in the width of the year, so `position` marks where the month starts and
    // the rest is shared.
    if (time == nullptr) throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
    const int type = ASN1_STRING_type(time);
    const int length = ASN1_STRING_length(time);
    const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    // Reads `count` decimal digits starting at `from`; running past the end of the text or meeting
    // another character throws, so no partial number is used.
    auto digits = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            if (i >= length || text[i] < '0' || text[i] > '9')
                throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    int64_t year = 0;
    int position = 0;
    if (type == V_ASN1_UTCTIME) {
        if (length < 10 || text == nullptr) throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
        year = 1900 + digits(0, 2);
        // Two-digit years stand for 1950 to 2049: "50" stays 1950, while "49" gives 1949 and
        // becomes 2049.
        if (year < 1950) year += 100;
        position = 2;
    } else if (type == V_ASN1_GENERALIZEDTIME) {
        if (length < 12 || text == nullptr) throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
        year = digits(0, 4);
        position = 4;
    } else {
        throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
    }
    const int month = digits(position, 2);
    const int day = digits(position + 2, 2);
    const int hour = digits(position + 4, 2);
    const int minute = digits(position + 6, 2);
    if (month < 1 || month > 12) throw Common::Error(TRACE_LOCATION, kErrorSslMemory);
    int second = 0;
    const int s = position + 8;
    // Seconds may be absent and then count as 0. In "2401011230Z" `s` is 10, where the 'Z' stands,
    // with nothing after it; in "240101123045Z" the same place gives 45.
    if (s + 1 < length && text[s] >= '0' && text[s] <= '9' && text[s + 1] >= '0' && text[s + 1] <= '9')
        second = (text[s] - '0') * 10 + (text[s + 1] - '0');
    // Certificate times are UTC ("Z"); no local offset is applied.
    const int64_t days = Common::DaysFromCivil(year, month, day);
    // `days` has 64 bits, which carries the whole sum in 64 bits. 12:30:45 adds 43200 + 1800 + 45
    // = 45045 seconds to the day's start, thus 45045000 milliseconds.
    return ((days * 86400) + hour * 3600 + minute * 60 + second) * int64_t{1000};
}

// ---- File BIOs ----------------------------------------------------------------------------------

namespace {

// The BIO keeps a void pointer, so this cast is right only because MakeReadFileBio stored exactly
// an i_file*. The cast to raccess_file, where needed, must start from this type.
i_file* ReadFileOf(BIO* bio) { return static_cast<i_file*>(BIO_get_data(bio)); }

// A line as the memory BIO gives it: the bytes up to and including the first newline (at most
// size - 1 of them, zero bytes included), followed by a zero, and its length; 0 only at the end of
// the file. The PEM reader skips lines before its block by that length, so a line beginning with
// a zero byte is a line like any other, not the end of the file.
int ReadFileGets(BIO* bio, char* buffer, int size) {
    i_file* file = ReadFileOf(bio);
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    // A size below 2 has no room for a byte and its terminating zero.
    if (file == nullptr || buffer == nullptr || size < 2) return 0;
    const uint64_t want = static_cast<uint64_t>(size - 1);
    auto* seekable = dynamic_cast<raccess_file*>(file);
    if (seekable != nullptr) {
        uint64_t got = 0;
        file->Read(buffer, want, got);
        if (got == 0) return 0;
        const void* lf = std::memchr(buffer, '\n', got);
        const uint64_t length =
            lf != nullptr ? static_cast<uint64_t>(static_cast<const char*>(lf) - buffer) + 1 : got;
        buffer[length] = '\0';
        // The block read may reach past the line, so the position goes back to just after the
        // newline. With a size of 256, 255 bytes read and a line of 65, it moves back by 190;
        // without this the next call would miss those bytes.
        if (length < got) seekable->SeekRel(-static_cast<int64_t>(got - length));
        return static_cast<int>(length);
    }
    // A file without a position: one byte at a time, so that nothing past the line is consumed.
    uint64_t length = 0;
    while (length < want) {
        uint64_t got = 0;
        file->Read(buffer + length, 1, got);
        if (got == 0) break;
        if (buffer[length++] == '\n') break;
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int ReadFileRead(BIO* bio, char* buffer, int size) {
    i_file* file = ReadFileOf(bio);
    if (file == nullptr || buffer == nullptr || size <= 0) return 0;
    uint64_t got = 0;
    file->Read(buffer, static_cast<uint64_t>(size), got);
    // Nothing read is the end of the file (0) unless the file reports an error (-1); OpenSSL tells
    // the two apart by this value.
    if (got == 0) return file->HasError() ? -1 : 0;
    return static_cast<int>(got);
}

long ReadFileCtrl(BIO* bio, int command, long number, void*) {
    // Null for a file that cannot seek, which the position commands below answer with -1.
    auto* seekable = dynamic_cast<raccess_file*>(ReadFileOf(bio));
    switch (command) {
    case BIO_C_FILE_TELL:
        // Without a position the decoders read through a buffer of their own.
        if (seekable == nullptr) return -1;
        return static_cast<long>(seekable->SeekRel(0));
    case BIO_C_FILE_SEEK:
    case BIO_CTRL_RESET: {
        if (seekable == nullptr) return -1;
        // A reset is a seek to the start, and its success value is then 0, as BIO_reset answers
        // for file BIOs. A position other than the one asked for counts as failure.
        const int64_t target = command == BIO_CTRL_RESET ? 0 : number;
        const int64_t position = seekable->Seek(target);
        return position == target ? static_cast<long>(position) : -1;
    }
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
    }
}

int WriteFileWrite(BIO* bio, const char* buffer, int size) {
    auto* file = static_cast<o_file*>(BIO_get_data(bio));
    if (file == nullptr || buffer == nullptr || size <= 0) return 0;
    uint64_t written = 0;
    file->Write(buffer, static_cast<uint64_t>(size), written);
    // An error is reported only when nothing was written; after a partial write the count goes
    // back, so the caller knows which bytes remain.
    if (written == 0 && file->HasError()) return -1;
    return static_cast<int>(written);
}

long WriteFileCtrl(BIO* bio, int command, long, void*) {
    // A flush has to answer 1: OpenSSL's callers take 0 or less as a failed write. Other commands
    // answer 0, for not supported.
    if (command == BIO_CTRL_FLUSH) {
        auto* file = static_cast<o_file*>(BIO_get_data(bio));
        if (file != nullptr) file->Flush();
        return 1;
    }
    return 0;
}

// The file is borrowed: freeing the BIO leaves it alone.
int BorrowedDestroy(BIO*) { return 1; }

BIO_METHOD* ReadFileMethod() {
    // Made once, at the first call, and shared by all read BIOs for the life of the process: each
    // BIO_get_new_index call uses up one of OpenSSL's limited type numbers. If the method cannot
    // be made, the null stays and MakeFileBio answers null from then on.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ri_file");
        if (m != nullptr) {
            BIO_meth_set_gets(m, ReadFileGets);
            BIO_meth_set_read(m, ReadFileRead);
            BIO_meth_set_ctrl(m, ReadFileCtrl);
            BIO_meth_set_destroy(m, BorrowedDestroy);
        }
        return m;
    }();
    return method;
}

BIO_METHOD* WriteFileMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "o_file");
        if (m != nullptr) {
            // No read or gets function is set, so reading from such a BIO fails inside OpenSSL.
            BIO_meth_set_write(m, WriteFileWrite);
            BIO_meth_set_ctrl(m, WriteFileCtrl);
            BIO_meth_set_destroy(m, BorrowedDestroy);
        }
        return m;
    }();
    return method;
}

// `file` must be the i_file* or o_file* that the method's functions cast back to; a pointer to a
// derived class passed here directly could come back wrong. Null is answered when the method or
// the BIO could not be made.
std::shared_ptr<BIO> MakeFileBio(BIO_METHOD* method, void* file) {
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, file);
    // OpenSSL refuses reads and writes on a BIO not marked as initialised, and a custom method
    // without a create function leaves that to its maker.
    BIO_set_init(bio, 1);
    return std::shared_ptr<BIO>(bio, [](BIO* b) { BIO_free(b); });
}

} // namespace

// The file has to outlive every copy of the returned pointer, since the BIO keeps only its
// address. The same holds for the write BIO below.
std::shared_ptr<BIO> MakeReadFileBio(i_file& file) { return MakeFileBio(ReadFileMethod(), &file); }

std::shared_ptr<BIO> MakeWriteFileBio(o_file& file) { return MakeFileBio(WriteFileMethod(), &file); }

} // namespace Network
