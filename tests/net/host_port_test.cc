#include "net/host_port.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(HostPort, AnIpv6AddressAloneIsBracketedAndEveryOtherHostStaysAsItIs) {
    struct Case {
        const char* Host;
        uint32_t Port;
        const char* Text;
    };
    const Case cases[] = {
        // IPv6 addresses, in every form the resolver or a user writes them.
        {"::1", 8444, "[::1]:8444"},
        {"fd00::13", 8444, "[fd00::13]:8444"},
        {"fd00:6b::13", 8444, "[fd00:6b::13]:8444"},
        {"2001:db8:0:0:0:0:0:1", 443, "[2001:db8:0:0:0:0:0:1]:443"},
        {"::ffff:127.0.0.1", 443, "[::ffff:127.0.0.1]:443"},
        {"::", 1, "[::]:1"},
        {"fe80::1%eth0", 443, "[fe80::1%eth0]:443"},
        // Already in brackets (a proxy as -x gives it): not bracketed twice.
        {"[::1]", 3128, "[::1]:3128"},
        {"[fd00::20]", 3128, "[fd00::20]:3128"},
        // Names and IPv4 addresses.
        {"127.0.0.13", 443, "127.0.0.13:443"},
        {"storage.kestrin.example", 443, "storage.kestrin.example:443"},
        {"localhost", 0, "localhost:0"},
        // Texts that hold a colon but are no address: a URL (its own brackets kept), a host
        // already joined with a port, a text with one colon only.
        {"https://api.kestrin.example", 443, "https://api.kestrin.example:443"},
        {"https://[fd00::10]", 443, "https://[fd00::10]:443"},
        {"fd00:13", 443, "fd00:13:443"},
        {"::1::2", 443, "::1::2:443"},
        {"", 443, ":443"},
        // The port in unsigned decimal up to its largest value.
        {"::1", 65535, "[::1]:65535"},
        {"host", 4294967295u, "host:4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(Network::FormatHostPort(c.Host, c.Port), c.Text);
    }
}

TEST(HostPort, Ipv6LiteralsAreTheAddressesTheResolverReads) {
    for (const char* host : {"::1", "fd00::13", "fe80::1%eth0", "::ffff:10.0.0.1", "0:0:0:0:0:0:0:1"})
        EXPECT_TRUE(Network::IsIpv6Literal(host)) << host;
    for (const char* host :
         {"", "[::1]", "10.0.0.1", "fd00:13", "fd00::13::1", "%eth0", "::1 ", "g::1", "1:2:3:4:5:6:7:8:9"})
        EXPECT_FALSE(Network::IsIpv6Literal(host)) << host;
}

} // namespace
