// Connects to many addresses at once on the calling thread (the TCP checks): non-blocking sockets
// on one poll loop, each connect with a time-out of its own, within a budget of descriptors that
// keeps the process below its limit.
#pragma once

#include <cstdint>
#include <vector>

#include "net/socket_address.h"
#include "platform/wait.h"

namespace Network {

// Connects to each address of `list` once and closes each socket again at once (nothing is sent).
// The connects run side by side on this thread, each for at most `timeoutMs` from its own start
// and within `bounds`; the number of sockets open at once (those of every such call of the process
// together) keeps to a budget below the process's descriptor limit, so that a low limit makes the
// connects take turns instead of failing: a further address starts as soon as one under way ends.
// Answers one error number for each address, in the list's order: 0 when it connected, else the
// system's word for it (ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, EACCES...; ETIMEDOUT when its time
// or the bounds' deadline passed first; EMFILE or ENFILE when no socket could be made even with
// none of this call's open). Once the bounds' stop is signalled every socket is closed at once,
// and every address that had not ended answers ECANCELED.
std::vector<int> ConnectEach(const SocketAddressList& list, uint32_t timeoutMs,
                             const Platform::WaitBounds& bounds);

} // namespace Network
