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
             Case{"HTTP://u:p@host:80", "HTTP://u:***@host:80"},             // any case
             Case{"http=pu:proxypass@proxy:3128", "http=pu:***@proxy:3128"}, // a list key
             Case{"HTTPS=socks5://u:p@host", "HTTPS=socks5://u:***@host"},   // names with digits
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

TEST(SecretMask, AnAddressKeepsItsUserButNotItsPassword) {
    // The mask reads the address as the user typed it, as the tool reads the REST host: the
    // password runs from the first colon of the user information to its last "@", whatever it
    // holds ("#", "?", "/" included). Without user information a URL is shown as the transport
    // reads it: its user information ends before the first "/", "?" or "#".
    struct Case {
        const char* url;
        const char* masked;
        const char* withoutUserInfo;
    };
    for (const Case& c : {
             Case{"https://USER:PASSWORD@api.kestrin.example", "https://USER:***@api.kestrin.example",
                  "https://api.kestrin.example"},
             // A password with "#", "?" or "/" after a digit, as a user types it, and as the
             // transport is given it (escaped).
             Case{"https://hu:4321#H2x@api.kestrin.example", "https://hu:***@api.kestrin.example",
                  "https://hu:4321#H2x@api.kestrin.example"},
             Case{"hu:77/Sl?Q@nohost.invalid", "hu:***@nohost.invalid", "hu:77/Sl?Q@nohost.invalid"},
             Case{"https://hu:4321%23H2x@api.kestrin.example", "https://hu:***@api.kestrin.example",
                  "https://api.kestrin.example"},
             Case{"https://u:p@h:8443/api/1?x=a@b#f@g", "https://u:***@g", "https://h:8443/api/1?x=a@b#f@g"},
             Case{"u:p@h", "u:***@h", "h"},        // no scheme: https:// goes before it
             Case{"/u:p@h", "/u:***@h", "/u:p@h"}, // no scheme: no user information for a URL reader
             Case{"-c-ps://:p@x", "-c-ps:***@x", "-c-ps://:p@x"},       // no scheme name: a letter first
             Case{"c-p.s+1://:p@x", "c-p.s+1://:***@x", "c-p.s+1://x"}, // any scheme of such characters
             Case{"u:p@h/x://y", "u:***@h/x://y", "h/x://y"},           // no scheme: ":" and no "//"
             Case{"  u:p@h", "  u:***@h", "  h"},                       // blanks before it are trimmed
             Case{"HTTPS://u:p@ss@h", "HTTPS://u:***@h", "HTTPS://h"},  // the last "@" ends it
             Case{"https://u:p:q@h", "https://u:***@h", "https://h"},
             Case{"https:u:p@h://x", "https:***@h://x", "h://x"},          // no scheme: no "//" after ":"
             Case{"https:///u:p@h", "https:///u:***@h", "https:///u:p@h"}, // a "/" after the "//" is user's
             Case{"https://user@h", "https://user@h", "https://h"},        // a user without password
             Case{"https://h/a:b@c", "https://h/a:***@c", "https://h/a:b@c"}, // an "@" after a "/"
             Case{"https://h?u:p@x", "https://h?u:***@x", "https://h?u:p@x"}, // ... or a "?"
             Case{"https://[::1]:443/", "https://[::1]:443/", "https://[::1]:443/"},
             Case{"api.kestrin.example", "api.kestrin.example", "api.kestrin.example"},
             Case{"", "", ""},
         }) {
        EXPECT_EQ(Common::MaskUrlCredentials(c.url), c.masked) << c.url;
        EXPECT_EQ(Common::UrlWithoutUserInfo(c.url), c.withoutUserInfo) << c.url;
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
             Case{"-x=HTTP://u:pw@proxy:3128", "-x=HTTP://u:***@proxy:3128"},
             Case{"-h=https://USER:PASSWORD@api.kestrin.example/",
                  "-h=https://USER:***@api.kestrin.example/"},
             Case{"/h:USER:PASSWORD@api.kestrin.example", "/h:USER:***@api.kestrin.example"},
             Case{"-h=https://user@api.kestrin.example", "-h=https://user@api.kestrin.example"},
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
             Case{"--password=secret", "--password=***"},
             Case{"--host=https://u:secret@h", "--host=https://u:***@h"},
             // A value straight after the letter, or after a blank: all of it after the letter.
             Case{"-pMyS3cret", "-p***"},
             Case{"-tkestrin-registration-token-0001", "-t***"},
             Case{"-TToken+/=", "-T***"},
             Case{"-p MyS3cret", "-p***"},
             Case{"-pSecret123=", "-p***"}, // no key "pSecret123"
             Case{"-pMy:Pass", "-p***"},
             Case{"-xuser:secret@proxy:3128", "-xuser:***@proxy:3128"},
             Case{"-xyz=u:secret@proxy", "-xyz=u:***@proxy"},
             Case{"-hhttps://u:secret@h", "-hhttps://u:***@h"},
             Case{"-h=https://hu:4321#H2x@api.kestrin.example", "-h=https://hu:***@api.kestrin.example"},
             Case{"-h=hu:1/a?b#c@h:8443/x", "-h=hu:***@h:8443/x"},
             // A dash-like character pasted in place of "-": en dash, em dash, minus sign, and
             // the other hyphens; alone, doubled or beside "-".
             Case{"\u2013p=SECRET", "\u2013p=***"},
             Case{"\u2014t=SECRET", "\u2014t=***"},
             Case{"\u2212p=SECRET", "\u2212p=***"},
             Case{"\u2010p=SECRET", "\u2010p=***"},
             Case{"\u2015p=SECRET", "\u2015p=***"},
             Case{"\uFE63p=SECRET", "\uFE63p=***"},
             Case{"\uFF0Dp=SECRET", "\uFF0Dp=***"},
             Case{"\u2013\u2013password=SECRET", "\u2013\u2013password=***"},
             Case{"-\u2013p=SECRET", "-\u2013p=***"},
             Case{"\u2013x=u:SECRET@proxy:3128", "\u2013x=u:***@proxy:3128"},
             Case{"\u2013h=https://u:SECRET@h", "\u2013h=https://u:***@h"},
             Case{"\u2013pSECRET", "\u2013p***"},
             // The soft hyphen (invisible where it is pasted) and the small em dash.
             Case{"\u00ADp=SECRET", "\u00ADp=***"},
             Case{"\uFE58t=SECRET", "\uFE58t=***"},
             Case{"-\u00ADp=SECRET", "-\u00ADp=***"},
             Case{"\u00AD\uFE58x=u:SECRET@proxy:3128", "\u00AD\uFE58x=u:***@proxy:3128"},
             // Characters near them that are no dash: the argument is no option.
             Case{"\u2016p=shown", "\u2016p=shown"},
             Case{"\u2211p=shown", "\u2211p=shown"},
             Case{"\u00ACp=shown", "\u00ACp=shown"},
             Case{"\u00AEp=shown", "\u00AEp=shown"},
             Case{"\uFE57p=shown", "\uFE57p=shown"},
             Case{"\uFE59p=shown", "\uFE59p=shown"},
             Case{"\u2013", "\u2013"},
             // Paths and other options are shown as given.
             Case{"/tmp/a=b", "/tmp/a=b"},
             Case{"/pub/x", "/pub/x"},
             Case{"--help", "--help"},
             Case{"/-help", "/-help"},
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
             Case{{"--password", "secret"}, {"--password", "***"}},
             Case{{"-p", "-MyS3cret"}, {"-p", "***"}}, // no option of the tool: the value
             Case{{"-p", "/tmp/x"}, {"-p", "***"}},
             Case{{"-h", "https://u:pw@h"}, {"-h", "https://u:***@h"}},
             Case{{"-x", "http://u:pw@h"}, {"-x", "http://u:***@h"}},
             // An option of the tool after it is read as such: the parser takes it so.
             Case{{"-x=", "-p=secret"}, {"-x=", "-p=***"}},
             Case{{"-x", "-p=secret"}, {"-x", "-p=***"}},
             Case{{"-p", "-u=me", "-t", "tok"}, {"-p", "-u=me", "-t", "***"}},
             Case{{"-p", "-p", "secret"}, {"-p", "-p", "***"}},
             Case{{"-t=", "-x=u:pw@proxy"}, {"-t=", "-x=u:***@proxy"}},
             Case{{"-p=", "-v", "kept"}, {"-p=", "-v", "kept"}},
             // A glued value awaits nothing.
             Case{{"-pMyS3cret", "-u=me", "kept"}, {"-p***", "-u=me", "kept"}},
             Case{{"-tTOKEN", "kept"}, {"-t***", "kept"}},
         }) {
        EXPECT_EQ(Common::MaskSecretArguments(c.arguments), c.shown) << c.arguments.front();
    }
}

} // namespace

TEST(SecretMask, DashLikeCharacters) {
    struct Case {
        std::string text;
        std::size_t length;
    };
    for (const Case& c : {
             Case{"\u2010", 3},
             Case{"\u2011", 3},
             Case{"\u2012", 3},
             Case{"\u2013", 3},
             Case{"\u2014", 3},
             Case{"\u2015", 3},
             Case{"\u2212", 3},
             Case{"\uFE58", 3},
             Case{"\uFE63", 3},
             Case{"\uFF0D", 3},
             Case{"\u00AD", 2},
             // Their neighbours, the ASCII hyphen-minus (an option's own prefix) and a cut one.
             Case{"\u200F", 0},
             Case{"\u2016", 0},
             Case{"\u2211", 0},
             Case{"\u2213", 0},
             Case{"\uFE57", 0},
             Case{"\uFE59", 0},
             Case{"\uFE62", 0},
             Case{"\uFE64", 0},
             Case{"\uFF0C", 0},
             Case{"\uFF0E", 0},
             Case{"\u00AC", 0},
             Case{"\u00AE", 0},
             Case{"-", 0},
             Case{"\xE2\x80", 0},
             Case{"", 0},
         }) {
        EXPECT_EQ(Common::DashLikeLength(c.text + "p=x", 0), c.length) << c.text;
        EXPECT_EQ(Common::DashLikeLength("a" + c.text, 1), c.length) << c.text;
    }
}
