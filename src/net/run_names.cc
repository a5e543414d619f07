#include "net/run_names.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <optional>
#include <utility>
#include <vector>

namespace Network {

namespace {

// The family of a numeric address text (an IPv6 address with or without its zone); AF_UNSPEC for
// any other text.
int FamilyOf(const std::string& host) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) return AF_INET;
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1 || IsIpv6Literal(host)) return AF_INET6;
    return AF_UNSPEC;
}

} // namespace

std::string RunNames::Key(std::string_view host) {
    std::string key(host);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::shared_ptr<const NameLookup> RunNames::LookupOf(const std::string& host) {
    // A name in another script is looked up, and kept, in its ASCII form, as libcurl looks it up.
    const std::string name = AsciiName(host).value_or(host);
    const std::string key = Key(name);
    Platform::StdMutexLock guard(m_lock);
    std::shared_ptr<const NameLookup>& lookup = m_lookups[key];
    if (lookup == nullptr) lookup = std::make_shared<const NameLookup>(name);
    return lookup;
}

std::shared_ptr<const NameLookup> RunNames::AgainOf(const std::string& host,
                                                    const std::shared_ptr<const NameLookup>& failed) {
    const std::string name = AsciiName(host).value_or(host);
    const std::string key = Key(name);
    Platform::StdMutexLock guard(m_lock);
    std::shared_ptr<const NameLookup>& lookup = m_lookups[key];
    // Another caller made the second lookup already: that one is the name's.
    if (lookup != failed) return lookup;
    if (m_askedAgain.count(key) != 0) return nullptr;
    // Whether the resolver works: some other name of the run has its answer, an address or that
    // the name does not exist (a lookup still under way answers EAI_SYSTEM here).
    const bool answering = std::any_of(m_lookups.begin(), m_lookups.end(), [&](const auto& one) {
        if (one.first == key || one.second == nullptr) return false;
        const int result = one.second->Result();
        return result == 0 || result == EAI_NONAME || result == EAI_NODATA;
    });
    if (!answering) return nullptr;
    m_askedAgain.insert(key);
    lookup = std::make_shared<const NameLookup>(name);
    return lookup;
}

void RunNames::Start(const std::string& host) {
    if (!host.empty()) LookupOf(host);
}

bool RunNames::Answer(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds, int& result,
                      SocketAddressList& addresses) {
    addresses.clear();
    result = EAI_NONAME;
    if (host.empty()) return true;
    if (bounds.Stopped()) return false;
    std::shared_ptr<const NameLookup> lookup = LookupOf(host);
    if (!lookup->Wait(bounds)) return false;
    if (lookup->Result() == EAI_AGAIN) {
        if (std::shared_ptr<const NameLookup> again = AgainOf(host, lookup); again != nullptr) {
            lookup = std::move(again);
            if (!lookup->Wait(bounds)) return false;
        }
    }
    result = lookup->Result();
    addresses = lookup->Addresses(port);
    if (result == 0 && addresses.empty()) result = EAI_NODATA;
    return true;
}

bool RunNames::NumericAnswer(const HostPort& address, const Platform::WaitBounds& bounds, int& result,
                             std::vector<std::string>& numeric) {
    numeric.clear();
    result = 0;
    if (address.Host.empty() || FamilyOf(address.Host) != AF_UNSPEC) return false;
    SocketAddressList addresses;
    if (!Answer(address.Host, address.Port, bounds, result, addresses)) return false;
    if (result != 0) return true;
    ConnectedFamilyFirst(addresses);
    numeric.reserve(addresses.size());
    for (const SocketAddress& one : addresses) numeric.push_back(one.ToNumericString());
    return true;
}

int RunNames::ConnectedFamilyFirst(SocketAddressList& addresses) {
    int family = AF_UNSPEC;
    {
        Platform::StdMutexLock guard(m_lock);
        family = m_connectedFamily;
    }
    if (family != AF_UNSPEC)
        std::stable_partition(addresses.begin(), addresses.end(),
                              [family](const SocketAddress& one) { return one.Family() == family; });
    return family;
}

std::string RunNames::CurlResolveEntry(const HostPort& address, const Platform::WaitBounds& bounds,
                                       int* failure) {
    if (failure != nullptr) *failure = 0;
    // An address needs no entry (and libcurl's entry reader takes no IPv6 address with a zone as
    // the entry's host); a name stands in the entry in the ASCII form libcurl looks it up by.
    if (address.Host.empty() || FamilyOf(address.Host) != AF_UNSPEC) return {};
    const std::optional<std::string> name = AsciiName(address.Host);
    if (!name || name->size() > kLongestCurlEntryHost) return {};
    // An answer does not change once there: its entry is made again only when the family that
    // goes first does.
    const std::pair<std::string, uint16_t> key{*name, address.Port};
    if (bounds.Stopped()) return {};
    {
        Platform::StdMutexLock guard(m_lock);
        const auto made = m_entries.find(key);
        if (made != m_entries.end() && made->second.first == m_connectedFamily) return made->second.second;
    }
    int result = 0;
    SocketAddressList addresses;
    if (!Answer(*name, address.Port, bounds, result, addresses)) return {};
    if (result != 0) {
        if (failure != nullptr) *failure = result;
        return {};
    }
    const int family = ConnectedFamilyFirst(addresses);
    std::vector<std::string> numeric;
    numeric.reserve(addresses.size());
    for (const SocketAddress& one : addresses) {
        numeric.push_back(one.ToNumericString());
        // libcurl's entry reader takes no address with a zone (a link-local answer): the name is
        // left to libcurl then, as without the run's names.
        if (numeric.back().find('%') != std::string::npos) return {};
    }
    std::string entry = ResolveListEntry(HostPort{*name, address.Port}, numeric);
    Platform::StdMutexLock guard(m_lock);
    m_entries.insert_or_assign(key, std::make_pair(family, entry));
    return entry;
}

void RunNames::Connected(const std::string& numericAddress) {
    const int family = FamilyOf(numericAddress);
    if (family == AF_UNSPEC) return;
    Platform::StdMutexLock guard(m_lock);
    m_connectedFamily = family;
}

std::shared_ptr<ProxyAddressPool> RunNames::ProxyPool(const HostPort& proxy,
                                                      const Platform::WaitBounds& bounds) {
    if (proxy.Host.empty()) return nullptr;
    const std::pair<std::string, uint16_t> key{Key(proxy.Host), proxy.Port};
    {
        Platform::StdMutexLock guard(m_lock);
        const auto found = m_pools.find(key);
        if (found != m_pools.end()) return found->second;
    }
    // Waited for without the lock held: a lookup may take long, and the stop ends it.
    int result = 0;
    SocketAddressList addresses;
    if (!Answer(proxy.Host, proxy.Port, bounds, result, addresses) || result != 0) return nullptr;
    auto pool = std::make_shared<ProxyAddressPool>(proxy.Host, proxy.Port, std::move(addresses));
    Platform::StdMutexLock guard(m_lock);
    // A caller that came meanwhile put its pool in first: that one is the run's.
    return m_pools.try_emplace(key, std::move(pool)).first->second;
}

} // namespace Network
