// The connect loop: every address connected once on the calling thread, each with a time-out of
// its own, within a budget of descriptors, and ended at once by the stop.
#include "net/connect_loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/trace.h"
#include "net/connection_method.h"
#include "platform/socket.h"

namespace {

sockaddr_in Loopback(uint32_t host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    return address;
}

Network::SocketAddress AddressOf(const sockaddr_in& address) {
    return Network::SocketAddress(&address, sizeof address);
}

// A port on `host` that nothing listens on: bound by this process, read, and closed again (nothing
// else takes a port the system just gave out before it has given out all the others).
uint16_t ClosedPort(uint32_t host) {
    sockaddr_in address = Loopback(host, 0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) close(fd);
    return ok ? ntohs(address.sin_port) : 0;
}

// Peers in a child process of their own, so that their descriptors do not count against this
// process's limit: on one port, `accepting` addresses 127.0.1.1... that accept (a listener whose
// queue has room) and `silent` addresses 127.0.2.1... that never answer a connect (a listener whose
// queue is full, so that the system drops each further connect's first packet).
class PeersApart {
public:
    PeersApart(int accepting, int silent) {
        int ready[2];
        int hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
        m_child = fork();
        if (m_child == 0) {
            close(ready[0]);
            close(hold[1]);
            const uint16_t port = Serve(accepting, silent);
            (void)!write(ready[1], &port, sizeof port);
            char byte = 0;
            (void)!read(hold[0], &byte, 1); // until the case ends (the pipe closes)
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        m_hold = hold[1];
        if (read(ready[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
        close(ready[0]);
    }
    ~PeersApart() {
        if (m_hold >= 0) close(m_hold);
        if (m_child > 0) waitpid(m_child, nullptr, 0);
    }
    uint16_t Port() const { return m_port; }

private:
    // In the child: the listeners, all on one port; 0 when one could not be made.
    static uint16_t Serve(int accepting, int silent) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            uint16_t port = 0;
            bool ok = true;
            for (int i = 0; i < accepting + silent && ok; ++i) {
                const bool quiet = i >= accepting;
                const uint32_t host = (quiet ? 0x7F000200u : 0x7F000100u) + 1 + (quiet ? i - accepting : i);
                sockaddr_in address = Loopback(host, port);
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     listen(fd, quiet ? 0 : 16) == 0;
                if (ok && port == 0) {
                    socklen_t length = sizeof address;
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
                    port = ntohs(address.sin_port);
                }
                // The queue holds one connection past its length of 0; a second is waiting already.
                for (int filler = 0; ok && quiet && filler < 2; ++filler) {
                    const int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
                }
            }
            if (ok) return port;
            // The port was taken on one of the addresses: the ones made are left to the child's end.
        }
        return 0;
    }

    pid_t m_child = -1;
    int m_hold = -1;
    uint16_t m_port = 0;
};

int ThreadsNow() {
    int threads = 0;
    DIR* folder = opendir("/proc/self/task");
    if (folder == nullptr) return -1;
    while (const dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.') ++threads;
    closedir(folder);
    return threads;
}

// Whether the process can open a descriptor now (as a name lookup or a log would), closed again.
bool OpensOne() {
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (other < 0) return false;
    close(other);
    return true;
}

// The process's descriptor limit lowered for a case, and put back after it.
class LowLimit {
public:
    explicit LowLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        m_ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LowLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool Ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// 200 addresses, the 100 silent ones first, under a limit of 64 descriptors: the connects take
// turns within the budget, every accepting address is reached and every silent one times out, no
// thread is made for them, and the rest of the process (here the watcher, as a name lookup or a
// log would) gets the descriptors it opens meanwhile.
TEST(ConnectLoopUnderALimit, EveryAcceptingAddressIsReachedWithNoThreadMade) {
    PeersApart peers(100, 100);
    ASSERT_NE(peers.Port(), 0);
    Network::SocketAddressList list;
    for (int i = 0; i < 100; ++i) list.push_back(AddressOf(Loopback(0x7F000201u + i, peers.Port())));
    for (int i = 0; i < 100; ++i) list.push_back(AddressOf(Loopback(0x7F000101u + i, peers.Port())));

    const int threadsBefore = ThreadsNow();
    std::atomic<bool> done{false};
    std::atomic<int> mostThreads{0};
    std::atomic<int> othersRefused{0};
    std::thread watcher([&] {
        while (!done) {
            const int threads = ThreadsNow(); // opens a descriptor of its own
            if (threads < 0) ++othersRefused;
            mostThreads = std::max(mostThreads.load(), threads);
            if (!OpensOne()) ++othersRefused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int> results;
    {
        LowLimit limit(64);
        ASSERT_TRUE(limit.Ok());
        results = Network::ConnectEach(
            list, 1000, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()));
    }
    done = true;
    watcher.join();

    ASSERT_EQ(results.size(), list.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i], ETIMEDOUT) << "silent address " << i;
    for (int i = 100; i < 200; ++i) EXPECT_EQ(results[i], 0) << "accepting address " << i - 100;
    // The watcher is the one thread more.
    EXPECT_LE(mostThreads.load(), threadsBefore + 1);
    EXPECT_EQ(othersRefused.load(), 0) << "the connects left no descriptor to the rest of the process";
}

// Each address has its own outcome: connected, refused, timed out; an empty address is none. Each
// failure is told as the loop learns it.
TEST(ConnectLoop, EachAddressHasItsOwnOutcome) {
    PeersApart peers(2, 1);
    ASSERT_NE(peers.Port(), 0);
    const uint16_t closed = ClosedPort(0x7F000301u);
    ASSERT_NE(closed, 0);
    const Network::SocketAddressList list = {
        AddressOf(Loopback(0x7F000101u, peers.Port())), AddressOf(Loopback(0x7F000201u, peers.Port())),
        AddressOf(Loopback(0x7F000301u, closed)), // nothing listens: refused
        Network::SocketAddress(), AddressOf(Loopback(0x7F000102u, peers.Port()))};
    std::vector<std::pair<std::size_t, int>> told;
    const auto started = std::chrono::steady_clock::now();
    const std::vector<int> results = Network::ConnectEach(
        list, 300, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()),
        [&](std::size_t index, int failure) { told.emplace_back(index, failure); });
    EXPECT_EQ(results, (std::vector<int>{0, ETIMEDOUT, ECONNREFUSED, EINVAL, 0}));
    // The silent one's own time-out ended it, not a bound of the whole call.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told,
              (std::vector<std::pair<std::size_t, int>>{{1, ETIMEDOUT}, {2, ECONNREFUSED}, {3, EINVAL}}));
}

// A failure is told while the other connects are still under way, not once all have ended: told
// of the refusal, the case stops the call, and the silent address (10 s of its own) answers the
// stop; the address the stop ended is not told of.
TEST(ConnectLoop, AFailureIsToldWhileTheOthersGoOn) {
    PeersApart peers(0, 1);
    ASSERT_NE(peers.Port(), 0);
    const uint16_t closed = ClosedPort(0x7F000301u);
    ASSERT_NE(closed, 0);
    const Network::SocketAddressList list = {AddressOf(Loopback(0x7F000201u, peers.Port())),
                                             AddressOf(Loopback(0x7F000301u, closed))};
    Platform::PollableEvent stop;
    std::vector<std::pair<std::size_t, int>> told;
    const std::vector<int> results =
        Network::ConnectEach(list, 10000, Platform::WaitBounds(stop, Platform::Deadline::After(20000)),
                             [&](std::size_t index, int failure) {
                                 told.emplace_back(index, failure);
                                 stop.Signal();
                             });
    EXPECT_EQ(results, (std::vector<int>{ECANCELED, ECONNREFUSED}));
    EXPECT_EQ(told, (std::vector<std::pair<std::size_t, int>>{{1, ECONNREFUSED}}));
}

// How many TCP sockets of this process are waiting for the answer to their connection request.
int ConnectsUnderWay() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    int count = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024)); ++fd) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_SYN_SENT)
            ++count;
    }
    return count;
}

// A listener of this process on 127.0.4.1 (any port) that accepts only when asked; `queue` is its
// queue's length. Closed with the object.
class Listener {
public:
    explicit Listener(int queue) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = Loopback(0x7F000401u, 0);
        socklen_t length = sizeof address;
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               listen(m_fd, queue) == 0 &&
               getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        m_address = AddressOf(address);
    }
    ~Listener() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_ok; }
    const Network::SocketAddress& Address() const { return m_address; }
    int Descriptor() const { return m_fd; }

private:
    int m_fd;
    bool m_ok = false;
    Network::SocketAddress m_address;
};

// A connection that connected is closed with a reset, not the orderly close: it ends at once for
// the peer (and for every firewall that counts it), which reads the reset, not the end of the
// stream.
TEST(ConnectLoop, AConnectionThatConnectedEndsWithAReset) {
    Listener listener(4);
    ASSERT_TRUE(listener.Ok());
    const std::vector<int> results =
        Network::ConnectEach({listener.Address()}, 5000,
                             Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()));
    ASSERT_EQ(results, (std::vector<int>{0}));
    const int accepted = accept4(listener.Descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    char byte = 0;
    const ssize_t got = recv(accepted, &byte, 1, 0);
    const int error = errno;
    close(accepted);
    EXPECT_EQ(got, -1) << "the peer read the orderly end of the stream";
    EXPECT_EQ(error, ECONNRESET);
}

// An address whose first connection request went unanswered (a full queue drops it, as a firewall
// that drops it would) and which connected when the system sent it again is told as late; one
// that connected at once is not.
TEST(ConnectLoop, AConnectAnsweredOnlyWhenSentAgainIsLate) {
    PeersApart peers(1, 0);
    ASSERT_NE(peers.Port(), 0);
    const Platform::WaitBounds bounds(Platform::NeverSignalled(), Platform::Deadline::Never());
    std::vector<bool> late;
    EXPECT_EQ(
        Network::ConnectEach({AddressOf(Loopback(0x7F000101u, peers.Port()))}, 20000, bounds, {}, &late),
        (std::vector<int>{0}));
    EXPECT_EQ(late, (std::vector<bool>{false}));

    Listener listener(0);
    ASSERT_TRUE(listener.Ok());
    // The queue holds one connection past its length of 0: with it taken, the next request is
    // dropped until the queue has room again.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, listener.Address().Data(), listener.Address().Length()), 0);
    ASSERT_EQ(ConnectsUnderWay(), 0);
    std::thread room([&] {
        // Once the request was sent (and dropped), and before it is sent again (after 1 s).
        while (ConnectsUnderWay() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int accepted = accept4(listener.Descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) close(accepted);
    });
    EXPECT_EQ(Network::ConnectEach({listener.Address()}, 20000, bounds, {}, &late), (std::vector<int>{0}));
    room.join();
    close(filler);
    EXPECT_EQ(late, (std::vector<bool>{true}));
}

// The bounds' deadline ends every connect under way, and no address starts after it.
TEST(ConnectLoop, TheBoundsDeadlineEndsEveryConnect) {
    PeersApart peers(0, 3);
    ASSERT_NE(peers.Port(), 0);
    Network::SocketAddressList list;
    for (int i = 0; i < 3; ++i) list.push_back(AddressOf(Loopback(0x7F000201u + i, peers.Port())));
    const std::vector<int> results = Network::ConnectEach(
        list, 60000, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(200)));
    EXPECT_EQ(results, (std::vector<int>(3, ETIMEDOUT)));
    const std::vector<int> late = Network::ConnectEach(
        list, 60000, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::After(0)));
    EXPECT_EQ(late, (std::vector<int>(3, ETIMEDOUT)));
}

// The stop ends the connects under way at once; those not ended answer ECANCELED, and a stop
// before the call starts none.
TEST(ConnectLoop, TheStopEndsEveryConnectAtOnce) {
    PeersApart peers(1, 2);
    ASSERT_NE(peers.Port(), 0);
    const Network::SocketAddressList list = {AddressOf(Loopback(0x7F000201u, peers.Port())),
                                             AddressOf(Loopback(0x7F000202u, peers.Port()))};
    Platform::PollableEvent stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Signal();
    });
    const Platform::Deadline connectTimeOut = Platform::Deadline::After(10000);
    const std::vector<int> results =
        Network::ConnectEach(list, 10000, Platform::WaitBounds(stop, Platform::Deadline::Never()));
    stopper.join();
    EXPECT_FALSE(connectTimeOut.Passed());
    EXPECT_EQ(results, (std::vector<int>(2, ECANCELED)));
    const std::vector<int> none =
        Network::ConnectEach({AddressOf(Loopback(0x7F000101u, peers.Port()))}, 10000,
                             Platform::WaitBounds(stop, Platform::Deadline::Never()));
    EXPECT_EQ(none, (std::vector<int>{ECANCELED}));
}

// Every descriptor below a lowered limit taken by dups of stdin (a few past the highest open one
// at least), the limit put back and the dups closed at the end.
class AllDescriptorsTaken {
public:
    AllDescriptorsTaken() {
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) >= 0) highest = fd;
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 5;
        m_ok = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int fd = dup(0); m_ok && fd >= 0; fd = dup(0)) m_fillers.push_back(fd);
        m_ok = m_ok && errno == EMFILE;
    }
    ~AllDescriptorsTaken() {
        GiveBack();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Ok() const { return m_ok; }
    // Closes one filler: one descriptor is left to be had.
    void LeaveOne() {
        if (m_fillers.empty()) return;
        close(m_fillers.back());
        m_fillers.pop_back();
    }
    // Closes the fillers (the process gives its descriptors back); the limit stays low.
    void GiveBack() {
        for (const int fd : m_fillers) close(fd);
        m_fillers.clear();
    }

private:
    rlimit m_saved{};
    bool m_ok = false;
    std::vector<int> m_fillers;
};

// With no descriptor left for a socket, and none given back within the addresses' time, each
// address answers the system's word for it, which the direct connect's error names; they waited
// their time for one first, all in the same time (not one time after the other).
TEST(ConnectLoopUnderALimit, NoSocketToBeHadIsNamed) {
    PeersApart peers(1, 0);
    ASSERT_NE(peers.Port(), 0);
    const Network::SocketAddress address = AddressOf(Loopback(0x7F000101u, peers.Port()));
    std::vector<int> results;
    std::chrono::steady_clock::duration took{};
    {
        AllDescriptorsTaken taken;
        ASSERT_TRUE(taken.Ok());
        const auto started = std::chrono::steady_clock::now();
        results = Network::ConnectEach(
            Network::SocketAddressList(5, address), 200,
            Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()));
        took = std::chrono::steady_clock::now() - started;
    }
    EXPECT_EQ(results, (std::vector<int>(5, EMFILE)));
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(5 * 200)) << "the addresses waited one after the other";
    const std::string text =
        Common::FormatErrorUtf8(Network::DirectConnectError(TRACE_LOCATION, address, EMFILE));
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
}

// An address that gets no socket while the call has none open waits for the descriptors the rest
// of the process gives back (another server's loop, another thread) and connects once one is
// free, within its own time; the stop ends that wait at once. (The other thread is made before the
// descriptors are taken: making one may need a descriptor itself.)
TEST(ConnectLoopUnderALimit, AnAddressWaitsForDescriptorsOthersGiveBack) {
    PeersApart peers(1, 0);
    ASSERT_NE(peers.Port(), 0);
    const Network::SocketAddress address = AddressOf(Loopback(0x7F000101u, peers.Port()));
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "the stop" : "a descriptor given back");
        Platform::PollableEvent stop;
        std::atomic<AllDescriptorsTaken*> taken{nullptr};
        std::thread other([&] {
            while (taken.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (byStop)
                stop.Signal();
            else
                taken.load()->GiveBack();
        });
        std::vector<int> results;
        const Platform::Deadline connectTimeOut = Platform::Deadline::After(10000);
        {
            AllDescriptorsTaken all;
            EXPECT_TRUE(all.Ok());
            taken = &all;
            results = Network::ConnectEach({address}, 10000,
                                           Platform::WaitBounds(stop, Platform::Deadline::Never()));
            other.join();
        }
        EXPECT_FALSE(connectTimeOut.Passed());
        EXPECT_EQ(results, (std::vector<int>{byStop ? ECANCELED : 0}));
    }
}

// Out of descriptors while connects of its own are under way, an address waits for one of them to
// end and then connects, instead of failing at once. (The descriptors are taken when the first
// address, an empty one, is told as failed: the call has counted its budget by then.)
TEST(ConnectLoopUnderALimit, AnAddressWaitsForTheCallsOwnConnectsToEnd) {
    PeersApart peers(2, 1);
    ASSERT_NE(peers.Port(), 0);
    const Network::SocketAddressList list = {
        Network::SocketAddress(), AddressOf(Loopback(0x7F000201u, peers.Port())),
        AddressOf(Loopback(0x7F000101u, peers.Port())), AddressOf(Loopback(0x7F000102u, peers.Port()))};
    std::unique_ptr<AllDescriptorsTaken> taken;
    bool ok = false;
    const std::vector<int> results = Network::ConnectEach(
        list, 300, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()),
        [&](std::size_t index, int) {
            if (index != 0) return;
            taken = std::make_unique<AllDescriptorsTaken>();
            ok = taken->Ok();
            taken->LeaveOne(); // for the silent address's socket
        });
    taken.reset();
    ASSERT_TRUE(ok);
    EXPECT_EQ(results, (std::vector<int>{EINVAL, ETIMEDOUT, 0, 0}));
}

// A connect that ended gives its slot of the budget back at once: past the first addresses the
// budget holds, the later ones still connect side by side (not one at a time), in this call and
// in the next.
TEST(ConnectLoopUnderALimit, AConnectThatEndedGivesItsSlotBackAtOnce) {
    PeersApart peers(0, 60);
    ASSERT_NE(peers.Port(), 0);
    Network::SocketAddressList list;
    for (int i = 0; i < 60; ++i) list.push_back(AddressOf(Loopback(0x7F000201u + i, peers.Port())));
    // 40 descriptors more than are open.
    const int64_t open = Platform::DescriptorLimit() - Platform::DescriptorsLeft();
    LowLimit limit(static_cast<rlim_t>(open) + 40);
    ASSERT_TRUE(limit.Ok());
    const int64_t budget =
        Network::Details::SocketBudget(Platform::DescriptorsLeft(), 0, Platform::DescriptorLimit());
    ASSERT_GT(budget, 1);
    ASSERT_LT(budget, 40);
    for (const char* call : {"the first call", "the next call"}) {
        SCOPED_TRACE(call);
        // At each time-out past the budget's first addresses: the connects under way then.
        int most = 0;
        const std::vector<int> results = Network::ConnectEach(
            list, 200, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()),
            [&](std::size_t index, int) {
                if (static_cast<int64_t>(index) >= budget) most = std::max(most, ConnectsUnderWay());
            });
        EXPECT_EQ(results, (std::vector<int>(list.size(), ETIMEDOUT)));
        EXPECT_GT(most, 1) << "the addresses past the first " << budget << " connected one at a time";
    }
}

// The budget of sockets: below what the process may still open, a quarter of it (16 at least) left
// to the rest; where the open descriptors cannot be counted, half of the limit less 16, so that
// the loops together leave the rest of a low limit free; a few where not even the limit is known.
TEST(ConnectLoopBudget, KeepsBelowTheLimitWhetherTheOpenOnesAreCountedOrNot) {
    struct Case {
        int64_t Left, Held, Limit, Budget;
    };
    const Case cases[] = {
        {100, 0, 1024, 75}, {40, 0, 1024, 24}, {40, 20, 1024, 44}, {16, 0, 64, 0},
        {0, 0, 64, -16},    {-1, 0, 64, 16},   {-1, 10, 64, 16},   {-1, 0, 1024, 496},
        {-1, 0, 32, 0},     {-1, 0, 31, -1},   {-1, 0, -1, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Network::Details::SocketBudget(c.Left, c.Held, c.Limit), c.Budget)
            << "left " << c.Left << ", held " << c.Held << ", limit " << c.Limit;
}

// In a child whose /proc is hidden (its descriptors cannot be counted) and whose limit is 64, four
// loops at once, each with 30 silent addresses: the rest of the process still opens what it needs
// meanwhile. Answers the child's exit status: 0, 1 when an open was refused, 2 when a loop's
// results were not all time-outs, 77 when /proc could not be hidden.
int FourLoopsWithoutProc(const Network::SocketAddressList& list) {
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || Platform::DescriptorsLeft() != -1)
        return 77;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 77;
    std::atomic<int> running{4};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i)
        loops.emplace_back([&] {
            const std::vector<int> results = Network::ConnectEach(
                list, 300, Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never()));
            if (results != std::vector<int>(list.size(), ETIMEDOUT)) ++wrong;
            --running;
        });
    while (running > 0) {
        if (!OpensOne()) ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& loop : loops) loop.join();
    return refused > 0 ? 1 : wrong > 0 ? 2 : 0;
}

TEST(ConnectLoopUnderALimit, LoopsThatCannotCountTheOpenDescriptorsLeaveTheRestRoom) {
    PeersApart peers(0, 30);
    ASSERT_NE(peers.Port(), 0);
    Network::SocketAddressList list;
    for (int i = 0; i < 30; ++i) list.push_back(AddressOf(Loopback(0x7F000201u + i, peers.Port())));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(FourLoopsWithoutProc(list));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "/proc cannot be hidden here (no mount namespace)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an open of the rest of the process was refused; 2: a loop's "
                                         "results were not all time-outs";
}

} // namespace
