// The proxy option's grammar.
#include "tool/proxy_option.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "core/error.h"
#include "net/host_port.h"
#include "net/http/curl_options.h"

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
        ProxyCase{u"http=a:1;http=b:4", "b", 4, "", ""}, // a later http= entry wins
        ProxyCase{u"c:3;d:5", "d", 5, "", ""},           // a later plain entry wins
        ProxyCase{u"http=;c:3", "c", 3, "", ""},         // an empty http= entry falls back
        ProxyCase{u"http://us:er:pw@h1:8080/", "h1", 8080, "us:er", "pw"},
        ProxyCase{u"https://u:p@h2:3128", "h2", 3128, "u", "p"}, ProxyCase{u"user@h3:1", "h3", 1, "user", ""},
        ProxyCase{u"a@b@h4:2", "h4", 2, "a@b", ""}, // the last "@" splits
        ProxyCase{u"proxy", "proxy", 80, "", ""}, ProxyCase{u"proxy:1", "proxy", 1, "", ""},
        ProxyCase{u"proxy:65535", "proxy", 65535, "", ""}, ProxyCase{u"proxy:00080", "proxy", 80, "", ""},
        // A port as libcurl reads it: leading zeros read past, nothing after the ":" names none.
        ProxyCase{u"proxy:0003128", "proxy", 3128, "", ""}, ProxyCase{u"proxy:", "proxy", 80, "", ""},
        ProxyCase{u"u:p@[::1]:", "::1", 80, "u", "p"},
        // Blanks around the proxy read past, as around -h's address.
        ProxyCase{u"proxy:3128 ", "proxy", 3128, "", ""},
        ProxyCase{u" \thttp://proxy:3128/\n", "proxy", 3128, "", ""},
        // A name in another script in its ASCII form.
        ProxyCase{u"b\u00fccher.kestrin.example:3128", "xn--bcher-kva.kestrin.example", 3128, "", ""},
        // An IPv6 address is kept without its brackets.
        ProxyCase{u"[::1]:3128", "::1", 3128, "", ""}, ProxyCase{u"[::1]", "::1", 80, "", ""},
        ProxyCase{u"http://u:p@[fd00::13]:8444/", "fd00::13", 8444, "u", "p"},
        ProxyCase{u"[fe80::1%eth0]:3128", "fe80::1%eth0", 3128, "", ""},
        ProxyCase{u"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", 1, "", ""},
        // Scheme names in any case.
        ProxyCase{u"HTTP://h1:1", "h1", 1, "", ""}, ProxyCase{u"HtTpS://h1:2", "h1", 2, "", ""},
        ProxyCase{u"HTTP://user@proxy:3128", "proxy", 3128, "user", ""}, // no user "HTTP"
        ProxyCase{u"HTTPS=h2:3", "h2", 3, "", ""}, ProxyCase{u"Http=a:1;c:3", "a", 1, "", ""},
        ProxyCase{u"HTTP=a:1;Https=b:2", "b", 2, "", ""},
        ProxyCase{u"https=b:2;HTTPS=c:3", "b", 2, "", ""}, // the first https= item counts
        ProxyCase{u"HTTP=https://u:p@h:4", "h", 4, "u", "p"},
        ProxyCase{u"h5/", "h5", 80, "", ""}, // one trailing slash goes
        // The user information holds any character: "/", "?" and "#" too.
        ProxyCase{u"u:4321#H2x@proxy:3128", "proxy", 3128, "u", "4321#H2x"},
        ProxyCase{u"http://u:a/b?c@proxy:3128/", "proxy", 3128, "u", "a/b?c"},
        // Names as a resolver takes them.
        ProxyCase{u"proxy_1.kestrin.example:3128", "proxy_1.kestrin.example", 3128, "", ""},
        ProxyCase{u"127.0.0.20:3128", "127.0.0.20", 3128, "", ""},
        ProxyCase{u"[fe80::1%2]:3128", "fe80::1%2", 3128, "", ""},
        // A password holds any byte: "=" and ";" too, which name list items only after a scheme.
        ProxyCase{u"u:pa=ss@proxy:3128", "proxy", 3128, "u", "pa=ss"},
        ProxyCase{u"u:=@proxy:3128", "proxy", 3128, "u", "="},
        ProxyCase{u"u:pa;ss@proxy:3128", "proxy", 3128, "u", "pa;ss"},
        ProxyCase{u"u:;;@proxy:3128", "proxy", 3128, "u", ";;"},
        ProxyCase{u"http=u:pa;ss@p1:1;https=v:q;=@p2:2", "p2", 2, "v", "q;="},
        ProxyCase{u"https=u:pa;ss@p1:1;http=a:1", "p1", 1, "u", "pa;ss"},
        ProxyCase{u"http=u:pa;ss@p1:1;c:3", "p1", 1, "u", "pa;ss"}, // past the "@" a ";" ends the entry
        ProxyCase{u"u:p@ss@proxy:3128", "proxy", 3128, "u", "p@ss"},
        ProxyCase{u"u:pa:ss@proxy:3128", "proxy", 3128, "u:pa", "ss"}, // Basic sends "u:pa:ss" all the same
        ProxyCase{u"u:p%41%3a@proxy:3128", "proxy", 3128, "u", "p%41%3a"}, // never decoded
        ProxyCase{u"http://u:p=;@%3A@proxy:3128/", "proxy", 3128, "u", "p=;@%3A"},
        ProxyCase{u"u:p;x@h:1", "h", 1, "u", "p;x"})); // a ";" without "=" after it: user information

// A port above 65535, 0 or not a number, an empty "https=" item, a scheme the tool does not speak:
// the command-line error, naming the option and the fault but none of its text, and the settings
// as they were.
TEST(ToolProxyGrammar, ATextThatNamesNoUsableProxyIsACommandLineError) {
    struct Case {
        const char16_t* Text;
        const char* Field; // the field that names the fault
    };
    for (const Case& c : {
             Case{u"proxy:0", "port"},
             Case{u"proxy:65536", "port"},
             Case{u"proxy:70000", "port"},
             Case{u"proxy:000", "port"},
             Case{u"proxy:0065536", "port"},
             Case{u"pr\u202exy:3128", "host"},
             Case{u"proxy:12ab", "port"},
             Case{u"proxy: 7", "port"},
             Case{u"proxy:+7", "port"},
             Case{u"proxy:-1", "port"},
             Case{u"proxy:99999999999", "port"},
             Case{u"u:secret@proxy:0", "port"},
             Case{u"u:secret", "port"},
             Case{u"http=a:0;c:3", "port"},
             Case{u"[::1]:65536", "port"},
             // An empty https= item, wherever it stands and in any case.
             Case{u"https=", "proxy"},
             Case{u"HTTPS=", "proxy"},
             Case{u"https=;http=a:1", "proxy"},
             Case{u"http=u:secret@a:1;https=", "proxy"},
             Case{u"https=b:2;https=", "proxy"},
             // A scheme the tool does not speak, as a list item or before the proxy.
             Case{u"socks5=proxy:1080", "scheme"},
             Case{u"SOCKS4=proxy:1080", "scheme"},
             Case{u"socks4a=proxy:1080", "scheme"},
             Case{u"ftp=proxy:21", "scheme"},
             Case{u"ftp=x", "scheme"},
             Case{u"c:3;ftp=x", "scheme"},
             Case{u"https=b:2;socks5=proxy:1080", "scheme"},
             Case{u"socks5://proxy:1080", "scheme"},
             Case{u"SOCKS5H://u:secret@proxy:1080", "scheme"},
             Case{u"https=ftp://proxy:21", "scheme"},
             Case{u"u:p;ab=secret@h:1", "scheme"}, // a ";" before "name=" starts an item
             // A host that is neither a name nor an IPv6 address in brackets: a bare IPv6 address
             // (its last group would be taken for the port), a bracket left open or closed alone.
             Case{u"::1", "host"},
             Case{u"fd00::13", "host"},
             Case{u"fd00::13:3128", "host"},
             Case{u"u:secret@fd00::13", "host"},
             Case{u"[::1", "host"},
             Case{u"[::1:3128", "host"},
             Case{u"::1]:3128", "host"},
             Case{u"[::1]x:3128", "host"},
             Case{u"[::1]]:3128", "host"},
             Case{u"[proxy]:3128", "host"},
             Case{u"[]:3128", "host"},
             Case{u"[:3128", "host"},
             Case{u"http://[fd00::13:3128/", "host"},
             Case{u"https=[::1;http=a:1", "host"},
             // No host: user information or a port alone, or nothing after the scheme.
             Case{u":3128", "host"},
             Case{u"user:secret@:3128", "host"},
             Case{u"u:secret@", "host"},
             Case{u"@", "host"},
             Case{u"http://", "host"},
             Case{u"http://u:secret@/", "host"},
             Case{u"http=:3128", "host"},
             // A host no connection can use: a path, a query or a fragment after it, a character
             // no name holds, a zone that is empty or holds such a character.
             Case{u"a/b", "host"},
             Case{u"u:secret@proxy:3128/x", "host"},
             Case{u"proxy?x", "host"},
             Case{u"h5//", "host"},
             Case{u"ftp,example", "host"},
             Case{u"ftp,example:3128", "host"},
             Case{u"pro xy:3128", "host"},
             Case{u"1=x", "host"},     // no scheme prefix (a name begins with a letter): a host with "="
             Case{u"=x:2", "host"},    // nor is an empty name
             Case{u"s-5=x:2", "host"}, // nor one with other characters
             Case{u"[fe80::1%]:3128", "host"},
             Case{u"[fe80::1%e/0]:3128", "host"},
             Case{u"[fe80::1%e th0]:3128", "host"},
         }) {
        SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
        Network::ProxySettings settings;
        settings.Host = "before";
        settings.User = "user";
        settings.Password = "pass";
        try {
            Tool::ParseProxySettings(c.Text, settings);
            ADD_FAILURE() << "parsed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAu);
            EXPECT_STREQ(error.GetString("option"), "x");
            EXPECT_NE(error.GetString(c.Field), nullptr);
            EXPECT_EQ(Common::FormatErrorUtf8(error).find("secret"), std::string::npos);
        }
        EXPECT_EQ(settings.Host, "before");
        EXPECT_EQ(settings.Port, 80);
        EXPECT_EQ(settings.User, "user");
        EXPECT_EQ(settings.Password, "pass");
    }
}

// The host is kept in one form, without brackets; every reader that joins it with the port
// brackets it again.
TEST(ToolProxyGrammar, AnIpv6ProxyReadsBackBracketedWithItsPortAndBareAsAHost) {
    Network::ProxySettings settings;
    Tool::ParseProxySettings(u"http://u:p@[fd00::13]:8444", settings);
    EXPECT_EQ(settings.Host, "fd00::13");
    EXPECT_EQ(Network::FormatHostPort(settings.Host, static_cast<uint32_t>(settings.Port)),
              "[fd00::13]:8444");
    Http::Curl::GlobalOptions options;
    options.SetProxy(settings);
    EXPECT_EQ(options.ProxyUrl(), "[fd00::13]:8444");
}

TEST(ToolProxyGrammar, FieldsNotNamedKeepTheirValues) {
    std::string host = "old", user = "olduser", password = "oldpass";
    uint16_t port = 1234;
    Tool::ParseProxyUrl("newhost", host, port, user, password);
    EXPECT_EQ(host, "newhost");
    EXPECT_EQ(port, 1234);
    EXPECT_EQ(user, ""); // the user information is empty, so the user is
    EXPECT_EQ(password, "oldpass");

    // An empty text: nothing changes.
    EXPECT_EQ(Tool::ParseProxyUrl("", host, port, user, password), Tool::ProxyTextFault::None);
    EXPECT_EQ(host, "newhost");
    EXPECT_EQ(user, "");
    // Refused: nothing changes.
    for (const char* refused : {"y:z@other:0", "socks5://y:z@other:1", "y:z@", "y:z@:2", "y:z@a/b:3"}) {
        SCOPED_TRACE(refused);
        EXPECT_NE(Tool::ParseProxyUrl(refused, host, port, user, password), Tool::ProxyTextFault::None);
        EXPECT_EQ(host, "newhost");
        EXPECT_EQ(port, 1234);
        EXPECT_EQ(user, "");
        EXPECT_EQ(password, "oldpass");
    }
}

} // namespace
