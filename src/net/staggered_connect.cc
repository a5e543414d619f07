#include "net/staggered_connect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <vector>

namespace Network {

namespace {

// One connection attempt under way: a non-blocking socket whose connect has not finished.
struct PendingConnect {
    Platform::SocketHandle Handle;
    std::size_t Index; // of its address in the list
};

// Starts connecting `address` without waiting. Answers the socket, connected or under way (with
// `done` set when it connected at once), or invalid when the attempt failed at once.
Platform::SocketHandle StartConnect(const SocketAddress& address, bool& done) {
    done = false;
    if (address.IsEmpty()) return Platform::kInvalidSocket;
    const Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
    if (s == Platform::kInvalidSocket) return s;
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        Platform::CloseSocket(s);
        return Platform::kInvalidSocket;
    }
    if (::connect(s, address.Data(), address.Length()) == 0) {
        done = true;
        return s;
    }
    if (errno == EINPROGRESS || errno == EINTR) return s;
    Platform::CloseSocket(s);
    return Platform::kInvalidSocket;
}

// The socket back in blocking mode, as the stream sockets use it; false when that failed.
bool MakeBlocking(Platform::SocketHandle s) {
    const int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

Platform::SocketHandle ConnectStaggered(const SocketAddressList& list, uint32_t timeoutMs, int stopFd,
                                        std::size_t* winnerIndex) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<PendingConnect> pending;
    Platform::SocketHandle winner = Platform::kInvalidSocket;
    std::size_t won = 0;
    std::size_t next = 0;
    auto nextStart = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Start the next address when its turn has come, or at once when nothing is under way
        // (the attempts before it all failed).
        while (winner == Platform::kInvalidSocket && next < list.size() &&
               (pending.empty() || now >= nextStart)) {
            bool done = false;
            const std::size_t index = next++;
            const Platform::SocketHandle s = StartConnect(list[index], done);
            if (s == Platform::kInvalidSocket) continue;
            if (done) {
                winner = s;
                won = index;
                break;
            }
            pending.push_back({s, index});
            nextStart = now + std::chrono::milliseconds(kStaggerDelayMs);
        }
        if (winner != Platform::kInvalidSocket || pending.empty()) break;

        auto wakeAt = deadline;
        if (next < list.size()) wakeAt = std::min(wakeAt, nextStart);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        std::vector<pollfd> fds;
        fds.reserve(pending.size() + 1);
        for (const PendingConnect& p : pending) fds.push_back({p.Handle, POLLOUT, 0});
        if (stopFd >= 0) fds.push_back({stopFd, POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, waitMs)));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (stopFd >= 0 && fds.back().revents != 0) break;

        // Attempts that finished: the first that connected wins, those that failed are closed,
        // and a failure lets the next address start at once.
        std::vector<PendingConnect> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Platform::SocketHandle s = pending[i].Handle;
            if (fds[i].revents == 0 || winner != Platform::kInvalidSocket) {
                still.push_back(pending[i]);
                continue;
            }
            int soError = 0;
            socklen_t soLength = sizeof soError;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &soLength) == 0 && soError == 0) {
                winner = s;
                won = pending[i].Index;
            } else {
                Platform::CloseSocket(s);
                nextStart = Clock::now();
            }
        }
        pending.swap(still);
        if (winner != Platform::kInvalidSocket) break;
    }
    for (const PendingConnect& p : pending) Platform::CloseSocket(p.Handle);
    if (winner != Platform::kInvalidSocket && !MakeBlocking(winner)) {
        Platform::CloseSocket(winner);
        winner = Platform::kInvalidSocket;
    }
    if (winner != Platform::kInvalidSocket && winnerIndex != nullptr) *winnerIndex = won;
    return winner;
}

} // namespace Network
