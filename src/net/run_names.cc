#include "net/run_names.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <netdb.h>
#include <vector>

#include "net/host_port.h"
#include "platform/std_mutex.h"

namespace Network::RunNames {

namespace {

std::atomic<bool> g_enabled{false};
// The family of the address that carried the run's last connection (AF_UNSPEC: none yet).
std::atomic<int> g_connectedFamily{AF_UNSPEC};

struct Table {
    Platform::StdMutex Lock;
    std::map<std::string, std::shared_ptr<const NameLookup>> Lookups GUARDED_BY(Lock);
};

Table& Names() {
    static Table* table = new Table(); // never destroyed: a lookup may outlive the run's end
    return *table;
}

// Names are kept by their lower-case form: the resolver reads them in any case.
std::shared_ptr<const NameLookup> LookupOf(const std::string& host) {
    std::string key = host;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Table& table = Names();
    Platform::StdMutexLock guard(table.Lock);
    std::shared_ptr<const NameLookup>& lookup = table.Lookups[key];
    if (lookup == nullptr) lookup = std::make_shared<const NameLookup>(host);
    return lookup;
}

// The family of a numeric address text; AF_UNSPEC for any other text.
int FamilyOf(const std::string& host) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, host.c_str(), bytes) == 1) return AF_INET;
    if (::inet_pton(AF_INET6, host.c_str(), bytes) == 1) return AF_INET6;
    return AF_UNSPEC;
}

bool IsNumeric(const std::string& host) { return FamilyOf(host) != AF_UNSPEC; }

} // namespace

void Enable(bool on) { g_enabled.store(on, std::memory_order_release); }

bool Enabled() { return g_enabled.load(std::memory_order_acquire); }

void Start(const std::string& host) {
    if (!host.empty()) LookupOf(host);
}

bool Answer(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds, int& result,
            SocketAddressList& addresses) {
    addresses.clear();
    result = EAI_NONAME;
    if (host.empty()) return true;
    if (bounds.Stopped()) return false;
    const std::shared_ptr<const NameLookup> lookup = LookupOf(host);
    if (!lookup->Wait(bounds)) return false;
    result = lookup->Result();
    addresses = lookup->Addresses(port);
    if (result == 0 && addresses.empty()) result = EAI_NODATA;
    return true;
}

std::string CurlResolveEntry(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds) {
    if (host.empty() || IsNumeric(host)) return {};
    int result = 0;
    SocketAddressList addresses;
    if (!Answer(host, port, bounds, result, addresses) || result != 0) return {};
    const int family = g_connectedFamily.load(std::memory_order_relaxed);
    if (family != AF_UNSPEC)
        std::stable_partition(addresses.begin(), addresses.end(),
                              [family](const SocketAddress& address) { return address.Family() == family; });
    std::vector<std::string> numeric;
    for (const SocketAddress& address : addresses) numeric.push_back(address.ToNumericString());
    return ResolveListEntry(HostPort{host, port}, numeric);
}

void Connected(const std::string& numericAddress) {
    const int family = FamilyOf(numericAddress);
    if (family != AF_UNSPEC) g_connectedFamily.store(family, std::memory_order_relaxed);
}

namespace Testing {
void Forget() {
    Table& table = Names();
    Platform::StdMutexLock guard(table.Lock);
    table.Lookups.clear();
    g_connectedFamily.store(AF_UNSPEC, std::memory_order_relaxed);
}
} // namespace Testing

} // namespace Network::RunNames
