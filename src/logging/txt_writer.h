// The plain-text writer of a log-scope channel: appends to file 0 and rotates the numbered files
// when file 0 reaches maxSize (at record boundaries, one crossing record allowed) or, with
// oneday, when the day changes. With compress 2 every file that rotation moves to place 1 is
// compressed afterwards by one background thread into a gzip file named with ".gz".
#pragma once

#include <cstdint>
#include <string>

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
    void Flush() override {}
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    std::string MakeFileName(uint32_t index, bool withFolder) override;
    void RenameFile(const std::string& from, const std::string& to) override;
    std::string GetLogFileName(uint32_t n) override { return MakeFileName(n, true); }

    // Queues the gzip compression of `file` through `temporary`.
    static void QueueCompression(const std::string& file, const std::string& temporary);
    // Refuses further work for the rest of the process and waits for the compression thread.
    static void StopCompression();
    // Waits until every queued compression is done and the thread has ended (tests).
    static void WaitForCompression();
    // Takes work again after StopCompression (tests that shut the worker down in-process).
    static void ResumeCompressionForTesting();
    // Fork handlers (see RegisterForkHandlers).
    static void PrepareFork();
    static void ParentAfterFork();
    static void ChildAfterFork();

private:
    int64_t FileSize();
    bool DayCheck();
    // Close, rotate, reopen truncated, under the rotation lock; false when file 0 cannot be opened.
    bool RotateAndReopen();
    bool WriteAll(const uint8_t* data, size_t size);

    uint64_t m_ownerThread = 0;
    Common::Mutex m_rotationLock;
};

} // namespace Logging
