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
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/event.h"
#include "logging/backend.h"
#include "platform/std_mutex.h"

namespace Logging {

class LogScopeBackend : public BaseBackend<LogScopeConfig> {
public:
    // The length of each record queued, in order. A length with kGapLine set is that of a line
    // the channel queued itself to say where records are missing (see Requeue); writers take
    // lengths apart from it only through TakeChunk, which sums them without it.
    using RecordSizes = std::deque<uint64_t>;
    static constexpr uint64_t kGapLine = uint64_t{1} << 63;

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
        // writer's locks are free again and no thread owns it. What a turn of the parent's writer
        // may have been changing at the fork (buffers, a compressor) is given up as it is
        // (ForsakeInChild), never walked or freed.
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

    // Makes the file writer for the channel's "compress" setting (see log_writers.h).
    using WriterFactory = std::unique_ptr<LogWriter> (*)(LogScopeBackend& channel, uint32_t compress);

    LogScopeBackend(std::string logFolder, WriterFactory makeWriter);
    ~LogScopeBackend() override;

    // The writer thread reads the configuration while it writes: a new one is taken only once the
    // writer is stopped, and the channel opens again with it.
    uint32_t SetConfig(const char* channel, const ChannelConfig& config) override;
    uint32_t Open(const char* channel) override;
    // Sets a size limit of the configuration (maxSize, or maxFiles: the properties that may be
    // written) as SetConfig does, stopping the writer first; 0 is refused and nothing changes.
    uint32_t SetLimit(uint32_t LogScopeConfig::*limit, uint32_t value);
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
    // While held, the writer thread flushes a channel, and tries again a log that could not be
    // written, only when a flush is asked, never because the flush period has passed (tests that
    // say when the file is written, at their own pace however slow).
    static void HoldFlushPeriodForTesting(bool hold);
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

    // Fork handlers (see RegisterForkHandlers). PrepareFork waits a while only for the writer
    // thread's turn (less with `last`: the fork has waited long enough for the other threads).
    static void PrepareFork(bool last);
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
    bool MayWaitForRoom() const REQUIRES(m_queueLock);
    // After an attempt to write: whether records came back; reports a new failure, the records
    // lost, and the end of a failure.
    void NoteWriteOutcome(bool failed);
    // Parts of EnqueuePieces, under m_queueLock: the line that says where dropped records are
    // missing, and the queue's growth to hold `total` bytes.
    void QueueGapLineLocked() REQUIRES(m_queueLock);
    void ReserveLocked(size_t total) REQUIRES(m_queueLock);
    // Part of Requeue, under m_queueLock: drops the newest record and counts it; a line that said
    // where records are missing gives back what it counted.
    void DropNewestLocked() REQUIRES(m_queueLock);

    // Parts of Service, one concern each (writer thread).
    // Whether the channel is served this turn: asked, timed out, or its flush period passed.
    bool ServiceDue(bool timedOut);
    // Failure handling: the log's state before the attempt; false while it is failing and no
    // new attempt is due (a flush asked, or the flush period passed).
    bool AttemptDue(bool& failing, bool& lost);
    // Flushing: the writer's flush when one was asked or the period passed (not after a failure).
    void FlushWriter(bool asked, uint64_t requeues, uint32_t now);
    // Answers the flush requests the take covered, and idling: whether the writer takes the
    // queue again at once or waits to be woken, and how much wakes it.
    void AnswerAndIdle(bool flush, uint64_t requested, bool failed);
    // Statistics: marks the queue's statistics line due for the next record.
    void NoteStatistics(uint32_t now);

    // Who touches what. "Tuning" is Open, Stop and the destructor: the manager calls the first two
    // under the backend's own lock, as it calls Write, so no record is written to the channel
    // meanwhile; they change the writer's state only while the writer thread does not serve the
    // channel (between StopWriter and Register). "Callers" are the threads in Write (under the
    // backend's own lock) and in Flush. The writer thread serves the channel between Register and
    // Finish.

    // The folder of the files. Written by tuning; read by the writer (published by Register).
    std::string m_home;
    // The file writer. Set and reset by tuning only; non-null for as long as the channel is
    // registered. Callers read it (under m_queueLock) only to drop records of a channel without one.
    std::unique_ptr<LogWriter> m_writer;
    const WriterFactory m_makeWriter; // set once by the constructor
    // Tick of the writer's last flush. Set by tuning (at open) and by the writer thread; read by
    // the writer thread (atomic: a relaxed clock, nothing is published through it).
    std::atomic<uint32_t> m_lastFlush{0};
    // Set by StopWriter (tuning) until the writer has finished the channel; callers drop records
    // while it is set, and the writer's Service answers false (the channel leaves its list).
    std::atomic<bool> m_stopping{false};
    // ReadLog calls; under the backend's own lock (the manager's reads of properties).
    uint32_t m_logReads = 0;
    // The channel's name. Written by tuning, read by everyone else while the channel is open.
    std::string m_name;
    // Set while no writer thread serves the channel: reset by Open before Register, set by
    // Finish (writer thread); StopWriter waits for it.
    Common::Event m_idle{Common::EventReset::Manual, Common::EventStart::Signalled};
    // Set by the writer each time it answers flush requests (and by Finish); a flushing caller
    // waits for it and checks m_flushesDone under m_queueLock, resetting it for a later request.
    Common::Event m_flushed;
    // Set by the writer thread when the statistics line is due, taken (exchanged) by the next
    // caller, which writes the line.
    std::atomic<bool> m_statisticsDue{false};
    // A request for the writer thread to serve this channel now: set by callers, Flush and
    // StopWriter (then Wake), and by the writer for itself; cleared by the writer when it starts a
    // turn. The writer's last look at it comes after it says it sleeps (see WriterThread).
    std::atomic<bool> m_wake{false};

    // The writer thread's own (apart from what the callers touch for every record).
    // The queue taken from the callers, and its record sizes; emptied after each write and
    // swapped back as the next queue at the next take.
    alignas(64) std::vector<uint8_t> m_taken;
    RecordSizes m_takenSizes;
    // Tick of the last statistics line.
    uint32_t m_lastStatistics = 0;

    // The queue the callers fill and the buffer the writer thread empties: they change places
    // when the writer takes the queue, so both keep their capacity and a steady log grows neither.
    // The writer touches the lock only when it takes the queue (at least kWakeQueueSize at a
    // time while records stream in), so a caller mostly finds it free.
    //
    // Everything from here to the end is under m_queueLock unless said otherwise. A fork takes
    // it (PrepareFork) and the child resets what the parent's threads left in it.
    alignas(64) Platform::StdMutex m_queueLock;
    // The records queued, back to back, and the size of each: appended by callers (and by the
    // writer's own diagnostic lines), taken whole by the writer, given back in front by Requeue.
    // Invariant: the sizes (without kGapLine) add up to m_queue.size(); while the log fails,
    // m_queue holds at most kMaxQueueSize (one larger record alone).
    std::vector<uint8_t> m_queue GUARDED_BY(m_queueLock);
    RecordSizes m_sizes GUARDED_BY(m_queueLock);
    // The queue holds records the writer has not taken (set by callers, cleared by the take).
    bool m_pending GUARDED_BY(m_queueLock) = false;
    // The writer thread waits to be woken: set by the writer when it found little to take, cleared
    // by the caller that wakes it (so that one caller, not every one, makes the wake call).
    bool m_writerIdle GUARDED_BY(m_queueLock) = true;
    // How much waits in the queue when a caller wakes the idle writer (set by the writer).
    size_t m_wakeAt GUARDED_BY(m_queueLock) = kWakeQueueSize;
    // Callers waiting for room in a full queue (counted in and out by the callers). The writer
    // moves m_roomSeq on (under the lock, woken after it) when it takes the queue or finishes.
    uint32_t m_roomWaiters GUARDED_BY(m_queueLock) = 0;
    std::atomic<uint32_t> m_roomSeq{0};
    // The writer thread serves this channel: set by Register, cleared by Finish (atomic: read by
    // callers without the lock to choose whether they may wait for room).
    std::atomic<bool> m_registered{false};
    // Statistics for the properties (only ever grow): the largest queue, and the times it had to
    // grow while it held records. Written by callers and Requeue.
    uint32_t m_peakQueue GUARDED_BY(m_queueLock) = 0;
    uint32_t m_relocations GUARDED_BY(m_queueLock) = 0;
    // Flush requests are numbered: Flush draws the next number; the writer stores in
    // m_flushesDone the last number its take covered once it has flushed, and a flush returns
    // once m_flushesDone reaches its number. Invariant: m_flushesDone <= m_flushRequests.
    // (m_flushesDone is changed under the lock, read without it while a flush spins.)
    uint64_t m_flushRequests GUARDED_BY(m_queueLock) = 0;
    std::atomic<uint64_t> m_flushesDone{0};
    // The log cannot be written: set by Requeue (a writer gave records back), cleared by the
    // writer after an attempt that wrote everything (NoteWriteOutcome) or by Finish. While it is
    // set callers never wait for room and a record past the bound is dropped.
    bool m_failing GUARDED_BY(m_queueLock) = false;
    // Records dropped since the bound was reached (callers, Requeue): said in the log by the next
    // record that is queued, which moves them to m_lost*; those are reported by the writer.
    uint64_t m_droppedRecords GUARDED_BY(m_queueLock) = 0;
    uint64_t m_droppedBytes GUARDED_BY(m_queueLock) = 0;
    // Of those, the ones counted by a gap line that was dropped itself (Requeue): already
    // reported, they are said again in the log, not reported again.
    uint64_t m_droppedReportedRecords GUARDED_BY(m_queueLock) = 0;
    uint64_t m_droppedReportedBytes GUARDED_BY(m_queueLock) = 0;
    uint64_t m_lostRecords GUARDED_BY(m_queueLock) = 0;
    uint64_t m_lostBytes GUARDED_BY(m_queueLock) = 0;
    // The writer thread's alone (no lock): the hand-backs so far (a turn compares it before and
    // after its write to learn whether records came back), and whether the current failure was
    // reported.
    uint64_t m_requeues = 0;
    bool m_failureReported = false;
};

} // namespace Logging
