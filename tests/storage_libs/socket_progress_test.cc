// The stall time's setting and the kernel's byte counts of a connection.
#include "vaultix_client/socket_progress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(StorageStallTime, SettingTable) {
    const struct {
        const char* text;
        bool ok;
        int32_t seconds;
    } cases[] = {
        {nullptr, true, 60},                                       // not set
        {"1", true, 1},                                            // the lower bound
        {"0", false, 60},     {"86400", true, 86400},              // the upper bound: a day
        {"86401", false, 60}, {"99999999999999999999", false, 60}, // no overflow into a small value
        {"", false, 60},      {"3s", false, 60},
        {" 3", false, 60},    {"-3", false, 60},
        {"+3", false, 60},    {"0003", true, 3},
    };
    for (const auto& c : cases) {
        int32_t seconds = -1;
        EXPECT_EQ(vaultix::ParseStallSeconds(c.text, &seconds), c.ok) << (c.text ? c.text : "(none)");
        EXPECT_EQ(seconds, c.seconds) << (c.text ? c.text : "(none)");
    }
}

// A TCP connection's counts grow with what goes up and what comes down; a socket that is none
// tells nothing.
TEST(StorageSocketProgress, CountsWhatMovesOnAConnection) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    uint64_t before = 0, after_up = 0, after_down = 0;
    ASSERT_TRUE(vaultix::SocketBytesMoved(client, &before));
    char data[1000] = {};
    ASSERT_EQ(send(client, data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
    char back[1000];
    ASSERT_EQ(recv(server, back, sizeof back, MSG_WAITALL), static_cast<ssize_t>(sizeof back));
    // Acknowledged by the peer's kernel (loopback: at once; a few tries for the acknowledgement).
    for (int i = 0; i < 100 && after_up < before + sizeof data; ++i) {
        ASSERT_TRUE(vaultix::SocketBytesMoved(client, &after_up));
        if (after_up < before + sizeof data) usleep(10000);
    }
    EXPECT_EQ(after_up, before + sizeof data);
    ASSERT_EQ(send(server, data, 10, 0), 10);
    ASSERT_EQ(recv(client, back, 10, MSG_WAITALL), 10);
    ASSERT_TRUE(vaultix::SocketBytesMoved(client, &after_down));
    EXPECT_EQ(after_down, after_up + 10);

    uint64_t untouched = 7;
    EXPECT_FALSE(vaultix::SocketBytesMoved(-1, &untouched));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(vaultix::SocketBytesMoved(pair[0], &untouched));
    EXPECT_EQ(untouched, 7u);
    for (int fd : {pair[0], pair[1], client, server, listener}) close(fd);
}

} // namespace
