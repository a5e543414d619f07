#include "net/connect_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "platform/socket.h"

namespace Network {
namespace {

// Sockets of the connect loops open now, all calls together.
std::atomic<int64_t> g_open{0};

// Of the descriptors the process may still open, the part the loops leave to everything else (the
// name lookups, the logs, libcurl): a quarter, and this many at least.
constexpr int64_t kLeftToOthers = 16;

// How long an address that got no socket for want of descriptors, with none of its call's open,
// waits before it tries again (the descriptors it waits for are given back by others, who tell
// nobody).
constexpr int64_t kDescriptorRetryMs = 20;

// How many sockets the loops may hold at once, counted when a call starts.
int64_t Budget() {
    return Details::SocketBudget(Platform::DescriptorsLeft(), g_open.load(), Platform::DescriptorLimit());
}

// A socket slot of the budget. A call with no connect under way takes one whatever the budget
// says, so that every call goes on: a turn of its own, never more than one.
bool TakeSlot(int64_t budget, bool ownTurn) {
    if (g_open.fetch_add(1) < budget || ownTurn) return true;
    g_open.fetch_sub(1);
    return false;
}

void GiveSlot() { g_open.fetch_sub(1); }

// Whether the system sent the connection request of a socket that connected more than once.
bool SentAgain(Platform::SocketHandle s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_total_retrans > 0;
}

// Makes the close of a connected socket a reset (no data was sent on it): the connection ends at
// once, for the peer and for each firewall that counts it, and leaves no TIME_WAIT here.
void ResetOnClose(Platform::SocketHandle s) {
    const linger abort{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// A connect under way.
struct Pending {
    Platform::SocketHandle Handle;
    std::size_t Index;
    Platform::Deadline Deadline;
};

} // namespace

namespace Details {

int64_t SocketBudget(int64_t left, int64_t held, int64_t limit) {
    if (left >= 0) {
        const int64_t room = left + held;
        return room - std::max(kLeftToOthers, room / 4);
    }
    // How many the rest of the process holds is not known: it may hold up to half of the limit
    // (a process that holds more is rare), and the part left to others stays free beside it.
    if (limit >= 0) return limit / 2 - kLeftToOthers;
    return kLeftToOthers; // not even the limit is known: a few at a time
}

} // namespace Details

std::vector<int> ConnectEach(const SocketAddressList& list, uint32_t timeoutMs,
                             const Platform::WaitBounds& bounds, const ConnectFailureNote& onFailure,
                             std::vector<bool>* late) {
    std::vector<int> results(list.size(), ECANCELED);
    if (late != nullptr) late->assign(list.size(), false);
    // The connects under way; whatever ends the call (the stop, or a throw), their sockets are
    // closed and their slots given back.
    struct Underway {
        std::vector<Pending> List;
        ~Underway() {
            for (const Pending& connect : List) {
                if (connect.Handle == Platform::kInvalidSocket) continue;
                Platform::CloseSocket(connect.Handle);
                GiveSlot();
            }
        }
    } underway;
    std::vector<Pending>& pending = underway.List;
    pending.reserve(list.size()); // a socket made always finds its place
    std::vector<pollfd> fds;
    const int64_t budget = Budget();
    const auto end = [&](std::size_t index, int result) {
        results[index] = result;
        if (result != 0 && onFailure) onFailure(index, result);
    };
    // Told first, then closed: a note that throws leaves the socket to Underway.
    const auto close = [&](Pending& connect, int result) {
        if (result == 0) {
            if (late != nullptr) (*late)[connect.Index] = SentAgain(connect.Handle);
            ResetOnClose(connect.Handle);
        }
        end(connect.Index, result);
        Platform::CloseSocket(connect.Handle);
        connect.Handle = Platform::kInvalidSocket;
        GiveSlot();
    };
    // While the addresses wait for descriptors others give back: until when they may.
    std::optional<Platform::Deadline> waitingUntil;
    std::size_t next = 0;
    while (!bounds.Stopped()) {
        // Start every address the budget has room for.
        bool outOfDescriptors = false;
        while (next < list.size()) {
            if (bounds.GetDeadline().Passed()) {
                for (; next < list.size(); ++next) end(next, ETIMEDOUT);
                break;
            }
            const SocketAddress& address = list[next];
            if (address.IsEmpty()) {
                end(next++, EINVAL);
                continue;
            }
            if (!TakeSlot(budget, pending.empty())) break;
            const Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
            if (s == Platform::kInvalidSocket) {
                const int failure = errno;
                GiveSlot();
                if (failure == EMFILE || failure == ENFILE) {
                    // Out of descriptors with connects under way: this address waits for one of them.
                    if (!pending.empty()) break;
                    // With none of this call's: for those the rest of the process gives back,
                    // within the address's own time. The addresses after it wait in the same
                    // time: once it has passed with none given back, each fails at once until a
                    // socket is made again.
                    if (!waitingUntil)
                        waitingUntil = bounds.Within(Platform::Deadline::After(timeoutMs)).GetDeadline();
                    if (!waitingUntil->Passed()) {
                        outOfDescriptors = true;
                        break;
                    }
                }
                end(next++, failure != 0 ? failure : EMFILE);
                continue;
            }
            waitingUntil.reset();
            pending.push_back({s, next++, bounds.Within(Platform::Deadline::After(timeoutMs)).GetDeadline()});
            const int started = Platform::StartConnect(s, address.Data(), address.Length());
            if (started != EINPROGRESS) {
                close(pending.back(), started);
                pending.pop_back();
            }
        }
        if (pending.empty()) {
            if (next >= list.size()) break;
            if (outOfDescriptors) {
                const Platform::Deadline retry = Platform::Deadline::After(kDescriptorRetryMs);
                if (Platform::Wait({}, Platform::WaitBounds(bounds.Stop(), retry.Earliest(*waitingUntil))) ==
                    Platform::WaitResult::Stopped)
                    break;
            }
            continue;
        }
        // Wait until a connect ends or the earliest time-out passes.
        Platform::Deadline earliest = pending.front().Deadline;
        fds.clear();
        for (const Pending& connect : pending) {
            earliest = earliest.Earliest(connect.Deadline);
            fds.push_back({connect.Handle, POLLOUT, 0});
        }
        fds.push_back({});
        const Platform::WaitResult waited =
            Platform::WaitWithStopSlot(fds, Platform::WaitBounds(bounds.Stop(), earliest));
        if (waited == Platform::WaitResult::Stopped) break;
        const int failure = waited == Platform::WaitResult::Failed ? errno : 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            Pending& connect = pending[i];
            if (failure != 0)
                close(connect, failure);
            else if (waited == Platform::WaitResult::Ready && fds[i].revents != 0)
                close(connect, Platform::FinishConnect(connect.Handle));
            else if (connect.Deadline.Passed())
                close(connect, ETIMEDOUT);
        }
        std::erase_if(pending,
                      [](const Pending& connect) { return connect.Handle == Platform::kInvalidSocket; });
    }
    // The stop: what is under way ends unanswered (Underway closes it).
    return results;
}

} // namespace Network
