// The listener's check of a datagram's sender: the owner of the sending UDP socket from the
// kernel's socket diagnostics and from /proc/net/udp, and the per-port verdicts.
#include "logging/sender_check.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "logging/udp.h"
#include "support.h"

namespace {

using namespace Logging;

TEST(SenderOwner, BothSourcesNameTheOwnerAndTheSocketOfABoundPort) {
    UDPSocket socket;
    const uint16_t port = socket.Bind(24100, 24300);
    ASSERT_NE(port, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(socket.Descriptor(), &info), 0);

    const std::optional<SocketOwner> table = FindUdpOwnerInTable("/proc/net/udp", port);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->uid, ::geteuid());
    EXPECT_EQ(table->inode, info.st_ino);
    bool unavailable = false;
    if (const std::optional<SocketOwner> diag = FindUdpOwnerByDiag(port, unavailable)) {
        EXPECT_EQ(diag->uid, ::geteuid());
        EXPECT_EQ(diag->inode, info.st_ino);
    } else {
        // Where the UDP diagnostics module is missing the table answers alone.
        EXPECT_TRUE(unavailable);
    }
    const std::optional<SocketOwner> either = FindUdpOwner(port);
    ASSERT_TRUE(either.has_value());
    EXPECT_EQ(either->inode, info.st_ino);

    // Once closed, nobody owns the port.
    socket.Close();
    EXPECT_FALSE(FindUdpOwner(port).has_value());
}

// Every UDP socket of the IPv4 family as the kernel's diagnostics list them, one netlink message
// each (its header and body), in the kernel's order; false when the kernel does not answer.
bool DumpUdpSockets(std::vector<std::vector<char>>& messages) {
    messages.clear();
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd == -1) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    bool done = ::send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message);
    bool ok = false;
    while (done && !ok) {
        alignas(nlmsghdr) char reply[32768];
        const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
        if (got <= 0) break;
        size_t left = static_cast<size_t>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) ok = true;
            if (header->nlmsg_type == NLMSG_ERROR) done = false;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const char* bytes = reinterpret_cast<const char*>(header);
            messages.emplace_back(bytes, bytes + NLMSG_ALIGN(header->nlmsg_len));
        }
    }
    ::close(fd);
    return ok;
}

uint16_t PortOf(const std::vector<char>& message) {
    const auto* body =
        static_cast<const inet_diag_msg*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(message.data())));
    return ntohs(body->id.idiag_sport);
}

// The kernel's reply may list more sockets than the sender's: the sender is the socket bound at
// its port, never one listed before it. Here a socket of another user (made by a child that
// switched to "nobody") comes first in a reply made of the kernel's own messages.
TEST(SenderOwner, ASocketOfAnotherUserListedBeforeTheSendersIsNotTakenForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user is made by switching users, as root";
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // System calls only: the child of a process with threads. It holds its socket until the
        // parent closes its end of `done`.
        ::close(done[1]);
        ::close(ready[0]);
        uint16_t port = 0;
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd != -1 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                port = ntohs(address.sin_port);
        }
        char byte;
        if (::write(ready[1], &port, sizeof port) != sizeof port || ::read(done[0], &byte, 1) < 0) _exit(2);
        _exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    uint16_t otherPort = 0;
    ASSERT_EQ(::read(ready[0], &otherPort, sizeof otherPort), static_cast<ssize_t>(sizeof otherPort));
    ::close(ready[0]);
    UDPSocket socket;
    const uint16_t port = socket.Bind(24100, 24300);
    std::vector<std::vector<char>> messages;
    const bool dumped = DumpUdpSockets(messages);
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_NE(otherPort, 0) << "the child could not make its socket as nobody";
    ASSERT_NE(port, 0);
    if (!dumped) GTEST_SKIP() << "the kernel's UDP diagnostics do not answer here";
    std::vector<char> reply;
    for (const uint16_t wanted : {otherPort, port}) {
        bool listed = false;
        for (const std::vector<char>& message : messages) {
            if (PortOf(message) != wanted) continue;
            reply.insert(reply.end(), message.begin(), message.end());
            listed = true;
        }
        ASSERT_TRUE(listed) << wanted;
    }
    std::vector<nlmsghdr> aligned(reply.size() / sizeof(nlmsghdr) + 1);
    std::memcpy(aligned.data(), reply.data(), reply.size());
    struct stat info {};
    ASSERT_EQ(::fstat(socket.Descriptor(), &info), 0);
    bool unavailable = true;
    const std::optional<SocketOwner> owner =
        FindUdpOwnerInDiagReply(aligned.data(), reply.size(), port, unavailable);
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(unavailable);
    EXPECT_EQ(owner->uid, 0u);
    EXPECT_EQ(owner->inode, info.st_ino);
    // The other user's socket is found at its own port, and a port no socket holds is nobody's.
    const std::optional<SocketOwner> other =
        FindUdpOwnerInDiagReply(aligned.data(), reply.size(), otherPort, unavailable);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->uid, 65534u);
    EXPECT_FALSE(FindUdpOwnerInDiagReply(aligned.data(), reply.size(), 1, unavailable).has_value());
    EXPECT_TRUE(unavailable);
}

TEST(SenderOwner, TableLinesOfOtherPortsAndAddressesAreSkipped) {
    LoggingTest::TempDir dir;
    const std::string path = dir.File("udp");
    LoggingTest::WriteFile(
        path,
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode "
        "ref "
        "pointer drops\n"
        // 10.0.0.1:24150 (another address), then 127.0.0.1:24151, then 0.0.0.0:24152.
        "  1: 0100000A:5E56 00000000:0000 07 00000000:00000000 00:00000000 00000000  1001        0 111 2 "
        "0000000000000000 0\n"
        "  2: 0100007F:5E57 00000000:0000 07 00000000:00000000 00:00000000 00000000  1002        0 222 2 "
        "0000000000000000 0\n"
        "  3: 00000000:5E58 00000000:0000 07 00000000:00000000 00:00000000 00000000  1003        0 333 2 "
        "0000000000000000 0\n"
        "  4: garbage\n");
    EXPECT_FALSE(FindUdpOwnerInTable(path.c_str(), 24150).has_value());
    const std::optional<SocketOwner> loopback = FindUdpOwnerInTable(path.c_str(), 24151);
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(loopback->uid, 1002u);
    EXPECT_EQ(loopback->inode, 222u);
    const std::optional<SocketOwner> any = FindUdpOwnerInTable(path.c_str(), 24152);
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->uid, 1003u);
    EXPECT_FALSE(FindUdpOwnerInTable(path.c_str(), 24153).has_value());
    EXPECT_FALSE(FindUdpOwnerInTable(dir.File("missing").c_str(), 24151).has_value());
}

// The sockets the fake lookup reports, by port.
std::map<uint16_t, SocketOwner> g_sockets;
int g_lookups = 0;
std::optional<SocketOwner> FakeLookup(uint16_t port) {
    ++g_lookups;
    const auto it = g_sockets.find(port);
    if (it == g_sockets.end()) return std::nullopt;
    return it->second;
}

TEST(SenderCheckVerdicts, SameUserAndSuperuserPassOthersAreRefusedAndReportedOnce) {
    g_sockets = {{24101, {1000, 11}}, {24102, {0, 12}}, {24103, {1001, 13}}};
    SenderCheck check(1000, &FakeLookup);
    using V = SenderCheck::Verdict;
    const struct {
        uint16_t port;
        V verdict;
    } cases[] = {
        {24101, V::kAccepted}, {24102, V::kAccepted},     {24103, V::kRefused},  {24103, V::kRefusedAgain},
        {24104, V::kRefused},  {24104, V::kRefusedAgain}, {24101, V::kAccepted},
    };
    for (const auto& c : cases) EXPECT_EQ(check.Check(c.port), c.verdict) << c.port;
}

TEST(SenderCheckVerdicts, ANewSocketOnACachedPortIsCheckedAgain) {
    g_sockets = {{24101, {1000, 11}}};
    SenderCheck check(1000, &FakeLookup);
    EXPECT_EQ(check.Check(24101), SenderCheck::Verdict::kAccepted);
    // The owner closes it and another user binds the port.
    g_sockets[24101] = {1001, 12};
    EXPECT_EQ(check.Check(24101), SenderCheck::Verdict::kRefused);
    // Closed: nobody vouches for what it sent.
    g_sockets.erase(24101);
    EXPECT_EQ(check.Check(24101), SenderCheck::Verdict::kRefused);
    g_sockets[24101] = {1000, 13};
    EXPECT_EQ(check.Check(24101), SenderCheck::Verdict::kAccepted);
    // Every datagram is looked up: a verdict holds only for the socket it was made for.
    g_lookups = 0;
    EXPECT_EQ(check.Check(24101), SenderCheck::Verdict::kAccepted);
    EXPECT_EQ(g_lookups, 1);
}

TEST(SenderCheckVerdicts, TheCacheKeepsAtMostItsCapacity) {
    g_sockets.clear();
    for (uint16_t port = 30000; port < 30010; ++port) g_sockets[port] = {1001, port};
    SenderCheck check(1000, &FakeLookup, 4);
    for (uint16_t port = 30000; port < 30004; ++port)
        EXPECT_EQ(check.Check(port), SenderCheck::Verdict::kRefused);
    EXPECT_EQ(check.CachedPorts(), 4u);
    // At the bound the ports already seen are still known.
    EXPECT_EQ(check.Check(30001), SenderCheck::Verdict::kRefusedAgain);
    // Past it the least recently seen port (30000) goes.
    EXPECT_EQ(check.Check(30004), SenderCheck::Verdict::kRefused);
    EXPECT_EQ(check.CachedPorts(), 4u);
    EXPECT_EQ(check.Check(30001), SenderCheck::Verdict::kRefusedAgain);
    EXPECT_EQ(check.Check(30000), SenderCheck::Verdict::kRefused);
    EXPECT_EQ(check.CachedPorts(), 4u);
}

} // namespace
