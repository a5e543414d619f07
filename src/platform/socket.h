// Stream sockets for the network library: creation, the non-blocking connect, and sends and
// receives. Every call that waits takes its bounds (platform/wait.h): the stop and the deadline
// end it, and a socket's own interrupt event ends its transfers beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/wait.h"

namespace Platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Windows socket error codes for an errno value (ECONNRESET gives 10054, ECONNREFUSED 10061...).
uint32_t ErrnoToSocketError(int err) noexcept;

// The process's soft limit of descriptors (2^40 for one higher or none); -1 when it cannot be read.
int64_t DescriptorLimit() noexcept;
// The process's hard limit of descriptors (`ulimit -Hn`), as DescriptorLimit answers the soft one.
int64_t DescriptorHardLimit() noexcept;
// How many more descriptors the process may open now: its soft limit of descriptors less those
// open (as /proc/self/fd lists them). Never below zero; 0 when not even the listing can be opened
// for want of a descriptor; -1 when either cannot be read otherwise.
int64_t DescriptorsLeft() noexcept;

// A new close-on-exec socket, or kInvalidSocket with errno set.
SocketHandle CreateSocket(int family, int type, int protocol) noexcept;
void CloseSocket(SocketHandle s) noexcept;

// Puts `s` into non-blocking mode and starts connecting it. Answers 0 when it connected at once,
// EINPROGRESS when the connect is under way (the socket turns writable once it is answered: see
// FinishConnect), or the errno of a connect that failed at once.
int StartConnect(SocketHandle s, const sockaddr* addr, socklen_t len) noexcept;
// The outcome of a connect under way whose socket turned writable (or reported an error or a
// hang-up): 0 when it connected, else the socket's own error, so that a refused connect never
// looks connected.
int FinishConnect(SocketHandle s) noexcept;
// Puts the socket back into blocking mode; 0, or errno.
int MakeBlocking(SocketHandle s) noexcept;

// Connects `s` to the address within the bounds: the connect runs non-blocking, and a socket that
// connected is put back into blocking mode. Answers 0, or the errno of the failure: ETIMEDOUT when
// the deadline passed, ECANCELED when the stop was asked for (before the connect: nothing is sent).
int ConnectWithin(SocketHandle s, const sockaddr* addr, socklen_t len, const WaitBounds& bounds) noexcept;

enum class IoStatus { Done, Interrupted, TimedOut, Closed, Failed };

struct IoResult {
    IoStatus status;
    size_t bytes; // bytes moved by this call
    int error;    // errno when status is Failed
};

// Sends every byte of the buffers (gather), waiting for the socket as long as the bounds let it.
// Once `interrupt` is signalled or the stop is asked for, no more bytes move and the answer is
// Interrupted; once the deadline has passed, no more bytes move either and the answer is TimedOut
// (the stop is looked at before every call, the deadline before every call after one that moved
// bytes, so a peer that keeps the socket ready cannot hold the transfer past them). A deadline that
// passed while nothing was tried (the process stopped, then continued) still lets the socket be
// tried once: what came meanwhile moves, and only a socket that has nothing is TimedOut. Never
// raises SIGPIPE. Takes up to three buffers: another count (more, or
// below zero) is Failed with EINVAL and moves nothing.
IoResult SendAll(SocketHandle s, const iovec* iov, int count, const PollableEvent& interrupt,
                 const WaitBounds& bounds) noexcept;

// Receives into the buffers (scatter) until they are full, or, when `partial`, until the first
// chunk arrived. Closed when the peer ended the stream before that. Ends as SendAll does.
IoResult ReceiveSome(SocketHandle s, iovec* iov, int count, bool partial, const PollableEvent& interrupt,
                     const WaitBounds& bounds) noexcept;

} // namespace Platform
