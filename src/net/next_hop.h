// The first hop of a packet to an address, as this machine's kernel has it: the route's gateway,
// or the address itself on a network this machine is connected to, and whether anything there
// answered the neighbour discovery (ARP, or IPv6's neighbour solicitation). With it, what a direct
// connect's "no route" failure says of the way there.
#pragma once

#include <cstdint>
#include <linux/netlink.h>
#include <optional>
#include <vector>

#include "net/socket_address.h"

namespace Network {

struct NextHop {
    // The kernel's route lookup answered with a route that sends packets somewhere.
    bool Routed = false;
    // The route's gateway; empty when the address is on a network this machine is connected to.
    SocketAddress Gateway;
    // The neighbour entry of the hop (the gateway, else the address itself) says that nothing
    // answered the neighbour discovery (FAILED, or INCOMPLETE still).
    bool Silent = false;
};

// Asks the kernel (netlink: its route, then its neighbour table) about the first hop to `address`.
// Answers Routed false when it cannot tell; never waits (the kernel answers as it is asked).
NextHop LookUpNextHop(const SocketAddress& address);

// What a direct connect's failure says of the way to its address.
enum class WayFault {
    None,           // the failure is no "no route" (nor a reject's words)
    NoRoute,        // this machine has no route there
    NothingAnswers, // nothing answers at the route's next hop on this machine's network
    Rejected,       // a firewall or router on the way rejected the connect with an ICMP error
};

// The rule: ENETUNREACH, EHOSTUNREACH and EACCES (IPv6's administratively prohibited) with no
// route here are NoRoute; EHOSTUNREACH whose next hop never answered (`hop` routed and silent) is
// NothingAnswers, which the kernel says itself when its neighbour discovery gets no answer; any
// other of them is Rejected. Any other failure is None.
WayFault ClassifyWayFault(int failure, bool hasRoute, const NextHop& hop);

// The same, asking the kernel (HasRouteTo, then LookUpNextHop for an EHOSTUNREACH with a route);
// `hop` takes what the kernel said of the next hop.
WayFault FindWayFault(const SocketAddress& address, int failure, NextHop& hop);

namespace Details {

// What the kernel's answer to a route request (RTM_NEWROUTE) says.
struct RouteFacts {
    bool Routed = false; // a route that sends packets somewhere (unicast or local)
    int Interface = 0;   // the interface it leaves by, when named
    // The next hop's family and address bytes when the route has a gateway (RTA_GATEWAY, or
    // RTA_VIA in another family); empty when it has none.
    int HopFamily = 0;
    std::vector<unsigned char> Hop;
};
// Reads one message of the answer (whole: `nlmsg_len` bytes); false when it is no route message.
bool ReadRoute(const nlmsghdr& message, RouteFacts& facts);

// Whether a neighbour state says that nothing answered (FAILED, INCOMPLETE).
bool NeverAnswered(uint16_t state);

// From one message of the neighbour table (RTM_NEWNEIGH, whole): none when it is no entry of `hop`
// (`family`, address bytes) on `interface` (0: any), else whether it never answered.
std::optional<bool> ReadNeighbour(const nlmsghdr& message, int family, const std::vector<unsigned char>& hop,
                                  int interface);

} // namespace Details

} // namespace Network
