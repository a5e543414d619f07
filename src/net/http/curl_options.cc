#include "net/http/curl_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <set>
#include <sys/stat.h>

#include "core/printable_text.h"
#include "core/sync/mutex.h"
#include "core/thread/stop_request.h"
#include "logging/logging.h"
#include "net/host_port.h"
#include "net/http/http_errors.h"
#include "net/proxy_pool.h"
#include "net/run_names.h"
#include "platform/last_error.h"

namespace Http::Curl {
namespace {

// The certificates loaded for one options record.
class CaDataEntry : public Common::NonCopyable {
public:
    explicit CaDataEntry(CaBufferList list) : m_list(std::move(list)) {}

    // Adds every certificate to the store; a certificate already there is accepted. Throws the
    // OpenSSL error 0x247FFFF.
    void PopulateX509Store(X509_STORE* store) const {
        for (const CaBuffer& buffer : m_list) {
            if (!buffer || buffer->empty()) throw MakeSslError(TRACE_LOCATION);
            BIO* bio = BIO_new_mem_buf(buffer->data(), static_cast<int>(buffer->size()));
            X509* cert = bio != nullptr ? d2i_X509_bio(bio, nullptr) : nullptr;
            BIO_free(bio);
            if (cert == nullptr) throw MakeSslError(TRACE_LOCATION);
            if (X509_STORE_add_cert(store, cert) != 1) {
                const unsigned long error = ERR_peek_last_error();
                if (ERR_GET_LIB(error) == ERR_LIB_X509 &&
                    ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                    ERR_clear_error();
                } else {
                    X509_free(cert);
                    throw MakeSslError(TRACE_LOCATION);
                }
            }
            X509_free(cert);
        }
    }

private:
    CaBufferList m_list;
};

class CaDataContext : public Common::NonCopyable {
public:
    std::map<const GlobalOptions*, std::shared_ptr<CaDataEntry>> Entries;
};

// The process-wide CA cache: it exists while at least one options record does.
Common::LightweightMutex g_cacheLock;
CaDataContext* g_context = nullptr;
int32_t g_optionsCount = 0;

// The DER form of a certificate.
CaBuffer ToDer(X509* cert) {
    const int size = i2d_X509(cert, nullptr);
    if (size < 1) return nullptr;
    auto der = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
    unsigned char* out = der->data();
    if (i2d_X509(cert, &out) != size) return nullptr;
    return der;
}

Common::Error StoreOpenError(const Common::TraceLocation& location, const std::string& path, int err) {
    const std::string text = "Failed to open the certificate store \"" + path + "\".";
    Common::Error error(location, kErrorSetup, text.c_str());
    error.AddWindowsError(Platform::ErrnoToWindows(err, path.c_str()));
    return error;
}

// What a store enumeration has taken so far: certificates (DER) and files (real paths; the
// system folder holds each certificate under several names, and the bundle file as well).
struct Seen {
    std::set<std::string> certificates; // the DER bytes
    std::set<std::string> files;

    bool Add(const std::vector<uint8_t>& der) { return certificates.emplace(der.begin(), der.end()).second; }
};

// Every certificate of one PEM file, appended when it may authenticate servers and was not seen
// before. A file that cannot be opened answers its errno (0 on success).
int ReadPemFile(const std::string& path, CaBufferList& list, Seen& seen) {
    if (char* real = realpath(path.c_str(), nullptr)) {
        const bool fresh = seen.files.insert(real).second;
        std::free(real);
        if (!fresh) return 0;
    }
    errno = 0;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        const int err = errno != 0 ? errno : ENOENT;
        ERR_clear_error();
        return err;
    }
    for (;;) {
        const long before = BIO_tell(bio);
        X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            // "No start line" ends the file; a block that cannot be read is passed over (the
            // reader has consumed it) so that the certificates after it still count.
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            if (error == 0 ||
                (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE))
                break;
            // A reader that consumed nothing would only fail again.
            if (BIO_tell(bio) == before) break;
            continue;
        }
        if (CertUsageIsServerAuth(cert, kUsagePropertyOnly)) {
            CaBuffer der = ToDer(cert);
            if (der && seen.Add(*der)) list.push_back(std::move(der));
        }
        X509_free(cert);
    }
    BIO_free(bio);
    return 0;
}

void ReadCertificateDirectory(const std::string& dir, bool named, CaBufferList& list, Seen& seen) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        if (named) throw StoreOpenError(TRACE_LOCATION, dir, errno);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ReadPemFile(path, list, seen);
    }
}

// ---- Peer certificate record ------------------------------------------------------------------

// The record and the verify callback that stood before ours, kept in a TLS context.
struct PeerRecorder {
    PeerCertificateSlot Peer;
    SSL_verify_cb Previous = nullptr;
};

void FreePeerRecorder(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<PeerRecorder*>(data);
}

int PeerRecorderIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePeerRecorder);
    return index;
}

// The longest certificate name read.
constexpr size_t kLongestName = 1024;

// A name in RFC 2253 form as it may be shown (Common::PrintableText: UTF-8 without a control, each
// byte of a control or of malformed UTF-8 "?"), at most kLongestName bytes and "..." after a
// longer one; empty for none.
std::string NameText(const X509_NAME* name) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(name != nullptr ? BIO_new(BIO_s_mem()) : nullptr,
                                                        &BIO_free);
    char* data = nullptr;
    if (bio == nullptr || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr) return {};
    return Common::PrintableText(std::string_view(data, static_cast<size_t>(length)), kLongestName);
}

// OpenSSL's verify callback: notes the server's certificate and the first failure, and answers
// what verification (and the callback before it) decided.
int RecordPeer(int ok, X509_STORE_CTX* store) {
    const auto* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* context = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto* recorder = context != nullptr
                         ? static_cast<PeerRecorder*>(SSL_CTX_get_ex_data(context, PeerRecorderIndex()))
                         : nullptr;
    if (recorder == nullptr) return ok;
    if (recorder->Previous != nullptr) ok = recorder->Previous(ok, store);
    PeerCertificate& peer = *recorder->Peer;
    try {
        if (!peer.Seen) {
            if (X509* server = X509_STORE_CTX_get0_cert(store)) {
                peer.Subject = NameText(X509_get_subject_name(server));
                peer.Issuer = NameText(X509_get_issuer_name(server));
                peer.Seen = true;
            }
        }
    } catch (const std::exception&) {
        // No exception may cross OpenSSL; the record stays without names.
    }
    if (!ok && !peer.Failed) {
        peer.Failed = true;
        peer.Result = X509_STORE_CTX_get_error(store);
        peer.Depth = X509_STORE_CTX_get_error_depth(store);
        const char* text = X509_verify_cert_error_string(peer.Result);
        try {
            peer.ResultText = text != nullptr ? text : "";
        } catch (const std::exception&) {
        }
    }
    return ok;
}

// OpenSSL's info callback: notes that the server answered the handshake (an alert read, or a
// state past the client's hello, which comes only from the server's hello).
void RecordProgress(const SSL* ssl, int where, int) {
    SSL_CTX* context = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto* recorder = context != nullptr
                         ? static_cast<PeerRecorder*>(SSL_CTX_get_ex_data(context, PeerRecorderIndex()))
                         : nullptr;
    if (recorder == nullptr || !recorder->Peer) return;
    const bool alertRead = (where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0;
    const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
    if (alertRead || (state != TLS_ST_BEFORE && state != TLS_ST_CW_CLNT_HELLO))
        recorder->Peer->ServerAnswered = true;
}

// Makes the TLS context record its peer into the slot of the handle (its CURLOPT_PRIVATE).
void InstallPeerRecorder(CURL* handle, SSL_CTX* context) {
    if (handle == nullptr || context == nullptr || PeerRecorderIndex() < 0) return;
    void* slot = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_PRIVATE, &slot) != CURLE_OK || slot == nullptr) return;
    const PeerCertificateSlot& peer = *static_cast<const PeerCertificateSlot*>(slot);
    if (!peer) return;
    // A new connection of the handle: what an earlier one saw no longer counts.
    *peer = PeerCertificate{};
    peer->HandshakeBegun = true;
    auto recorder = std::make_unique<PeerRecorder>();
    recorder->Peer = peer;
    recorder->Previous = SSL_CTX_get_verify_callback(context);
    if (recorder->Previous == RecordPeer) return; // installed already
    delete static_cast<PeerRecorder*>(SSL_CTX_get_ex_data(context, PeerRecorderIndex()));
    if (SSL_CTX_set_ex_data(context, PeerRecorderIndex(), recorder.get()) != 1) return;
    recorder.release();
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), RecordPeer);
    SSL_CTX_set_info_callback(context, RecordProgress);
}

} // namespace

// ---- Options ------------------------------------------------------------------------------------

GlobalOptions::GlobalOptions() {
    Common::LightweightMutexLock guard(g_cacheLock);
    if (g_optionsCount++ == 0) g_context = new CaDataContext();
}

GlobalOptions::~GlobalOptions() {
    Common::LightweightMutexLock guard(g_cacheLock);
    if (--g_optionsCount == 0) {
        delete g_context;
        g_context = nullptr;
    } else if (g_context != nullptr) {
        g_context->Entries.erase(this);
    }
}

void GlobalOptions::SetCaFile(const std::string& path) { Change(m_caFile, path); }
void GlobalOptions::SetDefaultProtocol(const std::string& protocol) { Change(m_defaultProtocol, protocol); }
void GlobalOptions::SetVerifyHost(int32_t verify) { Change(m_verifyHost, verify); }
void GlobalOptions::SetVerifyPeer(int32_t verify) { Change(m_verifyPeer, verify); }

void GlobalOptions::SetHttpsOnly(bool httpsOnly) { Change(m_httpsOnly, httpsOnly); }
void GlobalOptions::SetMaxBodySize(size_t bytes) { Change(m_maxBodySize, bytes); }

void GlobalOptions::SetCaProvider(CaProvider provider) {
    Common::MutexLock guard(m_lock);
    ++m_generation;
    m_caState.store(provider ? 0 : -1);
    m_caProvider = std::move(provider);
    m_machineStore = false;
}

void GlobalOptions::SetMachineStore() {
    SetCaProvider(&EnumSystemCACertificates);
    m_machineStore = true;
}

void GlobalOptions::SetProxy(const std::string& host, int32_t port, const std::string& user,
                             const std::string& password) {
    SetProxy(Network::ProxySettings{host, port, user, password});
}

void GlobalOptions::SetProxy(const Network::ProxySettings& settings) {
    std::optional<Network::HostPort> proxy = Network::CheckedProxy(settings);
    m_proxyUrl = proxy ? Network::UrlHostPort(*proxy) : std::string();
    m_proxy = std::move(proxy);
    if (m_proxy && !m_ownNames) m_ownNames = std::make_shared<Network::RunNames>();
    m_proxyUser = settings.User;
    m_proxyPassword = settings.Password;
    ++m_generation;
}

void GlobalOptions::SetNames(std::shared_ptr<Network::RunNames> names) { Change(m_names, std::move(names)); }

void GlobalOptions::LoadTrust() {
    if (m_caState.load() != 0) return;
    Common::MutexLock guard(m_lock);
    if (m_caState.load() == 0 && m_caProvider) {
        auto entry = std::make_shared<CaDataEntry>(m_caProvider());
        {
            Common::LightweightMutexLock cacheGuard(g_cacheLock);
            if (g_context != nullptr) g_context->Entries[this] = std::move(entry);
        }
        m_caState.store(1);
    }
}

void GlobalOptions::Apply(CURL* handle) {
    // Trust: a loaded provider and one still to load set the same options.
    LoadTrust();
    const int32_t state = m_caState.load();
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, static_cast<long>(m_verifyPeer));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, m_verifyHost != 0 ? 2L : 0L);
    if (!m_defaultProtocol.empty())
        curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, m_defaultProtocol.c_str());
    // The transport trusts exactly what these options name: libcurl's built-in CA file and
    // directory are never used.
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (state == 0 || state == 1) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_callback);
    } else {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_caFile.empty() ? nullptr : m_caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, peer_ctx_callback);
    }
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    if (!m_pinnedPublicKey.empty())
        curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, m_pinnedPublicKey.c_str());

    if (m_timeoutSeconds != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(m_timeoutSeconds));

    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    if (m_httpsOnly) {
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }

    // No proxy unless one is configured here, also when the environment names one.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (!m_proxyUrl.empty()) {
        // With its scheme: from a name without one libcurl would guess another ("ftp.", "imap.",
        // "pop3.", "smtp.", "ldap.", "dict." at its start) and refuse the proxy.
        const std::string proxy = "http://" + m_proxyUrl;
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        // libcurl decodes these; the escaped forms live in the handle's own copies.
        const std::string user = m_proxyUser.empty() ? std::string() : Escape(handle, m_proxyUser);
        const std::string password =
            m_proxyPassword.empty() ? std::string() : Escape(handle, m_proxyPassword);
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, user.empty() ? nullptr : user.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.empty() ? nullptr : password.c_str());
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
}

Network::RunNames& GlobalOptions::ProxyNames() const { return m_names ? *m_names : *m_ownNames; }

std::string GlobalOptions::ProxyResolveEntry(const Platform::WaitBounds& lookup, bool* notInTime) const {
    if (notInTime != nullptr) *notInTime = false;
    if (!m_proxy) return std::string();
    const std::shared_ptr<Network::ProxyAddressPool> pool = ProxyNames().ProxyPool(*m_proxy, lookup);
    // A name that failed fails at once, long before the deadline.
    if (pool == nullptr && notInTime != nullptr)
        *notInTime = !lookup.Stopped() && lookup.GetDeadline().Passed();
    if (pool == nullptr || pool->Size() < 2) return std::string();
    // No address found (none accepted in time, or the stop came): libcurl gets them in resolved
    // order, as it would have resolved them itself.
    pool->FindPreferred(lookup.Within(Platform::Deadline::After(Network::kProxyProbeTimeoutMs)));
    return pool->ResolveEntry();
}

void GlobalOptions::ProxyAnswered(const char* numericAddress, long port) const {
    if (!m_proxy || numericAddress == nullptr || port != m_proxy->Port) return;
    // Called for a transfer made from the pool's resolve entry: the pool is there, nothing to wait for.
    const Platform::WaitBounds lookup = Common::RunBounds(Platform::Deadline::After(0));
    if (const auto pool = ProxyNames().ProxyPool(*m_proxy, lookup)) pool->Answered(numericAddress);
}

CURLcode peer_ctx_callback(CURL* handle, void* sslContext, void*) {
    InstallPeerRecorder(handle, static_cast<SSL_CTX*>(sslContext));
    return CURLE_OK;
}

CURLcode ssl_ctx_callback(CURL* handle, void* sslContext, void* options) {
    std::shared_ptr<CaDataEntry> entry;
    {
        Common::LightweightMutexLock guard(g_cacheLock);
        if (g_context != nullptr) {
            const auto it = g_context->Entries.find(static_cast<const GlobalOptions*>(options));
            if (it != g_context->Entries.end()) entry = it->second;
        }
    }
    X509_STORE* store =
        sslContext != nullptr ? SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext)) : nullptr;
    if (entry && store != nullptr) {
        try {
            entry->PopulateX509Store(store);
            InstallPeerRecorder(handle, static_cast<SSL_CTX*>(sslContext));
            return CURLE_OK;
        } catch (const Common::Error& error) {
            Logging::PrintToChannel(LOG_LOCATION, ERROR_TRACE, "curl", "== ssl_ctx_callback: %s",
                                    Common::FormatErrorUtf8(error).c_str());
            return CURLE_ABORTED_BY_CALLBACK;
        } catch (const std::exception& error) {
            // No exception may cross libcurl.
            Logging::PrintToChannel(LOG_LOCATION, ERROR_TRACE, "curl", "== ssl_ctx_callback: %s",
                                    error.what());
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    Logging::PrintToChannel(LOG_LOCATION, ERROR_TRACE, "curl", "== ssl_ctx_callback: %s", "not ready");
    return CURLE_ABORTED_BY_CALLBACK;
}

// ---- System certificate store -------------------------------------------------------------------

CaBufferList EnumSystemCACertificates() {
    CaBufferList list;
    EnumSystemCACertificatesInStore("CA", list);
    EnumSystemCACertificatesInStore("ROOT", list);
    return list;
}

void EnumSystemCACertificatesInStore(const char* storeName, CaBufferList& list) {
    // Intermediate certificates have no store of their own here.
    if (storeName == nullptr || std::string(storeName) != "ROOT") return;
    Seen seen;
    for (const CaBuffer& buffer : list)
        if (buffer) seen.Add(*buffer);

    const char* namedFile = std::getenv(X509_get_default_cert_file_env());
    const std::string file =
        namedFile != nullptr && *namedFile != '\0' ? namedFile : X509_get_default_cert_file();
    const int err = ReadPemFile(file, list, seen);
    if (err != 0 && namedFile != nullptr && *namedFile != '\0')
        throw StoreOpenError(TRACE_LOCATION, file, err);

    const char* namedDirs = std::getenv(X509_get_default_cert_dir_env());
    if (namedDirs != nullptr && *namedDirs != '\0') {
        std::string dirs = namedDirs;
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            if (end > start) ReadCertificateDirectory(dirs.substr(start, end - start), true, list, seen);
            start = end + 1;
        }
    } else {
        ReadCertificateDirectory(X509_get_default_cert_dir(), false, list, seen);
    }
}

bool CertUsageIsServerAuth(X509* certificate, uint32_t flags) {
    if (certificate == nullptr) return false;
    if (flags & kUsagePropertyOnly) {
        // Trust settings of a "TRUSTED CERTIFICATE" block.
        STACK_OF(ASN1_OBJECT)* trust = X509_get0_trust_objects(certificate);
        if (trust == nullptr) return CertUsageIsServerAuth(certificate, kUsageExtensionOnly);
        for (int i = 0; i < sk_ASN1_OBJECT_num(trust); ++i)
            if (OBJ_obj2nid(sk_ASN1_OBJECT_value(trust, i)) == NID_server_auth) return true;
        return false;
    }
    int critical = -1;
    auto* usage = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(certificate, NID_ext_key_usage, &critical, nullptr));
    if (usage == nullptr) {
        ERR_clear_error();
        // No extension: no restriction. A malformed one allows nothing.
        return critical == -1;
    }
    bool server = false;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i)
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(usage, i)) == NID_server_auth) server = true;
    EXTENDED_KEY_USAGE_free(usage);
    return server;
}

std::string Escape(CURL* handle, const std::string& text) {
    char* escaped = curl_easy_escape(handle, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) throw Common::Error(TRACE_LOCATION, kErrorEscape, "Failed to escape url string");
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

} // namespace Http::Curl
