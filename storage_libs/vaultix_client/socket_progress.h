// What a transfer moves: the kernel's counts of a connection's bytes, how long a transfer may move
// nothing before it has stalled, and how long the path has held bytes sent without acknowledging
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vaultix {

// The stall time, in seconds, when VAULTIX_STALL_TIMEOUT does not set another, and its bounds.
inline constexpr int32_t kDefaultStallSeconds = 60;
inline constexpr int32_t kMaxStallSeconds = 86400;

// The stall time of VAULTIX_STALL_TIMEOUT's text: whole seconds in decimal, 1 to kMaxStallSeconds.
// No text: the default, and true. Any other text: the default, and false (the caller warns).
bool ParseStallSeconds(const char* text, int32_t* seconds);

// What the kernel says of a TCP connection's bytes.
struct ConnectionBytes {
    uint64_t acked = 0; // sent and acknowledged by the peer (TLS records and headers included)
    // The path holds bytes of the client's: sent and not acknowledged, or waiting in the send queue
    // although the peer's window is open (a filter on the machine's own side that drops them: the
    // kernel counts them as not sent). A peer whose window is closed (a server that stopped reading)
    // holds up the bytes itself: the path holds none then.
    bool held = false;
};

// The counts of the TCP connection on `socket` (one look at the kernel's tcp_info); false when the
// socket cannot tell.
bool SocketBytes(int socket, ConnectionBytes* bytes);

// Whether the TCP connection on `socket` carried bytes from the peer and was then reset (by the
// peer or on the way): the kernel holds it as closed while the socket is still open. False for a
// connection that is open, that the peer ended in order, that never carried a byte of the peer's
// (a refused connect), and for a socket that cannot tell.
bool SocketWasReset(int socket);

// How long the path to a server has held bytes of the client's (ConnectionBytes::held). A server
// that is slow to answer, or that stopped reading, acknowledges what arrived or closes its window:
// only a path that loses what was sent (large packets dropped on the way or on the machine's own
// side, a link cut) keeps bytes unacknowledged or unsent. The time runs on across the connections made again
// meanwhile: a connection lost while it held such bytes hands its time to the next one, so that a server that
// drops a request whose body stopped coming (after its own idle time, which may be shorter than
// the client's stall time) does not start the count again with every new connection.
class UnackedClock {
public:
    using Clock = std::chrono::steady_clock;

    // A look at the connection on `socket` at `now`: `bytes` is what the kernel said of it.
    void Look(int socket, Clock::time_point now, const ConnectionBytes& bytes);
    // The connection on `socket` ended at `now` (closed, lost or not): when it was the one looked at
    // and the path held bytes of it, their time so far carries over to the next connection.
    void Ended(int socket, Clock::time_point now);
    // How long the path has held bytes at `now`: the time carried over from lost connections and
    // the present connection's own; zero while the path holds none of the present connection's.
    Clock::duration Stuck(Clock::time_point now) const;
    // The path carried a request whole (the server answered), or its stall was named, or the client
    // goes to another server: nothing is carried any more.
    void Reset();

private:
    int m_socket = -1;
    uint64_t m_acked = 0;
    bool m_holding = false;      // the path holds bytes of the present connection
    Clock::time_point m_since{}; // since then, with no acknowledgement meanwhile
    Clock::duration m_carried{0};
};

// How long a server's transfers have moved nothing. Only bytes moved count: bytes of the client's
// that the peer acknowledged beyond the most the transfer had got acknowledged before (on each
// connection counted from its first look, so that the handshake of a connection made again, and
// the request sent again on it up to where the last one got, is no progress), and bytes of an
// answer read (Moved; not a closing alert, nor a proxy's answer to its tunnel). The time runs while a request
// is on the wire and carries on across its connections and the requests after it until bytes move, an answer
// comes, the stall is named or the client goes to another server: a server that drops a half request after
// its own idle time does not start the count again with each new connection.
class MoveClock {
public:
    using Clock = std::chrono::steady_clock;

    // A request went on the wire at `now`: the time runs on from what was carried.
    void Started(Clock::time_point now);
    // The request left the wire at `now` without an answer: its time since the last move carries
    // over to the next request.
    void Stopped(Clock::time_point now);
    // A look at the connection on `socket` at `now`: `bytes` is what the kernel said of it.
    void Look(int socket, Clock::time_point now, const ConnectionBytes& bytes);
    // Bytes of an answer were read at `now` (or, where the socket cannot tell, the transfer's own
    // counts moved).
    void Moved(Clock::time_point now);
    // The connection on `socket` ended: a new one with the same descriptor starts from its first look.
    void Ended(int socket);
    // How long nothing has moved at `now`: the time carried over and the request's own; zero while
    // no request is on the wire and nothing is carried.
    Clock::duration Still(Clock::time_point now) const;
    // The last bytes that moved went up: the peer took bytes of the client's and nothing came back
    // since (through a proxy, it is the proxy that took them).
    bool Taken() const { return m_taken; }
    // An answer came, the stall was named, or the client goes to another server: nothing is
    // carried any more, and the present connection counts on from what it has moved so far.
    void Reset();

private:
    int m_socket = -1;
    uint64_t m_base = 0;       // the present connection's acknowledged bytes at its first look
    uint64_t m_last = 0;       // and at the last one
    uint64_t m_most_acked = 0; // the most acknowledged beyond a connection's first look
    bool m_taken = false;
    bool m_on_wire = false;
    Clock::time_point m_since{}; // the last move, or the request's start
    Clock::duration m_carried{0};
};

// The bytes of the client's that a transfer got acknowledged, across its connections: on each
// connection counted from the transfer's first look at it (what it carried before, a request of
// another transfer or a handshake, is not the transfer's). A count lower than the last one is a
// new connection on the same descriptor.
class AckedBytes {
public:
    void Look(int socket, uint64_t acked);
    uint64_t Total() const { return m_done + (m_last - m_base); }

private:
    int m_socket = -1;
    uint64_t m_base = 0;
    uint64_t m_last = 0;
    uint64_t m_done = 0; // of the connections before the present one
};

// When a call made at `now` with `bound_left` to its caller's bound (negative once passed) is
// ended: once the bound and then the stall time have passed (a transfer under way at the bound may still
// finish within a stall time; one still going then moves too slowly for its caller).
std::chrono::steady_clock::time_point BoundEnd(std::chrono::steady_clock::time_point now,
                                               std::chrono::milliseconds bound_left, int32_t stall_seconds);

// The words of a call ended at its bound: "the transfer to SERVER moved N bytes in S s".
std::string TooSlowText(const std::string& transfer, uint64_t moved, std::chrono::milliseconds took);

// How large the pieces of a file's read are on the wire. A piece asks for what the link carried in
// about kAhead at the rate the last piece moved, so that a slow download never has more than a few
// seconds of answer on its way (in the server's send buffer, in a router's queue), behind which the
// next request, or a new connection's handshake, would wait long after the client stopped wanting
// it: the kernel never takes back the receive window it offered, however slowly the bytes come. The
// first piece is small, as nothing is known of the rate yet; on a fast link the next one is already
// the whole read.
class ReadPieces {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kFirst = 64u << 10;
    // The least piece (a TLS record's payload): a piece of fewer bytes says more of the latency than
    // of the rate, and is not learned from.
    static constexpr uint32_t kLeast = 16u << 10;
    static constexpr uint32_t kMost = 16u << 20; // the protocol's largest read
    static constexpr std::chrono::milliseconds kAhead{2000};

    // The next piece of a read with `left` bytes still to come.
    uint32_t Next(uint64_t left) const;
    // A piece brought `got` bytes in `took`, from the moment it was asked for to its answer's end.
    void Moved(uint64_t got, Clock::duration took);

private:
    uint32_t m_next = kFirst;
};

// Why a transfer was given up as stalled.
enum class StallCause {
    kNoMove,      // no byte moved for the stall time
    kPathHeld,    // the path held bytes of the client's (UnackedClock)
    kBehindProxy, // the proxy took the bytes sent and nothing came back
};

// The cause of a stall named at a moment when the path had held bytes for `held` (zero: none
// held), the transfer went `through_proxy` or not, and the last bytes moved were `taken` by the
// peer (MoveClock::Taken). Bytes the path holds when the stall is named name the path, whichever
// rule ended the transfer; through a proxy, bytes the proxy took with nothing back name the path
// behind it.
StallCause NamedCause(std::chrono::steady_clock::duration held, bool through_proxy, bool taken);

// The words of a stall's cause after "stalled: ", with the stall time in seconds.
std::string StallText(StallCause cause, int32_t seconds);

} // namespace vaultix
