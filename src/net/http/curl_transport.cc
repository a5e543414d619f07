#include "net/http/curl_transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "core/assert.h"
#include "core/cmdline/secret_mask.h"
#include "core/printable_text.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "logging/logging.h"
#include "net/host_port.h"
#include "net/http/http_errors.h"
#include "net/http/machine_store.h"
#include "net/proxy.h"
#include "net/run_names.h"
#include "platform/deadline.h"

namespace Http::Curl {
namespace {

constexpr const char* kChannel = "curl";
// The options whose pointers a request gives a kept handle (Handle::SetPointer); the handle notes
// each by its index here.
constexpr CURLoption kRequestPointers[] = {CURLOPT_HTTPHEADER, CURLOPT_RESOLVE};
// The longest Content-Type of an answer kept to be named.
constexpr size_t kLongestContentTypeShown = 100;
// libcurl's connect phase, its name's lookup included: the longest a request waits for the run's
// answer for its server's name too.
constexpr long kConnectTimeoutSeconds = 20;

std::atomic<uint64_t> g_requestCounter{0};

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Headers whose values are secrets and never reach the log.
bool IsSecretHeader(std::string_view name) {
    return EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization") ||
           EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Set-Cookie");
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The name of a header line: the text before the first colon without the blanks around it; empty
// for a line without a colon.
std::string_view HeaderName(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    return name;
}

// A folded continuation line of the header before it.
bool IsContinuation(std::string_view line) { return !line.empty() && IsBlank(line.front()); }

// One header line as it may be logged; `redacting` says whether the line before it was a redacted
// header and is updated for the next one.
std::string RedactHeaderLine(std::string_view line, bool& redacting) {
    size_t eol = line.size();
    while (eol > 0 && (line[eol - 1] == '\r' || line[eol - 1] == '\n')) --eol;
    const std::string_view ending = line.substr(eol);
    if (eol == 0) {
        // The blank line that ends a header block.
        redacting = false;
        return std::string(line);
    }
    if (IsContinuation(line)) {
        if (redacting) return " <redacted>" + std::string(ending);
        return std::string(line);
    }
    redacting = IsSecretHeader(HeaderName(line));
    if (!redacting) return std::string(line);
    return std::string(line.substr(0, line.find(':') + 1)) + " <redacted>" + std::string(ending);
}

// The header lines of `text` with the values of secret headers replaced.
std::string RedactHeaders(std::string_view text, bool& redacting) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out += RedactHeaderLine(text.substr(start, end - start), redacting);
        start = end;
    }
    return out;
}

// libcurl's own lines that name a secret or whom it belongs to, without that part: the values of
// the cookies it keeps ("Added cookie name="value" for domain ...") and the user of an
// authentication ("Server auth using Basic with user 'name'").
std::string RedactInfo(std::string_view text) {
    for (const std::string_view prefix : {"Added cookie ", "Replaced cookie "})
        if (text.substr(0, prefix.size()) == prefix) return std::string(prefix) + "<redacted>\n";
    const size_t user = text.find(" with user ");
    if (user != std::string_view::npos && text.find(" auth using ") != std::string_view::npos)
        return std::string(text.substr(0, user)) + "\n";
    return std::string(text);
}

// A line with its controls shown as "?", its tabs (blanks of a header line) kept.
std::string PrintableWithTabs(std::string_view line) {
    std::string out;
    size_t start = 0;
    for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
        out += Common::PrintableText(line.substr(start, tab - start), Common::kWholePeerText) + '\t';
        start = tab + 1;
    }
    return out + Common::PrintableText(line.substr(start), Common::kWholePeerText);
}

// A block of lines (CR LF or LF ends) with each line's controls but tabs shown as "?", the line
// ends kept.
std::string PrintableLines(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool ended = end != std::string_view::npos;
        if (!ended) end = text.size();
        size_t last = end;
        if (ended && last > start && text[last - 1] == '\r') --last;
        out += PrintableWithTabs(text.substr(start, last - start));
        if (ended) out += text.substr(last, end + 1 - last);
        start = ended ? end + 1 : end;
    }
    return out;
}

// The scheme of a URL (empty for none): letters, digits, "+", "-" and "." before a colon, and
// with `needsSlash` a "/" after the colon.
std::string_view SchemeOf(std::string_view url, bool needsSlash) {
    size_t i = 0;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == 0 || i >= url.size() || url[i] != ':') return {};
    if (needsSlash && (i + 1 >= url.size() || url[i + 1] != '/')) return {};
    return url.substr(0, i);
}

// Whether libcurl reaches the URL of a request by https: its scheme, or for a URL without one
// the options' default protocol (libcurl guesses another one without it).
bool ReachesHttps(std::string_view url, const GlobalOptions* options) {
    std::string_view scheme = SchemeOf(url, true);
    if (scheme.empty() && options != nullptr) scheme = options->DefaultProtocol();
    return EqualsNoCase(scheme, "https");
}

// Whether the proxy refused the transfer's tunnel: its status to CONNECT is known and not 2xx.
bool RefusedTunnel(CURL* handle) {
    if (handle == nullptr) return false;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &status);
    return status != 0 && status / 100 != 2;
}

bool IsTrimmed(char c) { return c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Timed begin and end lines of one request on the channel "curl". Every request takes its number,
// whether its lines are kept or not.
class ScopedLog {
public:
    // The address is logged without its user information (a password may be in it), and without
    // controls: its host may be the server's text (the data centre's address, a host of its list).
    // With `lines` false (the channel drops them) nothing is formatted.
    ScopedLog(const char* requestType, const std::string& uri, const int32_t& responseCode, bool lines)
        : m_number(++g_requestCounter), m_lines(lines), m_requestType(requestType),
          m_responseCode(responseCode) {
        if (!m_lines) return;
        m_start = std::chrono::steady_clock::now();
        m_uri = Common::PrintableText(Common::UrlWithoutUserInfo(uri), Common::kWholePeerText);
        Logging::PrintToChannel(LOG_LOCATION, INFORMATION, kChannel, "[%llu] +%s %s",
                                static_cast<unsigned long long>(m_number), m_requestType, m_uri.c_str());
    }
    ~ScopedLog() {
        if (!m_lines || m_responseCode == 0) return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        Logging::PrintToChannel(
            LOG_LOCATION, INFORMATION, kChannel, "[%llu] -%s %s, code: %ld, elapsed time %llums",
            static_cast<unsigned long long>(m_number), m_requestType, m_uri.c_str(),
            static_cast<long>(m_responseCode), static_cast<unsigned long long>(elapsed.count()));
    }
    ScopedLog(const ScopedLog&) = delete;
    ScopedLog& operator=(const ScopedLog&) = delete;

private:
    uint64_t m_number;
    bool m_lines;
    std::chrono::steady_clock::time_point m_start;
    const char* m_requestType;
    std::string m_uri;
    const int32_t& m_responseCode;
};

} // namespace

namespace CurlDetails {

CurlHeaders::~CurlHeaders() { curl_slist_free_all(m_list); }

void CurlHeaders::Append(const std::string& line) {
    curl_slist* next = curl_slist_append(m_list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    m_list = next;
}

// The state of one request.
struct RequestScope {
    explicit RequestScope(TransportResult& returned) : result(returned) {}

    std::unique_ptr<Handle> handle;
    Bytes body;
    CurlHeaders headers;
    // The resolve entries of the request's names (empty for none): without a proxy the server's,
    // as the run's names hold its addresses (libcurl looks the name up itself without them);
    // through a proxy of several addresses the proxy's, in the order of the run's pool of them.
    std::string serverEntry;
    std::string proxyEntry;
    // The server's name is given by the run's names: by serverEntry, or by the entry the share
    // holds (RunNames::EntriesVersion read before it was asked for: namesVersion).
    bool namedByRun = false;
    uint64_t namesVersion = 0;
    // The list that hands libcurl those of them the transport's share may not hold
    // (CURLOPT_RESOLVE), and for each entry (kServerEntry, kProxyEntry) the number of its hand-off
    // among the transport's (0: none), and whether no other was under way when it was made.
    std::unique_ptr<CurlHeaders> resolve;
    uint64_t handOff[kEntryKinds] = {};
    bool soleHandOff[kEntryKinds] = {};
    const std::string& Entry(size_t kind) const { return kind == kProxyEntry ? proxyEntry : serverEntry; }
    std::string uri;
    // The transport's server (the transport outlives the request): its URL text, its own port,
    // and what the address was made of.
    const ServerAddress* server = nullptr;
    const char* requestType = "";
    // The proxy of the request ("HOST:PORT"), empty for none.
    std::string proxy;
    // The request trusts the machine's certificate store.
    bool machineStore = false;
    // The request's result: the object its transport's call returns.
    TransportResult& result;
    Reply reply{result};
    CompletionCallback completion;
    bool timings = false;

    Common::Error MakeError(CURLcode code, const char* text) const {
        long proxyStatus = 0;
        if (handle != nullptr && handle->TransferBegun())
            curl_easy_getinfo(handle->Get(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
        Common::Error detail;
        if (code == CURLE_PEER_FAILED_VERIFICATION)
            detail = UnverifiedPeerError(text, proxyStatus);
        else if (proxyStatus == 407 && !reply.ProxySchemes.empty())
            detail = MakeProxySchemesError(TRACE_LOCATION, proxy, reply.ProxySchemes);
        if (detail.IsSuccess() && PageInPlaceOfTunnel(code, proxyStatus))
            detail = MakeProxyPageError(TRACE_LOCATION, proxy, Common::PrintableText(HostAndPort()),
                                        reply.StatusLine, reply.ContentType);
        // A proxy that forbids the tunnel (its rule about the host or port, its limit of
        // connections) decided so without trying the host: named as the proxy's, not the host's.
        if (detail.IsSuccess() && !proxy.empty() && proxyStatus == Network::kProxyStatusForbidden)
            detail = MakeProxyRefusedTunnelError(TRACE_LOCATION, proxy, Common::PrintableText(HostAndPort()),
                                                 proxyStatus, ProxyAnswerLine(), TunnelTarget::Request);
        if (detail.IsSuccess() && TlsCut(code, proxyStatus, text))
            detail = MakeTlsCutError(TRACE_LOCATION, Common::PrintableText(HostAndPort()),
                                     Network::ProxyStatusOpensTunnel(proxyStatus) ? proxy : std::string());
        return MakeTransferError(TRACE_LOCATION, requestType, uri, server->Host, server->Port,
                                 static_cast<uint32_t>(code), text, static_cast<int32_t>(proxyStatus),
                                 Connected(), detail, &server->Target.Address);
    }

    // Whether the proxy answered CONNECT with a 2xx and a page in place of a tunnel: the TLS
    // handshake in the tunnel failed, so the last header block read was the proxy's answer, and a
    // tunnel's answer carries no Content-Type.
    bool PageInPlaceOfTunnel(CURLcode code, long proxyStatus) const {
        return code == CURLE_SSL_CONNECT_ERROR && handle != nullptr && !proxy.empty() &&
               Network::ProxyStatusOpensTunnel(proxyStatus) && !handle->Peer().Seen &&
               !reply.ContentType.empty();
    }

    // Whether the TLS connection was cut right after the TCP connection was made: the handshake
    // began and failed as the connection was closed or reset (libcurl's text says so), without a
    // word of the server (no hello, no alert, no certificate; bytes that are no TLS fail
    // otherwise).
    bool TlsCut(CURLcode code, long proxyStatus, const char* text) const {
        // A reset shows as a failed read or write of the handshake, a close as its own failure.
        const bool handshakeFailure =
            code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
        if (!handshakeFailure || handle == nullptr || text == nullptr) return false;
        const std::string_view said(text);
        const bool lost = said.find("SSL_ERROR_SYSCALL") != std::string_view::npos ||
                          said.find("reset by peer") != std::string_view::npos ||
                          said.find("unexpected eof") != std::string_view::npos;
        if (!lost) return false;
        const PeerCertificate& peer = handle->Peer();
        // The handshake begins only on a connection made (through a proxy, in a tunnel it opened).
        return peer.HandshakeBegun && !peer.ServerAnswered && !peer.Seen &&
               (proxyStatus == 0 || Network::ProxyStatusOpensTunnel(proxyStatus));
    }

    // What the server's certificate was and why it was refused; success when the handshake showed
    // none. A tunnel the proxy opened (its status a 2xx) names the proxy.
    Common::Error UnverifiedPeerError(const char* curlText, long proxyStatus) const {
        if (handle == nullptr || !handle->Peer().Seen) return {};
        const PeerCertificate& peer = handle->Peer();
        UnverifiedPeer report;
        report.HostPort = Common::PrintableText(HostAndPort());
        if (peer.Failed) {
            report.Result = peer.ResultText;
            report.VerifyResult = peer.Result;
        } else {
            // libcurl's own check (the host name) refused it.
            report.Result = curlText != nullptr ? curlText : "";
        }
        report.Result = Common::PrintableText(report.Result);
        report.Subject = Common::PrintableText(peer.Subject);
        report.Issuer = Common::PrintableText(peer.Issuer);
        if (Network::ProxyStatusOpensTunnel(proxyStatus)) report.Proxy = proxy;
        if (machineStore && peer.Failed) {
            MachineStoreSearch search = SearchMachineCertificateStore();

            if (search.Found.empty()) report.StoreLookedIn = std::move(search.Places);
        }
        return MakeUnverifiedPeerError(TRACE_LOCATION, report);
    }

    // "HOST:PORT" of the transfer's address (the last one after redirects): the request's own
    // port when it sets one and was not redirected (libcurl then connects there whatever the URL
    // says), else the URL's.
    std::string HostAndPort() const {
        char* url = nullptr;
        long redirects = 0;
        curl_easy_getinfo(handle->Get(), CURLINFO_EFFECTIVE_URL, &url);
        curl_easy_getinfo(handle->Get(), CURLINFO_REDIRECT_COUNT, &redirects);
        CURLU* parsed = curl_url();
        std::string out;
        char* name = nullptr;
        char* number = nullptr;
        if (parsed != nullptr && url != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &name, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &number, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            const int32_t own = server->Port;
            const bool ownPort = redirects == 0 && own >= 1 && own <= 65535;
            out = std::string(name) + ":" + (ownPort ? std::to_string(own) : std::string(number));
        }
        curl_free(name);
        curl_free(number);
        curl_url_cleanup(parsed);
        return out;
    }

    // Whether the connection to the host was made: for https its TLS handshake done (through a
    // proxy that is inside the tunnel), else the TCP connection.
    bool Connected() const {
        if (handle == nullptr) return false;
        curl_off_t tls = 0;
        curl_off_t tcp = 0;
        char* scheme = nullptr;
        curl_easy_getinfo(handle->Get(), CURLINFO_APPCONNECT_TIME_T, &tls);
        curl_easy_getinfo(handle->Get(), CURLINFO_CONNECT_TIME_T, &tcp);
        curl_easy_getinfo(handle->Get(), CURLINFO_SCHEME, &scheme);
        const bool https =
            scheme != nullptr && (std::strcmp(scheme, "https") == 0 || std::strcmp(scheme, "HTTPS") == 0);
        return https ? tls > 0 : tcp > 0;
    }

    // The transfer error for libcurl's result, or for a check of the reply that failed.
    Common::Error MakeError(CURLcode code) const {
        if (!reply.RefusedRedirect.empty())
            return MakeError(CURLE_UNSUPPORTED_PROTOCOL, ("Refused to follow the redirect to \"" +
                                                          Common::PrintableAscii(reply.RefusedRedirect) +
                                                          "\": this request goes over https only.")
                                                             .c_str());
        if (reply.BodyTooLarge || code == CURLE_FILESIZE_EXCEEDED)
            return MakeError(CURLE_FILESIZE_EXCEEDED, ("The reply body is larger than the limit of " +
                                                       std::to_string(reply.MaxBodySize) + " bytes.")
                                                          .c_str());
        if (code == CURLE_OK && !reply.HeadersEnded)
            return MakeError(CURLE_PARTIAL_FILE,
                             "The connection closed before the end of the reply's headers.");
        // A transfer that ended well and passed the checks of its reply.
        if (code == CURLE_OK) return {};
        if (code == CURLE_UNSUPPORTED_PROTOCOL && reply.HttpsOnly) {
            // Refused by libcurl itself: name the address it was asked to reach.
            char* url = nullptr;
            curl_easy_getinfo(handle->Get(), CURLINFO_EFFECTIVE_URL, &url);
            return MakeError(code, (std::string(handle->ErrorText()) + " (\"" +
                                    Common::PrintableAscii(url ? url : "") +
                                    "\"): this request goes over https only.")
                                       .c_str());
        }
        if (code == CURLE_BAD_FUNCTION_ARGUMENT &&
            RefusedTunnel(handle != nullptr ? handle->Get() : nullptr)) {
            // libcurl refuses a header line of the proxy's answer that has no ":" or holds a NUL
            // before it hands the line on (it tells neither apart): the proxy's refusal all the
            // same, read as the others.
            return MakeError(CURLE_RECV_ERROR,
                             WithProxyAnswer("The proxy's answer to CONNECT holds a line that is no header "
                                             "(without \":\", or with a NUL byte)")
                                 .c_str());
        }
        return MakeError(code, WithProxyAnswer(handle != nullptr && handle->ErrorText()[0] != '\0'
                                                   ? handle->ErrorText()
                                                   : curl_easy_strerror(code))
                                   .c_str());
    }

    // The text of the failure, and the proxy's answer when the proxy refused the tunnel: that
    // answer is the proxy's own, whatever it says (a redirect to a sign-in page too).
    std::string WithProxyAnswer(std::string text) const {
        if (!RefusedTunnel(handle != nullptr ? handle->Get() : nullptr)) return text;
        const std::string& line = ProxyAnswerLine();
        if (line.empty()) return text;
        return text + Network::ProxyAnswerWords(line, reply.ProxyLocation);
    }

    // The status line of the proxy's answer to CONNECT, where it refused the tunnel. It is known as
    // the proxy's from the next line of its answer on; without one (a header line libcurl refused)
    // the last status line seen is the proxy's.
    const std::string& ProxyAnswerLine() const {
        return reply.ProxyStatusLine.empty() ? reply.StatusLine : reply.ProxyStatusLine;
    }
};

} // namespace CurlDetails

using CurlDetails::RequestScope;

// ---- Factory ------------------------------------------------------------------------------------

TransportFactory::TransportFactory(std::shared_ptr<GlobalOptions> options) : m_options(std::move(options)) {}

std::unique_ptr<Http::Transport> TransportFactory::CreateTransportWithToken(const ServerAddress& server,
                                                                            const Token& token) {
    return std::make_unique<TransportWithSharedCaches>(m_options, server, Credentials{}, token);
}

std::unique_ptr<Http::Transport>
TransportFactory::CreateTransportWithCredentials(const ServerAddress& server,
                                                 const Credentials& credentials) {
    return std::make_unique<TransportWithSharedCaches>(m_options, server, credentials, Token{});
}

// ---- Handle -------------------------------------------------------------------------------------

Handle::Handle() {
    GlobalInit();
    m_handle = curl_easy_init();
    if (m_handle == nullptr)
        throw Common::Error(TRACE_LOCATION, kErrorSetup, "Failed to initialize curl handle");
    SetOwnOptions();
    try {
        SetUp();
    } catch (...) {
        curl_easy_cleanup(m_handle);
        throw;
    }
}

void Handle::SetOwnOptions() {
    curl_easy_setopt(m_handle, CURLOPT_PRIVATE, &m_peer);
    curl_easy_setopt(m_handle, CURLOPT_ERRORBUFFER, m_errorText.data());
    curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, BodyToReply);
    curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_handle, CURLOPT_HEADERFUNCTION, HeaderToReply);
    curl_easy_setopt(m_handle, CURLOPT_HEADERDATA, this);
}

size_t Handle::HeaderToReply(char* data, size_t size, size_t count, void* handle) {
    return HeaderCallback(data, size, count, static_cast<Handle*>(handle)->m_reply);
}

size_t Handle::BodyToReply(char* data, size_t size, size_t count, void* handle) {
    return BodyCallback(data, size, count, static_cast<Handle*>(handle)->m_reply);
}

void Handle::SetUp() {
    // A channel at detail level keeps INFORMATION too: one that keeps neither is asked once.
    m_lines = log_check_level(kChannel, INFORMATION);
    const bool debug = m_lines && log_check_level(kChannel, DEBUG_TRACE);
    if (debug && m_debug) {
        // A header line of the last request folds nothing of this one.
        m_debug->RedactingHeader = false;
    } else if (debug) {
        m_debug = std::make_unique<DebugState>();
        curl_easy_setopt(m_handle, CURLOPT_DEBUGFUNCTION, DebugCallback);
        curl_easy_setopt(m_handle, CURLOPT_DEBUGDATA, m_debug.get());
        curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 1L);
    } else if (m_debug) {
        curl_easy_setopt(m_handle, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(m_handle, CURLOPT_DEBUGFUNCTION, nullptr);
        curl_easy_setopt(m_handle, CURLOPT_DEBUGDATA, nullptr);
        m_debug.reset();
    }
}

void Handle::EndRequest() {
    if (m_method) {
        // The form first, which goes only once libcurl no longer points into it; then the custom
        // method and the body.
        for (const CURLoption option : {CURLOPT_MIMEPOST, CURLOPT_CUSTOMREQUEST, CURLOPT_POSTFIELDS})
            curl_easy_setopt(m_handle, option, nullptr);
        AdoptMime(nullptr);
        curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
        curl_easy_setopt(m_handle, CURLOPT_POSTREDIR, 0L);
        // Last of the method's options: a GET, with NOBODY and upload off.
        curl_easy_setopt(m_handle, CURLOPT_HTTPGET, 1L);
        m_method = false;
    }
    // Every pointer the request handed over.
    for (size_t i = 0; m_pointers != 0; ++i, m_pointers >>= 1)
        if ((m_pointers & 1) != 0) curl_easy_setopt(m_handle, kRequestPointers[i], nullptr);
    m_reply = nullptr;
    m_lines = false;
    m_transferBegun = false;
    // A connection made with the last request keeps its share of the old record; the next
    // request's handshakes write into a record of their own, as on a new handle (one that no
    // connection holds is emptied in place).
    if (m_peer.use_count() == 1)
        *m_peer = PeerCertificate{};
    else
        m_peer = std::make_shared<PeerCertificate>();
}

void Handle::SetPointer(CURLoption option, void* value) {
    const auto* const end = std::end(kRequestPointers);
    const auto* const found = std::find(std::begin(kRequestPointers), end, option);
    SAFE_ASSERT(found != end);
    if (found == end) return;
    curl_easy_setopt(m_handle, option, value);
    m_pointers |= 1u << (found - std::begin(kRequestPointers));
}

void Handle::SetUrl(const std::string& url) {
    if (url == m_url && !m_url.empty()) return;
    m_url.clear();
    // libcurl keeps a copy (and none when it cannot make one: the transfer then fails).
    if (curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str()) == CURLE_OK) m_url = url;
}

void Handle::Reset() {
    EndRequest();
    curl_easy_reset(m_handle);
    m_url.clear();
    m_debug.reset();
    m_setUp = false;
    m_httpsOnly = -1;
    SetOwnOptions();
}

void Handle::AllowSchemes(bool httpsOnly) {
    if (m_httpsOnly == static_cast<int>(httpsOnly)) return;
    const char* protocols = httpsOnly ? "https" : "http,https";
    curl_easy_setopt(m_handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(m_handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    m_httpsOnly = static_cast<int>(httpsOnly);
}

CURLM* Handle::Multi() {
    if (m_multi == nullptr) m_multi = curl_multi_init();
    return m_multi;
}

Handle::~Handle() {
    // The easy handle is in its multi handle only during a transfer.
    curl_multi_cleanup(m_multi);
    curl_easy_cleanup(m_handle);
    curl_mime_free(m_mime);
}

void Handle::AdoptMime(curl_mime* mime) {
    curl_mime_free(m_mime);
    m_mime = mime;
}

// ---- Transport ----------------------------------------------------------------------------------

TransportWithSharedCaches::TransportWithSharedCaches(std::shared_ptr<GlobalOptions> options,
                                                     const ServerAddress& server,
                                                     const Credentials& credentials, const Token& token)
    : m_options(std::move(options)), m_server(server),
      m_serverNamed(m_server.Target.Readable &&
                    Network::AddressFamilyOf(m_server.Target.Address.Host) == AF_UNSPEC),
      m_credentials(credentials), m_token(token) {
    InitShare();
}

TransportWithSharedCaches::~TransportWithSharedCaches() {
    {
        // A kept handle holds the share: freed first.
        Common::LightweightMutexLock guard(m_stateLock);
        m_idleHandles.clear();
    }
    const CURLSHcode code = curl_share_cleanup(m_share);
    if (code != CURLSHE_OK)
        Logging::Print(LOG_LOCATION, ERROR_TRACE, "Failed to release curl cache, error %d",
                       static_cast<int>(code));
}

void TransportWithSharedCaches::InitShare() {
    GlobalInit();
    m_share = curl_share_init();
    if (m_share == nullptr)
        throw Common::Error(TRACE_LOCATION, kErrorSetup, "Failed to initialize curl share");
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
}

void TransportWithSharedCaches::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    if (data == CURL_LOCK_DATA_NONE || data >= CURL_LOCK_DATA_LAST) {
        SafeAssertFailed("data != CURL_LOCK_DATA_NONE && data < CURL_LOCK_DATA_LAST", __FILE__, __LINE__);
        return;
    }
    static_cast<TransportWithSharedCaches*>(user)->m_locks[data].Lock();
}

void TransportWithSharedCaches::UnlockShare(CURL*, curl_lock_data data, void* user) {
    if (data == CURL_LOCK_DATA_NONE || data >= CURL_LOCK_DATA_LAST) {
        SafeAssertFailed("data != CURL_LOCK_DATA_NONE && data < CURL_LOCK_DATA_LAST", __FILE__, __LINE__);
        return;
    }
    static_cast<TransportWithSharedCaches*>(user)->m_locks[data].Unlock();
}

std::unique_ptr<Handle> TransportWithSharedCaches::TakeHandle() {
    std::unique_ptr<Handle> handle;
    {
        Common::LightweightMutexLock guard(m_stateLock);
        if (!m_idleHandles.empty()) {
            handle = std::move(m_idleHandles.back());
            m_idleHandles.pop_back();
        }
    }
    if (handle == nullptr) return std::make_unique<Handle>();
    // Whether the options changed since it was given them is read once, by Execute, which starts it
    // again from libcurl's defaults then.
    handle->SetUp();
    return handle;
}

void TransportWithSharedCaches::SetUpHandle(Handle& handle) {
    CURL* curl = handle.Get();
    curl_easy_setopt(curl, CURLOPT_SHARE, m_share);
    if (m_token.Value.empty() && !m_credentials.User.empty()) {
        // libcurl keeps copies of both.
        const std::string user = Common::UnicodeToUtf8(m_credentials.User);
        const std::string password = Common::UnicodeToUtf8(m_credentials.Password);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    // A port outside 1..65535 (-1: the URL names its own) is left to the URL.
    if (const std::optional<uint16_t> port = SeparatePort(m_server))
        curl_easy_setopt(curl, CURLOPT_PORT, long{*port});
    // Header names keep their spelling only in HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A transfer left on a stop leaves libcurl's resolver thread behind instead of waiting for the
    // system's lookup to return (the thread frees what it holds when it ends).
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    if (m_options) m_options->Apply(curl);
}

void TransportWithSharedCaches::KeepHandle(std::unique_ptr<Handle> handle) noexcept {
    if (handle == nullptr) return;
    try {
        // Its request's options taken back at once: nothing of the request (its headers, body,
        // the buffers its options point into) stays on a handle that waits.
        handle->EndRequest();
        Common::LightweightMutexLock guard(m_stateLock);
        if (m_idleHandles.size() < kMostIdleHandles) m_idleHandles.push_back(std::move(handle));
    } catch (const std::exception&) {
        // Not kept: freed as it goes out of scope.
    }
}

TransportResult TransportWithSharedCaches::Head(const TransportRequest& request) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_easy_setopt(handle->Get(), CURLOPT_NOBODY, 1L);
    return Execute(std::move(handle), "HEAD", request, false);
}

TransportResult TransportWithSharedCaches::Get(const TransportRequest& request) {
    // A handle waits as a GET (Handle::EndRequest).
    return Execute(TakeHandle(), "GET", request, false);
}

TransportResult TransportWithSharedCaches::Post(const TransportRequest& request) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_easy_setopt(handle->Get(), CURLOPT_POST, 1L);
    curl_easy_setopt(handle->Get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return Execute(std::move(handle), "POST", request, true);
}

TransportResult TransportWithSharedCaches::PostMultipart(const TransportRequest& request,
                                                         const MultipartPart& part) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_mime* mime = curl_mime_init(handle->Get());
    if (mime == nullptr) throw std::bad_alloc();
    handle->AdoptMime(mime);
    curl_mimepart* field = curl_mime_addpart(mime);
    if (field == nullptr) throw std::bad_alloc();
    curl_mime_name(field, part.FieldName.empty() ? "filepart" : part.FieldName.c_str());
    if (!part.ContentType.empty()) curl_mime_type(field, part.ContentType.c_str());
    if (!part.FileName.empty()) curl_mime_filename(field, part.FileName.c_str());
    curl_mime_data(field, reinterpret_cast<const char*>(part.Data.data()), part.Data.size());
    curl_easy_setopt(handle->Get(), CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(handle->Get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return Execute(std::move(handle), "POST", request, false);
}

TransportResult TransportWithSharedCaches::Put(const TransportRequest& request) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_easy_setopt(handle->Get(), CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(handle->Get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return Execute(std::move(handle), "PUT", request, true);
}

TransportResult TransportWithSharedCaches::Delete(const TransportRequest& request) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_easy_setopt(handle->Get(), CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(handle->Get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return Execute(std::move(handle), "DELETE", request, !request.Body.empty());
}

TransportResult TransportWithSharedCaches::Patch(const TransportRequest& request) {
    auto handle = TakeHandle();
    handle->MethodSet();
    curl_easy_setopt(handle->Get(), CURLOPT_CUSTOMREQUEST, "PATCH");
    curl_easy_setopt(handle->Get(), CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    return Execute(std::move(handle), "PATCH", request, true);
}

TransportResult TransportWithSharedCaches::Execute(std::unique_ptr<Handle> handle, const char* requestType,
                                                   const TransportRequest& request, bool sendBody) {
    // The result is the object returned (every return names it), filled in place; the request's
    // state lives on this frame for as long as the request runs.
    TransportResult result;
    // A request handed to its completion callback answers an empty result with code 100.
    const auto handedToCompletion = [&result] {
        result = TransportResult{};
        result.ResponseCode = 100;
    };
    RequestScope state(result);
    RequestScope* const scope = &state;
    scope->handle = std::move(handle);
    // However the request ends, its handle goes back to the transport, its request's options
    // taken back before the request's buffers that they point into go.
    struct KeepOnExit {
        TransportWithSharedCaches& transport;
        RequestScope& request;
        ~KeepOnExit() { transport.KeepHandle(std::move(request.handle)); }
    } keep{*this, *scope};
    CURL* curl = scope->handle->Get();
    try {
        const uint64_t generation = m_options ? m_options->Generation() : 0;
        if (!scope->handle->SetUpFor(generation)) {
            // Given the options under another generation (or giving them failed halfway): an option
            // set then and unset since would stay, so the handle starts from libcurl's defaults.
            if (scope->handle->WasSetUp()) {
                scope->handle->Reset();
                scope->handle->SetUp();
            }
            SetUpHandle(*scope->handle);
            scope->handle->MarkSetUp(generation);
        }

        // Requests that carry a secret go over HTTPS only, redirects included.
        bool secret = !m_token.Value.empty() || !m_credentials.User.empty() || request.SecretBody;
        if (!m_token.Value.empty())
            scope->headers.Append("Authorization: " + m_token.Type + " " + m_token.Value);
        for (const auto& [name, value] : request.Headers) {
            if (IsSecretHeader(HeaderName(name + ":"))) secret = true;
            scope->headers.Append(name + ": " + value);
        }
        if (!scope->headers.Empty()) scope->handle->SetPointer(CURLOPT_HTTPHEADER, scope->headers.Get());

        if (sendBody) {
            scope->body = request.Body;
            // Never a null pointer: libcurl would then read the body from standard input.
            static const char kEmpty[] = "";
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                             scope->body.empty() ? kEmpty
                                                 : reinterpret_cast<const char*>(scope->body.data()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(scope->body.size()));
        }

        scope->result.Server = m_server;
        scope->uri = BuildUrl(curl, m_server.Host, request);
        scope->server = &m_server;
        scope->requestType = requestType;
        scope->proxy = m_options ? m_options->ProxyUrl() : std::string();
        scope->machineStore = m_options && m_options->TrustsMachineStore();
        scope->timings = request.Timings;
        scope->reply.HttpsOnly = secret || (m_options && m_options->HttpsOnly());
        scope->reply.MaxBodySize = m_options ? m_options->MaxBodySize() : kDefaultMaxBodySize;
        if (scope->reply.HttpsOnly && !ReachesHttps(scope->uri, m_options.get())) {
            const Common::Error refused = scope->MakeError(
                CURLE_UNSUPPORTED_PROTOCOL, ("Refused to send the request to \"" +
                                             Common::PrintableAscii(Common::UrlWithoutUserInfo(scope->uri)) +
                                             "\": it goes over https only.")
                                                .c_str());
            Logging::PrintError(LOG_LOCATION, ERROR_TRACE, kChannel, refused);
            throw refused;
        }

        scope->handle->SetUrl(scope->uri);
        scope->handle->BeginReply(scope->reply);
        // Options that name no proxy make libcurl use none, whatever the environment says.
        scope->reply.Handle = m_options && scope->proxy.empty() ? nullptr : curl;
        // A declared length past the bound is refused before any of the body is read (a HEAD
        // reply declares the length of a body it does not send: no bound, 0).
        const bool head = std::strcmp(requestType, "HEAD") == 0;
        curl_easy_setopt(
            curl, CURLOPT_MAXFILESIZE_LARGE,
            head ? curl_off_t{0}
                 : static_cast<curl_off_t>(std::min<size_t>(scope->reply.MaxBodySize, INT64_MAX)));
        scope->handle->AllowSchemes(scope->reply.HttpsOnly);

        if (m_options) {
            m_options->LoadTrust();
            // The proxy's name within the request's connect time too: a lookup the resolver holds
            // longer goes on in the background, and the request fails as one whose proxy did not
            // resolve (libcurl would wait for the same lookup).
            const timespec asked = Platform::MonotonicNow();
            bool notInTime = false;
            scope->proxyEntry = m_options->ProxyResolveEntry(
                Common::RunBounds(Platform::Deadline::After(kConnectTimeoutSeconds * 1000)), &notInTime);
            if (notInTime) {
                const Common::Error failed = scope->MakeError(
                    CURLE_COULDNT_RESOLVE_PROXY,
                    ("Could not resolve proxy: " + Common::PrintableAscii(m_options->ProxyHost()) + " (" +
                     Network::NotAnsweredInTime(Platform::MillisecondsSince(asked)) + ")")
                        .c_str());
                Logging::PrintError(LOG_LOCATION, ERROR_TRACE, kChannel, failed);
                throw failed;
            }
        }
        // The server's name as the run looked it up, once for all its users: the host and port
        // the address was made from. Never through a proxy: the proxy resolves the names it is
        // asked for.
        if (scope->proxy.empty() && m_serverNamed && m_options && m_options->Names()) {
            scope->namedByRun = true;
            scope->namesVersion = m_options->Names()->EntriesVersion();
        }
        // The share holds the run's answer already while the names' count stays.
        if (scope->namedByRun && scope->namesVersion != m_serverEntryHeldAt.load(std::memory_order_acquire)) {
            int failure = 0;
            // Within the request's connect time: a lookup the resolver holds longer (the C
            // library's fallback to TCP, to a port a firewall drops) goes on in the background.
            const timespec asked = Platform::MonotonicNow();
            const Platform::WaitBounds lookup =
                Common::RunBounds(Platform::Deadline::After(kConnectTimeoutSeconds * 1000));
            scope->serverEntry =
                m_options->Names()->CurlResolveEntry(m_server.Target.Address, lookup, &failure);
            const bool notInTime = scope->serverEntry.empty() && failure == 0 && !lookup.Stopped() &&
                                   lookup.GetDeadline().Passed();
            // A name the run could not look up fails with the run's answer, at once: libcurl would
            // only wait for the same resolver again. So does one the resolver did not answer in
            // time: libcurl would wait for the same lookup.
            if (failure != 0 || notInTime) {
                const std::string words = notInTime
                                              ? Network::NotAnsweredInTime(Platform::MillisecondsSince(asked))
                                              : ::gai_strerror(failure);
                const Common::Error failed = scope->MakeError(
                    CURLE_COULDNT_RESOLVE_HOST,
                    ("Could not resolve host: " + Common::PrintableAscii(m_server.Target.Address.Host) +
                     " (" + words + ")")
                        .c_str());
                Logging::PrintError(LOG_LOCATION, ERROR_TRACE, kChannel, failed);
                throw failed;
            }
        }
    } catch (const Common::Error& error) {
        if (!request.Completion) throw;
        request.Completion(error, TransportResult{});
        handedToCompletion();
        return result;
    }
    scope->completion = request.Completion;
    if (PerformRequest(*scope)) handedToCompletion();
    return result;
}

bool TransportWithSharedCaches::PerformRequest(RequestScope& scope) {
    CURL* curl = scope.handle->Get();
    scope.result.ResponseCode = 0;

    ScopedLog log(scope.requestType, scope.uri, scope.result.ResponseCode, scope.handle->Lines());
    // The hand-off of the resolve entries ends with the transfer, however it ends.
    struct ReadOnExit {
        TransportWithSharedCaches& transport;
        RequestScope& request;
        ~ReadOnExit() { transport.EntriesRead(request, false); }
    } read{*this, scope};
    HandEntries(scope);
    bool stopped = false;
    const CURLcode code = Perform(*scope.handle, stopped);
    EntriesRead(scope, code == CURLE_OK);

    Common::Error error;
    if (stopped) {
        // The transfer the stop broke off, as the reason of the stop's own error.
        error = Common::StopRequestedError(TRACE_LOCATION);
        error.AddReason(scope.MakeError(CURLE_ABORTED_BY_CALLBACK, "The transfer was stopped."));
    } else {
        error = scope.MakeError(code);
    }
    TransportResult& result = scope.result;
    if (error.IsSuccess() && scope.namedByRun) {
        // The family that carried it goes first in the next entries of the run's names.
        char* address = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address != nullptr)
            m_options->Names()->Connected(address);
    }
    if (error.IsSuccess() && !scope.proxyEntry.empty()) {
        // The proxy address that carried the transfer is the one later connections start from.
        char* address = nullptr;
        long port = 0;
        if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address) == CURLE_OK &&
            curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
            m_options->ProxyAnswered(address, port);
    }
    if (error.IsSuccess()) {
        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            result.ResponseCode = static_cast<int32_t>(status);
        double total = 0;
        result.TotalTime = curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total) == CURLE_OK ? total : 0;
        if (scope.timings) {
            auto get = [curl](CURLINFO info) -> int64_t {
                curl_off_t value = 0;
                return curl_easy_getinfo(curl, info, &value) == CURLE_OK ? static_cast<int64_t>(value) : 0;
            };
            TransportTimings timings;
            timings.NameLookup = get(CURLINFO_NAMELOOKUP_TIME_T);
            timings.Connect = get(CURLINFO_CONNECT_TIME_T);
            timings.TlsConnect = get(CURLINFO_APPCONNECT_TIME_T);
            timings.PreTransfer = get(CURLINFO_PRETRANSFER_TIME_T);
            timings.StartTransfer = get(CURLINFO_STARTTRANSFER_TIME_T);
            timings.Redirect = get(CURLINFO_REDIRECT_TIME_T);
            result.Timings = timings;
        }
    }
    if (scope.completion) {
        scope.completion(error, result);
        return true;
    }
    if (!error.IsSuccess()) {
        Logging::PrintError(LOG_LOCATION, ERROR_TRACE, kChannel, error);
        throw error;
    }
    return false;
}

void TransportWithSharedCaches::HandEntries(RequestScope& scope) {
    if (scope.serverEntry.empty() && scope.proxyEntry.empty()) return;
    bool handed[CurlDetails::kEntryKinds] = {};
    {
        Common::LightweightMutexLock guard(m_stateLock);
        for (size_t kind = 0; kind < CurlDetails::kEntryKinds; ++kind)
            handed[kind] = !scope.Entry(kind).empty() && scope.Entry(kind) != m_heldEntries[kind].Entry;
        // The share holds the server's entry the names gave at the count read before asking.
        if (!scope.serverEntry.empty() && !handed[CurlDetails::kServerEntry])
            m_serverEntryHeldAt.store(scope.namesVersion, std::memory_order_release);
    }
    if (!handed[CurlDetails::kServerEntry] && !handed[CurlDetails::kProxyEntry]) return;
    scope.resolve = std::make_unique<CurlDetails::CurlHeaders>();
    for (size_t kind = 0; kind < CurlDetails::kEntryKinds; ++kind)
        if (handed[kind]) scope.resolve->Append(scope.Entry(kind));
    scope.handle->SetPointer(CURLOPT_RESOLVE, scope.resolve->Get());
    Common::LightweightMutexLock guard(m_stateLock);
    for (size_t kind = 0; kind < CurlDetails::kEntryKinds; ++kind) {
        if (!handed[kind]) continue;
        HeldEntry& held = m_heldEntries[kind];
        // Which entry the share holds is known again only once this one was read alone.
        held.Entry.clear();
        if (kind == CurlDetails::kServerEntry) m_serverEntryHeldAt.store(0, std::memory_order_release);
        scope.handOff[kind] = ++held.HandOffs;
        scope.soleHandOff[kind] = held.Reads++ == 0;
    }
}

void TransportWithSharedCaches::EntriesRead(RequestScope& scope, bool transferred) noexcept {
    for (size_t kind = 0; kind < CurlDetails::kEntryKinds; ++kind) {
        if (scope.handOff[kind] == 0) continue;
        Common::LightweightMutexLock guard(m_stateLock);
        HeldEntry& held = m_heldEntries[kind];
        --held.Reads;
        // libcurl read the entry as the transfer began, and no other hand-off could have come
        // after it: the share holds this one. Otherwise the next request hands its entry again.
        if (transferred && scope.soleHandOff[kind] && scope.handOff[kind] == held.HandOffs) {
            try {
                held.Entry = scope.Entry(kind);
                if (kind == CurlDetails::kServerEntry)
                    m_serverEntryHeldAt.store(scope.namesVersion, std::memory_order_release);
            } catch (const std::exception&) {
                held.Entry.clear();
            }
        }
        scope.handOff[kind] = 0;
    }
}

CURLcode TransportWithSharedCaches::Perform(Handle& easy, bool& stopped) {
    stopped = Common::IsStopRequested();
    if (stopped) return CURLE_ABORTED_BY_CALLBACK;
    CURL* const handle = easy.Get();
    CURLM* const multi = easy.Multi();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    // The stop's descriptor is watched beside libcurl's own sockets (-1 is none, skipped).
    curl_waitfd stop{Common::StopRequestDescriptor(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
    } else {
        for (bool done = false; !done;) {
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi, &running);
            // The transfer's record on the handle is its own from its first step on.
            easy.MarkTransferBegun();
            if (performed != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (running == 0) {
                // Nothing runs and nothing ended: the transfer cannot make progress.
                result = CURLE_FAILED_INIT;
                break;
            }
            if (curl_multi_poll(multi, &stop, stop.fd >= 0 ? 1 : 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (Common::IsStopRequested()) {
                stopped = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        curl_multi_remove_handle(multi, handle);
    }
    return result;
}

// ---- URL and callbacks --------------------------------------------------------------------------

std::string BuildUrl(CURL* handle, const std::string& host, const TransportRequest& request) {
    std::string_view path = request.Path;
    std::string url;
    url.reserve(host.size() + 1 + path.size());
    url = host;
    if (!host.empty() && !path.empty()) {
        const bool hostSlash = host.back() == '/';
        const bool pathSlash = path.front() == '/';
        if (hostSlash && pathSlash)
            path.remove_prefix(1);
        else if (!hostSlash && !pathSlash)
            url += '/';
    }
    url += path;
    if (!request.Query.empty()) {
        url += "?";
        bool first = true;
        for (const auto& [name, value] : request.Query) {
            if (!first) url += "&";
            first = false;
            url += Escape(handle, name) + "=" + Escape(handle, value);
        }
    }
    return url;
}

// The callbacks run inside libcurl's C code, which no exception may cross: running out of memory
// ends the transfer with a write error instead.

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) try {
    const size_t total = size * count;
    auto* reply = static_cast<CurlDetails::Reply*>(user);
    if (reply == nullptr) return total;
    const std::string_view line(data, total);
    if (reply->AtBlockStart && line.rfind("HTTP/", 0) == 0) {
        // The status line of a new header block (a proxy's answer, a redirect, an interim or the
        // final reply).
        reply->AtBlockStart = false;
        reply->HeadersEnded = false;
        reply->Status = 0;
        std::string_view shown = line;
        while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.remove_suffix(1);
        if (reply->Handle != nullptr) reply->StatusLine = Common::PrintableAscii(shown);
        reply->ContentType.clear();
        size_t digit = line.find(' ');
        while (digit < line.size() && line[digit] == ' ') ++digit;
        for (size_t i = digit;
             i < digit + 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
            reply->Status = reply->Status * 10 + (line[i] - '0');
        return total;
    }
    // From the block's second line on libcurl knows a proxy's status to CONNECT: a block of a
    // tunnel the proxy refused is its answer (a tunnel made, or a connection used again, has none
    // or 2xx).
    const bool proxyRefusal = RefusedTunnel(reply->Handle);
    if (proxyRefusal) reply->ProxyStatusLine = reply->StatusLine;
    if (line == "\r\n" || line == "\n") {
        if (!reply->AtBlockStart) reply->HeadersEnded = true;
        reply->AtBlockStart = true;
        return total;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    const std::string name(line.substr(0, colon));
    size_t begin = colon + 1;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    size_t end = line.size();
    while (end > begin &&
           (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r' || line[end - 1] == '\n'))
        --end;
    const std::string_view value = line.substr(begin, end - begin);
    if (reply->Handle != nullptr && EqualsNoCase(HeaderName(line), "Content-Type"))
        reply->ContentType = Common::PrintableAscii(value, kLongestContentTypeShown);
    if (proxyRefusal && EqualsNoCase(HeaderName(line), "Location"))
        reply->ProxyLocation = Common::PrintableAscii(value);
    if (proxyRefusal && EqualsNoCase(HeaderName(line), "Proxy-Authenticate"))
        AddProxyChallengeSchemes(value, reply->ProxySchemes);
    if (!proxyRefusal && reply->HttpsOnly && reply->Status >= 300 && reply->Status <= 399 &&
        EqualsNoCase(HeaderName(line), "Location") && NamesSchemeOtherThanHttps(value, false)) {
        reply->RefusedRedirect = std::string(value);
        return 0;
    }
    std::string& kept = reply->Result->Headers[name];
    kept.append(value);
    if (name == "Set-Cookie") kept += ";";
    return total;
} catch (const std::exception&) {
    return 0;
}

size_t BodyCallback(char* data, size_t size, size_t count, void* user) try {
    const size_t total = size * count;
    auto* reply = static_cast<CurlDetails::Reply*>(user);
    if (reply == nullptr) return total;
    Bytes& body = reply->Result->Body;
    const size_t most = reply->MaxBodySize;
    if (body.size() > most || total > most - body.size()) {
        reply->BodyTooLarge = true;
        Bytes().swap(body); // given back at once
        return 0;
    }
    const size_t needed = body.size() + total;
    if (needed > body.capacity()) {
        // Doubling while that stays within half the bound, then the bound at once: the old buffer
        // and the copy never hold much more than the bound together.
        const size_t doubled = std::max(needed, body.capacity() * 2);
        body.reserve(doubled <= most / 2 ? doubled : most);
    }
    body.insert(body.end(), data, data + total);
    return total;
} catch (const std::exception&) {
    return 0;
}

bool NamesSchemeOtherThanHttps(std::string_view url, bool schemeNeedsSlash) {
    // libcurl skips white space before the address of a redirect.
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
    const std::string_view scheme = SchemeOf(url, schemeNeedsSlash);
    return !scheme.empty() && !EqualsNoCase(scheme, "https");
}

int DebugCallback(CURL*, curl_infotype kind, char* data, size_t size, void* user) try {
    const char* format = nullptr;
    // Bodies may hold passwords, codes and tokens, and TLS records are binary: only the size of
    // those is written.
    const char* sizeFormat = nullptr;
    switch (kind) {
    case CURLINFO_TEXT: format = "== Info: %s"; break;
    case CURLINFO_HEADER_IN: format = "<= Recv header: %s"; break;
    case CURLINFO_HEADER_OUT: format = "=> Send header: %s"; break;
    case CURLINFO_DATA_IN: sizeFormat = "<= Recv data: %lu bytes"; break;
    case CURLINFO_DATA_OUT: sizeFormat = "=> Send data: %lu bytes"; break;
    case CURLINFO_SSL_DATA_IN: sizeFormat = "<= Recv SSL data: %lu bytes"; break;
    case CURLINFO_SSL_DATA_OUT: sizeFormat = "=> Send SSL data: %lu bytes"; break;
    default: return 0;
    }
    if (sizeFormat != nullptr) {
        Logging::PrintToChannel(LOG_LOCATION, DEBUG_TRACE, kChannel, sizeFormat,
                                static_cast<unsigned long>(size));
        return 0;
    }
    std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
    if (kind == CURLINFO_HEADER_IN) {
        // One line per call: a continuation line depends on the line before it.
        bool unknown = false;
        bool& redacting = user != nullptr ? static_cast<DebugState*>(user)->RedactingHeader : unknown;
        text = RedactHeaders(text, redacting);
    } else if (kind == CURLINFO_HEADER_OUT) {
        // A whole header block per call.
        bool redacting = false;
        text = RedactHeaders(text, redacting);
    } else {
        text = RedactInfo(text);
    }
    size_t last = text.size();
    while (last > 0 && IsTrimmed(text[last - 1])) --last;
    if (last > 0) {
        text.resize(last);
    } else {
        bool onlySpace = true;
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') onlySpace = false;
        if (onlySpace) return 0;
    }
    // A line received (a header, or libcurl's words on what a peer sent) is one log line of
    // characters that are no controls: a terminal escape or a line break from a peer never reaches
    // the log as such. The request's own header block keeps its line breaks between its lines,
    // each line without controls (its Host names the server's text when the address came from it).
    text = kind == CURLINFO_HEADER_OUT ? PrintableLines(text)
                                       : Common::PrintableText(text, Common::kWholePeerText);
    Logging::PrintToChannel(LOG_LOCATION, DEBUG_TRACE, kChannel, format, text.c_str());
    return 0;
} catch (const std::exception&) {
    return 0;
}

uint64_t GetRequestCount() { return g_requestCounter.load(); }

} // namespace Http::Curl
