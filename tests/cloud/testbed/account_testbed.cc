// The account server client against the testbed's account server, which checks the document,
// the signature, the password digest, the headers and the authorization of every request. Runs
// inside testbed/run (see tests/cloud/CMakeLists.txt).
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "../cloud_test_support.h"
#include "cloud/account_server.h"
#include "core/text_conversion.h"
#include "net/http/curl_options.h"
#include "net/http/curl_transport.h"

namespace {

using CloudTest::At;
using CloudTest::Codes;
using CloudTest::Text;
using namespace Backup::Online;

// The testbed's description of itself (KESTRIN_TESTBED_INFO).
Json::Value Info() {
    const char* path = std::getenv("KESTRIN_TESTBED_INFO");
    if (path == nullptr) return Json::Value();
    std::ifstream file(path);
    Json::Value info;
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, file, &info, &errors)) return Json::Value();
    return info;
}

// One request on the control socket (plain HTTP over a Unix socket); answers the status line's
// code and the body.
std::pair<int, std::string> Control(const std::string& method, const std::string& path,
                                    const std::string& body) {
    const std::string socketPath = Info()["control"].asString();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, "socket failed"};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) {
        close(fd);
        return {0, "control path too long"};
    }
    socketPath.copy(address.sun_path, socketPath.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return {0, "connect failed"};
    }
    const std::string request =
        method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    const size_t space = answer.find(' ');
    const size_t bodyStart = answer.find("\r\n\r\n");
    if (space == std::string::npos || bodyStart == std::string::npos) return {0, answer};
    return {std::atoi(answer.c_str() + space + 1), answer.substr(bodyStart + 4)};
}

class AccountServerOnTestbed : public testing::Test {
protected:
    void SetUp() override {
        m_info = Info();
        if (m_info.isNull()) GTEST_SKIP() << "not inside the testbed (run through testbed/run)";
        ASSERT_EQ(Control("POST", "/reset", "{}").first, 200);
        m_options = std::make_shared<Http::Curl::GlobalOptions>();
        // The account server is trusted through the system store, as the tool does it.
        m_options->SetCaProvider(Http::Curl::EnumSystemCACertificates);
        m_options->SetDefaultProtocol("https");
        m_factory = std::make_unique<Http::Curl::TransportFactory>(m_options);
        m_user = {Common::Utf8ToUnicode(m_info["account"]["login"].asString()),
                  Common::Utf8ToUnicode(m_info["account"]["password"].asString())};
    }

    void Set(const std::string& json) { ASSERT_EQ(Control("POST", "/settings", json).first, 200) << json; }

    void ExpectNoProblems() {
        const auto [status, body] = Control("GET", "/problems", "");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, "[]");
    }

    Http::ServerAddress Server() const {
        return Http::ServerAddress("https://" + m_info["rest_host"].asString(), 443);
    }

    std::unique_ptr<AccountServer> ByPassword(const LoginCredentials& credentials) {
        return std::make_unique<AccountServerImpl>(
            u"", MakeRequestFactory(m_factory->CreateTransportWithCredentials(Server(), credentials),
                                    "/api/1/rpc"));
    }

    std::unique_ptr<AccountServer> ByToken(const std::string& jwt) {
        return std::make_unique<AccountServerImpl>(
            u"", MakeRequestFactory(m_factory->CreateTransportWithToken(Server(), Http::Token{"Bearer", jwt}),
                                    "/api/1/rpc"));
    }

    // A bearer token of the account, from the data centre's token exchange.
    std::string ExchangeToken() {
        const Json::Value& dc = m_info["services"]["dc"];
        auto transport = m_factory->CreateTransportWithToken(
            Http::ServerAddress("https://" + dc["host"].asString(), 443), Http::Token());
        Http::TransportRequest request;
        request.Path = "/api/2/idp/token";
        request.Headers["Content-Type"] = "application/x-www-form-urlencoded";
        request.Headers["Origin"] = m_info["portal_origin"].asString();
        const std::string form = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" +
                                 m_info["account"]["token"].asString();
        request.Body.assign(form.begin(), form.end());
        const Http::TransportResult result = transport->Post(request);
        EXPECT_EQ(result.ResponseCode, 200);
        Json::Value answer;
        std::istringstream body(std::string(result.Body.begin(), result.Body.end()));
        std::string errors;
        Json::CharReaderBuilder builder;
        EXPECT_TRUE(Json::parseFromStream(builder, body, &answer, &errors)) << errors;
        return answer["access_token"].asString();
    }

    RedirectInfo Marked() const {
        RedirectInfo record;
        record.Host = u"untouched";
        record.Port = 1;
        return record;
    }

    Json::Value m_info;
    std::shared_ptr<Http::Curl::GlobalOptions> m_options;
    std::unique_ptr<Http::TransportFactory> m_factory;
    LoginCredentials m_user;
};

TEST_F(AccountServerOnTestbed, RedirectByPassword) {
    RedirectInfo record;
    const Common::Error error = ByPassword(m_user)->GetRedirect(m_user, u"", record);
    ASSERT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_EQ(Common::UnicodeToUtf8(record.Host), m_info["services"]["reg"]["host"].asString());
    EXPECT_EQ(record.Port, 443u);
    EXPECT_FALSE(record.Cipher.empty());
    EXPECT_EQ(record.AccountId, 1001u);
    EXPECT_EQ(record.BrandId, 1u);
    EXPECT_FALSE(record.BackupsNotAllowed);
    ExpectNoProblems();
}

TEST_F(AccountServerOnTestbed, RedirectByToken) {
    const std::string jwt = ExchangeToken();
    ASSERT_FALSE(jwt.empty());
    RedirectInfo record;
    const Common::Error error = ByToken(jwt)->GetRedirectByJwt(Common::Utf8ToUnicode(jwt), 0, record);
    ASSERT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_EQ(Common::UnicodeToUtf8(record.Host), m_info["services"]["reg"]["host"].asString());
    EXPECT_EQ(record.Port, 443u);
    EXPECT_FALSE(record.Cipher.empty());
    ExpectNoProblems();
}

TEST_F(AccountServerOnTestbed, Failures) {
    struct Case {
        const char* settings;
        std::vector<uint32_t> codes;
        std::string lastText; // text of the last record checked ("" = not checked)
    };
    const Case cases[] = {
        {R"({"account.status": "BadCredentials"})",
         {0x12700A7, 0x40014, 0x1270003},
         "The user name or password is incorrect."},
        {R"({"account.status": "AccountAbsent"})", {0x12700A7, 0x40014, 0x1270005}, ""},
        {R"({"account.status": "InternalError"})",
         {0x12700A7, 0x12700B9, 0x12700BD},
         "The request has failed. Status: 'InternalError'."},
        {R"({"account.http_status": 500})", {0x12700A7, 0x12700FE, 0x2470017}, ""},
        {R"({"account.http_status": 503, "account.reason": "maintenance"})",
         {0x12700A7, 0x12700BD, 0x2470012},
         ""},
        {R"({"auth.reject": true})", {0x12700A7, 0x1270003, 0x247000B}, ""},
        {R"({"account.malformed": true})", {0x12700A7, 0x12700AC, 0x12700D0}, ""},
        {R"({"account.empty_description": true})",
         {0x12700A7, 0x12700AC, 0x12700D0},
         "The XML format in the server response is invalid."},
        {R"({"account.omit": "Data"})", {0x12700A7, 0x12700AC, 0x12700D0}, "Can't get \"Data\" XML tag!"},
        {R"({"account.omit": "Cipher"})", {0x12700A7, 0x12700AC, 0x12700D0}, "Can't get \"Cipher\" XML tag!"},
        {R"({"account.omit": "BackupsAllowed"})",
         {0x12700A7, 0x12700AC, 0x12700D0},
         "Can't get \"BackupsAllowed\" XML tag!"},
        {R"({"account.reg_port": 70000})",
         {0x12700A7, 0x12700AC, 0x12700AC},
         "Failed to parse the response."},
        {R"({"account.reg_port": 0, "account.port_hex": true})", {0x12700A7, 0x12700AC, 0x12700AC}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_EQ(Control("POST", "/reset", "{}").first, 200);
        Set(c.settings);
        RedirectInfo record = Marked();
        const Common::Error error = ByPassword(m_user)->GetRedirect(m_user, u"", record);
        EXPECT_EQ(Codes(error), c.codes) << Common::FormatErrorUtf8(error);
        if (!c.lastText.empty()) {
            EXPECT_EQ(Text(At(error, c.codes.size() - 1)), c.lastText);
        }
        EXPECT_EQ(record.Host, u"untouched");
        EXPECT_EQ(record.Port, 1u);
    }
}

TEST_F(AccountServerOnTestbed, HexadecimalPortIsRead) {
    Set(R"({"account.port_hex": true, "account.reg_port": 8443})");
    RedirectInfo record;
    const Common::Error error = ByPassword(m_user)->GetRedirect(m_user, u"", record);
    ASSERT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_EQ(record.Port, 8443u);
}

TEST_F(AccountServerOnTestbed, TokenPathFailures) {
    const std::string jwt = ExchangeToken();
    Set(R"({"account.status": "BadCredentials"})");
    RedirectInfo record = Marked();
    EXPECT_EQ(Codes(ByToken(jwt)->GetRedirectByJwt(Common::Utf8ToUnicode(jwt), 0, record)),
              (std::vector<uint32_t>{0x12700A7, 0x40014, 0x1270003}));
    // A token the server does not know is refused with 401.
    Set(R"({"account.status": "OK"})");
    EXPECT_EQ(Codes(ByToken("a.b.c")->GetRedirectByJwt(u"a.b.c", 0, record)),
              (std::vector<uint32_t>{0x12700A7, 0x1270003, 0x247000B}));
    EXPECT_EQ(record.Host, u"untouched");
}

TEST_F(AccountServerOnTestbed, UnreachableServer) {
    Set(R"({"listen.api": false})");
    RedirectInfo record = Marked();
    const Common::Error error = ByPassword(m_user)->GetRedirect(m_user, u"", record);
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700A7, 0x12700AE, 0x2470001, 0x2260007}))
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(record.Host, u"untouched");
}

TEST_F(AccountServerOnTestbed, CredentialsTravelOverHttpsOnly) {
    const Http::ServerAddress plain("http://" + m_info["rest_host"].asString(), 443);
    AccountServerImpl server(
        u"", MakeRequestFactory(m_factory->CreateTransportWithCredentials(plain, m_user), "/api/1/rpc"));
    RedirectInfo record = Marked();
    const Common::Error error = server.GetRedirect(m_user, u"", record);
    // libcurl refuses the scheme before anything is sent (result 1: unsupported protocol).
    EXPECT_EQ(Codes(error), (std::vector<uint32_t>{0x12700A7, 0x12700AE, 0x2470001, 0x2260001}))
        << Common::FormatErrorUtf8(error);
    EXPECT_EQ(record.Host, u"untouched");
}

} // namespace
