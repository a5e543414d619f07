// Who sent a loopback datagram: the listener accepts records and channel-list requests only from
// a UDP socket of the same user or of the superuser. The owner of the socket bound to
// 127.0.0.1:<port> is asked of the kernel's socket diagnostics (netlink), or read from
// /proc/net/udp where that interface does not answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <sys/types.h>
#include <unordered_map>

namespace Logging {

struct SocketOwner {
    uint32_t uid = 0;
    uint64_t inode = 0; // tells one socket on a port from the next
};

// The owner of the UDP socket bound to 127.0.0.1 (or any address) at `port`; none when no such
// socket exists or the diagnostics cannot be asked (then `unavailable` is set).
std::optional<SocketOwner> FindUdpOwnerByDiag(uint16_t port, bool& unavailable);
// The same from the kernel's reply (netlink messages of `size` bytes, aligned as a message
// header): the first socket it lists bound at `port`; none, with `unavailable` set, when it lists none or
// answers an error.
std::optional<SocketOwner> FindUdpOwnerInDiagReply(const void* reply, size_t size, uint16_t port,
                                                   bool& unavailable);
// The same from the text of /proc/net/udp; none when no line names such a socket.
std::optional<SocketOwner> FindUdpOwnerInTable(const char* path, uint16_t port);
// The diagnostics, then /proc/net/udp.
std::optional<SocketOwner> FindUdpOwner(uint16_t port);

// The listener's decision per sender port, cached with the socket that held the port when it was
// looked up; a new socket on the port is looked up again. The cache holds at most `capacity`
// ports (the least recently seen goes first), so no sender grows it without bound.
class SenderCheck {
public:
    using Lookup = std::optional<SocketOwner> (*)(uint16_t port);

    explicit SenderCheck(uid_t self, Lookup lookup = &FindUdpOwner, size_t capacity = 1024);

    enum class Verdict { kAccepted, kRefused, kRefusedAgain };
    // kRefused the first time a socket is refused (worth one report), kRefusedAgain after.
    Verdict Check(uint16_t port);
    size_t CachedPorts() const { return m_entries.size(); }

private:
    struct Entry {
        SocketOwner owner;
        bool accepted = false;
        std::list<uint16_t>::iterator age;
    };

    uid_t m_self;
    Lookup m_lookup;
    size_t m_capacity;
    std::unordered_map<uint16_t, Entry> m_entries;
    std::list<uint16_t> m_ages; // most recently seen first
};

} // namespace Logging
