// The libcurl implementation of the HTTP transport. Each transport keeps one libcurl share object
// (cookies, resolved names, TLS sessions, connections) so that its requests reuse them; transports
// never share them with each other. Each request runs on an easy handle of its own: a new one, or
// one of the transport's that an earlier request ended with. A kept handle keeps the options that
// are the same for every request of its transport (Handle::EndRequest takes back those of the
// request), so a request sets only its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <curl/curl.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/mutex.h"
#include "core/types.h"
#include "net/http/curl_options.h"
#include "net/http/transport.h"

namespace Http::Curl {

class TransportFactory : public Http::TransportFactory, public Common::NonCopyable {
public:
    // `options` may be null: then only the per-request options apply.
    explicit TransportFactory(std::shared_ptr<GlobalOptions> options);

    std::unique_ptr<Http::Transport> CreateTransportWithToken(const ServerAddress& server,
                                                              const Token& token) override;
    std::unique_ptr<Http::Transport> CreateTransportWithCredentials(const ServerAddress& server,
                                                                    const Credentials& credentials) override;

private:
    std::shared_ptr<GlobalOptions> m_options;
};

namespace CurlDetails {

// What the header and body callbacks of one transfer gather into its result, and the checks they
// make on the way; a check that fails ends the transfer (the callback answers 0).
struct Reply {
    explicit Reply(TransportResult& result) : Result(&result) {}

    TransportResult* Result;
    // The most body bytes kept; a body past it is dropped at once (BodyTooLarge).
    size_t MaxBodySize = kDefaultMaxBodySize;
    // A redirect naming another scheme than https is refused (RefusedRedirect).
    bool HttpsOnly = false;

    // The status of the header block being read; 0 before the first status line.
    int32_t Status = 0;
    // Whether the next line may be the status line of a header block (the first line, or the
    // line after a blank line); other lines there are trailers of a chunked body.
    bool AtBlockStart = true;
    // Whether the last header block ended with its blank line.
    bool HeadersEnded = false;
    bool BodyTooLarge = false;
    // The Location of a refused redirect, as the server sent it.
    std::string RefusedRedirect;

    // The transfer's handle, which knows the proxy's status to CONNECT, when the transfer may go
    // through a proxy (null: no proxy's answer is told from the server's, and the two texts below,
    // which only a proxy's answer is named by, are not kept).
    CURL* Handle = nullptr;
    // The status line of the header block being read, as it may be shown.
    std::string StatusLine;
    // The Content-Type of the header block being read, as it may be shown (empty for none).
    std::string ContentType;
    // A proxy's answer to CONNECT that refused the tunnel (any status but 2xx): its status line and
    // the Location it named (empty when none), as they may be shown. Such an answer is the proxy's,
    // not a redirect of the server's.
    std::string ProxyStatusLine;
    std::string ProxyLocation;
    // The sign-in schemes the refusing proxy named in its Proxy-Authenticate headers, as they may
    // be shown, each once (a bounded number).
    std::vector<std::string> ProxySchemes;
};

} // namespace CurlDetails

// State of the debug callback for one handle: incoming header lines arrive one per call, so
// whether the last one was redacted decides for a folded continuation line after it.
struct DebugState {
    bool RedactingHeader = false;
};

// Owner of one easy handle. With the channel "curl" at detail level (1) the handle gets
// DebugCallback and verbose mode. Its CURLOPT_PRIVATE is the slot of Peer(). Its transfers write
// their error text into the handle's own buffer (CURLOPT_ERRORBUFFER), and its header and body
// callbacks hand what they read to the reply of the request under way (HeaderCallback,
// BodyCallback; nothing is kept between requests): pointers into the handle itself, set once,
// which no request gives or takes back. Throws Common::Error 0x2470007 when libcurl makes no
// handle.
class Handle : public Common::NonCopyable {
public:
    Handle();
    ~Handle() override;
    CURL* Get() const { return m_handle; }
    // Takes back, once its request ended, every option the request set on the handle: method
    // (GET again, NOBODY off), custom method, body and its size, multipart form (freed), redirect
    // rules for POST (those only after MethodSet), and each pointer it gave through SetPointer;
    // the request's reply is no longer written. The options its transport gave it for every
    // request stay, and so does the URL (a copy of libcurl's own, which every request sets:
    // SetUrl); an empty peer record.
    void EndRequest();
    // Gives libcurl one of the request's pointers: its header list (CURLOPT_HTTPHEADER) or resolve
    // entries (CURLOPT_RESOLVE); EndRequest takes back those given.
    void SetPointer(CURLoption option, void* value);
    // The reply of the request to come, which its transfer's header and body callbacks fill, and
    // an empty error text.
    void BeginReply(CurlDetails::Reply& reply) {
        m_reply = &reply;
        m_errorText[0] = '\0';
    }
    // The error text libcurl wrote for the last transfer (empty for none).
    const char* ErrorText() const { return m_errorText.data(); }
    // The request's URL (CURLOPT_URL): libcurl is told only when it holds another one.
    void SetUrl(const std::string& url);
    // Says that the request sets a method other than GET, or a body, or a form (before it sets
    // them): EndRequest takes them back.
    void MethodSet() { m_method = true; }
    // Makes the handle as a new one: every option back to libcurl's default (curl_easy_reset; the
    // share's connections, TLS sessions and names are kept), then its own options as Handle()
    // sets them. Its transport's options are given again after it (MarkSetUp).
    void Reset();
    // The handle's own options for the request to come: the debug callback while the channel is
    // at detail level (set or taken away when the level changed since the last request). Reads
    // the channel's level for the request to come (Lines()).
    void SetUp();
    // Whether the channel "curl" keeps the begin and end lines of the request to come (it is at
    // INFORMATION or below), as SetUp() read it: a request formats no line the channel drops.
    bool Lines() const { return m_lines; }
    // The multi handle that runs the handle's transfers, made on first use and kept with it, so
    // that its wake-up sockets are made once (null when libcurl makes none).
    CURLM* Multi();
    // Whether libcurl's record of the handle's last transfer (CURLINFO_HTTP_CONNECTCODE and the
    // like) is the request's own: its transfer began (Perform). Until then it is an earlier
    // request's, which libcurl keeps until the next transfer begins.
    bool TransferBegun() const { return m_transferBegun; }
    void MarkTransferBegun() { m_transferBegun = true; }
    // A multipart form that must live as long as the handle's request (freed by EndRequest).
    void AdoptMime(curl_mime* mime);
    // The server's certificate as the last TLS handshake of this handle saw it (see
    // PeerCertificateSlot); empty before any.
    const PeerCertificate& Peer() const { return *m_peer; }

    // Whether the handle holds its transport's options, given under the options' generation
    // `generation` (GlobalOptions::Generation; 0 without options).
    bool SetUpFor(uint64_t generation) const { return m_setUp && m_generation == generation; }
    // Whether it was given its transport's options at all since it was made or Reset().
    bool WasSetUp() const { return m_setUp; }
    void MarkSetUp(uint64_t generation) {
        m_setUp = true;
        m_generation = generation;
    }
    // Sets the schemes a request may use and follow (CURLOPT_PROTOCOLS_STR and
    // CURLOPT_REDIR_PROTOCOLS_STR): https alone, or http and https; libcurl is told only when the
    // last request allowed others.
    void AllowSchemes(bool httpsOnly);

private:
    // The handle's own options, which curl_easy_reset takes away: the peer record's slot, the
    // error buffer and the callbacks that write into the reply.
    void SetOwnOptions();
    static size_t HeaderToReply(char* data, size_t size, size_t count, void* handle);
    static size_t BodyToReply(char* data, size_t size, size_t count, void* handle);

    CURL* m_handle;
    CURLM* m_multi = nullptr;
    // The reply of the request under way (null between requests: callbacks then keep nothing).
    CurlDetails::Reply* m_reply = nullptr;
    std::array<char, CURL_ERROR_SIZE> m_errorText{};
    curl_mime* m_mime = nullptr;
    std::unique_ptr<DebugState> m_debug;
    bool m_lines = false;
    bool m_setUp = false;
    bool m_method = false;
    bool m_transferBegun = false;
    // The options of kRequestPointers given by the request, one bit each.
    uint32_t m_pointers = 0;
    // The URL libcurl holds (empty for none).
    std::string m_url;
    uint64_t m_generation = 0;
    // The schemes allowed last: -1 none set since the handle was made as new, 0 http and https,
    // 1 https alone.
    int m_httpsOnly = -1;
    PeerCertificateSlot m_peer = std::make_shared<PeerCertificate>();
};

namespace CurlDetails {

// Owner of one libcurl string list: header lines, or resolve entries.
class CurlHeaders : public Common::NonCopyable {
public:
    CurlHeaders() = default;
    ~CurlHeaders() override;
    void Append(const std::string& line);
    curl_slist* Get() const { return m_list; }
    bool Empty() const { return m_list == nullptr; }

private:
    curl_slist* m_list = nullptr;
};

struct RequestScope;

// The names a request may hand libcurl a resolve entry of: the server's and the proxy's.
inline constexpr size_t kServerEntry = 0;
inline constexpr size_t kProxyEntry = 1;
inline constexpr size_t kEntryKinds = 2;

} // namespace CurlDetails

class TransportWithSharedCaches : public Http::Transport, public Common::NonCopyable {
public:
    // Throws Common::Error 0x2470007 when libcurl makes no share object.
    TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options, const ServerAddress& server,
                              const Credentials& credentials, const Token& token);
    ~TransportWithSharedCaches() override;

    TransportResult Head(const TransportRequest& request) override;
    TransportResult Get(const TransportRequest& request) override;
    TransportResult Post(const TransportRequest& request) override;
    TransportResult PostMultipart(const TransportRequest& request, const MultipartPart& part) override;
    TransportResult Put(const TransportRequest& request) override;
    TransportResult Delete(const TransportRequest& request) override;
    TransportResult Patch(const TransportRequest& request) override;

private:
    void InitShare();
    // A handle for a request: one the transport keeps, or a new one, with its own options for
    // the request (Handle::SetUp). A kept one given its transport's options under another
    // generation of the options is made as new (Handle::Reset).
    std::unique_ptr<Handle> TakeHandle();
    // Gives a handle made as new the options that are the same for every request of the
    // transport: its share, credentials, time-outs, HTTP version, port and the
    // options' (GlobalOptions::Apply). Execute calls it for a handle that has not got them.
    void SetUpHandle(Handle& handle);
    // Keeps the handle of a request that ended, its request's options taken back
    // (Handle::EndRequest), for a later request (at most kMostIdleHandles; one that cannot be
    // kept is freed).
    void KeepHandle(std::unique_ptr<Handle> handle) noexcept;
    TransportResult Execute(std::unique_ptr<Handle> handle, const char* requestType,
                            const TransportRequest& request, bool sendBody);
    // Runs the request's transfer and fills its result (the scope's), or throws its error; with a
    // completion callback, hands both to it and answers true (the request's lines are written by
    // then, with the transfer's own code).
    bool PerformRequest(CurlDetails::RequestScope& scope);

    // Runs the transfer of `handle` on the calling thread through its multi handle (Handle::Multi).
    // A stop asked for (core/thread/stop_request.h), before or during the transfer, ends it at
    // once with `stopped` set.
    CURLcode Perform(Handle& handle, bool& stopped);
    // Hands the request's resolve entries to its handle (CURLOPT_RESOLVE), each unless the share
    // holds it.
    void HandEntries(CurlDetails::RequestScope& scope);
    // Ends the hand-offs of the request's entries, once its transfer ended (`transferred`: it went
    // well, so libcurl read them); the second call does nothing.
    void EntriesRead(CurlDetails::RequestScope& scope, bool transferred) noexcept;

    // libcurl takes a lock in one call and leaves it in another: the analysis cannot pair them.
    static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access,
                          void* user) NO_THREAD_SAFETY_ANALYSIS;
    static void UnlockShare(CURL* handle, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS;

    std::shared_ptr<GlobalOptions> m_options;
    ServerAddress m_server;
    // Whether the server's host is a name (its target readable and no address), whose resolve
    // entry the run's names may give: read once, for every request.
    bool m_serverNamed = false;
    Credentials m_credentials;
    Token m_token;
    CURLSH* m_share = nullptr;
    // One lock per libcurl lock-data kind (indexed by kind); kinds 0 and CURL_LOCK_DATA_LAST or
    // above are reported and ignored. libcurl takes several for each request and holds each for a
    // few reads of its caches, leaving it on the thread that took it: the lightweight lock, which
    // costs an atomic operation each way when no other thread waits.
    Common::LightweightMutex m_locks[CURL_LOCK_DATA_LAST];
    // Guards the handles that wait and the entries the share holds; held as briefly.
    Common::LightweightMutex m_stateLock;
    // Easy handles not in use by a request.
    static constexpr size_t kMostIdleHandles = 4;
    std::vector<std::unique_ptr<Handle>> m_idleHandles GUARDED_BY(m_stateLock);
    // For the server's name (kServerEntry) and the proxy's (kProxyEntry): the resolve entry that
    // the share's name cache holds (empty for none). libcurl keeps an entry it read for as long as
    // the share lives (replaced only by another one for the same name and port), so a request
    // hands it the entry only when it is another one. The hand-offs made so far, and those whose
    // transfer is under way: an entry is known to be held only when its hand-off was the only one
    // under way.
    struct HeldEntry {
        std::string Entry;
        uint64_t HandOffs = 0;
        int Reads = 0;
    };
    HeldEntry m_heldEntries[CurlDetails::kEntryKinds] GUARDED_BY(m_stateLock);
    // The run's names' count (RunNames::EntriesVersion) read before the server's entry was asked
    // for, once the share was known to hold that entry (0: not known): while their count stays,
    // the entry is still their answer, and a request asks for it no more than it hands it.
    std::atomic<uint64_t> m_serverEntryHeldAt{0};
};

// The request's URL: host and path joined by exactly one "/", then "?" and the escaped query
// entries "name=value" joined by "&" when the query map is not empty. Throws Common::Error
// 0x2470008 when escaping fails.
std::string BuildUrl(CURL* handle, const std::string& host, const TransportRequest& request);

// libcurl's header callback (`user` is a CurlDetails::Reply): adds one response header line to
// the result and follows the header blocks (status line, blank line). On an https-only transfer it
// ends the transfer at a "Location" of a server's 3xx reply that names another scheme than https;
// a proxy's answer to CONNECT that refused the tunnel (known by the reply's handle) is kept in the
// reply instead, for the transfer's error.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
// libcurl's write callback (`user` is a CurlDetails::Reply): appends body bytes to the result, or
// ends the transfer and drops the body when it would grow past the bound.
size_t BodyCallback(char* data, size_t size, size_t count, void* user);

// Whether `url` names a scheme other than https ("HTTPS" in any case is https). A URL without a
// scheme (a path, "//host/...") names none; `schemeNeedsSlash` asks for "scheme:/" as libcurl does
// for the URL of a request, where "host:port" has no scheme.
bool NamesSchemeOtherThanHttps(std::string_view url, bool schemeNeedsSlash);

// libcurl's debug callback (`user` is a DebugState or null): writes the wire traffic to the
// channel "curl" at detail level. The values of the Authorization, Proxy-Authorization, Cookie and
// Set-Cookie headers (names in any case, blanks allowed before the colon, folded continuation
// lines included) are replaced by "<redacted>", cookie values and user names in libcurl's own
// lines are left out, and request and response bodies are written as their size only.
int DebugCallback(CURL* handle, curl_infotype kind, char* data, size_t size, void* user);

// The number of requests made by this process so far (the last request's number).
uint64_t GetRequestCount();

} // namespace Http::Curl
