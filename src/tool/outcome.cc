#include "tool/outcome.h"

#include <cstdio>
#include <unistd.h>

#include "core/address_text.h"
#include "core/catalogue.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/host_port.h"
#include "net/http/http_errors.h"
#include "net/http/server_address.h"
#include "tool/credential_prompt.h"
#include "tool/options.h"
#include "tool/proxy_option.h"
#include "tool/tool_errors.h"
#include "tool/troubleshoot.h"

namespace Tool {

namespace {

// A proxy that answered a request's CONNECT with a 5xx status could not reach the host: for the
// advice that is the host not reached through the proxy, whatever failure the transport named for
// the refused tunnel. A 407 (credentials) is not, nor a 403: the proxy forbade the tunnel by a rule
// or a limit of its own without trying the host, which the transport names as the proxy's refusal
// and no firewall setting mends.
bool ProxyCouldNotReachHost(const Common::Error& error, const Network::ProxySettings& proxy) {
    if (proxy.Host.empty()) return false;
    return Network::ProxyStatusMeansUnreachable(
        static_cast<int64_t>(error.GetNumber(Network::kProxyStatusField)));
}

// A time-out before the connection to the host was made (directly, or the tunnel through the
// proxy): a host whose packets are dropped, which is as unreachable as one that refuses. A
// time-out once connected stays a failure of the transfer.
bool TimedOutConnecting(Http::TransportFailure failure, const Common::Error& error) {
    return failure == Http::TransportFailure::TimedOut && error.GetNumber(Http::kConnectTimedOutField) != 0;
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

void AddTransportAdvice(const Common::Error& error, const Network::ProxySettings& proxy, Outcome& outcome) {
    if (error.GetReason().IsSuccess()) {
        outcome.ExitCode = kExitUnreachable;
        return;
    }
    Http::TransportFailure failure = Http::TransportFailureOf(error);
    if (ProxyCouldNotReachHost(error, proxy) || TimedOutConnecting(failure, error))
        failure = Http::TransportFailure::ConnectFailed;
    // The boxes name the host and port the server's address was made from, as the failure carries
    // them (a failure without them: its address as it stands).
    Network::HostPort server{Text(error.GetString(Http::kTargetHostField)), 0};
    if (server.Host.empty()) server.Host = Text(error.GetString("host"));
    Network::PortOfNumber(error.GetNumber(Http::kTargetPortField), server.Port);
    const std::string host = Network::ShownHost(server.Host);
    const std::string hostPort = Network::ShownHostPort(server.Host, server.Port);
    const std::string proxyHostPort = Network::ShownProxy(proxy);
    switch (failure) {
    case Http::TransportFailure::ProxyNotResolved:
        outcome.Boxes.push_back(Common::FormatString("Can't connect to proxy server {0}. Please check "
                                                     "that proxy server is not blocked by firewall and "
                                                     "name of proxy server is resolved",
                                                     {proxyHostPort}));
        outcome.ExitCode = kExitUnreachable;
        break;
    case Http::TransportFailure::HostNotResolved:
        outcome.Boxes.push_back(
            Common::FormatString("Can't resolve host {0}. Please check DNS settings", {host}));
        outcome.ExitCode = kExitUnreachable;
        break;
    case Http::TransportFailure::ConnectFailed:
        if (!proxy.Host.empty())
            outcome.Boxes.push_back(Common::FormatString("Can't connect to {0} using proxy {1}. "
                                                         "Please unblock {0} and {1} in firewall",
                                                         {hostPort, proxyHostPort}));
        else
            outcome.Boxes.push_back(
                Common::FormatString("Can't connect to {0}. Please unblock {0} in firewall", {hostPort}));
        outcome.ExitCode = kExitUnreachable;
        break;
    case Http::TransportFailure::TimedOut:
    case Http::TransportFailure::Other: outcome.ExitCode = kExitFailure; break;
    }
}

bool ChainHolds(const Common::Error& error, uint32_t code) {
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason())
        if (record.GetCode() == code) return true;
    return false;
}

std::string AsciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The rank of an environment variable that names a proxy, those for HTTPS in the order libcurl
// reads them, then those for HTTP (a network that needs a proxy for one mostly needs it for both);
// -1 for any other name.
int ProxyVariableRank(const std::string& name) {
    const std::string lower = AsciiLower(name);
    if (lower == "https_proxy") return name == "https_proxy" ? 0 : name == "HTTPS_PROXY" ? 1 : 2;
    if (lower == "all_proxy") return name == "all_proxy" ? 3 : name == "ALL_PROXY" ? 4 : 5;
    if (lower == "http_proxy") return name == "http_proxy" ? 6 : name == "HTTP_PROXY" ? 7 : 8;
    return -1;
}

// The proxy address without its user information (whatever it holds: it ends at the last "@" of
// the address).
std::string WithoutUserInfo(const std::string& address, bool& hadUserInfo) {
    const Common::AuthorityText parts =
        Common::ReadAuthority(address, Common::AuthorityStart(address), Common::UserInfoRule::AnyCharacter);
    hadUserInfo = parts.HasUserInfo();
    if (!hadUserInfo) return address;
    return address.substr(0, parts.Start) + address.substr(parts.UserInfoEnd + 1);
}

std::vector<std::string> ProcessEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

} // namespace

std::string EnvironmentProxyText(const std::vector<std::string>& environment) {
    int best = -1;
    std::string name, value;
    for (const std::string& entry : environment) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        const std::string key = entry.substr(0, equals);
        const int rank = ProxyVariableRank(key);
        const std::string trimmed = Common::Trim(entry.substr(equals + 1));
        if (rank < 0 || trimmed.empty() || (best >= 0 && rank >= best)) continue;
        best = rank;
        name = key;
        value = trimmed;
    }
    if (best < 0) return std::string();
    bool hadUserInfo = false;
    const std::string shown = Common::PrintableText(WithoutUserInfo(value, hadUserInfo));
    std::string text = "Note: the environment variable " + Common::PrintableText(name) + " names the proxy " +
                       shown + ", which this tool does not use: it uses only the proxy given with -x.";
    // -x is suggested only for a text -x takes.
    std::string host, user, password;
    uint16_t port = 80;
    const ProxyTextFault fault = ParseProxyUrl(value, host, port, user, password);
    WipeSecret(password);
    if (fault == ProxyTextFault::Scheme)
        return text + " The tool speaks to HTTP proxies only (http or https), not socks4, socks5 or ftp.";
    if (fault != ProxyTextFault::None) return text;
    text += " If this network needs that proxy, give it with -x=" + shown;
    if (hadUserInfo) text += " (its user and password too: -x=[protocol://]user:password@proxyhost[:port])";
    return text + ".";
}

Outcome ChooseOutcome(const Common::Error& error, const Network::ProxySettings& proxy) {
    Outcome outcome;
    outcome.Boxes.push_back(
        std::string(
            "To get more information about connection verification tool and it errors please visit ") +
        kKnowledgeBaseAddress);
    switch (error.GetCode()) {
    case kServersUnreachable:
        outcome.Boxes.push_back("Can't connect to some servers, see above error messages for details.");
        outcome.ExitCode = kExitUnreachable;
        break;
    case kTransportFailed: AddTransportAdvice(error, proxy, outcome); break;
    case kHostListFailed: {
        const uint32_t reason = error.GetReason().GetCode();
        if (reason == kLoginFailed) {
            outcome.Boxes.push_back("The provided credentials are invalid. Please check input values");
            outcome.ExitCode = kExitUnreachable;
        } else if (reason == kCannotConnectToHost) {
            outcome.Boxes.push_back("Can't connect to the host");
            outcome.ExitCode = kExitUnreachable;
        } else {
            outcome.ExitCode = reason == 0 ? kExitUnreachable : kExitFailure;
        }
        break;
    }
    case kPromptCancelled:
        outcome.Boxes.push_back(
            "You press cancel in the password dialog. Please enter password and press OK next time.");
        outcome.ExitCode = kExitOk;
        break;
    case kNoCertificate:
        outcome.Boxes.push_back("No speetest done because agent is not installed and 2FA is enabled. Please "
                                "install agent on this "
                                "machine or provide path to certificate with -c argument");
        outcome.ExitCode = kExitNoCertificate;
        break;
    default: outcome.ExitCode = kExitFailure; break;
    }
    return outcome;
}

Common::Error NameProxyAnswer(const Common::Error& error, const Network::ProxySettings& proxy) {
    if (proxy.Host.empty()) return error;
    bool signIn = false;
    for (Common::Error record = error; !record.IsSuccess() && !signIn; record = record.GetReason())
        signIn = static_cast<int64_t>(record.GetNumber(Network::kProxyStatusField)) ==
                 Network::kProxyStatusSignInRequired;
    if (!signIn) return error;
    const Common::WString proxyName = Common::Utf8ToUnicode(Network::ShownProxy(proxy));
    Common::Error named = Common::MakeCauseError(
        TRACE_LOCATION, kProxySignInRequired,
        Common::FormatString(Common::WString(Common::GetMessageText(Msg::ToolProxySignInRequired)),
                             {proxyName}));
    named.AddReason(error);
    return named;
}

int ReportRunFailure(const Common::Error& error, const Network::ProxySettings& proxy) {
    Logging::PrintError(LOG_LOCATION, 4, nullptr, NameProxyAnswer(error, proxy));
    const Outcome outcome = ChooseOutcome(error, proxy);
    for (const std::string& box : outcome.Boxes) PrintTroubleShoot(box);
    const bool notReached = outcome.ExitCode == kExitUnreachable || ChainHolds(error, kTransportFailed) ||
                            ChainHolds(error, kStorageStopped) || ChainHolds(error, kStorageTooSlow);
    if (proxy.Host.empty() && notReached) {
        const std::string text = EnvironmentProxyText(ProcessEnvironment());
        if (!text.empty()) Logging::Print(LOG_LOCATION, 3, "%s", text.c_str());
    }
    return outcome.ExitCode;
}

std::string ErrorReasonText(const Common::Error& error) {
    std::string text;
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason()) {
        std::string part = Common::UnicodeToUtf8(record.GetText());
        while (!part.empty() && (part.back() == '\n' || part.back() == '\r' || part.back() == ' '))
            part.pop_back();
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    if (text.empty()) {
        char code[32];
        std::snprintf(code, sizeof code, "error 0x%x", static_cast<unsigned>(error.GetCode()));
        text = code;
    }
    return text;
}

} // namespace Tool
