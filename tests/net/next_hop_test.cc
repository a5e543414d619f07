// The next hop of a connect and what a "no route" failure says of the way: the rule that tells a
// missing route, a neighbour that never answered and a reject apart, and the reading of the
// kernel's route and neighbour answers.
#include "net/next_hop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

using Network::NextHop;
using Network::WayFault;

std::vector<unsigned char> V4(const char* text) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return {bytes, bytes + sizeof address};
}

std::vector<unsigned char> V6(const char* text) {
    in6_addr address{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    return {bytes, bytes + sizeof address};
}

std::vector<unsigned char> Int(int value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    return {bytes, bytes + sizeof value};
}

struct Attribute {
    unsigned short Type;
    std::vector<unsigned char> Data;
};

// One netlink message as the kernel lays it out: the header, the body, then the attributes, each
// at an aligned offset.
class Message {
public:
    template <class Body>
    Message(uint16_t type, const Body& body, const std::vector<Attribute>& attributes) : m_bytes(8192) {
        auto* header = reinterpret_cast<nlmsghdr*>(m_bytes.data());
        header->nlmsg_type = type;
        header->nlmsg_len = NLMSG_LENGTH(sizeof body);
        std::memcpy(NLMSG_DATA(header), &body, sizeof body);
        for (const Attribute& attribute : attributes) {
            auto* at = reinterpret_cast<rtattr*>(m_bytes.data() + NLMSG_ALIGN(header->nlmsg_len));
            at->rta_type = attribute.Type;
            at->rta_len = static_cast<unsigned short>(RTA_LENGTH(attribute.Data.size()));
            std::memcpy(RTA_DATA(at), attribute.Data.data(), attribute.Data.size());
            header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(at->rta_len);
        }
    }
    const nlmsghdr& Header() const { return *reinterpret_cast<const nlmsghdr*>(m_bytes.data()); }
    nlmsghdr& Header() { return *reinterpret_cast<nlmsghdr*>(m_bytes.data()); }

private:
    std::vector<char> m_bytes;
};

Message Route(unsigned char family, unsigned char type, const std::vector<Attribute>& attributes) {
    rtmsg route{};
    route.rtm_family = family;
    route.rtm_type = type;
    route.rtm_dst_len = family == AF_INET ? 32 : 128;
    return Message(RTM_NEWROUTE, route, attributes);
}

Message Neighbour(unsigned char family, int interface, uint16_t state,
                  const std::vector<Attribute>& attributes) {
    ndmsg neighbour{};
    neighbour.ndm_family = family;
    neighbour.ndm_ifindex = interface;
    neighbour.ndm_state = state;
    return Message(RTM_NEWNEIGH, neighbour, attributes);
}

NextHop Hop(bool routed, bool silent, bool gateway = false) {
    NextHop hop;
    hop.Routed = routed;
    hop.Silent = silent;
    if (gateway) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0xC6336403); // 198.51.100.3
        hop.Gateway = Network::SocketAddress(&address, sizeof address);
    }
    return hop;
}

TEST(NextHop, TheRuleTellsNoRouteSilenceAndARejectApart) {
    struct Case {
        const char* What;
        int Failure;
        bool HasRoute;
        NextHop Found;
        WayFault Expected;
    };
    const Case cases[] = {
        // Failures that say nothing of the way.
        {"refused", ECONNREFUSED, true, Hop(true, true), WayFault::None},
        {"timed out", ETIMEDOUT, true, Hop(true, true), WayFault::None},
        {"connected", 0, false, Hop(false, false), WayFault::None},
        {"no socket", EMFILE, false, Hop(false, false), WayFault::None},
        // No route here, whatever the words.
        {"network unreachable, no route", ENETUNREACH, false, Hop(false, false), WayFault::NoRoute},
        {"host unreachable, no route", EHOSTUNREACH, false, Hop(false, false), WayFault::NoRoute},
        {"permission denied, no route (a prohibit route)", EACCES, false, Hop(false, false),
         WayFault::NoRoute},
        // The next hop never answered: the kernel's own "No route to host".
        {"address on this network silent", EHOSTUNREACH, true, Hop(true, true), WayFault::NothingAnswers},
        {"gateway silent", EHOSTUNREACH, true, Hop(true, true, true), WayFault::NothingAnswers},
        // The next hop answered, or the kernel could not tell: something rejected.
        {"hop answered", EHOSTUNREACH, true, Hop(true, false), WayFault::Rejected},
        {"gateway answered", EHOSTUNREACH, true, Hop(true, false, true), WayFault::Rejected},
        {"neighbour table not read", EHOSTUNREACH, true, Hop(false, true), WayFault::Rejected},
        {"network unreachable from a router", ENETUNREACH, true, Hop(false, false), WayFault::Rejected},
        // IPv6's administratively prohibited: a reject like its IPv4 form, never silence.
        {"permission denied with a route", EACCES, true, Hop(false, false), WayFault::Rejected},
        {"permission denied, hop silent", EACCES, true, Hop(true, true), WayFault::Rejected},
        {"network unreachable, hop silent", ENETUNREACH, true, Hop(true, true), WayFault::Rejected},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Network::ClassifyWayFault(c.Failure, c.HasRoute, c.Found), c.Expected) << c.What;
}

TEST(NextHop, OnlyFailedAndIncompleteNeighboursNeverAnswered) {
    struct Case {
        uint16_t State;
        bool Silent;
    };
    const Case cases[] = {{NUD_INCOMPLETE, true}, {NUD_FAILED, true},     {NUD_REACHABLE, false},
                          {NUD_STALE, false},     {NUD_DELAY, false},     {NUD_PROBE, false},
                          {NUD_NOARP, false},     {NUD_PERMANENT, false}, {NUD_NONE, false}};
    for (const Case& c : cases) EXPECT_EQ(Network::Details::NeverAnswered(c.State), c.Silent) << c.State;
}

TEST(NextHop, ARouteIsReadWithAndWithoutItsGateway) {
    // On a connected network: no gateway, the hop is the address itself.
    {
        Network::Details::RouteFacts facts;
        ASSERT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET, RTN_UNICAST, {{RTA_DST, V4("198.51.100.2")}, {RTA_OIF, Int(7)}}).Header(), facts));
        EXPECT_TRUE(facts.Routed);
        EXPECT_EQ(facts.Interface, 7);
        EXPECT_TRUE(facts.Hop.empty());
    }
    // Through a gateway, IPv4 and IPv6.
    {
        Network::Details::RouteFacts facts;
        ASSERT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET, RTN_UNICAST,
                  {{RTA_DST, V4("203.0.113.13")}, {RTA_GATEWAY, V4("198.51.100.3")}, {RTA_OIF, Int(7)}})
                .Header(),
            facts));
        EXPECT_TRUE(facts.Routed);
        EXPECT_EQ(facts.HopFamily, AF_INET);
        EXPECT_EQ(facts.Hop, V4("198.51.100.3"));
        EXPECT_EQ(facts.Interface, 7);
    }
    {
        Network::Details::RouteFacts facts;
        ASSERT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET6, RTN_UNICAST, {{RTA_DST, V6("2001:db8::13")}, {RTA_GATEWAY, V6("fe80::1")}})
                .Header(),
            facts));
        EXPECT_EQ(facts.HopFamily, AF_INET6);
        EXPECT_EQ(facts.Hop, V6("fe80::1"));
    }
    // An IPv4 route through an IPv6 neighbour names its gateway with its family.
    {
        std::vector<unsigned char> via(sizeof(rtvia) + sizeof(in6_addr));
        const unsigned short family = AF_INET6;
        std::memcpy(via.data(), &family, sizeof family);
        const std::vector<unsigned char> gateway = V6("fe80::2");
        std::memcpy(via.data() + sizeof(rtvia), gateway.data(), gateway.size());
        Network::Details::RouteFacts facts;
        ASSERT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET, RTN_UNICAST, {{RTA_DST, V4("203.0.113.13")}, {RTA_VIA, via}}).Header(), facts));
        EXPECT_EQ(facts.HopFamily, AF_INET6);
        EXPECT_EQ(facts.Hop, gateway);
    }
    // A gateway of the wrong size is no gateway.
    {
        Network::Details::RouteFacts facts;
        ASSERT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET, RTN_UNICAST, {{RTA_GATEWAY, V6("2001:db8::1")}}).Header(), facts));
        EXPECT_TRUE(facts.Hop.empty());
    }
}

TEST(NextHop, ARouteThatSendsNothingOnIsNoRoute) {
    for (const unsigned char type : {RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE, RTN_THROW}) {
        Network::Details::RouteFacts facts;
        EXPECT_TRUE(Network::Details::ReadRoute(
            Route(AF_INET, type, {{RTA_DST, V4("203.0.113.13")}, {RTA_GATEWAY, V4("198.51.100.3")}}).Header(),
            facts));
        EXPECT_FALSE(facts.Routed) << int(type);
    }
    Network::Details::RouteFacts local;
    EXPECT_TRUE(Network::Details::ReadRoute(Route(AF_INET, RTN_LOCAL, {}).Header(), local));
    EXPECT_TRUE(local.Routed);
    // Another message, or one too short for a route, is not read.
    Network::Details::RouteFacts none;
    EXPECT_FALSE(Network::Details::ReadRoute(Neighbour(AF_INET, 7, NUD_FAILED, {}).Header(), none));
    Message cut = Route(AF_INET, RTN_UNICAST, {});
    cut.Header().nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg) - 1);
    EXPECT_FALSE(Network::Details::ReadRoute(cut.Header(), none));
    EXPECT_FALSE(none.Routed);
}

TEST(NextHop, TheHopsNeighbourEntryAloneCounts) {
    const std::vector<unsigned char> hop = V4("198.51.100.3");
    const auto read = [&](const Message& message, int interface) {
        return Network::Details::ReadNeighbour(message.Header(), AF_INET, hop, interface);
    };
    // The hop's entry on the route's interface, in each state.
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_FAILED, {{NDA_DST, hop}}), 7), std::optional<bool>(true));
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_INCOMPLETE, {{NDA_DST, hop}}), 7), std::optional<bool>(true));
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_REACHABLE, {{NDA_DST, hop}}), 7), std::optional<bool>(false));
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_STALE, {{NDA_LLADDR, {2, 0, 0, 0, 0, 1}}, {NDA_DST, hop}}), 7),
              std::optional<bool>(false));
    // No interface named: any interface's entry.
    EXPECT_EQ(read(Neighbour(AF_INET, 9, NUD_FAILED, {{NDA_DST, hop}}), 0), std::optional<bool>(true));
    // Not the hop's entry: another interface, another address, another family, no address.
    EXPECT_EQ(read(Neighbour(AF_INET, 9, NUD_FAILED, {{NDA_DST, hop}}), 7), std::nullopt);
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_FAILED, {{NDA_DST, V4("198.51.100.2")}}), 7), std::nullopt);
    EXPECT_EQ(read(Neighbour(AF_INET6, 7, NUD_FAILED, {{NDA_DST, V6("::c633:6403")}}), 7), std::nullopt);
    EXPECT_EQ(read(Neighbour(AF_INET, 7, NUD_FAILED, {}), 7), std::nullopt);
    EXPECT_EQ(read(Route(AF_INET, RTN_UNICAST, {{RTA_DST, hop}}), 0), std::nullopt);
    // IPv6.
    const std::vector<unsigned char> hop6 = V6("fe80::1");
    EXPECT_EQ(Network::Details::ReadNeighbour(Neighbour(AF_INET6, 7, NUD_FAILED, {{NDA_DST, hop6}}).Header(),
                                              AF_INET6, hop6, 7),
              std::optional<bool>(true));
}

TEST(NextHop, TheKernelNamesTheLoopbackAsRoutedWithoutGatewayOrSilence) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback.sin_port = htons(443);
    const Network::SocketAddress address(&loopback, sizeof loopback);
    const NextHop hop = Network::LookUpNextHop(address);
    EXPECT_TRUE(hop.Routed);
    EXPECT_TRUE(hop.Gateway.IsEmpty());
    EXPECT_FALSE(hop.Silent);
    // A refused connect says nothing of the way, and nothing is asked.
    NextHop asked = Hop(true, true, true);
    EXPECT_EQ(Network::FindWayFault(address, ECONNREFUSED, asked), WayFault::None);
    EXPECT_FALSE(asked.Routed);
    EXPECT_TRUE(asked.Gateway.IsEmpty());
    // A reject's words to an address with a route, whose hop answers: a reject.
    EXPECT_EQ(Network::FindWayFault(address, EHOSTUNREACH, asked), WayFault::Rejected);
    EXPECT_TRUE(asked.Routed);
    EXPECT_EQ(Network::FindWayFault(address, EACCES, asked), WayFault::Rejected);
    // An address of no family the kernel routes: nothing found.
    EXPECT_FALSE(Network::LookUpNextHop(Network::SocketAddress()).Routed);
}

} // namespace
