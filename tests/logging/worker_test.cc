// The worker end to end: the control endpoint with a small client, the listener with records of
// other processes and the library's redirected trace, the environment commands at start-up, and
// repeated start-up and shutdown.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/control.h"
#include "logging/control_names.h"
#include "logging/manager.h"
#include "logging/self_trace.h"
#include "logging/standard_services.h"
#include "logging/system_info.h"
#include "logging/udp.h"
#include "support.h"
#include "support/descriptors.h"
#include "support/threads.h"

namespace {

using namespace Logging;
using LoggingTest::Capture;
using LoggingTest::Eventually;

int CountEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// A control client: connects to the endpoint of this process, sends bytes, reads the reply.
class Client {
public:
    Client() {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = MakePipeName(ProcessId());
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    void Send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the worker sends until it closes the connection.
    std::string ReadAll() {
        std::string out;
        char buffer[4096];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return out + "<no end>";
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0) return out;
            out.append(buffer, static_cast<size_t>(got));
        }
    }
    static std::string Command(const std::string& line) {
        Client client;
        if (!client.Connected()) return "<not connected>";
        client.Send(EncodeRequestFrame(line));
        return client.ReadAll();
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

std::string Reply(const std::string& text) {
    const std::vector<uint8_t> frame = EncodeReplyFrame(text);
    return std::string(frame.begin(), frame.end());
}

// The most an endpoint's path takes below its base folder.
const size_t kEndpointRoom = ControlPathRoom();

// Threads that send the listener records of another process (channel "busy", level 3, text
// "remote"), each with `pause` between two (zero: without a pause), until the object goes.
class RemoteSenders {
public:
    RemoteSenders(int threads, std::chrono::microseconds pause) {
        MakeAddress("127.0.0.1", StandardServices::Instance().ListenerPort(), m_to);
        RecordPacket packet;
        packet.level = 3;
        packet.channel = "busy";
        packet.message = "remote";
        m_bytes = EncodeRecordPacket(packet);
        for (int t = 0; t < threads; ++t) {
            m_threads.emplace_back([this, pause] {
                UDPSocket socket;
                socket.Bind(24100, 24300);
                while (!m_stop.load()) {
                    if (socket.SendTo(m_to, m_bytes.data(), m_bytes.size())) ++m_sent;
                    if (pause.count() != 0) std::this_thread::sleep_for(pause);
                }
            });
        }
    }
    ~RemoteSenders() {
        m_stop = true;
        for (std::thread& thread : m_threads) thread.join();
    }
    RemoteSenders(const RemoteSenders&) = delete;
    RemoteSenders& operator=(const RemoteSenders&) = delete;
    // The records sent so far.
    int Sent() const { return m_sent.load(); }

private:
    sockaddr_in m_to{};
    std::vector<uint8_t> m_bytes;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::vector<std::thread> m_threads;
};

// Whether a record of RemoteSenders reached the sink the channel "busy" writes to.
bool RemoteRecordArrived(Capture& sink) {
    for (const std::string& e : sink.Entries()) {
        if (e == "sink|3|remote") return true;
    }
    return false;
}

class Worker : public LoggingTest::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // The endpoint's folder is this test's own: other processes of this user make and remove
        // theirs in the shared one at any moment, so nothing could be said of that one's state.
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        m_savedRuntime = runtime != nullptr ? std::optional<std::string>(runtime) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", m_runtime.Path().c_str(), 1);
        // The endpoint is named after the real process id: test processes run side by side.
        m_environment = LoggingTest::kFixedEnvironment;
        m_environment.pid = nullptr;
        SetTestEnvironment(&m_environment);
        Manager().SetServices(&StandardServices::Instance());
    }
    void TearDown() override {
        if (m_cookie != 0) Manager().Shutdown(m_cookie);
        unsetenv("LOGGING_INIT_CMD");
        unsetenv("LOGGING_POST_INIT_CMD");
        if (m_savedRuntime) {
            ::setenv("XDG_RUNTIME_DIR", m_savedRuntime->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        Fixture::TearDown();
    }
    void Start(bool pipe = true, bool listener = true, int32_t mode = 0) {
        const _log_init_config record{"", "/nonexistent", nullptr, pipe, listener, 0, 0, mode};
        m_cookie = Manager().Initialize(&record, nullptr);
        ASSERT_NE(m_cookie, 0);
    }
    StandardServices& Services() { return StandardServices::Instance(); }
    int32_t m_cookie = 0;
    TestEnvironment m_environment;
    // Short enough for the endpoint's path below it, or the library would go elsewhere.
    LoggingTest::TempDir m_runtime{"kestrin-runtime-", kEndpointRoom};
    std::optional<std::string> m_savedRuntime;
};

TEST_F(Worker, ControlEndpointServesOneCommandPerConnection) {
    Start();
    const std::string path = Services().ControlPath();
    ASSERT_EQ(path, MakePipeName(ProcessId()));
    ASSERT_EQ(path.rfind(m_runtime.Path() + "/", 0), 0u) << path;
    EXPECT_EQ(Client::Command("tune w null"), Reply("ok"));
    EXPECT_EQ(Client::Command("LIST").substr(12, 20), "name=w,type=null,ena");
    EXPECT_EQ(Client::Command("nonsense"), Reply("Error: unsupported command"));

    {
        // "Nop--Nop" ends the conversation without a reply; bytes after a frame are not read.
        Client client;
        ASSERT_TRUE(client.Connected());
        client.Send({'N', 'o', 'p', '-', '-', 'N', 'o', 'p'});
        EXPECT_EQ(client.ReadAll(), "");
    }
    {
        // Unknown 8-byte blocks are skipped until a frame starts.
        Client client;
        std::vector<uint8_t> bytes = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
        const std::vector<uint8_t> frame = EncodeRequestFrame("default");
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        client.Send(bytes);
        EXPECT_EQ(client.ReadAll(), Reply("name=debugger"));
    }
    {
        // A request at the bound is refused silently; one below it is served.
        Client client;
        std::vector<uint8_t> frame = EncodeRequestFrame(std::string(256, 'a'));
        client.Send(frame);
        EXPECT_EQ(client.ReadAll(), "");
        EXPECT_EQ(Client::Command("level w" + std::string(255 - 7, ' ')), Reply("INFORMATION"));
    }
    {
        // The text ends at its first NUL, never beyond its length.
        Client client;
        client.Send(EncodeRequestFrame(std::string("default\0ignored", 15)));
        EXPECT_EQ(client.ReadAll(), Reply("name=debugger"));
    }
    // A client that stops half-way is dropped and the next one is served.
    {
        Client client;
        client.Send({'L', 'o', 'g', '-', 'm', 'c', 's', 'g', 4, 0});
        EXPECT_EQ(client.ReadAll(), "");
    }
    EXPECT_EQ(Client::Command("default"), Reply("name=debugger"));

    ASSERT_EQ(Manager().Shutdown(m_cookie), true);
    m_cookie = 0;
    EXPECT_NE(::access(path.c_str(), F_OK), 0); // the endpoint is gone with the worker
    // So is its folder, as no other process has an endpoint in it.
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_NE(::access(folder.c_str(), F_OK), 0) << CountEntries(folder.c_str()) << " entries left";
}

TEST_F(Worker, PeersOfOtherUsersAreRefused) {
    EXPECT_TRUE(IsPeerAllowed(1000, 1000));
    EXPECT_TRUE(IsPeerAllowed(0, 1000));
    EXPECT_FALSE(IsPeerAllowed(1001, 1000));
    EXPECT_FALSE(IsPeerAllowed(1000, 0));
    if (::geteuid() != 0) GTEST_SKIP() << "another user's client needs root to start";
    Start();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        // Connecting may already fail (the folder is private); a connection gets no reply.
        const std::string reply = Client::Command("tune intruder null");
        _exit(reply == Reply("ok") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::unique_ptr<ChannelConfig> config;
    EXPECT_NE(Manager().CloneChannelConfig("intruder", config), 0u);
    EXPECT_EQ(Client::Command("default"), Reply("name=debugger"));
}

TEST_F(Worker, ListenerDeliversRecordsFromTheFamilysPortsOnly) {
    Capture rx("rx");
    ASSERT_EQ(rx.TuneAs("rx", DEBUG_TRACE, 0), 0u);
    Start(false, true);
    const uint16_t listener = Services().ListenerPort();
    ASSERT_NE(listener, 0);
    // (No check of the two ports' order: other processes take and free ports of the range at the
    // same time, so a later bind can find a lower free port.)
    sockaddr_in to{};
    MakeAddress("127.0.0.1", listener, to);

    // A socket outside the range (an ephemeral port) first, then one inside it.
    UDPSocket foreign;
    ASSERT_NE(foreign.Bind(40000, 60000), 0);
    UDPSocket family;
    ASSERT_NE(family.Bind(24100, 24300), 0);
    RecordPacket packet;
    packet.level = 2;
    packet.time = "2022-12-23 15:22:09:123 ";
    packet.channel = "rx";
    packet.message = "from a stranger";
    const std::vector<uint8_t> stranger = EncodeRecordPacket(packet);
    packet.message = "from the family";
    const std::vector<uint8_t> member = EncodeRecordPacket(packet);
    ASSERT_TRUE(foreign.SendTo(to, stranger.data(), stranger.size()));
    ASSERT_TRUE(family.SendTo(to, member.data(), member.size()));
    ASSERT_TRUE(Eventually([&] { return !rx.Entries().empty(); }));
    EXPECT_EQ(rx.Entries(), std::vector<std::string>({"rx|2|from the family"}));

    // Neither "exit" from another socket stops the worker.
    ASSERT_TRUE(family.SendTo(to, "exit", 5));
    sockaddr_in internal{};
    MakeAddress("127.0.0.1", Services().InternalPort(), internal);
    ASSERT_TRUE(family.SendTo(internal, "exit", 5));
    ASSERT_TRUE(family.SendTo(to, member.data(), member.size()));
    EXPECT_TRUE(Eventually([&] { return rx.Entries().size() == 2; }));
}

TEST_F(Worker, ListenerDropsDatagramsFromSocketsOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's socket needs root to make";
    Capture rx("rx");
    ASSERT_EQ(rx.TuneAs("rx", DEBUG_TRACE, 0), 0u);
    Start(false, true);
    sockaddr_in to{};
    MakeAddress("127.0.0.1", Services().ListenerPort(), to);
    RecordPacket packet;
    packet.level = 2;
    packet.time = "2022-12-23 15:22:09:123 ";
    packet.message = "forged";
    const std::vector<uint8_t> toDefault = EncodeRecordPacket(packet);
    packet.channel = "rx";
    const std::vector<uint8_t> toRx = EncodeRecordPacket(packet);
    packet.channel = "intruder#sub";
    const std::vector<uint8_t> toNew = EncodeRecordPacket(packet);
    const std::vector<uint8_t> request = EncodeListRequest();

    // A child sends the datagrams from a socket in the range, as `uid`, tells the parent through
    // a socket pair, and answers through its exit code how many list packets came back once the
    // parent saw its own marker record.
    auto sendAs = [&](uid_t uid) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pair[0]);
            if (uid != 0 && (::setgid(65534) != 0 || ::setuid(uid) != 0)) _exit(100);
            UDPSocket socket;
            if (socket.Bind(24100, 24300) == 0) _exit(101);
            for (const auto* bytes : {&toDefault, &toRx, &toNew, &request}) {
                if (!socket.SendTo(to, bytes->data(), bytes->size())) _exit(102);
            }
            char byte = 's';
            if (::write(pair[1], &byte, 1) != 1 || ::read(pair[1], &byte, 1) != 1) _exit(103);
            uint8_t reply[65536];
            sockaddr_in from{};
            int replies = 0;
            while (socket.GetReceived(reply, sizeof reply, from) != 0) ++replies;
            _exit(replies);
        }
        ::close(pair[1]);
        char byte = 0;
        EXPECT_EQ(::read(pair[0], &byte, 1), 1);
        // The listener serves datagrams in order: once a marker sent after the child's datagrams
        // arrived, the child's were judged (and a list reply sent, were it sent at all).
        UDPSocket own;
        EXPECT_NE(own.Bind(24100, 24300), 0);
        packet.channel = "rx";
        packet.message = "marker";
        const std::vector<uint8_t> marker = EncodeRecordPacket(packet);
        const size_t before = rx.Entries().size();
        EXPECT_TRUE(own.SendTo(to, marker.data(), marker.size()));
        EXPECT_TRUE(Eventually([&] {
            const std::vector<std::string> entries = rx.Entries();
            return std::find(entries.begin() + static_cast<ptrdiff_t>(before), entries.end(),
                             "rx|2|marker") != entries.end();
        }));
        EXPECT_EQ(::write(pair[0], "x", 1), 1);
        ::close(pair[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    const auto counted = [&](const char* name) {
        const auto statistics = Manager().GetStatistics();
        const auto it = statistics.find(name);
        return it == statistics.end() ? 0 : it->second;
    };
    const int32_t rxBefore = counted("rx");
    EXPECT_EQ(sendAs(65534), 0);
    EXPECT_EQ(rx.Entries(), std::vector<std::string>({"rx|2|marker"}));
    EXPECT_EQ(counted("rx"), rxBefore + 1); // the marker alone

    // The same datagrams from a socket of the same user arrive, and the list is answered.
    EXPECT_GE(sendAs(0), 1);
    const std::vector<std::string> entries = rx.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), std::string("rx|2|forged")), 1);
    EXPECT_EQ(counted("rx"), rxBefore + 3);
}

TEST_F(Worker, RedirectedSelfTraceArrivesThroughTheWorker) {
    Capture trace("trace");
    ASSERT_EQ(trace.TuneAs(kTraceChannel, DEBUG_TRACE, 0), 0u);
    Start(false, true);
    ReportError("disk %s", "gone");
    ASSERT_TRUE(Eventually([&] {
        for (const std::string& e : trace.Entries()) {
            if (e == "trace|5|disk gone") return true;
        }
        return false;
    }));
    SelfTraceRedirected("note %d", 7);
    EXPECT_TRUE(Eventually([&] {
        for (const std::string& e : trace.Entries()) {
            if (e == "trace|2|note 7") return true;
        }
        return false;
    }));
}

TEST_F(Worker, InitCommandsApplyBeforeTheFirstRecord) {
    LoggingTest::TempDir dir;
    const std::string file = dir.File("early.log");
    setenv("LOGGING_INIT_CMD", ("tune early file file=" + file + ";level early debug").c_str(), 1);
    setenv("LOGGING_POST_INIT_CMD", "flags early timestamp", 1);
    Start(true, true, 2);
    // The post commands wait for the first program record.
    std::unique_ptr<ChannelConfig> config;
    ASSERT_EQ(Manager().CloneChannelConfig("early", config), 0u);
    EXPECT_EQ(config->level, DEBUG_TRACE);
    EXPECT_EQ(config->flags, static_cast<uint32_t>(LOG_DEFAULT_FLAGS));
    log_write_raw("early", DEBUG_TRACE, "first", 5);
    ASSERT_EQ(Manager().CloneChannelConfig("early", config), 0u);
    EXPECT_EQ(config->flags, static_cast<uint32_t>(OF_TIMESTAMP));
    Manager().FlushAll();
    EXPECT_EQ(LoggingTest::ReadFile(file), "2022-12-23 15:22:09:123 first\n");
}

TEST_F(Worker, RepeatedStartAndShutdownLeaksNothing) {
    Start();
    ASSERT_EQ(Manager().Shutdown(m_cookie), true);
    m_cookie = 0;
    Manager().ResetForTesting();
    // What the starts from here on leave is found by what it is, not counted (another thread of
    // the process may start, end, open and close meanwhile): the threads they start carry this
    // thread's name, and the sockets and events each start opens are closed by its shutdown.
    constexpr char kStarter[] = "worker_starts";
    const TestSupport::ThreadNamed named(kStarter);
    const auto workersKind = [](int, const std::string& object) {
        return object.rfind("socket:", 0) == 0 || object.rfind("anon_inode:", 0) == 0;
    };
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const TestSupport::DescriptorsOpened opened(workersKind);
        Start(i % 2 == 0, true);
        ASSERT_NE(Services().InternalPort(), 0);
        const std::vector<std::string> workers = opened.StillOpen();
        EXPECT_FALSE(workers.empty()) << "the worker's descriptors are seen";
        if (i == 0) {
            EXPECT_FALSE(TestSupport::RunningThreadsNamed(kStarter).empty()) << "its threads are seen";
        }
        if (i % 3 == 0) {
            EXPECT_EQ(Client::Command("default"), i % 2 == 0 ? Reply("name=debugger") : "<not connected>");
        }
        ASSERT_TRUE(Manager().Shutdown(m_cookie));
        m_cookie = 0;
        EXPECT_EQ(Services().InternalPort(), 0);
        Manager().ResetForTesting();
        EXPECT_EQ(TestSupport::StillOpen(workers), std::vector<std::string>{});
    }
    EXPECT_EQ(TestSupport::RunningThreadsNamed(kStarter), std::vector<pid_t>{});
}

TEST_F(Worker, ShutdownEndsTheWorkerEvenWithoutItsExitDatagram) {
    Start();
    ASSERT_NE(Services().InternalPort(), 0);
    // The "exit" datagram is never sent: the join alone must end the worker.
    Services().JoinWorker(Manager());
    EXPECT_EQ(Services().InternalPort(), 0);
    EXPECT_EQ(Client::Command("default"), "<not connected>");
    EXPECT_TRUE(Manager().Shutdown(m_cookie)); // the manager's own shutdown finds nothing left to stop
    m_cookie = 0;
}

TEST_F(Worker, ManyThreadsLogWhileTheControlChannelRetunesAndRecordsArrive) {
    Capture sink("sink");
    ASSERT_EQ(sink.TuneAs("busy", DEBUG_TRACE, 0), 0u);
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&] {
            // Bursts with a pause between them, so that a re-tune's exclusive lock gets its turn.
            while (!stop.load()) {
                for (int i = 0; i < 50; ++i) log_write_raw("busy", INFORMATION, "line", 4);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    {
        const RemoteSenders senders(1, std::chrono::microseconds(200));
        const char* levels[] = {"warn", "debug", "error", "info"};
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(Client::Command(std::string("level busy ") + levels[i % 4]), Reply("ok"));
        }
        // The worker delivered records of the other side while all this went on.
        EXPECT_TRUE(Eventually([&] { return RemoteRecordArrived(sink); }));
    }
    stop = true;
    for (std::thread& t : loggers) t.join();
}

// Records of other processes that keep coming without a pause (busy processes, or anyone's
// flood) keep neither the control endpoint nor the records waiting: each is served in turn.
TEST_F(Worker, ControlEndpointAnswersWhileDatagramsArriveWithoutPause) {
    Capture sink("sink");
    ASSERT_EQ(sink.TuneAs("busy", DEBUG_TRACE, 0), 0u);
    Start();
    const RemoteSenders senders(2, std::chrono::microseconds(0));
    // The listener's queue is full before the first command comes.
    ASSERT_TRUE(Eventually([&] { return senders.Sent() > 1000; }));
    const char* levels[] = {"warn", "debug", "error", "info"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Client::Command(std::string("level busy ") + levels[i]), Reply("ok"));
    }
    EXPECT_EQ(Client::Command("level busy"), Reply("INFORMATION"));
    EXPECT_TRUE(Eventually([&] { return RemoteRecordArrived(sink); }));
}

// A re-tune of a channel that eight threads log to without a pause takes effect: the threads'
// records never keep the change of their channel waiting.
TEST_F(Worker, RetuneTakesEffectWhileEightThreadsLogWithoutPause) {
    Capture sink("sink");
    ASSERT_EQ(sink.TuneAs("busy", DEBUG_TRACE, 0), 0u);
    Start();
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; ++t) {
        loggers.emplace_back([&] {
            ++running;
            while (!stop.load()) log_write_raw("busy", ERROR_TRACE, "line", 4);
        });
    }
    ASSERT_TRUE(Eventually([&] { return running.load() == 8; }));
    const char* levels[][2] = {
        {"warn", "WARNING"}, {"debug", "DEBUG_TRACE"}, {"error", "ERROR_TRACE"}, {"info", "INFORMATION"}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Client::Command(std::string("level busy ") + levels[i % 4][0]), Reply("ok"));
        EXPECT_EQ(Client::Command("level busy"), Reply(levels[i % 4][1]));
    }
    stop = true;
    for (std::thread& t : loggers) t.join();
}

} // namespace
