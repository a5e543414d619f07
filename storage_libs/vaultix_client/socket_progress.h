// What a connection's socket has moved, as the kernel counts it.
#pragma once

#include <cstdint>

namespace vaultix {

// The bytes of the TCP connection on `socket` that the peer acknowledged plus those received
// from it (TLS records and headers included, and bytes that left the client's buffers after the
// transfer handed them over). False when the socket cannot tell.
bool SocketBytesMoved(int socket, uint64_t* moved);

} // namespace vaultix
