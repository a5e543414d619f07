/*
 * Obtains client certificates through remote calls and stores them as PEM. The server name is
 * checked and then dropped; what reaches the server is the executor that the caller's factory
 * makes. Both remote methods build a request and hand it to one shared call routine, which turns a
 * missing answer or a reported fault into a thrown error, and then check the shape of the reply
 * before using its values. For certificates, one new RSA key signs the request and is written
 * beside each certificate of the reply.
 */
#include "cloud/reg_server_api.h"

#include <climits>
#include <cstdint>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cloud/cloud_text.h"
#include "core/catalogue.h"
#include "core/error_codes.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "formats/base64.h"
#include "messages/message_keys.h"
#include "net/ssl/certificate.h"

namespace Vaultix {
namespace {

using CloudText::NarrowBytes;
using Common::WString;

WString WidenAll(const std::string& bytes) { return Common::WidenBytes(bytes.data(), bytes.size()); }

// Lets a unique_ptr own the number, so that the throwing exits of GenerateRSAKeyPair free it too.
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// Reads a fault code as a signed 32-bit number: blanks, one sign, then decimal digits up to the
// first other character. `digits` tells whether any digit was read.
int32_t ParseFaultCode(const std::string& text, bool& digits) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // 64 bits leave room for the last step that the loop's guard allows: 4294967295 * 10 + 9 is
    // 42949672959. Further digits are then read but no longer change the value.
    int64_t value = 0;
    digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        // Beyond 32 bits the number is no error code of ours; stop growing it.
        if (value <= INT64_C(0xFFFFFFFF)) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    // A number outside the signed 32-bit range becomes 0, which MakeFaultError treats like a text
    // without digits: as no code at all.
    if (value > INT32_MAX || value < INT32_MIN) return 0;
    return static_cast<int32_t>(value);
}

} // namespace

std::unique_ptr<RegistrationServer> RegistrationServer::Make(const WString& serverName, uint32_t port,
                                                             std::shared_ptr<RpcExecutorFactory> factory) {
    return MakeFromNarrow(NarrowBytes(serverName), port, std::move(factory));
}

std::unique_ptr<RegistrationServer>
RegistrationServer::MakeFromNarrow(const std::string& serverName, uint32_t,
                                   std::shared_ptr<RpcExecutorFactory> factory) {
    // The name comes from the account server's reply; credentials must not travel in clear text.
    if (CloudText::NamesSchemeOtherThanHttps(serverName))
        throw Common::Error(TRACE_LOCATION, RegServer::kInsecureServerAddress,
                            CloudText::ExpandCatalogue(
                                Msg::RegServerInsecureAddress,
                                {WidenAll(Common::PrintableAscii(serverName, Common::kWholePeerText))}));
    // A null factory is accepted here; GetExecutor reports it at the first remote call.
    return std::make_unique<RegServer::Api>(std::move(factory));
}

namespace RegServer {

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void RequestDeleter::operator()(X509_REQ* request) const { X509_REQ_free(request); }
void CertificateDeleter::operator()(X509* certificate) const { X509_free(certificate); }

Common::Error MakeFaultError(const Common::TraceLocation& location, const WString& faultCode,
                             const WString& sentString) {
    const std::string codeText = NarrowBytes(faultCode);
    bool digits = false;
    // A code above 0x7FFFFFFF has to arrive as its negative signed form: "-1" becomes 0xFFFFFFFF
    // here, while "4294967295" is out of range and becomes 0.
    const auto code = static_cast<uint32_t>(ParseFaultCode(codeText, digits));
    // The fault's texts are the server's: shown without controls.
    const std::string shownCode = Common::PrintableAscii(codeText, Common::kWholePeerText);
    const WString faultString = Common::Utf8ToUnicode(
        Common::PrintableText(Common::UnicodeToUtf8(sentString), Common::kWholePeerText));
    // For example, "41025840" is 0x2720130, a code of module 0x272, so the caller gets that very
    // code with the server's text. An empty code or "0" goes on to kRemoteFault.
    if (code != 0 && Common::GetErrorModule(code) == Common::ErrorModule::kRegistrationServer)
        return Common::Error(location, code, faultString);
    return Common::MakeFieldError(
        location, kRemoteFault,
        CloudText::ExpandCatalogue(Msg::RegServerRemoteFault, {WidenAll(shownCode), faultString}).c_str(),
        {Common::ErrorField::String("FaultCode", shownCode.c_str()),
         Common::ErrorField::WideString("FaultString", faultString.c_str())});
}

namespace {

// OpenSSL's search for the key's primes calls this between its candidates and their tests (every
// few milliseconds): a stop asked for ends the search there, not after the whole search, which
// takes up to seconds on a busy machine.
int GoOnUnlessStopped(EVP_PKEY_CTX*) { return Common::IsStopRequested() ? 0 : 1; }

} // namespace

KeyPtr GenerateRSAKeyPair(uint32_t bits, uint32_t exponent) {
    std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    std::unique_ptr<BIGNUM, BignumDeleter> publicExponent(BN_new());
    EVP_PKEY* key = nullptr;
    // The order matters: the key size and the exponent can be set only on a context already
    // initialised for key generation, and the chain stops at the first step that fails. The
    // context takes a copy of the exponent, so publicExponent still frees its own.
    const bool ready = context && publicExponent && BN_set_word(publicExponent.get(), exponent) == 1 &&
                       EVP_PKEY_keygen_init(context.get()) == 1 &&
                       EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) == 1 &&
                       EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), publicExponent.get()) == 1;
    // A return of 0 from the callback makes EVP_PKEY_keygen fail, so a stop arrives in the same
    // branch as a real failure and is told apart there.
    if (ready) EVP_PKEY_CTX_set_cb(context.get(), GoOnUnlessStopped);
    if (!ready || EVP_PKEY_keygen(context.get(), &key) != 1 || !key) {
        EVP_PKEY_free(key);
        // Failed calls leave entries in the thread's OpenSSL error queue, where later code could
        // take them for its own. Clearing comes before both throws below.
        ERR_clear_error();
        // A search ended by the stop is the run stopping, not a failure of OpenSSL's.
        Common::ThrowIfStopRequested(TRACE_LOCATION);
        throw Common::Error(TRACE_LOCATION, kKeyGenerationFailed, Msg::RegServerKeyGenerationFailed);
    }
    return KeyPtr(key);
}

RequestPtr CreateCertificateSigningRequest(EVP_PKEY* key) {
    RequestPtr request(X509_REQ_new());
    // Signing comes after the version and the public key because the signature covers both.
    // X509_REQ_sign returns the signature's length, hence the test for <= 0, whereas the other
    // calls report success as 1.
    if (!request || X509_REQ_set_version(request.get(), 0) != 1 ||
        X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0 || X509_REQ_verify(request.get(), key) != 1) {
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kSigningFailed, Msg::RegServerSigningFailed);
    }
    return request;
}

void WriteBothToFile(X509* certificate, EVP_PKEY* key, o_file& file) {
    const std::shared_ptr<BIO> bio = Network::MakeWriteFileBio(file);
    if (!bio)
        throw Common::Error(TRACE_LOCATION, kCertificateFileCreateFailed, Msg::RegServerFileCreateFailed);
    // Does not return: it throws the write error, with the file's own error moved into it as the
    // reason when there is one. The checks below rely on that to stop the writing.
    const auto fail = [&file](const Common::TraceLocation& location) {
        ERR_clear_error();
        Common::Error error(location, kCertificateFileWriteFailed, Msg::RegServerFileWriteFailed);
        if (file.HasError()) error.AddReason(file.TakeError());
        throw error;
    };
    // A file that already holds an error is not written to.
    if (file.HasError() || PEM_write_bio_X509(bio.get(), certificate) != 1) fail(TRACE_LOCATION);
    // The file's error is asked for before the key, to catch a failure during the certificate, and
    // again after it, since the PEM call's result alone may not show a failure of the file. When
    // only the key fails, the certificate has already been written.
    if (file.HasError() ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        file.HasError())
        fail(TRACE_LOCATION);
}

namespace Utils {

WString DecodeUtf8(const std::string& bytes) {
    WString text;
    if (!Common::ConvertUtf8ToUnicode(text, bytes.data(), static_cast<ptrdiff_t>(bytes.size())))
        throw Common::Error(TRACE_LOCATION, kUtf8ConversionFailed, Msg::RegServerUtf8ConversionFailed);
    return text;
}

std::optional<std::string> DecodeBase64(const WString& text) {
    // Cutting each unit to its low byte would turn U+0141 into 0x41, the letter "A", and let a
    // foreign character pass as data.
    std::string narrow;
    narrow.reserve(text.size());
    // A unit above 127 is no Base64 character; it stays one that the decoder refuses.
    for (const Common::WChar c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '\x80');
    return Common::Base64Decode(narrow, Common::kBase64ReverseTable, true);
}

} // namespace Utils

RpcExecutor& Api::GetExecutor() {
    // The executor is kept only once the factory has delivered one; after a null result the next
    // call asks the factory again.
    if (!Executor && Factory) Executor = Factory->CreateExecutor();
    if (!Executor) throw MakeUnexpectedFormatError(TRACE_LOCATION, "CreateExecutor");
    return *Executor;
}

// Returns only when an answer came and carries no fault; the shape of the parameters is left to
// the caller. `location` is the caller's, so an error points at the remote method that failed.
void Api::Call(const RpcRequestMessage& request, RpcResponseMessage& response, const char* method,
               const Common::TraceLocation& location) {
    if (!GetExecutor().Execute(request, response)) throw MakeUnexpectedFormatError(location, method);
    // Either text alone is enough to make the answer a fault.
    if (!response.GetFaultCode().empty() || !response.GetFaultString().empty())
        throw MakeFaultError(location, response.GetFaultCode(), response.GetFaultString());
}

void Api::CreateCertificates(const std::string& cipher, const std::vector<rio_file*>& files) {
    static constexpr char kMethod[] = "CreateAccountCertificates";
    // Makes sure of an executor first, so that a missing one is reported before the costly key
    // generation.
    GetExecutor();
    const KeyPtr key = GenerateRSAKeyPair(2048, 0x10001);
    const RequestPtr signingRequest = CreateCertificateSigningRequest(key.get());

    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509_REQ allocates the buffer itself and passes its ownership on,
    // hence the OPENSSL_free once the bytes are encoded.
    const int derLength = i2d_X509_REQ(signingRequest.get(), &der);
    if (derLength <= 0 || !der) {
        ERR_clear_error();
        throw Common::Error(TRACE_LOCATION, kSigningFailed, Msg::RegServerSigningFailed);
    }
    const std::string requestText = Common::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(derLength)));
    OPENSSL_free(der);

    RpcRequestMessage request(u"CreateAccountCertificates");
    // The parameters go by position, the cipher text first. A primitive field does not convert its
    // text, so `cipher` must be Base64 already.
    request.AddParam(std::make_unique<RpcPrimitiveField>(RpcPrimitiveField::kBase64, WidenAll(cipher)));
    request.AddParam(std::make_unique<RpcPrimitiveField>(RpcPrimitiveField::kBase64, WidenAll(requestText)));
    RpcResponseMessage response;
    Call(request, response, kMethod, TRACE_LOCATION);

    const auto& params = response.GetParams();
    // The reply must be a single array with exactly one element per file. With no files, an empty
    // array is accepted and nothing is written.
    const auto* list = params.size() == 1 ? dynamic_cast<const RpcArrayField*>(params[0].get()) : nullptr;
    if (!list || list->GetElements().size() != files.size())
        throw MakeUnexpectedFormatError(TRACE_LOCATION, kMethod);

    // Every certificate is read before any file is written, so that a malformed reply leaves
    // all files as they were.
    std::vector<CertificatePtr> certificates;
    for (const auto& element : list->GetElements()) {
        const auto* primitive = dynamic_cast<const RpcPrimitiveField*>(element.get());
        // An array may hold null elements; the cast keeps them null, so they are refused here too.
        if (!primitive || primitive->GetType() != RpcPrimitiveField::kBase64)
            throw MakeUnexpectedFormatError(TRACE_LOCATION, kMethod);
        const std::optional<std::string> bytes = Utils::DecodeBase64(primitive->GetValue());
        if (!bytes || bytes->empty()) throw MakeUnexpectedFormatError(TRACE_LOCATION, kMethod);
        const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
        CertificatePtr certificate(d2i_X509(nullptr, &data, static_cast<long>(bytes->size())));
        // d2i_X509 moves `data` past what it has read. If a value of 900 bytes holds a certificate
        // of 880, `data` stops 20 bytes before the end and the reply is refused.
        if (!certificate || data != reinterpret_cast<const unsigned char*>(bytes->data()) + bytes->size()) {
            ERR_clear_error();
            throw MakeUnexpectedFormatError(TRACE_LOCATION, kMethod);
        }
        certificates.push_back(std::move(certificate));
    }
    // Certificates and files are paired by position, and the same private key goes into each file.
    // A null file is noticed only at its turn, when the files before it are already written.
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i])
            throw Common::Error(TRACE_LOCATION, kCertificateFileCreateFailed, Msg::RegServerFileCreateFailed);
        WriteBothToFile(certificates[i].get(), key.get(), *files[i]);
    }
}

WString Api::GetDatacenterAddress(const std::string& text) {
    static constexpr char kMethod[] = "GetDatacenterAddress";
    RpcRequestMessage request(u"GetDatacenterAddress");
    request.AddParam(std::make_unique<RpcPrimitiveField>(RpcPrimitiveField::kBase64, WidenAll(text)));
    RpcResponseMessage response;
    Call(request, response, kMethod, TRACE_LOCATION);
    const auto& params = response.GetParams();
    // Any kind of primitive is accepted, unlike for certificates, where it must be base64.
    const auto* address =
        params.size() == 1 ? dynamic_cast<const RpcPrimitiveField*>(params[0].get()) : nullptr;
    if (!address) throw MakeUnexpectedFormatError(TRACE_LOCATION, kMethod);
    // Each unit of the value stands for one byte of UTF-8: the units 0xC3 0xA9 become the single
    // character U+00E9.
    return Utils::DecodeUtf8(NarrowBytes(address->GetValue()));
}

} // namespace RegServer
} // namespace Vaultix
