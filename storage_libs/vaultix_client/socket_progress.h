// What a transfer moves: the kernel's counts of a connection's bytes, and how long a transfer may
// move nothing before it has stalled.
#pragma once

#include <cstdint>

namespace vaultix {

// The stall time, in seconds, when VAULTIX_STALL_TIMEOUT does not set another, and its bounds.
inline constexpr int32_t kDefaultStallSeconds = 60;
inline constexpr int32_t kMaxStallSeconds = 86400;

// The stall time of VAULTIX_STALL_TIMEOUT's text: whole seconds in decimal, 1 to kMaxStallSeconds.
// No text: the default, and true. Any other text: the default, and false (the caller warns).
bool ParseStallSeconds(const char* text, int32_t* seconds);

// The bytes of the TCP connection on `socket` that the peer acknowledged plus those received
// from it (TLS records and headers included, and bytes that left the client's buffers after the
// transfer handed them over). False when the socket cannot tell.
bool SocketBytesMoved(int socket, uint64_t* moved);

// Whether the TCP connection on `socket` carried bytes from the peer and was then reset (by the
// peer or on the way): the kernel holds it as closed while the socket is still open. False for a
// connection that is open, that the peer ended in order, that never carried a byte of the peer's
// (a refused connect), and for a socket that cannot tell.
bool SocketWasReset(int socket);

} // namespace vaultix
