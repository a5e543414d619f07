// The HTTP proxy a run goes through, and what its answer to CONNECT means.
#pragma once

#include <cstdint>
#include <string>

namespace Network {

// The HTTP proxy as the tool fills it. An empty host means no proxy; an empty user name means no
// authorization. The host is kept without brackets, also an IPv6 address ("fd00::13"): whoever
// joins it with the port does it with FormatHostPort (net/host_port.h), which brackets it.
struct ProxySettings {
    std::string Host;
    int32_t Port = 80;
    std::string User;
    std::string Password;
};

// The name of the field that carries a proxy's status for CONNECT in an error, where the proxy
// refused the tunnel (a transfer's, a TCP check's) or asked this machine to sign in.
inline constexpr char kProxyStatusField[] = "proxyStatus";
// The name of the field that carries the proxy's status line beside it (as it may be shown), where
// the TCP checks' own CONNECT was refused.
inline constexpr char kProxyStatusLineField[] = "proxyStatusLine";

// The words a failure's text takes on when the proxy refused the tunnel with an answer of its
// own: ": the proxy answered "STATUS LINE"" and, when it named a page to go to,
// ", Location: "WHERE"" (both as they may be shown). One text for every path that reads the
// proxy's answer (the TCP checks' own CONNECT, libcurl's).
inline std::string ProxyAnswerWords(const std::string& statusLine, const std::string& location) {
    std::string words = ": the proxy answered \"" + statusLine + "\"";
    if (!location.empty()) words += ", Location: \"" + location + "\"";
    return words;
}

// True for a proxy's status to CONNECT that opens the tunnel: any 2xx, as libcurl reads it.
inline bool ProxyStatusOpensTunnel(int64_t status) { return status >= 200 && status <= 299; }

// The status a proxy answers CONNECT with while it lets nothing through before this machine signs
// in to the network (a captive portal): nothing is blocked.
inline constexpr int64_t kProxyStatusSignInRequired = 511;
// The status a proxy answers CONNECT with when it wants this tool to sign in to the proxy itself.
inline constexpr int64_t kProxyStatusAuthenticationRequired = 407;
// The status a proxy answers CONNECT with when a rule of its own refuses the tunnel: the target's
// name, address or port, or a limit of the proxy (squid's limit of connections for each client).
// The proxy decided so without trying the target: a rule of the proxy mends it, not a firewall.
inline constexpr int64_t kProxyStatusForbidden = 403;
// True for a proxy's status to CONNECT that says it could not reach the target (5xx but 511: the
// target refused, did not answer, or did not resolve there), which is advice to unblock the target
// on the way from the proxy; any other status is about the request or the proxy's own rules (its
// form, the proxy's credentials, a rule that forbids the target, a sign-in to the network, a
// redirect), which no firewall setting mends.
inline bool ProxyStatusMeansUnreachable(int64_t status) {
    return status >= 500 && status <= 599 && status != kProxyStatusSignInRequired;
}

} // namespace Network
