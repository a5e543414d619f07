#include "net/next_hop.h"

#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/scoped_fd.h"

namespace Network {
namespace {

// The bytes of an IPv4 or IPv6 address (no port, no scope), or none.
std::vector<unsigned char> AddressBytes(const SocketAddress& address) {
    if (address.Family() == AF_INET && address.Length() >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address.Data());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        return {bytes, bytes + sizeof in->sin_addr};
    }
    if (address.Family() == AF_INET6 && address.Length() >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.Data());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
        return {bytes, bytes + sizeof in6->sin6_addr};
    }
    return {};
}

// The scope of a link-local IPv6 address (the interface it was given with), else 0.
int ScopeOf(const SocketAddress& address) {
    if (address.Family() != AF_INET6 || address.Length() < sizeof(sockaddr_in6)) return 0;
    return static_cast<int>(reinterpret_cast<const sockaddr_in6*>(address.Data())->sin6_scope_id);
}

SocketAddress FromBytes(int family, const std::vector<unsigned char>& bytes, int interface) {
    if (family == AF_INET && bytes.size() == sizeof(in_addr)) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
        return SocketAddress(&in, sizeof in);
    }
    if (family == AF_INET6 && bytes.size() == sizeof(in6_addr)) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
        // A link-local gateway is named with its interface, as it is reached.
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) in6.sin6_scope_id = static_cast<uint32_t>(interface);
        return SocketAddress(&in6, sizeof in6);
    }
    return {};
}

// The failures that speak of the way to the address: no route, or a reject's ICMP error (IPv6's
// administratively prohibited reads as "Permission denied").
bool IsWayFailure(int failure) {
    return failure == ENETUNREACH || failure == EHOSTUNREACH || failure == EACCES;
}

std::size_t AddressSize(int family) {
    if (family == AF_INET) return sizeof(in_addr);
    if (family == AF_INET6) return sizeof(in6_addr);
    return 0;
}

// Appends an attribute to the request in `buffer` (room checked by the caller's sizes).
void AddAttribute(nlmsghdr& request, unsigned short type, const void* data, std::size_t size) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.nlmsg_len = NLMSG_ALIGN(request.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// A netlink route socket, closed with the object. The kernel answers a request while it is sent,
// and makes each further part of a dump while the part before is read: nothing here waits.
class RouteSocket {
public:
    RouteSocket() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

    // Sends the request and hands each answering message to `take` until the answer ends (a
    // single answer, or a dump's end); false when the kernel answered an error, or not at once.
    template <class Take>
    bool Ask(nlmsghdr& request, Take take) {
        if (!m_fd.Valid()) return false;
        request.nlmsg_seq = ++m_sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(m_fd.Get(), &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(request.nlmsg_len)) return false;
        const bool dump = (request.nlmsg_flags & NLM_F_DUMP) != 0;
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            ssize_t got;
            do {
                got = ::recvfrom(m_fd.Get(), m_buffer.data(), m_buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
            } while (got < 0 && errno == EINTR);
            // Nothing (the kernel always answers at once), or more than the buffer holds.
            if (got <= 0 || static_cast<std::size_t>(got) > m_buffer.size()) return false;
            if (from.nl_pid != 0) continue; // only the kernel's answers count
            auto length = static_cast<unsigned int>(got);
            for (auto* message = reinterpret_cast<const nlmsghdr*>(m_buffer.data());
                 NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != m_sequence) continue;
                if (message->nlmsg_type == NLMSG_DONE) return true;
                if (message->nlmsg_type == NLMSG_ERROR || message->nlmsg_type == NLMSG_OVERRUN) return false;
                take(*message);
                if (!dump) return true;
            }
        }
    }

private:
    Platform::ScopedFd m_fd;
    uint32_t m_sequence = 0;
    // Room for the largest part of a dump the kernel makes.
    std::vector<char> m_buffer = std::vector<char>(64 * 1024);
};

} // namespace

namespace Details {

bool ReadRoute(const nlmsghdr& message, RouteFacts& facts) {
    if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    // Only a route that sends packets somewhere: not one that refuses them (unreachable,
    // prohibit, blackhole, throw).
    facts.Routed = route->rtm_type == RTN_UNICAST || route->rtm_type == RTN_LOCAL;
    int left = static_cast<int>(RTM_PAYLOAD(&message));
    for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_OIF && size == sizeof(int)) {
            std::memcpy(&facts.Interface, data, sizeof(int));
        } else if (a->rta_type == RTA_GATEWAY && size == AddressSize(route->rtm_family)) {
            facts.HopFamily = route->rtm_family;
            facts.Hop.assign(data, data + size);
        } else if (a->rta_type == RTA_VIA && size >= sizeof(rtvia)) {
            // A gateway of the other family (an IPv4 route through an IPv6 neighbour).
            rtvia via{};
            std::memcpy(&via, data, sizeof via);
            const std::size_t hopSize = AddressSize(via.rtvia_family);
            if (hopSize == 0 || size < sizeof(rtvia) + hopSize) continue;
            facts.HopFamily = via.rtvia_family;
            facts.Hop.assign(data + sizeof(rtvia), data + sizeof(rtvia) + hopSize);
        }
    }
    return true;
}

bool NeverAnswered(uint16_t state) { return (state & (NUD_FAILED | NUD_INCOMPLETE)) != 0; }

std::optional<bool> ReadNeighbour(const nlmsghdr& message, int family, const std::vector<unsigned char>& hop,
                                  int interface) {
    if (message.nlmsg_type != RTM_NEWNEIGH || message.nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return {};
    const auto* neighbour = static_cast<const ndmsg*>(NLMSG_DATA(&message));
    if (neighbour->ndm_family != family) return {};
    if (interface != 0 && neighbour->ndm_ifindex != interface) return {};
    int left = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    const auto* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(neighbour) +
                                                        NLMSG_ALIGN(sizeof(ndmsg)));
    for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == hop.size() &&
            std::memcmp(RTA_DATA(a), hop.data(), hop.size()) == 0)
            return NeverAnswered(neighbour->ndm_state);
    }
    return {};
}

} // namespace Details

NextHop LookUpNextHop(const SocketAddress& address) {
    NextHop hop;
    const int family = address.Family();
    const std::vector<unsigned char> destination = AddressBytes(address);
    if (destination.empty()) return hop;
    RouteSocket netlink;

    // The route: its gateway, if any, and the interface it leaves by.
    struct {
        nlmsghdr Header;
        rtmsg Route;
        char Attributes[64];
    } routeRequest{};
    routeRequest.Header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    routeRequest.Header.nlmsg_type = RTM_GETROUTE;
    routeRequest.Header.nlmsg_flags = NLM_F_REQUEST;
    routeRequest.Route.rtm_family = static_cast<unsigned char>(family);
    routeRequest.Route.rtm_dst_len = static_cast<unsigned char>(destination.size() * 8);
    AddAttribute(routeRequest.Header, RTA_DST, destination.data(), destination.size());
    const int scope = ScopeOf(address);
    if (scope != 0) AddAttribute(routeRequest.Header, RTA_OIF, &scope, sizeof scope);

    Details::RouteFacts route;
    bool read = false;
    if (!netlink.Ask(routeRequest.Header,
                     [&](const nlmsghdr& message) { read = Details::ReadRoute(message, route) || read; }) ||
        !read || !route.Routed)
        return hop;
    hop.Routed = true;
    const int hopFamily = route.Hop.empty() ? family : route.HopFamily;
    const std::vector<unsigned char>& hopBytes = route.Hop.empty() ? destination : route.Hop;
    if (!route.Hop.empty()) hop.Gateway = FromBytes(hopFamily, hopBytes, route.Interface);

    // The neighbour entry of the hop on that interface.
    struct {
        nlmsghdr Header;
        ndmsg Neighbour;
    } neighbourRequest{};
    neighbourRequest.Header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    neighbourRequest.Header.nlmsg_type = RTM_GETNEIGH;
    neighbourRequest.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    neighbourRequest.Neighbour.ndm_family = static_cast<unsigned char>(hopFamily);
    netlink.Ask(neighbourRequest.Header, [&](const nlmsghdr& message) {
        if (const std::optional<bool> silent =
                Details::ReadNeighbour(message, hopFamily, hopBytes, route.Interface))
            hop.Silent = *silent;
    });
    return hop;
}

WayFault ClassifyWayFault(int failure, bool hasRoute, const NextHop& hop) {
    if (!IsWayFailure(failure)) return WayFault::None;
    if (!hasRoute) return WayFault::NoRoute;
    if (failure == EHOSTUNREACH && hop.Routed && hop.Silent) return WayFault::NothingAnswers;
    return WayFault::Rejected;
}

WayFault FindWayFault(const SocketAddress& address, int failure, NextHop& hop) {
    hop = NextHop{};
    const bool hasRoute = IsWayFailure(failure) && HasRouteTo(address);
    if (hasRoute && failure == EHOSTUNREACH) hop = LookUpNextHop(address);
    return ClassifyWayFault(failure, hasRoute, hop);
}

} // namespace Network
