// The "logscope" channel kind: a rotating series of numbered log files ("prefix.N.ext", N = 0 the
// current file) written without making the logging thread wait for the disk. Write only formats
// the record and appends it to an in-memory queue; one writer thread of the process empties the
// queues of every log-scope channel into the channel's file writer: a gzip chunk writer
// (compress 1) or a plain text writer that may compress rotated files (compress 2).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/event.h"
#include "logging/backend.h"

namespace Logging {

class LogScopeBackend : public BaseBackend<LogScopeConfig> {
public:
    using RecordSizes = std::deque<uint64_t>;

    // The file writer of a channel: turns queued bytes into files.
    class LogWriter {
    public:
        explicit LogWriter(LogScopeBackend& backend);
        virtual ~LogWriter() = default;
        LogWriter(const LogWriter&) = delete;
        LogWriter& operator=(const LogWriter&) = delete;

        virtual uint32_t Open() = 0;
        // Writes the queued bytes; `sizes` holds the length of each record, consumed as written.
        virtual void Write(const std::vector<uint8_t>& data, RecordSizes& sizes) = 0;
        virtual void Flush() = 0;
        virtual uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index);
        // "prefix.n.ext" (with the home folder in front when asked).
        virtual std::string MakeFileName(uint32_t index, bool withFolder);
        // A second name generation `index` may have (a generation not compressed yet), or "".
        virtual std::string OtherFileName(uint32_t /*index*/, bool /*withFolder*/) { return {}; }
        // "<prefix>.<index>.<extension>" of `config`, without the folder.
        static std::string MakeFileName(const LogScopeConfig& config, uint32_t index);
        virtual void Rotate();
        virtual void RenameFile(const std::string& from, const std::string& to);
        // In a forked child (from the fork handler, the child's only thread): the file the writer
        // has open is its parent's, which the child never writes into, ends, cuts or rotates; the
        // writer's locks are free again and no thread owns it.
        virtual void ForkedIntoChild() = 0;

        // Takes records from the front of `sizes` while their sum stays below `limit` (the first
        // always; with `crossing` also the first that reaches the limit) and answers their sum;
        // their sizes are appended to `taken` when given.
        static uint64_t TakeChunk(RecordSizes& sizes, uint64_t limit, bool crossing,
                                  RecordSizes* taken = nullptr);
        // Closes gaps in the generations 1 .. maxFiles-1.
        void Compact();
        bool ShiftDown(uint32_t start);

    protected:
        // Records a forked child dropped (the log is its parent's); reported when the writer goes.
        void DropInChild(const std::vector<uint8_t>& data, RecordSizes& sizes);
        void ReportChildDrops();

        // Gives what a failed write left unwritten back to the channel, to be written first at the
        // next attempt: `held` (text the writer had taken before, with its record sizes), then the
        // bytes from `head` to `tail` with `sizes`, which is emptied.
        void HandBack(const uint8_t* head, const uint8_t* tail, RecordSizes& sizes,
                      std::vector<uint8_t> held = {}, RecordSizes heldSizes = {});

        LogScopeBackend& m_backend;
        const LogScopeConfig& m_config;
        // Set in a forked child: the open file is the parent's (see ForkedIntoChild).
        bool m_inherited = false;
        uint64_t m_childDroppedRecords = 0;
        uint64_t m_childDroppedBytes = 0;
    };

    explicit LogScopeBackend(std::string logFolder);
    ~LogScopeBackend() override;

    uint32_t Open(const char* channel) override;
    void Write(LogRecord& record) override;
    void RegisterProperties() override;
    void Stop() override;
    void Flush() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    uint32_t GetProperty(const char* name, std::string& out) override;

    // The queue holds at most this much: a caller that would fill it further waits until the
    // writer thread has taken it (the writer thread itself and a channel without a running
    // writer never wait). A record larger than the bound goes into an empty queue.
    static constexpr size_t kMaxQueueSize = 0x100000;
    // The writer thread is woken to take the queue once this much waits in it; right after a
    // flush, already once kNextQueueSize waits. Once awake, it takes the queue again at once while
    // kNextQueueSize or more waits.
    static constexpr size_t kWakeQueueSize = 0x4000;
    static constexpr size_t kNextQueueSize = 0x1000;

    void Enqueue(const void* data, size_t size);
    // One record made of `count` pieces, copied one after the other into the queue.
    void EnqueuePieces(const std::string_view* pieces, size_t count);
    // The text up to its NUL when `size` is npos; nothing for null.
    void EnqueueText(const char* text, size_t size = std::string::npos);
    // Records a writer could not write (writer thread): queued again in front of those that came
    // since. Until a later attempt writes everything, the log counts as failing: it is tried again
    // when a flush is asked or the flush period has passed, callers never wait for room, and a
    // record that would fill the queue past kMaxQueueSize is dropped, counted, and reported, with
    // a line in the log where records are missing. Called with nothing, it only marks the log
    // failing.
    void Requeue(std::vector<uint8_t> bytes, RecordSizes sizes);
    // A diagnostic line into the channel's own log, only with OF_DEBUG in its flags.
    void WriteSelfTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The folder of the files, ending with '/' once open.
    const std::string& HomeFolder() const { return m_home; }
    const std::string& Name() const { return m_name; }
    uint32_t QueuedBytes();
    // Callers waiting for room in the queue right now.
    uint32_t CallersWaitingForRoom();
    bool HasWriter() const { return m_writer != nullptr; }

    // Writer thread side.
    bool Service(bool timedOut);
    // Takes the queue and writes it; answers the flush requests made before it was taken.
    uint64_t EmptyQueue();
    void Finish();
    bool WakeRequested() const { return m_wake.load(); }

    // Fork handlers (see RegisterForkHandlers).
    static void PrepareFork();
    static void ParentAfterFork();
    static void ChildAfterFork();
    // A fork waits for the writer thread to leave the channels it is serving.
    static bool ForkWaitingForWriter();

private:
    // Adds the channel to the writer thread's list, starting the thread; false when it cannot start.
    static bool Register(LogScopeBackend* backend);
    // Wakes the writer thread, starting it again in a forked child that still has channels.
    static void Wake();
    static void Unregister();
    void StopWriter();
    // A caller that finds the queue full may wait for the writer thread.
    bool MayWaitForRoom() const;
    // After an attempt to write: whether records came back; reports a new failure, the records
    // lost, and the end of a failure.
    void NoteWriteOutcome(bool failed);

    std::string m_home;
    std::unique_ptr<LogWriter> m_writer;
    std::atomic<uint32_t> m_lastFlush{0};
    std::atomic<bool> m_stopping{false};
    uint32_t m_logReads = 0;
    std::string m_name;
    Common::Event m_idle{true, true};
    // Flush requests are numbered: a flush waits until the writer has flushed after taking every
    // record queued before its request (m_flushesDone reaches its number).
    Common::Event m_flushed{true, false};
    std::atomic<bool> m_statisticsDue{false}; // set by the writer thread, reported by a caller
    std::atomic<bool> m_wake{false};

    // The writer thread's own (apart from what the callers touch for every record).
    alignas(64) std::vector<uint8_t> m_taken;
    RecordSizes m_takenSizes;
    uint32_t m_lastStatistics = 0;

    // The queue the callers fill and the buffer the writer thread empties: they change places
    // when the writer takes the queue, so both keep their capacity and a steady log grows neither.
    // The writer touches the lock only when it takes the queue (at least kWakeQueueSize at a
    // time while records stream in), so a caller mostly finds it free.
    alignas(64) std::mutex m_queueLock;
    std::vector<uint8_t> m_queue;
    RecordSizes m_sizes;
    bool m_pending = false;
    // The writer thread waits to be woken (set by the writer when it found little to take,
    // cleared by the caller that wakes it).
    bool m_writerIdle = true;
    // How much waits in the queue when a caller wakes the idle writer.
    size_t m_wakeAt = kWakeQueueSize;
    // Callers waiting for room; the writer moves m_roomSeq on when it takes the queue.
    uint32_t m_roomWaiters = 0;
    std::atomic<uint32_t> m_roomSeq{0};
    // The writer thread serves this channel (between Register and Finish).
    std::atomic<bool> m_registered{false};
    uint32_t m_peakQueue = 0;
    uint32_t m_relocations = 0;
    uint64_t m_flushRequests = 0;           // under m_queueLock
    std::atomic<uint64_t> m_flushesDone{0}; // changed under m_queueLock
    // While the log cannot be written (under m_queueLock): the records dropped since the queue
    // reached its bound, and those to be reported by the writer thread.
    bool m_failing = false;
    uint64_t m_droppedRecords = 0;
    uint64_t m_droppedBytes = 0;
    uint64_t m_lostRecords = 0;
    uint64_t m_lostBytes = 0;
    // The writer thread's: hand-backs so far, and whether the current failure was reported.
    uint64_t m_requeues = 0;
    bool m_failureReported = false;
};

} // namespace Logging
