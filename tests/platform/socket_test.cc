#include "platform/socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/threads.h"

namespace {

using Platform::IoStatus;

// Bounds that only the deadline `milliseconds` from now ends; without a number, nothing does.
Platform::WaitBounds Within(int64_t milliseconds) {
    return Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(milliseconds));
}
Platform::WaitBounds Unbounded() {
    return Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never());
}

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
        EXPECT_EQ(Platform::ConnectWithin(client, reinterpret_cast<sockaddr*>(&a), sizeof a, Within(2000)),
                  0);
        server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Pair() {
        Platform::CloseSocket(client);
        Platform::CloseSocket(server);
    }
};

TEST(PlatformSocket, RefusedConnectIsAnErrorWithAndWithoutADeadline) {
    uint16_t freePort;
    {
        Listener l;
        freePort = l.port;
    } // closed again: nothing listens there now
    for (bool deadline : {false, true}) {
        int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(freePort);
        EXPECT_EQ(Platform::ConnectWithin(s, reinterpret_cast<sockaddr*>(&a), sizeof a,
                                          deadline ? Within(2000) : Unbounded()),
                  ECONNREFUSED)
            << "deadline " << deadline;
        Platform::CloseSocket(s);
    }
    EXPECT_EQ(Platform::ErrnoToSocketError(ECONNREFUSED), 10061u);
    EXPECT_EQ(Platform::ErrnoToSocketError(ECONNRESET), 10054u);
}

// The descriptors left go down by each one opened, and the soft limit bounds them.
TEST(PlatformSocket, TheDescriptorsLeftCountTheOpenOnesAgainstTheLimit) {
    const int64_t before = Platform::DescriptorsLeft();
    ASSERT_GT(before, 10);
    int fds[2][2];
    ASSERT_EQ(::pipe2(fds[0], O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fds[1], O_CLOEXEC), 0);
    EXPECT_EQ(Platform::DescriptorsLeft(), before - 4);
    for (auto& pair : fds) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
    EXPECT_EQ(Platform::DescriptorsLeft(), before);
}

// At the limit not even the listing of the open descriptors can be opened: none is left, which is
// not the same as "unknown". (The limit bounds the descriptors' numbers: it is set to the lowest
// free one.) One past it, the listing opens and the count is read again.
TEST(PlatformSocket, TheDescriptorsLeftAreNoneAtTheLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    int64_t atTheLimit = -2;
    int64_t onePast = -2;
    for (const rlim_t cur : {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree) + 1}) {
        rlimit lowered = saved;
        lowered.rlim_cur = cur;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        (cur == static_cast<rlim_t>(lowestFree) ? atTheLimit : onePast) = Platform::DescriptorsLeft();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_EQ(atTheLimit, 0);
    EXPECT_GE(onePast, 0);
}

// The limit alone is the soft limit, whatever is open.
TEST(PlatformSocket, TheDescriptorLimitIsTheSoftLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_max, 100u);
    rlimit lowered = saved;
    lowered.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const int64_t limit = Platform::DescriptorLimit();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(limit, 100);
    EXPECT_EQ(Platform::DescriptorLimit(), static_cast<int64_t>(saved.rlim_cur));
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
    auto sent = Platform::SendAll(p.client, out, 3, Platform::NeverSignalled(), Unbounded());
    EXPECT_EQ(sent.status, IoStatus::Done);
    EXPECT_EQ(sent.bytes, 7u);

    char x[2], y[5];
    iovec in[2] = {{x, 2}, {y, 5}};
    auto got = Platform::ReceiveSome(p.server, in, 2, false, Platform::NeverSignalled(), Unbounded());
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
        auto partial = Platform::ReceiveSome(p.client, &in, 1, true, Platform::NeverSignalled(), Unbounded());
        EXPECT_EQ(partial.status, IoStatus::Done);
        EXPECT_EQ(partial.bytes, 5u);
    }
    {
        Pair p;
        ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
        ::shutdown(p.server, SHUT_WR);
        char buf[13];
        iovec in{buf, sizeof buf};
        auto full = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), Unbounded());
        EXPECT_EQ(full.status, IoStatus::Closed);
        EXPECT_EQ(full.bytes, 5u);
    }
}

TEST(PlatformSocket, InterruptFromAnotherThreadReleasesABlockedReceive) {
    Pair p;
    Platform::PollableEvent interrupt;
    ASSERT_TRUE(interrupt.Valid());
    // Signalled once the receive waits.
    const pid_t receiver = TestSupport::ThisThread();
    std::atomic<bool> returned{false};
    std::thread t([&] {
        while (!returned && !TestSupport::WaitsInPoll(receiver)) std::this_thread::yield();
        interrupt.Signal();
    });
    char buf[4];
    iovec in{buf, sizeof buf};
    auto r = Platform::ReceiveSome(p.client, &in, 1, false, interrupt, Unbounded());
    returned = true;
    t.join();
    EXPECT_EQ(r.status, IoStatus::Interrupted);
    EXPECT_TRUE(interrupt.IsSignalled());
    // One-way: a later receive fails at once too.
    EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, false, interrupt, Unbounded()).status,
              IoStatus::Interrupted);
}

TEST(PlatformSocket, AnInterruptedSocketMovesNoMoreBytesEvenWhenReady) {
    Pair p;
    ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
    Platform::PollableEvent interrupt;
    interrupt.Signal();
    char buf[5];
    iovec in{buf, sizeof buf};
    EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, interrupt, Unbounded()).status,
              IoStatus::Interrupted);
    iovec out{buf, sizeof buf};
    EXPECT_EQ(Platform::SendAll(p.client, &out, 1, interrupt, Unbounded()).status, IoStatus::Interrupted);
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
    Platform::IoResult r{IoStatus::Done, 0, 0};
    for (int i = 0; i < 50 && r.status == IoStatus::Done; ++i) {
        iovec out{block.data(), block.size()};
        r = Platform::SendAll(p.client, &out, 1, Platform::NeverSignalled(), Unbounded());
    }
    EXPECT_EQ(r.status, IoStatus::Failed);
    EXPECT_TRUE(r.error == ECONNRESET || r.error == EPIPE) << r.error;
}

// The stop of the bounds ends the waits as the interrupt does: once asked for, a connect is not
// made and no byte moves; asked for by another thread, it releases a blocked receive. With a stop
// that is never signalled, the same receive takes the bytes.
TEST(PlatformSocket, TheStopEndsConnectsAndTransfers) {
    Platform::PollableEvent stop;
    ASSERT_TRUE(stop.Valid());
    const Platform::WaitBounds stoppable(stop, Platform::Deadline::Never());
    const Platform::PollableEvent& never = Platform::NeverSignalled();
    {
        Pair p;
        const pid_t receiver = TestSupport::ThisThread();
        std::atomic<bool> returned{false};
        std::thread t([&] {
            while (!returned && !TestSupport::WaitsInPoll(receiver)) std::this_thread::yield();
            stop.Signal();
        });
        char buf[4];
        iovec in{buf, sizeof buf};
        const auto r = Platform::ReceiveSome(p.client, &in, 1, false, never, stoppable);
        returned = true;
        t.join();
        EXPECT_EQ(r.status, IoStatus::Interrupted);
        // Asked for now: a receive with bytes waiting and a send move nothing.
        ASSERT_EQ(::send(p.server, "12345", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, never, stoppable).status,
                  IoStatus::Interrupted);
        iovec out{buf, sizeof buf};
        EXPECT_EQ(Platform::SendAll(p.client, &out, 1, never, stoppable).status, IoStatus::Interrupted);
        char probe;
        EXPECT_EQ(::recv(p.server, &probe, 1, MSG_DONTWAIT), -1);
        // Without the stop the same receive takes the bytes.
        EXPECT_EQ(Platform::ReceiveSome(p.client, &in, 1, true, never, Unbounded()).status, IoStatus::Done);
    }
    Listener listener;
    for (bool deadline : {false, true}) {
        const int s = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = Loopback(listener.port);
        const Platform::WaitBounds bounds =
            deadline ? stoppable.Within(Platform::Deadline::After(2000)) : stoppable;
        EXPECT_EQ(Platform::ConnectWithin(s, reinterpret_cast<sockaddr*>(&a), sizeof a, bounds), ECANCELED)
            << "deadline " << deadline;
        Platform::CloseSocket(s);
    }
    pollfd incoming{listener.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&incoming, 1, 0), 0) << "no connection was made";
}

// The deadline ends a wait for bytes that do not come, and a wait for room to send, as TimedOut;
// what moved before it is counted, and what comes later is still there to be read.
TEST(PlatformSocket, TheDeadlineEndsATransferThatWaits) {
    Pair p;
    char buf[8];
    iovec in{buf, sizeof buf};
    const auto r = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), Within(20));
    EXPECT_EQ(r.status, IoStatus::TimedOut);
    EXPECT_EQ(r.bytes, 0u);
    ASSERT_EQ(::send(p.server, "123", 3, MSG_NOSIGNAL), 3);
    const auto part = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), Within(20));
    EXPECT_EQ(part.status, IoStatus::TimedOut);
    EXPECT_EQ(part.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "123");

    // A peer that reads nothing: the send fills the buffers and then waits until the deadline.
    const int small = 4096;
    ::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<char> block(8 << 20, 'x');
    iovec out{block.data(), block.size()};
    const auto sent = Platform::SendAll(p.client, &out, 1, Platform::NeverSignalled(), Within(20));
    EXPECT_EQ(sent.status, IoStatus::TimedOut);
    EXPECT_GT(sent.bytes, 0u);
    EXPECT_LT(sent.bytes, block.size());
}

// A deadline that passed before anything was tried (the process stopped meanwhile) still lets the
// socket be tried once: what is there moves and the transfer is Done; a socket that has nothing, or
// no room, is TimedOut.
TEST(PlatformSocket, ADeadlinePassedBeforeTheTransferStillTakesWhatIsThere) {
    Pair p;
    const Platform::WaitBounds passed = Within(0);
    ASSERT_TRUE(passed.GetDeadline().Passed());
    char buf[3] = {};
    iovec in{buf, sizeof buf};
    const auto none = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), passed);
    EXPECT_EQ(none.status, IoStatus::TimedOut);
    EXPECT_EQ(none.bytes, 0u);
    ASSERT_EQ(::send(p.server, "abc", 3, MSG_NOSIGNAL), 3);
    pollfd q{p.client, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 5000), 1);
    const auto got = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), passed);
    EXPECT_EQ(got.status, IoStatus::Done);
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    iovec out{const_cast<char*>("xyz"), 3};
    const auto sent = Platform::SendAll(p.client, &out, 1, Platform::NeverSignalled(), passed);
    EXPECT_EQ(sent.status, IoStatus::Done);
    EXPECT_EQ(sent.bytes, 3u);
}

// A peer that sends one byte at a time, each before the wait for it would end, never holds a
// receive past its deadline: the deadline bounds the whole receive, not each wait for a byte. The
// peer goes on for far longer than the deadline; a receive that ended only when the peer did would
// have taken every byte it had.
TEST(PlatformSocket, APeerThatTricklesBytesDoesNotHoldAReceivePastItsDeadline) {
    constexpr int kPeerBytes = 2000; // one every 2 ms: four seconds of trickle
    Pair p;
    std::atomic<bool> done{false};
    // The first byte is there before the receive starts, however late the peer's thread runs.
    ASSERT_EQ(::send(p.server, "x", 1, MSG_NOSIGNAL), 1);
    std::thread peer([&] {
        for (int i = 1; i < kPeerBytes && !done.load(); ++i) {
            if (::send(p.server, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<char> buf(kPeerBytes + 1);
    iovec in{buf.data(), buf.size()};
    const auto r = Platform::ReceiveSome(p.client, &in, 1, false, Platform::NeverSignalled(), Within(50));
    done = true;
    peer.join();
    EXPECT_EQ(r.status, IoStatus::TimedOut);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_LT(r.bytes, static_cast<size_t>(kPeerBytes));
}

// A send or receive takes up to three buffers: at the bound the bytes move; past it (by one, past
// the system's own limit, or a count below zero) the call is refused as invalid and moves nothing.
TEST(PlatformSocket, BufferCountsPastTheBoundAreRefusedAndMoveNothing) {
    Pair p;
    char bytes[3] = {'a', 'b', 'c'};
    std::vector<iovec> out(IOV_MAX + 1, iovec{bytes, 1});
    for (const int count : {4, IOV_MAX + 1, -1, 0}) {
        const auto sent =
            Platform::SendAll(p.client, out.data(), count, Platform::NeverSignalled(), Unbounded());
        const auto received =
            Platform::ReceiveSome(p.client, out.data(), count, true, Platform::NeverSignalled(), Unbounded());
        if (count == 0) {
            EXPECT_EQ(sent.status, IoStatus::Done);
            EXPECT_EQ(received.status, IoStatus::Done);
        } else {
            EXPECT_EQ(sent.status, IoStatus::Failed) << count;
            EXPECT_EQ(sent.error, EINVAL) << count;
            EXPECT_EQ(received.status, IoStatus::Failed) << count;
            EXPECT_EQ(received.error, EINVAL) << count;
        }
        EXPECT_EQ(sent.bytes, 0u) << count;
        EXPECT_EQ(received.bytes, 0u) << count;
        char probe;
        EXPECT_EQ(::recv(p.server, &probe, 1, MSG_DONTWAIT), -1) << count << ": nothing reached the peer";
    }
    // At the bound: three buffers go out whole.
    iovec three[3] = {{bytes, 1}, {bytes + 1, 1}, {bytes + 2, 1}};
    const auto sent = Platform::SendAll(p.client, three, 3, Platform::NeverSignalled(), Unbounded());
    EXPECT_EQ(sent.status, IoStatus::Done);
    EXPECT_EQ(sent.bytes, 3u);
    char got[3] = {};
    iovec in{got, sizeof got};
    EXPECT_EQ(Platform::ReceiveSome(p.server, &in, 1, false, Platform::NeverSignalled(), Within(2000)).bytes,
              3u);
    EXPECT_EQ(std::string(got, 3), "abc");
}

} // namespace
