#include "net/connect_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>

#include "platform/socket.h"

namespace Network {
namespace {

// Sockets of the connect loops open now, all calls together.
std::atomic<int64_t> g_open{0};

// Of the descriptors the process may still open, the part the loops leave to everything else (the
// name lookups, the logs, libcurl): a quarter, and this many at least.
constexpr int64_t kLeftToOthers = 16;

// How many sockets the loops may hold at once, counted when a call starts: the descriptors the
// process may open beside those the loops hold, less the part left to others.
int64_t Budget() {
    const int64_t left = Platform::DescriptorsLeft();
    if (left < 0) return Platform::kMaxWaitFds; // unknown: as many as one plain wait watches
    const int64_t room = left + g_open.load();
    return room - std::max(kLeftToOthers, room / 4);
}

// A socket slot of the budget. A call with no connect under way takes one whatever the budget
// says, so that every call goes on: a turn of its own, never more than one.
bool TakeSlot(int64_t budget, bool ownTurn) {
    if (g_open.fetch_add(1) < budget || ownTurn) return true;
    g_open.fetch_sub(1);
    return false;
}

void GiveSlot() { g_open.fetch_sub(1); }

// A connect under way.
struct Pending {
    Platform::SocketHandle Handle;
    std::size_t Index;
    Platform::Deadline Deadline;
};

} // namespace

std::vector<int> ConnectEach(const SocketAddressList& list, uint32_t timeoutMs,
                             const Platform::WaitBounds& bounds) {
    std::vector<int> results(list.size(), ECANCELED);
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    const int64_t budget = Budget();
    const auto close = [&](const Pending& connect, int result) {
        Platform::CloseSocket(connect.Handle);
        GiveSlot();
        results[connect.Index] = result;
    };
    std::size_t next = 0;
    while (!bounds.Stopped()) {
        // Start every address the budget has room for.
        while (next < list.size()) {
            if (bounds.GetDeadline().Passed()) {
                for (; next < list.size(); ++next) results[next] = ETIMEDOUT;
                break;
            }
            const SocketAddress& address = list[next];
            if (address.IsEmpty()) {
                results[next++] = EINVAL;
                continue;
            }
            if (!TakeSlot(budget, pending.empty())) break;
            const Platform::SocketHandle s = CreateTcpSocketHandle(address.Family(), SOCK_STREAM, 0);
            if (s == Platform::kInvalidSocket) {
                const int failure = errno;
                GiveSlot();
                // Out of descriptors with connects under way: this address waits for one of them.
                if ((failure == EMFILE || failure == ENFILE) && !pending.empty()) break;
                results[next++] = failure != 0 ? failure : EMFILE;
                continue;
            }
            const int started = Platform::StartConnect(s, address.Data(), address.Length());
            const Pending connect{s, next++,
                                  bounds.Within(Platform::Deadline::After(timeoutMs)).GetDeadline()};
            if (started == EINPROGRESS)
                pending.push_back(connect);
            else
                close(connect, started);
        }
        if (pending.empty()) {
            if (next >= list.size()) break;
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
        std::vector<Pending> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const Pending& connect = pending[i];
            if (failure != 0)
                close(connect, failure);
            else if (waited == Platform::WaitResult::Ready && fds[i].revents != 0)
                close(connect, Platform::FinishConnect(connect.Handle));
            else if (connect.Deadline.Passed())
                close(connect, ETIMEDOUT);
            else
                still.push_back(connect);
        }
        pending.swap(still);
    }
    // The stop: what is under way ends unanswered.
    for (const Pending& connect : pending) close(connect, ECANCELED);
    return results;
}

} // namespace Network
