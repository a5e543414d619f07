// The proxy option's grammar.
#include "tool/proxy_option.h"

#include <gtest/gtest.h>
#include <ostream>

namespace {

struct ProxyCase {
    const char16_t* Text;
    const char* Host;
    int32_t Port;
    const char* User;
    const char* Password;
};

// Test names show the option text.
void PrintTo(const ProxyCase& c, std::ostream* out) {
    for (const char16_t* p = c.Text; *p != 0; ++p) *out << static_cast<char>(*p < 128 ? *p : '?');
}

class ToolProxyGrammar : public testing::TestWithParam<ProxyCase> {};

TEST_P(ToolProxyGrammar, Parses) {
    const ProxyCase& c = GetParam();
    Network::ProxySettings settings; // empty host, port 80, as the run starts it
    Tool::ParseProxySettings(c.Text, settings);
    EXPECT_EQ(settings.Host, c.Host);
    EXPECT_EQ(settings.Port, c.Port);
    EXPECT_EQ(settings.User, c.User);
    EXPECT_EQ(settings.Password, c.Password);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolProxyGrammar,
    testing::Values(
        ProxyCase{u"", "", 80, "", ""}, ProxyCase{u"http=a:1;https=b:2", "b", 2, "", ""},
        ProxyCase{u"https=b:2;http=a:1", "b", 2, "", ""}, ProxyCase{u"http=a:1;c:3", "a", 1, "", ""},
        ProxyCase{u"c:3;ftp=x", "c", 3, "", ""}, ProxyCase{u"ftp=x", "", 80, "", ""},
        ProxyCase{u"http=a:1;http=b:4", "b", 4, "", ""}, // a later http= entry wins
        ProxyCase{u"c:3;d:5", "d", 5, "", ""},           // a later plain entry wins
        ProxyCase{u"http=;c:3", "c", 3, "", ""},         // an empty http= entry falls back
        ProxyCase{u"http://us:er:pw@h1:8080/", "h1", 8080, "us:er", "pw"},
        ProxyCase{u"https://u:p@h2:3128", "h2", 3128, "u", "p"}, ProxyCase{u"user@h3:1", "h3", 1, "user", ""},
        ProxyCase{u"a@b@h4:2", "h4", 2, "a@b", ""}, // the last "@" splits
        ProxyCase{u"proxy", "proxy", 80, "", ""}, ProxyCase{u"proxy:", "proxy", 0, "", ""},
        ProxyCase{u"proxy:70000", "proxy", 4464, "", ""}, // kept in 16 bits
        ProxyCase{u"proxy:65535", "proxy", 65535, "", ""}, ProxyCase{u"proxy:65536", "proxy", 0, "", ""},
        ProxyCase{u"proxy:12ab", "proxy", 12, "", ""}, // atoi stops at the first non-digit
        ProxyCase{u"proxy: 7", "proxy", 7, "", ""}, ProxyCase{u"[::1]:3128", "[::1]", 3128, "", ""},
        ProxyCase{u"[::1]", "[::1]", 80, "", ""},
        ProxyCase{u"HTTP://h1:1", "HTTP://h1", 1, "", ""}, // the scheme test is case-sensitive
        ProxyCase{u"u:p@", "", 80, "", ""},                // no host part: nothing set
        ProxyCase{u"http://", "", 80, "", ""},
        ProxyCase{u"h5//", "h5/", 80, "", ""})); // only one trailing slash goes

TEST(ToolProxyGrammar, FieldsNotNamedKeepTheirValues) {
    std::string host = "old", user = "olduser", password = "oldpass";
    uint16_t port = 1234;
    Tool::ParseProxyUrl("newhost", host, port, user, password);
    EXPECT_EQ(host, "newhost");
    EXPECT_EQ(port, 1234);
    EXPECT_EQ(user, ""); // the user information is empty, so the user is
    EXPECT_EQ(password, "oldpass");

    Tool::ParseProxyUrl("x@", host, port, user, password); // refused: nothing changes
    EXPECT_EQ(host, "newhost");
    EXPECT_EQ(user, "");
}

} // namespace
