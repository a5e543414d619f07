// The cancel descriptor of a coroutine context: a storage request made in the context ends at once
// when the descriptor becomes readable while it waits, sends nothing when it is readable already,
// and a context entered anew watches nothing until it is given a descriptor again.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "private/qelt_private.h"
#include "storage_abi/vaultix_client.h"
#include "support/threads.h"

namespace {

// A loopback TCP socket bound to a port of its own; listening or not.
struct LoopbackSocket {
    explicit LoopbackSocket(bool listening) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && listen(fd, 4) != 0) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback socket";
            return;
        }
        port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() {
        if (fd >= 0) close(fd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    // Whether a connection waits to be accepted.
    bool Pending() const {
        pollfd wanted{fd, POLLIN, 0};
        return poll(&wanted, 1, 0) == 1;
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }
    int fd = -1;
    int port = 0;
};

class StorageCancel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qelt_process_init(&process), 0);
        ASSERT_EQ(qelt_process_start(&process, "default"), 0);
        cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(cancel, 0);
        qelt_move_to_coroutine(&process);
        client = vaultix_client_alloc();
        qelt_move_from_coroutine();
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override {
        if (client != nullptr) vaultix_client_put(client);
        if (cancel >= 0) close(cancel);
        qelt_process_terminate(&process);
        qelt_process_wait(&process);
        qelt_process_fini(&process);
    }
    void Cancel() const {
        const uint64_t one = 1;
        ASSERT_EQ(write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    // A space query made in a context watching `fd`, with a time-out far longer than any wait of
    // these tests: the cancel, not the time-out, ends it.
    int32_t SpaceQuery(int fd) {
        qelt_move_to_coroutine(&process);
        qelt_co_ctx_set_cancel_fd(fd);
        qelt_co_ctx_set_timeout_(120000, "test");
        vaultix_space_usage usage{};
        const int32_t rc = vaultix_get_space_usage(client, &usage);
        qelt_move_from_coroutine();
        return rc;
    }

    qelt_process process{};
    vaultix_client* client = nullptr;
    int cancel = -1;
};

// The server takes the connection and the client's hello and never answers: the request waits
// in the handshake until the descriptor becomes readable, then ends canceled and closes its
// connection.
TEST_F(StorageCancel, AHeldConnectionEndsWhenTheDescriptorBecomesReadable) {
    LoopbackSocket server(true);
    ASSERT_EQ(vaultix_client_set_host(client, server.HostPort().c_str()), 0);
    int32_t rc = 0;
    std::thread request([&] { rc = SpaceQuery(cancel); });
    const int held = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(held, 0);
    char hello[512];
    const ssize_t got = recv(held, hello, sizeof hello, 0); // the request waits for our answer now
    EXPECT_GT(got, 0);
    Cancel();
    request.join();
    EXPECT_EQ(rc, -QELT_ECANCELED);
    // The connection was closed: whatever else of the hello came, then its end.
    ssize_t more;
    while ((more = recv(held, hello, sizeof hello, 0)) > 0) {
    }
    EXPECT_EQ(more, 0);
    close(held);
    vaultix_client_stats stats{};
    ASSERT_EQ(vaultix_client_get_stats(client, &stats, sizeof stats), 0);
    EXPECT_EQ(stats.failed_requests, 1u);
    EXPECT_EQ(stats.timeouts, 0u);
    EXPECT_EQ(stats.retries, 0u);
}

// Whether the runtime's loop, the thread that runs the storage calls, waits (poll or ppoll, not a
// look with a time-out of zero) on a set that watches `fd` for reading. The runtime names that
// thread; the fixture's process runs the only one.
bool TheLoopWaitsOn(int fd) {
    for (const pid_t loop : TestSupport::RunningThreadsNamed("qelt-loop")) {
        const std::optional<TestSupport::PolledWait> seen = TestSupport::PolledDescriptors(loop);
        if (seen && seen->Waits &&
            std::any_of(seen->Descriptors.begin(), seen->Descriptors.end(),
                        [fd](const pollfd& entry) { return entry.fd == fd && (entry.events & POLLIN) != 0; }))
            return true;
    }
    return false;
}

// The request's own wait watches the descriptor beside its connection: the cancel wakes that wait
// itself, at once, not a later look between waits of libcurl's time (a second or more).
TEST_F(StorageCancel, TheRequestsWaitEndsOnTheDescriptor) {
    LoopbackSocket server(true);
    ASSERT_EQ(vaultix_client_set_host(client, server.HostPort().c_str()), 0);
    int32_t rc = 0;
    std::thread request([&] { rc = SpaceQuery(cancel); });
    const int held = accept(server.fd, nullptr, nullptr);
    EXPECT_GE(held, 0);
    // A bound only a fault reaches.
    bool waits = false;
    for (int tries = 0; tries < 2000 && !waits; ++tries) {
        waits = TheLoopWaitsOn(cancel);
        if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waits) << "no wait of the request watches the cancel descriptor";
    Cancel();
    request.join();
    if (held >= 0) close(held);
    EXPECT_EQ(rc, -QELT_ECANCELED);
}

// A request made while the descriptor is readable sends nothing: no connection reaches the
// server.
TEST_F(StorageCancel, ARequestMadeAfterTheCancelSendsNothing) {
    LoopbackSocket server(true);
    ASSERT_EQ(vaultix_client_set_host(client, server.HostPort().c_str()), 0);
    Cancel();
    EXPECT_EQ(SpaceQuery(cancel), -QELT_ECANCELED);
    EXPECT_FALSE(server.Pending());
}

// The descriptor belongs to the context: entered anew, it watches nothing until it is given one,
// and a request then fails as the network says (a port that refuses), not as canceled; -1 is
// none as well.
TEST_F(StorageCancel, AContextEnteredAnewWatchesNothing) {
    LoopbackSocket refusing(false);
    ASSERT_EQ(vaultix_client_set_host(client, refusing.HostPort().c_str()), 0);
    Cancel();
    qelt_move_to_coroutine(&process);
    qelt_co_ctx_set_cancel_fd(cancel);
    EXPECT_EQ(qelt_co_ctx_cancel_fd_(), cancel);
    qelt_move_from_coroutine();
    EXPECT_EQ(qelt_co_ctx_cancel_fd_(), -1);
    qelt_move_to_coroutine(&process);
    EXPECT_EQ(qelt_co_ctx_cancel_fd_(), -1);
    vaultix_space_usage usage{};
    EXPECT_EQ(vaultix_get_space_usage(client, &usage), -QELT_ECONNECT);
    qelt_move_from_coroutine();
    EXPECT_EQ(SpaceQuery(-1), -QELT_ECONNECT);
}

} // namespace
