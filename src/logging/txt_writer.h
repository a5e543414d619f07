// The plain-text writer of a log-scope channel: appends to file 0 and rotates the numbered files
// when file 0 reaches maxSize (at record boundaries, one crossing record allowed) or, with
// oneday, when the day changes.
//
// With compress 2 a generation has two names: "prefix.N.ext" while it is plain text and
// "prefix.N.ext.gz" once compressed; rotation and compaction move whichever exists, so numbering
// stays one generation per number. One background thread compresses every generation that
// rotation moves to place 1 (and, at open, every plain generation left from before) into
// "prefix.N.ext.gz.tmp"; only when that is complete does it take the ".gz" name of the
// generation that holds its source by then (found by device and inode under the rotation lock)
// and the plain file go. A failed or stopped compression leaves the plain file under its plain
// name; a ".gz" file is always gzip.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/sync/mutex.h"
#include "logging/file_io.h"
#include "logging/log_scope_backend.h"

namespace Logging {

class TxtWriter : public LogScopeBackend::LogWriter, public FileIo {
public:
    explicit TxtWriter(LogScopeBackend& backend);
    ~TxtWriter() override;

    uint32_t Open() override;
    void Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) override;
    // Writes go straight to the file; a flush only tells the channel when a failure left it closed.
    void Flush() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    std::string MakeFileName(uint32_t index, bool withFolder) override;
    std::string OtherFileName(uint32_t index, bool withFolder) override;
    void RenameFile(const std::string& from, const std::string& to) override;
    // The child appends its records to the parent's file whole, one write a batch, and never
    // rotates, cuts or compresses it; records it cannot write so are dropped and counted.
    void ForkedIntoChild() override;
    std::string GetLogFileName(uint32_t n) override { return MakeFileName(n, true); }

    // Queues the compression of the file (device, inode) now at one of the `plain` names of a
    // channel's generations into the `packed` name of the same index (index 0 unused).
    static void QueueCompression(std::vector<std::string> plain, std::vector<std::string> packed,
                                 dev_t device, ino_t inode);
    // Refuses further work for the rest of the process, stops the compression running (its plain
    // file stays) and waits for the compression thread.
    static void StopCompression();
    // Waits until every queued compression is done and the thread has ended (tests).
    static void WaitForCompression();
    // Takes work again after StopCompression (tests that shut the worker down in-process).
    static void ResumeCompressionForTesting();
    // Fork handlers (see RegisterForkHandlers). PrepareFork tries the rename lock for a while:
    // false when another thread kept it (everything is given back and the fork tries again);
    // with `last`, true without it.
    static bool PrepareFork(bool last);
    static void ParentAfterFork();
    static void ChildAfterFork();

private:
    int64_t FileSize();
    bool DayCheck();
    // Close, rotate, reopen truncated, under the rotation lock; false when file 0 cannot be opened.
    bool RotateAndReopen();
    bool WriteAll(const uint8_t* data, size_t size);
    // In a forked child: appends to the parent's file, unless the parent has removed it (a
    // generation compressed and gone); false when not written.
    bool AppendInherited(const std::vector<uint8_t>& data);
    // WriteAll of whole records at the file's `end`; a failure cuts the file back to `end`.
    bool WriteRecords(const uint8_t* data, size_t size, int64_t end);
    // Queues the compression of generation `index` when it is plain text.
    void QueueGeneration(uint32_t index);
    // Opens file 0 for appending; a file that ends inside a record (a write a crash cut short) has
    // that record ended first (see EndCutRecord).
    bool OpenForAppending();
    // Ends a record the file ends inside (only a channel whose records end with a line end can
    // tell: without OF_NOLF): a multi-byte character cut short at the very end of UTF-8 text is
    // dropped, then a line end and a marker line follow, so that the next record starts a line of
    // its own and the file stays valid UTF-8.
    void EndCutRecord();

    uint64_t m_ownerThread = 0;
    Common::Mutex m_rotationLock;
};

} // namespace Logging
