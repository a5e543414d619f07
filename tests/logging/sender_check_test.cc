// The listener's check of a datagram's sender: the owner of the sending UDP socket from the
// kernel's socket diagnostics and from /proc/net/udp, and the per-port verdicts.
#include "logging/sender_check.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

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
