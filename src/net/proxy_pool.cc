/*
 * Keeps a fixed list of addresses and one changing index, the address that answered last, which
 * decides the order of every connection attempt and of libcurl's entry. Connect and Answered set
 * that index, and the other methods read it. The list and its texts never change after
 * construction, so m_lock guards the index alone and is not held while a connection is being made.
 */
#include "net/proxy_pool.h"

#include <sys/socket.h>
#include <utility>

#include "net/host_port.h"
#include "net/staggered_connect.h"

namespace Network {

namespace {

std::vector<std::string> NumericTexts(const SocketAddressList& addresses) {
    std::vector<std::string> texts;
    texts.reserve(addresses.size());
    for (const SocketAddress& address : addresses) texts.push_back(address.ToNumericString());
    return texts;
}

} // namespace

// m_numeric is built from the member m_addresses, since the parameter has been moved from by then;
// this relies on m_addresses being declared before m_numeric.
ProxyAddressPool::ProxyAddressPool(std::string host, uint16_t port, SocketAddressList addresses)
    : m_host(std::move(host)), m_port(port), m_addresses(std::move(addresses)),
      m_numeric(NumericTexts(m_addresses)) {}

std::vector<std::size_t> ProxyAddressPool::OrderedIndexes() const {
    std::optional<std::size_t> preferred;
    {
        Platform::StdMutexLock guard(m_lock);
        preferred = m_preferred;
    }
    std::vector<std::size_t> indexes;
    indexes.reserve(m_addresses.size());
    // With three addresses and index 2 preferred, the result is 2, 0, 1.
    if (preferred) indexes.push_back(*preferred);
    for (std::size_t i = 0; i < m_addresses.size(); ++i)
        if (!preferred || i != *preferred) indexes.push_back(i);
    return indexes;
}

SocketAddressList ProxyAddressPool::Ordered() const {
    SocketAddressList list;
    list.reserve(m_addresses.size());
    for (const std::size_t i : OrderedIndexes()) list.push_back(m_addresses[i]);
    return list;
}

std::optional<SocketAddress> ProxyAddressPool::Preferred() const {
    Platform::StdMutexLock guard(m_lock);
    if (!m_preferred) return std::nullopt;
    return m_addresses[*m_preferred];
}

Platform::SocketHandle ProxyAddressPool::Connect(const Platform::WaitBounds& bounds) {
    // The list in Ordered() order, with the index of each entry in m_addresses.
    const std::vector<std::size_t> indexes = OrderedIndexes();
    SocketAddressList list;
    list.reserve(indexes.size());
    for (const std::size_t i : indexes) list.push_back(m_addresses[i]);
    std::size_t winner = 0;
    const Platform::SocketHandle s = ConnectStaggered(list, bounds, &winner);
    if (s != Platform::kInvalidSocket) {
        Platform::StdMutexLock guard(m_lock);
        // The winner is a position in the reordered list, so it is mapped back: with the order 2,
        // 0, 1, winner 1 means address 0.
        m_preferred = indexes[winner];
    }
    return s;
}

std::optional<SocketAddress> ProxyAddressPool::FindPreferred(const Platform::WaitBounds& bounds) {
    if (auto known = Preferred()) return known;
    if (m_addresses.size() < 2) return std::nullopt;
    // Taken before m_lock, which Preferred and Connect take inside; Connect must not take
    // m_searchLock itself.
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
    for (std::size_t i = 0; i < m_numeric.size(); ++i) {
        // The match is on text, so another spelling of the same IPv6 address is not found.
        if (m_numeric[i] != numericAddress) continue;
        Platform::StdMutexLock guard(m_lock);
        m_preferred = i;
        return true;
    }
    return false;
}

std::string ProxyAddressPool::ResolveEntry() const {
    std::vector<std::string> numeric;
    numeric.reserve(m_numeric.size());
    for (const std::size_t i : OrderedIndexes()) numeric.push_back(m_numeric[i]);
    return ResolveListEntry(HostPort{m_host, m_port}, numeric);
}

} // namespace Network
