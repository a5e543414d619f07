// The dispatch of a record through one table: to the channel it names (or every channel its
// pattern matches), each channel's backend written under its own lock, then its links; a
// redirected channel hands the record on instead. Each channel takes a record once, however
// links and redirections meet. And the storage of the records of level 5 and above, which a
// failing process must still be able to log without memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/channel_table.h"
#include "logging/log_record.h"
#include "logging/statistics.h"

namespace Logging {

class RecordDispatch {
public:
    using Table = ChannelTable::Table;
    using Channel = ChannelTable::Channel;

    // Sends `record` to `target` (a channel name, or a pattern of names) of `table`, counting it
    // for every name it reaches in `statistics`. `target` stays valid for the call.
    static void ToChannels(const Table& table, std::string_view target, LogRecord& record,
                           ChannelStatistics& statistics);

private:
    // The channels a record reached. The names point into the record or into the table.
    struct Visited {
        std::string_view inlineNames[8];
        size_t count = 0;
        std::vector<std::string_view> more;

        bool Contains(std::string_view name) const;
        void Add(std::string_view name);
    };

    RecordDispatch(const Table& table, LogRecord& record, ChannelStatistics& statistics)
        : m_table(table), m_record(record), m_statistics(statistics) {}
    // To a channel by name: once per record; counted; to its backend when it exists.
    void WriteToChannel(std::string_view name);
    // To a channel's backend: to its redirection instead, or written (unless the backend filters it
    // out) and then to its links.
    void WriteToBackend(const Channel& channel);

    const Table& m_table;
    LogRecord& m_record;
    ChannelStatistics& m_statistics;
    Visited m_visited;
};

// Records of level 5 and above are built in preallocated storage, one per record kind, when it is
// free (another thread's record, or one logged while one is dispatched, is built on the stack).
class PreallocatedRecords {
public:
    enum Slot { kFormatted, kRaw, kTrace, kError, kEnter, kLeave, kCount };

    // Builds the record of `args` and hands it to `send`.
    template <class Send, class... Args>
    static void Emit(Slot slot, int32_t level, Send&& send, Args&&... args);
    // In a forked child: threads of the parent that were building a record in preallocated storage
    // are not here, so their slots are free (the one the forking thread itself may use is kept).
    static void FreeOthersInChild();

private:
    // `busy` is taken by exchange; its taker then names itself in `owner` (the address of its
    // t_owner), so that a forked child can free the slots that threads of the parent held.
    struct Storage {
        alignas(LogRecord) unsigned char bytes[sizeof(LogRecord)];
        std::atomic<bool> busy{false};
        std::atomic<const void*> owner{nullptr};
    };
    static Storage s_slots[kCount];
    static thread_local char t_owner;
};

inline PreallocatedRecords::Storage PreallocatedRecords::s_slots[kCount];
inline thread_local char PreallocatedRecords::t_owner;

template <class Send, class... Args>
void PreallocatedRecords::Emit(Slot slot, int32_t level, Send&& send, Args&&... args) {
    Storage& pre = s_slots[slot];
    if (level >= CRITICAL_ERROR && !pre.busy.exchange(true, std::memory_order_acquire)) {
        pre.owner.store(&t_owner, std::memory_order_relaxed);
        LogRecord* record = new (pre.bytes) LogRecord(std::forward<Args>(args)...);
        struct Release {
            LogRecord* record;
            Storage& pre;
            ~Release() {
                record->~LogRecord();
                pre.owner.store(nullptr, std::memory_order_relaxed);
                pre.busy.store(false, std::memory_order_release);
            }
        } release{record, pre};
        send(*record);
        return;
    }
    LogRecord record(std::forward<Args>(args)...);
    send(record);
}

} // namespace Logging
