#include "net/connection_method.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/printable_text.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "core/trace.h"
#include "formats/base64.h"
#include "net/host_port.h"
#include "net/http/http_errors.h"
#include "net/net_errors.h"
#include "net/proxy_pool.h"
#include "net/run_names.h"
#include "platform/deadline.h"
#include "platform/system_error_text.h"

namespace Network {
namespace {

constexpr uint16_t kTraceModule = 3;

// A proxy's status line longer than this is no answer the handshake reads on.
constexpr std::size_t kLongestProxyStatusLine = 1024;
// How much of a refusing proxy's header block is read for its Location: lines, the length of one,
// and the part of the address kept for the error.
constexpr int kMostProxyHeaderLines = 64;
constexpr std::size_t kLongestProxyHeaderLine = 8192;
constexpr std::size_t kLongestProxyLocation = 512;
// The most bytes of the header block of an answer that opens a tunnel (its lines at their bounds).
constexpr std::size_t kLongestProxyHeaderBlock = kMostProxyHeaderLines * (kLongestProxyHeaderLine + 2);

// Connects one address within the bounds; the connected handle, or invalid (with the system's
// error number of a connect that failed in `failure`, when given).
Platform::SocketHandle ConnectAddress(const SocketAddress& address, const Platform::WaitBounds& bounds,
                                      int* failure = nullptr) {
    if (address.IsEmpty() || bounds.Stopped()) return Platform::kInvalidSocket;
    Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
    if (s == Platform::kInvalidSocket) {
        // No socket to be had ("Too many open files") is named as a failed connect is.
        if (failure != nullptr) *failure = errno;
        return s;
    }
    if (const int result = Platform::ConnectWithin(s, address.Data(), address.Length(), bounds);
        result != 0) {
        if (failure != nullptr) *failure = result;
        Platform::CloseSocket(s);
        return Platform::kInvalidSocket;
    }
    return s;
}

Platform::SocketHandle ConnectHost(const char* host, uint16_t port, const Platform::WaitBounds& bounds) {
    SocketAddressList list;
    if (!ResolveHost(list, host, 0, SOCK_STREAM, 0, port, bounds)) return Platform::kInvalidSocket;
    return ConnectFirstAddress(list, bounds);
}

// Traces that the proxy took longer than the handshake's budget, when it did (not when the stop
// ended the handshake).
void TraceIfTimedOut(const Platform::WaitBounds& bounds) {
    if (!bounds.Stopped() && bounds.GetDeadline().Passed())
        Common::Trace(Common::kTraceError, kTraceModule, 0, "Http proxy communication timed out");
}

// A text made for an error: each byte becomes one character.
Common::Error ConnectError(const Common::TraceLocation& location, const std::string& text) {
    return Common::Error(location, kErrorConnect, text.c_str());
}

// A host text must not be able to add lines or fields to the request.
bool IsSafeHostText(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

class DirectConnection final : public ConnectionEstablishmentMethod {
public:
    Common::Error ConnectTo(const char* host, uint16_t port, const Platform::WaitBounds& bounds,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        const auto s = ConnectHost(host, port, bounds);
        if (s == Platform::kInvalidSocket && bounds.Stopped())
            return Common::StopRequestedError(TRACE_LOCATION);
        if (s == Platform::kInvalidSocket)
            return ConnectError(TRACE_LOCATION, std::string("Failed to make a TCP socket connected to ") +
                                                    (host ? host : ""));
        socket = MakeInterruptibleSocket(s);
        return {};
    }
    Common::Error ConnectTo(const SocketAddress& address, const Platform::WaitBounds& bounds,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        int failure = 0;
        const auto s = ConnectAddress(address, bounds, &failure);
        if (s == Platform::kInvalidSocket && bounds.Stopped())
            return Common::StopRequestedError(TRACE_LOCATION);
        if (s == Platform::kInvalidSocket) return DirectConnectError(TRACE_LOCATION, address, failure);
        socket = MakeInterruptibleSocket(s);
        return {};
    }
};

class ConnectionOverHttpProxy final : public ConnectionEstablishmentMethod {
public:
    ConnectionOverHttpProxy(std::shared_ptr<ProxyAddressPool> proxy, std::string proxyName, std::string user,
                            std::string password)
        : m_proxy(std::move(proxy)), m_proxyName(std::move(proxyName)), m_user(std::move(user)),
          m_password(std::move(password)) {}

    Common::Error ConnectTo(const char* host, uint16_t port, const Platform::WaitBounds& bounds,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        const std::string target = host ? host : "";
        if (!IsSafeHostText(target))
            return ConnectError(TRACE_LOCATION, "Failed to issue http proxy CONNECT to " + target);
        return Handshake(TRACE_LOCATION, target, port, bounds, socket);
    }
    Common::Error ConnectTo(const SocketAddress& address, const Platform::WaitBounds& bounds,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        return Handshake(TRACE_LOCATION, address.ToNumericString(), address.GetPort(), bounds, socket);
    }

private:
    // The bounds hold the whole sequence: proxy connection and handshake. A deadline passed
    // already is a budget used up: nothing is connected.
    Common::Error Handshake(const Common::TraceLocation& location, const std::string& target, uint16_t port,
                            const Platform::WaitBounds& bounds,
                            std::unique_ptr<InterruptibleSocket>& socket) {
        if (bounds.GetDeadline().Passed())
            return ConnectError(location, "Connecting to the proxy has timed out");
        // One deadline: the handshake has what the proxy connection left of it.
        // The address that answered last goes first; the pool keeps the one that accepts now.
        const Platform::SocketHandle s = m_proxy->Connect(bounds);
        if (s == Platform::kInvalidSocket && bounds.Stopped()) return Common::StopRequestedError(location);
        if (s == Platform::kInvalidSocket)
            return ConnectError(location, "Failed to connect to the proxy " + m_proxyName);
        socket = MakeInterruptibleSocket(s);

        ProxyConnectReply reply;
        bool ok = SendProxyConnect(*socket, bounds, target, port, m_user, m_password);
        if (!ok)
            TraceIfTimedOut(bounds);
        else
            ok = ReadProxyConnectReply(*socket, bounds, &reply);
        if (!ok && bounds.Stopped()) return Common::StopRequestedError(location);
        if (ok) return {};
        const std::string text = "Failed to issue http proxy CONNECT to " + target;
        if (reply.Status == 0 || ProxyStatusOpensTunnel(reply.Status)) return ConnectError(location, text);
        // The proxy answered with a status of its own: its line goes into the error's text, and
        // the status into a field, for the advice.
        const std::string withLine = text + ProxyAnswerWords(reply.StatusLine, reply.Location);
        Common::Error error = Common::MakeFieldError(
            location, kErrorConnect, Common::WidenBytes(withLine.data(), withLine.size()).c_str(),
            {Common::ErrorField::Signed(kProxyStatusField, reply.Status),
             Common::ErrorField::String(kProxyStatusLineField, reply.StatusLine.c_str())});
        // A 407 that asks for a sign-in the tool cannot speak is named as libcurl's refusals are.
        if (reply.Status == 407) {
            const Common::Error schemes = Http::MakeProxySchemesError(location, m_proxyName, reply.Schemes);
            if (!schemes.IsSuccess()) error.AddReason(schemes);
        }
        return error;
    }

    std::shared_ptr<ProxyAddressPool> m_proxy;
    std::string m_proxyName; // "host:port", for the error that none of its addresses accepted
    std::string m_user;
    std::string m_password;
};

} // namespace

Common::Error DirectConnectError(const Common::TraceLocation& location, const SocketAddress& address,
                                 int failure) {
    // The system's word on the connect goes with it (a refusal, no route, a time-out, no socket).
    std::string said = failure != 0 ? Platform::GetSystemErrorText(Platform::HResultFromErrno(failure)) : "";
    if (!said.empty() && said.back() == '.') said.pop_back();
    const std::string text = "Failed to make a TCP socket connected to " + address.ToNumericString() +
                             (said.empty() ? std::string() : ": " + said);
    return Common::MakeFieldError(location, kErrorConnect,
                                  Common::WidenBytes(text.data(), text.size()).c_str(),
                                  {Common::ErrorField::Signed(kConnectErrnoField, failure)});
}

Platform::SocketHandle ConnectFirstAddress(const SocketAddressList& list,
                                           const Platform::WaitBounds& bounds) {
    for (const auto& address : list) {
        const auto s = ConnectAddress(address, bounds);
        if (s != Platform::kInvalidSocket || bounds.Stopped()) return s;
    }
    return Platform::kInvalidSocket;
}

ConnectionEstablishmentMethod& DefaultConnectionMethod() {
    static DirectConnection method;
    return method;
}
namespace {
[[maybe_unused]] ConnectionEstablishmentMethod& g_defaultAtStart = DefaultConnectionMethod();
}

std::unique_ptr<ConnectionEstablishmentMethod> MakeDirectConnection() {
    return std::make_unique<DirectConnection>();
}

namespace {
// The proxy of the settings (CheckedProxy refuses a port that is no port); an empty host has no
// address to connect to.
HostPort ProxyOf(const ProxySettings& settings) {
    const std::optional<HostPort> proxy = CheckedProxy(settings);
    if (!proxy)
        throw Common::Error(TRACE_LOCATION, kErrorProxyResolve, "Failed to resolve the proxy address.");
    return *proxy;
}
} // namespace

std::unique_ptr<ConnectionEstablishmentMethod>
MakeOverHttpProxyConnection(const ProxySettings& settings, RunNames& names,
                            const Platform::WaitBounds& bounds) {
    const HostPort proxy = ProxyOf(settings);
    const timespec asked = Platform::MonotonicNow();
    std::shared_ptr<ProxyAddressPool> pool = names.ProxyPool(proxy, bounds);
    if (pool == nullptr) {
        if (Common::IsStopRequested() || bounds.Stopped()) throw Common::StopRequestedError(TRACE_LOCATION);
        // A name that failed fails at once, long before the deadline.
        if (bounds.GetDeadline().Passed()) {
            const std::string text = "Failed to resolve the proxy address " +
                                     Common::PrintableAscii(FormatHostPort(proxy)) + ": " +
                                     NotAnsweredInTime(Platform::MillisecondsSince(asked)) + ".";
            throw Common::Error(TRACE_LOCATION, kErrorProxyResolve,
                                Common::WidenBytes(text.data(), text.size()).c_str());
        }
        throw Common::Error(TRACE_LOCATION, kErrorProxyResolve, "Failed to resolve the proxy address.");
    }
    return std::make_unique<ConnectionOverHttpProxy>(std::move(pool), FormatHostPort(proxy), settings.User,
                                                     settings.Password);
}

std::unique_ptr<ConnectionEstablishmentMethod>
MakeOverHttpProxyConnection(const ProxySettings& settings, const Platform::WaitBounds& bounds) {
    RunNames names; // the proxy's pool outlives it: the method holds it
    return MakeOverHttpProxyConnection(settings, names, bounds);
}

std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(SocketAddressList addresses,
                                                                           const ProxySettings& settings) {
    const HostPort proxy = ProxyOf(settings);
    return std::make_unique<ConnectionOverHttpProxy>(
        std::make_shared<ProxyAddressPool>(proxy.Host, proxy.Port, std::move(addresses)),
        FormatHostPort(proxy), settings.User, settings.Password);
}

std::string EncodeProxyCredentials(const std::string& userColonPassword) {
    return Common::Base64Encode(userColonPassword);
}

bool SendProxyConnect(StreamSocket& socket, const Platform::WaitBounds& bounds, const std::string& host,
                      uint16_t port, const std::string& user, const std::string& password) {
    // HTTP/1.1 wants a Host header in every request; some proxies answer 400 without it.
    const std::string target = FormatHostPort(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.empty())
        request += "Proxy-Authorization: Basic " + EncodeProxyCredentials(user + ":" + password) + "\r\n";
    request += "\r\n";
    return socket.Send(bounds, request.data(), static_cast<uint32_t>(request.size()));
}

namespace {

// One line of the proxy's answer, a byte at a time so that nothing past the answer is taken from
// the tunnel; true when it ended with CR LF within `longest` bytes, the CR counted (the end is not
// kept).
bool ReadAnswerLine(StreamSocket& socket, const Platform::WaitBounds& bounds, std::size_t longest,
                    std::string& line) {
    line.clear();
    char c = 0;
    while (line.size() < longest && socket.Receive(bounds, &c, 1, nullptr, 0, false) == 1) {
        if (c == '\n' && !line.empty() && line.back() == '\r') {
            line.pop_back();
            return true;
        }
        line += c;
    }
    return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a header line of the given name (any case), without the blanks around it; false
// for another header.
bool HeaderValue(const std::string& line, std::string_view name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    std::size_t begin = colon + 1;
    std::size_t end = line.size();
    while (begin < end && IsBlank(line[begin])) ++begin;
    while (end > begin && IsBlank(line[end - 1])) --end;
    value = line.substr(begin, end - begin);
    return true;
}

} // namespace

bool ParseProxyStatusLine(std::string_view line, int& status) {
    // "HTTP/1." and the minor version, then the status after one or more blanks.
    if (line.size() < 8 || line.compare(0, 7, "HTTP/1.") != 0 ||
        !std::isdigit(static_cast<unsigned char>(line[7])))
        return false;
    std::size_t at = 8;
    if (at >= line.size() || line[at] != ' ') return false;
    while (at < line.size() && line[at] == ' ') ++at;
    if (line.size() - at < 3) return false;
    int value = 0;
    for (std::size_t i = at; i < at + 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
        value = value * 10 + (line[i] - '0');
    }
    // The reason phrase is optional, and so is the blank before it.
    at += 3;
    if (at < line.size() && line[at] != ' ') return false;
    status = value;
    return true;
}

bool ReadProxyConnectReply(StreamSocket& socket, const Platform::WaitBounds& bounds,
                           ProxyConnectReply* reply) {
    std::string line;
    const bool complete = ReadAnswerLine(socket, bounds, kLongestProxyStatusLine, line);
    int status = 0;
    if (!complete || !ParseProxyStatusLine(line, status) || !ProxyStatusOpensTunnel(status)) {
        if (!complete) TraceIfTimedOut(bounds);
        Common::Trace(Common::kTraceError, kTraceModule, 0, "Http proxy responed with error");
        // A whole status line names the proxy's answer; anything else is no status at all.
        if (!complete || status == 0 || reply == nullptr) return false;
        reply->Status = status;
        reply->StatusLine = Common::PrintableAscii(line, Common::kWholePeerText);
        // A redirect names where the proxy sends the machine (a captive portal's sign-in page), a
        // 407 the sign-in schemes it asks for: read from its header block, within the handshake's
        // time-out and a bound of lines.
        const bool redirect = status >= 300 && status <= 399;
        if (redirect || status == 407) {
            for (int i = 0; i < kMostProxyHeaderLines; ++i) {
                std::string header;
                if (!ReadAnswerLine(socket, bounds, kLongestProxyHeaderLine, header) || header.empty()) break;
                std::string value;
                if (redirect && HeaderValue(header, "Location", value)) {
                    reply->Location = Common::PrintableAscii(value.substr(0, kLongestProxyLocation),
                                                             Common::kWholePeerText);
                    break;
                }
                if (!redirect && HeaderValue(header, "Proxy-Authenticate", value))
                    Http::AddProxyChallengeSchemes(value, reply->Schemes);
            }
        }
        return false;
    }
    if (reply != nullptr) {
        reply->Status = status;
        reply->StatusLine = Common::PrintableAscii(line, Common::kWholePeerText);
    }
    // The header block ends at the first empty line; the status line's own end opens the window.
    // Bounded as the lines of a refusal are: each read of the proxy's answer takes what is there
    // even once the deadline has passed, so a proxy that never ends its block within the bound
    // fails the handshake however fast it sends.
    char window[4] = {'\r', '\n', 0, 0};
    if (socket.Receive(bounds, window + 2, 2, nullptr, 0, false) == 2) {
        for (std::size_t read = 2;; ++read) {
            if (std::memcmp(window, "\r\n\r\n", 4) == 0) return true;
            if (read == kLongestProxyHeaderBlock) break; // a block of the bound ended there at most
            std::memmove(window, window + 1, 3);
            if (socket.Receive(bounds, window + 3, 1, nullptr, 0, false) != 1) break;
        }
    }
    TraceIfTimedOut(bounds);
    Common::Trace(Common::kTraceError, kTraceModule, 0,
                  "Http proxy closed connection before sending a complete response to CONNECT.");
    return false;
}

} // namespace Network
