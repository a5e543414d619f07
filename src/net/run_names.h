// The run's names: each host name looked up once a run, in the background, and its answer (the
// addresses as the resolver gave them, or its failure) kept for every later user: the TCP checks
// and the HTTP transport's requests (libcurl is handed the addresses, CURLOPT_RESOLVE).
#pragma once

#include <cstdint>
#include <string>

#include "net/socket_address.h"
#include "platform/wait.h"

namespace Network::RunNames {

// Whether the HTTP transport takes the names of its requests from here; off until the program
// switches it on for its run.
void Enable(bool on);
bool Enabled();

// Starts looking `host` up, unless it was already (a name is looked up once).
void Start(const std::string& host);

// The answer for `host` (looked up now when it was not started): waits for it within the bounds.
// True once the answer is there: `result` is the resolver's code (0 with addresses, EAI_... for a
// failure) and `addresses` are its addresses, each with `port`. False when the stop or the
// deadline of the bounds came first (the lookup goes on, for a later caller).
bool Answer(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds, int& result,
            SocketAddressList& addresses);

// libcurl's resolve entry for `host` and `port` from the answer ("HOST:PORT:ADDRESS,..." with an
// IPv6 address in brackets), waited for within the bounds; empty for a numeric host, for a
// failure (libcurl then looks the name up itself and says what it says) and when the bounds
// ended first. The addresses stand in the resolver's order, but those of the family that carried
// the run's last connection (Connected) go first: on a network whose IPv6 goes nowhere, only the
// run's first connection to a name of both families waits for libcurl to try IPv4 beside it.
std::string CurlResolveEntry(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds);

// Tells which address (numeric text) carried a connection made from a resolve entry.
void Connected(const std::string& numericAddress);

namespace Testing {
// Forgets every answer and lookup (lookups under way run to their end unheeded), and the family
// that carried the last connection.
void Forget();
} // namespace Testing

} // namespace Network::RunNames
