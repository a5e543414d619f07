// The gzip writer of a log-scope channel (compress 1): file N is "prefix.N.ext.gz", a series of
// small gzip members ("chunks") back to back, each closed after 64 KiB of text, at every flush
// and before a rotation; every reader of multi-member gzip files reads the whole log. A crash can
// only damage the last chunk: on open the tail of the file is checked, damaged chunks are cut off
// and the text that could be inflated from them is written back between two marker lines.
#pragma once

#include <cstdint>
#include <string>
#include <zlib.h>

#include "core/sync/mutex.h"
#include "logging/log_scope_backend.h"

namespace Logging {

class GzWriter : public LogScopeBackend::LogWriter {
public:
    static constexpr uint32_t kChunkSize = 0x10000;
    static constexpr uint32_t kWindowSize = 0x20000;

    explicit GzWriter(LogScopeBackend& backend);
    ~GzWriter() override;

    uint32_t Open() override;
    void Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) override;
    void Flush() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    std::string MakeFileName(uint32_t index, bool withFolder) override;
    void Rotate() override;

    // The outcome of the check of a file's tail.
    enum class Outcome { kValid, kDamaged, kFailed };
    struct Analysis {
        Outcome outcome = Outcome::kFailed;
        int64_t cut = -1;         // where the file is cut (-1: nothing to cut)
        int64_t validOffset = -1; // the last valid chunk
        uint32_t validLength = 0;
        std::string restored; // text of the damaged chunks cut off, in file order
    };
    // Walks the chunks of `window` (the file's bytes from `windowStart` to its end) backwards;
    // with `cutHeader`, a header cut short at the end counts as a chunk that had only begun.
    Analysis AnalyzeChunks(const uint8_t* window, size_t size, int64_t windowStart, bool cutHeader = true);

private:
    uint32_t OpenFile();
    uint32_t BeginChunk(int64_t offset); // -1: at the end
    uint32_t EndChunk();
    uint32_t Close();
    uint32_t Truncate(int64_t offset);
    uint32_t RestartChunk(int64_t offset); // -1: none
    int64_t FileSize();
    uint32_t VerifyTail();
    // Keeps an unreadable file under "<name>.damaged" and starts a new one.
    uint32_t SetAside();

    int m_fd = -1;
    int64_t m_openTime = 0;
    gzFile m_stream = nullptr;
    int64_t m_chunkStart = 0;
    std::string m_name;
    uint64_t m_ownerThread = 0;
    Common::Mutex m_lock;
};

} // namespace Logging
