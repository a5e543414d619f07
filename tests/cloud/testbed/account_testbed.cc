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
#include <vector>

#include "../cloud_test_support.h"
#include "cloud/account_server.h"
#include "core/text_conversion.h"
#include "net/http/curl_options.h"
#include "net/http/curl_transport.h"
#include "testbed_support.h"

namespace {

using CloudTest::At;
using CloudTest::Codes;
using CloudTest::Text;
using CloudTestbed::Set;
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

class AccountServerOnTestbed : public CloudTestbed::TestbedTest {
protected:
    void SetUp() override {
        CloudTestbed::TestbedTest::SetUp();
        if (HasFatalFailure()) return;
        m_info = Info();
        ASSERT_FALSE(m_info.isNull());
        m_options = std::make_shared<Http::Curl::GlobalOptions>();
        // The account server is trusted through the system store, as the tool does it.
        m_options->SetCaProvider(Http::Curl::EnumSystemCACertificates);
        m_options->SetDefaultProtocol("https");
        m_factory = std::make_unique<Http::Curl::TransportFactory>(m_options);
        m_user = {Common::Utf8ToUnicode(m_info["account"]["login"].asString()),
                  Common::Utf8ToUnicode(m_info["account"]["password"].asString())};
    }

    void ExpectNoProblems() const { EXPECT_EQ(NewProblems(), std::vector<std::string>()); }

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
        {"account.status=BadCredentials",
         {0x12700A7, 0x40014, 0x1270003},
         "The user name or password is incorrect."},
        {"account.status=AccountAbsent", {0x12700A7, 0x40014, 0x1270005}, ""},
        {"account.status=InternalError",
         {0x12700A7, 0x12700B9, 0x12700BD},
         "The request has failed. Status: 'InternalError'."},
        {"account.http_status=500", {0x12700A7, 0x12700FE, 0x2470017}, ""},
        {"account.http_status=503 account.reason=maintenance", {0x12700A7, 0x12700BD, 0x2470012}, ""},
        {"auth.reject=true", {0x12700A7, 0x1270003, 0x247000B}, ""},
        {"account.malformed=true", {0x12700A7, 0x12700AC, 0x12700D0}, ""},
        {"account.empty_description=true",
         {0x12700A7, 0x12700AC, 0x12700D0},
         "The XML format in the server response is invalid."},
        {"account.omit=Data", {0x12700A7, 0x12700AC, 0x12700D0}, "Can't get \"Data\" XML tag!"},
        {"account.omit=Cipher", {0x12700A7, 0x12700AC, 0x12700D0}, "Can't get \"Cipher\" XML tag!"},
        {"account.omit=BackupsAllowed",
         {0x12700A7, 0x12700AC, 0x12700D0},
         "Can't get \"BackupsAllowed\" XML tag!"},
        {"account.reg_port=70000", {0x12700A7, 0x12700AC, 0x12700AC}, "Failed to parse the response."},
        {"account.reg_port=0 account.port_hex=true", {0x12700A7, 0x12700AC, 0x12700AC}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        CloudTestbed::Reset();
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
    Set("account.port_hex=true account.reg_port=8443");
    RedirectInfo record;
    const Common::Error error = ByPassword(m_user)->GetRedirect(m_user, u"", record);
    ASSERT_TRUE(error.IsSuccess()) << Common::FormatErrorUtf8(error);
    EXPECT_EQ(record.Port, 8443u);
}

TEST_F(AccountServerOnTestbed, TokenPathFailures) {
    const std::string jwt = ExchangeToken();
    Set("account.status=BadCredentials");
    RedirectInfo record = Marked();
    EXPECT_EQ(Codes(ByToken(jwt)->GetRedirectByJwt(Common::Utf8ToUnicode(jwt), 0, record)),
              (std::vector<uint32_t>{0x12700A7, 0x40014, 0x1270003}));
    // A token the server does not know is refused with 401.
    Set("account.status=OK");
    EXPECT_EQ(Codes(ByToken("a.b.c")->GetRedirectByJwt(u"a.b.c", 0, record)),
              (std::vector<uint32_t>{0x12700A7, 0x1270003, 0x247000B}));
    EXPECT_EQ(record.Host, u"untouched");
}

TEST_F(AccountServerOnTestbed, UnreachableServer) {
    Set("listen.api=false");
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
