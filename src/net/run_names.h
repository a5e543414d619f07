// The run's names: each host name looked up once a run, in the background, and its answer (the
// addresses as the resolver gave them, or its failure) kept for every later user: the TCP checks,
// the HTTP transport's requests (libcurl is handed the addresses, CURLOPT_RESOLVE), the pools of a
// proxy's addresses and the storage library. One table is made for a run and handed to each user
// that takes part in it; a user without one looks names up itself, as before the run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/host_port.h"
#include "net/proxy_pool.h"
#include "net/socket_address.h"
#include "platform/std_mutex.h"
#include "platform/thread_annotations.h"
#include "platform/wait.h"

namespace Network {

// The words for a name whose answer a user waited `waitedMs` for in vain (the lookup goes on in
// the background): "the resolver did not answer in time (waited 10.0 s)".
std::string NotAnsweredInTime(int64_t waitedMs);

class RunNames {
public:
    // The system's hosts file, which the C library reads before it asks the resolver.
    static constexpr const char* kHostsFile = "/etc/hosts";

    RunNames();
    // With the hosts file at `hostsFile` (the one the C library reads, for a test's own).
    explicit RunNames(std::string hostsFile);
    RunNames(const RunNames&) = delete;
    RunNames& operator=(const RunNames&) = delete;

    // The form a name is kept by: ASCII letters in lower case (the resolver reads names in any
    // case); every other byte as it is. The one rule for every table of names.
    static std::string Key(std::string_view host);

    // Starts looking `host` up, unless it was already (a name is looked up once).
    void Start(const std::string& host) EXCLUDES(m_lock);

    // The answer for `host` (looked up now when it was not started): waits for it within the
    // bounds. True once the answer is there: `result` is the resolver's code (0 with addresses,
    // EAI_... for a failure) and `addresses` are its addresses, each with `port`. False when the
    // stop or the deadline of the bounds came first (the lookup goes on, for a later caller).
    //
    // A lookup the resolver left unanswered for as long as the system waits (EAI_AGAIN) is asked
    // once more, and only where the resolver (DNS) has answered another name of the run (found, or
    // said not to exist): the resolver works then, and its answer for this name came late or was
    // lost, as on a busy machine with a resolver whose answers come a little before the system's
    // wait ends. An address found for a name the hosts file lists came from that file, not from
    // the resolver. A resolver that answered nothing in the run is taken at its word: one wait, not
    // two. Every user of the name shares that second lookup and its answer is the run's from then
    // on.
    // `systemError`, when given, is set to the system's error of a lookup that failed with
    // EAI_SYSTEM where it is known (NameLookup::SystemError), and to 0 otherwise.
    bool Answer(const std::string& host, uint16_t port, const Platform::WaitBounds& bounds, int& result,
                SocketAddressList& addresses, int* systemError = nullptr) EXCLUDES(m_lock);

    // The longest host libcurl's reader of resolve entries takes (its buffer of 256 bytes).
    static constexpr std::size_t kLongestCurlEntryHost = 255;

    // libcurl's resolve entry for `address` from the answer ("HOST:PORT:ADDRESS,..." with an IPv6
    // address in brackets, the name in its ASCII form, AsciiName), waited for within the bounds;
    // empty where libcurl looks the host up itself and says what it says: for an address (an IPv6
    // one with or without its zone too), a name libcurl's entry reader cannot take (longer than
    // kLongestCurlEntryHost, no ASCII form, an answer with a zone), a failure, and when the
    // bounds ended first. The addresses stand in the resolver's order, but those of the family that
    // carried the run's last connection (Connected) go first: on a network whose IPv6 goes
    // nowhere, only the run's first connection to a name of both families waits for libcurl to
    // try IPv4 beside it. An entry is made once for each family that goes first (every request of
    // a transport asks for it); later calls answer the one made.
    // `failure`, when given, is set to the resolver's code (EAI_...) where the run's lookup of the
    // name failed, and to 0 otherwise: a request to that name fails at once with the run's answer,
    // since libcurl would only ask the same resolver again.
    std::string CurlResolveEntry(const HostPort& address, const Platform::WaitBounds& bounds,
                                 int* failure = nullptr) EXCLUDES(m_lock);

    // The run's answer for `address`'s name as a connection tries it, waited for within the
    // bounds: true with `result` 0 and the numeric addresses (an IPv6 one without brackets, with
    // its zone where it has one) in the order of CurlResolveEntry, or with the resolver's code
    // (EAI_...) and none. False for a host that is an address (nothing to look up), and when the
    // bounds ended first.
    bool NumericAnswer(const HostPort& address, const Platform::WaitBounds& bounds, int& result,
                       std::vector<std::string>& numeric) EXCLUDES(m_lock);

    // Tells which address (numeric text) carried a connection made from a resolve entry.
    void Connected(const std::string& numericAddress) EXCLUDES(m_lock);

    // Changed by every change of an answer CurlResolveEntry gives (an entry made, the family that
    // goes first changed), to a number no table of names of the process had before: an entry given
    // while the number read before asking for it stays the answer while the number stays (read
    // with acquire: the number changes once the change is made).
    uint64_t EntriesVersion() const { return m_entriesVersion.load(std::memory_order_acquire); }

    // The pool of the proxy `proxy`'s addresses for the whole run (its host as HostPort keeps it,
    // an IPv6 address without brackets), made from the run's answer for its name, waited for
    // within `bounds`. Null when the name did not resolve (that answer is kept as every other:
    // a later call answers null at once) or the bounds ended first (a later call waits again).
    std::shared_ptr<ProxyAddressPool> ProxyPool(const HostPort& proxy, const Platform::WaitBounds& bounds)
        EXCLUDES(m_lock);

private:
    std::shared_ptr<const NameLookup> LookupOf(const std::string& host) EXCLUDES(m_lock);
    // The lookup that stands for `host` once `failed` (the one that was waited for) ended
    // unanswered: a second one, made once for the name where another name of the run has had an
    // answer; null where none is made (the failure stays the run's answer).
    std::shared_ptr<const NameLookup> AgainOf(const std::string& host,
                                              const std::shared_ptr<const NameLookup>& failed)
        EXCLUDES(m_lock);

    // The names the hosts file lists (by Key), read at the first call of the run's table.
    const std::set<std::string>& HostsNames();

    // Moves the addresses of the family that carried the run's last connection to the front (in
    // their order); answers that family (AF_UNSPEC: none yet, nothing moved).
    int ConnectedFamilyFirst(SocketAddressList& addresses) EXCLUDES(m_lock);

    const std::string m_hostsFile;
    std::once_flag m_hostsRead;
    std::set<std::string> m_hostsNames; // written once, under m_hostsRead
    Platform::StdMutex m_lock;
    std::map<std::string, std::shared_ptr<const NameLookup>> m_lookups GUARDED_BY(m_lock);
    // The names (keys) whose lookup was made a second time; each is made again at most once.
    std::set<std::string> m_askedAgain GUARDED_BY(m_lock);
    std::map<std::pair<std::string, uint16_t>, std::shared_ptr<ProxyAddressPool>> m_pools GUARDED_BY(m_lock);
    // The family of the address that carried the run's last connection (AF_UNSPEC: none yet).
    std::atomic<int> m_connectedFamily{AF_UNSPEC};
    std::atomic<uint64_t> m_entriesVersion;
    // A name and a port, looked up in m_entries without a copy of the name.
    struct EntryKey {
        std::string_view Name;
        uint16_t Port;
    };
    struct EntryOrder {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const int names = Name(a).compare(Name(b));
            return names < 0 || (names == 0 && Port(a) < Port(b));
        }
        static std::string_view Name(const std::pair<std::string, uint16_t>& key) { return key.first; }
        static std::string_view Name(const EntryKey& key) { return key.Name; }
        static uint16_t Port(const std::pair<std::string, uint16_t>& key) { return key.second; }
        static uint16_t Port(const EntryKey& key) { return key.Port; }
    };
    // libcurl's entries made so far, by name (its ASCII form, as given) and port: the family they
    // put first and the entry (a name whose answer gives none has none here).
    std::map<std::pair<std::string, uint16_t>, std::pair<int, std::string>, EntryOrder>
        m_entries GUARDED_BY(m_lock);
};

} // namespace Network
