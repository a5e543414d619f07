// The outcome table: the advice box and the exit code of each head error, with and without a proxy.
#include "tool/outcome.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "tool/interrupt.h"
#include "tool/options.h"
#include "tool/run.h"

namespace {

const char kKnowledgeBase[] =
    "To get more information about connection verification tool and it errors please visit "
    "https://kb.kestrin.example/connection-verification-tool";

Common::Error Plain(uint32_t code) { return Common::Error(TRACE_LOCATION, code); }

Common::Error WithReason(uint32_t code, uint32_t reason) {
    Common::Error error = Plain(code);
    if (reason != 0) error.AddReason(Plain(reason));
    return error;
}

Common::Error Transport(uint32_t curlResult) {
    Common::Error error = Common::MakeFieldError(
        TRACE_LOCATION, 0x2470001, static_cast<const Common::WChar*>(nullptr),
        {Common::ErrorField::String("host", "https://api.kestrin.example"),
         Common::ErrorField::String("targetHost", "api.kestrin.example"),
         Common::ErrorField::Unsigned("targetPort", 443), Common::ErrorField::Unsigned("port", 443)});
    if (curlResult != 0) error.AddReason(Plain(0x2260000 | curlResult));
    return error;
}

// A transfer that a proxy refused to tunnel with the proxy's status (libcurl's result 56 here,
// another result in other libcurl versions).
Common::Error Tunnel(uint64_t proxyStatus, uint32_t curlResult = 56) {
    Common::Error error = Common::MakeFieldError(
        TRACE_LOCATION, 0x2470001, static_cast<const Common::WChar*>(nullptr),
        {Common::ErrorField::String("host", "https://api.kestrin.example"),
         Common::ErrorField::String("targetHost", "api.kestrin.example"),
         Common::ErrorField::Unsigned("targetPort", 443), Common::ErrorField::Unsigned("port", 443),
         Common::ErrorField::Unsigned("proxyStatus", proxyStatus)});
    error.AddReason(Plain(0x2260000 | curlResult));
    return error;
}

// A time-out (libcurl's result 28) before the connection to the host, or the tunnel to it, was
// made: the transport marks it.
Common::Error ConnectTimedOut(uint32_t curlResult = 28) {
    Common::Error error = Common::MakeFieldError(
        TRACE_LOCATION, 0x2470001, static_cast<const Common::WChar*>(nullptr),
        {Common::ErrorField::String("host", "https://api.kestrin.example"),
         Common::ErrorField::String("targetHost", "api.kestrin.example"),
         Common::ErrorField::Unsigned("targetPort", 443), Common::ErrorField::Unsigned("port", 443),
         Common::ErrorField::Unsigned("connectTimedOut", 1)});
    error.AddReason(Plain(0x2260000 | curlResult));
    return error;
}

// An error carrying the proxy's status 511 (a sign-in to the network), as the TCP checks' refusal
// does.
Common::Error SignInRefusal(uint32_t code) {
    return Common::MakeFieldError(TRACE_LOCATION, code, static_cast<const Common::WChar*>(nullptr),
                                  {Common::ErrorField::Signed("proxyStatus", 511)});
}

struct OutcomeCase {
    const char* Name;
    Common::Error Error;
    bool Proxy;
    const char* Advice; // the second box, or null for none
    int ExitCode;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.Name; }

class ToolOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ToolOutcome, BoxesAndExitCode) {
    const OutcomeCase& c = GetParam();
    Network::ProxySettings proxy;
    if (c.Proxy) {
        proxy.Host = "proxy.kestrin.example";
        proxy.Port = 3128;
    }
    const Tool::Outcome outcome = Tool::ChooseOutcome(c.Error, proxy);
    ASSERT_FALSE(outcome.Boxes.empty());
    EXPECT_EQ(outcome.Boxes[0], kKnowledgeBase);
    if (c.Advice != nullptr) {
        ASSERT_EQ(outcome.Boxes.size(), 2u);
        EXPECT_EQ(outcome.Boxes[1], c.Advice);
    } else {
        EXPECT_EQ(outcome.Boxes.size(), 1u);
    }
    EXPECT_EQ(outcome.ExitCode, c.ExitCode);
}

const char kUnreachable[] = "Can't connect to some servers, see above error messages for details.";
const char kProxyDown[] = "Can't connect to proxy server proxy.kestrin.example:3128. Please check that proxy "
                          "server is not blocked by "
                          "firewall and name of proxy server is resolved";
const char kNoDns[] = "Can't resolve host api.kestrin.example. Please check DNS settings";
const char kRefusedDirect[] = "Can't connect to api.kestrin.example:443. Please unblock "
                              "api.kestrin.example:443 in firewall";
const char kRefusedProxy[] =
    "Can't connect to api.kestrin.example:443 using proxy proxy.kestrin.example:3128. Please unblock "
    "api.kestrin.example:443 and proxy.kestrin.example:3128 in firewall";
const char kCredentials[] = "The provided credentials are invalid. Please check input values";
const char kHost[] = "Can't connect to the host";
const char kCancel[] =
    "You press cancel in the password dialog. Please enter password and press OK next time.";
const char kNoCertificate[] = "No speetest done because agent is not installed and 2FA is enabled. Please "
                              "install agent on this machine or "
                              "provide path to certificate with -c argument";

INSTANTIATE_TEST_SUITE_P(
    Table, ToolOutcome,
    testing::Values(
        OutcomeCase{"Unreachable", Plain(0x64000C), false, kUnreachable, 4},
        OutcomeCase{"UnreachableWithProxy", Plain(0x64000C), true, kUnreachable, 4},
        OutcomeCase{"ProxyNotResolved", Transport(5), true, kProxyDown, 4},
        OutcomeCase{"HostNotResolved", Transport(6), false, kNoDns, 4},
        OutcomeCase{"HostNotResolvedWithProxy", Transport(6), true, kNoDns, 4},
        OutcomeCase{"Refused", Transport(7), false, kRefusedDirect, 4},
        OutcomeCase{"RefusedWithProxy", Transport(7), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelForbiddenByTheProxy", Tunnel(403), true, nullptr, 2},
        OutcomeCase{"TunnelHostRefusedBehindTheProxy", Tunnel(503), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelHostNotResolvedByTheProxy", Tunnel(500), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelBadGateway", Tunnel(502), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelLastServerStatus", Tunnel(599), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelPastTheServerStatuses", Tunnel(600), true, nullptr, 2},
        OutcomeCase{"TunnelBelowTheServerStatuses", Tunnel(499), true, nullptr, 2},
        OutcomeCase{"TunnelWantsCredentials", Tunnel(407), true, nullptr, 2},
        OutcomeCase{"TunnelAsksToSignInToTheNetwork", Tunnel(511), true, nullptr, 2},
        OutcomeCase{"TunnelRedirectedToASignInPage", Tunnel(302), true, nullptr, 2},
        OutcomeCase{"TunnelNotExtended", Tunnel(510), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelPastTheSignIn", Tunnel(512), true, kRefusedProxy, 4},
        OutcomeCase{"ChecksRefusedForASignIn", SignInRefusal(0x640013), true, nullptr, 2},
        OutcomeCase{"TunnelOtherRefusal", Tunnel(404), true, nullptr, 2},
        OutcomeCase{"TunnelStatusWithoutAProxy", Tunnel(503), false, nullptr, 2},
        OutcomeCase{"TunnelRefusedWithAnotherResult", Tunnel(503, 7), true, kRefusedProxy, 4},
        OutcomeCase{"TunnelForbiddenWithTheProxyResult", Tunnel(403, 97), true, nullptr, 2},
        OutcomeCase{"TunnelWantsCredentialsWithAnotherResult", Tunnel(407, 97), true, nullptr, 2},
        OutcomeCase{"TimedOutConnecting", ConnectTimedOut(), false, kRefusedDirect, 4},
        OutcomeCase{"TimedOutConnectingThroughTheProxy", ConnectTimedOut(), true, kRefusedProxy, 4},
        OutcomeCase{"MarkedButNoTimeOut", ConnectTimedOut(35), false, nullptr, 2},
        OutcomeCase{"ReceiveErrorWithoutAProxyStatus", Transport(56), true, nullptr, 2},
        OutcomeCase{"TransportWithoutReason", Transport(0), false, nullptr, 4},
        OutcomeCase{"TimedOutOnceConnected", Transport(28), false, nullptr, 2},
        OutcomeCase{"TimedOutOnceConnectedThroughTheProxy", Transport(28), true, nullptr, 2},
        OutcomeCase{"TransportPeerCertificate", Transport(60), true, nullptr, 2},
        OutcomeCase{"HostListCredentials", WithReason(0x64000B, 0x640002), false, kCredentials, 4},
        OutcomeCase{"HostListHost", WithReason(0x64000B, 0x640003), false, kHost, 4},
        OutcomeCase{"HostListNoReason", WithReason(0x64000B, 0), false, nullptr, 4},
        OutcomeCase{"HostListOtherReason", WithReason(0x64000B, 0x640006), false, nullptr, 2},
        OutcomeCase{"HostListTransportReason", WithReason(0x64000B, 0x2470001), false, nullptr, 2},
        OutcomeCase{"Cancelled", WithReason(0x64000E, 0xFFF0), false, kCancel, 0},
        OutcomeCase{"NoCertificate", WithReason(0x640012, 0x64000D), false, kNoCertificate, 6},
        OutcomeCase{"InternalError", Plain(0x640001), false, nullptr, 2},
        OutcomeCase{"ProxyMethodNotResolved", Plain(0x30067), true, nullptr, 2},
        OutcomeCase{"AccountServer", WithReason(0x12700A7, 0x12700AE), false, nullptr, 2},
        OutcomeCase{"CredentialsAtTheHead", Plain(0x640002), false, nullptr, 2}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.Name; });

} // namespace

namespace {

TEST(ToolProxyAnswer, ASignInTheProxyAsksForIsNamedWithTheProxyAheadOfTheFailure) {
    Network::ProxySettings proxy;
    proxy.Host = "proxy.kestrin.example";
    proxy.Port = 3128;
    Network::ProxySettings ipv6Proxy = proxy;
    ipv6Proxy.Host = "fd00::20"; // as the settings keep it: the box brackets it
    Common::Error wrapped = WithReason(0x64000B, 0);
    wrapped.AddReason(Tunnel(511));
    const struct {
        const char* Name;
        Common::Error Error;
        Network::ProxySettings Proxy;
        const char* Named; // the proxy as the text names it, or null: the error is shown as it is
    } cases[] = {
        {"a request's tunnel", Tunnel(511), proxy, "proxy.kestrin.example:3128"},
        {"the TCP checks", SignInRefusal(0x640013), proxy, "proxy.kestrin.example:3128"},
        {"further down the chain", wrapped, proxy, "proxy.kestrin.example:3128"},
        {"an IPv6 proxy", Tunnel(511), ipv6Proxy, "[fd00::20]:3128"},
        {"credentials", Tunnel(407), proxy, nullptr},
        {"a redirect", Tunnel(302), proxy, nullptr},
        {"a refusal to reach the host", Tunnel(503), proxy, nullptr},
        {"no proxy", Tunnel(511), Network::ProxySettings{}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Common::Error shown = Tool::NameProxyAnswer(c.Error, c.Proxy);
        if (c.Named == nullptr) {
            EXPECT_EQ(shown.GetInfo(), c.Error.GetInfo()); // the same error, nothing added
            continue;
        }
        EXPECT_EQ(shown.GetCode(), 0x640014u);
        EXPECT_EQ(
            Common::UnicodeToUtf8(shown.GetText()),
            std::string("The proxy ") + c.Named +
                " asks this machine to sign in to the network (it answered 511 Network Authentication "
                "Required): nothing needs to be unblocked. Sign in to the network, for example in a web "
                "browser on this machine, and run the check again.");
        EXPECT_EQ(shown.GetReason().GetInfo(), c.Error.GetInfo());
        // The advice is chosen from the failure itself: no box asks to unblock anything.
        EXPECT_EQ(Tool::ChooseOutcome(c.Error, c.Proxy).ExitCode, 2);
    }
}

TEST(ToolGuardedRun, EveryFailureEndsWithItsExitCode) {
    auto line = Tool::ParseToolCommandLine({u"-u=x", u"-x=proxy.kestrin.example:3128"});
    EXPECT_EQ(Tool::RunGuarded(*line, [] { return 1; }), 1);
    EXPECT_EQ(Tool::RunGuarded(*line, []() -> int { throw Common::Error(TRACE_LOCATION, 0x64000E); }), 0);
    EXPECT_EQ(Tool::RunGuarded(*line, []() -> int { throw Common::Error(TRACE_LOCATION, 0x64000C); }), 4);
    // Exceptions that are not ours are an internal error, not a crash.
    EXPECT_EQ(Tool::RunGuarded(*line, []() -> int { throw std::bad_alloc(); }), 2);
    EXPECT_EQ(Tool::RunGuarded(*line, []() -> int { throw std::runtime_error("broken"); }), 2);
}

// A run asked to stop ends with the interrupted code whatever way its steps ended after the stop:
// completed with a code of their own (0 too), failed, or stopped at a safe point.
TEST(ToolGuardedRun, ARunAskedToStopEndsAsInterrupted) {
    auto line = Tool::ParseToolCommandLine({u"-u=x"});
    const std::pair<const char*, std::function<int()>> runs[] = {
        {"completed", [] { return 0; }},
        {"completed with a code", [] { return 4; }},
        {"cancelled prompt", []() -> int { throw Common::Error(TRACE_LOCATION, 0x64000E); }},
        {"failed", []() -> int { throw Common::Error(TRACE_LOCATION, 0x64000C); }},
        {"not ours", []() -> int { throw std::runtime_error("broken"); }},
        {"stopped", []() -> int { throw Common::StopRequestedError(TRACE_LOCATION); }},
    };
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Tool::RunGuarded(*line,
                                   [&run = run] {
                                       Tool::Testing::RequestStop();
                                       return run();
                                   }),
                  Tool::kExitInterrupted);
        Tool::Testing::ResetStop();
        // Without a stop the same run keeps its own ending.
        if (std::string(name) == "completed with a code") {
            EXPECT_EQ(Tool::RunGuarded(*line, run), 4);
        }
    }
}

TEST(ToolErrorReasonText, TheTextsOfTheChainOnOneLine) {
    Common::Error error(TRACE_LOCATION, 0x25E0019, "Invalid file object.");
    error.AddReason(Plain(0x40014)); // no text of its own
    error.AddReason(Common::Error(TRACE_LOCATION, 0x29B0014, "the file is locked\n"));
    EXPECT_EQ(Tool::ErrorReasonText(error), "Invalid file object. the file is locked");
    EXPECT_EQ(Tool::ErrorReasonText(Plain(0x40014)), "error 0x40014");
}

// A proxy the environment names for HTTPS: one line naming the variable and the proxy without its
// user information, and how to give it with -x.
TEST(ToolEnvironmentProxy, TheVariableIsNamedWithoutItsUserInformation) {
    const std::string advice =
        ", which this tool does not use: it uses only the proxy given with -x. If this "
        "network needs that proxy, give it with -x=";
    const std::string user = " (its user and password too: -x=[protocol://]user:password@proxyhost[:port]).";
    struct Case {
        const char* Name;
        std::vector<std::string> Environment;
        std::string Expected; // empty: no line
    };
    for (
        const Case& c : {
            Case{"none", {"PATH=/usr/bin", "no_proxy=*", "ftp_proxy=f:1", "proxy=p:1"}, ""},
            Case{"empty and blank values", {"https_proxy=", "ALL_PROXY= \t"}, ""},
            Case{"no name", {"=https_proxy=x"}, ""},
            Case{"lower case",
                 {"https_proxy=http://proxy.corp.example:3128"},
                 "Note: the environment variable https_proxy names the proxy http://proxy.corp.example:3128" +
                     advice + "http://proxy.corp.example:3128."},
            Case{"user and password",
                 {"HTTPS_PROXY=http://envuser:S3cret@proxy:3128/"},
                 "Note: the environment variable HTTPS_PROXY names the proxy http://proxy:3128/" + advice +
                     "http://proxy:3128/" + user},
            Case{"a password holding @ / # ?",
                 {"all_proxy=envuser:S3c@r/e#t?@proxy:8080"},
                 "Note: the environment variable all_proxy names the proxy proxy:8080" + advice +
                     "proxy:8080" + user},
            Case{"a user alone",
                 {"ALL_PROXY=envuser@[fd00::1]:3128"},
                 "Note: the environment variable ALL_PROXY names the proxy [fd00::1]:3128" + advice +
                     "[fd00::1]:3128" + user},
            Case{"any case",
                 {"Https_Proxy=proxy:1"},
                 "Note: the environment variable Https_Proxy names the proxy proxy:1" + advice + "proxy:1."},
            // The one libcurl reads first.
            Case{"https_proxy before the others",
                 {"ALL_PROXY=b:2", "all_proxy=c:3", "HTTPS_PROXY=d:4", "https_proxy=a:1"},
                 "Note: the environment variable https_proxy names the proxy a:1" + advice + "a:1."},
            Case{"HTTPS_PROXY before all_proxy",
                 {"all_proxy=c:3", "HTTPS_PROXY=d:4"},
                 "Note: the environment variable HTTPS_PROXY names the proxy d:4" + advice + "d:4."},
            Case{"all_proxy before ALL_PROXY and other cases",
                 {"All_Proxy=e:5", "ALL_PROXY=b:2", "all_proxy=c:3"},
                 "Note: the environment variable all_proxy names the proxy c:3" + advice + "c:3."},
            // For HTTP too, after every name for HTTPS.
            Case{"http_proxy alone",
                 {"PATH=/usr/bin", "http_proxy=http://web:3128", "no_proxy=*"},
                 "Note: the environment variable http_proxy names the proxy http://web:3128" + advice +
                     "http://web:3128."},
            Case{"HTTP_PROXY alone",
                 {"HTTP_PROXY=web:3128"},
                 "Note: the environment variable HTTP_PROXY names the proxy web:3128" + advice + "web:3128."},
            Case{"http_proxy before HTTP_PROXY, after ALL_PROXY",
                 {"Http_Proxy=e:5", "HTTP_PROXY=b:2", "http_proxy=c:3", "ALL_PROXY=d:4"},
                 "Note: the environment variable ALL_PROXY names the proxy d:4" + advice + "d:4."},
            Case{"http_proxy before HTTP_PROXY and other cases",
                 {"Http_Proxy=e:5", "HTTP_PROXY=b:2", "http_proxy=c:3"},
                 "Note: the environment variable http_proxy names the proxy c:3" + advice + "c:3."},
            // -x is suggested only for what -x takes.
            Case{
                "a scheme -x does not take",
                {"ALL_PROXY=socks5h://envuser:S3cret@proxy.corp.example:1080"},
                "Note: the environment variable ALL_PROXY names the proxy socks5h://proxy.corp.example:1080, "
                "which this tool does not use: it uses only the proxy given with -x. The tool speaks to HTTP "
                "proxies only (http or https), not socks4, socks5 or ftp."},
            Case{"a text -x does not take",
                 {"https_proxy=http://proxy.corp.example:3128/path"},
                 "Note: the environment variable https_proxy names the proxy "
                 "http://proxy.corp.example:3128/path, which this tool does not use: it uses only the proxy "
                 "given with -x."},
            // Shown without its controls; no name -x takes, so no -x suggested.
            Case{"controls",
                 {"https_proxy=pro\x1bxy:1\r"},
                 "Note: the environment variable https_proxy names the proxy pro?xy:1, which this tool does "
                 "not use: it uses only the proxy given with -x."},
        }) {
        SCOPED_TRACE(c.Name);
        const std::string text = Tool::EnvironmentProxyText(c.Environment);
        EXPECT_EQ(text, c.Expected);
        EXPECT_EQ(text.find("S3c"), std::string::npos);
        EXPECT_EQ(text.find("envuser"), std::string::npos);
    }
}

} // namespace
