#include "net/proxy_pool.h"

#include <cctype>
#include <map>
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

namespace {

// The run's pools, by lower-case host and port.
struct PoolRegistry {
    Platform::StdMutex Lock;
    std::map<std::pair<std::string, uint16_t>, std::shared_ptr<ProxyAddressPool>> Pools GUARDED_BY(Lock);
};

PoolRegistry& Registry() {
    static PoolRegistry* registry = new PoolRegistry(); // never destroyed: used up to the process's end
    return *registry;
}

} // namespace

std::shared_ptr<ProxyAddressPool> RunProxyPool(const std::string& host, uint16_t port,
                                               const Platform::WaitBounds& bounds) {
    const std::string& name = host;
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    PoolRegistry& registry = Registry();
    {
        Platform::StdMutexLock guard(registry.Lock);
        const auto found = registry.Pools.find({key, port});
        if (found != registry.Pools.end()) return found->second;
    }
    // Resolved without the lock held: a lookup may take long, and the stop ends it.
    SocketAddressList list;
    if (name.empty() || !ResolveHost(list, name.c_str(), 0, SOCK_STREAM, 0, port, bounds)) return nullptr;
    auto pool = std::make_shared<ProxyAddressPool>(name, port, std::move(list));
    Platform::StdMutexLock guard(registry.Lock);
    // A caller that resolved the same name meanwhile put its pool in first: that one is the run's.
    return registry.Pools.try_emplace({key, port}, std::move(pool)).first->second;
}

namespace Testing {
void ForgetProxyPools() {
    PoolRegistry& registry = Registry();
    Platform::StdMutexLock guard(registry.Lock);
    registry.Pools.clear();
}
} // namespace Testing

} // namespace Network
