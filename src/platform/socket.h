// Stream sockets for the network library: creation, timed connect, and sends and receives that
// another thread can break off through a one-way interrupt event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

namespace Platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Windows socket error codes for an errno value (ECONNRESET gives 10054, ECONNREFUSED 10061...).
uint32_t ErrnoToSocketError(int err) noexcept;

// A new close-on-exec socket, or kInvalidSocket with errno set.
SocketHandle CreateSocket(int family, int type, int protocol) noexcept;
void CloseSocket(SocketHandle s) noexcept;

// Connects `s` to the address. timeoutMs 0 connects in blocking mode; otherwise the connect
// runs non-blocking and must finish within the time-out, after which the socket is put back
// into blocking mode. Answers 0, or the errno of the failure (ETIMEDOUT when time ran out);
// the socket's own error is checked, so a refused connect never looks connected. With a `stopFd`
// (not -1) the wait also ends, with ECANCELED, once that descriptor is readable; a time-out of 0
// then waits without a limit for either.
int ConnectWithTimeout(SocketHandle s, const sockaddr* addr, socklen_t len, uint32_t timeoutMs,
                       int stopFd = -1) noexcept;

// A manual-reset event that is signalled once and stays signalled (an eventfd, which wakes a
// blocked wait, and a flag, which stops a transfer that never has to wait).
class InterruptEvent {
public:
    InterruptEvent() noexcept;
    ~InterruptEvent();
    InterruptEvent(const InterruptEvent&) = delete;
    InterruptEvent& operator=(const InterruptEvent&) = delete;

    bool Valid() const noexcept { return m_fd >= 0; }
    void Signal() noexcept;
    bool IsSignalled() const noexcept;
    int Fd() const noexcept { return m_fd; }

private:
    int m_fd;
    std::atomic<bool> m_signalled{false};
};

enum class IoStatus { Done, Interrupted, Closed, Failed };

struct IoResult {
    IoStatus status;
    size_t bytes; // bytes moved by this call
    int error;    // errno when status is Failed
};

// Sends every byte of the buffers (gather), waiting as long as it takes unless `interrupt` is
// signalled or `stopFd` (when not -1) is readable; once either is, no more bytes move and the
// answer is Interrupted. Never raises SIGPIPE.
IoResult SendAll(SocketHandle s, const iovec* iov, int count, const InterruptEvent& interrupt,
                 int stopFd = -1) noexcept;

// Receives into the buffers (scatter) until they are full, or, when `partial`, until the first
// chunk arrived. Closed when the peer ended the stream before that. Interrupted as SendAll is.
IoResult ReceiveSome(SocketHandle s, iovec* iov, int count, bool partial, const InterruptEvent& interrupt,
                     int stopFd = -1) noexcept;

} // namespace Platform
