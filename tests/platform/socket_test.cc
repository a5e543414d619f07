#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Platform::IoStatus;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening loopback socket on a free port.
struct Listener {
    int fd = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    explicit Listener(int backlog = 8) {
        sockaddr_in a = Loopback(0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Platform::CloseSocket(fd); }
};

// A connected pair over loopback TCP: client side and accepted server side.
struct Pair {
    Listener listener;
    int client = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
    int server = -1;
    Pair() {
        sockaddr_in a = Loopback(listener.port);
        EXPECT_EQ(Platform::ConnectWithTimeout(client, reinterpret_cast<sockaddr*>(&a), sizeof a, 2000), 0);
        server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Pair() {
        Platform::CloseSocket(client);
        Platform::CloseSocket(server);
    }
};

TEST(PlatformSocket, RefusedConnectIsAnErrorInBothModes) {
    uint16_t freePort;
    {
        Listener l;
        freePort = l.port;
    } // closed again: nothing listens there now
    for (uint32_t timeout : {0u, 2000u}) {
        int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(freePort);
        EXPECT_EQ(Platform::ConnectWithTimeout(s, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout),
                  ECONNREFUSED)
            << "time-out " << timeout;
        Platform::CloseSocket(s);
    }
    EXPECT_EQ(Platform::ErrnoToSocketError(ECONNREFUSED), 10061u);
    EXPECT_EQ(Platform::ErrnoToSocketError(ECONNRESET), 10054u);
}

TEST(PlatformSocket, SocketsAreCloseOnExec) {
    int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(::fcntl(s, F_GETFD) & FD_CLOEXEC);
    Platform::CloseSocket(s);
}

TEST(PlatformSocket, GatherSendAndScatterReceive) {
    Pair p;
    char a[] = "abc", b[] = "", c[] = "defg";
    iovec out[3] = {{a, 3}, {b, 0}, {c, 4}};
    auto sent = Platform::SendAll(p.client, out, 3, Platform::InterruptEvent());
    EXPECT_EQ(sent.status, IoStatus::Done);
    EXPECT_EQ(sent.bytes, 7u);

    char x[2], y[5];
    iovec in[2] = {{x, 2}, {y, 5}};
    Platform::InterruptEvent never;
    auto got = Platform::ReceiveSome(p.server, in, 2, false, never);
    EXPECT_EQ(got.status, IoStatus::Done);
    EXPECT_EQ(got.bytes, 7u);
    EXPECT_EQ(std::string(x, 2) + std::string(y, 5), "abcdefg");
}

TEST(PlatformSocket, ReceiveReportsEarlyCloseAndPartialChunks) {
    {
        Pair p;
        ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
        char buf[13];
        iovec in{buf, sizeof buf};
        Platform::InterruptEvent never;
        auto partial = Platform::ReceiveSome(p.client, &in, 1, true, never);
        EXPECT_EQ(partial.status, IoStatus::Done);
        EXPECT_EQ(partial.bytes, 5u);
    }
    {
        Pair p;
        ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
        ::shutdown(p.server, SHUT_WR);
        char buf[13];
        iovec in{buf, sizeof buf};
        Platform::InterruptEvent never;
        auto full = Platform::ReceiveSome(p.client, &in, 1, false, never);
        EXPECT_EQ(full.status, IoStatus::Closed);
        EXPECT_EQ(full.bytes, 5u);
    }
}

TEST(PlatformSocket, InterruptFromAnotherThreadReleasesABlockedReceive) {
    Pair p;
    Platform::InterruptEvent interrupt;
    ASSERT_TRUE(interrupt.Valid());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        interrupt.Signal();
    });
    char buf[4];
    iovec in{buf, sizeof buf};
    auto r = Platform::ReceiveSome(p.client, &in, 1, false, interrupt);
    t.join();
    EXPECT_EQ(r.status, IoStatus::Interrupted);
    EXPECT_TRUE(interrupt.IsSignalled());
    // One-way: a later receive fails at once too.
    EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, false, interrupt).status, IoStatus::Interrupted);
}

TEST(PlatformSocket, AnInterruptedSocketMovesNoMoreBytesEvenWhenReady) {
    Pair p;
    ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
    Platform::InterruptEvent interrupt;
    interrupt.Signal();
    char buf[5];
    iovec in{buf, sizeof buf};
    EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, interrupt).status, IoStatus::Interrupted);
    iovec out{buf, sizeof buf};
    EXPECT_EQ(Platform::SendAll(p.client, &out, 1, interrupt).status, IoStatus::Interrupted);
    char probe;
    EXPECT_EQ(::recv(p.server, &probe, 1, MSG_DONTWAIT), -1); // nothing was sent
}

TEST(PlatformSocket, SendToAResetPeerFailsWithoutKillingTheProcess) {
    Pair p;
    linger hard{1, 0};
    ::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Platform::CloseSocket(p.server); // RST
    p.server = -1;
    std::vector<char> block(1 << 16, 'x');
    Platform::InterruptEvent never;
    Platform::IoResult r{IoStatus::Done, 0, 0};
    for (int i = 0; i < 50 && r.status == IoStatus::Done; ++i) {
        iovec out{block.data(), block.size()};
        r = Platform::SendAll(p.client, &out, 1, never);
    }
    EXPECT_EQ(r.status, IoStatus::Failed);
    EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << r.error;
}

// A stop descriptor (any descriptor that becomes readable) ends the waits as the interrupt does:
// once readable, a connect is not made and no byte moves; made readable by another thread, it
// releases a blocked receive. Without one (-1) nothing changes.
TEST(PlatformSocket, AStopDescriptorEndsConnectsAndTransfers) {
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);
    const uint64_t one = 1;
    Platform::InterruptEvent never;
    {
        Pair p;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        });
        char buf[4];
        iovec in{buf, sizeof buf};
        const auto r = Platform::ReceiveSome(p.client, &in, 1, false, never, stop);
        t.join();
        EXPECT_EQ(r.status, IoStatus::Interrupted);
        // Readable now: a receive with bytes waiting and a send move nothing.
        ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, never, stop).status, IoStatus::Interrupted);
        iovec out{buf, sizeof buf};
        EXPECT_EQ(Platform::SendAll(p.client, &out, 1, never, stop).status, IoStatus::Interrupted);
        char probe;
        EXPECT_EQ(::recv(p.server, &probe, 1, MSG_DONTWAIT), -1);
        // Without a stop descriptor the same receive takes the bytes.
        EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, never, -1).status, IoStatus::Done);
    }
    Listener listener;
    for (uint32_t timeout : {0u, 2000u}) {
        const int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(listener.port);
        EXPECT_EQ(Platform::ConnectWithTimeout(s, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout, stop),
                  ECANCELED)
            << "time-out " << timeout;
        Platform::CloseSocket(s);
    }
    pollfd incoming{listener.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&incoming, 1, 0), 0) << "no connection was made";
    ::close(stop);
}

} // namespace
