/*
 * Walks depth-first from a target name to the backends that write the record. ToChannels picks the
 * starting names; WriteToChannel and WriteToBackend then call each other along redirections and
 * links, sharing one visited set that ends the walk.
 */
#include "logging/dispatch.h"

#include "logging/check.h"
#include "logging/self_trace.h"

namespace Logging {

bool RecordDispatch::Visited::Contains(std::string_view name) const {
    // `count` runs past the array: after ten names, eight are inline and two in `more`, hence the
    // second bound.
    for (size_t i = 0; i < count && i < 8; ++i) {
        if (inlineNames[i] == name) return true;
    }
    for (std::string_view n : more) {
        if (n == name) return true;
    }
    return false;
}

void RecordDispatch::Visited::Add(std::string_view name) {
    if (count < 8)
        inlineNames[count] = name;
    else
        more.push_back(name);
    ++count;
}

void RecordDispatch::ToChannels(const Table& table, std::string_view target, LogRecord& record,
                                ChannelStatistics& statistics) {
    RecordDispatch dispatch(table, record, statistics);
    if (!IsPatternName(target)) {
        dispatch.WriteToChannel(target);
        return;
    }
    for (const std::string& match : table.ResolveChannels(std::string(target))) {
        auto it = table.channels.find(match);
        if (it != table.channels.end()) dispatch.WriteToChannel(it->first);
    }
}

void RecordDispatch::WriteToChannel(std::string_view name) {
    if (m_visited.Contains(name)) return;
    // Marked before anything is written, which ends cycles: if A links to B and B to A, the second
    // visit to A returns above.
    m_visited.Add(name);
    const Channel* channel = m_table.Find(name);
    Backend* backend = channel != nullptr ? channel->backend.get() : nullptr;
    // A counter the backend already holds is raised directly; otherwise the statistics are asked
    // by name, and the entry found is handed to the backend for later records.
    if (std::atomic<int32_t>* counter = backend != nullptr ? backend->EventCounter() : nullptr) {
        counter->fetch_add(1, std::memory_order_relaxed);
    } else if (std::atomic<int32_t>* entry = m_statistics.Count(name);
               entry != nullptr && backend != nullptr) {
        backend->SetEventCounter(entry);
    }
    if (channel != nullptr) WriteToBackend(*channel);
}

void RecordDispatch::WriteToBackend(const Channel& channel) {
    if (!channel.redirect.empty()) {
        WriteToChannel(channel.redirect);
        return;
    }
    Backend& backend = *channel.backend;
    {
        // The only lock held while the backend writes is its own.
        BackendLockHold hold(backend.Lock());
        if (!backend.IsStopped() && !backend.IsFiltered(m_record)) {
            backend.CountUsage();
            WritingScope scope(&backend);
            backend.Write(m_record);
        }
    }
    // Links are followed after the lock is released, even when the backend was stopped or filtered
    // the record.
    for (const std::string& link : channel.links) {
        if (!LOGGING_CHECK(m_table.Find(link) != nullptr,
                           "it != Channels.end() || !\"logging: Invalid link\""))
            continue;
        WriteToChannel(link);
    }
}

void PreallocatedRecords::FreeOthersInChild() {
    for (Storage& pre : s_slots) {
        // A slot whose taker had not yet stored its owner is freed too; the forking thread's
        // t_owner keeps its address in the child.
        if (pre.busy.load() && pre.owner.load() != &t_owner) {
            pre.owner.store(nullptr);
            pre.busy.store(false);
        }
    }
}

} // namespace Logging
