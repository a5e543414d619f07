// The stall time's setting and the kernel's byte counts of a connection.
#include "vaultix_client/socket_progress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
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

// A connection made on loopback: the listener, the client's end and the server's.
struct Connection {
    int listener = -1, client = -1, server = -1;
    sockaddr_in address{};
    Connection() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server = accept(listener, nullptr, nullptr);
        EXPECT_GE(server, 0);
    }
    ~Connection() {
        for (int fd : {client, server, listener})
            if (fd >= 0) close(fd);
    }
    // The server's end closed with a reset (an unread byte in its buffer makes the close a reset).
    void ResetByServer() {
        char byte = 'x';
        EXPECT_EQ(send(client, &byte, 1, 0), 1);
        pollfd readable{server, POLLIN, 0};
        EXPECT_EQ(poll(&readable, 1, 10000), 1);
        close(server);
        server = -1;
    }
    // Waits until the client's end has seen the peer's end (its reset or its end of data).
    void AwaitPeerEnd() {
        pollfd ended{client, POLLIN | POLLRDHUP, 0};
        EXPECT_EQ(poll(&ended, 1, 10000), 1);
    }
};

// Only a connection that carried the peer's bytes and was then reset counts as reset: not one
// that is open, that the peer ended in order, or that was reset before the peer sent anything.
TEST(StorageSocketReset, OnlyAConnectionResetAfterThePeersBytesCounts) {
    {
        Connection c;
        ASSERT_EQ(send(c.server, "ab", 2, 0), 2);
        char back[2];
        ASSERT_EQ(recv(c.client, back, 2, MSG_WAITALL), 2);
        EXPECT_FALSE(vaultix::SocketWasReset(c.client)); // open
        c.ResetByServer();
        c.AwaitPeerEnd();
        EXPECT_TRUE(vaultix::SocketWasReset(c.client));
    }
    {
        Connection c;
        ASSERT_EQ(send(c.server, "ab", 2, 0), 2);
        char back[2];
        ASSERT_EQ(recv(c.client, back, 2, MSG_WAITALL), 2);
        shutdown(c.server, SHUT_WR); // ended in order
        c.AwaitPeerEnd();
        EXPECT_FALSE(vaultix::SocketWasReset(c.client));
    }
    {
        Connection c; // reset before the peer sent a byte
        c.ResetByServer();
        c.AwaitPeerEnd();
        EXPECT_FALSE(vaultix::SocketWasReset(c.client));
    }
    EXPECT_FALSE(vaultix::SocketWasReset(-1));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(vaultix::SocketWasReset(pair[0]));
    close(pair[0]);
    close(pair[1]);
}

} // namespace
