#include "storage/cert.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

#include "core/number.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "storage/vaultix_trace.h"

namespace Vaultix {

namespace {

// Refuses every pass phrase: an encrypted key fails at once instead of prompting on a terminal.
int NoPassPhrase(char*, int, int, void*) { return -1; }

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The DER form of a certificate or key; empty when it cannot be written.
template <typename T>
std::vector<uint8_t> ToDer(T* object, int (*encode)(T*, unsigned char**)) {
    const int length = encode(object, nullptr);
    if (length < 1) return {};
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    if (encode(object, &out) != length) return {};
    return der;
}

int EncodeCertificate(X509* certificate, unsigned char** out) { return i2d_X509(certificate, out); }
int EncodeKey(EVP_PKEY* key, unsigned char** out) { return i2d_PrivateKey(key, out); }

// Key bytes are wiped before their memory goes back.
struct WipedBytes {
    std::vector<uint8_t> bytes;
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The first value of an attribute of the subject, as UTF-16 text (empty when absent).
Common::WString Attribute(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return {};
    Common::WString value;
    Common::ConvertUtf8ToUnicode(value, reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return value;
}

// The low byte of each unit, for trace lines.
std::string Low(const Common::WString& text) {
    std::string out;
    out.reserve(text.size());
    for (Common::WChar c : text) out += static_cast<char>(c & 0xFF);
    return out;
}

Common::Error Unsupported(const Common::TraceLocation& location) {
    return MakeFileError(location, FileError::NotSupported);
}

} // namespace

namespace {

// 0x303EB for a file past the bound: its size when known (else "more than" the bound) and name.
Common::Error TooLarge(const Common::TraceLocation& location, const Common::WString& name, uint64_t size,
                       bool known) {
    const std::string bound = std::to_string(kMaxCertificateFileSize);
    Common::WString text = u"The certificate file ";
    if (!name.empty()) text += u"'" + name + u"' ";
    text += Common::Utf8ToUnicode((known ? "is " + std::to_string(size) : "is more than " + bound) +
                                  " bytes long; a certificate file may hold at most " + bound + " bytes.");
    return Common::Error(location, kErrorCertificate, text);
}

// A read-only random-access file over borrowed bytes: what the file-reading BIO reads the copy of
// a certificate file through.
class BorrowedBytesFile final : public ri_file {
public:
    BorrowedBytesFile(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}

    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        read = 0;
        if (HasError() || m_position < 0 || static_cast<uint64_t>(m_position) >= m_size) return;
        read = std::min<uint64_t>(size, m_size - static_cast<uint64_t>(m_position));
        std::memcpy(buffer, m_data + m_position, static_cast<size_t>(read));
        m_position += static_cast<int64_t>(read);
    }
    int64_t Seek(int64_t position) override { return m_position = position; }
    int64_t SeekRel(int64_t delta) override { return m_position += delta; }
    int64_t SeekEnd(int64_t delta) override { return m_position = static_cast<int64_t>(m_size) + delta; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    int64_t m_position = 0;
};

// Clears the whole buffer on every way out, its size kept.
struct WipeOnExit {
    std::vector<uint8_t>& bytes;
    ~WipeOnExit() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

} // namespace

std::unique_ptr<Network::CertificateObject> LoadCertificate(si_file& file, const Common::WString& name) {
    std::vector<uint8_t> copy;
    return Detail::LoadCertificate(file, name, copy);
}

std::unique_ptr<Network::CertificateObject>
Detail::LoadCertificate(si_file& file, const Common::WString& name, std::vector<uint8_t>& copy) {
    // A file whose size says it is no certificate file is refused before a byte is read; one that
    // turns out longer while it is read (it grows, or it tells no size) when the bound is passed.
    const uint64_t size = file.Size();
    if (!file.HasError() && size > kMaxCertificateFileSize) throw TooLarge(TRACE_LOCATION, name, size, true);
    file.TakeError();
    file.Rewind(); // a file that cannot seek (a pipe) is read from where it stands
    file.TakeError();
    copy.resize(kMaxCertificateFileSize + 1);
    const WipeOnExit wipe{copy}; // the key is in there
    uint64_t length = 0;
    while (length < copy.size()) {
        uint64_t got = 0;
        file.Read(copy.data() + length, copy.size() - length, got);
        if (file.HasError()) {
            Common::Error failure(TRACE_LOCATION, kErrorCertificate);
            failure.AddReason(file.TakeError());
            throw failure;
        }
        if (got == 0) break;
        length += got;
    }
    if (length > kMaxCertificateFileSize) throw TooLarge(TRACE_LOCATION, name, 0, false);

    BorrowedBytesFile content(copy.data(), length);
    const std::shared_ptr<BIO> bio = Network::MakeReadFileBio(content);
    if (!bio) throw Common::Error(TRACE_LOCATION, kErrorCertificate);
    std::unique_ptr<X509, X509Deleter> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, &NoPassPhrase, nullptr));
    if (!certificate) throw Network::RaiseSslError(Common::Error(TRACE_LOCATION, kErrorCertificate));

    // The key may stand before the certificate: it is looked for from the start.
    content.Rewind();
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassPhrase, nullptr));
    if (!key) throw Network::RaiseSslError(Common::Error(TRACE_LOCATION, kErrorPrivateKey));

    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        throw Network::RaiseSslError(Common::Error(TRACE_LOCATION, kErrorCertificate));

    const std::vector<uint8_t> certificateDer = ToDer<X509>(certificate.get(), &EncodeCertificate);
    if (certificateDer.empty())
        throw Network::RaiseSslError(Common::Error(TRACE_LOCATION, kErrorCertificate));
    WipedBytes keyDer{ToDer<EVP_PKEY>(key.get(), &EncodeKey)};
    if (keyDer.bytes.empty()) throw Network::RaiseSslError(Common::Error(TRACE_LOCATION, kErrorPrivateKey));

    std::unique_ptr<Network::KeyData> keyData =
        Network::CreateKeyData(keyDer.bytes, Network::EVP2KeyType(EVP_PKEY_get_base_id(key.get())));
    key.reset();
    certificate.reset();
    return Network::CreateCertificateObject(certificateDer, *keyData);
}

namespace Detail {

CertificateSubject ParseCert(const Network::CertificateObject& certificate) {
    const Common::WString subject = certificate.GetSubject();
    CertificateSubject parsed;
    std::vector<uint8_t> der;
    certificate.GetCertificate(der, Network::kCertificateDer);
    const unsigned char* in = der.data();
    std::unique_ptr<X509, X509Deleter> x509(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (x509) {
        // Attributes by their identifiers: a value that merely contains "CN=" is no common name.
        X509_NAME* name = X509_get_subject_name(x509.get());
        parsed.CommonName = Attribute(name, NID_commonName);
        parsed.UnstructuredName = Attribute(name, NID_pkcs9_unstructuredName);
        parsed.UnstructuredAddress = Attribute(name, NID_pkcs9_unstructuredAddress);
        parsed.Email = Attribute(name, NID_pkcs9_emailAddress);
    }
    ERR_clear_error();
    Vessa3::VaultixTrace(TRACE_LOCATION, "Subject = '%s'", Low(subject).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "CommonName = '%s'", Low(parsed.CommonName).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "UnstructuredName = '%s'", Low(parsed.UnstructuredName).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "UnstructuredAddress = '%s'",
                         Low(parsed.UnstructuredAddress).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "Email = '%s'", Low(parsed.Email).c_str());
    return parsed;
}

} // namespace Detail

ClientInfo ExtractInfoFromCert(const Network::CertificateObject& certificate) {
    const Detail::CertificateSubject subject = Detail::ParseCert(certificate);
    if (subject.CommonName.empty()) throw Unsupported(TRACE_LOCATION);
    ClientInfo info;
    const bool webAccess = subject.CommonName == u"Web access client";
    info.AdminMode = webAccess ? 1 : 0;
    if (subject.UnstructuredName.empty()) {
        const size_t hash = subject.CommonName.find(u'#');
        if (hash != Common::WString::npos) {
            info.Brand = subject.CommonName.substr(0, hash);
            uint64_t brand = 0;
            if (!Common::ParseNumber(brand, info.Brand, 10) || brand < 1 || brand > 9999)
                throw Unsupported(TRACE_LOCATION);
            const Common::WString rest = subject.CommonName.substr(hash + 1);
            const size_t separator = rest.find(u"::");
            info.User = rest.substr(0, separator);
            if (separator != Common::WString::npos) info.Subaccount = rest.substr(separator + 2);
        }
    } else if (!webAccess) {
        info.User = subject.CommonName;
        info.Subaccount = subject.UnstructuredName;
    }
    info.Email = subject.Email;
    Vessa3::VaultixTrace(TRACE_LOCATION, "Brand = '%s'", Low(info.Brand).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "User = '%s'", Low(info.User).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "Subaccount = '%s'", Low(info.Subaccount).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "Email = '%s'", Low(info.Email).c_str());
    Vessa3::VaultixTrace(TRACE_LOCATION, "AdminMode = '%s'", info.AdminMode ? "true" : "false");
    return info;
}

} // namespace Vaultix
