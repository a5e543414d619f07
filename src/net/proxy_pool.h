// The addresses of an HTTP proxy and the one of them that answered last (the run's pool of a proxy
// is kept by its names, net/run_names.h). A proxy name may stand for several machines (round-robin DNS over a
// proxy farm), some of which may be down: once one of them has answered, every later connection of the run
// starts from it, the TCP checks' and libcurl's alike, and turns to the others only when it stops answering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/socket_address.h"
#include "platform/std_mutex.h"
#include "platform/thread_annotations.h"
#include "platform/wait.h"

namespace Network {

// How long the search for an answering address of a proxy may take when a request is about to be
// handed to libcurl and none has answered yet. A proxy that accepts nothing within it is left to
// libcurl with its addresses in resolved order, as without the search.
inline constexpr uint32_t kProxyProbeTimeoutMs = 3000;

class ProxyAddressPool {
public:
    // `host` and `port` name the proxy (the host as libcurl is given it, without brackets around
    // an IPv6 literal); `addresses` are its addresses in resolved order.
    ProxyAddressPool(std::string host, uint16_t port, SocketAddressList addresses);
    ProxyAddressPool(const ProxyAddressPool&) = delete;
    ProxyAddressPool& operator=(const ProxyAddressPool&) = delete;

    const std::string& Host() const { return m_host; }
    uint16_t Port() const { return m_port; }
    std::size_t Size() const { return m_addresses.size(); }

    // The addresses in the order a connection tries them: the one that answered last first, then
    // the others in resolved order.
    SocketAddressList Ordered() const EXCLUDES(m_lock);
    // The address that answered last, if any did.
    std::optional<SocketAddress> Preferred() const EXCLUDES(m_lock);

    // Connects to the first address that accepts, trying them in Ordered() order as
    // ConnectStaggered does, within the bounds; the one that accepted is preferred from then on.
    // Answers the connected handle in blocking mode, or invalid (nothing changed then).
    Platform::SocketHandle Connect(const Platform::WaitBounds& bounds) EXCLUDES(m_lock);
    // The preferred address; when none has answered yet and the pool has more than one address,
    // finds it first with a connection of its own (closed at once), within the bounds. One search
    // runs at a time: a caller that comes during one waits for its outcome. Empty when no address
    // accepted (or the stop ended the search).
    std::optional<SocketAddress> FindPreferred(const Platform::WaitBounds& bounds)
        EXCLUDES(m_lock, m_searchLock);
    // Records that the address of this numeric text answered (a connection libcurl made); an
    // address that is not the pool's changes nothing. Answers whether it was the pool's.
    bool Answered(const std::string& numericAddress) EXCLUDES(m_lock);

    // libcurl's resolve entry for the proxy (CURLOPT_RESOLVE): "HOST:PORT:ADDRESS,ADDRESS..." with
    // the addresses in Ordered() order, each IPv6 address in brackets.
    std::string ResolveEntry() const EXCLUDES(m_lock);

private:
    // The indexes into m_addresses in Ordered() order.
    std::vector<std::size_t> OrderedIndexes() const EXCLUDES(m_lock);

    const std::string m_host;
    const uint16_t m_port;
    const SocketAddressList m_addresses;
    // The numeric text of each address, written once.
    const std::vector<std::string> m_numeric;
    mutable Platform::StdMutex m_lock;
    std::optional<std::size_t> m_preferred GUARDED_BY(m_lock); // index into m_addresses
    Platform::StdMutex m_searchLock;                           // held by the one search under way
};

} // namespace Network
