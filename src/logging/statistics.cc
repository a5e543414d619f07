/*
 * Counts records per channel name in a map that one lock guards; the pointer Count returns stays
 * usable after the lock is left, because map entries do not move when others are added.
 */
#include "logging/statistics.h"

namespace Logging {

void ChannelStatistics::Note(const std::string& name) {
    Platform::StdMutexLock lock(m_lock);
    if (m_counts.size() < kMaxNames && m_counts.find(name) == m_counts.end()) m_counts.emplace(name, 0);
}

std::atomic<int32_t>* ChannelStatistics::Count(std::string_view name) {
    Platform::StdMutexLock lock(m_lock);
    auto it = m_counts.find(name);
    if (it == m_counts.end()) {
        // Only a new name meets this bound: with 4096 entered, known names still count and a
        // 4097th gets null.
        if (m_counts.size() >= kMaxNames) return nullptr;
        it = m_counts.emplace(std::string(name), 0).first;
    }
    it->second.fetch_add(1, std::memory_order_relaxed);
    return &it->second;
}

std::map<std::string, int32_t> ChannelStatistics::Copy() {
    std::map<std::string, int32_t> result;
    Platform::StdMutexLock lock(m_lock);
    for (const auto& entry : m_counts)
        result.emplace(entry.first, entry.second.load(std::memory_order_relaxed));
    return result;
}

void ChannelStatistics::Clear() {
    Platform::StdMutexLock lock(m_lock);
    m_counts.clear();
}

} // namespace Logging
