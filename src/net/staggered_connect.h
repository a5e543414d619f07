// Connecting to the first of several addresses that accepts, the next one started beside those
// still connecting after a short pause (the TCP checks' and the proxy's connections).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/socket_address.h"
#include "platform/wait.h"

namespace Network {

// The pause after which the next address of a list is tried beside those still connecting.
inline constexpr uint32_t kStaggerDelayMs = 250;

// Connects to the first of the addresses that accepts, with staggered attempts: the first address
// at once, each next one when those before it have not connected within kStaggerDelayMs (or at
// once when they all failed), the earlier attempts kept running. The first attempt that connects
// wins and every other is closed; all are closed when none connected before the deadline of the
// bounds or when their stop is asked for (nothing is started once it was). At most
// Platform::kMaxWaitFds attempts are under way at once: the next waits for one of them to end.
// Answers the connected handle in blocking mode, or invalid; `winner`, when given, is set to the
// index in `list` of the address that connected.
Platform::SocketHandle ConnectStaggered(const SocketAddressList& list, const Platform::WaitBounds& bounds,
                                        std::size_t* winner = nullptr);

} // namespace Network
