// The stall time's setting, the kernel's byte counts of a connection and the time a path held
// bytes sent without acknowledging them.
#include "vaultix_client/socket_progress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// A TCP connection's acknowledged count grows with what goes up and not with what comes down; a
// socket that is none tells nothing.
TEST(StorageSocketProgress, CountsWhatThePeerAcknowledged) {
    Connection c;
    vaultix::ConnectionBytes before, after_up, after_down;
    ASSERT_TRUE(vaultix::SocketBytes(c.client, &before));
    char data[1000] = {};
    ASSERT_EQ(send(c.client, data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
    char back[1000];
    ASSERT_EQ(recv(c.server, back, sizeof back, MSG_WAITALL), static_cast<ssize_t>(sizeof back));
    // Acknowledged by the peer's kernel (loopback: at once; a few tries for the acknowledgement).
    for (int i = 0; i < 100 && after_up.acked < before.acked + sizeof data; ++i) {
        ASSERT_TRUE(vaultix::SocketBytes(c.client, &after_up));
        if (after_up.acked < before.acked + sizeof data) usleep(10000);
    }
    EXPECT_EQ(after_up.acked, before.acked + sizeof data);
    EXPECT_FALSE(after_up.held);
    ASSERT_EQ(send(c.server, data, 10, 0), 10);
    ASSERT_EQ(recv(c.client, back, 10, MSG_WAITALL), 10);
    ASSERT_TRUE(vaultix::SocketBytes(c.client, &after_down));
    EXPECT_EQ(after_down.acked, after_up.acked);

    vaultix::ConnectionBytes untouched{7, true};
    EXPECT_FALSE(vaultix::SocketBytes(-1, &untouched));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_FALSE(vaultix::SocketBytes(pair[0], &untouched));
    EXPECT_EQ(untouched.acked, 7u);
    EXPECT_TRUE(untouched.held);
    for (int fd : {pair[0], pair[1]}) close(fd);
}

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

// Waits up to 10 s until the kernel's count of `socket` says `wanted`; answers the last count.
template <typename Wanted>
vaultix::ConnectionBytes AwaitSent(int socket, Wanted wanted) {
    vaultix::ConnectionBytes sent;
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(vaultix::SocketBytes(socket, &sent));
        if (wanted(sent)) break;
        usleep(10000);
    }
    return sent;
}

// A server that holds what arrived (reading none of it) closes its window: the path holds nothing
// of the client's, whether the server's buffer took all that was sent or (a small buffer) a segment
// sent into the closing window waits unacknowledged. A path that loses what was sent (here the
// server's socket drops every segment that comes in, as a black hole on the way would) holds it.
TEST(StorageSentBytes, AServerThatStoppedReadingHoldsTheBytesAPathThatLosesThemHoldsThemItself) {
    for (const int buffer : {0, 4096}) {
        SCOPED_TRACE(buffer == 0 ? "the server's buffer as the system sets it" : "a small buffer");
        Connection c;
        if (buffer > 0) {
            ASSERT_EQ(setsockopt(c.server, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        }
        vaultix::ConnectionBytes before;
        ASSERT_TRUE(vaultix::SocketBytes(c.client, &before));
        EXPECT_FALSE(before.held);
        // Sends until the server's buffer and window are full.
        ASSERT_EQ(fcntl(c.client, F_SETFL, O_NONBLOCK), 0);
        const std::vector<char> data(65536, 'x');
        uint64_t sent_total = 0;
        for (int i = 0; i < 10000; ++i) {
            const ssize_t n = send(c.client, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                ASSERT_EQ(errno, EAGAIN);
                pollfd writable{c.client, POLLOUT, 0};
                if (poll(&writable, 1, 200) == 0) break; // nothing more goes: the window is closed
                continue;
            }
            sent_total += static_cast<uint64_t>(n);
        }
        ASSERT_GT(sent_total, 0u);
        const vaultix::ConnectionBytes waiting =
            AwaitSent(c.client, [](const vaultix::ConnectionBytes& s) { return !s.held; });
        EXPECT_FALSE(waiting.held);
        EXPECT_GT(waiting.acked, before.acked);
        // And so it stays while the server reads nothing (the kernel probes the closed window).
        for (int i = 0; i < 3; ++i) {
            usleep(300000);
            vaultix::ConnectionBytes later;
            ASSERT_TRUE(vaultix::SocketBytes(c.client, &later));
            EXPECT_FALSE(later.held) << "look " << i;
        }
    }
    {
        Connection c;
        vaultix::ConnectionBytes before;
        ASSERT_TRUE(vaultix::SocketBytes(c.client, &before));
        sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        const sock_fprog program{1, drop_all};
        ASSERT_EQ(setsockopt(c.server, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
        char data[1000] = {};
        ASSERT_EQ(send(c.client, data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
        const vaultix::ConnectionBytes lost =
            AwaitSent(c.client, [](const vaultix::ConnectionBytes& s) { return s.held; });
        EXPECT_TRUE(lost.held);
        EXPECT_EQ(lost.acked, before.acked);
    }
}

// The clock from looks at given times: what it says after each step.
TEST(StorageUnackedClock, CountsTheTimeBytesWaitedAcrossLostConnections) {
    using Clock = vaultix::UnackedClock::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto at = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };
    enum Kind { kLook, kEnded, kReset };
    struct Step {
        Kind kind;
        int second;
        int socket;
        uint64_t acked;
        bool held;
        int stuck; // seconds Stuck() answers after the step, at the step's time
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"acknowledgements keep coming: never stuck",
         {{kLook, 0, 5, 100, true, 0}, {kLook, 30, 5, 200, true, 0}, {kLook, 59, 5, 300, true, 0}}},
        {"bytes wait for their acknowledgement: the time runs from the first look that saw them wait",
         {{kLook, 0, 5, 100, false, 0}, {kLook, 10, 5, 100, true, 0}, {kLook, 70, 5, 100, true, 60}}},
        {"a request the server holds whole: everything acknowledged, the wait counts nothing",
         {{kLook, 0, 5, 100, true, 0}, {kLook, 1, 5, 900, false, 0}, {kLook, 90, 5, 900, false, 0}}},
        {"an acknowledgement starts the time again",
         {{kLook, 0, 5, 100, true, 0},
          {kLook, 50, 5, 100, true, 50},
          {kLook, 51, 5, 101, true, 0},
          {kLook, 60, 5, 101, true, 9}}},
        {"a connection lost while its bytes waited hands their time to the next one",
         {{kLook, 0, 5, 100, true, 0},
          {kLook, 59, 5, 100, true, 59},
          {kEnded, 59, 5, 0, false, 0},
          // the new connection's handshake and request head pass; the body waits again
          {kLook, 60, 6, 10, true, 59},
          {kLook, 60, 6, 20, true, 59},
          {kLook, 61, 6, 20, true, 60}}},
        {"a new connection seen before the old one's end is noted carries the old one's time too",
         {{kLook, 0, 5, 100, true, 0},
          {kLook, 40, 5, 100, true, 40},
          {kLook, 41, 6, 10, true, 41},
          {kEnded, 41, 5, 0, false, 41},
          {kLook, 61, 6, 10, true, 61}}},
        {"a new connection that holds nothing unacknowledged is not stuck, whatever was carried",
         {{kLook, 0, 5, 100, true, 0},
          {kEnded, 50, 5, 0, false, 0},
          {kLook, 51, 6, 10, false, 0},
          {kLook, 200, 6, 10, false, 0},
          {kLook, 201, 6, 10, true, 50}}},
        {"a connection that ended with everything acknowledged hands nothing on",
         {{kLook, 0, 5, 100, true, 0},
          {kLook, 50, 5, 200, false, 0},
          {kEnded, 55, 5, 0, false, 0},
          {kLook, 56, 6, 10, true, 0},
          {kLook, 66, 6, 10, true, 10}}},
        {"the end of another socket changes nothing",
         {{kLook, 0, 5, 100, true, 0}, {kEnded, 30, 7, 0, false, 30}, {kLook, 40, 5, 100, true, 40}}},
        {"an answer (or a named stall) forgets what was carried",
         {{kLook, 0, 5, 100, true, 0},
          {kEnded, 50, 5, 0, false, 0},
          {kReset, 51, 0, 0, false, 0},
          {kLook, 52, 6, 10, true, 0},
          {kLook, 62, 6, 10, true, 10}}},
        {"a stall named while the connection still holds bytes: the next request starts from nothing",
         {{kLook, 0, 5, 100, true, 0},
          {kLook, 60, 5, 100, true, 60},
          {kReset, 60, 0, 0, false, 0},
          {kLook, 61, 5, 100, true, 0},
          {kLook, 62, 5, 100, true, 1}}},
        {"the times of three lost connections add up, each once, also when an end is seen twice",
         {{kLook, 0, 5, 100, true, 0},
          {kEnded, 3, 5, 0, false, 0},
          {kEnded, 4, 5, 0, false, 0},
          {kLook, 10, 6, 10, true, 3},
          {kEnded, 12, 6, 0, false, 0},
          {kLook, 20, 7, 10, true, 5},
          {kLook, 24, 7, 10, true, 9}}},
    };
    for (const auto& c : cases) {
        vaultix::UnackedClock clock;
        EXPECT_EQ(clock.Stuck(t0), Clock::duration::zero()) << c.name;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == kLook) clock.Look(step.socket, at(step.second), {step.acked, step.held});
            if (step.kind == kEnded) clock.Ended(step.socket, at(step.second));
            if (step.kind == kReset) clock.Reset();
            EXPECT_EQ(clock.Stuck(at(step.second)), std::chrono::seconds(step.stuck))
                << c.name << ", step " << i;
        }
    }
}

// The no-move clock from steps at given times: what it says after each step.
TEST(StorageMoveClock, OnlyBytesMovedStartTheTimeAgain) {
    using Clock = vaultix::MoveClock::Clock;
    const Clock::time_point t0 = Clock::now();
    const auto at = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };
    enum Kind { kStarted, kStopped, kLook, kMoved, kEnded, kReset };
    struct Step {
        Kind kind;
        int second;
        int socket;
        uint64_t acked;
        int still; // seconds Still() answers after the step, at the step's time
        bool taken;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"acknowledgements keep coming: the time starts again with each",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 1, 5, 100, 1, false}, // the connection's first look: its handshake is no move
          {kLook, 5, 5, 200, 0, true},
          {kLook, 9, 5, 300, 0, true},
          {kLook, 20, 5, 300, 11, true}}},
        {"the handshake and the request sent again on a new connection move nothing",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 0, 5, 1000, 0, false},
          {kLook, 1, 5, 5000, 0, true},
          {kEnded, 6, 5, 0, 5, true},
          {kLook, 7, 6, 3000, 6, true},   // a new connection's first look, past its handshake
          {kLook, 8, 6, 7000, 7, true},   // the request again, up to where the last one got
          {kLook, 9, 6, 7001, 0, true}}}, // one byte beyond it
        {"a new connection whose first look comes late counts nothing of what it moved before",
         {{kStarted, 0, 0, 0, 0, false}, {kLook, 4, 5, 90000, 4, false}, {kLook, 5, 5, 90000, 5, false}}},
        {"the time of a request that ended without an answer carries over to the next one, not the "
         "time between them",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 0, 5, 100, 0, false},
          {kStopped, 6, 0, 0, 6, false},
          {kStopped, 7, 0, 0, 6, false},
          {kStarted, 30, 0, 0, 6, false},
          {kLook, 30, 6, 100, 6, false},
          {kLook, 34, 6, 150, 0, true}}},
        {"the times of three requests lost in turn add up",
         {{kStarted, 0, 0, 0, 0, false},
          {kStopped, 3, 0, 0, 3, false},
          {kStarted, 10, 0, 0, 3, false},
          {kStopped, 12, 0, 0, 5, false},
          {kStarted, 20, 0, 0, 5, false},
          {kLook, 24, 7, 10, 9, false}}},
        {"bytes of an answer read start the time again; the last bytes moved came down",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 0, 5, 100, 0, false},
          {kLook, 1, 5, 200, 0, true},
          {kMoved, 5, 0, 0, 0, false},
          {kLook, 8, 5, 200, 3, false}}},
        {"a named stall or an answer forgets what was carried, and the connection counts on from there",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 0, 5, 100, 0, false},
          {kLook, 1, 5, 900, 0, true},
          {kLook, 61, 5, 900, 60, true},
          {kStopped, 61, 0, 0, 60, true},
          {kReset, 61, 0, 0, 0, false},
          {kStarted, 62, 0, 0, 0, false},
          {kLook, 63, 5, 900, 1, false},
          {kLook, 64, 5, 950, 0, true}}},
        {"a descriptor used again for a new connection whose end was not seen: counted from its first "
         "count",
         {{kStarted, 0, 0, 0, 0, false},
          {kLook, 0, 5, 5000, 0, false},
          {kLook, 1, 5, 9000, 0, true},
          {kLook, 2, 5, 300, 1, true},
          {kLook, 3, 5, 600, 2, true}}},
        {"nothing on the wire and nothing carried: still nothing",
         {{kLook, 0, 5, 100, 0, false}, {kStopped, 50, 0, 0, 0, false}}},
    };
    for (const auto& c : cases) {
        vaultix::MoveClock clock;
        EXPECT_EQ(clock.Still(t0), Clock::duration::zero()) << c.name;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const auto now = at(step.second);
            switch (step.kind) {
            case kStarted: clock.Started(now); break;
            case kStopped: clock.Stopped(now); break;
            case kLook: clock.Look(step.socket, now, {step.acked, false}); break;
            case kMoved: clock.Moved(now); break;
            case kEnded: clock.Ended(step.socket); break;
            case kReset: clock.Reset(); break;
            }
            EXPECT_EQ(clock.Still(now), std::chrono::seconds(step.still)) << c.name << ", step " << i;
            EXPECT_EQ(clock.Taken(), step.taken) << c.name << ", step " << i;
        }
    }
}

// The cause named, and its words: bytes the path holds name the path whichever rule ended the
// transfer; through a proxy, bytes the proxy took with nothing back name the path behind it.
TEST(StorageStallCause, TheCauseNamedAndItsWords) {
    using std::chrono::seconds;
    using vaultix::StallCause;
    const struct {
        int held;
        bool through_proxy, taken;
        StallCause cause;
    } cases[] = {
        {0, false, false, StallCause::kNoMove},   {0, false, true, StallCause::kNoMove},
        {0, true, false, StallCause::kNoMove},    {0, true, true, StallCause::kBehindProxy},
        {1, false, false, StallCause::kPathHeld}, {1, true, true, StallCause::kPathHeld},
        {60, false, true, StallCause::kPathHeld},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vaultix::NamedCause(seconds(c.held), c.through_proxy, c.taken), c.cause)
            << c.held << " " << c.through_proxy << " " << c.taken;
    }
    EXPECT_EQ(vaultix::StallText(StallCause::kNoMove, 60), "no byte moved for 60 s");
    EXPECT_EQ(vaultix::StallText(StallCause::kPathHeld, 7),
              "the bytes sent were not acknowledged for 7 s (the path loses large packets or is cut)");
    EXPECT_EQ(vaultix::StallText(StallCause::kBehindProxy, 10),
              "the proxy took the bytes sent and nothing came back for 10 s (the path behind the proxy loses "
              "large packets or is cut, or the server does not answer)");
}

// A call under its caller's bound ends once the bound and then the stall time have passed, counted
// from the call's start: a bound still ahead, just reached, or passed already (a call made after
// it gets what is left of the stall time, none once that has passed too).
TEST(StorageCallBound, EndsAtTheBoundPlusTheStallTime) {
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const struct {
        int64_t left_ms;
        int32_t stall_seconds;
        int64_t ends_after_ms; // from now; 0 or less: ended at once
    } cases[] = {
        {60000, 10, 70000},                     // the write phase's 60 s ahead
        {1, 10, 10001},       {0, 10, 10000},   // the bound just reached: the stall time is left
        {-1, 10, 9999},       {-9999, 10, 1},   // passed: what is left of the stall time
        {-10000, 10, 0},      {-10001, 10, -1}, // passed with the stall time: nothing left
        {0, 86400, 86400000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vaultix::BoundEnd(now, milliseconds(c.left_ms), c.stall_seconds) - now,
                  milliseconds(c.ends_after_ms))
            << c.left_ms << " " << c.stall_seconds;
    }
}

// A transfer's bytes acknowledged: on each connection from the transfer's first look at it, across
// the connections made again (on another descriptor, or on the same one with a count that starts
// again lower).
TEST(StorageCallBound, BytesAcknowledgedAcrossConnections) {
    vaultix::AckedBytes bytes;
    EXPECT_EQ(bytes.Total(), 0u);
    bytes.Look(7, 5000); // a pooled connection that carried 5000 bytes before: none of them count
    EXPECT_EQ(bytes.Total(), 0u);
    bytes.Look(7, 5000);
    EXPECT_EQ(bytes.Total(), 0u);
    bytes.Look(7, 6500);
    EXPECT_EQ(bytes.Total(), 1500u);
    bytes.Look(9, 300); // a new connection: its handshake before the first look does not count
    EXPECT_EQ(bytes.Total(), 1500u);
    bytes.Look(9, 800);
    EXPECT_EQ(bytes.Total(), 2000u);
    bytes.Look(9, 100); // lower: a new connection on the same descriptor
    EXPECT_EQ(bytes.Total(), 2000u);
    bytes.Look(9, 1100);
    EXPECT_EQ(bytes.Total(), 3000u);
    EXPECT_EQ(vaultix::TooSlowText("the transfer to storage.kestrin.example:443", 3000,
                                   std::chrono::milliseconds(70999)),
              "the transfer to storage.kestrin.example:443 moved 3000 bytes in 70 s");
    EXPECT_EQ(vaultix::TooSlowText("the transfer to h:443", 1, std::chrono::milliseconds(999)),
              "the transfer to h:443 moved 1 byte in 0 s");
}

// A read's pieces: small at first, then what the last piece's rate moves in 2 s, between the least
// piece and the protocol's largest read, never more than the read has left. A piece of fewer bytes
// than the least one (the end of a file) says nothing of the rate.
TEST(StorageReadPieces, SizedToWhatTheLinkMovesInTwoSeconds) {
    using std::chrono::milliseconds;
    using vaultix::ReadPieces;
    EXPECT_EQ(ReadPieces().Next(4u << 20), ReadPieces::kFirst);
    EXPECT_EQ(ReadPieces().Next(1000), 1000u);
    EXPECT_EQ(ReadPieces().Next(0), 0u);
    const struct {
        uint64_t got;
        int64_t took_ms;
        uint32_t next; // for a read with 1 GiB left
    } cases[] = {
        {64u << 10, 8192, 16u << 10},             // 8 kB a second: 16 kB, the least
        {64u << 10, 8193, 16u << 10},             // slower: still the least
        {64u << 10, 4096, 32000},                 // 16 kB a second: 32 kB
        {64u << 10, 2000, 64u << 10},             // as much as it took 2 s for
        {64u << 10, 10, 13107200},                // a fast link: what it moves in 2 s
        {64u << 10, 1, 16u << 20},                // faster: the largest read
        {64u << 10, 0, 16u << 20},                // too fast to time: the largest read
        {16u << 10, 2000, 16u << 10},             // the least piece is learned from
        {(16u << 10) - 1, 1, ReadPieces::kFirst}, // below it: the size stays
        {4u << 20, 256000, 32u << 10},            // a long piece, slow: 2 s of it
    };
    for (const auto& c : cases) {
        ReadPieces pieces;
        pieces.Moved(c.got, milliseconds(c.took_ms));
        EXPECT_EQ(pieces.Next(1u << 30), c.next) << c.got << " in " << c.took_ms << " ms";
        EXPECT_EQ(pieces.Next(100), 100u); // never more than the read has left
    }
    // A link that slows down and speeds up again: each piece sized by the last.
    ReadPieces pieces;
    pieces.Moved(64u << 10, milliseconds(1));
    EXPECT_EQ(pieces.Next(1u << 30), 16u << 20);
    pieces.Moved(16u << 20, milliseconds(40000));
    EXPECT_EQ(pieces.Next(1u << 30), (16u << 20) / 20);
    pieces.Moved(100, milliseconds(100000)); // the end of a file: nothing learned
    EXPECT_EQ(pieces.Next(1u << 30), (16u << 20) / 20);
    pieces.Moved(1u << 20, milliseconds(10));
    EXPECT_EQ(pieces.Next(1u << 30), 16u << 20);
}

} // namespace
