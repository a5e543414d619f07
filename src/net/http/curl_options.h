// Options shared by a transport factory and every transport it makes: whom to trust for TLS,
// peer and host-name checks, proxy, default scheme and overall time-out. Trust comes from a CA
// file or from a CA provider (a callable answering DER certificates), loaded once per options
// record into a process-wide cache and poured into each TLS context by the SSL-context callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <openssl/types.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sync/mutex.h"
#include "core/types.h"
#include "net/host_port.h"
#include "net/proxy.h"
#include "net/run_names.h"

namespace Http::Curl {

// One DER certificate.
using CaBuffer = std::shared_ptr<const std::vector<uint8_t>>;
// DER certificates in trust order.
using CaBufferList = std::vector<CaBuffer>;
// A source of trusted certificates; may throw Common::Error.
using CaProvider = std::function<CaBufferList()>;

// The default bound of a reply body held in memory: every JSON and XML answer of the service fits
// many times over.
inline constexpr size_t kDefaultMaxBodySize = size_t{16} << 20;

class GlobalOptions : public Common::NonCopyable {
public:
    GlobalOptions();
    ~GlobalOptions() override;

    // A PEM bundle; ignored while a CA provider is set.
    void SetCaFile(const std::string& path);
    // The scheme used for URLs without one (such as "https").
    void SetDefaultProtocol(const std::string& protocol);
    // Non-zero: the host name must match the certificate (the default).
    void SetVerifyHost(int32_t verify);
    // libcurl's verify-peer value (default 1).
    void SetVerifyPeer(int32_t verify);
    // An empty callable removes the provider. A provider overrides the CA file. Certificates
    // loaded from an earlier provider stay loaded.
    void SetCaProvider(CaProvider provider);
    // Trust the machine's certificate store: the provider EnumSystemCACertificates, marked so that
    // a certificate refused for want of a trusted CA is told apart on a machine without a store
    // (TrustsMachineStore). A later SetCaProvider takes the mark away.
    void SetMachineStore();
    // An HTTP proxy; an empty host means no proxy. libcurl is given the host and port as
    // Network::UrlHostPort joins them (an IPv6 address in brackets, its zone after "%25"); a host
    // given in brackets is taken too. A port that is no TCP port is refused as Network::CheckedProxy
    // refuses it (thrown), and the options stay as they were.
    void SetProxy(const std::string& host, int32_t port, const std::string& user,
                  const std::string& password);
    void SetProxy(const Network::ProxySettings& settings);
    // With true, every request and every redirect goes over https only: an address or a redirect
    // naming another scheme fails the request before anything is sent there (off by default).
    void SetHttpsOnly(bool httpsOnly);
    // The most bytes of a reply body a request keeps in memory; a reply past it ends the
    // transfer at once with a transfer error (kDefaultMaxBodySize by default).
    void SetMaxBodySize(size_t bytes);
    // The run's names (net/run_names.h): the server's name of each request made without a proxy is
    // taken from them, and the proxy's addresses from their pool of it. Without them (null, the
    // default) libcurl looks the server's name up itself, and the proxy's pool is these options'
    // own.
    void SetNames(std::shared_ptr<Network::RunNames> names);
    // The names set, or null.
    const std::shared_ptr<Network::RunNames>& Names() const { return m_names; }

    // Sets the shared options on an easy handle, after the transport's own (a handle keeps them
    // from one request to the next: see Generation()). Loads the provider's certificates as
    // LoadTrust() does. Throws Common::Error.
    void Apply(CURL* handle);
    // Loads the provider's certificates on first use; called for each request, so that a provider
    // that throws fails the request and the next request tries again. Throws Common::Error.
    void LoadTrust();
    // Changes with every setter: a handle given these options by Apply() under another
    // generation is given them again (from libcurl's defaults) before its next request.
    uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }

    // libcurl's resolve entry (CURLOPT_RESOLVE) for a proxy name of several addresses: the
    // transfer reaches the proxy at the address of the names' pool that answered last (looked for
    // first when none has yet: net/proxy_pool.h), the others after it. Empty without a proxy and
    // for a proxy of one address (libcurl resolves it itself then), or when its name does not
    // resolve here. The proxy's name is waited for within `bounds`: `notInTime`, when given, is set
    // where their deadline passed first (the lookup goes on in the background), and cleared
    // otherwise.
    std::string ProxyResolveEntry(const Platform::WaitBounds& bounds, bool* notInTime = nullptr) const;
    // The proxy's host as the options name it (empty without a proxy).
    std::string ProxyHost() const { return m_proxy ? m_proxy->Host : std::string(); }
    // Tells the names' pool of the proxy that a transfer reached it at this address and port
    // (CURLINFO_PRIMARY_IP and CURLINFO_PRIMARY_PORT); anything else changes nothing.
    void ProxyAnswered(const char* numericAddress, long port) const;

    const std::string& CaFile() const { return m_caFile; }
    const std::string& DefaultProtocol() const { return m_defaultProtocol; }
    int32_t VerifyHost() const { return m_verifyHost; }
    int32_t VerifyPeer() const { return m_verifyPeer; }
    const std::string& ProxyUrl() const { return m_proxyUrl; }
    bool HttpsOnly() const { return m_httpsOnly; }
    size_t MaxBodySize() const { return m_maxBodySize; }
    // -1 no provider, 0 provider set but not loaded yet, 1 loaded.
    int32_t CaState() const { return m_caState.load(); }
    bool TrustsMachineStore() const { return m_machineStore; }

private:
    // Sets one of the options and starts a new generation of them.
    template <class T, class V>
    void Change(T& option, V&& value) {
        option = std::forward<V>(value);
        ++m_generation;
    }
    // The names the proxy's pool is kept by: the run's, else these options' own (only while a
    // proxy is set).
    Network::RunNames& ProxyNames() const;

    std::string m_caFile;
    std::string m_pinnedPublicKey;
    int32_t m_verifyHost = 2;
    int32_t m_verifyPeer = 1;
    uint32_t m_timeoutSeconds = 0;
    std::string m_proxyUrl;
    std::optional<Network::HostPort> m_proxy; // nothing: no proxy
    std::string m_proxyUser;
    std::string m_proxyPassword;
    std::string m_defaultProtocol;
    bool m_httpsOnly = false;
    size_t m_maxBodySize = kDefaultMaxBodySize;
    // The run's names, or these options' own (made when a proxy is set without them).
    std::shared_ptr<Network::RunNames> m_names;
    std::shared_ptr<Network::RunNames> m_ownNames;
    Common::Mutex m_lock;
    std::atomic<uint64_t> m_generation{0};
    std::atomic<int32_t> m_caState{-1};
    CaProvider m_caProvider;
    bool m_machineStore = false;
};

// What the TLS handshake of one connection showed of the server's certificate: its subject and
// issuer (RFC 2253 form, UTF-8, control characters escaped), and the first failure of its
// verification. Filled while OpenSSL verifies the chain; the verification itself is left as it
// is.
struct PeerCertificate {
    // The server's certificate was looked at.
    bool Seen = false;
    std::string Subject;
    std::string Issuer;
    // Verification failed: OpenSSL's result (X509_V_ERR_*) and its text, and the depth of the
    // certificate it failed at (0: the server's own).
    bool Failed = false;
    long Result = 0;
    std::string ResultText;
    int Depth = 0;
    // The TLS handshake of the connection began (its context was set up), and the server answered
    // it: its hello, or an alert, was read.
    bool HandshakeBegun = false;
    bool ServerAnswered = false;
};
// A handle whose CURLOPT_PRIVATE is one of these (not null) has its connections' peer recorded
// there by the SSL-context callbacks of GlobalOptions::Apply. The TLS context keeps a share of
// the record for as long as it lives, so a connection that outlives the handle writes nowhere
// harmful.
using PeerCertificateSlot = std::shared_ptr<PeerCertificate>;

// libcurl's SSL-context callback of an options record with a CA provider: pours the record's
// loaded certificates into the TLS context's store and records the peer (see
// PeerCertificateSlot). Answers 0, or 42 (aborted by callback) when nothing is loaded or a
// certificate cannot be added.
CURLcode ssl_ctx_callback(CURL* handle, void* sslContext, void* options);
// The SSL-context callback of an options record without a provider (trust from the CA file):
// records the peer alone. Answers 0.
CURLcode peer_ctx_callback(CURL* handle, void* sslContext, void* options);

// The certificates of the system's trust store that may authenticate servers ("CA" then "ROOT";
// see EnumSystemCACertificatesInStore). Throws Common::Error.
CaBufferList EnumSystemCACertificates();
// Appends the certificates of one system store. "ROOT" is OpenSSL's default verify locations:
// the file named by SSL_CERT_FILE (else OpenSSL's default file) and every certificate file of the
// directories named by SSL_CERT_DIR (colon-separated; else OpenSSL's default directory), without
// duplicates, kept only when CertUsageIsServerAuth allows them. "CA" (intermediate certificates)
// has no counterpart here and adds nothing. A store named explicitly by SSL_CERT_FILE or
// SSL_CERT_DIR that cannot be read throws Common::Error with the system error as reason.
void EnumSystemCACertificatesInStore(const char* storeName, CaBufferList& list);
// Flags of CertUsageIsServerAuth.
inline constexpr uint32_t kUsagePropertyOnly = 1;
inline constexpr uint32_t kUsageExtensionOnly = 2;
// True when the certificate may authenticate servers: its trust settings (property) or its
// extended-key-usage extension name serverAuth (1.3.6.1.5.5.7.3.1); a certificate without any
// usage restriction is allowed, one with an empty list is not.
bool CertUsageIsServerAuth(X509* certificate, uint32_t flags);

// libcurl's URL escaping of the bytes of `text`. Throws Common::Error 0x2470008 "Failed to escape
// url string" when libcurl answers nothing.
std::string Escape(CURL* handle, const std::string& text);

} // namespace Http::Curl
