// The REST client's secrets against the loopback servers of tests/net: the sign-in, the code and
// the registration token never follow a redirect to plain http, and reach the server escaped.
#include <functional>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/nimbra_api.h"
#include "cloud_test_support.h"
#include "support.h"

namespace {

using CloudTest::Thrown;
using NetTest::TestPki;

const Http::Credentials kCredentials{u"user@kestrin.example", u"Password-1"};

class RestSecretsTest : public ::testing::Test {
protected:
    static NetTest::HttpsServer& Server() {
        static NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"));
        return server;
    }
    // Another https address with a certificate of the same CA.
    static NetTest::HttpsServer& Other() {
        static NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"));
        return server;
    }
    // A client of Server() that redirects with `code` to <scheme>://127.0.0.1:<port> the requests
    // whose path ends with `which`.
    static std::unique_ptr<Nimbra::NimbraApi> Redirecting(int code, const std::string& scheme, int port,
                                                          const std::string& which) {
        const std::string base = "https://127.0.0.1/to/" + std::to_string(code) + "/" + scheme + "/" +
                                 std::to_string(port) + "/" + which;
        return std::make_unique<Nimbra::NimbraApi>(Http::ServerAddress(base, Server().Port()),
                                                   TestPki().Path("caA.pem"), Network::ProxySettings{});
    }
};

TEST_F(RestSecretsTest, SignInAndTokenExchangeNeverFollowARedirectToPlainHttp) {
    NetTest::PlainHttpServer plain;
    struct Step {
        const char* which;
        const char* path;
        std::function<void(Nimbra::NimbraApi&)> call;
    };
    const Step steps[] = {
        {"login", "/api/1/login", [](Nimbra::NimbraApi& api) { api.SendTOTP("123456", kCredentials); }},
        {"verify", "/api/2/totp/verify",
         [](Nimbra::NimbraApi& api) { api.SendTOTP("123456", kCredentials); }},
        {"token", "/api/2/idp/token",
         [](Nimbra::NimbraApi& api) { EXPECT_EQ(api.GetJWTTokenFromRegToken("reg-token").Type, "Bearer"); }},
    };
    for (const Step& step : steps) {
        for (const int code : {302, 307, 308}) {
            SCOPED_TRACE(std::string(step.which) + " " + std::to_string(code));
            const auto refused = Redirecting(code, "http", plain.Port(), step.which);
            const Common::Error error = Thrown([&] { step.call(*refused); });
            EXPECT_EQ(CloudTest::Codes(error), (std::vector<uint32_t>{0x2470001, 0x2260001}));
            const std::string address =
                "\"http://127.0.0.1:" + std::to_string(plain.Port()) + step.path + "\"";
            EXPECT_NE(CloudTest::Text(error.GetReason()).find(address), std::string::npos)
                << CloudTest::Text(error.GetReason());
            // The same redirect to another https address is followed.
            const auto followed = Redirecting(code, "https", Other().Port(), step.which);
            step.call(*followed);
        }
    }
    EXPECT_EQ(plain.Accepts(), 0);
}

// The bodies a server received, in order.
std::vector<std::string> ReceivedBodies(const std::string& log) {
    std::vector<std::string> bodies;
    std::istringstream lines(NetTest::ReadFile(log));
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
        Json::Value record;
        std::string errors;
        std::istringstream stream(line);
        if (Json::parseFromStream(builder, stream, &record, &errors))
            bodies.push_back(record["body"].asString());
    }
    return bodies;
}

TEST_F(RestSecretsTest, ControlCharactersAreEscapedInTheSignInBodies) {
    NetTest::TempDir dir;
    NetTest::HttpsServer server(TestPki().Path("srvA.pem"), TestPki().Path("srvA.key"), dir.File("requests"));
    Nimbra::NimbraApi client(Http::ServerAddress("https://127.0.0.1", server.Port()),
                             TestPki().Path("caA.pem"), Network::ProxySettings{});
    client.SendTOTP("12\x01"
                    "34",
                    Http::Credentials{u"us\u0001er", u"pass\u0001\u001fword"});
    const std::vector<std::string> bodies = ReceivedBodies(dir.File("requests"));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], R"({"username" : "us\u0001er", "password" : "pass\u0001\u001fword"})");
    EXPECT_EQ(bodies[1], R"({"code":"12\u000134"})");
}

} // namespace
