// Name resolution and socket addresses.
#pragma once

#include <cstdint>
#include <netdb.h>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/wait.h"

namespace Network {

// One resolved address: the raw socket-address bytes (room for an IPv6 address) and their
// length. An address of length 0 is empty.
class SocketAddress {
public:
    static constexpr uint32_t kCapacity = 28;

    SocketAddress() = default;
    // Copies `length` bytes; an address longer than kCapacity gives an empty address.
    SocketAddress(const void* data, uint32_t length);

    const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(m_bytes); }
    uint32_t Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    int Family() const;

    // The host part as text, numeric unless a name is wanted, without the port; false when the
    // lookup fails. The buffer is always terminated when it has room for one character.
    bool ToString(char* buffer, uint32_t size, bool nameWanted) const;
    // The numeric host text, empty when there is none.
    std::string ToNumericString() const;
    // The port in host order for an IPv4 or IPv6 address, else 0.
    uint16_t GetPort() const;

private:
    alignas(8) unsigned char m_bytes[kCapacity] = {};
    uint32_t m_length = 0;
};

using SocketAddressList = std::vector<SocketAddress>;

// Starts the socket library once per process; the outcome is remembered.
bool InitSocketLibrary();

// A new socket that child processes do not inherit, or Platform::kInvalidSocket.
Platform::SocketHandle CreateTcpSocketHandle(int family, int type, int protocol);

// Resolves `host` into `list` (cleared first), in the resolver's order. Hints are passed only
// when family, socket type or protocol is non-zero; the port only when it is non-zero. Answers
// true when the list is not empty. The lookup runs on a thread of its own while the caller waits
// for it within the bounds: once their stop is asked for or their deadline passes, the answer is
// false at once (the bounds then tell why; nothing is started once the stop was asked for), and
// the thread, left behind, frees what it holds when the system's resolver returns.
bool ResolveHost(SocketAddressList& list, const char* host, int family, int socketType, int protocol,
                 uint16_t port, const Platform::WaitBounds& bounds);
// The name of the lookup's thread: the only thread a stopped run may leave running when it ends.
inline constexpr char kLookupThreadName[] = "kestrin_lookup";

// The system's resolver as ResolveHost calls it (getaddrinfo's form); what it answers is freed
// with freeaddrinfo.
using ResolverFunction = int (*)(const char* host, const char* service, const addrinfo* hints,
                                 addrinfo** results);

namespace Testing {
// Makes ResolveHost call `function` (null: getaddrinfo again); answers the one it called before.
ResolverFunction SetResolverFunction(ResolverFunction function);
} // namespace Testing

} // namespace Network
