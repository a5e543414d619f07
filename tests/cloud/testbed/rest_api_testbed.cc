// The REST client against the testbed's REST host and data centre.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "../cloud_test_support.h"
#include "cloud/nimbra_api.h"
#include "testbed_support.h"

namespace {

using CloudTest::Codes;
using CloudTest::Text;
using CloudTest::Thrown;
using CloudTestbed::Env;
using CloudTestbed::Set;

// The regional lookup takes the login as narrow text, while the tests spell it again as a UTF-16
// literal in Http::Credentials. A change here has to be made in those literals too.
const char kLogin[] = "user@kestrin.example";
const char16_t kPassword[] = u"Correct-Horse-7";
const char kToken[] = "kestrin-registration-token-0001";
// Written without a trailing slash because GetRegionalServer's answer is compared with it
// character for character.
const char kDataCentre[] = "https://dc1.kestrin.example";

// Builds on TestbedTest, whose SetUp resets the settings and marks the log and the problem list.
// The helpers here are static, so a lambda can call them without capturing the fixture.
class RestTestbedTest : public CloudTestbed::TestbedTest {
protected:
    static std::string Bundle() { return Env("KESTRIN_TESTBED_CA_BUNDLE"); }
    // A client without credentials. The regional lookup, the second-factor flow and the token
    // exchange start from it, since they take the login, credentials or token as an argument of
    // the call.
    static std::unique_ptr<Nimbra::NimbraApi> Anonymous(const std::string& url = kDataCentre) {
        return std::make_unique<Nimbra::NimbraApi>(Http::UrlServerAddress(url, 443), Bundle(),
                                                   Network::ProxySettings{});
    }
    // Builds a new client on every call. The session cookie is read back from the client that
    // signed in, so a test that needs the session must keep the pointer instead of calling this
    // twice.
    static std::unique_ptr<Nimbra::NimbraApi> WithPassword(const std::u16string& password = kPassword) {
        return std::make_unique<Nimbra::NimbraApi>(Http::UrlServerAddress(kDataCentre, 443),
                                                   Http::Credentials{u"user@kestrin.example", password},
                                                   Bundle(), Network::ProxySettings{});
    }
    // The names of the cookies a request carried; "-" when it carried none.
    static std::string CookieNames(const Json::Value& record) {
        // Indexing a const Json::Value by an absent key gives a null value, so a record without
        // "cookie" and one with a null there both end here.
        if (record["cookie"].isNull()) return "-";
        std::string names;
        for (const auto& name : record["cookie"]["names"]) names += name.asString() + " ";
        // Each name is followed by a blank and the session comes last without one: the names dc
        // and sid with the session basic give "dc sid basic".
        return names + record["cookie"]["session"].asString();
    }
};

TEST_F(RestTestbedTest, RegionalServerOfTheLogin) {
    // The leading blanks, the trailing slash and the trailing blank have to be gone after
    // NormalizeUrl, or the lookup below would not reach the host.
    const auto client = Anonymous(Nimbra::NormalizeUrl("  api.kestrin.example/ "));
    EXPECT_EQ(client->GetRegionalServer(kLogin), kDataCentre);
    // Read before the further lookups, which would add records after the same mark. The wait can
    // end with fewer records than expected, so the size is asserted before records[0] is touched.
    const auto records = Requests("api", "/api/1/accounts/", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["login"].asString(), kLogin);
    EXPECT_EQ(records[0]["headers"]["Origin"].asString(), Nimbra::PortalOrigin);
    // Another login is unknown (404); a failing lookup gives its status error.
    EXPECT_EQ(Codes(Thrown([&] { client->GetRegionalServer("someone@else.example"); })),
              std::vector<uint32_t>{0x640003});
    // The same login that was found above now fails, so the error comes from the status alone. The
    // status also stays readable as a number in the error, apart from the text.
    Set("regional.status=503");
    const Common::Error error = Thrown([&] { client->GetRegionalServer(kLogin); });
    EXPECT_EQ(Text(error), "The management server is unavailable.");
    EXPECT_EQ(error.GetNumber("StatusCode"), 503u);
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, RegionalServerNamedWithoutHttpsScheme) {
    const auto client = Anonymous("api.kestrin.example");
    // Without a scheme the server is reached by HTTPS.
    Set("regional.server_url=dc1.kestrin.example");
    // The answer is the configured address as it stands, with no scheme put in front. A second
    // client is then built from that very string to show that it works as a server address.
    const std::string url = client->GetRegionalServer(kLogin);
    EXPECT_EQ(url, "dc1.kestrin.example");
    Nimbra::NimbraApi signIn(Http::UrlServerAddress(url, 443), Bundle(), Network::ProxySettings{});
    Set("account.2fa=true");
    signIn.SendTOTP("123456", Http::Credentials{u"user@kestrin.example", kPassword});
    // One login record at the data centre proves that the address without a scheme led there.
    EXPECT_EQ(Requests("dc", "/api/1/login", 1).size(), 1u);
    // Another scheme is refused before anything is sent there.
    for (const char* other : {"http://dc1.kestrin.example", "HTTP://dc1.kestrin.example", "ftp://x"}) {
        SCOPED_TRACE(other);
        Set(std::string("regional.server_url=") + other);
        const Common::Error error = Thrown([&] { client->GetRegionalServer(kLogin); });
        EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x640008});
        // The refused address is kept in the error's "Response", so a log of the error shows what
        // the service sent. The check searches for it because other text may surround it.
        EXPECT_NE(std::string(error.GetString("Response")).find(other), std::string::npos);
    }
    // The scheme is compared without regard to case, but the address is handed back in the
    // spelling received, here with HTTPS in capitals.
    Set("regional.server_url=HTTPS://dc1.kestrin.example");
    EXPECT_EQ(client->GetRegionalServer(kLogin), "HTTPS://dc1.kestrin.example");
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, SignInCheckWithoutSecondFactorKeepsTheCookieForTheHostList) {
    const auto client = WithPassword();
    // Answering false here means that the password alone signed in. The check itself leaves the
    // session cookie in the client, which is why GetHosts follows on the same object.
    EXPECT_FALSE(client->Is2FAEnabled());
    EXPECT_NE(client->GetCookie().find("sid="), std::string::npos);
    const std::vector<Nimbra::HostInfo> hosts = client->GetHosts();
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].Host, "storage.kestrin.example");
    EXPECT_EQ(hosts[0].Name, "storage");
    EXPECT_EQ(hosts[0].Port, 443u);
    EXPECT_EQ(hosts[2].Name, "backup_server");
    const auto records = Requests("dc", "/api/1/users/self/hosts", 1);
    ASSERT_EQ(records.size(), 1u);
    // The session basic ties the host request to the cookie set by the sign-in check.
    EXPECT_EQ(CookieNames(records[0]), "dc sid basic");
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, SignInCheckAnswers) {
    struct Case {
        const char* Settings;
        bool Answer;
    };
    // The first row is the one that answers true. The others are refusals or server errors, and
    // they answer false instead of throwing, even for a 500, an HTML page under a 403 or a JSON
    // array under a 401.
    const Case cases[] = {
        {"account.2fa=true", true},
        {"auth.reject=true", false},
        {"auth.reject=true auth.error_code=bad_login", false},
        {"signin.status=500", false},
        {"signin.status=403 signin.body='<html>denied</html>'", false},
        {"signin.status=401 signin.body='[1]'", false},
        {"signin.status=401 signin.body='{\"error\":{\"code\":\"1037\"}}'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        // Reset comes before Set so that a status or body from the row before cannot mix with this
        // row's settings.
        CloudTestbed::Reset();
        Set(c.Settings);
        const auto client = WithPassword();
        EXPECT_EQ(client->Is2FAEnabled(), c.Answer);
        // Only a status below 400 sets the cookie.
        EXPECT_EQ(client->GetCookie(), "");
    }
    // A 401 whose body is not JSON is a parse failure.
    CloudTestbed::Reset();
    // The status decides here: an HTML body under a 403 answered false in the table above, while
    // under a 401 the body has to be JSON.
    Set("signin.status=401 signin.body='<html>Unauthorized</html>'");
    EXPECT_EQ(Codes(Thrown([] { WithPassword()->Is2FAEnabled(); })), std::vector<uint32_t>{0x640004});
}

TEST_F(RestTestbedTest, SecondFactorFlowCarriesTheCookieToVerificationAndHostList) {
    Set("account.2fa=true");
    ASSERT_TRUE(WithPassword()->Is2FAEnabled());
    // The check and the code entry use separate clients. The cookie followed below is therefore
    // the one that SendTOTP obtained, not one left over from the check.
    const auto client = Anonymous();
    client->SendTOTP("123456", Http::Credentials{u"user@kestrin.example", kPassword});
    EXPECT_NE(client->GetCookie().find("sid="), std::string::npos);
    // This client was built without credentials, so the list depends on the verified cookie; the
    // null "auth" checked further down confirms that no authorization went along.
    EXPECT_EQ(client->GetHosts().size(), 3u);

    const auto login = Requests("dc", "/api/1/login", 1);
    const auto verify = Requests("dc", "/api/2/totp/verify", 1);
    const auto hosts = Requests("dc", "/api/1/users/self/hosts", 1);
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(verify.size(), 1u);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(CookieNames(login[0]), "-");
    EXPECT_EQ(login[0]["headers"]["Content-Type"].asString(), "application/json");
    // The session changes along the way: the login request carries no cookie, verification carries
    // the one from login, and the host list the one from verification. Keeping the login cookie
    // after verification would fail the last of these checks.
    EXPECT_EQ(CookieNames(verify[0]), "dc sid login");
    EXPECT_EQ(verify[0]["body"]["valid"].asBool(), true);
    EXPECT_EQ(CookieNames(hosts[0]), "dc sid verified");
    EXPECT_TRUE(hosts[0]["auth"].isNull());
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, VerificationReplyWithoutCookieEmptiesIt) {
    Set("account.2fa=true totp.set_cookie=false");
    const auto client = Anonymous();
    // SendTOTP succeeds even though the reply sets no cookie. The cookie from the login step is
    // not kept as a fallback, so the client ends up with an empty one.
    client->SendTOTP("123456", Http::Credentials{u"user@kestrin.example", kPassword});
    EXPECT_EQ(client->GetCookie(), "");
    const Common::Error error = Thrown([&] { client->GetHosts(); });
    EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x640002});
    // The host request did go out, without a cookie, so the error above is the service's refusal
    // and not a check made in the client beforehand.
    const auto hosts = Requests("dc", "/api/1/users/self/hosts", 1);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(CookieNames(hosts[0]), "-");
}

TEST_F(RestTestbedTest, VerificationFailures) {
    struct Case {
        const char* Settings;
        const char* Code;
        std::vector<uint32_t> Codes;
        const char* Text;
    };
    // The rows cover both steps of SendTOTP, verification first and then the login before it. A
    // "valid" that is the string "true" is refused like an absent one, because a JSON boolean is
    // required; a reply that is not JSON at all gets another code than JSON of the wrong shape.
    const Case cases[] = {
        {"totp.reject=true", "123456", {0x640011}, "The provided 2FA code is not valid"},
        {"", "654321", {0x640011}, "The provided 2FA code is not valid"},
        {"totp.reply='{\"other\":true}'", "123456", {0x640008}, "Unexpected response from server received."},
        {"totp.reply='{\"valid\":\"true\"}'",
         "123456",
         {0x640008},
         "Unexpected response from server received."},
        {"totp.reply='[true]'", "123456", {0x640008}, "Unexpected response from server received."},
        {"totp.reply='no json'", "123456", {0x640004}, nullptr},
        {"totp.status=429",
         "123456",
         {0x640003},
         "An unexpected error has occurred. HTTP response code: 429."},
        {"login.status=503", "123456", {0x640003}, "The management server is unavailable."},
        {"login.status=423", "123456", {0x640005}, "The backup account is not activated or is disabled."},
        {"auth.reject=true", "123456", {0x640002}, "The login or password is incorrect."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        CloudTestbed::Reset();
        // Each row's settings are added to the enabled second factor. The row with no settings
        // fails through its wrong code 654321 instead.
        Set(std::string("account.2fa=true ") + c.Settings);
        const auto client = Anonymous();
        const Common::Error error = Thrown([&] {
            client->SendTOTP(c.Code, Http::Credentials{u"user@kestrin.example", kPassword});
        });
        EXPECT_EQ(Codes(error), c.Codes);
        if (c.Text) {
            EXPECT_EQ(Text(error), c.Text);
        }
        // These two codes mean that the reply was read but not accepted, and such errors must
        // carry it. Indexing [0] is valid because each row lists one code.
        if (c.Codes[0] == 0x640008 || c.Codes[0] == 0x640011) {
            EXPECT_NE(std::string(error.GetString("Response")), "");
        }
    }
}

TEST_F(RestTestbedTest, CredentialsAreEscapedInTheLoginBody) {
    const std::u16string password = u"pa\"ss\\w\u00f6rd\t";
    // The same password in UTF-8 inside a shell word: U+00F6 becomes the bytes C3 B6. The single
    // quotes keep the double quote, the backslash and the tab literal, so the value itself must
    // not contain a single quote.
    Set("account.2fa=true account.password='pa\"ss\\w\xc3\xb6rd\t'");
    const auto client = Anonymous();
    client->SendTOTP("123456", Http::Credentials{u"user@kestrin.example", password});
    EXPECT_EQ(client->GetHosts().size(), 3u);
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, TokenExchange) {
    const Http::Token token = Anonymous()->GetJWTTokenFromRegToken(kToken);
    EXPECT_EQ(token.Type, "Bearer");
    // A JWT has three parts joined by dots, so two dots are expected whatever the parts contain.
    EXPECT_EQ(std::count(token.Value.begin(), token.Value.end(), '.'), 2);
    const auto records = Requests("dc", "/api/2/idp/token", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["headers"]["Content-Type"].asString(), "application/x-www-form-urlencoded");
    EXPECT_TRUE(records[0]["body"]["valid"].asBool());

    // The token client lists the hosts with it.
    Nimbra::NimbraApi tokenClient(Http::UrlServerAddress(kDataCentre, 443), token, Bundle(),
                                  Network::ProxySettings{});
    EXPECT_EQ(tokenClient.GetHosts().size(), 3u);
    const auto hosts = Requests("dc", "/api/1/users/self/hosts", 1);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]["auth"]["scheme"].asString(), "Bearer");
    EXPECT_TRUE(hosts[0]["auth"]["valid"].asBool());

    // Another spelling of the type is used as received.
    Set("token.type=BEARER");
    // The type is not brought to a common spelling, so code that compares it has to allow for
    // BEARER as well as Bearer.
    EXPECT_EQ(Anonymous()->GetJWTTokenFromRegToken(kToken).Type, "BEARER");
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, TokenWithFormCharactersArrivesIntact) {
    // Sent unescaped, this would fall apart in a form body: the token would end at "a", "b+c=d%25e
    // f" would be read as a field "b c" with the value "d%e f", and "assertion=x" would become a
    // field of its own.
    const std::string token = "a&b+c=d%25e f&assertion=x";
    Set("account.token='" + token + "'");
    EXPECT_EQ(Anonymous()->GetJWTTokenFromRegToken(token).Type, "Bearer");
    EXPECT_TRUE(NewProblems().empty());
    // Taken before the refused exchange below, which posts to the same path and would make a
    // second record after the mark.
    const auto records = Requests("dc", "/api/2/idp/token", 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0]["body"]["valid"].asBool());
    // A refused token is the service's 401.
    const Common::Error error = Thrown([&] { Anonymous()->GetJWTTokenFromRegToken("a&b"); });
    EXPECT_EQ(Codes(error), std::vector<uint32_t>{0x640002});
    EXPECT_EQ(Text(error), "invalid_grant: The registration token is not valid.");
}

TEST_F(RestTestbedTest, HostListReplies) {
    struct Case {
        const char* Settings;
        std::vector<uint32_t> Codes; // empty: success
        size_t Count;
    };
    // An absent port is accepted, but a port or host of the wrong type or a negative port fails
    // the whole list instead of dropping the entry. A 401 with an HTML body is a parse failure,
    // while the service's own 401 body gives the error for refused credentials.
    const Case cases[] = {
        {"hosts.list='[]'", {}, 0},
        {"hosts.list='[{\"host\":\"h\",\"name\":\"storage\"}]'", {}, 1},
        {"hosts.list='[{\"host\":\"h\",\"name\":\"storage\",\"port\":\"443\"}]'", {0x640004}, 0},
        {"hosts.list='[{\"host\":\"h\",\"name\":\"storage\",\"port\":-1}]'", {0x640004}, 0},
        {"hosts.list='[{\"host\":7,\"name\":\"storage\",\"port\":1}]'", {0x640004}, 0},
        {"hosts.list='{\"host\":\"h\"}'", {0x640004}, 0},
        {"hosts.list='[1]'", {0x640004}, 0},
        {"hosts.body='not json'", {0x640004}, 0},
        {"hosts.status=401 hosts.error_body='<html>Unauthorized</html>'", {0x640004}, 0},
        {"hosts.status=401", {0x640002}, 0},
        {"hosts.status=403", {0x640006}, 0},
        {"hosts.status=503", {0x640003}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Settings);
        CloudTestbed::Reset();
        Set(c.Settings);
        const auto client = WithPassword();
        // Signing in first makes sure that a failure below comes from the host list itself. The
        // new client for each row keeps sessions of different rows apart.
        ASSERT_FALSE(client->Is2FAEnabled());
        if (c.Codes.empty()) {
            EXPECT_EQ(client->GetHosts().size(), c.Count);
        } else {
            EXPECT_EQ(Codes(Thrown([&] { client->GetHosts(); })), c.Codes);
        }
    }
    CloudTestbed::Reset();
    // 4294967295 is the largest value of 32 unsigned bits. It has to arrive unchanged, so the port
    // is not limited to the 65535 of TCP.
    Set("hosts.list='[{\"host\":\"h\",\"name\":\"rpc\",\"port\":4294967295}]'");
    const auto client = WithPassword();
    ASSERT_FALSE(client->Is2FAEnabled());
    const auto hosts = client->GetHosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].Port, 4294967295u);
    EXPECT_TRUE(NewProblems().empty());
}

TEST_F(RestTestbedTest, UntrustedServerIsATransferError) {
    // The bundle is the system's, which does not hold the testbed's CA.
    Nimbra::NimbraApi client(Http::UrlServerAddress(kDataCentre, 443), "/etc/ssl/certs/ca-certificates.crt",
                             Network::ProxySettings{});
    // No credentials are needed, because the TLS handshake fails before a request can be sent. The
    // outer error stands for the transfer and the cause sits one level below as its reason, hence
    // the two checks.
    const Common::Error error = Thrown([&] { client.GetHosts(); });
    EXPECT_EQ(error.GetCode(), 0x2470001u);
    EXPECT_EQ(error.GetReason().GetCode(), 0x2260000u + 60u);
}

} // namespace
