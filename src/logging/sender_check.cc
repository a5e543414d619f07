#include "logging/sender_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/scoped_fd.h"

namespace Logging {

std::optional<SocketOwner> FindUdpOwnerByDiag(uint16_t port, bool& unavailable) {
    unavailable = false;
    Platform::ScopedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.Valid()) {
        unavailable = true;
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    // The exact lookup finds the socket that would receive a datagram sent from the "source" to
    // the "destination": here the socket bound at 127.0.0.1:port, whatever it is connected to.
    message.request.id.idiag_dport = htons(port);
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd.Get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) {
        unavailable = true;
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do {
        got = ::recv(fd.Get(), reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        unavailable = true;
        return std::nullopt;
    }
    return FindUdpOwnerInDiagReply(reply, static_cast<size_t>(got), port, unavailable);
}

std::optional<SocketOwner> FindUdpOwnerInDiagReply(const void* reply, size_t size, uint16_t port,
                                                   bool& unavailable) {
    unavailable = false;
    size_t left = size;
    for (auto* header = static_cast<const nlmsghdr*>(reply); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            // ENOENT also stands for "no handler for UDP": only the table can tell the two apart.
            unavailable = true;
            return std::nullopt;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        // Only the socket bound at the port is the sender's: any other the reply lists is not.
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (ntohs(found->id.idiag_sport) != port) continue;
        return SocketOwner{found->idiag_uid, found->idiag_inode};
    }
    unavailable = true;
    return std::nullopt;
}

std::optional<SocketOwner> FindUdpOwnerInTable(const char* path, uint16_t port) {
    FILE* table = std::fopen(path, "re");
    if (table == nullptr) return std::nullopt;
    std::optional<SocketOwner> result;
    char line[512];
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
    if (std::fgets(line, sizeof line, table) != nullptr) {
        while (std::fgets(line, sizeof line, table) != nullptr) {
            unsigned slot = 0;
            unsigned localAddress = 0;
            unsigned localPort = 0;
            unsigned remoteAddress = 0;
            unsigned remotePort = 0;
            unsigned state = 0;
            unsigned long txQueue = 0;
            unsigned long rxQueue = 0;
            unsigned timerActive = 0;
            unsigned long timerWhen = 0;
            unsigned long retransmits = 0;
            unsigned uid = 0;
            unsigned long timeout = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line, " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %lX %u %lu %llu", &slot,
                            &localAddress, &localPort, &remoteAddress, &remotePort, &state, &txQueue,
                            &rxQueue, &timerActive, &timerWhen, &retransmits, &uid, &timeout, &inode) != 14) {
                continue;
            }
            if (localPort != port) continue;
            // The address is printed in the kernel's byte order: 0100007F is 127.0.0.1 here.
            if (localAddress != htonl(INADDR_LOOPBACK) && localAddress != 0) continue;
            result = SocketOwner{uid, inode};
            break;
        }
    }
    std::fclose(table);
    return result;
}

std::optional<SocketOwner> FindUdpOwner(uint16_t port) {
    bool unavailable = false;
    if (std::optional<SocketOwner> owner = FindUdpOwnerByDiag(port, unavailable)) return owner;
    return FindUdpOwnerInTable("/proc/net/udp", port);
}

SenderCheck::SenderCheck(uid_t self, Lookup lookup, size_t capacity)
    : m_self(self), m_lookup(lookup), m_capacity(capacity == 0 ? 1 : capacity) {}

SenderCheck::Verdict SenderCheck::Check(uint16_t port) {
    // Looked up for every datagram: a port whose socket was closed may be bound again by anyone,
    // so a verdict holds only for the socket it was made for.
    const std::optional<SocketOwner> owner = m_lookup(port);
    auto it = m_entries.find(port);
    if (it != m_entries.end()) {
        m_ages.splice(m_ages.begin(), m_ages, it->second.age);
        const SocketOwner now = owner.value_or(SocketOwner{});
        if (now.inode == it->second.owner.inode && now.uid == it->second.owner.uid) {
            return it->second.accepted ? Verdict::kAccepted : Verdict::kRefusedAgain;
        }
    } else {
        if (m_entries.size() >= m_capacity) {
            m_entries.erase(m_ages.back());
            m_ages.pop_back();
        }
        m_ages.push_front(port);
        it = m_entries.emplace(port, Entry{}).first;
        it->second.age = m_ages.begin();
    }
    Entry& entry = it->second;
    entry.owner = owner.value_or(SocketOwner{});
    // No socket found (it was closed meanwhile): nobody vouches for the datagram.
    entry.accepted = owner.has_value() && (owner->uid == m_self || owner->uid == 0);
    return entry.accepted ? Verdict::kAccepted : Verdict::kRefused;
}

} // namespace Logging
