// The stream socket that every connection method hands out: blocking sends and receives that
// another thread can break off with Interrupt, and that the stop and the deadline of their bounds
// break off as well, counted in a process-wide registry of live sockets.
#pragma once

#include <cstddef>
#include <memory>

#include "net/stream_socket.h"

namespace Network {

class InterruptibleSocket : public StreamSocket {};

// Takes over `handle` (no-delay switched on) and registers the socket as live.
std::unique_ptr<InterruptibleSocket> MakeInterruptibleSocket(Platform::SocketHandle handle);

// The registry of live interruptible sockets. At process exit the registry waits until every
// interruptible socket has been destroyed.
void RegisterLiveSocket(const InterruptibleSocket* socket);
void UnregisterLiveSocket(const InterruptibleSocket* socket);
std::size_t CountLiveSockets();

} // namespace Network
