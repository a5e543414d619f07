#include "net/connection_method.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/thread/timeout.h"
#include "core/trace.h"
#include "formats/base64.h"
#include "net/net_errors.h"

namespace Network {
namespace {

constexpr uint16_t kTraceModule = 3;

// Connects one address; the connected handle, or invalid.
Platform::SocketHandle ConnectAddress(const SocketAddress& address, uint32_t timeoutMs) {
    if (address.IsEmpty()) return Platform::kInvalidSocket;
    Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
    if (s == Platform::kInvalidSocket) return s;
    if (Platform::ConnectWithTimeout(s, address.Data(), address.Length(), timeoutMs) != 0) {
        Platform::CloseSocket(s);
        return Platform::kInvalidSocket;
    }
    return s;
}

Platform::SocketHandle ConnectHost(const char* host, uint16_t port, uint32_t timeoutMs) {
    SocketAddressList list;
    if (!ResolveHost(list, host, 0, SOCK_STREAM, 0, port)) return Platform::kInvalidSocket;
    return ConnectFirstAddress(list, timeoutMs);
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
    Common::Error ConnectTo(const char* host, uint16_t port, uint32_t timeoutMs,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        const auto s = ConnectHost(host, port, timeoutMs);
        if (s == Platform::kInvalidSocket)
            return ConnectError(TRACE_LOCATION, std::string("Failed to make a TCP socket connected to ") +
                                                    (host ? host : ""));
        socket = MakeInterruptibleSocket(s);
        return {};
    }
    Common::Error ConnectTo(const SocketAddress& address, uint32_t timeoutMs,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        const auto s = ConnectAddress(address, timeoutMs);
        if (s == Platform::kInvalidSocket)
            return ConnectError(TRACE_LOCATION,
                                "Failed to make a TCP socket connected to " + address.ToNumericString());
        socket = MakeInterruptibleSocket(s);
        return {};
    }
};

// Cancels the time-out on every way out, so its callback never touches a socket that is gone.
class ScopedTimeout {
public:
    explicit ScopedTimeout(Common::Timeout timeout) : m_timeout(std::move(timeout)) {}
    ~ScopedTimeout() { Cancel(); }
    ScopedTimeout(const ScopedTimeout&) = delete;
    ScopedTimeout& operator=(const ScopedTimeout&) = delete;
    void Cancel() {
        if (!m_cancelled) Common::CancelTimeout(m_timeout);
        m_cancelled = true;
    }

private:
    Common::Timeout m_timeout;
    bool m_cancelled = false;
};

uint32_t OnProxyTimeout(void* context) {
    Common::Trace(Common::kTraceError, kTraceModule, 0, "Http proxy communication timed out");
    static_cast<StreamSocket*>(context)->Interrupt();
    return 0;
}

class ConnectionOverHttpProxy final : public ConnectionEstablishmentMethod {
public:
    ConnectionOverHttpProxy(SocketAddressList proxy, std::string proxyName, std::string user,
                            std::string password)
        : m_proxy(std::move(proxy)), m_proxyName(std::move(proxyName)), m_user(std::move(user)),
          m_password(std::move(password)) {}

    Common::Error ConnectTo(const char* host, uint16_t port, uint32_t timeoutMs,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        const std::string target = host ? host : "";
        if (!IsSafeHostText(target))
            return ConnectError(TRACE_LOCATION, "Failed to issue http proxy CONNECT to " + target);
        return Handshake(TRACE_LOCATION, target, port, timeoutMs, socket);
    }
    Common::Error ConnectTo(const SocketAddress& address, uint32_t timeoutMs,
                            std::unique_ptr<InterruptibleSocket>& socket) override {
        return Handshake(TRACE_LOCATION, address.ToNumericString(), address.GetPort(), timeoutMs, socket);
    }

private:
    // The proxy's addresses in order, each with what is left of the budget, as a name of several
    // addresses is tried elsewhere: the first that accepts carries the tunnel. With the budget used
    // up, a later address still gets a millisecond (a connection that completes at once counts),
    // never 0, which would wait for the system's own connect time-out. A budget of 0 from the
    // caller keeps its meaning of a blocking connect.
    Common::Error ConnectProxy(const Common::TraceLocation& location,
                               std::chrono::steady_clock::time_point start, uint32_t timeoutMs,
                               std::unique_ptr<InterruptibleSocket>& socket) {
        for (const SocketAddress& address : m_proxy) {
            const int64_t left =
                timeoutMs == 0 ? 0 : std::max<int64_t>(1, static_cast<int64_t>(timeoutMs) - ElapsedMs(start));
            if (DefaultConnectionMethod().ConnectTo(address, static_cast<uint32_t>(left), socket).IsSuccess())
                return {};
        }
        return ConnectError(location, "Failed to connect to the proxy " + m_proxyName);
    }

    static int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    // The time-out is the budget of the whole sequence: proxy connection and handshake.
    Common::Error Handshake(const Common::TraceLocation& location, const std::string& target, uint16_t port,
                            uint32_t timeoutMs, std::unique_ptr<InterruptibleSocket>& socket) {
        const auto start = std::chrono::steady_clock::now();
        Common::Error error = ConnectProxy(location, start, timeoutMs, socket);
        if (!error.IsSuccess()) return error;
        const int64_t spent = ElapsedMs(start);
        if (spent >= static_cast<int64_t>(timeoutMs))
            return ConnectError(location, "Connecting to the proxy has timed out");

        ScopedTimeout timeout(Common::StartTimeout(&OnProxyTimeout, static_cast<StreamSocket*>(socket.get()),
                                                   static_cast<uint32_t>(timeoutMs - spent), false));
        const bool ok =
            SendProxyConnect(*socket, target, port, m_user, m_password) && ReadProxyConnectReply(*socket);
        timeout.Cancel();
        if (!ok) return ConnectError(location, "Failed to issue http proxy CONNECT to " + target);
        return {};
    }

    SocketAddressList m_proxy;
    std::string m_proxyName; // "host:port", for the error that none of its addresses accepted
    std::string m_user;
    std::string m_password;
};

} // namespace

Platform::SocketHandle ConnectFirstAddress(const SocketAddressList& list, uint32_t timeoutMs) {
    for (const auto& address : list) {
        const auto s = ConnectAddress(address, timeoutMs);
        if (s != Platform::kInvalidSocket) return s;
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

std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(const ProxySettings& settings) {
    std::string host = settings.Host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    SocketAddressList list;
    if (!ResolveHost(list, host.c_str(), 0, SOCK_STREAM, 0, static_cast<uint16_t>(settings.Port)))
        throw Common::Error(TRACE_LOCATION, kErrorProxyResolve, "Failed to resolve the proxy address.");
    return MakeOverHttpProxyConnection(std::move(list), settings);
}

std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(SocketAddressList addresses,
                                                                           const ProxySettings& settings) {
    std::string host = settings.Host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::make_unique<ConnectionOverHttpProxy>(
        std::move(addresses), FormatConnectTarget(host, static_cast<uint16_t>(settings.Port)), settings.User,
        settings.Password);
}

std::string EncodeProxyCredentials(const std::string& userColonPassword) {
    return Common::Base64Encode(userColonPassword);
}

std::string FormatConnectTarget(const std::string& host, uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool SendProxyConnect(StreamSocket& socket, const std::string& host, uint16_t port, const std::string& user,
                      const std::string& password) {
    // HTTP/1.1 wants a Host header in every request; some proxies answer 400 without it.
    const std::string target = FormatConnectTarget(host, port);
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.empty())
        request += "Proxy-Authorization: Basic " + EncodeProxyCredentials(user + ":" + password) + "\r\n";
    request += "\r\n";
    return socket.Send(request.data(), static_cast<uint32_t>(request.size()));
}

bool ReadProxyConnectReply(StreamSocket& socket) {
    char status[13];
    if (socket.Receive(status, sizeof status, nullptr, 0, false) != sizeof status ||
        (std::memcmp(status, "HTTP/1.0 200 ", 13) != 0 && std::memcmp(status, "HTTP/1.1 200 ", 13) != 0)) {
        Common::Trace(Common::kTraceError, kTraceModule, 0, "Http proxy responed with error");
        return false;
    }
    char window[4];
    if (socket.Receive(window, sizeof window, nullptr, 0, false) == sizeof window) {
        for (;;) {
            if (std::memcmp(window, "\r\n\r\n", 4) == 0) return true;
            std::memmove(window, window + 1, 3);
            if (socket.Receive(window + 3, 1, nullptr, 0, false) != 1) break;
        }
    }
    Common::Trace(Common::kTraceError, kTraceModule, 0,
                  "Http proxy closed connection before sending a complete response to CONNECT.");
    return false;
}

} // namespace Network
