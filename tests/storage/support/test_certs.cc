/*
 * Builds short-lived X.509 credentials in memory and wraps text as a readable file. One key pair
 * is generated and signs its own certificate; the certificate, the plain key and the encrypted key
 * are then each written as PEM to a fresh memory BIO and copied out as strings. The results own
 * their text, so the OpenSSL objects are freed before returning.
 */
#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdexcept>

#include "file/memory_file.h"

namespace StorageFake {

namespace {

// Copies the bytes, because the pointer belongs to the BIO: call it before BIO_free.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

} // namespace

TestCertificate MakeCertificate(const Subject& subject, bool rsa) {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("key generation failed");
    X509* certificate = X509_new();
    // X.509 versions are stored from zero, so 2 means v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now until 3600 seconds later.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    // This name lives inside the certificate, so entries added to it change the subject directly.
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());

    TestCertificate made;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    made.certificatePem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    made.keyPem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    static char secret[] = "secret";
    // With a null callback, OpenSSL takes the last argument as the null-terminated pass phrase.
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, secret);
    made.keyPemEncrypted = BioText(bio);
    BIO_free(bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
}

std::unique_ptr<rio_file> MemoryFileOf(const std::string& text) {
    std::unique_ptr<Common::MemoryFile> file = Common::MemoryFile::Create();
    if (!text.empty()) file->o_file::Write(text.data(), text.size());
    // Writing moved the position to the end; readers must start at 0.
    file->Seek(0);
    return file;
}

} // namespace StorageFake
