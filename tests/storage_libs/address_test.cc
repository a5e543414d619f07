// Server and proxy addresses are checked before they become URLs.
#include "vaultix_client/address.h"

#include <gtest/gtest.h>
#include <string>

#include "storage_abi/vaultix_client.h"

namespace {

// Checks which "host:port" texts the address parser accepts, how identity text is made fit for a
// header, and that the client's setters answer bad input with an error code. The parser is driven
// by a table plus names built at the length limits, and the client test then passes addresses
// through the public calls.
TEST(StorageAddress, HostAndPortTable) {
    struct Case {
        // Rows that are refused leave url_host and port at null and 0; the loop reads these two
        // only when ok is true.
        const char* text;
        bool ok;
        const char* url_host;
        int port;
    };
    const Case cases[] = {
        {"storage.kestrin.example:443", true, "storage.kestrin.example", 443},
        {"127.0.0.13:443", true, "127.0.0.13", 443},
        {"[::1]:8443", true, "[::1]", 8443},
        {"h:1", true, "h", 1},
        {"proxy_1.corp:3128", true, "proxy_1.corp", 3128},
        {"proxy.corp.:3128", true, "proxy.corp.", 3128},
        {"h:65535", true, "h", 65535},
        {"h:65536", false},
        {"h:0", false},
        {"h:", false},
        {"h:+80", false},
        {"h:0443x", false},
        {"h", false},
        {":443", false},
        {"::1:443", false}, // an IPv6 literal needs brackets
        {"[not-v6]:443", false},
        {"[::1]443", false},
        {"a b:443", false},
        {"evil/path:443", false},
        {"user@host:443", false},
        {"host?x=1:443", false},
        {"-host:443", false},
        {"host-:443", false},
        {"a..b:443", false},
        {"host..:443", false},
        {".:443", false},
        {"[fe80::1%eth0]:443", false},      // a zone has no form in a URL the library makes
        {"b\xc3\xbcro.example:443", false}, // a name that is not ASCII
        {"\r\nX: y:443", false},
        {"[::1]:65536", false},
    };
    for (const Case& c : cases) {
        // Values no row expects, set anew for each row: they show that a refused text leaves both
        // outputs untouched, even when only its port is bad.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(vaultix::ParseHostPort(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            // An IPv6 host keeps its brackets, as a URL needs them: "[::1]:8443" gives "[::1]" and
            // 8443.
            EXPECT_EQ(host, c.url_host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "unchanged") << c.text;
            EXPECT_EQ(port, -1) << c.text;
        }
    }
    // Name lengths: a label of 63 bytes and a name of 253 at the bound, one more past it.
    const std::string label63(63, 'a');
    std::string host;
    int port;
    EXPECT_TRUE(vaultix::ParseHostPort(label63 + ":1", &host, &port));
    EXPECT_FALSE(vaultix::ParseHostPort(label63 + "a:1", &host, &port));
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. The short
    // last label lets the refused name grow by one byte to a label of 62, so only the total length
    // is exceeded.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(vaultix::ParseHostPort(name253 + ":1", &host, &port));
    EXPECT_FALSE(vaultix::ParseHostPort(name253 + "b:1", &host, &port));
}

TEST(StorageAddress, IdentityTravelsWithoutControlCharacters) {
    // Carriage return and line feed are dropped, not replaced, so the text stays on one header
    // line; the colon and the space remain.
    EXPECT_EQ(vaultix::HeaderSafe("Kestrin\r\nX-Evil: 1"), "KestrinX-Evil: 1");
    EXPECT_EQ(vaultix::HeaderSafe(std::string(300, 'n')).size(), 256u);
}

TEST(StorageAddress, TheClientRefusesABadAddress) {
    vaultix_client* client = vaultix_client_alloc();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(vaultix_client_set_host(client, "storage.kestrin.example:443"), 0);
    EXPECT_EQ(vaultix_client_set_host(client, "bad host:443"), -QELT_EINVAL);
    EXPECT_EQ(vaultix_client_set_http_proxy(client, "proxy:99999", nullptr), -QELT_EINVAL);
    // An empty proxy text is accepted, unlike an empty host in the table above.
    EXPECT_EQ(vaultix_client_set_http_proxy(client, "", nullptr), 0); // no proxy
    EXPECT_EQ(vaultix_client_set_renew_auth_fn(client, nullptr, nullptr, nullptr, nullptr), -QELT_EINVAL);
    const uint8_t junk[4] = {1, 2, 3, 4};
    // Four arbitrary bytes are neither a DER certificate nor a DER key.
    EXPECT_EQ(vaultix_client_load_auth_from_der_blobs(client, junk, 4, junk, 4, VAULTIX_KEY_RSA),
              -QELT_EINVAL);
    EXPECT_EQ(vaultix_client_put(client), 0);
}

} // namespace
