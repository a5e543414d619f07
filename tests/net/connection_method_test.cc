#include "net/connection_method.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "core/trace.h"
#include "net/http/http_errors.h"
#include "net/net_errors.h"
#include "net/run_names.h"
#include "support.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the text events the network code traces.
class TraceRecorder : public Common::TraceLogic {
public:
    TraceRecorder() { Common::RegisterTraceLogic(this); }
    ~TraceRecorder() override { Common::UnregisterTraceLogic(this); }
    void Trace(const char*, int32_t level, uint16_t module, uint16_t code,
               const Common::WChar* text) override {
        Trace(level, module, code, text);
    }
    void Trace(int32_t level, uint16_t module, uint16_t, const Common::WChar* text) override {
        std::lock_guard lock(m_mutex);
        std::string narrow;
        for (; text && *text; ++text) narrow += static_cast<char>(*text);
        m_events.push_back(std::to_string(level) + "/" + std::to_string(module) + " " + narrow);
    }
    void TraceWithError(const char* c, int32_t l, uint16_t m, uint16_t k, const Common::WChar* t,
                        const _log_field*, uint32_t) override {
        Trace(c, l, m, k, t);
    }
    void TraceWithError(int32_t l, uint16_t m, uint16_t k, const Common::WChar* t, const _log_field*,
                        uint32_t) override {
        Trace(l, m, k, t);
    }
    void TraceError(const char*, int32_t, const Common::Error&) override {}
    void TraceError(int32_t, const Common::Error&) override {}
    bool IgnoresThreshold() const override { return true; }

    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

using NetTest::ClosedPort;
using NetTest::ConnectsTo;
using NetTest::Listener;
using NetTest::Loopback4;
using NetTest::SilentListener;

TEST(DirectConnection, RefusedPortFailsAtOnceWithTheAddressInTheText) {
    auto method = Network::MakeDirectConnection();
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error = method->ConnectTo(
        Loopback4(ClosedPort()), Common::RunBounds(Platform::Deadline::After(10000)), socket);
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    EXPECT_EQ(Common::FormatErrorUtf8(error).find("Failed to make a TCP socket connected to 127.0.0.1") !=
                  std::string::npos,
              true)
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(Network::CountLiveSockets(), 0u);
}

TEST(DirectConnection, ConnectsAndRegistersTheSocketUntilItIsDeleted) {
    Listener l;
    auto method = Network::MakeDirectConnection();
    std::unique_ptr<Network::InterruptibleSocket> socket;
    EXPECT_TRUE(
        method->ConnectTo(Loopback4(l.port), Common::RunBounds(Platform::Deadline::After(10000)), socket)
            .IsSuccess());
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->GetKind(), 2);
    EXPECT_EQ(Network::CountLiveSockets(), 1u);
    socket.reset();
    EXPECT_EQ(Network::CountLiveSockets(), 0u);
}

TEST(DirectConnection, FullBacklogTimesOutAfterTheTimeOut) {
    SilentListener l;
    if (!l.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    auto method = Network::MakeDirectConnection();
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const auto start = Clock::now();
    const Common::Error error = method->ConnectTo(Loopback4(l.listener.port),
                                                  Common::RunBounds(Platform::Deadline::After(300)), socket);
    const auto spent = Clock::now() - start;
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    EXPECT_GE(spent, 300ms);
    EXPECT_LT(spent, 10s);
}

TEST(DirectConnection, TriesTheNextAddressWhenTheFirstRefuses) {
    Listener l;
    const Network::SocketAddressList list = {Loopback4(ClosedPort()), Loopback4(l.port)};
    const auto handle = Network::ConnectFirstAddress(
        list, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(2000)));
    ASSERT_NE(handle, Platform::kInvalidSocket);
    Platform::CloseSocket(handle);
    EXPECT_EQ(Network::ConnectFirstAddress(
                  {Loopback4(ClosedPort())},
                  Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(2000))),
              Platform::kInvalidSocket);
    // The host form resolves and connects the same way.
    std::unique_ptr<Network::InterruptibleSocket> socket;
    EXPECT_TRUE(
        Network::MakeDirectConnection()
            ->ConnectTo("127.0.0.1", l.port, Common::RunBounds(Platform::Deadline::After(2000)), socket)
            .IsSuccess());
    EXPECT_EQ(Network::MakeDirectConnection()
                  ->ConnectTo("", l.port, Common::RunBounds(Platform::Deadline::After(2000)), socket)
                  .GetCode(),
              Network::kErrorConnect);
}

TEST(ResolveHost, EmptyHostFailsAndLiteralsResolveInOrder) {
    Network::SocketAddressList list(3);
    EXPECT_FALSE(Network::ResolveHost(list, "", 0, SOCK_STREAM, 0, 80, NetTest::StopBounds()));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(Network::ResolveHost(list, nullptr, 0, SOCK_STREAM, 0, 80, NetTest::StopBounds()));
    ASSERT_TRUE(Network::ResolveHost(list, "127.0.0.1", 0, SOCK_STREAM, 0, 8443, NetTest::StopBounds()));
    EXPECT_EQ(list[0].ToNumericString(), "127.0.0.1");
    EXPECT_EQ(list[0].GetPort(), 8443);
    ASSERT_TRUE(Network::ResolveHost(list, "::1", 0, SOCK_STREAM, 0, 0, NetTest::StopBounds()));
    EXPECT_EQ(list[0].ToNumericString(), "::1");
    EXPECT_EQ(list[0].GetPort(), 0); // port 0 is passed as no service at all
}

// A proxy that records the request up to its blank line and answers with a script.
class ScriptedProxy {
public:
    // `reply` is sent after the request; `closeAfter` closes the connection after sending;
    // with `silent` nothing is sent until the client goes away.
    ScriptedProxy(std::string reply, bool silent = false) : m_reply(std::move(reply)), m_silent(silent) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedProxy() {
        m_stop = true;
        m_thread.join();
    }
    uint16_t Port() const { return m_listener.port; }
    std::string Request() {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    void Serve() {
        int c = -1;
        while (!m_stop && (c = m_listener.Accept(50ms)) < 0) {
        }
        if (c < 0) return;
        std::string got;
        char buf[256];
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            m_request = got;
        }
        if (!m_silent) {
            ::send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        } else {
            // Wait until the client closes (interrupted by its time-out) or the test ends.
            for (int i = 0; i < 200 && !m_stop; ++i) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
            }
        }
        ::close(c);
    }

    Listener m_listener;
    std::string m_reply;
    bool m_silent;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_request;
    std::thread m_thread;
};

struct HandshakeCase {
    const char* what;
    std::string reply;
    bool silent;
    bool succeeds;
    const char* trace;              // expected trace text, or null
    int status = 0;                 // the error's field proxyStatus (0: none)
    const char* line = "";          // the status line the error's text ends with, when a status is named
    const char* location = nullptr; // the Location the error names after it, or null for none
};

TEST(ProxyConnection, HandshakeTable) {
    const HandshakeCase cases[] = {
        {"200 with 1.1 and any reason", "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", false, true,
         nullptr},
        {"200 with 1.0", "HTTP/1.0 200 OK\r\n\r\n", false, true, nullptr},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, false,
         "Http proxy responed with error", 407, "HTTP/1.1 407 Proxy Authentication Required"},
        {"403 of 1.0", "HTTP/1.0 403 Forbidden\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n\r\n", false, false,
         "Http proxy responed with error", 403, "HTTP/1.0 403 Forbidden"},
        {"503 with a control byte in its reason", "HTTP/1.1 503 Service\x01 Unavailable\r\n\r\n", false,
         false, "Http proxy responed with error", 503, "HTTP/1.1 503 Service? Unavailable"},
        {"400 with no reason", "HTTP/1.1 400 \r\n\r\n", false, false, "Http proxy responed with error", 400,
         "HTTP/1.1 400 "},
        {"407 with no reason and no blank", "HTTP/1.1 407\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         false, false, "Http proxy responed with error", 407, "HTTP/1.1 407"},
        {"200 with no reason and no blank", "HTTP/1.1 200\r\n\r\n", false, true, nullptr},
        // Any 2xx opens the tunnel, as libcurl takes it; the statuses on both sides of the range
        // do not.
        {"201", "HTTP/1.1 201 Created\r\n\r\n", false, true, nullptr},
        {"204 of 1.0", "HTTP/1.0 204\r\nVia: 1.0 gateway\r\n\r\n", false, true, nullptr},
        {"299", "HTTP/1.1 299 Whatever\r\n\r\n", false, true, nullptr},
        {"199", "HTTP/1.1 199 Early\r\n\r\n", false, false, "Http proxy responed with error", 199,
         "HTTP/1.1 199 Early"},
        {"201 that closes before the blank line", "HTTP/1.1 201 Created\r\nVia: x\r\n", false, false,
         "Http proxy closed connection before sending a complete response to CONNECT."},
        {"200 with no reason after the blank", "HTTP/1.1 200 \r\n\r\n", false, true, nullptr},
        {"200 of 1.0 with no reason", "HTTP/1.0 200\r\nVia: 1.0 portal\r\n\r\n", false, true, nullptr},
        {"511 of a captive portal", "HTTP/1.1 511 Network Authentication Required\r\n\r\n", false, false,
         "Http proxy responed with error", 511, "HTTP/1.1 511 Network Authentication Required"},
        {"302 to a sign-in page",
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nlocation:  http://portal.example/login?a=1 \r\n\r\n",
         false, false, "Http proxy responed with error", 302, "HTTP/1.1 302 Found",
         "http://portal.example/login?a=1"},
        {"302 with a control byte in its Location",
         "HTTP/1.1 302 Found\r\nLocation: http://a/\x01"
         "b\r\n\r\n",
         false, false, "Http proxy responed with error", 302, "HTTP/1.1 302 Found", "http://a/?b"},
        // Every 3xx names its Location, as a 302 does: 303 and 307 too, and the first and last
        // of the range.
        {"303 to a sign-in page", "HTTP/1.1 303 See Other\r\nLocation: http://portal.example/303\r\n\r\n",
         false, false, "Http proxy responed with error", 303, "HTTP/1.1 303 See Other",
         "http://portal.example/303"},
        {"307 to a sign-in page",
         "HTTP/1.1 307 Temporary Redirect\r\nVia: 1.1 portal\r\nLOCATION: https://portal.example/307\r\n\r\n",
         false, false, "Http proxy responed with error", 307, "HTTP/1.1 307 Temporary Redirect",
         "https://portal.example/307"},
        {"300 with a Location", "HTTP/1.1 300\r\nLocation: http://portal.example/300\r\n\r\n", false, false,
         "Http proxy responed with error", 300, "HTTP/1.1 300", "http://portal.example/300"},
        {"399 with a Location", "HTTP/1.1 399\r\nLocation: http://portal.example/399\r\n\r\n", false, false,
         "Http proxy responed with error", 399, "HTTP/1.1 399", "http://portal.example/399"},
        {"307 without a Location", "HTTP/1.1 307\r\nContent-Length: 0\r\n\r\n", false, false,
         "Http proxy responed with error", 307, "HTTP/1.1 307"},
        {"302 that closes before its Location", "HTTP/1.1 302 Found\r\nContent-Le", false, false,
         "Http proxy responed with error", 302, "HTTP/1.1 302 Found"},
        {"a Location header is not read from an answer other than 3xx",
         "HTTP/1.1 403 Forbidden\r\nLocation: http://portal.example/\r\n\r\n", false, false,
         "Http proxy responed with error", 403, "HTTP/1.1 403 Forbidden"},
        {"status line without its end", "HTTP/1.1 502 Bad Gateway", false, false,
         "Http proxy responed with error"},
        {"status line longer than any proxy sends", "HTTP/1.1 502 " + std::string(2000, 'x') + "\r\n\r\n",
         false, false, "Http proxy responed with error"},
        {"status line with a fourth digit", "HTTP/1.1 2000\r\n\r\n", false, false,
         "Http proxy responed with error"},
        {"status line with the reason glued to the status", "HTTP/1.1 200OK\r\n\r\n", false, false,
         "Http proxy responed with error"},
        {"malformed status line", "HTTP/1.1 20O OK\r\n\r\n", false, false, "Http proxy responed with error"},
        {"short status then close", "HTTP/1.1", false, false, "Http proxy responed with error"},
        {"close before the blank line", "HTTP/1.1 200 OK\r\nVia: x\r\n", false, false,
         "Http proxy closed connection before sending a complete response to CONNECT."},
        {"silence until the time-out", "", true, false, "Http proxy communication timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceRecorder traces;
        ScriptedProxy proxy(c.reply, c.silent);
        auto method = Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), "", ""},
                                                           NetTest::LookupBounds());
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const Common::Error error = method->ConnectTo(
            Loopback4(443), Common::RunBounds(Platform::Deadline::After(c.silent ? 300 : 5000)), socket);
        EXPECT_EQ(error.IsSuccess(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
            EXPECT_NE(Common::FormatErrorUtf8(error).find("Failed to issue http proxy CONNECT to 127.0.0.1"),
                      std::string::npos);
            EXPECT_EQ(error.GetNumber("proxyStatus"), static_cast<uint64_t>(c.status));
            std::string named = std::string(": the proxy answered \"") + c.line + "\"";
            if (c.location != nullptr) named += std::string(", Location: \"") + c.location + "\"";
            const std::string text = Common::FormatErrorUtf8(error);
            EXPECT_EQ(text.find(named) != std::string::npos, c.status != 0) << text;
            if (c.location == nullptr) {
                EXPECT_EQ(text.find("Location"), std::string::npos) << text;
            }
        }
        socket.reset();
        EXPECT_EQ(proxy.Request(), "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
        const auto events = traces.Events();
        if (c.trace) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front(), std::string("4/3 ") + c.trace);
        }
    }
    EXPECT_EQ(Network::CountLiveSockets(), 0u);
}

// A 407 to the TCP checks' own CONNECT that asks only for sign-in schemes the tool does not speak
// is named with those schemes and the advice, in the words libcurl's refusals get; one that offers
// Basic, names no scheme, or another refusal is not. Headers past the bound of lines are not read.
TEST(ProxyConnection, A407AskingForASignInTheToolCannotSpeakIsNamedWithItsSchemes) {
    struct Case {
        const char* what;
        std::string reply;
        const char* named; // the schemes named, or null for no such record
    };
    std::string manyLines = "HTTP/1.1 407 x\r\n";
    for (int i = 0; i < 64; ++i) manyLines += "X-Filler: " + std::to_string(i) + "\r\n";
    const Case cases[] = {
        {"Negotiate and NTLM",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
         "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         "Negotiate, NTLM"},
        {"one scheme twice, in any case, with data",
         "HTTP/1.1 407\r\nproxy-authenticate:  NTLM \r\nPROXY-AUTHENTICATE: ntlm TlRMTVNTUAABAAAA\r\n\r\n",
         "NTLM"},
        {"challenges in one header, a comma in a quoted parameter",
         "HTTP/1.0 407 x\r\nProxy-Authenticate: Digest realm=\"a, b\", qop=\"auth\", Negotiate\r\n\r\n",
         "Digest, Negotiate"},
        {"parameters written with blanks around their =",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=\"x\", qop = \"auth\", NTLM\r\n\r\n",
         "Digest, NTLM"},
        {"a parameter named basic is no Basic scheme",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM, Digest realm=\"x\", basic = \"1\"\r\n\r\n",
         "NTLM, Digest"},
        {"a scheme name holding controls",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: Neg\x1b[2J\x07otiate\r\n\r\n", "Neg?[2J?otiate"},
        {"the answer closed after the header", "HTTP/1.1 407 x\r\nProxy-Authenticate: Kerberos\r\n",
         "Kerberos"},
        {"Basic among them",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
         nullptr},
        {"basic in one header with another",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM, basic realm=\"x\"\r\n\r\n", nullptr},
        {"no scheme named", "HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n", nullptr},
        {"a scheme past the bound of header lines", manyLines + "Proxy-Authenticate: NTLM\r\n\r\n", nullptr},
        {"not a 407", "HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: NTLM\r\n\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedProxy proxy(c.reply);
        auto method = Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), "", ""},
                                                           NetTest::LookupBounds());
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const Common::Error error =
            method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket);
        socket.reset();
        ASSERT_EQ(error.GetCode(), Network::kErrorConnect);
        const Common::Error record = Common::Error::FindCode(error, Http::kErrorProxySchemes);
        if (c.named == nullptr) {
            EXPECT_TRUE(record.IsSuccess()) << Common::FormatErrorUtf8(error);
            continue;
        }
        ASSERT_EQ(error.GetReason().GetCode(), Http::kErrorProxySchemes) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(error.GetNumber("proxyStatus"), 407u);
        const std::string proxyName = "127.0.0.1:" + std::to_string(proxy.Port());
        EXPECT_STREQ(record.GetString("schemes"), c.named);
        EXPECT_STREQ(record.GetString("proxy"), proxyName.c_str());
        EXPECT_EQ(Common::UnicodeToUtf8(record.GetText())
                      .rfind("The proxy " + proxyName + " asks for a sign-in by " + c.named +
                                 ", none of which this tool speaks (it signs in to a proxy by Basic only). "
                                 "Allow the service's hosts through the proxy without a sign-in, or give the "
                                 "tool an account of the proxy that signs in by Basic (-x=USER:PASSWORD@" +
                                 proxyName + "), and run the check again.",
                             0),
                  0u);
    }
    EXPECT_EQ(Network::CountLiveSockets(), 0u);
}

// The first character of the text that a terminal or a log reader takes for a control (C0, DEL,
// C1); empty for none.
std::string FirstControlIn(const Common::WString& text) {
    for (const Common::WChar c : text)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "U+" + std::to_string(c);
    return std::string();
}

TEST(ProxyConnection, AnAnswerWithC1BytesGivesAnErrorTextWithoutControls) {
    // Every byte from 0x80 to 0x9F (CSI 0x9B, NEL 0x85 among them) in the status line and in the
    // Location of a refusing proxy's answer, alone and in their UTF-8 form: the error's text keeps
    // one character per byte, and none of them may reach the console or the logs as a control.
    std::string c1;
    for (int b = 0x80; b <= 0x9F; ++b) c1 += static_cast<char>(b);
    const std::string reply =
        "HTTP/1.1 302 A" + c1 + "\xc2\x9b" + "31mB\r\nLocation: http://p/" + c1 + "\xc2\x85x\r\n\r\n";
    ScriptedProxy proxy(reply, false);
    auto method =
        Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), "", ""}, NetTest::LookupBounds());
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket);
    ASSERT_FALSE(error.IsSuccess());
    EXPECT_EQ(error.GetNumber("proxyStatus"), 302u);
    EXPECT_EQ(FirstControlIn(error.GetText()), "") << Common::FormatErrorUtf8(error);
    const std::string text = Common::FormatErrorUtf8(error);
    EXPECT_NE(text.find("the proxy answered \"HTTP/1.1 302 A"), std::string::npos) << text;
    EXPECT_NE(text.find("Location: \"http://p/"), std::string::npos) << text;
}

TEST(ProxyConnection, ABareStatusLineOpensTheTunnelAndTheBytesAfterTheAnswerStayInIt) {
    for (const char* reply : {"HTTP/1.1 200\r\n\r\ntunnel", "HTTP/1.1 200 \r\n\r\ntunnel"}) {
        SCOPED_TRACE(reply);
        ScriptedProxy proxy(reply);
        auto method = Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), "", ""},
                                                           NetTest::LookupBounds());
        std::unique_ptr<Network::InterruptibleSocket> socket;
        ASSERT_TRUE(
            method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket)
                .IsSuccess());
        std::string received;
        char buffer[16];
        for (uint64_t n;
             (n = socket->Receive(NetTest::StopBounds(), buffer, sizeof buffer, nullptr, 0, true)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(received, "tunnel");
    }
}

TEST(ProxyConnection, StatusLinesAreReadAsLibcurlReadsThem) {
    struct Case {
        const char* Line;
        int Status; // -1: no status line
    };
    const Case cases[] = {
        {"HTTP/1.1 200 Connection established", 200},
        {"HTTP/1.0 200 OK", 200},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.1 200 ", 200},
        {"HTTP/1.1 407", 407},
        {"HTTP/1.1 407 ", 407},
        {"HTTP/1.1 511 Network Authentication Required", 511},
        {"HTTP/1.1  302  Found", 302}, // more than one blank before the status
        {"HTTP/1.1 000", 0},
        {"HTTP/1.1 999 x", 999},
        {"HTTP/1.9 200", 200},
        // No status line.
        {"", -1},
        {"HTTP/1.1", -1},
        {"HTTP/1.1 ", -1},
        {"HTTP/1.1 20", -1},    // one digit short
        {"HTTP/1.1 2000", -1},  // one digit past
        {"HTTP/1.1 200OK", -1}, // no blank before the reason
        {"HTTP/1.1 20O OK", -1},
        {"HTTP/1.1\t200 OK", -1},
        {"HTTP/1.x 200 OK", -1},
        {"HTTP/1.10 200 OK", -1},
        {"HTTP/2 200", -1},
        {"HTTP/2.0 200 OK", -1},
        {"http/1.1 200 OK", -1},
        {" HTTP/1.1 200 OK", -1},
        {"ICY 200 OK", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Line);
        int status = -1;
        EXPECT_EQ(Network::ParseProxyStatusLine(c.Line, status), c.Status >= 0);
        EXPECT_EQ(status, c.Status); // left as it was when the line is refused
    }
}

TEST(ProxyConnection, AProxyThatNeverEndsItsHeadersFailsTheHandshake) {
    // The proxy answers 200 and then streams header bytes without a blank line, fast enough that
    // the client never has to wait for data: the time-out or the bound of the header block (each
    // read takes what is there, also past the deadline) ends the handshake. The proxy stops when
    // the client goes away, or after 20 s.
    Listener l;
    std::atomic<bool> clientLeft{false};
    std::thread flooder([&] {
        const int c = l.Accept(5000ms);
        if (c < 0) return;
        std::string line = "HTTP/1.1 200 OK\r\n";
        ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        const std::string filler(4096, 'x');
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            pollfd q{c, POLLOUT, 0};
            if (::poll(&q, 1, 100) > 0 && ::send(c, filler.data(), filler.size(), MSG_NOSIGNAL) < 0) {
                clientLeft = true;
                break;
            }
        }
        ::close(c);
    });
    auto method =
        Network::MakeOverHttpProxyConnection({"127.0.0.1", l.port, "", ""}, NetTest::LookupBounds());
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(300)), socket);
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    socket.reset();
    flooder.join();
    EXPECT_TRUE(clientLeft) << "the handshake outlived its time-out";
}

// A process stopped (suspended, SIGSTOP) for longer than the handshake's budget while the proxy's
// answer came: the answer is in the socket when the process goes on, and it is read and judged
// before the deadline is, so the tunnel opens. The handshake runs in a child process that is
// stopped once the proxy holds its CONNECT, and continued a second after its budget ended.
TEST(ProxyConnection, AnAnswerThatCameWhileTheProcessWasStoppedOpensTheTunnel) {
    constexpr int64_t kBudgetMs = 1500;
    Listener proxy;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const auto forked = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        auto method =
            Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.port, "", ""}, NetTest::LookupBounds());
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const Common::Error error = method->ConnectTo(
            Loopback4(443), Common::RunBounds(Platform::Deadline::After(kBudgetMs)), socket);
        const char opened = error.IsSuccess() && socket != nullptr ? 'y' : 'n';
        ::_exit(::write(report[1], &opened, 1) == 1 ? 0 : 1);
    }
    ::close(report[1]);
    const int c = proxy.Accept(20000ms);
    ASSERT_GE(c, 0);
    std::string got;
    char buf[256];
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::kill(child, SIGSTOP);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(::send(c, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    std::this_thread::sleep_until(forked + std::chrono::milliseconds(kBudgetMs) + 1s);
    ::kill(child, SIGCONT);
    char opened = 0;
    EXPECT_EQ(::read(report[0], &opened, 1), 1);
    ::close(report[0]);
    ::close(c);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got.rfind("CONNECT 127.0.0.1:443 HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_EQ(opened, 'y') << "the answer that came while the process was stopped was taken for a time-out";
}

// The answer's parts already in the socket are read whatever the deadline says: a refusal's status
// line, its headers, and an opening answer's header block; a socket with nothing is a time-out.
TEST(ProxyConnection, AReplyInTheSocketIsReadPastTheDeadline) {
    struct Case {
        const char* what;
        std::string reply;
        bool opens;
        int status;
        const char* location;
    };
    const Case cases[] = {
        {"opening answer with headers", "HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\n", true, 200,
         ""},
        {"refusal", "HTTP/1.1 403 Forbidden\r\n\r\n", false, 403, ""},
        {"redirect with its Location", "HTTP/1.1 302 Found\r\nLocation: http://portal/\r\n\r\n", false, 302,
         "http://portal/"},
        {"nothing", "", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Listener l;
        auto client = Network::MakeInterruptibleSocket(
            Network::ConnectFirstAddress({Loopback4(l.port)}, NetTest::Within(5000)));
        const int server = l.Accept(5000ms);
        ASSERT_GE(server, 0);
        if (!c.reply.empty()) {
            ASSERT_EQ(::send(server, c.reply.data(), c.reply.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.reply.size()));
        }
        // Until the bytes are there to be read.
        pollfd q{client->GetSocket().GetHandle(), POLLIN, 0};
        ::poll(&q, 1, c.reply.empty() ? 0 : 5000);
        Network::ProxyConnectReply reply;
        const bool opened =
            Network::ReadProxyConnectReply(*client, Common::RunBounds(Platform::Deadline::After(0)), &reply);
        EXPECT_EQ(opened, c.opens);
        EXPECT_EQ(reply.Status, c.status);
        EXPECT_EQ(reply.Location, c.location);
        ::close(server);
    }
}

TEST(ProxyConnection, AnOpeningAnswersHeaderBlockIsTakenUpToItsBound) {
    // The block after the status line (its empty line included) may hold 64 lines of 8 KiB with
    // their ends: a block of exactly that many bytes opens the tunnel, one a byte longer does not.
    constexpr std::size_t kBound = 64 * (8192 + 2);
    for (const std::size_t size : {std::size_t{2}, kBound - 1, kBound, kBound + 1}) {
        SCOPED_TRACE(size);
        Listener l;
        auto client = Network::MakeInterruptibleSocket(
            Network::ConnectFirstAddress({Loopback4(l.port)}, NetTest::Within(5000)));
        const int server = l.Accept(5000ms);
        ASSERT_GE(server, 0);
        std::string answer = "HTTP/1.1 200 OK\r\n" + std::string(size - 2, 'x') + "\r\n";
        if (size >= 4) answer.replace(answer.size() - 4, 2, "\r\n"); // the last header line's end
        std::thread sender([&] {
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t n = ::send(server, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        });
        Network::ProxyConnectReply got;
        const bool opened = Network::ReadProxyConnectReply(
            *client, Common::RunBounds(Platform::Deadline::After(20000)), &got);
        client.reset();
        sender.join();
        ::close(server);
        EXPECT_EQ(opened, size <= kBound);
        EXPECT_EQ(got.Status, 200);
    }
}

TEST(ProxyConnection, SendsBasicAuthorizationOnlyWithAUserName) {
    struct Case {
        std::string user, password, header;
    } cases[] = {
        {"", "secret", ""},
        {"alice", "", "Proxy-Authorization: Basic YWxpY2U6\r\n"},
        {"Aladdin", "open sesame", "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"},
    };
    for (const auto& c : cases) {
        ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
        auto method = Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), c.user, c.password},
                                                           NetTest::LookupBounds());
        std::unique_ptr<Network::InterruptibleSocket> socket;
        EXPECT_TRUE(
            method->ConnectTo(Loopback4(8443), Common::RunBounds(Platform::Deadline::After(5000)), socket)
                .IsSuccess());
        socket.reset();
        EXPECT_EQ(proxy.Request(),
                  "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n" + c.header + "\r\n");
    }
}

TEST(ProxyConnection, Ipv6TargetsAreBracketedAndHostTextIsChecked) {
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    auto method =
        Network::MakeOverHttpProxyConnection({"[127.0.0.1]", proxy.Port(), "", ""}, NetTest::LookupBounds());
    std::unique_ptr<Network::InterruptibleSocket> socket;
    // A host that would add a header line or a field to the request line is refused before
    // anything is sent.
    for (const char* host : {"evil\r\nX-Injected: 1", "evil HTTP/1.0", "evil\tx", ""}) {
        EXPECT_EQ(method->ConnectTo(host, 443, Common::RunBounds(Platform::Deadline::After(2000)), socket)
                      .GetCode(),
                  Network::kErrorConnect)
            << host;
        EXPECT_EQ(socket, nullptr);
    }
    EXPECT_TRUE(method->ConnectTo("::1", 443, Common::RunBounds(Platform::Deadline::After(5000)), socket)
                    .IsSuccess());
    socket.reset();
    EXPECT_EQ(proxy.Request(), "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
}

TEST(ProxyConnection, UnresolvableProxyThrowsAndRefusedProxyAnswersTheDirectError) {
    try {
        Network::MakeOverHttpProxyConnection({"no-such-host.invalid", 3128, "", ""}, NetTest::LookupBounds());
        ADD_FAILURE() << "no exception";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Network::kErrorProxyResolve);
        EXPECT_NE(Common::FormatErrorUtf8(e).find("Failed to resolve the proxy address."), std::string::npos);
    }
    const uint16_t port = ClosedPort();
    auto method = Network::MakeOverHttpProxyConnection({"127.0.0.1", port, "", ""}, NetTest::LookupBounds());
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(2000)), socket);
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    EXPECT_NE(Common::FormatErrorUtf8(error).find("Failed to connect to the proxy 127.0.0.1:" +
                                                  std::to_string(port)),
              std::string::npos)
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(socket, nullptr);
}

TEST(ProxyConnection, APortThatIsNoPortIsRefusedBeforeAnyLookup) {
    // Refused as the transport's options and the storage library refuse it (CheckedProxy), never
    // cut to another port.
    Network::RunNames names;
    for (const int32_t port : {65616, 65536, 0, -1}) {
        SCOPED_TRACE(port);
        const Common::Error refused = NetTest::Thrown([&] {
            Network::MakeOverHttpProxyConnection({"no-such-host.invalid", port, "", ""}, names,
                                                 NetTest::LookupBounds());
        });
        EXPECT_EQ(refused.GetCode(), Network::kErrorProxyPort);
        EXPECT_NE(Common::FormatErrorUtf8(refused).find(std::to_string(port)), std::string::npos);
    }
}

TEST(ProxyConnection, TheProxysAddressesAreTriedInOrderAndTheFirstThatAcceptsIsUsed) {
    // A proxy name of several addresses whose first ones refuse (a name that resolves to ::1 first
    // while the proxy listens on IPv4 only): the tunnel goes through the first that accepts, and
    // a later one that would accept too is not asked.
    ScriptedProxy first("HTTP/1.1 200 OK\r\n\r\n");
    ScriptedProxy second("HTTP/1.1 200 OK\r\n\r\n");
    auto method = Network::MakeOverHttpProxyConnection(
        {Loopback4(ClosedPort()), Loopback4(ClosedPort()), Loopback4(first.Port()), Loopback4(second.Port())},
        {"proxy.example", 3128, "", ""});
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket);
    EXPECT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_NE(socket, nullptr);
    socket.reset();
    EXPECT_EQ(first.Request(), "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
    EXPECT_EQ(second.Request(), "");
}

TEST(ProxyConnection, NoAddressOfTheProxyAcceptingNamesTheProxy) {
    struct Case {
        const char* host;
        const char* named;
    };
    const Case cases[] = {
        {"proxy.example", "proxy.example:3128"}, {"[::1]", "[::1]:3128"}, {"::1", "[::1]:3128"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto method = Network::MakeOverHttpProxyConnection({Loopback4(ClosedPort()), Loopback4(ClosedPort())},
                                                           {c.host, 3128, "", ""});
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const Common::Error error =
            method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket);
        EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
        EXPECT_NE(
            Common::FormatErrorUtf8(error).find(std::string("Failed to connect to the proxy ") + c.named),
            std::string::npos)
            << Common::FormatErrorUtf8(error);
        EXPECT_EQ(socket, nullptr);
        EXPECT_EQ(Network::CountLiveSockets(), 0u);
    }
    // No address at all: the same error, nothing tried.
    auto method =
        Network::MakeOverHttpProxyConnection(Network::SocketAddressList{}, {"proxy.example", 3128, "", ""});
    std::unique_ptr<Network::InterruptibleSocket> socket;
    EXPECT_EQ(method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket)
                  .GetCode(),
              Network::kErrorConnect);
}

TEST(ProxyConnection, ProxyAddressesThatAllHangShareOneBudget) {
    // Every address of the proxy takes the SYN and never answers: the first one uses up the
    // budget, and the later ones must not each wait for the system's connect time-out.
    SilentListener first, second;
    if (!first.full || !second.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    auto method = Network::MakeOverHttpProxyConnection(
        {Loopback4(first.listener.port), Loopback4(second.listener.port), Loopback4(first.listener.port)},
        {"proxy.example", 3128, "", ""});
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const auto opened = NetTest::ConnectionsOpened();
    const auto start = Clock::now();
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(600)), socket);
    const auto spent = Clock::now() - start;
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    EXPECT_NE(Common::FormatErrorUtf8(error).find("Failed to connect to the proxy proxy.example:3128"),
              std::string::npos)
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}); // every attempt closed
    EXPECT_EQ(Network::CountLiveSockets(), 0u);
    EXPECT_GE(spent, 600ms);
    EXPECT_LT(spent, 30s); // each address alone would wait about two minutes
}

TEST(ProxyConnection, ASilentFirstAddressLeavesTheNextOneTheBudgetAndTheTunnelIsKept) {
    // The usual broken dual-stack proxy name: its first address takes the SYN and never answers.
    // The next address starts beside it, connects, and carries the tunnel, well within the
    // budget; the silent attempt is closed.
    SilentListener first;
    if (!first.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const auto opened = NetTest::ConnectionsOpened();
    {
        ScriptedProxy second("HTTP/1.1 200 Connection established\r\n\r\n");
        auto method = Network::MakeOverHttpProxyConnection(
            {Loopback4(first.listener.port), Loopback4(second.Port())}, {"proxy.example", 3128, "", ""});
        std::unique_ptr<Network::InterruptibleSocket> socket;
        const auto start = Clock::now();
        const Common::Error error =
            method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(5000)), socket);
        const auto spent = Clock::now() - start;
        EXPECT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
        EXPECT_NE(socket, nullptr);
        EXPECT_LT(spent, 5000ms);
        socket.reset();
        EXPECT_EQ(second.Request(), "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n");
    }
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}); // the silent attempt closed
}

TEST(ConnectStaggered, AnEarlierAttemptKeepsRunningAndWinsWhenItConnectsFirst) {
    // The first address is silent at first and answers the SYN it sends again once its queue has
    // room; the second stays silent. The first attempt, still running beside the second, wins.
    SilentListener first, second;
    if (!first.full || !second.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const auto opened = NetTest::ConnectionsOpened();
    const int waitingSecond = ConnectsTo(second.listener.port, "02");
    std::atomic<bool> done{false};
    std::thread drain([&] {
        // From when both attempts are under way (the second's SYN waits unanswered), every
        // connection the first listener gets is taken and closed, so that each SYN sent again
        // finds room.
        NetTest::WaitUntil([&] { return done || ConnectsTo(second.listener.port, "02") > waitingSecond; });
        while (!done) Platform::CloseSocket(first.listener.Accept(50ms));
    });
    const auto s = Network::ConnectStaggered(
        {Loopback4(first.listener.port), Loopback4(second.listener.port)}, NetTest::Within(20000));
    done = true;
    drain.join();
    ASSERT_NE(s, Platform::kInvalidSocket);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(ntohs(peer.sin_port), first.listener.port);
    EXPECT_EQ(::fcntl(s, F_GETFL) & O_NONBLOCK, 0); // handed out in blocking mode
    Platform::CloseSocket(s);
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{}); // the second attempt closed
}

TEST(ConnectStaggered, TheStopEndsTheWaitAndClosesEveryAttempt) {
    SilentListener first, second;
    if (!first.full || !second.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    Platform::PollableEvent stop;
    ASSERT_TRUE(stop.Valid());
    const Platform::WaitBounds bounds(stop, Platform::Deadline::After(60000));
    const auto opened = NetTest::ConnectionsOpened();
    const int waitingFirst = ConnectsTo(first.listener.port, "02");
    const int waitingSecond = ConnectsTo(second.listener.port, "02");
    std::thread stopper([&] {
        // Both attempts under way, then the stop.
        NetTest::WaitUntil([&] {
            return ConnectsTo(first.listener.port, "02") > waitingFirst &&
                   ConnectsTo(second.listener.port, "02") > waitingSecond;
        });
        stop.Signal();
    });
    const auto start = Clock::now();
    const auto s =
        Network::ConnectStaggered({Loopback4(first.listener.port), Loopback4(second.listener.port)}, bounds);
    const auto spent = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(s, Platform::kInvalidSocket);
    EXPECT_LT(spent, 30s); // the budget was a minute
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    // A stop asked for before the call ends it as well, with no attempt started.
    const int waiting = ConnectsTo(first.listener.port, "02");
    EXPECT_EQ(Network::ConnectStaggered({Loopback4(first.listener.port)}, bounds), Platform::kInvalidSocket);
    EXPECT_EQ(ConnectsTo(first.listener.port, "02"), waiting);
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

TEST(ConnectStaggered, TwoAttemptsThatConnectInOneWakeUpLeaveOnlyTheOneHandedOut) {
    // Both addresses leave the SYNs of their attempts unanswered (full queues) until the staggered
    // connect, in a child process, waits for both. The child is then stopped, both queues are
    // drained so that the SYNs sent again connect, and the child goes on: its one wake-up finds
    // both attempts connected. It keeps the one it hands out and closes the other.
    SilentListener first, second;
    if (!first.full || !second.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const int waitingFirst = ConnectsTo(first.listener.port, "02");
    const int waitingSecond = ConnectsTo(second.listener.port, "02");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Whether an attempt connected, and the descriptors the call left open once the socket
        // it answered is closed.
        const auto opened = NetTest::ConnectionsOpened();
        int counts[2] = {0, -1};
        const auto s = Network::ConnectStaggered(
            {Loopback4(first.listener.port), Loopback4(second.listener.port)}, NetTest::Within(60000));
        if (s != Platform::kInvalidSocket) {
            Platform::CloseSocket(s);
            counts[1] = static_cast<int>(opened.StillOpen().size());
        }
        ::_exit(::write(report[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
    }
    ::close(report[1]);
    const bool bothWaiting = NetTest::WaitUntil([&] {
        return ConnectsTo(first.listener.port, "02") > waitingFirst &&
               ConnectsTo(second.listener.port, "02") > waitingSecond;
    });
    EXPECT_TRUE(bothWaiting) << "the two attempts were never under way together";
    ::kill(child, SIGSTOP);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
    // Every connection the listeners get is taken and closed until no SYN to either waits.
    EXPECT_TRUE(NetTest::WaitUntil([&] {
        first.listener.TakeConnections();
        second.listener.TakeConnections();
        return ConnectsTo(first.listener.port, "02") == 0 && ConnectsTo(second.listener.port, "02") == 0;
    }));
    ::kill(child, SIGCONT);
    int counts[2] = {-1, -1};
    EXPECT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    ::close(report[0]);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(counts[1], -1) << "no attempt connected";
    EXPECT_EQ(counts[1], counts[0]) << "an attempt that connected was left open";
}

TEST(ConnectStaggered, AnAttemptThatConnectedWhileTheProcessWasStoppedIsTaken) {
    // The address leaves the attempt's SYN unanswered (a full queue) until the staggered connect,
    // in a child process, waits for it. The child is then stopped (suspended, a debugger), the
    // queue drained so that the SYN sent again connects, and the child goes on a second after its
    // budget ended: its wait sees the attempt connected before it judges the deadline, and the
    // connection is taken.
    constexpr int64_t kBudgetMs = 2000;
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const int waiting = ConnectsTo(silent.listener.port, "02");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const auto forked = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const auto s =
            Network::ConnectStaggered({Loopback4(silent.listener.port)}, NetTest::Within(kBudgetMs));
        const char connected = s != Platform::kInvalidSocket ? 'y' : 'n';
        ::_exit(::write(report[1], &connected, 1) == 1 ? 0 : 1);
    }
    ::close(report[1]);
    EXPECT_TRUE(NetTest::WaitUntil([&] { return ConnectsTo(silent.listener.port, "02") > waiting; }))
        << "the attempt was never under way";
    ::kill(child, SIGSTOP);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(NetTest::WaitUntil([&] {
        silent.listener.TakeConnections();
        return ConnectsTo(silent.listener.port, "02") == 0;
    }));
    std::this_thread::sleep_until(forked + std::chrono::milliseconds(kBudgetMs) + 1s);
    ::kill(child, SIGCONT);
    char connected = 0;
    EXPECT_EQ(::read(report[0], &connected, 1), 1);
    ::close(report[0]);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(connected, 'y') << "the attempt that connected while the process was stopped was dropped";
}

// Lists longer than one wait watches: every attempt that fails is closed, whether the system
// refuses it at once (no route to the broadcast address) or the peer refuses it later (a closed
// port), and the next starts at once, so an accepting address at the end of the list is reached
// and handed out, and nothing else stays open. At the bound, one past it and well past it; and
// with no address that accepts.
TEST(ConnectStaggered, ListsLongerThanOneWaitWatchesCloseEveryRefusedAttempt) {
    Listener accepting;
    const Network::SocketAddress refused = Loopback4(ClosedPort());
    sockaddr_in broadcast{};
    broadcast.sin_family = AF_INET;
    broadcast.sin_port = htons(443);
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const Network::SocketAddress unroutable(&broadcast, sizeof broadcast);
    const auto opened = NetTest::ConnectionsOpened();
    for (const std::size_t length :
         {Platform::kMaxWaitFds, Platform::kMaxWaitFds + 1, 2 * Platform::kMaxWaitFds + 3}) {
        for (const bool last : {true, false}) {
            Network::SocketAddressList list;
            for (std::size_t i = 0; i < length; ++i) list.push_back(i % 2 == 0 ? unroutable : refused);
            if (last) list.back() = accepting.Address();
            std::size_t winner = 0;
            const auto s = Network::ConnectStaggered(list, NetTest::Within(20000), &winner);
            EXPECT_EQ(s != Platform::kInvalidSocket, last) << length;
            if (s != Platform::kInvalidSocket) {
                EXPECT_EQ(winner, length - 1);
                EXPECT_EQ(accepting.TakeConnections(), 1) << length;
                Platform::CloseSocket(s);
            }
            EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{})
                << length << (last ? " with" : " without") << " an accepting address at the end";
        }
    }
}

// A deadline that has passed before the call starts nothing: no attempt reaches the listener and
// nothing is left open.
TEST(ConnectStaggered, ADeadlinePassedBeforeTheCallStartsNothing) {
    Listener accepting;
    const auto opened = NetTest::ConnectionsOpened();
    EXPECT_EQ(Network::ConnectStaggered({accepting.Address()}, NetTest::Within(0)), Platform::kInvalidSocket);
    EXPECT_EQ(accepting.TakeConnections(), 0);
    EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
}

TEST(ProxyConnection, TheHandshakeAfterASlowProxyConnectionHasWhatIsLeftOfTheBudget) {
    // The proxy's first three addresses take no SYN, so its fourth is reached only after three
    // stagger delays (750 ms) of the one-second budget. Its proxy answers the CONNECT halfway
    // between the budget's end (1 s) and the end of a whole second budget from that connection
    // (1.75 s): a handshake that had only what was left has given up by then; one that got the
    // whole budget again takes the answer.
    constexpr uint32_t kBudgetMs = 4 * Network::kStaggerDelayMs;
    constexpr uint32_t kAnswerMs = kBudgetMs + 3 * Network::kStaggerDelayMs / 2;
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    Listener proxy;
    const auto start = Clock::now();
    std::thread answering([&] {
        const int c = proxy.Accept(20000ms);
        if (c < 0) return;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(kAnswerMs));
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Until the client goes away.
        char byte;
        pollfd closed{c, POLLIN, 0};
        while (::poll(&closed, 1, 20000) == 1 && ::recv(c, &byte, 1, 0) > 0) {
        }
        ::close(c);
    });
    const Network::SocketAddress quiet = Loopback4(silent.listener.port);
    auto method = Network::MakeOverHttpProxyConnection({quiet, quiet, quiet, Loopback4(proxy.port)},
                                                       {"proxy.example", 3128, "", ""});
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(kBudgetMs)), socket);
    socket.reset();
    answering.join();
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect) << Common::FormatErrorUtf8(error);
}

TEST(ProxyConnection, ABudgetUsedUpByTheProxyConnectionSendsNothing) {
    // A time-out of 0 is a budget used up: not even the proxy is connected.
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    auto method =
        Network::MakeOverHttpProxyConnection({"127.0.0.1", proxy.Port(), "", ""}, NetTest::LookupBounds());
    std::unique_ptr<Network::InterruptibleSocket> socket;
    const Common::Error error =
        method->ConnectTo(Loopback4(443), Common::RunBounds(Platform::Deadline::After(0)), socket);
    EXPECT_EQ(error.GetCode(), Network::kErrorConnect);
    EXPECT_NE(Common::FormatErrorUtf8(error).find("Connecting to the proxy has timed out"), std::string::npos)
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(proxy.Request(), "");
}

TEST(InterruptibleSocket, SendAndReceiveRules) {
    Listener l;
    std::unique_ptr<Network::InterruptibleSocket> socket;
    ASSERT_TRUE(Network::MakeDirectConnection()
                    ->ConnectTo(Loopback4(l.port), Common::RunBounds(Platform::Deadline::After(2000)), socket)
                    .IsSuccess());
    const int peer = l.Accept(2000ms);
    // Trailing empty buffers are dropped; only empty buffers send nothing and succeed.
    EXPECT_TRUE(socket->Send(NetTest::StopBounds(), "abc", 3, "", 0, "", 0));
    EXPECT_TRUE(socket->Send(NetTest::StopBounds(), nullptr, 0));
    char buf[16] = {};
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 3);

    ::send(peer, "12345", 5, MSG_NOSIGNAL);
    char part[13];
    EXPECT_EQ(socket->Receive(NetTest::StopBounds(), part, sizeof part, nullptr, 0, true),
              5u); // partial: first chunk
    ::send(peer, "12345", 5, MSG_NOSIGNAL);
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(socket->Receive(NetTest::StopBounds(), part, sizeof part, nullptr, 0, false),
              0u); // closed before 13 bytes
    ::close(peer);
}

TEST(InterruptibleSocket, InterruptReleasesABlockedReceiveForGood) {
    Listener l;
    std::unique_ptr<Network::InterruptibleSocket> socket;
    ASSERT_TRUE(Network::MakeDirectConnection()
                    ->ConnectTo(Loopback4(l.port), Common::RunBounds(Platform::Deadline::After(2000)), socket)
                    .IsSuccess());
    // The interrupt comes once the receive waits.
    const pid_t receiver = TestSupport::ThisThread();
    std::thread t([&] {
        EXPECT_TRUE(NetTest::WaitUntil([&] { return TestSupport::WaitsInPoll(receiver); }));
        socket->Interrupt();
    });
    char buf[4];
    EXPECT_EQ(socket->Receive(NetTest::StopBounds(), buf, sizeof buf, nullptr, 0, false), 0u);
    t.join();
    EXPECT_EQ(socket->Receive(NetTest::StopBounds(), buf, 1, nullptr, 0, false),
              0u); // one-way: later receives fail at once
    std::vector<uint8_t> state;
    std::unique_ptr<Network::SocketDescriptor> descriptor;
    socket->Detach(state, descriptor);
    EXPECT_EQ(state, std::vector<uint8_t>{0x02});
    EXPECT_TRUE(descriptor->IsValid());
    EXPECT_FALSE(socket->GetSocket().IsValid());
}

} // namespace
