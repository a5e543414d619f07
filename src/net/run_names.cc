#include "net/run_names.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Network {

namespace {

// The last number given to a version of a table's entries (RunNames::EntriesVersion), for all of
// the process's tables: each number is given once.
std::atomic<uint64_t> g_lastEntriesVersion{0};

uint64_t NextEntriesVersion() { return g_lastEntriesVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

// The most bytes of the hosts file read: a list of blocked names runs to a few MiB.
constexpr std::size_t kMostHostsFileBytes = std::size_t{16} << 20;

// Whether `field` is an address as the C library takes a hosts line's first field: IPv4 or IPv6
// (the latter with a zone after a "%").
bool IsHostsAddress(const std::string& field) {
    unsigned char bytes[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, field.c_str(), bytes) == 1) return true;
    const std::string address = field.substr(0, field.find('%'));
    return ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

// The names the hosts file at `path` lists (each by RunNames::Key), as the C library reads it: an
// address, then the host's names, blanks between them, from a "#" to the line's end a comment; a
// line whose first field is no address lists nothing. Only a regular file is read (a FIFO or a
// device there would hold the reader), its first kMostHostsFileBytes at most. A file that cannot
// be read lists none.
std::set<std::string> HostsFileNames(const std::string& path) {
    std::set<std::string> names;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return names;
    std::string text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        char buffer[65536];
        while (text.size() < kMostHostsFileBytes) {
            const ssize_t got =
                ::read(fd, buffer, std::min(sizeof buffer, kMostHostsFileBytes - text.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        std::string name;
        if (!(fields >> address) || !IsHostsAddress(address)) continue;
        while (fields >> name) names.insert(RunNames::Key(name));
    }
    return names;
}

} // namespace

std::string NotAnsweredInTime(int64_t waitedMs) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(waitedMs) / 1000.0);
    return std::string("the resolver did not answer in time (waited ") + seconds + " s)";
}

RunNames::RunNames() : RunNames(kHostsFile) {}

RunNames::RunNames(std::string hostsFile)
    : m_hostsFile(std::move(hostsFile)), m_entriesVersion(NextEntriesVersion()) {}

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
    // Read before the lock is taken (a file), once a run: only where a lookup was left unanswered.
    const std::set<std::string>& fromHostsFile = HostsNames();
    Platform::StdMutexLock guard(m_lock);
    std::shared_ptr<const NameLookup>& lookup = m_lookups[key];
    // Another caller made the second lookup already: that one is the name's.
    if (lookup != failed) return lookup;
    if (m_askedAgain.count(key) != 0) return nullptr;
    // Whether the resolver works: the resolver answered some other name of the run, with an
    // address or that the name does not exist (a lookup still under way answers EAI_SYSTEM here).
    // The addresses of a name the hosts file lists came from that file.
    const bool answering = std::any_of(m_lookups.begin(), m_lookups.end(), [&](const auto& one) {
        if (one.first == key || one.second == nullptr) return false;
        const int result = one.second->Result();
        if (result == 0) return fromHostsFile.count(one.first) == 0;
        return result == EAI_NONAME || result == EAI_NODATA;
    });
    if (!answering) return nullptr;
    m_askedAgain.insert(key);
    lookup = std::make_shared<const NameLookup>(name);
    return lookup;
}

const std::set<std::string>& RunNames::HostsNames() {
    std::call_once(m_hostsRead, [this] { m_hostsNames = HostsFileNames(m_hostsFile); });
    return m_hostsNames;
}

void RunNames::Start(const std::string& host) {
    if (!host.empty()) LookupOf(host);
}

bool RunNames::Answer(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds, int& result,
                      SocketAddressList& addresses, int* systemError) {
    addresses.clear();
    result = EAI_NONAME;
    if (systemError != nullptr) *systemError = 0;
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
    if (systemError != nullptr) *systemError = lookup->SystemError();
    addresses = lookup->Addresses(port);
    if (result == 0 && addresses.empty()) result = EAI_NODATA;
    return true;
}

bool RunNames::NumericAnswer(const HostPort& address, const Platform::WaitBounds& bounds, int& result,
                             std::vector<std::string>& numeric) {
    numeric.clear();
    result = 0;
    if (address.Host.empty() || AddressFamilyOf(address.Host) != AF_UNSPEC) return false;
    SocketAddressList addresses;
    if (!Answer(address.Host, address.Port, bounds, result, addresses)) return false;
    if (result != 0) return true;
    ConnectedFamilyFirst(addresses);
    numeric.reserve(addresses.size());
    for (const SocketAddress& one : addresses) numeric.push_back(one.ToNumericString());
    return true;
}

int RunNames::ConnectedFamilyFirst(SocketAddressList& addresses) {
    const int family = m_connectedFamily.load(std::memory_order_relaxed);
    if (family != AF_UNSPEC)
        std::stable_partition(addresses.begin(), addresses.end(),
                              [family](const SocketAddress& one) { return one.Family() == family; });
    return family;
}

std::string RunNames::CurlResolveEntry(const HostPort& address, const Platform::WaitBounds& bounds,
                                       int* failure) {
    if (failure != nullptr) *failure = 0;
    if (bounds.Stopped()) return {};
    // An answer does not change once there: its entry is made again only when the family that
    // goes first does. An entry made stands under the name's ASCII form, which a name in ASCII is
    // as given: the entry every later request of a transport asks for is found here without
    // reading the name again.
    {
        Platform::StdMutexLock guard(m_lock);
        const auto made = m_entries.find(EntryKey{address.Host, address.Port});
        if (made != m_entries.end() &&
            made->second.first == m_connectedFamily.load(std::memory_order_relaxed))
            return made->second.second;
    }
    // An address needs no entry (and libcurl's entry reader takes no IPv6 address with a zone as
    // the entry's host); a name stands in the entry in the ASCII form libcurl looks it up by.
    if (address.Host.empty() || AddressFamilyOf(address.Host) != AF_UNSPEC) return {};
    const std::optional<std::string> name = AsciiName(address.Host);
    if (!name || name->size() > kLongestCurlEntryHost) return {};
    std::pair<std::string, uint16_t> key{*name, address.Port};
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
    m_entries.insert_or_assign(std::move(key), std::make_pair(family, entry));
    m_entriesVersion.store(NextEntriesVersion(), std::memory_order_release);
    return entry;
}

void RunNames::Connected(const std::string& numericAddress) {
    // Only an IPv6 address holds a ":": the family that goes first already is the one this text
    // would make it, or the text is no address and changes nothing. Either way nothing changes,
    // and the text is not read as an address (every request of a transport tells its address).
    const int named = numericAddress.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (named == m_connectedFamily.load(std::memory_order_relaxed)) return;
    const int family = AddressFamilyOf(numericAddress);
    if (family == AF_UNSPEC) return;
    m_connectedFamily.store(family, std::memory_order_relaxed);
    m_entriesVersion.store(NextEntriesVersion(), std::memory_order_release);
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
