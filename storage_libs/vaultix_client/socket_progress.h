// What a transfer moves: the kernel's counts of a connection's bytes, how long a transfer may move
// nothing before it has stalled, and how long the path has held bytes sent without acknowledging
// them.
#pragma once

#include <chrono>
#include <cstdint>

namespace vaultix {

// The stall time, in seconds, when VAULTIX_STALL_TIMEOUT does not set another, and its bounds.
inline constexpr int32_t kDefaultStallSeconds = 60;
inline constexpr int32_t kMaxStallSeconds = 86400;

// The stall time of VAULTIX_STALL_TIMEOUT's text: whole seconds in decimal, 1 to kMaxStallSeconds.
// No text: the default, and true. Any other text: the default, and false (the caller warns).
bool ParseStallSeconds(const char* text, int32_t* seconds);

// What the kernel says of the bytes sent on a TCP connection: how many the peer acknowledged, and
// whether some that went out wait for their acknowledgement.
struct SentBytes {
    uint64_t acked = 0;
    bool unacked = false;
};

// The bytes of the TCP connection on `socket` that the peer acknowledged plus those received
// from it (TLS records and headers included, and bytes that left the client's buffers after the
// transfer handed them over), and what SocketSentBytes tells into `sent` when it is not null (one
// look at the kernel's counts for both). False when the socket cannot tell.
bool SocketBytesMoved(int socket, uint64_t* moved, SentBytes* sent = nullptr);

// Whether the TCP connection on `socket` carried bytes from the peer and was then reset (by the
// peer or on the way): the kernel holds it as closed while the socket is still open. False for a
// connection that is open, that the peer ended in order, that never carried a byte of the peer's
// (a refused connect), and for a socket that cannot tell.
bool SocketWasReset(int socket);

// The sent bytes of the TCP connection on `socket`; false when the socket cannot tell.
bool SocketSentBytes(int socket, SentBytes* sent);

// How long the path to a server has held bytes that the client sent and the peer never
// acknowledged. A server that is slow to answer, or that stopped reading, acknowledges what
// arrived: only a path that loses what was sent (large packets dropped on the way, a link cut)
// keeps bytes unacknowledged. The time runs on across the connections made again meanwhile: a
// connection lost while it held such bytes hands its time to the next one, so that a server that
// drops a request whose body stopped coming (after its own idle time, which may be shorter than
// the client's stall time) does not start the count again with every new connection.
class UnackedClock {
public:
    using Clock = std::chrono::steady_clock;

    // A look at the connection on `socket` at `now`: `sent` is what the kernel said of it.
    void Look(int socket, Clock::time_point now, const SentBytes& sent);
    // The connection on `socket` ended at `now` (closed, lost or not): when it was the one looked at
    // and held unacknowledged bytes, their time so far carries over to the next connection.
    void Ended(int socket, Clock::time_point now);
    // How long the path has held unacknowledged bytes at `now`: the time carried over from lost
    // connections and the present connection's own; zero while the present connection holds none.
    Clock::duration Stuck(Clock::time_point now) const;
    // The path carried a request whole (the server answered), or its stall was named, or the client
    // goes to another server: nothing is carried any more.
    void Reset();

private:
    int m_socket = -1;
    uint64_t m_acked = 0;
    bool m_holding = false;      // the present connection holds unacknowledged bytes
    Clock::time_point m_since{}; // since then, with no acknowledgement meanwhile
    Clock::duration m_carried{0};
};

} // namespace vaultix
