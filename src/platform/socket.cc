#include "platform/socket.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Platform {
namespace {

bool SetNonBlocking(SocketHandle s, bool on) noexcept {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(s, F_SETFL, wanted) == 0;
}

// True when `fd` (a stop descriptor, -1 for none) is readable now.
bool IsReadable(int fd) noexcept {
    if (fd < 0) return false;
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
}

// Waits until the socket is ready for `events`, the interrupt is signalled or `stopFd` (when not
// -1) is readable. The socket wins when both are ready. Answers 1 ready, 0 interrupted, -1 failed
// (errno set).
int WaitReady(SocketHandle s, short events, const InterruptEvent& interrupt, int stopFd) noexcept {
    pollfd fds[3] = {{s, events, 0}, {interrupt.Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // A descriptor of -1 is skipped by poll.
    for (;;) {
        const int n = ::poll(fds, 3, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[0].revents) return 1; // errors and hang-ups surface in the next call
        if (fds[1].revents || fds[2].revents) return 0;
    }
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

SocketHandle CreateSocket(int family, int type, int protocol) noexcept {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void CloseSocket(SocketHandle s) noexcept {
    if (s != kInvalidSocket) ::close(s);
}

int ConnectWithTimeout(SocketHandle s, const sockaddr* addr, socklen_t len, uint32_t timeoutMs,
                       int stopFd) noexcept {
    if (IsReadable(stopFd)) return ECANCELED;
    if (timeoutMs == 0 && stopFd < 0) {
        int rc;
        do rc = ::connect(s, addr, len);
        while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }
    if (!SetNonBlocking(s, true)) return errno;
    int result = 0;
    if (::connect(s, addr, len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = errno;
        } else {
            // A descriptor of -1 is skipped by poll.
            pollfd fds[2] = {{s, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            const int limit =
                timeoutMs == 0 ? -1 : static_cast<int>(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs);
            int n;
            do n = ::poll(fds, 2, limit);
            while (n < 0 && errno == EINTR); // restarts with the full time-out; rare enough
            if (n < 0) {
                result = errno;
            } else if (n == 0) {
                result = ETIMEDOUT;
            } else if (fds[0].revents == 0) {
                result = ECANCELED; // the stop, before the connect was answered
            } else {
                int soError = 0;
                socklen_t soLen = sizeof soError;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0)
                    result = errno;
                else
                    result = soError;
            }
        }
    }
    if (result == 0 && !SetNonBlocking(s, false)) result = errno;
    return result;
}

InterruptEvent::InterruptEvent() noexcept : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InterruptEvent::~InterruptEvent() {
    if (m_fd >= 0) ::close(m_fd);
}

void InterruptEvent::Signal() noexcept {
    m_signalled.store(true, std::memory_order_release);
    if (m_fd < 0) return;
    const uint64_t one = 1;
    // The counter is never read back, so it stays readable (signalled) for good.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

bool InterruptEvent::IsSignalled() const noexcept { return m_signalled.load(std::memory_order_acquire); }

namespace {

enum class Direction { Send, Receive };

// Moves the buffers' bytes in one direction, waiting for readiness (or the interrupt) whenever
// the socket would block. A receive stops after the first chunk when `partial` is set.
IoResult Transfer(Direction direction, SocketHandle s, const iovec* in, int count, bool partial,
                  const InterruptEvent& interrupt, int stopFd) noexcept {
    iovec iov[kMaxBuffers];
    if (count > kMaxBuffers) return {IoStatus::Failed, 0, EINVAL};
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        iov[i] = in[i];
        total += in[i].iov_len;
    }
    const bool sending = direction == Direction::Send;
    size_t done = 0;
    int first = 0;
    while (done < total) {
        // Checked before every call: a peer that keeps the socket ready (a flood of bytes) would
        // otherwise never let the transfer reach the wait that sees the interrupt.
        if (interrupt.IsSignalled() || IsReadable(stopFd)) return {IoStatus::Interrupted, done, 0};
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = static_cast<size_t>(count - first);
        const ssize_t n =
            sending ? ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recvmsg(s, &msg, MSG_DONTWAIT);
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
        const int ready = WaitReady(s, sending ? POLLOUT : POLLIN, interrupt, stopFd);
        if (ready == 0) return {IoStatus::Interrupted, done, 0};
        if (ready < 0) return {IoStatus::Failed, done, errno};
    }
    return {IoStatus::Done, done, 0};
}

} // namespace

IoResult SendAll(SocketHandle s, const iovec* iov, int count, const InterruptEvent& interrupt,
                 int stopFd) noexcept {
    return Transfer(Direction::Send, s, iov, count, false, interrupt, stopFd);
}

IoResult ReceiveSome(SocketHandle s, iovec* iov, int count, bool partial, const InterruptEvent& interrupt,
                     int stopFd) noexcept {
    return Transfer(Direction::Receive, s, iov, count, partial, interrupt, stopFd);
}

} // namespace Platform
