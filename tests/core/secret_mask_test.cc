// Command lines shown with their secrets hidden.
#include "core/cmdline/secret_mask.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(SecretMask, TheProxyPasswordIsHiddenWhateverItHolds) {
    // A proxy takes the user name up to its first colon and all the rest, up to the last "@"
    // before the host, for the password.
    struct Case {
        const char* proxy;
        const char* shown;
    };
    for (const Case& c : {
             Case{"proxyuser:proxypass@proxy.kestrin.example:3128",
                  "proxyuser:***@proxy.kestrin.example:3128"},
             Case{"u:pa;ss@host:3128", "u:***@host:3128"},   // the list separator
             Case{"u:pa://ss@host:3128", "u:***@host:3128"}, // a scheme's mark
             Case{"u:p://x:y@host", "u:***@host"},           // ... with a colon after it
             Case{"u:p@ss@host", "u:***@host"},              // an "@"
             Case{"u:p@ss;x@host", "u:***@host"},            // both
             Case{"u:pa=ss@host", "u:***@host"},             // an "="
             Case{"u:pa%3Ass@host", "u:***@host"},           // an escape, taken as written
             Case{"u%3Ax:pass@host", "u%3Ax:***@host"},      // ... in the user name
             Case{"colon:pa:ss@squid.kestrin.example:3128", "colon:***@squid.kestrin.example:3128"},
             Case{"http://u:p@ss:w@host:80/", "http://u:***@host:80/"}, // a scheme
             Case{"https://u:p;a://b@host", "https://u:***@host"},
             Case{"http=pu:proxypass@proxy:3128", "http=pu:***@proxy:3128"}, // a list key
             Case{"https=u:p=w;x@host", "https=u:***@host"},
             // More than one entry with credentials: all from the first colon to the last "@".
             Case{"http=a:b@h1:1;https=c:d@h2:2", "http=a:***@h2:2"},
             // Nothing to hide: no colon before the last "@", or no "@".
             Case{"proxy.kestrin.example:3128", "proxy.kestrin.example:3128"},
             Case{"http://user@host", "http://user@host"},
             Case{"user@host:3128", "user@host:3128"},
             Case{"[::1]:3128", "[::1]:3128"},
             Case{"", ""},
         }) {
        EXPECT_EQ(Common::MaskProxyCredentials(c.proxy), c.shown) << c.proxy;
    }
}

TEST(SecretMask, ArgumentsHideTokensPasswordsAndProxyPasswords) {
    struct Case {
        const char* argument;
        const char* shown;
    };
    for (const Case& c : {
             Case{"-t=kestrin-registration-token-0001", "-t=***"},
             Case{"/t:secret", "/t:***"},
             Case{"-p=Correct-Horse-7", "-p=***"},
             Case{"-P=Correct-Horse-7", "-P=***"},
             Case{"-p=", "-p="},
             Case{"-x=proxyuser:proxypass@proxy.kestrin.example:3128",
                  "-x=proxyuser:***@proxy.kestrin.example:3128"},
             Case{"-x=u:pa;ss@host", "-x=u:***@host"},
             Case{"-x=http://u:p://w@host", "-x=http://u:***@host"},
             Case{"-x=proxy.kestrin.example:3128", "-x=proxy.kestrin.example:3128"},
             Case{"-u=user@kestrin.example", "-u=user@kestrin.example"},
             Case{"-h=api.kestrin.example", "-h=api.kestrin.example"},
             Case{"--help", "--help"},
             Case{"plain", "plain"},
             Case{"-", "-"},
             // Forms the tool refuses, whose text is then shown: the values stay hidden.
             Case{"--p=Correct-Horse-7", "--p=***"},
             Case{"/-t:secret", "/-t:***"},
             Case{"-p:pass=word", "-p:***"},
             Case{"-T=secret", "-T=***"},
             Case{"-password=secret", "-password=***"},
             Case{"/Token:secret", "/Token:***"},
             Case{"- p =secret", "- p =***"},
             Case{"-x:http=pu:proxypass@proxy:3128", "-x:http=pu:***@proxy:3128"},
             Case{"--proxy=pu:proxypass@proxy", "--proxy=***"},
             // Paths and other options are shown as given.
             Case{"/tmp/a=b", "/tmp/a=b"},
             Case{"-c=/home/p/cert.pem", "-c=/home/p/cert.pem"},
             Case{"-v2", "-v2"},
         }) {
        EXPECT_EQ(Common::MaskSecretArgument(c.argument), c.shown) << c.argument;
    }
}

TEST(SecretMask, AnOptionWithoutValueHidesTheArgumentAfterIt) {
    // The tool would have taken the next argument for the value had it accepted the form.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> shown;
    };
    for (const Case& c : {
             Case{{"-p", "Correct-Horse-7", "-u=me"}, {"-p", "***", "-u=me"}},
             Case{{"/T", "tok"}, {"/T", "***"}},
             Case{{"-t=", "tok", "x"}, {"-t=", "***", "x"}},
             Case{{"--x", "pu:pa;ss@proxy"}, {"--x", "pu:***@proxy"}},
             Case{{"-u=me", "-p"}, {"-u=me", "-p"}},
             Case{{"-v", "plain", "/tmp/t", "kept"}, {"-v", "plain", "/tmp/t", "kept"}},
         }) {
        EXPECT_EQ(Common::MaskSecretArguments(c.arguments), c.shown) << c.arguments.front();
    }
}

} // namespace
