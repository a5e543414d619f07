#include "platform/socket.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/descriptor_refusals.h"

namespace Platform {
namespace {

// Waits until the socket is ready for `events`, the interrupt is signalled, the stop is asked for
// or the deadline passes. The socket wins when it is ready beside the interrupt (errors and
// hang-ups surface in the next call).
IoStatus WaitReady(SocketHandle s, short events, const PollableEvent& interrupt, const WaitBounds& bounds,
                   int& error) noexcept {
    pollfd fds[2] = {{s, events, 0}, {interrupt.Descriptor(), POLLIN, 0}};
    switch (Wait(fds, bounds)) {
    case WaitResult::Ready: return fds[0].revents != 0 ? IoStatus::Done : IoStatus::Interrupted;
    case WaitResult::Stopped: return IoStatus::Interrupted;
    case WaitResult::TimedOut: return IoStatus::TimedOut;
    case WaitResult::Failed: break;
    }
    error = errno;
    return IoStatus::Failed;
}

// Advances an iovec array past `done` bytes; answers the index of the first unfinished one.
int Advance(iovec* iov, int count, size_t done) noexcept {
    int i = 0;
    while (i < count && done >= iov[i].iov_len) {
        done -= iov[i].iov_len;
        ++i;
    }
    if (i < count) {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + done;
        iov[i].iov_len -= done;
    }
    return i;
}

constexpr int kMaxBuffers = 3;

} // namespace

uint32_t ErrnoToSocketError(int err) noexcept {
    switch (err) {
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE:
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10000 + static_cast<uint32_t>(err);
    }
}

namespace {
// A limit of open files as a count: unlimited (or past any real table) as 2^40, -1 where the
// limits cannot be read.
int64_t FileLimit(rlim_t rlimit::*which) noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    constexpr int64_t kMost = INT64_C(1) << 40;
    const rlim_t value = limit.*which;
    return value == RLIM_INFINITY || value > static_cast<rlim_t>(kMost) ? kMost : static_cast<int64_t>(value);
}
} // namespace

int64_t DescriptorLimit() noexcept { return FileLimit(&rlimit::rlim_cur); }

int64_t DescriptorHardLimit() noexcept { return FileLimit(&rlimit::rlim_max); }

int64_t DescriptorsLeft() noexcept {
    const int64_t most = DescriptorLimit();
    if (most < 0) return -1;
    // The folder's own descriptor is counted among the entries: it is closed again at once.
    DIR* folder = ::opendir("/proc/self/fd");
    // Refused for want of a descriptor: none is left.
    if (folder == nullptr) return errno == EMFILE || errno == ENFILE ? 0 : -1;
    int64_t open = 0;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++open;
    ::closedir(folder);
    return most > open - 1 ? most - (open - 1) : 0;
}

SocketHandle CreateSocket(int family, int type, int protocol) noexcept {
    const SocketHandle s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s == kInvalidSocket) NoteDescriptorRefusal(errno);
    return s;
}

void CloseSocket(SocketHandle s) noexcept {
    if (s != kInvalidSocket) ::close(s);
}

int StartConnect(SocketHandle s, const sockaddr* addr, socklen_t len) noexcept {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (::connect(s, addr, len) == 0) return 0;
    // A non-blocking connect that a signal interrupted goes on in the background.
    return errno == EINTR ? EINPROGRESS : errno;
}

int FinishConnect(SocketHandle s) noexcept {
    int soError = 0;
    socklen_t soLen = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) return errno;
    return soError;
}

int MakeBlocking(SocketHandle s) noexcept {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) != 0 && ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

int ConnectWithin(SocketHandle s, const sockaddr* addr, socklen_t len, const WaitBounds& bounds) noexcept {
    if (bounds.Stopped()) return ECANCELED;
    int result = StartConnect(s, addr, len);
    if (result == EINPROGRESS) {
        switch (WaitFor(s, POLLOUT, bounds)) {
        case WaitResult::Ready: result = FinishConnect(s); break;
        case WaitResult::Stopped: result = ECANCELED; break; // before the connect was answered
        case WaitResult::TimedOut: result = ETIMEDOUT; break;
        case WaitResult::Failed: result = errno; break;
        }
    }
    return result == 0 ? MakeBlocking(s) : result;
}

namespace {

enum class Direction { Send, Receive };

// Moves the buffers' bytes in one direction, waiting for readiness (or the interrupt, the stop or
// the deadline) whenever the socket would block. A receive stops after the first chunk when `partial` is set.
IoResult Transfer(Direction direction, SocketHandle s, const iovec* in, int count, bool partial,
                  const PollableEvent& interrupt, const WaitBounds& bounds) noexcept {
    iovec iov[kMaxBuffers];
    // A count below zero is no request to move nothing: it is refused as one past the bound is.
    if (count < 0 || count > kMaxBuffers) return {IoStatus::Failed, 0, EINVAL};
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        iov[i] = in[i];
        total += in[i].iov_len;
    }
    const bool sending = direction == Direction::Send;
    size_t done = 0;
    int first = 0;
    // Whether the last call moved bytes.
    bool moved = false;
    while (done < total) {
        // Checked before every call: a peer that keeps the socket ready (a flood of bytes) would
        // otherwise never let the transfer reach the wait that sees the interrupt or the deadline.
        if (interrupt.IsSignalled() || bounds.Stopped()) return {IoStatus::Interrupted, done, 0};
        // A deadline that has passed is judged only after a call that moved bytes: what is there
        // already is taken first (the first call, and the one after a wait that saw the socket
        // ready), so that a process stopped for longer than the deadline (suspended, a debugger)
        // reads the answer that came meanwhile instead of calling it a time-out. The wait itself
        // answers TimedOut when the socket has nothing once the deadline has passed.
        if (moved && bounds.GetDeadline().Passed()) return {IoStatus::TimedOut, done, 0};
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t n =
            sending ? ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recvmsg(s, &msg, MSG_DONTWAIT);
        moved = n > 0;
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (partial && !sending) break;
            first += Advance(iov + first, count - first, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 && !sending) return {IoStatus::Closed, done, 0};
        if (n == 0) return {IoStatus::Failed, done, EIO}; // a send that moves nothing cannot progress
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, done, errno};
        int error = 0;
        const IoStatus ready = WaitReady(s, sending ? POLLOUT : POLLIN, interrupt, bounds, error);
        if (ready != IoStatus::Done) return {ready, done, error};
    }
    return {IoStatus::Done, done, 0};
}

} // namespace

IoResult SendAll(SocketHandle s, const iovec* iov, int count, const PollableEvent& interrupt,
                 const WaitBounds& bounds) noexcept {
    return Transfer(Direction::Send, s, iov, count, false, interrupt, bounds);
}

IoResult ReceiveSome(SocketHandle s, iovec* iov, int count, bool partial, const PollableEvent& interrupt,
                     const WaitBounds& bounds) noexcept {
    return Transfer(Direction::Receive, s, iov, count, partial, interrupt, bounds);
}

} // namespace Platform
