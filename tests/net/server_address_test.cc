/*
 * Checks how a server's address turns into URL text and back into separate values. A server
 * address carries a Host text, which may hold scheme, user info and path, a Port given apart from
 * it, and a Target with the same server split into parts. The first test composes the text from
 * parts, the second merges the separate port into it, and the third reads the parts from Target,
 * whether the address was composed or given as text.
 */
#include "net/http/server_address.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ServerAddress, TheTransportsAddressOfAServerNamesItsHostAsAUrlDoes) {
    const Http::ServerAddress v6 = Http::MakeServerAddress("https://", {"fd00::10", 8443});
    EXPECT_EQ(v6.Host, "https://[fd00::10]");
    EXPECT_EQ(v6.Port, 8443);
    // In a URL a bare percent sign starts an escape, so the one before an IPv6 zone is written as
    // %25: fe80::1%lo becomes [fe80::1%25lo].
    const Http::ServerAddress zoned = Http::MakeServerAddress("https://", {"fe80::1%lo", 1});
    EXPECT_EQ(zoned.Host, "https://[fe80::1%25lo]");
    EXPECT_EQ(zoned.Port, 1);
    // With an empty scheme the text is the bare host; 65535 is the highest port a uint16_t holds.
    const Http::ServerAddress name = Http::MakeServerAddress("", {"reg.kestrin.example", 65535});
    EXPECT_EQ(name.Host, "reg.kestrin.example");
    EXPECT_EQ(name.Port, 65535);
    // User info brings its own @ and path its own slash; both are copied as given, so %2F is not
    // escaped a second time.
    const Http::ServerAddress full =
        Http::MakeServerAddress("https://", {"fd00::10", 8443}, "u:p%2F@", "/base");
    EXPECT_EQ(full.Host, "https://u:p%2F@[fd00::10]/base");
    EXPECT_EQ(full.Port, 8443);
}

// The port goes where a URL reader looks for it, after the host and before a path, and only a
// port libcurl is given apart is named: the text names the server the transfer reached.
TEST(ServerAddress, ThePortIsJoinedAfterTheHostBeforeThePath) {
    struct Case {
        const char* Url;
        // Wider than a port, so that the rows can pass -1 and 65536, which count as no port given
        // apart, as 0 does.
        int32_t Port;
        const char* Joined;
    };
    for (const Case& c : {
             Case{"https://h.example", 8443, "https://h.example:8443"},
             Case{"https://h.example/base", 8443, "https://h.example:8443/base"},
             Case{"https://u:p@h.example/base", 443, "https://u:p@h.example:443/base"},
             Case{"https://[fd00::10]/b", 1, "https://[fd00::10]:1/b"},
             Case{"https://h.example:8080/b", 8443, "https://h.example:8443/b"}, // the port apart wins
             Case{"https://h.example/base", -1, "https://h.example/base"},
             Case{"https://h.example", 0, "https://h.example"},
             Case{"https://h.example", 65536, "https://h.example"},
             Case{"h.example/x", 65535, "h.example:65535/x"},
         }) {
        SCOPED_TRACE(c.Url);
        const Http::ServerAddress server = Http::UrlServerAddress(c.Url, c.Port);
        EXPECT_EQ(Http::UrlWithPort(server), c.Joined);
        // Only the number given apart counts here, not a port written in the URL.
        EXPECT_EQ(Http::SeparatePort(server).has_value(), c.Port >= 1 && c.Port <= 65535);
    }
}

// The server as values, beside its URL text: what MakeServerAddress was given, as it was given;
// what a text names (the service's addresses), read once where the address is made.
TEST(ServerAddress, CarriesTheHostAndPortItWasMadeFrom) {
    struct Case {
        Http::ServerAddress Server;
        const char* Scheme;
        const char* UserInfo;
        const char* Host;
        uint16_t Port;
        const char* Path;
        bool Readable;
    };
    for (const Case& c : {
             Case{Http::MakeServerAddress("https://", {"REST.kestrin.example", 8443}), "https://", "",
                  "REST.kestrin.example", 8443, "", true},
             Case{Http::MakeServerAddress("https://", {"192.0.2.7", 1}), "https://", "", "192.0.2.7", 1, "",
                  true},
             Case{Http::MakeServerAddress("https://", {"fe80::1%lo", 443}, "u:p%2F@", "/base"), "https://",
                  "u:p%2F@", "fe80::1%lo", 443, "/base", true},
             Case{Http::MakeServerAddress("", {"reg.kestrin.example", 65535}), "", "", "reg.kestrin.example",
                  65535, "", true},
             // Addresses the service gives as text.
             Case{Http::ServerAddress("https://dc1.kestrin.example", 443), "https://", "",
                  "dc1.kestrin.example", 443, "", true},
             Case{Http::ServerAddress("https://u:p@[fe80::1%25lo]:8443/base", -1), "https://", "u:p@",
                  "fe80::1%lo", 8443, "/base", true},
             Case{Http::ServerAddress("https://dc1.kestrin.example:8080", 8443), "https://", "",
                  "dc1.kestrin.example", 8443, "", true}, // the port apart wins, as for libcurl
             Case{Http::ServerAddress("http://dc1.kestrin.example", -1), "http://", "", "dc1.kestrin.example",
                  80, "", true},
             Case{Http::ServerAddress("https://dc1.kestrin.example", -1), "https://", "",
                  "dc1.kestrin.example", 443, "", true},
             Case{Http::ServerAddress("https://a b", 443), "https://", "", "https://a b", 443, "", false},
         }) {
        SCOPED_TRACE(c.Server.Host);
        const Http::ServerTarget& target = c.Server.Target;
        EXPECT_EQ(target.Scheme, c.Scheme);
        EXPECT_EQ(target.UserInfo, c.UserInfo);
        // The bare host, without URL brackets or escapes: [fe80::1%25lo] in a text is read back as
        // fe80::1%lo.
        EXPECT_EQ(target.Address.Host, c.Host);
        EXPECT_EQ(target.Address.Port, c.Port);
        EXPECT_EQ(target.Path, c.Path);
        EXPECT_EQ(target.Readable, c.Readable);
    }
}

} // namespace
