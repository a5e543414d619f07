#include "net/staggered_connect.h"

#include <cerrno>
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
Platform::SocketHandle StartAttempt(const SocketAddress& address, bool& done) {
    done = false;
    if (address.IsEmpty()) return Platform::kInvalidSocket;
    const Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
    if (s == Platform::kInvalidSocket) return s;
    const int started = Platform::StartConnect(s, address.Data(), address.Length());
    if (started == 0) done = true;
    if (started == 0 || started == EINPROGRESS) return s;
    Platform::CloseSocket(s);
    return Platform::kInvalidSocket;
}

} // namespace

Platform::SocketHandle ConnectStaggered(const SocketAddressList& list, const Platform::WaitBounds& bounds,
                                        std::size_t* winnerIndex) {
    std::vector<PendingConnect> pending;
    std::vector<pollfd> fds;
    Platform::SocketHandle winner = Platform::kInvalidSocket;
    std::size_t won = 0;
    std::size_t next = 0;
    Platform::Deadline nextStart = Platform::Deadline::After(0);
    while (!bounds.Stopped() && !bounds.GetDeadline().Passed()) {
        // Start the next address when its turn has come, or at once when nothing is under way
        // (the attempts before it all failed).
        while (winner == Platform::kInvalidSocket && next < list.size() &&
               pending.size() < Platform::kMaxWaitFds && (pending.empty() || nextStart.Passed())) {
            bool done = false;
            const std::size_t index = next++;
            const Platform::SocketHandle s = StartAttempt(list[index], done);
            if (s == Platform::kInvalidSocket) continue;
            if (done) {
                winner = s;
                won = index;
                break;
            }
            pending.push_back({s, index});
            nextStart = Platform::Deadline::After(kStaggerDelayMs);
        }
        if (winner != Platform::kInvalidSocket || pending.empty()) break;

        // Wakes for the next address's turn as well, when there is one to start.
        const bool more = next < list.size() && pending.size() < Platform::kMaxWaitFds;
        fds.clear();
        for (const PendingConnect& p : pending) fds.push_back({p.Handle, POLLOUT, 0});
        const Platform::WaitResult result =
            Platform::Wait(fds, bounds.Within(more ? nextStart : Platform::Deadline::Never()));
        if (result == Platform::WaitResult::Stopped || result == Platform::WaitResult::Failed) break;
        if (result == Platform::WaitResult::TimedOut) continue;

        // Attempts that finished: the first that connected wins, those that failed are closed,
        // and a failure lets the next address start at once.
        std::vector<PendingConnect> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Platform::SocketHandle s = pending[i].Handle;
            if (fds[i].revents == 0 || winner != Platform::kInvalidSocket) {
                still.push_back(pending[i]);
                continue;
            }
            if (Platform::FinishConnect(s) == 0) {
                winner = s;
                won = pending[i].Index;
            } else {
                Platform::CloseSocket(s);
                nextStart = Platform::Deadline::After(0);
            }
        }
        pending.swap(still);
        if (winner != Platform::kInvalidSocket) break;
    }
    for (const PendingConnect& p : pending) Platform::CloseSocket(p.Handle);
    if (winner != Platform::kInvalidSocket && Platform::MakeBlocking(winner) != 0) {
        Platform::CloseSocket(winner);
        winner = Platform::kInvalidSocket;
    }
    if (winner != Platform::kInvalidSocket && winnerIndex != nullptr) *winnerIndex = won;
    return winner;
}

} // namespace Network
