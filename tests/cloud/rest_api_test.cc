#include <gtest/gtest.h>
#include <string>

#include "cloud/nimbra_api.h"
#include "cloud_test_support.h"

namespace {

using CloudTest::Codes;
using CloudTest::Text;
using CloudTest::Thrown;

TEST(RestNormalizeUrlTest, Table) {
    const struct {
        const char* Input;
        const char* Expected;
    } cases[] = {
        {"  api.kestrin.example\\ ", "https://api.kestrin.example"},
        {"api.kestrin.example//", "https://api.kestrin.example/"},
        {"api.kestrin.example/", "https://api.kestrin.example"},
        {"", "https://"},
        {"   ", "https://"},
        {"/", "https://"},
        {"http://api.kestrin.example/", "http://api.kestrin.example"},
        {"host/path://x", "host/path://x"},
        {"\tHTTPS://Api.Example:8443/base/\n", "HTTPS://Api.Example:8443/base"},
        {"host\xc2\xa0", "https://host\xc2\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Input);
        EXPECT_EQ(Nimbra::NormalizeUrl(c.Input), c.Expected);
    }
}

TEST(RestServerAddressTest, PortIs443AndOptionsVerify) {
    const Http::ServerAddress address = Http::UrlServerAddress("https://dc1.kestrin.example:8443", 443);
    EXPECT_EQ(address.Host, "https://dc1.kestrin.example:8443");
    EXPECT_EQ(address.Port, 443);
    const auto options = Nimbra::MakeCurlOptions("/some/bundle.pem");
    EXPECT_EQ(options->CaFile(), "/some/bundle.pem");
    EXPECT_EQ(options->VerifyHost(), 2);
    EXPECT_EQ(options->VerifyPeer(), 1);
    EXPECT_EQ(options->DefaultProtocol(), "https");
    const auto system = Nimbra::MakeSystemStoreCurlOptions();
    EXPECT_EQ(system->VerifyHost(), 2);
    EXPECT_EQ(system->VerifyPeer(), 1);
    EXPECT_EQ(system->DefaultProtocol(), "https");
    EXPECT_EQ(system->CaState(), 0); // a provider, loaded at the first request
    EXPECT_EQ(std::string(Nimbra::PortalOrigin).rfind("https://", 0), 0u);
    EXPECT_NE(std::string(Nimbra::PortalOrigin).back(), '/');
}

Http::TransportResult Result(int32_t status, const std::string& body) {
    Http::TransportResult result;
    result.ResponseCode = status;
    result.Body.assign(body.begin(), body.end());
    return result;
}

const char kTwoFactorText[] =
    "Cannot accept the credentials because two-factor authentication is enabled in the backup console. To "
    "register the machine, use registration token or code. Contact your organization administrator for "
    "details "
    "about two-factor authentication.";

TEST(RestCheckResponseTest, StatusTable) {
    const struct {
        int32_t Status;
        std::string Body;
        std::vector<uint32_t> Codes; // empty: no error
        std::string Text;
    } cases[] = {
        {200, "", {}, ""},
        {399, "not json", {}, ""},
        {401, R"({"error":{"code":1037,"message":"2FA"}})", {0x640002}, kTwoFactorText},
        {401,
         R"({"error":{"code":1000,"message":"wrong"}})",
         {0x640002},
         "The login or password is incorrect."},
        {401,
         R"({"error":{"code":"bad_login","message":"Wrong password"}})",
         {0x640002},
         "bad_login: Wrong password"},
        {401, R"({"error":{"code":"bad_login"}})", {0x640002}, "bad_login: "},
        {401, R"({"other":1})", {0x640002}, "The login or password is incorrect."},
        {401, R"({"error":{"code":null}})", {0x640002}, "The login or password is incorrect."},
        {401, R"({"error":{"code":true}})", {0x640002}, "The login or password is incorrect."},
        {401, "// a comment\n{\"error\":{\"code\":1037}}", {0x640002}, kTwoFactorText},
        {401, R"({"error":{"code":-5}})", {0x640008, 0x640004}, "Unexpected response from server received."},
        {401,
         R"({"error":{"code":4294968333}})",
         {0x640008, 0x640004},
         "Unexpected response from server received."},
        {401,
         R"({"error":{"code":[1037]}})",
         {0x640008, 0x640004},
         "Unexpected response from server received."},
        {401, R"({"error":"denied"})", {0x640008, 0x640004}, "Unexpected response from server received."},
        {401,
         R"({"error":{"code":"x","message":7}})",
         {0x640008, 0x640004},
         "Unexpected response from server received."},
        {401, R"([1,2])", {0x640008, 0x640004}, "Unexpected response from server received."},
        {401, "<html>Unauthorized</html>", {0x640004}, ""},
        {401, "", {0x640004}, ""},
        {403,
         "",
         {0x640006},
         "Access denied. Possible reasons:\n1) The account is disabled. Contact your service administrator.\n"
         "2) The account does not belong to a customer group. Enter another account.\n"
         "3) The account has no rights to register machines. Contact your service administrator."},
        {404,
         "",
         {0x640003},
         "Failed to connect to the backup account server. Contact your service administrator."},
        {423, "", {0x640005}, "The backup account is not activated or is disabled."},
        {503, "", {0x640003}, "The management server is unavailable."},
        {418, "", {0x640003}, "An unexpected error has occurred. HTTP response code: 418."},
        {400, "", {0x640003}, "An unexpected error has occurred. HTTP response code: 400."},
        {500, "", {0x640003}, "An unexpected error has occurred. HTTP response code: 500."},
    };
    const Common::TraceLocation caller = TRACE_LOCATION;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Status) + " " + c.Body);
        const Http::TransportResult result = Result(c.Status, c.Body);
        if (c.Codes.empty()) {
            EXPECT_NO_THROW(Nimbra::CheckResponse(result, caller));
            continue;
        }
        const Common::Error error = Thrown([&] { Nimbra::CheckResponse(result, caller); });
        EXPECT_EQ(Codes(error), c.Codes);
        if (c.Codes[0] == 0x640004) {
            EXPECT_EQ(Text(error).rfind("Failed to parse json: ", 0), 0u) << Text(error);
            continue;
        }
        EXPECT_EQ(Text(error), c.Text);
        EXPECT_EQ(error.GetLocation().Line, caller.Line);
        if (c.Codes[0] == 0x640008) {
            EXPECT_STREQ(error.GetFieldNames(), "Response,$module");
            EXPECT_EQ(std::string(error.GetString("Response")), c.Body);
            EXPECT_EQ(Text(error.GetReason()).rfind("Failed to parse json: ", 0), 0u);
        } else {
            EXPECT_STREQ(error.GetFieldNames(), "StatusCode,$module");
            EXPECT_EQ(error.GetNumber("StatusCode"), static_cast<uint64_t>(c.Status));
        }
    }
}

TEST(RestParseJsonTest, ReportsTheReadersFailure) {
    const std::string good = "/* header */ {\"a\": [1, \"x\"]} // tail";
    const Json::Value value = Nimbra::ParseJson(Http::Bytes(good.begin(), good.end()));
    EXPECT_EQ(value["a"][1].asString(), "x");
    const std::string bad = "{\"a\": }";
    const Common::Error error = Thrown([&] { Nimbra::ParseJson(Http::Bytes(bad.begin(), bad.end())); });
    EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x640004});
    EXPECT_NE(Text(error).find("Line 1, Column 7"), std::string::npos) << Text(error);
    EXPECT_EQ(Text(error).back(), '.');
    // Nesting beyond the reader's limit is a failure, not a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(Thrown([&] { Nimbra::ParseJson(Http::Bytes(deep.begin(), deep.end())); }).GetCode(), 0x640004u);
}

} // namespace
