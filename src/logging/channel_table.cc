#include "logging/channel_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <utility>

#include "logging/self_trace.h"

namespace Logging {
namespace {

// Readers of the calling thread that are still using the table they read (see Reader).
thread_local int t_readDepth = 0;
// Set once the calling thread's cached table is destroyed (the thread is ending).
thread_local bool t_cacheGone = false;
// The calling thread's cache while it exists (see ChannelTable::ReaderCache).
thread_local const void* t_cache = nullptr;

} // namespace

// ---- Names --------------------------------------------------------------------------------------

bool PredefinedChannels::IsPredefined(std::string_view name) {
    return name == "null" || name == "debugger" || name == kPanicChannel;
}

std::unique_ptr<ChannelConfig> PredefinedChannels::MakeConfig(std::string_view name) {
    if (name == "null") return std::make_unique<NullConfig>();
    if (name == "debugger" || name == kPanicChannel) return std::make_unique<DebuggerConfig>();
    return nullptr;
}

bool IsReservedName(const char* name) { return name == LOG_RESERVED_CHANNEL; }

bool IsPatternName(const char* name) {
    return name != nullptr && !IsReservedName(name) && IsPatternName(std::string_view(name));
}

// ---- A table ------------------------------------------------------------------------------------

uint32_t ChannelTable::Channel::AddLink(const std::string& name) {
    if (std::find(links.begin(), links.end(), name) != links.end()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    links.push_back(name);
    return LOGGING_RC_NOERROR;
}

uint32_t ChannelTable::Channel::RemoveLink(const std::string& name) {
    auto it = std::find(links.begin(), links.end(), name);
    if (it == links.end()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    links.erase(it);
    return LOGGING_RC_NOERROR;
}

const ChannelTable::Channel* ChannelTable::Table::Find(std::string_view name) const {
    auto it = channels.find(name);
    return it != channels.end() ? &it->second : nullptr;
}

std::string ChannelTable::Table::ResolveName(const char* name) const {
    if (name == nullptr || *name == '\0') return defaultName;
    return name;
}

std::vector<std::string> ChannelTable::Table::ResolveChannels(const std::string& name) const {
    std::vector<std::string> names;
    if (!IsPatternName(name.c_str())) {
        if (Find(name) != nullptr) names.push_back(name);
        return names;
    }
    try {
        const std::regex pattern(name.substr(3), std::regex::ECMAScript);
        for (const auto& entry : channels) {
            if (std::regex_match(entry.first, pattern)) names.push_back(entry.first);
        }
    } catch (const std::regex_error& e) {
        SelfTraceFormat("regex_error caught: %s", e.what() != nullptr ? e.what() : "?");
        names.clear();
    }
    return names;
}

bool ChannelTable::Table::CheckLinkLoop(const std::string& start) const {
    std::vector<std::string> visited;
    std::function<bool(const std::string&)> walk = [&](const std::string& name) {
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) return false;
        const Channel* channel = Find(name);
        if (channel == nullptr) return false;
        visited.push_back(name);
        if (!channel->redirect.empty() && !walk(channel->redirect)) return false;
        for (const std::string& link : channel->links) {
            if (!walk(link)) return false;
        }
        return true;
    };
    return walk(start);
}

void ChannelTable::Table::RepairDefault() {
    if (Find(defaultName) == nullptr && !PredefinedChannels::IsPredefined(defaultName))
        defaultName = "debugger";
}

void ChannelTable::Table::EraseChannel(ChannelMap::iterator it) {
    const std::string name = it->first;
    channels.erase(it);
    RepairDefault();
    for (auto& entry : channels) {
        std::erase(entry.second.links, name);
        if (entry.second.redirect == name) entry.second.redirect.clear();
    }
}

// ---- Reading the table --------------------------------------------------------------------------

// A thread's reference to the table it read last, kept between its records so that a record
// finds the table with one load of the generation and no shared counter touched. `state` says
// who may touch `table`: its thread while kReading, a publishing thread while kSweeping; nobody
// else. A publication sweeps the references of the idle threads (those not reading), and a
// thread that reads on through a publication drops its own reference when it is done, so a
// table, and any backend only it still lists, goes with the last record that found it. A thread
// keeps one cache, for the first table it reads; readers of another table take references of
// their own.
struct ChannelTable::ReaderCache {
    enum : int { kIdle, kReading, kSweeping };
    ChannelTable& owner;
    std::atomic<int> state{kIdle};
    TablePtr table;
    uint64_t generation = 0; // m_generation when `table` was current

    explicit ReaderCache(ChannelTable& table) : owner(table) {
        Platform::StdMutexLock lock(owner.m_publishLock);
        owner.m_readerCaches.push_back(this);
        t_cache = this;
    }
    ~ReaderCache() {
        t_cacheGone = true;
        t_cache = nullptr;
        TablePtr last;
        {
            Platform::StdMutexLock lock(owner.m_publishLock);
            std::erase(owner.m_readerCaches, this);
            last = std::move(table);
        }
    }
    ReaderCache(const ReaderCache&) = delete;
    ReaderCache& operator=(const ReaderCache&) = delete;

    // The calling thread's cache when it is `table`'s, else null.
    static ReaderCache* OfThisThread(ChannelTable& table) {
        static thread_local ReaderCache cache(table);
        return &cache.owner == &table ? &cache : nullptr;
    }
};

ChannelTable::ChannelTable() : m_table(std::make_shared<const Table>()) {}

ChannelTable::Reader::Reader(ChannelTable& owner)
    : m_owner(owner), m_cache(t_readDepth == 0 && !t_cacheGone ? ReaderCache::OfThisThread(owner) : nullptr) {
    ++t_readDepth;
    if (m_cache != nullptr) {
        // A publishing thread sweeping this cache holds it for a few stores only.
        int idle = ReaderCache::kIdle;
        while (!m_cache->state.compare_exchange_weak(idle, ReaderCache::kReading, std::memory_order_acquire))
            idle = ReaderCache::kIdle;
    }
    Take();
}

ChannelTable::Reader::~Reader() {
    --t_readDepth;
    if (m_cache == nullptr) return;
    TablePtr stale;
    if (m_cache->generation != m_owner.m_generation.load(std::memory_order_acquire))
        stale = std::move(m_cache->table);
    m_cache->state.store(ReaderCache::kIdle, std::memory_order_release);
    // `stale` goes here, with no lock held.
}

void ChannelTable::Reader::Take() {
    if (m_cache == nullptr) {
        m_pin = m_owner.Snapshot();
        m_table = m_pin.get();
        return;
    }
    if (m_cache->table == nullptr ||
        m_cache->generation != m_owner.m_generation.load(std::memory_order_acquire)) {
        TablePtr old;
        {
            Platform::StdMutexLock lock(m_owner.m_publishLock);
            old = std::exchange(m_cache->table, m_owner.m_table);
            m_cache->generation = m_owner.m_generation.load(std::memory_order_relaxed);
        }
        // `old` goes here, outside the lock.
    }
    m_table = m_cache->table.get();
}

ChannelTable::TablePtr ChannelTable::Snapshot() const {
    Platform::StdMutexLock lock(m_publishLock);
    return m_table;
}

void ChannelTable::PublishLocked(TablePtr next, std::vector<TablePtr>& released) {
    released.push_back(std::exchange(m_table, std::move(next)));
    m_generation.fetch_add(1, std::memory_order_release);
    for (ReaderCache* cache : m_readerCaches) {
        int idle = ReaderCache::kIdle;
        if (!cache->state.compare_exchange_strong(idle, ReaderCache::kSweeping, std::memory_order_acquire))
            continue; // reading: the thread drops its reference itself when done
        if (cache->table != nullptr) released.push_back(std::move(cache->table));
        cache->state.store(ReaderCache::kIdle, std::memory_order_release);
    }
}

// ---- Fork ---------------------------------------------------------------------------------------

bool ChannelTable::HoldForFork(const TablePtr& table) {
    m_publishLock.Lock();
    if (m_table == table) return true;
    // Changed meanwhile: a backend made since is not held by the caller.
    m_publishLock.Unlock();
    return false;
}

ChannelTable::TablePtr ChannelTable::HoldCurrentForFork() {
    m_publishLock.Lock();
    return m_table;
}

void ChannelTable::ReleaseAfterFork(bool child, std::vector<std::shared_ptr<const void>>& leftovers) {
    if (child) {
        // The other threads' caches stay where their threads left them, unused: their
        // references go (the forking thread's own cache is kept).
        const void* mine = t_cache;
        for (ReaderCache* cache : m_readerCaches) {
            if (cache == mine) continue;
            leftovers.push_back(std::move(cache->table));
            cache->state.store(ReaderCache::kIdle);
        }
        std::erase_if(m_readerCaches, [mine](const ReaderCache* cache) { return cache != mine; });
    }
    m_publishLock.Unlock();
}

} // namespace Logging
