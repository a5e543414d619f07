// Connects to many addresses at once on the calling thread (the TCP checks): non-blocking sockets
// on one poll loop, each connect with a time-out of its own, within a budget of descriptors that
// keeps the process below its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "net/socket_address.h"
#include "platform/wait.h"

namespace Network {

// Told of an address whose connect failed as soon as the loop knows it (on the loop's thread,
// before it goes on): the address's index in the list and its error number, as ConnectEach
// answers it. Not told of the addresses the stop ends. It must not throw.
using ConnectFailureNote = std::function<void(std::size_t index, int failure)>;

// Connects to each address of `list` once and closes each socket again at once (nothing is sent;
// a connected one with a reset, which ends the connection at once for the peer and for every
// firewall on the way, where an orderly close keeps it open until the peer has closed its side too,
// counted meanwhile by a firewall's limit of connections at once from this machine).
// The connects run side by side on this thread, each for at most `timeoutMs` from its own start
// and within `bounds`; the number of sockets open at once (those of every such call of the process
// together) keeps to a budget below the process's descriptor limit, so that a low limit makes the
// connects take turns instead of failing: a further address starts as soon as one under way ends.
// An address for which no socket can be made for want of descriptors while this call has none
// open waits for descriptors the rest of the process gives back, for at most `timeoutMs` too.
// Answers one error number for each address, in the list's order: 0 when it connected, else the
// system's word for it (ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, EACCES...; ETIMEDOUT when its time
// or the bounds' deadline passed first; EMFILE or ENFILE when no socket could be made within its
// time). Once the bounds' stop is signalled every socket is closed at once, and every address that
// had not ended answers ECANCELED. `onFailure`, when given, is told of each failure as it happens.
// `late`, when given, takes for each address whether it connected only after the system had sent
// its connection request again (its first went unanswered: lost, or dropped by a firewall).
std::vector<int> ConnectEach(const SocketAddressList& list, uint32_t timeoutMs,
                             const Platform::WaitBounds& bounds, const ConnectFailureNote& onFailure = {},
                             std::vector<bool>* late = nullptr);

namespace Details {

// How many sockets the connect loops of the process may hold at once: `left` descriptors the
// process may still open beside the `held` ones the loops hold, less the part left to everything
// else (a quarter, 16 at least). Where the open descriptors cannot be counted (`left` below zero),
// from the soft limit alone (`limit`, below zero when unknown too): half of it, less 16.
int64_t SocketBudget(int64_t left, int64_t held, int64_t limit);

} // namespace Details

} // namespace Network
