// Name resolution and socket addresses.
#pragma once

#include <cstdint>
#include <memory>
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
    // Sets the port of an IPv4 or IPv6 address (any other is left as it is).
    void SetPort(uint16_t port);

private:
    alignas(8) unsigned char m_bytes[kCapacity] = {};
    uint32_t m_length = 0;
};

using SocketAddressList = std::vector<SocketAddress>;

// Starts the socket library once per process; the outcome is remembered.
bool InitSocketLibrary();

// A new socket that child processes do not inherit, or Platform::kInvalidSocket.
Platform::SocketHandle CreateTcpSocketHandle(int family, int type, int protocol);

// Whether this machine has a route to the address: the kernel's route lookup, asked by connecting
// a UDP socket there (which sends nothing). False when it has none, or when no socket can be made.
bool HasRouteTo(const SocketAddress& address);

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

namespace Details {
struct Lookup;
}

// A lookup of a name for stream sockets of any family, started at once on a thread of its own
// (as ResolveHost runs one), which runs to its end whoever waits for it: the system's answer
// stays with the object, read by as many waiters as there are.
class NameLookup {
public:
    explicit NameLookup(const std::string& host);
    // Lets the lookup's thread go on alone when it has not answered yet.
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;
    // Waits within the bounds; true once the lookup has ended (false at once when their stop was
    // asked for or their deadline passed first).
    bool Wait(const Platform::WaitBounds& bounds) const;
    // Once Wait answered true: the resolver's result code (0 for addresses; EAI_... else) and the
    // addresses in its order, each with `port`.
    int Result() const;
    // With Result EAI_SYSTEM, the system's error of the lookup where it is known (EMFILE or
    // ENFILE: the resolver was refused a descriptor, which the C library answers as a name that
    // does not exist); 0 else.
    int SystemError() const;
    SocketAddressList Addresses(uint16_t port) const;

private:
    std::shared_ptr<Details::Lookup> m_lookup;
};

// The system's resolver as ResolveHost calls it (getaddrinfo's form); what it answers is freed
// with freeaddrinfo.
using ResolverFunction = int (*)(const char* host, const char* service, const addrinfo* hints,
                                 addrinfo** results);

namespace Testing {
// Makes ResolveHost call `function` (null: getaddrinfo again); answers the one it called before.
ResolverFunction SetResolverFunction(ResolverFunction function);
// Makes each lookup's thread call `hook` (null: nothing) after it answered, as its last step.
void SetAfterAnswerHook(void (*hook)());
} // namespace Testing

} // namespace Network
