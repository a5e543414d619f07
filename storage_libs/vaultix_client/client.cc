// The storage client: one kept-alive HTTPS connection per client handle (libcurl), the client
// certificate from the renewal callback (mutual TLS), the server verified against the system
// store, an optional CONNECT proxy. Requests run on the runtime's event-loop thread; the renewal
// and destroy callbacks run there too. A request watches the cancel descriptor of the coroutine
// context it was made in (qelt_co_ctx_set_cancel_fd) beside its connection, and ends at once when
// that becomes readable.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/guard.h"
#include "common/json_answer.h"
#include "private/qelt_private.h"
#include "private/vaultix_private.h"
#include "private/vxs_private.h"
#include "vaultix_client/address.h"
#include "vaultix_client/shown_text.h"
#include "vaultix_client/socket_progress.h"

namespace {

using vaultix::NameText;
using vaultix::SetMessage;

constexpr int32_t kDefaultTimeoutMs = 600000; // a request never waits longer without a setting
constexpr long kConnectTimeoutMs = 30000;
using storage_libs::kMaxJsonAnswer;

// Bytes wiped before their memory is released.
struct SecretBytes {
    std::vector<unsigned char> bytes;
    void Assign(const void* data, size_t length) {
        Wipe();
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.assign(p, p + length);
    }
    void Wipe() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        bytes.clear();
        bytes.shrink_to_fit();
    }
    ~SecretBytes() { Wipe(); }
};

// The report of an exception caught at the C interface or on the loop thread.
auto Internal(const char* function) {
    return [function](int32_t, const char* what) {
        qelt_log_printf(QELT_LOG_ERROR, "vaultix: internal error in %s: %s", function, what);
    };
}

int32_t CallOp(vaultix_client* client, vxs_call* call);
int32_t Call(vaultix_client* client, vxs_call* call);
qelt_process* ProcessOp(vaultix_client* client);
void GetOp(vaultix_client* client);
void PutOp(vaultix_client* client);
void LogOp(int level, const char* text) { qelt_log_printf(level, "%s", text); }

const vxs_client_ops kOps = {CallOp, ProcessOp, GetOp, PutOp, LogOp};

// What verification saw of the server's certificate on the present request's connection (reset
// for every request): its names and the first failure.
struct PeerSeen {
    bool seen = false;
    std::string subject;
    std::string issuer;
    bool failed = false;
    long result = 0;
    std::string result_text;
};

// What the TLS layer saw of the present request's connection (reset for every request).
struct TlsProgress {
    bool hello_sent = false;       // our ClientHello went out
    bool server_spoke = false;     // a byte of the server's (a record, an alert) was read
    bool certificate_sent = false; // our Certificate message went out
    bool finished_sent = false;    // our Finished message went out
    bool confirmed = false;        // the server sent something after our Finished
    int refusal_alert = -1;        // an alert of the server about our certificate, else -1
};

} // namespace

struct vaultix_client {
    vxs_client_head head{&kOps};
    std::atomic<int> refs{1};
    qelt_process* process = nullptr;
    int proto = 1;
    int32_t stall_seconds = vaultix::kDefaultStallSeconds; // a transfer moving nothing this long has stalled

    // Settings, guarded by mu (never held while a callback runs or a request is on the wire).
    std::mutex mu;
    std::string url_host;
    int port = 0;
    std::string ident;
    // The server's name as the caller looked it up (vaultix_client_set_host_addresses): the host as
    // a URL writes it and the port, with libcurl's resolve entry of its addresses, or empty when
    // the name did not resolve and the words why.
    std::string looked_up_host;
    int looked_up_port = 0;
    std::string looked_up_entry;
    std::string looked_up_failure;
    // The server ("host:port" as a URL writes the host) whose resolve entry libcurl holds in the
    // client's cache from an earlier request; empty: none. Under io_mu.
    std::string pinned_server;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user;
    SecretBytes proxy_password;
    vaultix_renew_auth_fn renew = nullptr;
    vaultix_destroy_auth_fn destroy = nullptr;
    void* storage = nullptr;
    void* renew_ctx = nullptr;
    std::vector<unsigned char> cert;
    SecretBytes key;
    int key_type = 0;
    bool have_auth = false;
    uint64_t auth_generation = 0;

    // The connection, guarded by io_mu. The transfer handle stays in the multi handle (whose pool
    // keeps the connection) from its first transfer on, so that the connection stays known between
    // requests; it is taken out only to be set up for the next one.
    std::mutex io_mu;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool easy_added = false;
    int cancel_fd = -1;            // of the request on the wire, -1 for none
    TlsProgress tls;               // of the request on the wire
    PeerSeen peer;                 // of the request on the wire
    int resets_in_request = 0;     // connections of the request on the wire that were reset
    std::vector<int> lost_sockets; // open sockets already counted as lost connections
    // Open sockets of transfers the client gave up itself (its caller's bound, a stall, a cancel):
    // their connections are ended by the client, never counted as lost, also when the server reset
    // them meanwhile (as a server does with a reader too slow for it).
    std::vector<int> given_up_sockets;
    // The tests' hook of a transfer the client ends itself (vaultix_client_set_giving_up_hook_),
    // guarded by mu.
    vaultix_giving_up_hook giving_up_hook = nullptr;
    void* giving_up_arg = nullptr;
    // The server certificate the last transfer refused, while no later transfer ended otherwise
    // (guarded by stats_mu).
    vaultix_unverified_peer unverified{};
    bool have_unverified = false;
    // What stood in the way of the last transfer, while no later transfer ended otherwise (guarded
    // by stats_mu).
    vaultix_way_failure way{};
    bool have_way = false;
    std::vector<int> sockets;        // every socket libcurl opened for the handle and not yet closed
    int connection_socket = -1;      // the one of the request on the wire, -1 before it is known
    vaultix::UnackedClock unacked;   // how long the path has held bytes of the client's
    vaultix::MoveClock moves;        // how long the server's transfers have moved nothing
    vaultix::ReadPieces read_pieces; // the size of a read's next piece on the wire
    uint64_t connection_generation = 0;
    std::string connection_target;

    std::mutex stats_mu;
    vaultix_client_stats stats{};
};

namespace {

std::once_flag g_curl_once;
bool g_curl_ok = false;

int EvpType(int key_type) {
    switch (key_type) {
    case VAULTIX_KEY_RSA:
    case VAULTIX_KEY_RSA2: return EVP_PKEY_RSA;
    case VAULTIX_KEY_DSA:
    case VAULTIX_KEY_DSA2: return EVP_PKEY_DSA;
    case VAULTIX_KEY_DH: return EVP_PKEY_DH;
    case VAULTIX_KEY_EC: return EVP_PKEY_EC;
    default: return EVP_PKEY_NONE;
    }
}

EVP_PKEY* ParseKey(const unsigned char* der, size_t length, int key_type) {
    const unsigned char* p = der;
    EVP_PKEY* key = nullptr;
    const int type = EvpType(key_type);
    if (type != EVP_PKEY_NONE) key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(length));
    if (key == nullptr) {
        p = der;
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length));
    }
    return key;
}

// Installs the client certificate into each new TLS context, and the system store as the trust
// anchors (OpenSSL's default locations, which honour SSL_CERT_FILE and SSL_CERT_DIR).
// The server's alerts that refuse our certificate.
bool RefusesCertificate(int alert) {
    switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED: return true;
    default: return false;
    }
}

// Follows the handshake of the client's connection message by message (runs inside the transfer,
// under io_mu).
void OnTlsMessage(int write_p, int, int content_type, const void* buf, size_t length, SSL*, void* arg) {
    auto* progress = &static_cast<vaultix_client*>(arg)->tls;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (length == 0) return;
    if (write_p == 0) progress->server_spoke = true;
    if (content_type == SSL3_RT_HANDSHAKE) {
        if (write_p != 0 && bytes[0] == SSL3_MT_CLIENT_HELLO) progress->hello_sent = true;
        if (write_p != 0 && bytes[0] == SSL3_MT_CERTIFICATE) progress->certificate_sent = true;
        if (write_p != 0 && bytes[0] == SSL3_MT_FINISHED) progress->finished_sent = true;
        // TLS 1.2: the server's Finished; TLS 1.3: its session tickets.
        if (write_p == 0 && progress->finished_sent) progress->confirmed = true;
    } else if (content_type == SSL3_RT_ALERT && write_p == 0 && length >= 2) {
        if (RefusesCertificate(bytes[1])) progress->refusal_alert = bytes[1];
    } else if (content_type == SSL3_RT_INNER_CONTENT_TYPE && write_p == 0 &&
               bytes[0] == SSL3_RT_APPLICATION_DATA && progress->finished_sent) {
        progress->confirmed = true;
    }
}

CURLcode SetUpSslContext(vaultix_client* client, SSL_CTX* ctx);

// The client and the verify callback that stood before ours, kept in a TLS context.
struct PeerRecorder {
    vaultix_client* client;
    SSL_verify_cb previous;
};

void FreePeerRecorder(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<PeerRecorder*>(data);
}

int PeerRecorderIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePeerRecorder);
    return index;
}

// OpenSSL's verify callback: notes the server's certificate and the first failure into the
// request's record (runs inside the transfer, under io_mu), and answers what verification (and
// the callback before it) decided.
int RecordPeer(int ok, X509_STORE_CTX* store) {
    const auto* ssl =
        static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX* context = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    const auto* recorder = context != nullptr
                               ? static_cast<PeerRecorder*>(SSL_CTX_get_ex_data(context, PeerRecorderIndex()))
                               : nullptr;
    if (recorder == nullptr) return ok;
    if (recorder->previous != nullptr) ok = recorder->previous(ok, store);
    PeerSeen& peer = recorder->client->peer;
    try {
        if (!peer.seen) {
            if (X509* server = X509_STORE_CTX_get0_cert(store)) {
                peer.subject = NameText(X509_get_subject_name(server));
                peer.issuer = NameText(X509_get_issuer_name(server));
                peer.seen = true;
            }
        }
        if (!ok && !peer.failed) {
            peer.failed = true;
            peer.result = X509_STORE_CTX_get_error(store);
            const char* text = X509_verify_cert_error_string(peer.result);
            peer.result_text = text != nullptr ? text : "";
        }
    } catch (...) {
        // Nothing may be thrown through OpenSSL; the record stays without what did not fit.
    }
    return ok;
}

// Makes the TLS context record the server's certificate for the client.
void InstallPeerRecorder(vaultix_client* client, SSL_CTX* ctx) {
    if (PeerRecorderIndex() < 0) return;
    const SSL_verify_cb previous = SSL_CTX_get_verify_callback(ctx);
    if (previous == RecordPeer) return; // installed already
    auto recorder = std::make_unique<PeerRecorder>(PeerRecorder{client, previous});
    delete static_cast<PeerRecorder*>(SSL_CTX_get_ex_data(ctx, PeerRecorderIndex()));
    if (SSL_CTX_set_ex_data(ctx, PeerRecorderIndex(), recorder.get()) != 1) return;
    recorder.release();
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), RecordPeer);
}

// Copies `text` into a record's array as it may be shown (vaultix::ShownText, '?' for each byte of
// a control or of malformed UTF-8), cut between characters to fit, and NUL-terminated.
template <size_t N>
void CopyText(char (&to)[N], const std::string& text) {
    const std::string shown = vaultix::ShownText(text, N - 1, '?');
    std::memcpy(to, shown.data(), shown.size());
    to[shown.size()] = '\0';
}

// Reads what the server sent on `ssl` since the handshake, through socket BIOs of our own for both
// ways: libcurl's BIOs work only inside libcurl's own calls, and reading may make OpenSSL write (an
// alert for a record it cannot read, the answer to a key update), which would reach libcurl's BIO
// outside any call of it. What OpenSSL writes meanwhile goes to the socket itself; what it could not
// write stays in its own buffer and goes out through libcurl's BIO with libcurl's next write. The
// message callback records what was read.
// Keeps a SIGPIPE of a write on a closed connection from the process while it lives: blocked on
// the calling thread, and taken back if it came and was not pending before.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        m_was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old) == 0;
    }
    ~NoBrokenPipeSignal() {
        if (!m_blocked) return;
        if (!m_was_pending) {
            sigset_t pending;
            sigemptyset(&pending);
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
                const timespec now{0, 0};
                while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_was_pending = false;
    bool m_blocked = false;
};

void PeekServerMessages(SSL* ssl, int socket) {
    BIO* own_read = BIO_new_socket(socket, BIO_NOCLOSE);
    BIO* own_write = BIO_new_socket(socket, BIO_NOCLOSE);
    BIO* curls_read = SSL_get_rbio(ssl);
    BIO* curls_write = SSL_get_wbio(ssl);
    if (own_read == nullptr || own_write == nullptr || curls_read == nullptr || curls_write == nullptr) {
        BIO_free(own_read);
        BIO_free(own_write);
        return;
    }
    // A reference of each of libcurl's BIOs is held, so that handing ours in frees nothing of
    // libcurl's (when one BIO serves both ways, the TLS object holds a reference for each way).
    if (BIO_up_ref(curls_read) != 1) {
        BIO_free(own_read);
        BIO_free(own_write);
        return;
    }
    if (BIO_up_ref(curls_write) != 1) {
        BIO_free(curls_read);
        BIO_free(own_read);
        BIO_free(own_write);
        return;
    }
    SSL_set0_rbio(ssl, own_read);
    SSL_set0_wbio(ssl, own_write);
    char byte;
    {
        // A write on a connection the server closed fails as such, without a signal.
        const NoBrokenPipeSignal no_signal;
        (void)SSL_peek(ssl, &byte, 1); // the socket does not block: what arrived is read, no more
    }
    ERR_clear_error();
    SSL_set0_rbio(ssl, curls_read);  // frees ours, takes back the reference
    SSL_set0_wbio(ssl, curls_write); // frees ours, takes back the reference
}

// Notes the connection of the request on the wire as one the client gives up itself, before libcurl
// closes it.
void NoteGivingUp(vaultix_client* client) {
    const int socket = client->connection_socket;
    if (socket < 0 || std::find(client->given_up_sockets.begin(), client->given_up_sockets.end(), socket) !=
                          client->given_up_sockets.end())
        return;
    try {
        client->given_up_sockets.push_back(socket);
    } catch (...) {
        // Not noted: a reset the server sent meanwhile counts as a lost connection.
    }
}

// The client ends the transfer on the wire itself, its connection noted as given up: the tests'
// hook runs now, before libcurl closes the connection.
void GivingUp(vaultix_client* client) {
    vaultix_giving_up_hook hook;
    void* arg;
    {
        std::lock_guard<std::mutex> lock(client->mu);
        hook = client->giving_up_hook;
        arg = client->giving_up_arg;
    }
    if (hook != nullptr) hook(client->connection_socket, arg);
}

// Whether `fd` is readable now (false for -1).
bool Readable(int fd) {
    if (fd < 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&wanted, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (wanted.revents & POLLIN) != 0;
}

// With TLS 1.3 the server judges our certificate only after our Finished, when the client
// already counts the handshake as done; it answers with a session ticket, or with an alert and a
// closed connection. Read before the request goes out, that answer is what the server said; a
// request written first would meet the closed connection, and the alert would go unread. So on a
// new connection that presented our certificate, the client waits for the server's first message
// (about two handshake times, 1 s at most) before it sends. A cancel ends the wait.
void AwaitCertificateVerdict(vaultix_client* client) {
    const TlsProgress& tls = client->tls;
    if (!tls.finished_sent || !tls.certificate_sent || tls.confirmed || tls.refusal_alert >= 0) return;
    curl_tlssessioninfo* info = nullptr;
    const int socket = client->connection_socket;
    if (socket < 0 || curl_easy_getinfo(client->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK ||
        info == nullptr || info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
        return;
    }
    auto* ssl = static_cast<SSL*>(info->internals);
    if (SSL_version(ssl) != TLS1_3_VERSION) return; // 1.2: the server's Finished confirmed it already
    curl_off_t connected = 0, handshaken = 0;
    curl_easy_getinfo(client->easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(client->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    const long wait_ms = std::clamp<long>(static_cast<long>((handshaken - connected) / 500) + 20, 20, 1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!tls.confirmed && tls.refusal_alert < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wanted[2] = {{socket, POLLIN, 0}, {client->cancel_fd, POLLIN, 0}};
        const int ready = poll(wanted, client->cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || wanted[1].revents != 0) break;
        PeekServerMessages(ssl, socket);
        if ((wanted[0].revents & (POLLHUP | POLLERR)) != 0) break; // whatever came has been read
    }
}

// The sockets of the handle, so that the request's connection can be found: libcurl does not
// tell it while a request is being made.
int OnSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
    try {
        static_cast<vaultix_client*>(user)->sockets.push_back(socket);
    } catch (...) {
        // Without it the connection stays unknown: no stall count of the kernel's bytes, no wait.
    }
    return CURL_SOCKOPT_OK;
}

// A connection that the peer or the way reset is lost, also one that libcurl answers with a new
// connection on its own (a reused one that broke as the request went out): each counts.
int OnSocketClosed(void* user, curl_socket_t socket) {
    auto* client = static_cast<vaultix_client*>(user);
    const auto counted = std::find(client->lost_sockets.begin(), client->lost_sockets.end(), socket);
    const auto given_up = std::find(client->given_up_sockets.begin(), client->given_up_sockets.end(), socket);
    if (given_up != client->given_up_sockets.end()) {
        client->given_up_sockets.erase(given_up);
        if (counted != client->lost_sockets.end()) client->lost_sockets.erase(counted);
    } else if (counted != client->lost_sockets.end()) {
        client->lost_sockets.erase(counted);
    } else if (vaultix::SocketWasReset(socket)) {
        ++client->resets_in_request;
        std::lock_guard<std::mutex> lock(client->stats_mu);
        ++client->stats.lost_connections;
    }
    std::erase(client->sockets, socket);
    client->unacked.Ended(socket, std::chrono::steady_clock::now());
    client->moves.Ended(socket);
    if (client->connection_socket == socket) client->connection_socket = -1;
    return close(socket);
}

// The socket of the connection that libcurl made or reused for the request: the one of the
// handle's sockets on the connection's local port.
int FindConnectionSocket(const vaultix_client* client, int local_port) {
    for (int socket : client->sockets) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
        int port = -1;
        if (address.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        if (address.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        if (port == local_port) return socket;
    }
    return -1;
}

// Runs once the connection is made (or reused) and before the request goes out.
int OnPrereq(void* user, char*, char*, int, int local_port) {
    auto* client = static_cast<vaultix_client*>(user);
    client->connection_socket = FindConnectionSocket(client, local_port);
    try {
        AwaitCertificateVerdict(client);
    } catch (...) {
        // Nothing to wait for then: the request goes out as it would.
    }
    // A request canceled meanwhile is not sent.
    return Readable(client->cancel_fd) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* data) {
    try {
        return SetUpSslContext(static_cast<vaultix_client*>(data), static_cast<SSL_CTX*>(ssl_ctx));
    } catch (...) {
        return CURLE_OUT_OF_MEMORY;
    }
}

CURLcode SetUpSslContext(vaultix_client* client, SSL_CTX* ctx) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_msg_callback(ctx, OnTlsMessage);
    SSL_CTX_set_msg_callback_arg(ctx, client);
    InstallPeerRecorder(client, ctx);
    std::lock_guard<std::mutex> lock(client->mu);
    if (!client->have_auth) return CURLE_OK;
    const unsigned char* p = client->cert.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(client->cert.size()));
    EVP_PKEY* key = ParseKey(client->key.bytes.data(), client->key.bytes.size(), client->key_type);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// Where an answer goes: a raw read into the caller's buffer, anything else into text.
struct Sink {
    vaultix_client* client;
    vxs_call* call;
    bool decided = false;
    bool raw = false;
    bool overflow = false;
    bool no_memory = false;
    int64_t file_size = -1; // X-VXS-Size of the answer, -1 when it has none
    // The status line and Content-Type of the last header block (the proxy's answer to CONNECT
    // when the transfer ended before the TLS handshake), as they may be shown.
    std::string status_line;
    std::string content_type;
    std::string text;
    // The stall time, the most of libcurl's own counts of the transfer so far, and why the transfer
    // was given up when it stalled.
    std::chrono::milliseconds stall_after{0};
    bool through_proxy = false;
    curl_off_t down = 0;
    curl_off_t moved = 0;
    bool stalled = false;
    vaultix::StallCause cause = vaultix::StallCause::kNoMove;
    // The caller's bound plus the stall time (bounded only), whether it ended the transfer, and the
    // client's bytes acknowledged meanwhile.
    bool bounded = false;
    std::chrono::steady_clock::time_point ends{};
    bool bound_ended = false;
    vaultix::AckedBytes acked;
};

// Ends a transfer that moved no byte for the stall time, whatever its phase: sending the request,
// waiting for the answer or receiving it. Only bytes moved count (MoveClock): those the peer
// acknowledged (also those that left the client's buffers after the transfer handed them over)
// and those of the answer read; neither the handshake of a connection made again nor the request
// sent again on it. That time runs on across the connections and the requests made again until
// bytes move or an answer comes. A slow transfer that keeps moving goes on.
// It also ends a transfer whose bytes the path has held (sent and not acknowledged, or kept in the
// send queue with the peer's window open) for the stall time, counted across the connections lost
// meanwhile (UnackedClock): a stall of the path, named as such whoever gave up first, the server on
// its half request or the client. A server that holds a whole request and answers late has
// acknowledged all of it, and one that stopped reading has closed its window: only the first rule
// applies to them. Through a proxy the client's connection ends at the proxy, which acknowledges
// what it takes: a stall after the proxy took the bytes sent, with nothing back, is one of the
// path behind the proxy (or of the server). A transfer still under way when its caller's bound and
// then the stall time have passed is ended too: it moves, too slowly for its caller. libcurl calls
// this at least once a second while a transfer waits.
int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* sink = static_cast<Sink*>(user);
    vaultix_client* client = sink->client;
    const auto now = std::chrono::steady_clock::now();
    vaultix::ConnectionBytes bytes;
    if (vaultix::SocketBytes(client->connection_socket, &bytes)) {
        client->unacked.Look(client->connection_socket, now, bytes);
        client->moves.Look(client->connection_socket, now, bytes);
        sink->acked.Look(client->connection_socket, bytes.acked);
        if (down > sink->down) client->moves.Moved(now); // bytes of the answer read
    } else if (down + up > sink->moved) {
        // The socket cannot tell (none known yet, or closed already): the transfer's own counts
        // stand in, beyond the most they said (libcurl counts again from 0 on a connection it makes
        // again).
        client->moves.Moved(now);
    }
    sink->down = std::max(sink->down, down);
    sink->moved = std::max(sink->moved, down + up);
    const auto held = client->unacked.Stuck(now);
    if (held >= sink->stall_after || client->moves.Still(now) >= sink->stall_after) {
        sink->stalled = true;
        NoteGivingUp(client);
        sink->cause = vaultix::NamedCause(held, sink->through_proxy, client->moves.Taken());
        GivingUp(client);
        return 1;
    }
    if (!sink->bounded || now < sink->ends) return 0;
    sink->bound_ended = true;
    NoteGivingUp(client);
    GivingUp(client);
    return 1;
}

// A header's text without its line end, cut to `most` bytes, kept in `to`; nothing kept when
// there is no memory for it (the way's failure then names less).
void KeepHeaderText(std::string& to, std::string_view text, size_t most) {
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    try {
        to.assign(text.substr(0, most));
    } catch (...) {
        to.clear();
    }
}

// The file size a read answer carries ("X-VXS-Size: <n>") and the texts of the way's failure;
// nothing here can throw.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    static const char kName[] = "x-vxs-size:";
    const size_t name_length = sizeof kName - 1;
    if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
        // A new answer starts.
        sink->file_size = -1;
        KeepHeaderText(sink->status_line, std::string_view(data, n),
                       sizeof(vaultix_way_failure::status_line) - 1);
        sink->content_type.clear();
        return n;
    }
    static const char kType[] = "content-type:";
    if (n > sizeof kType - 1 && strncasecmp(data, kType, sizeof kType - 1) == 0) {
        std::string_view value(data + sizeof kType - 1, n - (sizeof kType - 1));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        KeepHeaderText(sink->content_type, value, sizeof(vaultix_way_failure::content_type) - 1);
        return n;
    }
    if (n <= name_length || strncasecmp(data, kName, name_length) != 0) return n;
    size_t i = name_length;
    while (i < n && (data[i] == ' ' || data[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < n && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
        const uint64_t digit = static_cast<uint64_t>(data[i] - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return n; // out of range: none
        value = value * 10 + digit;
    }
    while (i < n && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (digits > 0 && i == n) sink->file_size = static_cast<int64_t>(value);
    return n;
}

size_t Take(Sink* sink, char* data, size_t n);

// libcurl is C: nothing thrown may unwind through it. A failure to keep the bytes ends the transfer.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    try {
        return Take(sink, data, size * count);
    } catch (...) {
        sink->no_memory = true;
        return 0;
    }
}

size_t Take(Sink* sink, char* data, size_t n) {
    if (!sink->decided) {
        long status = 0;
        curl_easy_getinfo(sink->client->easy, CURLINFO_RESPONSE_CODE, &status);
        sink->raw = status == 200 && sink->call->read_buffer != nullptr;
        sink->decided = true;
    }
    if (sink->raw) {
        vxs_call* call = sink->call;
        if (n > call->read_capacity - call->read_length) {
            sink->overflow = true;
            return 0;
        }
        std::memcpy(static_cast<char*>(call->read_buffer) + call->read_length, data, n);
        call->read_length += n;
        return n;
    }
    if (sink->text.size() + n > kMaxJsonAnswer) {
        sink->overflow = true;
        return 0;
    }
    sink->text.append(data, n);
    return n;
}

enum class Renewal { kNone, kAuth, kForbidden, kConnect, kResolve };

struct Attempt {
    int32_t rc = 0;
    Renewal renewal = Renewal::kNone;
    bool bound_ended = false; // the caller's bound ended the transfer
};

bool ContainsAny(const char* text, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (std::strstr(text, needle) != nullptr) return true;
    }
    return false;
}

// Whether a failed transfer lost its connection (closed or reset by the server or on the way), as
// opposed to a failure of the TLS or HTTP protocol itself.
bool LostConnection(CURLcode code, const char* error_text) {
    switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return true;
    case CURLE_SSL_CONNECT_ERROR:
        return ContainsAny(error_text, {"reset by peer", "SSL_ERROR_SYSCALL", "unexpected eof", "Broken pipe",
                                        "Connection closed"});
    default: return false;
    }
}

// Counts the connection that the request lost once: when libcurl closed it already, its close
// counted it if it was reset; otherwise the reset socket still open is counted now and not again at
// its close, and a connection ended in order under the request counts here alone.
void CountLostConnection(vaultix_client* client) {
    if (client->resets_in_request > 0) return;
    for (int socket : client->sockets) {
        if (std::find(client->lost_sockets.begin(), client->lost_sockets.end(), socket) ==
                client->lost_sockets.end() &&
            vaultix::SocketWasReset(socket)) {
            try {
                client->lost_sockets.push_back(socket);
            } catch (...) {
                return; // not noted: its close counts it
            }
            break;
        }
    }
    std::lock_guard<std::mutex> lock(client->stats_mu);
    ++client->stats.lost_connections;
}

// Whether the proxy opened the tunnel: it answered CONNECT with a 2xx status, as libcurl takes it.
bool ProxyOpenedTunnel(long connect_code) { return connect_code >= 200 && connect_code <= 299; }

// Maps a failed transfer to a result code, and says whether a renewal may mend it.
// `server` is the storage server's "host:port", `proxy` the proxy's (empty for none).
Attempt MapTransport(vaultix_client* client, CURLcode code, const char* error_text, bool presented_cert,
                     bool stalled, vaultix::StallCause cause, const std::string& too_slow,
                     const std::string& server, const std::string& proxy, vxs_call* call) {
    Attempt a;
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    long connect_code = 0;
    curl_easy_getinfo(client->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const TlsProgress& tls = client->tls;
    if (stalled) {
        // Nothing moved for the stall time (the path or the server hangs), or the path held bytes
        // that long. Never retried.
        a.rc = -QELT_ETIMEDOUT;
        text = "the transfer to " + server + (proxy.empty() ? "" : " through the proxy " + proxy) +
               " stalled: " + vaultix::StallText(cause, client->stall_seconds);
    } else if (!too_slow.empty()) {
        // Still moving when the caller's bound and the stall time had passed. Never retried.
        a.rc = -QELT_ETIMEDOUT;
        a.bound_ended = true;
        text = too_slow;
    } else if (tls.refusal_alert >= 0) {
        // Only the server's alert about our certificate says that it does not accept it.
        a.rc = -QELT_EFORBIDDEN;
        a.renewal = Renewal::kForbidden;
        text = std::string("the server refused the client certificate (alert ") +
               SSL_alert_desc_string_long(tls.refusal_alert) + "): " + text;
    } else if (connect_code == 407 || connect_code == 403) {
        a.rc = -QELT_EACCES;
        text = "the proxy refused the connection (" + std::to_string(connect_code) + ")";
    } else if (connect_code != 0 && !ProxyOpenedTunnel(connect_code)) {
        // The proxy could not reach the server: like a connection that cannot be made.
        a.rc = -QELT_ECONNECT;
        a.renewal = Renewal::kConnect;
        text = "the proxy could not reach the server (" + std::to_string(connect_code) + ")";
    } else if (LostConnection(code, error_text)) {
        // Closed or reset without an alert: a lost connection, whenever it happened. Without an
        // alert nothing says that the server refused our certificate.
        a.rc = -QELT_EDISCONNECT;
        a.renewal = Renewal::kConnect;
        if (presented_cert && tls.certificate_sent && !tls.confirmed)
            text = "the connection was cut during the certificate exchange: " + text;
        else
            text = "the connection was lost: " + text;
    } else {
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT: a.rc = -QELT_ETIMEDOUT; break;
        case CURLE_COULDNT_RESOLVE_HOST:
            a.rc = -QELT_ECONNECT;
            a.renewal = Renewal::kResolve;
            break;
        case CURLE_COULDNT_CONNECT:
            a.rc = -QELT_ECONNECT;
            a.renewal = Renewal::kConnect;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY: a.rc = -QELT_ECONNECT; break;
        case CURLE_OUT_OF_MEMORY: a.rc = -QELT_ENOMEM; break;
        case CURLE_PEER_FAILED_VERIFICATION:
            a.rc = -QELT_EIO;
            text = "the server's certificate was not accepted: " + text;
            break;
        default: a.rc = -QELT_EIO; break;
        }
    }
    SetMessage(call, text);
    if (a.rc == -QELT_EDISCONNECT) CountLostConnection(client);
    std::lock_guard<std::mutex> lock(client->stats_mu);
    ++client->stats.transport_errors;
    if (a.rc == -QELT_ETIMEDOUT) ++client->stats.timeouts;
    return a;
}

// Keeps the server certificate that the transfer's connection refused, with the server it was
// presented for and whether it came through the proxy's tunnel. The record belongs to the failure
// it explains: a new request forgets it, and so does any other end of a transfer (a success, or a
// failure of another kind).
void NoteServerCertificate(vaultix_client* client, CURLcode code, const char* error_text,
                           const std::string& server) {
    const PeerSeen& peer = client->peer;
    if (code != CURLE_PEER_FAILED_VERIFICATION) {
        std::lock_guard<std::mutex> lock(client->stats_mu);
        client->have_unverified = false;
        return;
    }
    vaultix_unverified_peer record{};
    long connect_code = 0;
    curl_easy_getinfo(client->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    record.through_proxy = ProxyOpenedTunnel(connect_code) ? 1 : 0;
    // libcurl's own check (the host name) refused a chain that verified.
    record.verify_result = peer.failed ? peer.result : -1;
    CopyText(record.host_port, server);
    CopyText(record.subject, peer.subject);
    CopyText(record.issuer, peer.issuer);
    CopyText(record.result, peer.failed ? peer.result_text : std::string(error_text));
    std::lock_guard<std::mutex> lock(client->stats_mu);
    client->unverified = record;
    client->have_unverified = true;
}

// Keeps what stood in the way of the transfer when its failure tells it: a TLS connection cut
// before the server's first word, the proxy's refusal of the tunnel, or a page of the proxy's in
// place of a tunnel. Like the refused certificate, the record belongs to the failure it explains:
// any other end of a transfer forgets it.
void NoteWayFailure(vaultix_client* client, CURLcode code, const char* error_text, const std::string& server,
                    const Sink& sink) {
    long connect_code = 0;
    curl_easy_getinfo(client->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_off_t handshaken = 0;
    curl_easy_getinfo(client->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    const TlsProgress& tls = client->tls;
    const bool tunnel_or_direct = connect_code == 0 || ProxyOpenedTunnel(connect_code);
    int32_t kind = VAULTIX_WAY_NONE;
    if (code != CURLE_OK && connect_code != 0 && !ProxyOpenedTunnel(connect_code)) {
        kind = VAULTIX_WAY_PROXY_REFUSED;
    } else if (code == CURLE_SSL_CONNECT_ERROR && ProxyOpenedTunnel(connect_code) && handshaken == 0 &&
               !sink.content_type.empty() && !client->peer.seen) {
        // The handshake failed in the tunnel, so the last header block was the proxy's answer to
        // CONNECT: a tunnel carries no page, and a Content-Type says that one came in its place.
        kind = VAULTIX_WAY_PAGE;
    } else if (tunnel_or_direct && LostConnection(code, error_text) && code != CURLE_PARTIAL_FILE &&
               code != CURLE_GOT_NOTHING && tls.hello_sent && !tls.server_spoke && handshaken == 0 &&
               !client->peer.seen) {
        // Closed (an end of file in the handshake) or reset (a failed read or write) after our
        // hello went out on this request's new connection, before a byte of the server's.
        kind = VAULTIX_WAY_TLS_CUT;
    }
    vaultix_way_failure record{};
    record.kind = kind;
    if (kind != VAULTIX_WAY_NONE) {
        record.proxy_status = static_cast<int32_t>(connect_code);
        CopyText(record.host_port, server);
        if (connect_code != 0) CopyText(record.status_line, sink.status_line);
        if (kind == VAULTIX_WAY_PAGE) CopyText(record.content_type, sink.content_type);
    }
    std::lock_guard<std::mutex> lock(client->stats_mu);
    client->way = record;
    client->have_way = kind != VAULTIX_WAY_NONE;
}

// Reads {"rc": <negative>, "msg": "..."}; anything else is rc -6 with the HTTP status.
int32_t FailureAnswer(const std::string& body, long status, vxs_call* call) {
    Json::Value root;
    if (storage_libs::ReadJsonObject(body.data(), body.size(), &root) && root["rc"].isInt() &&
        root["rc"].asInt() < 0) {
        SetMessage(call, root["msg"].isString() ? root["msg"].asString() : std::string());
        return root["rc"].asInt();
    }
    SetMessage(call, "the server answered HTTP " + std::to_string(status) + " without a result code");
    return -QELT_EIO;
}

std::string BuildUrl(CURL* easy, const std::string& host, int port, const vxs_call* call) {
    std::string url = "https://" + host + ":" + std::to_string(port) + "/vxs/1/" + call->endpoint;
    for (uint32_t i = 0; i < call->param_count; ++i) {
        char* escaped = curl_easy_escape(easy, call->params[i].value, 0);
        if (escaped == nullptr) return std::string();
        url += (i == 0 ? "?" : "&");
        url += call->params[i].name;
        url += "=";
        url += escaped;
        curl_free(escaped);
    }
    return url;
}

// Overwrites a string that held a secret when it goes out of scope.
struct WipeString {
    std::string& s;
    ~WipeString() {
        if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
};

// `text` URL-escaped into `out` (a copy that libcurl made is wiped before it is freed); false
// when libcurl has no memory for it.
bool EscapeForCurl(CURL* easy, const std::string& text, std::string& out) {
    char* escaped = curl_easy_escape(easy, text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) return false;
    out.assign(escaped);
    OPENSSL_cleanse(escaped, out.size());
    curl_free(escaped);
    return true;
}

// Runs the transfer set up on the client's handle in its multi handle, watching the request's
// cancel descriptor beside libcurl's own sockets and timers: once it is readable the transfer is
// left at once, which closes its connection (a later request makes a new one).
CURLcode Perform(vaultix_client* client) {
    CURLM* multi = client->multi;
    CURL* easy = client->easy;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    client->easy_added = true;
    curl_waitfd cancel{client->cancel_fd, CURL_WAIT_POLLIN, 0};
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
        }
        // Nothing runs and nothing ended: the transfer cannot make progress.
        if (running == 0) break;
        if (curl_multi_poll(multi, &cancel, cancel.fd >= 0 ? 1 : 0, 1000, nullptr) != CURLM_OK) break;
        if (Readable(client->cancel_fd)) {
            NoteGivingUp(client);
            GivingUp(client);
            curl_multi_remove_handle(multi, easy);
            client->easy_added = false;
            return CURLE_ABORTED_BY_CALLBACK;
        }
    }
    curl_multi_remove_handle(multi, easy);
    client->easy_added = false;
    return CURLE_FAILED_INIT;
}

// What the pieces of a read before the present one brought, and when the read began.
struct ReadSoFar {
    bool piece = false; // the request is a piece of a read
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point began{};
};

// The words naming a transfer to `server` (through `proxy`, empty for none).
std::string TransferText(const std::string& server, const std::string& proxy) {
    return "the transfer to " + server + (proxy.empty() ? "" : " through the proxy " + proxy);
}

// The words naming a transfer to the client's server, as its settings stand.
std::string ServerTransferText(vaultix_client* client) {
    std::lock_guard<std::mutex> lock(client->mu);
    return TransferText(client->url_host + ":" + std::to_string(client->port),
                        client->proxy_host.empty()
                            ? std::string()
                            : client->proxy_host + ":" + std::to_string(client->proxy_port));
}

// One request on the client's connection; `cancel_fd` ends it (-1: nothing does), and so does
// `ends` when the caller gave a bound (null: none). A piece of a read counts what the read moved
// before it as moved by this transfer, and its time from the read's beginning.
Attempt PerformOnce(vaultix_client* client, vxs_call* call, int32_t timeout_ms, const std::string& request_id,
                    int cancel_fd, const std::chrono::steady_clock::time_point* ends,
                    const ReadSoFar& so_far) {
    std::string host, ident, proxy_host, proxy_user, proxy_password;
    int port, proxy_port;
    uint64_t generation;
    bool presented_cert;
    // The caller's lookup of the server's name, where it serves this request (direct, to that host
    // and port): libcurl's resolve entry, or the failure of the name.
    bool looked_up = false;
    std::string resolve_entry, resolve_failure;
    {
        std::lock_guard<std::mutex> lock(client->mu);
        host = client->url_host;
        port = client->port;
        looked_up = client->proxy_host.empty() && !client->looked_up_host.empty() &&
                    strcasecmp(client->looked_up_host.c_str(), host.c_str()) == 0 &&
                    client->looked_up_port == port;
        if (looked_up) {
            resolve_entry = client->looked_up_entry;
            resolve_failure = client->looked_up_failure;
        }
        ident = client->ident;
        proxy_host = client->proxy_host;
        proxy_port = client->proxy_port;
        proxy_user = client->proxy_user;
        proxy_password.assign(client->proxy_password.bytes.begin(), client->proxy_password.bytes.end());
        generation = client->auth_generation;
        presented_cert = client->have_auth;
    }
    WipeString wipe{proxy_password};

    Attempt a;
    if (host.empty()) {
        a.rc = -QELT_EINVAL;
        SetMessage(call, "no storage server was set");
        return a;
    }
    if (looked_up && resolve_entry.empty()) {
        // The name did not resolve when the caller looked it up: asking the same resolver again
        // would only wait as long once more. Fails as a name that does not resolve.
        a.rc = -QELT_ECONNECT;
        a.renewal = Renewal::kResolve;
        SetMessage(call, "Could not resolve host: " + host +
                             (resolve_failure.empty() ? "" : " (" + resolve_failure + ")"));
        qelt_log_printf(QELT_LOG_WARNING, "vaultix: %s %s failed: %s (%d)", call->method, call->endpoint,
                        call->message, a.rc);
        std::lock_guard<std::mutex> lock(client->stats_mu);
        ++client->stats.transport_errors;
        return a;
    }
    std::lock_guard<std::mutex> io(client->io_mu);
    if (client->multi == nullptr) {
        client->multi = curl_multi_init();
        // One connection per client: a new one closes the one made before (with another
        // certificate, server or proxy), so that it is never used again.
        if (client->multi != nullptr) curl_multi_setopt(client->multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    if (client->easy == nullptr) client->easy = curl_easy_init();
    if (client->multi == nullptr || client->easy == nullptr) {
        a.rc = -QELT_ENOMEM;
        SetMessage(call, "cannot make a transfer handle");
        return a;
    }
    CURL* easy = client->easy;
    if (client->easy_added) {
        // The last transfer's handle, done: taken out (its connection stays in the pool) to be set
        // up anew.
        curl_multi_remove_handle(client->multi, easy);
        client->easy_added = false;
    }
    client->tls = TlsProgress{};
    client->peer = PeerSeen{};
    client->resets_in_request = 0;
    client->connection_socket = -1;
    client->cancel_fd = cancel_fd;
    const std::string url = BuildUrl(easy, host, port, call);
    if (url.empty()) {
        a.rc = -QELT_ENOMEM;
        SetMessage(call, "cannot escape a parameter");
        return a;
    }
    // libcurl URL-decodes the proxy's user name and password before it uses them: they go in
    // escaped, so that a "%41" in a password stays those three characters.
    std::string escaped_user, escaped_password;
    WipeString wipe_escaped{escaped_password};
    if (!proxy_user.empty() && (!EscapeForCurl(easy, proxy_user, escaped_user) ||
                                !EscapeForCurl(easy, proxy_password, escaped_password))) {
        a.rc = -QELT_ENOMEM;
        SetMessage(call, "cannot escape the proxy credentials");
        return a;
    }
    const std::string target = host + ":" + std::to_string(port) + "|" + proxy_host;
    const bool fresh = generation != client->connection_generation || target != client->connection_target;
    // Time a path held bytes or moved nothing says nothing of another server's.
    if (target != client->connection_target) {
        client->unacked.Reset();
        client->moves.Reset();
    }

    // The addresses the caller looked the name up to, as libcurl's resolve entry: libcurl connects
    // to them without a lookup. libcurl keeps an entry in the client's cache for the client's life,
    // until an entry "-host:port" takes it out: the one an earlier request left goes once this
    // request has none for that server (the caller's answer no longer serves it, or the client was
    // moved), so that the library looks that name up itself again. Made before the handle is set
    // up: where it fails, the handle stays as the last request left it, holding nothing of this one.
    const std::string server_key = host + ":" + std::to_string(port);
    std::vector<std::string> resolve_lines;
    if (!client->pinned_server.empty() && (resolve_entry.empty() || client->pinned_server != server_key))
        resolve_lines.push_back("-" + client->pinned_server);
    if (!resolve_entry.empty()) resolve_lines.push_back(resolve_entry);
    curl_slist* resolve = nullptr;
    bool resolve_made = true;
    for (const std::string& line : resolve_lines) {
        curl_slist* const longer = curl_slist_append(resolve, line.c_str());
        resolve_made = longer != nullptr;
        if (!resolve_made) break;
        resolve = longer;
    }
    if (!resolve_made) {
        curl_slist_free_all(resolve);
        a.rc = -QELT_ENOMEM;
        SetMessage(call, "no memory for the server's addresses");
        return a;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, client->proto == 2 ? "X-VXS-Proto: 2" : "X-VXS-Proto: 1");
    if (!ident.empty()) headers = curl_slist_append(headers, ("X-VXS-Ident: " + ident).c_str());
    headers = curl_slist_append(headers, "Expect:");
    if (!request_id.empty()) headers = curl_slist_append(headers, ("X-VXS-Request: " + request_id).c_str());
    if (call->body != nullptr && call->content_type != nullptr) {
        headers = curl_slist_append(headers, (std::string("Content-Type: ") + call->content_type).c_str());
    } else {
        headers = curl_slist_append(headers, "Content-Type:");
    }
    Sink sink{client, call};
    sink.stall_after = std::chrono::seconds(client->stall_seconds);
    sink.through_proxy = !proxy_host.empty();
    sink.bounded = ends != nullptr;
    if (ends != nullptr) sink.ends = *ends;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer left on a cancel leaves libcurl's resolver thread behind instead of waiting for the
    // system's lookup to return (the thread frees what it holds when it ends).
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE,
                     1L << 20); // bodies of up to 16 MiB go out in large pieces
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, timeout_ms));
    // TLS: the peer and its name are always verified, against the system store only.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, client);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, client);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, client);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClosed);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, client);
    // A new certificate must not ride on a session or connection made with the old one.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L); // and the multi handle's pool holds one
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    if (proxy_host.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXY, ""); // and no proxy from the environment
    } else {
        const std::string proxy = "http://" + proxy_host + ":" + std::to_string(proxy_port);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_user.empty() ? nullptr : escaped_user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                         proxy_user.empty() ? nullptr : escaped_password.c_str());
    }
    const bool has_body = std::strcmp(call->method, "GET") != 0;
    if (!has_body) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call->body != nullptr ? call->body : "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(call->body != nullptr ? call->body_length : 0));
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, call->method);
    }

    const auto started = std::chrono::steady_clock::now();
    client->moves.Started(started);
    const CURLcode code = Perform(client);
    client->moves.Stopped(std::chrono::steady_clock::now());
    const bool canceled = code != CURLE_OK && Readable(cancel_fd);
    client->cancel_fd = -1;
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    curl_slist_free_all(headers);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    // libcurl takes the entries in as the transfer starts: not where the handle was never started.
    if (resolve != nullptr && code != CURLE_FAILED_INIT)
        client->pinned_server = resolve_entry.empty() ? std::string() : server_key;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr);
    long connects = 0, status = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    {
        std::lock_guard<std::mutex> lock(client->stats_mu);
        client->stats.connects += static_cast<uint64_t>(connects);
        client->stats.last_request_us = static_cast<uint64_t>(micros);
        if (code == CURLE_OK) ++client->stats.requests;
        if (has_body && call->body != nullptr) client->stats.bytes_sent += call->body_length;
        client->stats.bytes_received += call->read_length + sink.text.size();
    }
    // Hosts are kept as a URL writes them (an IPv6 literal in brackets).
    const std::string server = host + ":" + std::to_string(port);
    const std::string proxy_text =
        proxy_host.empty() ? std::string() : proxy_host + ":" + std::to_string(proxy_port);
    NoteServerCertificate(client, code, error_text, server);
    NoteWayFailure(client, code, error_text, server, sink);
    // An answer came (the path carried the whole request), or the stall is named now: the next
    // request starts with nothing carried.
    if (code == CURLE_OK || sink.stalled) {
        client->unacked.Reset();
        client->moves.Reset();
    }
    if (connects > 0) {
        client->connection_generation = generation;
        client->connection_target = target;
        qelt_log_printf(QELT_LOG_INFO, "vaultix: connected to %s:%d%s%s", host.c_str(), port,
                        proxy_host.empty() ? "" : " through the proxy ", proxy_host.c_str());
    }
    call->http_status = static_cast<int32_t>(status);
    if (canceled) {
        a.rc = -QELT_ECANCELED;
        SetMessage(call, "the request was canceled");
        qelt_log_printf(QELT_LOG_INFO, "vaultix: %s %s canceled", call->method, call->endpoint);
        return a;
    }
    if (sink.no_memory) {
        a.rc = -QELT_ENOMEM;
        SetMessage(call, "no memory for the server's answer");
        return a;
    }
    if (sink.overflow) {
        a.rc = -QELT_EIO;
        SetMessage(call, "the server's answer is larger than asked for");
        return a;
    }
    if (code != CURLE_OK) {
        // What a transfer ended at its bound moved: the bytes of the client's acknowledged and those
        // of the answer read (libcurl's own counts where the socket could not tell).
        const uint64_t moved = sink.acked.Total() > 0 ? sink.acked.Total() + static_cast<uint64_t>(sink.down)
                                                      : static_cast<uint64_t>(sink.moved);
        const auto took = so_far.piece ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - so_far.began)
                                       : std::chrono::milliseconds(micros / 1000);
        const std::string too_slow = sink.bound_ended ? vaultix::TooSlowText(TransferText(server, proxy_text),
                                                                             so_far.bytes + moved, took)
                                                      : std::string();
        a = MapTransport(client, code, error_text, presented_cert, sink.stalled, sink.cause, too_slow, server,
                         proxy_text, call);
        qelt_log_printf(QELT_LOG_WARNING, "vaultix: %s %s failed: %s (%d)", call->method, call->endpoint,
                        call->message, a.rc);
        return a;
    }
    if (status == 200) {
        call->file_size = sink.file_size;
        if (!sink.raw) {
            call->json = static_cast<char*>(std::malloc(sink.text.size() + 1));
            if (call->json == nullptr) {
                a.rc = -QELT_ENOMEM;
                return a;
            }
            std::memcpy(call->json, sink.text.data(), sink.text.size());
            call->json[sink.text.size()] = '\0';
            call->json_length = sink.text.size();
        }
        qelt_log_printf(QELT_LOG_DEBUG, "vaultix: %s %s -> 200 (%lld us)", call->method, call->endpoint,
                        static_cast<long long>(micros));
        return a;
    }
    a.rc = status >= 400 ? FailureAnswer(sink.text, status, call) : -QELT_EIO;
    if (status < 400) SetMessage(call, "the server answered HTTP " + std::to_string(status));
    if (a.rc == -QELT_EAUTH) a.renewal = Renewal::kAuth;
    if (a.rc == -QELT_EFORBIDDEN) a.renewal = Renewal::kForbidden;
    qelt_log_printf(QELT_LOG_INFO, "vaultix: %s %s -> %ld, rc %d: %s", call->method, call->endpoint, status,
                    a.rc, call->message);
    return a;
}

// Asks the renewal callback; answers its result (0 when none is set and nothing is needed).
int32_t Renew(vaultix_client* client, int32_t reason) {
    vaultix_renew_auth_fn renew;
    void* storage;
    {
        std::lock_guard<std::mutex> lock(client->mu);
        renew = client->renew;
        storage = client->storage;
    }
    if (renew == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(client->stats_mu);
        ++client->stats.renewals;
    }
    qelt_log_printf(QELT_LOG_INFO, "vaultix: asking for credentials (reason %d)", reason);
    const int32_t rc = renew(client, storage, reason);
    if (rc != 0)
        qelt_log_printf(QELT_LOG_WARNING, "vaultix: the renewal for reason %d answered %d", reason, rc);
    return rc;
}

// 128 random bits in lower-case hexadecimal; empty when no random bytes could be had.
std::string NewRequestId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    static const char* digits = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

struct Request {
    vaultix_client* client;
    vxs_call* call;
    int32_t timeout_ms;
    int cancel_fd; // of the caller's coroutine context, -1 for none
    // The caller's bound plus the stall time, when its context set one (qelt_co_ctx_set_bound).
    bool bounded = false;
    std::chrono::steady_clock::time_point ends{};
    int32_t rc = 0;
    bool bound_ended = false;
    ReadSoFar so_far; // of a piece of a read
};

// A request asked for while its cancel descriptor is readable sends nothing.
bool CanceledBeforeSending(Request* request) {
    if (!Readable(request->cancel_fd)) return false;
    request->rc = -QELT_ECANCELED;
    SetMessage(request->call, "the request was canceled before it was sent");
    return true;
}

void ExecuteRequest(Request* request);

// Runs on the loop thread: whatever is thrown stops here and fails the request.
void ExecuteOnLoop(void* arg) {
    auto* request = static_cast<Request*>(arg);
    const auto failed = [request](int32_t code, const char* what) {
        request->rc = code;
        Internal("a request")(code, what);
        SetMessage(request->call, std::string("internal error of the storage client: ") + what);
    };
    storage_libs::Guarded(-QELT_EIO, failed, [request] { ExecuteRequest(request); });
}

void ExecuteRequest(Request* request) {
    vaultix_client* client = request->client;
    vxs_call* call = request->call;
    {
        // A refused certificate explains the failure of the request that met it, no other: this
        // one may end before it sends anything.
        std::lock_guard<std::mutex> lock(client->stats_mu);
        client->have_unverified = false;
        client->have_way = false;
    }
    // A change carries one identifier through every sending of it (libcurl's own and ours below),
    // so that the server applies it once and answers a repeat with the first answer.
    const std::string request_id = std::strcmp(call->method, "GET") != 0 ? NewRequestId() : std::string();
    if (std::strcmp(call->method, "GET") != 0 && request_id.empty()) {
        request->rc = -QELT_ENOMEM;
        SetMessage(call, "no random bytes for a request identifier");
        return;
    }
    bool have_auth, have_renew;
    {
        std::lock_guard<std::mutex> lock(client->mu);
        have_auth = client->have_auth;
        have_renew = client->renew != nullptr;
    }
    if (CanceledBeforeSending(request)) return;
    if (!have_auth && have_renew) {
        const int32_t rc = Renew(client, VAULTIX_RENEW_INITIAL);
        if (rc != 0) {
            SetMessage(call, "no client certificate: the renewal answered " + std::to_string(rc));
            request->rc = rc < 0 ? rc : -QELT_EIO;
            return;
        }
    }
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0 && CanceledBeforeSending(request)) break;
        // The caller's time is up: nothing is sent (again). A read whose first pieces came says
        // what it moved in how long.
        if (request->bounded && std::chrono::steady_clock::now() >= request->ends) {
            if (attempt == 0) {
                request->rc = -QELT_ETIMEDOUT;
                request->bound_ended = true;
                if (request->so_far.bytes > 0)
                    SetMessage(call, vaultix::TooSlowText(
                                         ServerTransferText(client), request->so_far.bytes,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - request->so_far.began)));
                else
                    SetMessage(call, "the caller's time had run out before the request was sent");
            }
            break;
        }
        const Attempt a = PerformOnce(client, call, request->timeout_ms, request_id, request->cancel_fd,
                                      request->bounded ? &request->ends : nullptr, request->so_far);
        request->rc = a.rc;
        request->bound_ended = a.bound_ended;
        if (a.rc == 0 || attempt > 0 || a.renewal == Renewal::kNone || !have_renew) break;
        const int32_t reason = a.renewal == Renewal::kAuth        ? VAULTIX_RENEW_INITIAL
                               : a.renewal == Renewal::kForbidden ? VAULTIX_RENEW_FORBIDDEN
                               : a.renewal == Renewal::kConnect   ? VAULTIX_RENEW_CONNECT
                                                                  : VAULTIX_RENEW_RESOLVE;
        const int32_t rc = Renew(client, reason);
        if (rc != 0) {
            SetMessage(call, std::string(call->message) + "; the renewal answered " + std::to_string(rc));
            request->rc = rc < 0 ? rc : -QELT_EIO;
            break;
        }
        std::free(call->json);
        call->json = nullptr;
        call->json_length = 0;
        call->read_length = 0;
        std::lock_guard<std::mutex> lock(client->stats_mu);
        ++client->stats.retries;
    }
    if (request->rc != 0) {
        std::lock_guard<std::mutex> lock(client->stats_mu);
        ++client->stats.failed_requests;
    }
}

// The offset and length of a read (GET read with its "off" and "len"); false for any other call,
// and for a read whose numbers are not plain decimal ones (sent as it is).
bool ReadRange(const vxs_call* call, uint64_t* offset, uint64_t* length) {
    if (std::strcmp(call->method, "GET") != 0 || std::strcmp(call->endpoint, "read") != 0 ||
        call->read_buffer == nullptr)
        return false;
    bool have_offset = false, have_length = false;
    for (uint32_t i = 0; i < call->param_count; ++i) {
        const vxs_param& param = call->params[i];
        uint64_t* const to = std::strcmp(param.name, "off") == 0   ? offset
                             : std::strcmp(param.name, "len") == 0 ? length
                                                                   : nullptr;
        if (to == nullptr) continue;
        if (param.value == nullptr || param.value[0] == '\0') return false;
        uint64_t value = 0;
        for (const char* c = param.value; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10) return false;
            value = value * 10 + static_cast<uint64_t>(*c - '0');
        }
        *to = value;
        (to == offset ? have_offset : have_length) = true;
    }
    return have_offset && have_length;
}

// A read goes out in pieces sized to the link (vaultix::ReadPieces), one after the other on the
// client's connection, until the range has come or an answer is short (the end of the file, or a
// server that answered less: the caller decides). The call's time-out holds for the whole read, and
// so does its bound: a read ended at the bound says what all its pieces moved since it began.
void ReadInPieces(Request& request, uint64_t offset, uint64_t length) {
    vaultix_client* const client = request.client;
    vxs_call* const whole = request.call;
    const auto began = std::chrono::steady_clock::now();
    std::vector<vxs_param> params(whole->params, whole->params + whole->param_count);
    std::string offset_text, length_text;
    uint64_t done = 0;
    for (;;) {
        uint32_t piece;
        {
            std::lock_guard<std::mutex> lock(client->stats_mu);
            piece = client->read_pieces.Next(length - done);
        }
        offset_text = std::to_string(offset + done);
        length_text = std::to_string(piece);
        for (vxs_param& param : params) {
            if (std::strcmp(param.name, "off") == 0) param.value = offset_text.c_str();
            if (std::strcmp(param.name, "len") == 0) param.value = length_text.c_str();
        }
        const auto asked = std::chrono::steady_clock::now();
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(asked - began).count();
        if (done > 0 && spent >= request.timeout_ms) {
            request.rc = -QELT_ETIMEDOUT;
            SetMessage(whole, "the read timed out after " + std::to_string(spent) + " ms with " +
                                  std::to_string(done) + " of " + std::to_string(length) + " bytes received");
            return;
        }
        vxs_call part = vxs_make_call(whole->method, whole->endpoint, params.data(), whole->param_count,
                                      nullptr, 0, nullptr, whole->timeout_ms);
        part.read_buffer = static_cast<char*>(whole->read_buffer) + done;
        part.read_capacity =
            whole->read_capacity > done ? std::min<size_t>(piece, whole->read_capacity - done) : 0;
        Request one{client, &part, static_cast<int32_t>(std::max<int64_t>(1, request.timeout_ms - spent)),
                    request.cancel_fd};
        one.bounded = request.bounded;
        one.ends = request.ends;
        one.so_far = ReadSoFar{true, done, began};
        qelt_process_run(client->process, ExecuteOnLoop, &one);
        request.rc = one.rc;
        request.bound_ended = one.bound_ended;
        whole->read_length = done + part.read_length;
        whole->file_size = part.file_size;
        whole->http_status = part.http_status;
        std::free(whole->json);
        whole->json = part.json;
        whole->json_length = part.json_length;
        std::memcpy(whole->message, part.message, sizeof whole->message);
        if (one.rc != 0) return;
        done += part.read_length;
        {
            std::lock_guard<std::mutex> lock(client->stats_mu);
            client->read_pieces.Moved(part.read_length, std::chrono::steady_clock::now() - asked);
        }
        // A short answer, or one without the file's size (unreadable to the caller), ends the read.
        if (part.read_length < piece || part.file_size < 0 || done >= length) return;
    }
}

int32_t CallOp(vaultix_client* client, vxs_call* call) {
    return storage_libs::Guarded(-QELT_EIO, Internal("a request"), [&] { return Call(client, call); });
}

int32_t Call(vaultix_client* client, vxs_call* call) {
    call->read_length = 0;
    call->json = nullptr;
    call->json_length = 0;
    call->http_status = 0;
    call->file_size = -1;
    call->message[0] = '\0';
    // The coroutine's time-out belongs to the caller's thread: take it here.
    int32_t timeout = qelt_co_ctx_take_timeout_();
    if (timeout <= 0) timeout = call->timeout_ms > 0 ? call->timeout_ms : kDefaultTimeoutMs;
    // So does the cancel descriptor: the request is carried to the loop thread.
    Request request{client, call, timeout, qelt_co_ctx_cancel_fd_()};
    // And so does its bound.
    int64_t bound_left = 0;
    if (qelt_co_ctx_bound_left_(&bound_left) != 0) {
        request.bounded = true;
        request.ends = vaultix::BoundEnd(std::chrono::steady_clock::now(),
                                         std::chrono::milliseconds(bound_left), client->stall_seconds);
    }
    uint64_t offset = 0, length = 0;
    if (ReadRange(call, &offset, &length))
        ReadInPieces(request, offset, length);
    else
        qelt_process_run(client->process, ExecuteOnLoop, &request);
    if (request.bound_ended) qelt_co_ctx_note_bound_ended_();
    return request.rc;
}

qelt_process* ProcessOp(vaultix_client* client) { return client->process; }
void GetOp(vaultix_client* client) { client->refs.fetch_add(1); }

// Puts a renewal callback and its storage in place of the present ones; answers the storage it
// replaced, to be destroyed by the caller (outside the lock).
struct Replaced {
    vaultix_destroy_auth_fn destroy;
    void* storage;
};
Replaced ReplaceRenewal(vaultix_client* client, vaultix_renew_auth_fn renew, vaultix_destroy_auth_fn destroy,
                        void* storage, void* renew_ctx) {
    std::lock_guard<std::mutex> lock(client->mu);
    const Replaced old{client->destroy, client->storage};
    client->renew = renew;
    client->destroy = destroy;
    client->storage = storage;
    client->renew_ctx = renew_ctx;
    return old;
}

void Release(void* arg) {
    auto* client = static_cast<vaultix_client*>(arg);
    const Replaced old = ReplaceRenewal(client, nullptr, nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(client->mu);
        client->key.Wipe();
        client->proxy_password.Wipe();
    }
    {
        std::lock_guard<std::mutex> io(client->io_mu);
        if (client->easy_added) curl_multi_remove_handle(client->multi, client->easy);
        client->easy_added = false;
        if (client->easy != nullptr) curl_easy_cleanup(client->easy);
        client->easy = nullptr;
        // Closes the pool's connection.
        if (client->multi != nullptr) curl_multi_cleanup(client->multi);
        client->multi = nullptr;
    }
    if (old.destroy != nullptr) old.destroy(old.storage);
}

void PutOp(vaultix_client* client) {
    if (client->refs.fetch_sub(1) != 1) return;
    qelt_process_run(client->process, Release, client);
    qelt_log_printf(QELT_LOG_DEBUG, "vaultix: client %p released", static_cast<void*>(client));
    delete client;
}

// A call with a JSON answer of {} or an object (read into `json` when given); answers 0 or the
// failure code (-6 for an answer that is no JSON object).
int32_t SimpleCall(vaultix_client* client, const char* method, const char* endpoint, const vxs_param* params,
                   uint32_t count, const void* body = nullptr, size_t body_length = 0,
                   const char* content_type = nullptr, Json::Value* json = nullptr) {
    vxs_call call = vxs_make_call(method, endpoint, params, count, body, body_length, content_type, 0);
    int32_t rc = CallOp(client, &call);
    Json::Value answer;
    if (rc == 0 && !storage_libs::ReadJsonObject(call.json, call.json_length, &answer)) {
        qelt_log_printf(QELT_LOG_ERROR, "vaultix: the answer to %s is no JSON object", endpoint);
        rc = -QELT_EIO;
    }
    if (rc == 0 && json != nullptr) *json = std::move(answer);
    std::free(call.json);
    return rc;
}

// A JSON integer from 0 to 2^64-1, read as an integer (never through a floating-point value).
bool ReadUnsigned(const Json::Value& value, uint64_t* out) {
    if (value.type() == Json::uintValue) {
        *out = value.asUInt64();
        return true;
    }
    if (value.type() == Json::intValue && value.asInt64() >= 0) {
        *out = static_cast<uint64_t>(value.asInt64());
        return true;
    }
    return false;
}

} // namespace

extern "C" {

VAULTIX_API vaultix_client* vaultix_client_alloc(void) {
    try {
        std::call_once(g_curl_once, [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    } catch (...) {
        return nullptr;
    }
    if (!g_curl_ok) return nullptr;
    auto* client = new (std::nothrow) vaultix_client;
    if (client == nullptr) return nullptr;
    client->process = qelt_thread_tls()->process;
    // Read once, here, on the caller's thread.
    const char* v2 = std::getenv("VAULTIX_FORCE_PROTO_V2");
    client->proto = (v2 != nullptr && std::strcmp(v2, "1") == 0) ? 2 : 1;
    if (!vaultix::ParseStallSeconds(std::getenv("VAULTIX_STALL_TIMEOUT"), &client->stall_seconds)) {
        qelt_log_printf(QELT_LOG_WARNING, "vaultix: VAULTIX_STALL_TIMEOUT is not 1 to %d seconds; using %d",
                        vaultix::kMaxStallSeconds, vaultix::kDefaultStallSeconds);
    }
    qelt_log_printf(QELT_LOG_DEBUG, "vaultix: client %p allocated (protocol %d)", static_cast<void*>(client),
                    client->proto);
    return client;
}

VAULTIX_API int32_t vaultix_client_put(vaultix_client* client) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_put"), [&]() -> int32_t {
        if (client != nullptr) PutOp(client);
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_set_host(vaultix_client* client, const char* host_port) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_set_host"), [&]() -> int32_t {
        if (client == nullptr || host_port == nullptr) return -QELT_EINVAL;
        std::string host;
        int port;
        if (!vaultix::ParseHostPort(host_port, &host, &port)) {
            qelt_log_printf(QELT_LOG_ERROR, "vaultix: refused the server address \"%s\"",
                            vaultix::ShownText(host_port, 256, '?').c_str());
            return -QELT_EINVAL;
        }
        std::lock_guard<std::mutex> lock(client->mu);
        client->url_host = host;
        client->port = port;
        qelt_log_printf(QELT_LOG_INFO, "vaultix: server %s:%d", host.c_str(), port);
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_set_host_addresses(vaultix_client* client, const char* host_port,
                                                      const char* addresses, const char* failure) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_set_host_addresses"), [&]() -> int32_t {
        if (client == nullptr || host_port == nullptr) return -QELT_EINVAL;
        std::string host, entry;
        int port;
        if (!vaultix::ParseHostPort(host_port, &host, &port) || vaultix::IsAddress(host)) {
            qelt_log_printf(QELT_LOG_ERROR, "vaultix: refused the addresses of \"%s\": no host name",
                            vaultix::ShownText(host_port, 256, '?').c_str());
            return -QELT_EINVAL;
        }
        if (addresses != nullptr && addresses[0] != '\0') {
            entry = vaultix::ResolveEntry(host, port, addresses);
            if (entry.empty()) {
                qelt_log_printf(QELT_LOG_ERROR, "vaultix: refused the addresses \"%s\" of %s",
                                vaultix::ShownText(addresses, 256, '?').c_str(), host.c_str());
                return -QELT_EINVAL;
            }
        }
        const std::string words =
            entry.empty() && failure != nullptr ? vaultix::ShownText(failure, 256, '?') : std::string();
        std::lock_guard<std::mutex> lock(client->mu);
        client->looked_up_host = host;
        client->looked_up_port = port;
        client->looked_up_entry = entry;
        client->looked_up_failure = words;
        if (entry.empty())
            qelt_log_printf(QELT_LOG_INFO, "vaultix: %s did not resolve%s%s", host.c_str(),
                            words.empty() ? "" : ": ", words.c_str());
        else
            qelt_log_printf(QELT_LOG_INFO, "vaultix: %s:%d is at %s", host.c_str(), port, addresses);
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_set_ident(vaultix_client* client, const char* name, int32_t n1, int32_t n2,
                                             int32_t n3) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_set_ident"), [&]() -> int32_t {
        if (client == nullptr || name == nullptr) return -QELT_EINVAL;
        const std::string ident = vaultix::HeaderSafe(name) + "/" + std::to_string(n1) + "." +
                                  std::to_string(n2) + "." + std::to_string(n3);
        std::lock_guard<std::mutex> lock(client->mu);
        client->ident = ident;
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_set_http_proxy(vaultix_client* client, const char* host_port,
                                                  const vaultix_proxy_auth* auth) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_set_http_proxy"), [&]() -> int32_t {
        if (client == nullptr) return -QELT_EINVAL;
        std::string host;
        int port = 0;
        if (host_port != nullptr && host_port[0] != '\0' &&
            !vaultix::ParseHostPort(host_port, &host, &port)) {
            qelt_log_printf(QELT_LOG_ERROR, "vaultix: refused the proxy address \"%s\"",
                            vaultix::ShownText(host_port, 256, '?').c_str());
            return -QELT_EINVAL;
        }
        const char* user = auth != nullptr && auth->user != nullptr ? auth->user : "";
        const char* password = auth != nullptr && auth->password != nullptr ? auth->password : "";
        std::lock_guard<std::mutex> lock(client->mu);
        client->proxy_host = host;
        client->proxy_port = port;
        client->proxy_user = user;
        client->proxy_password.Assign(password, std::strlen(password));
        if (!host.empty()) {
            qelt_log_printf(QELT_LOG_INFO, "vaultix: proxy %s:%d%s", host.c_str(), port,
                            user[0] != '\0' ? " with credentials" : "");
        }
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_set_renew_auth_fn(vaultix_client* client, vaultix_renew_auth_fn renew,
                                                     vaultix_destroy_auth_fn destroy, void* storage,
                                                     void* process_value) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_set_renew_auth_fn"), [&]() -> int32_t {
        if (client == nullptr || renew == nullptr) return -QELT_EINVAL;
        const Replaced old = ReplaceRenewal(client, renew, destroy, storage, process_value);
        if (old.destroy != nullptr && old.storage != storage) old.destroy(old.storage);
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_load_auth_from_der_blobs(vaultix_client* client, const uint8_t* cert,
                                                            uint32_t cert_length, const uint8_t* key,
                                                            uint32_t key_length, int32_t key_type) {
    return storage_libs::Guarded(
        -QELT_EIO, Internal("vaultix_client_load_auth_from_der_blobs"), [&]() -> int32_t {
            if (client == nullptr || cert == nullptr || key == nullptr || cert_length == 0 ||
                key_length == 0) {
                return -QELT_EINVAL;
            }
            const unsigned char* p = cert;
            X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(cert_length));
            EVP_PKEY* pkey = ParseKey(key, key_length, key_type);
            const bool ok = x509 != nullptr && pkey != nullptr && X509_check_private_key(x509, pkey) == 1;
            X509_free(x509);
            EVP_PKEY_free(pkey);
            ERR_clear_error();
            if (!ok) {
                qelt_log_printf(QELT_LOG_ERROR, "vaultix: the client certificate or its key cannot be used");
                return -QELT_EINVAL;
            }
            std::lock_guard<std::mutex> lock(client->mu);
            client->cert.assign(cert, cert + cert_length);
            client->key.Assign(key, key_length);
            client->key_type = key_type;
            client->have_auth = true;
            ++client->auth_generation;
            qelt_log_printf(QELT_LOG_INFO, "vaultix: client certificate loaded (%u bytes)", cert_length);
            return 0;
        });
}

VAULTIX_API int32_t vaultix_client_set_giving_up_hook_(vaultix_client* client, vaultix_giving_up_hook hook,
                                                       void* arg) {
    if (client == nullptr) return -QELT_EINVAL;
    std::lock_guard<std::mutex> lock(client->mu);
    client->giving_up_hook = hook;
    client->giving_up_arg = arg;
    return 0;
}

VAULTIX_API qelt_process* vaultix_get_proc(vaultix_client* client) {
    return client != nullptr ? client->process : nullptr;
}

VAULTIX_API int32_t vaultix_client_get_stats(vaultix_client* client, void* record, uint32_t size) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_get_stats"), [&]() -> int32_t {
        if (client == nullptr || record == nullptr || size < VAULTIX_CLIENT_STATS_SIZE) return -QELT_EINVAL;
        std::lock_guard<std::mutex> lock(client->stats_mu);
        std::memcpy(record, &client->stats, VAULTIX_CLIENT_STATS_SIZE);
        return 0;
    });
}

VAULTIX_API int32_t vaultix_client_get_unverified_peer(vaultix_client* client, void* record, uint32_t size) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_get_unverified_peer"), [&]() -> int32_t {
        if (client == nullptr || record == nullptr || size < VAULTIX_UNVERIFIED_PEER_SIZE)
            return -QELT_EINVAL;
        std::lock_guard<std::mutex> lock(client->stats_mu);
        if (!client->have_unverified) {
            std::memset(record, 0, VAULTIX_UNVERIFIED_PEER_SIZE);
            return 0;
        }
        std::memcpy(record, &client->unverified, VAULTIX_UNVERIFIED_PEER_SIZE);
        return 1;
    });
}

VAULTIX_API int32_t vaultix_client_get_way_failure(vaultix_client* client, void* record, uint32_t size) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_get_way_failure"), [&]() -> int32_t {
        if (client == nullptr || record == nullptr || size < VAULTIX_WAY_FAILURE_SIZE) return -QELT_EINVAL;
        std::lock_guard<std::mutex> lock(client->stats_mu);
        if (!client->have_way) {
            std::memset(record, 0, VAULTIX_WAY_FAILURE_SIZE);
            return 0;
        }
        std::memcpy(record, &client->way, VAULTIX_WAY_FAILURE_SIZE);
        return 1;
    });
}

VAULTIX_API int32_t vaultix_client_get_tcp_info(vaultix_client* client, void* buffer, uint32_t length) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_get_tcp_info"), [&]() -> int32_t {
        if (client == nullptr || buffer == nullptr) return -QELT_EINVAL;
        std::lock_guard<std::mutex> io(client->io_mu);
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (client->easy == nullptr ||
            curl_easy_getinfo(client->easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
            socket == CURL_SOCKET_BAD) {
            return -QELT_EDISCONNECT;
        }
        tcp_info info{};
        socklen_t info_length = sizeof info;
        if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) return -QELT_EIO;
        const uint32_t n = std::min<uint32_t>(length, info_length);
        std::memcpy(buffer, &info, n);
        return static_cast<int32_t>(n);
    });
}

VAULTIX_API int32_t vaultix_get_space_usage(vaultix_client* client, vaultix_space_usage* usage) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_get_space_usage"), [&]() -> int32_t {
        if (client == nullptr || usage == nullptr) return -QELT_EINVAL;
        Json::Value root;
        const int32_t rc = SimpleCall(client, "GET", "space", nullptr, 0, nullptr, 0, nullptr, &root);
        if (rc != 0) return rc;
        vaultix_space_usage read{};
        if (!ReadUnsigned(root["quota"], &read.quota) || !ReadUnsigned(root["reserved"], &read.reserved) ||
            !ReadUnsigned(root["used"], &read.used)) {
            qelt_log_printf(QELT_LOG_ERROR, "vaultix: unreadable space answer");
            return -QELT_EIO;
        }
        *usage = read;
        return 0;
    });
}

VAULTIX_API void vaultix_client_operation_begin(vaultix_client* client, int32_t op) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_operation_begin"), [&]() -> void {
        if (client == nullptr) return;
        const std::string id = std::to_string(static_cast<uint32_t>(op));
        const vxs_param params[] = {{"op", id.c_str()}};
        const int32_t rc = SimpleCall(client, "POST", "op/begin", params, 1);
        if (rc != 0)
            qelt_log_printf(QELT_LOG_WARNING, "vaultix: operation notification %s failed (%d)", id.c_str(),
                            rc);
    });
}

VAULTIX_API void vaultix_client_operation_succeeded(vaultix_client* client) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_client_operation_succeeded"), [&]() -> void {
        if (client == nullptr) return;
        const int32_t rc = SimpleCall(client, "POST", "op/succeeded", nullptr, 0);
        if (rc != 0) qelt_log_printf(QELT_LOG_WARNING, "vaultix: success notification failed (%d)", rc);
    });
}

VAULTIX_API int32_t vaultix_sysinfo(vaultix_client* client, const char* json) {
    return storage_libs::Guarded(-QELT_EIO, Internal("vaultix_sysinfo"), [&]() -> int32_t {
        if (client == nullptr || json == nullptr) return -QELT_EINVAL;
        return SimpleCall(client, "POST", "sysinfo", nullptr, 0, json, std::strlen(json), "application/json");
    });
}

} // extern "C"
