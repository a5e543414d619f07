#include "net/host_port.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <net/if.h>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "core/address_text.h"
#include "net/net_errors.h"
#include "net/socket_address.h"
#include "support.h"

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

// A host's family as an address, read once: a ":" is only ever an IPv6 address's, so an IPv4
// address followed by a port, or a name with one, is no address at all.
TEST(HostPort, AHostIsAnAddressOfOneFamilyOrNone) {
    struct Case {
        const char* Host;
        int Family;
    };
    for (const Case& c :
         {Case{"127.0.0.1", AF_INET}, Case{"10.0.0.255", AF_INET}, Case{"::1", AF_INET6},
          Case{"fe80::1%eth0", AF_INET6}, Case{"::ffff:10.0.0.1", AF_INET6}, Case{"localhost", AF_UNSPEC},
          Case{"", AF_UNSPEC}, Case{"1.2.3", AF_UNSPEC}, Case{"256.0.0.1", AF_UNSPEC},
          Case{"127.0.0.1:443", AF_UNSPEC}, Case{"[::1]", AF_UNSPEC}, Case{"name:443", AF_UNSPEC},
          Case{"fd00::13::1", AF_UNSPEC}})
        EXPECT_EQ(Network::AddressFamilyOf(c.Host), c.Family) << c.Host;
}

// As libcurl reads a URL's port: digits alone, leading zeros read past, 1 to 65535.
TEST(HostPort, APortTextIsDigitsFrom1To65535WithAnyLeadingZeros) {
    struct Case {
        const char* Text;
        bool Valid;
        uint16_t Port;
    };
    for (const Case& c : {Case{"1", true, 1},
                          Case{"65535", true, 65535},
                          Case{"08443", true, 8443},
                          Case{"065535", true, 65535},
                          Case{"000443", true, 443},
                          Case{"0003128", true, 3128},
                          Case{"0000000000000000000001", true, 1},
                          Case{"065536", false, 0},
                          Case{"000", false, 0},
                          Case{"0", false, 0},
                          Case{"65536", false, 0},
                          Case{"70000", false, 0},
                          Case{"99999", false, 0},
                          Case{"100000", false, 0},
                          Case{"", false, 0},
                          Case{"8o", false, 0},
                          Case{"0o8", false, 0},
                          Case{" 8", false, 0},
                          Case{"8 ", false, 0},
                          Case{"+8", false, 0},
                          Case{"-0", false, 0}}) {
        SCOPED_TRACE(c.Text);
        uint16_t port = 7;
        EXPECT_EQ(Network::ParsePort(c.Text, port), c.Valid);
        EXPECT_EQ(port, c.Valid ? c.Port : 7); // a refused text changes nothing
    }
}

TEST(HostPort, APortNumberIsOneTo65535AndNeverTakenModulo) {
    struct Case {
        uint64_t Number;
        bool Valid;
    };
    for (const Case& c : {Case{1, true}, Case{443, true}, Case{65535, true}, Case{0, false},
                          Case{65536, false}, Case{70000, false}, Case{65536 + 443, false},
                          Case{4294967295u, false}, Case{4294967296u + 443, false}}) {
        SCOPED_TRACE(c.Number);
        uint16_t port = 7;
        EXPECT_EQ(Network::PortOfNumber(c.Number, port), c.Valid);
        EXPECT_EQ(port, c.Valid ? c.Number : 7);
    }
}

// "[user[:password]@]host[:port]" as the users' texts are read: the user information may hold any
// character and ends at the last "@"; the host part ends at the first "/", "?" or "#" after it.
TEST(HostPort, TheAuthorityOfATextTheUserTyped) {
    struct Case {
        const char* Text;
        const char* UserInfo; // null: none
        const char* Host;
        const char* Port; // null: no ":"
        const char* Rest; // after the host part
    };
    const Case cases[] = {
        {"proxy:3128", nullptr, "proxy", "3128", ""},
        {"proxy", nullptr, "proxy", nullptr, ""},
        {"[fd00::13]:3128", nullptr, "[fd00::13]", "3128", ""},
        {"[fd00::13]", nullptr, "[fd00::13]", nullptr, ""},
        {"u:p@[::1]:1/x", "u:p", "[::1]", "1", "/x"},
        {"hu:4321#H2x@api.kestrin.example", "hu:4321#H2x", "api.kestrin.example", nullptr, ""},
        {"u:a/b?c#d@h:8443/path?q#f", "u:a/b?c#d", "h", "8443", "/path?q#f"},
        {"u:p@ss@h", "u:p@ss", "h", nullptr, ""},
        {":3128", nullptr, "", "3128", ""},
        {"user:secret@:3128", "user:secret", "", "3128", ""},
        {"@", "", "", nullptr, ""},
        {"fd00::13", nullptr, "fd00:", "13", ""},
        {"[::1", nullptr, "[::1", nullptr, ""},
        {"[::1]x:80", nullptr, "[::1]x:80", nullptr, ""},
        {"a/b", nullptr, "a", nullptr, "/b"},
        {"h:", nullptr, "h", "", ""},
        {"", nullptr, "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::string text = c.Text;
        const Common::AuthorityText parts = Common::ReadAuthority(text, 0);
        EXPECT_EQ(parts.HasUserInfo(), c.UserInfo != nullptr);
        if (c.UserInfo != nullptr) {
            EXPECT_EQ(text.substr(0, parts.UserInfoEnd), c.UserInfo);
        }
        EXPECT_EQ(text.substr(parts.HostStart, parts.HostEnd - parts.HostStart), c.Host);
        EXPECT_EQ(parts.HasPort(), c.Port != nullptr);
        if (c.Port != nullptr) {
            EXPECT_EQ(parts.PortText(text), c.Port);
        }
        EXPECT_EQ(text.substr(parts.End), c.Rest);
    }
}

// A URL as libcurl reads it: the host part, and with it the user information, ends at the first
// "/", "?" or "#".
TEST(HostPort, TheAuthorityOfAUrl) {
    const std::string text = "https://u:p@h:8443/api?login=user@kestrin.example#x@y";
    const Common::AuthorityText parts = Common::ReadAuthority(text, 8, Common::UserInfoRule::Url);
    EXPECT_EQ(text.substr(8, parts.UserInfoEnd - 8), "u:p");
    EXPECT_EQ(parts.PortText(text), "8443");
    EXPECT_EQ(text.substr(parts.End), "/api?login=user@kestrin.example#x@y");
    const std::string bare = "https://h/a@b";
    EXPECT_FALSE(Common::ReadAuthority(bare, 8, Common::UserInfoRule::Url).HasUserInfo());
    EXPECT_TRUE(Common::ReadAuthority(bare, 8).HasUserInfo());
}

TEST(HostPort, WhereTheAuthorityBegins) {
    struct Case {
        const char* Text;
        std::size_t Start;
    };
    for (const Case& c :
         {Case{"https://h", 8}, Case{"  HTTPS://h", 10}, Case{"c-p.s+1://h", 10}, Case{"h", 0}, Case{" h", 1},
          Case{"u:p@h", 0}, Case{"hu:/x@h", 0}, Case{"-c://h", 0}, Case{"1a://h", 0}, Case{"https:/h", 0},
          Case{"", 0}, Case{"  ", 2}}) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(Common::AuthorityStart(c.Text), c.Start);
    }
}

TEST(HostPort, OnlyHostsAConnectionCanUseAreRead) {
    struct Case {
        const char* Text;
        Network::HostPortFault Fault;
        const char* Host;
        uint16_t Port;
    };
    using Fault = Network::HostPortFault;
    const Case cases[] = {
        {"proxy.kestrin.example:3128", Fault::None, "proxy.kestrin.example", 3128},
        {"u:p@127.0.0.20:3128", Fault::None, "127.0.0.20", 3128},
        {"[fd00::13]:8444", Fault::None, "fd00::13", 8444},
        {"[fe80::1%eth0]:3128", Fault::None, "fe80::1%eth0", 3128},
        {"[fe80::1%2]:3128", Fault::None, "fe80::1%2", 3128},
        {"proxy_1.example", Fault::None, "proxy_1.example", 80},
        // A name in another script in the ASCII form the resolver and libcurl read.
        {"pr\xC3\xB6xy.example:1", Fault::None, "xn--prxy-6qa.example", 1},
        {"b\xC3\xBC"
         "cher.kestrin.example",
         Fault::None, "xn--bcher-kva.kestrin.example", 80},
        {"B\xC3\x9C"
         "CHER.Kestrin.Example:3128",
         Fault::None, "xn--bcher-kva.kestrin.example", 3128},
        {"xn--bcher-kva.kestrin.example", Fault::None, "xn--bcher-kva.kestrin.example", 80},
        {"pr\xC3xy.example", Fault::Host, "", 0}, // malformed UTF-8
        {"a\xE2\x80\xAE"
         "b.example",
         Fault::Host, "", 0}, // U+202E, no character of a name
        {"h:65535", Fault::None, "h", 65535},
        {"h:000443", Fault::None, "h", 443},
        {"[::1]:0003128", Fault::None, "::1", 3128},
        // A ":" with nothing after it names no port: the default stays.
        {"h:", Fault::None, "h", 80},
        {"[::1]:", Fault::None, "::1", 80},
        {"h:65536", Fault::Port, "", 0},
        {"h:0", Fault::Port, "", 0},
        {"h:000", Fault::Port, "", 0},
        {":3128", Fault::NoHost, "", 0},
        {"user:secret@:3128", Fault::NoHost, "", 0},
        {"user:secret@", Fault::NoHost, "", 0},
        {"ftp,example:3128", Fault::Host, "", 0},
        {"a b:3128", Fault::Host, "", 0},
        {"a%b", Fault::Host, "", 0},
        {"fd00::13", Fault::Host, "", 0},
        {"[::1", Fault::Host, "", 0},
        {"::1]", Fault::Port, "", 0},
        {"[fd00::13", Fault::Host, "", 0},
        {"[fe80::1%]:3128", Fault::Host, "", 0},
        {"[fe80::1%e/0]:3128", Fault::Host, "", 0},
        {"[fe80::1%e th]:3128", Fault::Host, "", 0},
        {"[10.0.0.1]:3128", Fault::Host, "", 0},
        {"[]:3128", Fault::Host, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::string text = c.Text;
        Network::HostPort address{"before", 80};
        bool hasPort = false;
        EXPECT_EQ(Network::ReadHostPort(text, Common::ReadAuthority(text, 0), address, hasPort), c.Fault);
        if (c.Fault == Fault::None) {
            EXPECT_EQ(address.Host, c.Host);
            EXPECT_EQ(address.Port, c.Port);
        } else {
            // Refused: nothing changed.
            EXPECT_EQ(address.Host, "before");
            EXPECT_EQ(address.Port, 80);
        }
    }
}

TEST(HostPort, UserInformationIsEscapedWhereAUrlReaderWouldEndOrDecodeIt) {
    EXPECT_EQ(Network::EscapeUserInfo("hu:4321#H2x"), "hu:4321%23H2x");
    EXPECT_EQ(Network::EscapeUserInfo("u:a/b?c@d"), "u:a%2Fb%3Fc%40d");
    // A "%" is the password's own: a URL reader decodes "%40" to "@" unless the "%" is escaped.
    EXPECT_EQ(Network::EscapeUserInfo("u:p%40s;=:x"), "u:p%2540s;=:x");
    EXPECT_EQ(Network::EscapeUserInfo("u:pc%41"), "u:pc%2541");
    EXPECT_EQ(Network::EscapeUserInfo("%"), "%25");
    EXPECT_EQ(Network::EscapeUserInfo(""), "");
}

TEST(HostPort, APortNumberOfARecordIsOneTo65535WhateverItsType) {
    struct Case {
        int64_t Number;
        bool Valid;
    };
    for (const Case& c : {Case{1, true}, Case{65535, true}, Case{0, false}, Case{-1, false},
                          Case{65536, false}, Case{-65536 + 443, false}, Case{int64_t{1} << 32, false}}) {
        SCOPED_TRACE(c.Number);
        uint16_t port = 7;
        EXPECT_EQ(Network::PortOfNumber(c.Number, port), c.Valid);
        EXPECT_EQ(port, c.Valid ? c.Number : 7);
        // The record's own type: a signed 32-bit field (the proxy's settings, the transport's).
        if (c.Number >= INT32_MIN && c.Number <= INT32_MAX) {
            port = 7;
            EXPECT_EQ(Network::PortOfNumber(int32_t(c.Number), port), c.Valid);
            EXPECT_EQ(port, c.Valid ? c.Number : 7);
        }
    }
}

// A zone is read as libcurl reads it in a URL: a "25" that more characters follow escapes the "%"
// itself, and a zone holds at most 15 characters (an interface name's bound).
TEST(HostPort, AZoneIsReadOneWayUpToItsBound) {
    struct Case {
        const char* Text;
        const char* Host; // null: refused
    };
    const std::string fifteen(15, 'z');
    const std::string sixteen(16, 'z');
    const std::string zoned15 = "[fe80::1%" + fifteen + "]:3128";
    const std::string zoned16 = "[fe80::1%" + sixteen + "]:3128";
    const std::string escaped15 = "[fe80::1%25" + fifteen + "]:3128";
    const std::string escaped16 = "[fe80::1%25" + sixteen + "]:3128";
    const std::string host15 = "fe80::1%" + fifteen;
    const Case cases[] = {
        {"[fe80::1%lo]:3128", "fe80::1%lo"},
        {"[fe80::1%25lo]:3128", "fe80::1%lo"},
        {"[fe80::1%2525lo]:3128", "fe80::1%25lo"},
        {"[fe80::1%25]:3128", "fe80::1%25"},
        {"[fe80::1%2]:3128", "fe80::1%2"},
        {zoned15.c_str(), host15.c_str()},
        {escaped15.c_str(), host15.c_str()},
        {zoned16.c_str(), nullptr},
        {escaped16.c_str(), nullptr},
        {"[fe80::1%]:3128", nullptr},
        {"[fe80::1%25%lo]:3128", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::string text = c.Text;
        Network::HostPort address{"before", 80};
        bool hasPort = false;
        const Network::HostPortFault fault =
            Network::ReadHostPort(text, Common::ReadAuthority(text, 0), address, hasPort);
        if (c.Host == nullptr) {
            EXPECT_EQ(fault, Network::HostPortFault::Host);
            EXPECT_EQ(address.Host, "before");
            continue;
        }
        ASSERT_EQ(fault, Network::HostPortFault::None);
        EXPECT_EQ(address.Host, c.Host);
        EXPECT_EQ(address.Port, 3128);
        // The URL libcurl is given names the zone the TCP checks use, and reads back to it.
        const std::string url = Network::UrlHostPort(address);
        Network::HostPort again;
        ASSERT_EQ(Network::ReadHostPort(url, Common::ReadAuthority(url, 0), again, hasPort),
                  Network::HostPortFault::None)
            << url;
        EXPECT_EQ(again.Host, address.Host) << url;
        EXPECT_EQ(again.Port, 3128);
    }
}

TEST(HostPort, AUrlNamesAnIpv6AddressInBracketsWithItsZoneEscaped) {
    EXPECT_EQ(Network::UrlHost("fd00::13"), "[fd00::13]");
    EXPECT_EQ(Network::UrlHost("fe80::1%lo"), "[fe80::1%25lo]");
    EXPECT_EQ(Network::UrlHost("fe80::1%25lo"), "[fe80::1%2525lo]");
    EXPECT_EQ(Network::UrlHost("api.kestrin.example"), "api.kestrin.example");
    EXPECT_EQ(Network::UrlHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(Network::UrlHostPort({"fe80::1%lo", 3128}), "[fe80::1%25lo]:3128");
    EXPECT_EQ(Network::UrlHostPort({"proxy", 1}), "proxy:1");
    // What the user reads keeps the zone as typed.
    EXPECT_EQ(Network::FormatHostPort("fe80::1%lo", 3128), "[fe80::1%lo]:3128");
    EXPECT_EQ(Network::BracketedHost("fd00::20"), "[fd00::20]");
    EXPECT_EQ(Network::BracketedHost("127.0.0.20"), "127.0.0.20");
}

TEST(HostPort, TheProxySettingsConvertToAHostAndPortAndBack) {
    struct Case {
        const char* Host;
        int32_t Port;
        const char* Converted; // null: no proxy ("" for a port that is no port: refused)
        const char* Shown;
    };
    const Case cases[] = {
        {"proxy.kestrin.example", 3128, "proxy.kestrin.example", "proxy.kestrin.example:3128"},
        {"fd00::20", 3128, "fd00::20", "[fd00::20]:3128"},
        {"[fd00::20]", 3128, "fd00::20", "[fd00::20]:3128"},
        {"fe80::1%lo", 1, "fe80::1%lo", "[fe80::1%lo]:1"},
        {"proxy", 65535, "proxy", "proxy:65535"},
        {"proxy", 0, "", "proxy:0"},
        {"proxy", 65536, "", "proxy:65536"},
        {"proxy", 65616, "", "proxy:65616"},
        {"proxy", -1, "", "proxy:-1"},
        {"", 3128, nullptr, ""}, // no proxy
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Host) + " " + std::to_string(c.Port));
        const Network::ProxySettings settings{c.Host, c.Port, "user", "secret"};
        EXPECT_EQ(Network::ShownProxy(settings), c.Shown);
        if (c.Converted != nullptr && *c.Converted == '\0') {
            // One answer for every port that is no port, whoever reads the settings.
            try {
                Network::CheckedProxy(settings);
                ADD_FAILURE() << "taken";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), Network::kErrorProxyPort);
            }
            continue;
        }
        const std::optional<Network::HostPort> address = Network::CheckedProxy(settings);
        ASSERT_EQ(address.has_value(), c.Converted != nullptr);
        if (!address) continue;
        EXPECT_EQ(address->Host, c.Converted);
        EXPECT_EQ(address->Port, c.Port);
        const Network::ProxySettings back = Network::MakeProxySettings(*address, "user", "secret");
        EXPECT_EQ(back.Host, c.Converted);
        EXPECT_EQ(back.Port, c.Port);
        EXPECT_EQ(back.User, "user");
        EXPECT_EQ(back.Password, "secret");
    }
}

// A name in another script is shown in it and in the ASCII form the resolver reads; the decoded
// name is a peer's text too.
TEST(HostPort, ANameInAnotherScriptIsShownInBothForms) {
    struct Case {
        const char* Host;
        const char* Shown;     // ShownHostPort at 443
        const char* HostAlone; // ShownHost
    };
    for (const Case& c : {
             Case{"xn--bcher-kva.kestrin.example",
                  "b\xC3\xBC"
                  "cher.kestrin.example:443 (xn--bcher-kva.kestrin.example)",
                  "b\xC3\xBC"
                  "cher.kestrin.example (xn--bcher-kva.kestrin.example)"},
             Case{"api.XN--BCHER-KVA.example",
                  "api.B\xC3\xBC"
                  "CHER.example:443 (api.XN--BCHER-KVA.example)",
                  "api.B\xC3\xBC"
                  "CHER.example (api.XN--BCHER-KVA.example)"},
             Case{"api.kestrin.example", "api.kestrin.example:443", "api.kestrin.example"},
             Case{"fd00::13", "[fd00::13]:443", "fd00::13"},
             // No well-formed encoding: as it is.
             Case{"xn--", "xn--:443", "xn--"},
             Case{"xn--ab-cd-ef-!!.example", "xn--ab-cd-ef-!!.example:443", "xn--ab-cd-ef-!!.example"},
         }) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(Network::ShownHostPort(c.Host, 443), c.Shown);
        EXPECT_EQ(Network::ShownHost(c.Host), c.HostAlone);
    }
    // A shown proxy too.
    EXPECT_EQ(Network::ShownProxy({"xn--bcher-kva.kestrin.example", 3128, "", ""}),
              "b\xC3\xBC"
              "cher.kestrin.example:3128 (xn--bcher-kva.kestrin.example)");
}

// The C library reads a zone's name only for a link-local address: the resolver is given the
// interface's number, as libcurl reads the name for any address.
TEST(HostPort, AZoneNameIsGivenToTheResolverAsItsInterfacesNumber) {
    const unsigned int loopback = ::if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    const std::string index = std::to_string(loopback);
    EXPECT_EQ(Network::ResolverHost("::1%lo"), "::1%" + index);
    EXPECT_EQ(Network::ResolverHost("fe80::1%lo"), "fe80::1%" + index);
    EXPECT_EQ(Network::ResolverHost("fe80::1%2"), "fe80::1%2");
    EXPECT_EQ(Network::ResolverHost("fe80::1%nosuchif0"), "fe80::1%nosuchif0");
    EXPECT_EQ(Network::ResolverHost("::1"), "::1");
    EXPECT_EQ(Network::ResolverHost("lo.example"), "lo.example");
    EXPECT_EQ(Network::ResolverHost("127.0.0.1"), "127.0.0.1");

    // The TCP checks' resolver reads it.
    Network::SocketAddressList list;
    ASSERT_TRUE(Network::ResolveHost(list, "::1%lo", 0, SOCK_STREAM, 0, 3128, NetTest::StopBounds()));
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].GetPort(), 3128);
}

} // namespace
