// Per-name record counts: every channel name that records or calls gave, with the number of
// records written to that name. Entries are never removed (but by Clear), so a backend keeps a
// pointer to its count and counts its records without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/std_mutex.h"

namespace Logging {

class ChannelStatistics {
public:
    // Received records name any channel they like: past this bound, names not yet counted are no
    // longer entered.
    static constexpr size_t kMaxNames = 4096;

    // Enters `name` with count 0 when it is not there yet.
    void Note(const std::string& name);
    // Counts a record for `name`; answers its entry (null past the bound of names).
    std::atomic<int32_t>* Count(std::string_view name);
    std::map<std::string, int32_t> Copy();
    void Clear();

    // Held across a fork (see LoggingManager::HoldForFork).
    void Lock() ACQUIRE(m_lock) { m_lock.Lock(); }
    void Unlock() RELEASE(m_lock) { m_lock.Unlock(); }

private:
    // Held only around a few reads and writes of memory, never while anything else is waited for.
    Platform::StdMutex m_lock;
    std::map<std::string, std::atomic<int32_t>, std::less<>> m_counts GUARDED_BY(m_lock);
};

} // namespace Logging
