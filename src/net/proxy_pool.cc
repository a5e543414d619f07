#include "net/proxy_pool.h"

#include <sys/socket.h>
#include <utility>

#include "net/host_port.h"
#include "net/staggered_connect.h"

namespace Network {

ProxyAddressPool::ProxyAddressPool(std::string host, uint16_t port, SocketAddressList addresses)
    : m_host(std::move(host)), m_port(port), m_addresses(std::move(addresses)) {}

SocketAddressList ProxyAddressPool::Ordered() const {
    std::optional<std::size_t> preferred;
    {
        Platform::StdMutexLock guard(m_lock);
        preferred = m_preferred;
    }
    SocketAddressList list;
    list.reserve(m_addresses.size());
    if (preferred) list.push_back(m_addresses[*preferred]);
    for (std::size_t i = 0; i < m_addresses.size(); ++i)
        if (!preferred || i != *preferred) list.push_back(m_addresses[i]);
    return list;
}

std::optional<SocketAddress> ProxyAddressPool::Preferred() const {
    Platform::StdMutexLock guard(m_lock);
    if (!m_preferred) return std::nullopt;
    return m_addresses[*m_preferred];
}

Platform::SocketHandle ProxyAddressPool::Connect(const Platform::WaitBounds& bounds) {
    std::optional<std::size_t> preferred;
    {
        Platform::StdMutexLock guard(m_lock);
        preferred = m_preferred;
    }
    // The list in Ordered() order, with the index of each entry in m_addresses.
    SocketAddressList list;
    std::vector<std::size_t> indexes;
    list.reserve(m_addresses.size());
    indexes.reserve(m_addresses.size());
    if (preferred) {
        list.push_back(m_addresses[*preferred]);
        indexes.push_back(*preferred);
    }
    for (std::size_t i = 0; i < m_addresses.size(); ++i) {
        if (preferred && i == *preferred) continue;
        list.push_back(m_addresses[i]);
        indexes.push_back(i);
    }
    std::size_t winner = 0;
    const Platform::SocketHandle s = ConnectStaggered(list, bounds, &winner);
    if (s != Platform::kInvalidSocket) {
        Platform::StdMutexLock guard(m_lock);
        m_preferred = indexes[winner];
    }
    return s;
}

std::optional<SocketAddress> ProxyAddressPool::FindPreferred(const Platform::WaitBounds& bounds) {
    if (auto known = Preferred()) return known;
    if (m_addresses.size() < 2) return std::nullopt;
    Platform::StdMutexLock search(m_searchLock);
    // A search that ended while this caller waited has answered already.
    if (auto known = Preferred()) return known;
    const Platform::SocketHandle s = Connect(bounds);
    if (s == Platform::kInvalidSocket) return std::nullopt;
    Platform::CloseSocket(s);
    return Preferred();
}

bool ProxyAddressPool::Answered(const std::string& numericAddress) {
    if (numericAddress.empty()) return false;
    for (std::size_t i = 0; i < m_addresses.size(); ++i) {
        if (m_addresses[i].ToNumericString() != numericAddress) continue;
        Platform::StdMutexLock guard(m_lock);
        m_preferred = i;
        return true;
    }
    return false;
}

std::string ProxyAddressPool::ResolveEntry() const {
    std::vector<std::string> numeric;
    for (const SocketAddress& address : Ordered()) numeric.push_back(address.ToNumericString());
    return ResolveListEntry(HostPort{m_host, m_port}, numeric);
}

} // namespace Network
