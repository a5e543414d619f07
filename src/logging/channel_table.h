// The manager's channel table and its snapshots. The table (backends, links, redirections, the
// default name, the settings for new backends) is one immutable value. A reader takes a reference
// to the current table and walks it holding no lock; a change copies the table, edits the copy
// and publishes it whole under the publisher's lock, which is never held while anything else is
// waited for. A table goes with the last reader that still walks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/names.h"
#include "platform/std_mutex.h"

namespace Logging {

// The predefined channels: made on first use.
class PredefinedChannels {
public:
    static bool IsPredefined(std::string_view name);
    // A null configuration for "null", a debugger configuration for "debugger" and "panic".
    static std::unique_ptr<ChannelConfig> MakeConfig(std::string_view name);
};

// The reserved name (the pointer with every bit set): records to it are dropped, operations refuse it.
bool IsReservedName(const char* name);
// IsPatternName (names.h) for a name given through the interface: neither null nor the reserved
// name is one.
bool IsPatternName(const char* name);

class ChannelTable {
public:
    // One channel as records see it: its backend, the channels its records also go to and the
    // one they go to instead.
    struct Channel {
        std::shared_ptr<Backend> backend;
        // Names of channels that receive every record this one receives, in the order added.
        std::vector<std::string> links;
        // When set, records go to this channel instead: this backend neither writes nor follows
        // its links.
        std::string redirect;

        // Adds a link: 0, or LOGGING_RC_CHANNEL_DOES_NOT_EXIST when `name` is linked already.
        uint32_t AddLink(const std::string& name);
        // Removes a link: 0, or LOGGING_RC_CHANNEL_DOES_NOT_EXIST when `name` is not linked.
        uint32_t RemoveLink(const std::string& name);
    };
    using ChannelMap = std::map<std::string, Channel, std::less<>>;

    // Everything a record reads of the manager. A published table keeps these: every link and
    // redirection names a channel of the table; no channel reaches itself through links and
    // redirections; the default name is a channel of the table or a predefined name. A backend
    // is stopped once a table without it is published, with one exception: a kind change whose
    // new backend cannot open beside the old one stops the old one first, and the current table
    // lists it, stopped, until the new one (or the channel's removal) is published.
    struct Table {
        ChannelMap channels;
        // The default channel's name; "debugger" at first. Never empty.
        std::string defaultName = "debugger";
        // Settings that making a backend reads (Initialize sets them).
        std::string logFolder;
        uint16_t minPort = 24100;
        uint16_t maxPort = 24300;

        const Channel* Find(std::string_view name) const;
        // The default name for a null or empty name, else the name itself.
        std::string ResolveName(const char* name) const;
        // The names `name` (a pattern or not) stands for, in table order; none for a pattern that
        // does not compile (traced).
        std::vector<std::string> ResolveChannels(const std::string& name) const;
        // False when the channel `start` reaches a channel twice, or a missing one, through
        // redirections and links.
        bool CheckLinkLoop(const std::string& start) const;
        // A default name that names no channel and no predefined one becomes "debugger".
        void RepairDefault();
        // Takes a channel out with every link and redirection to it; repairs the default.
        void EraseChannel(ChannelMap::iterator it);
    };
    using TablePtr = std::shared_ptr<const Table>;
    class Reader;

    ChannelTable();
    // The threads' cached references point here: the table lives as long as the process.
    ~ChannelTable() = default;
    ChannelTable(const ChannelTable&) = delete;
    ChannelTable& operator=(const ChannelTable&) = delete;

    // The current table, with a reference taken under the publisher's lock.
    TablePtr Snapshot() const;
    // Copies the current table, lets `edit` change the copy and publishes it, all under the
    // publisher's lock; `edit` answers whether to publish. An edit only changes the copy: it
    // calls no backend and logs nothing, so the lock is never held while anything else is waited
    // for.
    template <class Edit>
    void Change(Edit&& edit);

    // Fork handlers' part: holds the publisher's lock across the fork while `table` is still the
    // current table (false, and nothing held, when it changed since). After the fork both sides
    // let go; the child also drops the references of the threads it does not have into
    // `leftovers` (dropped by the caller once every lock is given back).
    bool HoldForFork(const TablePtr& table) TRY_ACQUIRE(true, m_publishLock);
    // The same, for a fork that has waited long enough: holds the publisher's lock first and
    // answers the current table, which no change can replace until ReleaseAfterFork. Its holders
    // wait for nothing, so the caller may try (never wait for good) other locks under it.
    TablePtr HoldCurrentForFork() ACQUIRE(m_publishLock);
    void ReleaseAfterFork(bool child, std::vector<std::shared_ptr<const void>>& leftovers)
        RELEASE(m_publishLock);

private:
    struct ReaderCache;

    // Publishes `next` under the publisher's lock (which the caller holds) and sweeps the idle
    // threads' references; the references given up go to `released`, to be dropped after the
    // lock.
    void PublishLocked(TablePtr next, std::vector<TablePtr>& released) REQUIRES(m_publishLock);

    // The publisher's lock: guards m_table, and orders the changes of the table (each one copies
    // the table it replaces under it). Held only inside Snapshot, Change and the thread caches'
    // renewal, never while a backend is called or a record is logged; and across a fork (whose
    // last try holds it while it tries the locks of the backends made since its look at the
    // table, for a bounded time).
    mutable Platform::StdMutex m_publishLock;
    // The current table; never null. Written only under m_publishLock (PublishLocked); read under
    // it with a reference taken (Snapshot, Reader).
    TablePtr m_table GUARDED_BY(m_publishLock);
    // Every thread's cached reference (ReaderCache); the list is guarded by m_publishLock, each
    // entry's table by its own state.
    std::vector<ReaderCache*> m_readerCaches GUARDED_BY(m_publishLock);
    // Moved on (under m_publishLock, after m_table) by every publication: a thread's cached
    // reference is the current table while the generation it read with it is still this one.
    std::atomic<uint64_t> m_generation{1};
};

// The table a record (or a query) works with, held for the reader's whole scope. The outermost
// reader of a thread uses the thread's cached reference, renewed only when a change was published
// since; a reader nested in another one (a backend that logs or queries from inside its write)
// takes a reference of its own.
class ChannelTable::Reader {
public:
    explicit Reader(ChannelTable& owner);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const Table& operator*() const { return *m_table; }
    const Table* operator->() const { return m_table; }
    // Reads the current table again (after this thread changed it). Views into the table read
    // before are no longer valid.
    void Renew() { Take(); }

private:
    void Take();

    ChannelTable& m_owner;
    ReaderCache* const m_cache;
    TablePtr m_pin;
    const Table* m_table = nullptr;
};

template <class Edit>
void ChannelTable::Change(Edit&& edit) {
    std::vector<TablePtr> released;
    {
        Platform::StdMutexLock lock(m_publishLock);
        auto next = std::make_shared<Table>(*m_table);
        if (edit(*next)) PublishLocked(std::move(next), released);
    }
    // The tables replaced go here (or with their last readers), outside the lock.
}

} // namespace Logging
