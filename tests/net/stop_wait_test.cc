// Every network wait ends at once on the process's stop request: a connect nobody answers, a name
// lookup that never returns, a libcurl transfer to a peer that never answers. Each wait is stopped
// before it starts, while it waits, and twice (after which another wait ends at once too); the
// descriptors it opened are closed afterwards, and a lookup left behind frees what it holds.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/thread/stop_request.h"
#include "net/connection_method.h"
#include "net/http/curl_transport.h"
#include "net/http/http_errors.h"
#include "net/interruptible_socket.h"
#include "net/net_errors.h"
#include "net/run_names.h"
#include "net/socket_address.h"
#include "support.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;

// When the stop is asked for: before the wait starts, while it waits, or twice while it waits
// (a second Ctrl+C), after which a second wait must end at once as well.
enum class When { Before, During, Twice };
constexpr When kWhens[] = {When::Before, When::During, When::Twice};

const char* Name(When when) {
    switch (when) {
    case When::Before: return "stop before the wait";
    case When::During: return "stop during the wait";
    case When::Twice: return "stop twice during the wait";
    }
    return "";
}

using NetTest::Listener;
using NetTest::Loopback4;
using NetTest::SilentListener;
using NetTest::WaitUntil;

// Runs `wait` on the calling thread with the stop asked for as `when` says; `waiting` tells (from
// another thread) that the wait is under way. Answers false when the wait was never seen under way.
bool RunWithStop(When when, const std::function<bool()>& waiting, const std::function<void()>& wait) {
    if (when == When::Before) {
        Common::RequestStop();
        wait();
        return true;
    }
    std::atomic<bool> seen{false};
    std::thread stopper([&] {
        seen = WaitUntil(waiting);
        Common::RequestStop();
        if (when == When::Twice) Common::RequestStop();
    });
    wait();
    stopper.join();
    return seen;
}

class NetStop : public ::testing::Test {
protected:
    void SetUp() override { Common::Testing::ResetStopRequest(); }
    void TearDown() override { Common::Testing::ResetStopRequest(); }
};

// ---- Connect ------------------------------------------------------------------------------------

// The loopback connects to `port` still waiting for their answer (state SYN_SENT).
int PendingConnects(uint16_t port) { return NetTest::ConnectsTo(port, "02"); }

TEST_F(NetStop, AConnectNobodyAnswersEndsOnTheStop) {
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const uint16_t port = silent.listener.port;
    const std::unique_ptr<Network::ConnectionEstablishmentMethod> method = Network::MakeDirectConnection();
    for (When when : kWhens) {
        SCOPED_TRACE(Name(when));
        Common::Testing::ResetStopRequest();
        const auto opened = NetTest::ConnectionsOpened();
        const int pendingBefore = PendingConnects(port);
        std::unique_ptr<Network::InterruptibleSocket> socket;
        Common::Error error;
        EXPECT_TRUE(RunWithStop(
            when, [&] { return PendingConnects(port) > pendingBefore; },
            [&] {
                error = method->ConnectTo(Loopback4(port),
                                          Common::RunBounds(Platform::Deadline::After(20000)), socket);
            }));
        EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(error);
        EXPECT_EQ(socket, nullptr);
        EXPECT_EQ(Network::CountLiveSockets(), 0u);
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
        if (when == When::Twice) {
            // The stop stays asked: the next wait does not start, by either form.
            EXPECT_EQ(
                method
                    ->ConnectTo(Loopback4(port), Common::RunBounds(Platform::Deadline::After(20000)), socket)
                    .GetCode(),
                Common::kErrorStopRequested);
            EXPECT_EQ(method
                          ->ConnectTo("127.0.0.1", port, Common::RunBounds(Platform::Deadline::After(20000)),
                                      socket)
                          .GetCode(),
                      Common::kErrorStopRequested);
            EXPECT_EQ(Network::ConnectFirstAddress({Loopback4(port)},
                                                   Common::RunBounds(Platform::Deadline::After(20000))),
                      Platform::kInvalidSocket);
            EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
        }
    }
}

// A connected socket whose peer never sends: a receive waits for the stop.
TEST_F(NetStop, AReceiveFromAPeerThatNeverSendsEndsOnTheStop) {
    Listener listener(8);
    for (When when : kWhens) {
        SCOPED_TRACE(Name(when));
        Common::Testing::ResetStopRequest();
        std::unique_ptr<Network::InterruptibleSocket> socket;
        ASSERT_TRUE(Network::MakeDirectConnection()
                        ->ConnectTo(Loopback4(listener.port),
                                    Common::RunBounds(Platform::Deadline::After(5000)), socket)
                        .IsSuccess());
        std::atomic<bool> receiving{false};
        char byte = 0;
        uint64_t received = 1;
        // A receive the stop does not end is ended by the socket's own interrupt after 20 s.
        std::atomic<bool> guardFired{false};
        std::atomic<bool> guardDone{false};
        std::thread guard([&] {
            if (WaitUntil([&] { return guardDone.load(); })) return;
            guardFired = true;
            socket->Interrupt();
        });
        // The receive's own wait cannot be seen from outside: the stop comes once it was called.
        EXPECT_TRUE(RunWithStop(
            when, [&] { return receiving.load(); },
            [&] {
                receiving = true;
                received = socket->Receive(NetTest::StopBounds(), &byte, 1, nullptr, 0, false);
            }));
        guardDone = true;
        guard.join();
        EXPECT_EQ(received, 0u);
        EXPECT_FALSE(guardFired) << "the receive waited for the socket's own interrupt, not the stop";
        const char out = 'x';
        EXPECT_FALSE(socket->Send(NetTest::StopBounds(), &out, 1)) << "a send after the stop moves nothing";
        socket.reset();
        // The accepted end, drained so that the next round gets a queue slot.
        Platform::CloseSocket(listener.Accept());
    }
}

// ---- Name resolution ----------------------------------------------------------------------------

// A resolver that holds every lookup until the test releases it (or 20 s pass), then answers
// 127.0.0.1 through the system's resolver, so that what it answers must be freed.
struct HeldResolver {
    static std::mutex mutex;
    static std::condition_variable changed;
    static int entered;
    static bool released;

    static int Resolve(const char*, const char* service, const addrinfo* hints, addrinfo** results) {
        {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait_for(lock, 20s, [] { return released; });
        }
        return ::getaddrinfo("127.0.0.1", service, hints, results);
    }
    static int Entered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    static void Release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    static void Reset() {
        std::lock_guard lock(mutex);
        entered = 0;
        released = false;
    }
};
std::mutex HeldResolver::mutex;
std::condition_variable HeldResolver::changed;
int HeldResolver::entered = 0;
bool HeldResolver::released = false;

class HeldResolution : public NetStop {
protected:
    void SetUp() override {
        NetStop::SetUp();
        HeldResolver::Reset();
        m_previous = Network::Testing::SetResolverFunction(&HeldResolver::Resolve);
    }
    // Released, the lookups this test started end and free what they hold before the next test
    // counts its descriptors.
    void TearDown() override {
        HeldResolver::Release();
        EXPECT_TRUE(LookupsEnded());
        Network::Testing::SetResolverFunction(m_previous);
        NetStop::TearDown();
    }

    static bool LookupsEnded() {
        return WaitUntil([] { return TestSupport::RunningThreadsNamed(Network::kLookupThreadName).empty(); });
    }

private:
    Network::ResolverFunction m_previous = nullptr;
};

TEST_F(HeldResolution, TheLookupAnswersThroughItsThread) {
    HeldResolver::Release();
    Network::SocketAddressList list;
    ASSERT_TRUE(Network::ResolveHost(list, "held.example", 0, SOCK_STREAM, 0, 443, NetTest::StopBounds()));
    EXPECT_EQ(list.at(0).ToNumericString(), "127.0.0.1");
    EXPECT_EQ(list.at(0).GetPort(), 443);
}

// A run that stops while a lookup has just been started may return from its main at once; the
// lookup's thread must then already carry its name, whether or not it has run a single instruction
// yet (it is the one thread a stopped run may leave behind, and it is known by its name). The
// calls come from a thread with a name of its own: a thread left behind still carrying that name
// would be a lookup's, not yet named.
TEST_F(HeldResolution, ALookupLeftBehindCarriesItsNameWhenTheCallReturns) {
    constexpr int kRounds = 200;
    constexpr char kCaller[] = "lookup_caller";
    int unnamed = 0;
    int leftBehind = 0;
    std::thread caller([&] {
        ::pthread_setname_np(::pthread_self(), kCaller);
        for (int round = 0; round < kRounds; ++round) {
            Network::SocketAddressList list;
            // The deadline has passed: the call starts the lookup and returns without waiting.
            if (Network::ResolveHost(list, "held.example", 0, SOCK_STREAM, 0, 443, NetTest::Within(0)))
                continue;
            ++leftBehind;
            if (!TestSupport::RunningThreadsNamed(kCaller).empty()) ++unnamed;
        }
    });
    caller.join();
    EXPECT_EQ(leftBehind, kRounds) << "the held resolver answered";
    EXPECT_EQ(unnamed, 0) << "of " << kRounds << " lookups left behind, some were not named yet";
    EXPECT_TRUE(WaitUntil([] { return HeldResolver::Entered() == kRounds; }));
}

// A run may end at once on a lookup's answer (a server that refuses right away): the thread of a
// lookup that answered must then be gone when the call returns, even when it is slow to end after
// its answer. Only a lookup the run stopped waiting for may be left running.
TEST_F(HeldResolution, AnAnsweredLookupLeavesNoThreadBehindWhenTheWaitReturns) {
    HeldResolver::Release();
    struct SlowEnd {
        SlowEnd() {
            Network::Testing::SetAfterAnswerHook(
                [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        }
        ~SlowEnd() { Network::Testing::SetAfterAnswerHook(nullptr); }
    } slowEnd;
    Network::SocketAddressList list;
    ASSERT_TRUE(Network::ResolveHost(list, "held.example", 0, SOCK_STREAM, 0, 443, NetTest::StopBounds()));
    EXPECT_EQ(TestSupport::RunningThreadsNamed(Network::kLookupThreadName).size(), 0u) << "ResolveHost";
    // Waited for by two, as the run's names are: the first that sees the answer ends the thread.
    const Network::NameLookup lookup("held.example");
    ASSERT_TRUE(lookup.Wait(NetTest::StopBounds()));
    EXPECT_EQ(TestSupport::RunningThreadsNamed(Network::kLookupThreadName).size(), 0u) << "NameLookup";
    ASSERT_TRUE(lookup.Wait(NetTest::StopBounds()));
    EXPECT_EQ(lookup.Result(), 0);
}

TEST_F(HeldResolution, ALookupThatNeverAnswersEndsOnTheStopAndItsThreadFreesWhatItHolds) {
    for (When when : kWhens) {
        SCOPED_TRACE(Name(when));
        Common::Testing::ResetStopRequest();
        HeldResolver::Reset();
        const auto opened = NetTest::ConnectionsOpened();
        Network::SocketAddressList list(2);
        bool resolved = true;
        EXPECT_TRUE(RunWithStop(
            when, [] { return HeldResolver::Entered() > 0; },
            [&] {
                resolved =
                    Network::ResolveHost(list, "held.example", 0, SOCK_STREAM, 0, 443, NetTest::StopBounds());
            }));
        EXPECT_FALSE(resolved);
        EXPECT_TRUE(list.empty());
        // The lookup is still held: the caller did not wait for it. Stopped before, none started.
        EXPECT_EQ(HeldResolver::Entered(), when == When::Before ? 0 : 1);
        if (when == When::Twice) {
            EXPECT_FALSE(
                Network::ResolveHost(list, "held.example", 0, SOCK_STREAM, 0, 443, NetTest::StopBounds()));
            EXPECT_EQ(HeldResolver::Entered(), 1) << "no lookup starts once the stop was asked for";
        }
        // Released, the abandoned thread ends and closes its descriptor (its memory is checked by
        // the leak checker of the sanitizer build).
        HeldResolver::Release();
        EXPECT_TRUE(LookupsEnded());
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    }
}

TEST_F(HeldResolution, TheProxyMethodAndTheHostFormAnswerTheStop) {
    Common::RequestStop();
    const Common::Error proxy = NetTest::Thrown([] {
        Network::MakeOverHttpProxyConnection({"held.example", 3128, "", ""}, NetTest::LookupBounds());
    });
    EXPECT_EQ(proxy.GetCode(), Common::kErrorStopRequested);
    std::unique_ptr<Network::InterruptibleSocket> socket;
    EXPECT_EQ(
        Network::MakeDirectConnection()
            ->ConnectTo("held.example", 443, Common::RunBounds(Platform::Deadline::After(20000)), socket)
            .GetCode(),
        Common::kErrorStopRequested);
    EXPECT_EQ(HeldResolver::Entered(), 0);
}

TEST_F(HeldResolution, TheProxyMethodWaitsForTheProxyNameWithinItsBounds) {
    // The resolver holds the proxy's name (up to 20 s, then answers): the method is refused once
    // the bounds' deadline passed, with the proxy named, and the lookup goes on for a later caller.
    Network::RunNames names;
    const auto start = std::chrono::steady_clock::now();
    const Common::Error late = NetTest::Thrown([&] {
        Network::MakeOverHttpProxyConnection({"held.example", 3128, "", ""}, names,
                                             Common::RunBounds(Platform::Deadline::After(300)));
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(late.GetCode(), Network::kErrorProxyResolve) << Common::FormatErrorUtf8(late);
    EXPECT_NE(Common::FormatErrorUtf8(late).find("Failed to resolve the proxy address held.example:3128: the "
                                                 "resolver did not answer in time (waited "),
              std::string::npos)
        << Common::FormatErrorUtf8(late);
    EXPECT_EQ(HeldResolver::Entered(), 1);
    HeldResolver::Release();
    EXPECT_NE(
        Network::MakeOverHttpProxyConnection({"held.example", 3128, "", ""}, names, NetTest::LookupBounds()),
        nullptr);
    EXPECT_EQ(HeldResolver::Entered(), 1) << "the name was looked up once";
}

// ---- libcurl transfers --------------------------------------------------------------------------

std::unique_ptr<Http::Transport> MakeTransport(const std::string& host, int32_t port) {
    Http::Curl::TransportFactory factory(std::make_shared<Http::Curl::GlobalOptions>());
    return factory.CreateTransportWithCredentials(Http::ServerAddress(host, port), Http::Credentials{});
}

Http::TransportRequest Root() {
    Http::TransportRequest request;
    request.Path = "/";
    return request;
}

// A peer that accepts and never answers: the client's TLS greeting waits for a reply.
TEST_F(NetStop, ATransferToAPeerThatNeverAnswersEndsOnTheStop) {
    MakeTransport("https://127.0.0.1", 443).reset(); // libcurl's own start-up, before counting
    Listener listener(8);
    for (When when : kWhens) {
        SCOPED_TRACE(Name(when));
        Common::Testing::ResetStopRequest();
        const auto opened = NetTest::ConnectionsOpened();
        int accepted = -1;
        Common::Error error;
        {
            auto transport = MakeTransport("https://127.0.0.1", listener.port);
            // Under way once the peer has the client's first bytes.
            const auto greeted = [&] {
                if (accepted < 0) accepted = listener.Accept(0ms, SOCK_NONBLOCK);
                pollfd wait{accepted, POLLIN, 0};
                return accepted >= 0 && ::poll(&wait, 1, 0) == 1;
            };
            EXPECT_TRUE(RunWithStop(when, greeted,
                                    [&] { error = NetTest::Thrown([&] { transport->Get(Root()); }); }));
            if (when == When::Twice) {
                EXPECT_EQ(NetTest::Thrown([&] { transport->Get(Root()); }).GetCode(),
                          Common::kErrorStopRequested);
            }
        }
        EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(error);
        if (when != When::Before) {
            EXPECT_EQ(error.GetReason().GetCode(), Http::kErrorTransfer) << Common::FormatErrorUtf8(error);
        }
        if (accepted >= 0) ::close(accepted);
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    }
}

TEST_F(NetStop, ATransferAskedForAfterTheStopStartsNothing) {
    // After the stopped transfer a probe connects to the listener: it queues behind any connection
    // the transfer made, so the first connection accepted is the probe's when the transfer made
    // none.
    Listener listener(8);
    auto transport = MakeTransport("http://127.0.0.1", listener.port);
    const auto opened = NetTest::ConnectionsOpened();
    for (When when : {When::Before, When::Twice}) {
        SCOPED_TRACE(Name(when));
        Common::Testing::ResetStopRequest();
        Common::RequestStop();
        if (when == When::Twice) Common::RequestStop();
        const Common::Error error = NetTest::Thrown([&] { transport->Get(Root()); });
        EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(error);
        const int probe = Platform::CreateSocket(AF_INET, SOCK_STREAM, 0);
        const Network::SocketAddress address = Loopback4(listener.port);
        ASSERT_EQ(::connect(probe, address.Data(), address.Length()), 0);
        sockaddr_in own{}, first{};
        socklen_t length = sizeof own;
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &length), 0);
        length = sizeof first;
        const int accepted =
            ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&first), &length, SOCK_CLOEXEC);
        EXPECT_EQ(ntohs(first.sin_port), ntohs(own.sin_port)) << "the stopped transfer connected";
        ::close(accepted);
        Platform::CloseSocket(probe);
        // Whatever else waits in the queue is taken away for the next round.
        listener.TakeConnections();
        EXPECT_EQ(opened.StillOpen(), std::vector<std::string>{});
    }
}

TEST_F(NetStop, ATransferUnderWayWaitsOnTheStopsDescriptor) {
    // The peer takes the client's TLS greeting and never answers: the transfer waits in poll. The
    // stop's descriptor is among what it waits on, so the stop wakes it at once, not at the end
    // of one of its own waits.
    Listener listener(8);
    auto transport = MakeTransport("https://127.0.0.1", listener.port);
    std::atomic<pid_t> transferThread{0};
    Common::Error error;
    std::thread transfer([&] {
        transferThread = static_cast<pid_t>(::syscall(SYS_gettid));
        error = NetTest::Thrown([&] { transport->Get(Root()); });
    });
    int accepted = -1;
    std::vector<pollfd> polled;
    const bool waiting = WaitUntil([&] {
        if (accepted < 0) accepted = listener.Accept(0ms, SOCK_NONBLOCK);
        pollfd greeting{accepted, POLLIN, 0};
        if (accepted < 0 || ::poll(&greeting, 1, 0) != 1) return false;
        const std::optional<TestSupport::PolledWait> seen = TestSupport::PolledDescriptors(transferThread);
        if (seen) polled = seen->Descriptors;
        return seen.has_value();
    });
    EXPECT_TRUE(waiting) << "the transfer was never seen waiting in poll";
    const int stop = Common::StopRequestDescriptor();
    ASSERT_GE(stop, 0);
    EXPECT_TRUE(std::any_of(polled.begin(), polled.end(),
                            [stop](const pollfd& p) { return p.fd == stop && (p.events & POLLIN) != 0; }))
        << "the transfer waits on " << polled.size() << " descriptors, the stop's (" << stop
        << ") not among them";
    Common::RequestStop();
    transfer.join();
    EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(error);
    if (accepted >= 0) ::close(accepted);
}

TEST_F(NetStop, ATransferToAConnectNobodyAnswersEndsOnTheStop) {
    SilentListener silent;
    if (!silent.full) GTEST_SKIP() << "this kernel accepts beyond the backlog";
    const uint16_t port = silent.listener.port;
    const int pendingBefore = PendingConnects(port);
    auto transport = MakeTransport("https://127.0.0.1", port);
    Common::Error error;
    EXPECT_TRUE(RunWithStop(
        When::During, [&] { return PendingConnects(port) > pendingBefore; },
        [&] { error = NetTest::Thrown([&] { transport->Get(Root()); }); }));
    EXPECT_EQ(error.GetCode(), Common::kErrorStopRequested) << Common::FormatErrorUtf8(error);
}

// ---- A resolver that never answers, for real ----------------------------------------------------

// True once the nameserver has a query for a name whose first label is `label`; every query it
// holds is taken (a lookup asks twice, one query for each address family, and one of an earlier
// lookup may come late).
bool QueryArrived(int nameserver, const std::string& label) {
    const std::string encoded = static_cast<char>(label.size()) + label;
    bool arrived = false;
    char packet[512];
    for (ssize_t size; (size = ::recv(nameserver, packet, sizeof packet, MSG_DONTWAIT)) > 0;)
        arrived =
            arrived || std::string(packet, static_cast<size_t>(size)).find(encoded) != std::string::npos;
    return arrived;
}

// Whether one thread alone is named `name` and it comes to wait in poll, as the system's resolver
// waits for its answer: a lookup still under way, not a thread that ended.
bool OneLookupWaitsOnItsThread(const std::string& name) {
    return WaitUntil([&] {
        const std::vector<pid_t> named = TestSupport::RunningThreadsNamed(name);
        return named.size() == 1 && TestSupport::WaitsInPoll(named[0]);
    });
}

// Ends the process with `text` on standard error, as the exit handlers run (1), or with 0.
[[noreturn]] void Exit(const char* text) {
    if (text != nullptr) std::fputs(text, stderr);
    std::exit(text != nullptr ? 1 : 0);
}

// The body of a process of its own (a fresh one, not a fork of this one with its threads): in a
// private network and mount namespace, where the loopback is up and /etc/resolv.conf names a
// nameserver on 127.0.0.1 that gets every query and answers none, a lookup and a transfer are each
// stopped while the query waits for its answer, and the process ends through exit, running its
// exit handlers while both lookups (ours and libcurl's) are still under way on their threads.
[[noreturn]] void LookupsOnASilentNameserver() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) Exit("unshare\n");
    // The configuration lives on a file system of this namespace alone: nothing is left behind.
    const char* folder = "/mnt";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", folder, "tmpfs", 0, "size=64k,mode=0700") != 0)
        Exit("private mounts\n");
    const std::string conf = std::string(folder) + "/resolv.conf";
    NetTest::WriteFile(conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) Exit("resolv.conf\n");
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::snprintf(loopback.ifr_name, sizeof loopback.ifr_name, "lo");
    if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) Exit("loopback\n");
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) Exit("loopback\n");
    ::close(control);
    const int nameserver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(nameserver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Exit("nameserver\n");

    // A lookup left behind keeps its thread, named for what it is, until the system's resolver
    // gives up (30 s).
    if (!TestSupport::RunningThreadsNamed(Network::kLookupThreadName).empty())
        Exit("a lookup thread before the lookup\n");
    Network::SocketAddressList list;
    bool resolved = true;
    if (!RunWithStop(
            When::During, [&] { return QueryArrived(nameserver, "silent"); },
            [&] {
                resolved = Network::ResolveHost(list, "silent.kestrin.test", 0, SOCK_STREAM, 0, 443,
                                                NetTest::StopBounds());
            }))
        Exit("the lookup's query never came\n");
    if (resolved || !Common::IsStopRequested()) Exit("the lookup was not stopped\n");
    if (!OneLookupWaitsOnItsThread(Network::kLookupThreadName)) Exit("the lookup waited for its thread\n");
    Common::Testing::ResetStopRequest();
    // libcurl resolves on a thread of its own, which the transfer's thread starts and which takes
    // that thread's name: the transfer runs under a name nothing else has, and the stop leaves the
    // resolver behind under it.
    const char* transferName = "curl_caller";
    Common::Error error;
    {
        auto transport = MakeTransport("https://transfer.kestrin.test", 443);
        if (!RunWithStop(
                When::During, [&] { return QueryArrived(nameserver, "transfer"); },
                [&] {
                    const TestSupport::ThreadNamed named(transferName);
                    error = NetTest::Thrown([&] { transport->Get(Root()); });
                }))
            Exit("the transfer's query never came\n");
    }
    if (error.GetCode() != Common::kErrorStopRequested) Exit("the transfer was not stopped\n");
    if (!OneLookupWaitsOnItsThread(transferName)) Exit("the transfer waited for libcurl's resolver thread\n");
    Exit(nullptr);
}

// Whether this process may make private namespaces: a child tries and says so through a pipe (its
// exit status is not the answer, as a sanitizer that reported something in this process before the
// fork sets its own), and ends without exit handlers.
bool MayUnshare() {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const char made = ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 'y' : 'n';
        (void)!::write(answer[1], &made, 1);
        ::_exit(0);
    }
    ::close(answer[1]);
    char made = 'n';
    const bool told = pid > 0 && ::read(answer[0], &made, 1) == 1;
    ::close(answer[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return told && made == 'y';
}

TEST_F(NetStop, LookupsOnANameserverThatNeverAnswersEndOnTheStopAndTheProcessStillExits) {
    if (!MayUnshare()) GTEST_SKIP() << "no private namespaces here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LookupsOnASilentNameserver(), ::testing::ExitedWithCode(0), "");
}

} // namespace
