// TCP connection methods: connect directly, or through an HTTP proxy with CONNECT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/interruptible_socket.h"
#include "net/proxy.h"
#include "net/socket_address.h"
#include "net/staggered_connect.h"

namespace Network {

class RunNames;

class ConnectionEstablishmentMethod {
public:
    // On success `socket` holds a new connected socket (one held before is deleted) and the
    // answer is empty; on failure the answer carries a non-zero code. Every wait of it (the host's
    // lookup, the connect and, through a proxy, the handshake) keeps within `bounds`; once their
    // stop is signalled the answer is Common::kErrorStopRequested, at once, also from a wait under
    // way.
    virtual Common::Error ConnectTo(const char* host, uint16_t port, const Platform::WaitBounds& bounds,
                                    std::unique_ptr<InterruptibleSocket>& socket) = 0;
    virtual Common::Error ConnectTo(const SocketAddress& address, const Platform::WaitBounds& bounds,
                                    std::unique_ptr<InterruptibleSocket>& socket) = 0;
    virtual ~ConnectionEstablishmentMethod() = default;
};

std::unique_ptr<ConnectionEstablishmentMethod> MakeDirectConnection();
// Takes the pool of the proxy's addresses that the run's names keep (net/run_names.h: looked up
// once a run, brackets around an IPv6 literal accepted): each connection tries them as
// ConnectStaggered does, the one that answered last first, within the connection's one deadline
// (one passed already connects nothing), and the first that accepts carries the tunnel and is
// tried first from then on; when none does, the error names the proxy ("Failed to connect to the
// proxy host:port"). A proxy that answers CONNECT with a status other than a 2xx (which opens the
// tunnel, as for libcurl) gives an error whose text ends with its status line (and, for a 3xx
// answer, the Location it names) and whose field "proxyStatus" holds the status. Throws
// Common::Error 0x30067 when the proxy host does not resolve, or its name was not answered
// within `bounds` (the error names the proxy and the wait; the lookup goes on in the background),
// Common::kErrorStopRequested when a stop ended the lookup, and what Network::CheckedProxy throws
// for a port that is no port.
std::unique_ptr<ConnectionEstablishmentMethod>
MakeOverHttpProxyConnection(const ProxySettings& settings, RunNames& names,
                            const Platform::WaitBounds& bounds);
// The same with names of its own (the proxy's name looked up for this method alone).
std::unique_ptr<ConnectionEstablishmentMethod>
MakeOverHttpProxyConnection(const ProxySettings& settings, const Platform::WaitBounds& bounds);
// The same with the proxy's addresses resolved already, in a pool of this method's own (the
// run's is left alone); the host and port of the settings name the proxy in the error.
std::unique_ptr<ConnectionEstablishmentMethod> MakeOverHttpProxyConnection(SocketAddressList addresses,
                                                                           const ProxySettings& settings);

// Connects the addresses one after another in list order within `bounds`, and answers the first
// connected handle (invalid when none connected, or at once once their stop is signalled). The
// host form of the direct method resolves the host and calls this with its bounds.
Platform::SocketHandle ConnectFirstAddress(const SocketAddressList& list, const Platform::WaitBounds& bounds);

// The error of a direct connect to `address` that failed with the system's error number `failure`
// (0: no word from the system): "Failed to make a TCP socket connected to ADDRESS: WORDS", with
// the number in the field kConnectErrnoField.
Common::Error DirectConnectError(const Common::TraceLocation& location, const SocketAddress& address,
                                 int failure);

// The process-wide direct method.
ConnectionEstablishmentMethod& DefaultConnectionMethod();

// The CONNECT handshake, exposed for the proxy method and its tests. The target is named as
// FormatHostPort (net/host_port.h) names it. Its sends and receives wait within `bounds`.
std::string EncodeProxyCredentials(const std::string& userColonPassword);
bool SendProxyConnect(StreamSocket& socket, const Platform::WaitBounds& bounds, const std::string& host,
                      uint16_t port, const std::string& user, const std::string& password);
// Reads a proxy's status line (without its CR LF) as libcurl reads a proxy's answer to CONNECT:
// "HTTP/1.", the minor version digit, one or more blanks and the three-digit status, then the end
// of the line or a blank and the reason phrase, which may be empty or missing ("HTTP/1.1 407",
// "HTTP/1.1 200 ", "HTTP/1.0 200 Connection established"). False for any other line.
bool ParseProxyStatusLine(std::string_view line, int& status);
// The proxy's answer to CONNECT: its status (0 when no whole status line arrived) and that line
// without its end; for a 3xx answer the value of its "Location" header (empty when it sent none),
// at most 512 bytes of it; for a 407 the sign-in schemes its Proxy-Authenticate headers name
// (Http::AddProxyChallengeSchemes). Each byte outside printable ASCII is shown as '?'.
struct ProxyConnectReply {
    int Status = 0;
    std::string StatusLine;
    std::string Location;
    std::vector<std::string> Schemes;
};
// True when the proxy answered a 2xx (ProxyStatusOpensTunnel) and ended its header block; `reply`,
// when given, is filled.
bool ReadProxyConnectReply(StreamSocket& socket, const Platform::WaitBounds& bounds,
                           ProxyConnectReply* reply = nullptr);

} // namespace Network
