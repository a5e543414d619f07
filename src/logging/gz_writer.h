// The gzip writer of a log-scope channel (compress 1): file N is "prefix.N.ext.gz", a series of
// small gzip members ("chunks") back to back, each closed after 64 KiB of text, at every flush
// and before a rotation; every reader of multi-member gzip files reads the whole log. A crash can
// only damage the last chunk: on open the tail of the file is checked, damaged chunks are cut off
// and the text that could be inflated from them is written back between two marker lines.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>
#include <zlib.h>

#include "core/sync/mutex.h"
#include "logging/log_scope_backend.h"

namespace Logging {

class GzWriter : public LogScopeBackend::LogWriter {
public:
    static constexpr uint32_t kChunkSize = 0x10000;
    static constexpr uint32_t kWindowSize = 0x20000;
    // The check of a file's tail inflates at most kWindowSize bytes of one member (a member that
    // gives that much counts as damaged, without text), at most kMaxAnalysedMembers members and
    // kMaxInflated bytes in all; members past those bounds count as damaged, unread. It restores at
    // most kMaxRestored bytes of text: the text right after the last valid member, the rest is
    // dropped and reported.
    static constexpr uint32_t kMaxAnalysedMembers = 4096;
    static constexpr uint64_t kMaxInflated = 0x400000;
    static constexpr size_t kMaxRestored = 0x80000;

    explicit GzWriter(LogScopeBackend& backend);
    ~GzWriter() override;

    uint32_t Open() override;
    void Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) override;
    void Flush() override;
    uint32_t ReadLog(int32_t lines, std::string& out, uint32_t index) override;
    std::string MakeFileName(uint32_t index, bool withFolder) override;
    void Rotate() override;
    // File 0, which this writer holds, moves aside with its lock kept; other files by name.
    void RenameFile(const std::string& from, const std::string& to) override;
    // Closes the child's copy of the descriptor without writing (the parent's chunk stays open
    // in the parent); the child's records to this log are dropped and counted from then on.
    void ForkedIntoChild() override;

    // The outcome of the check of a file's tail.
    enum class Outcome { kValid, kDamaged, kFailed };
    struct Analysis {
        Outcome outcome = Outcome::kFailed;
        int64_t cut = -1;         // where the file is cut (-1: nothing to cut)
        int64_t validOffset = -1; // the last valid chunk
        uint32_t validLength = 0;
        std::string restored;  // text of the damaged chunks cut off, in file order
        uint64_t dropped = 0;  // text of damaged chunks past kMaxRestored, not restored
        uint32_t analysed = 0; // members inflated
        uint64_t inflated = 0; // bytes they gave
    };
    // Walks the chunks of `window` (the file's bytes from `windowStart` to its end) backwards;
    // with `cutHeader`, a header cut short at the end counts as a chunk that had only begun.
    Analysis AnalyzeChunks(const uint8_t* window, size_t size, int64_t windowStart, bool cutHeader = true);

    // Replaces the system's write for every write into the log file (tests of a full disk).
    using WriteFunction = ssize_t (*)(int fd, const void* data, size_t size, off_t offset);
    static void SetWriteFunctionForTesting(WriteFunction function);

private:
    // Opens and locks file 0 and checks its tail; with `compact`, the generations' gaps are
    // closed once the lock is held.
    uint32_t OpenFile(bool compact = false);
    uint32_t BeginChunk(int64_t offset); // -1: at the end
    uint32_t EndChunk();
    // A sync flush of the open chunk: its text so far reaches the file, the chunk stays open.
    uint32_t SyncChunk();
    // Ends a full chunk, rotates when due, and begins the next one.
    void NextChunk();
    // Rotates by day or size when due (the chunk is ended first); true when it rotated.
    bool RotateIfDue();
    // Ends the open chunk; a file without any text gets one empty member. The file stays open.
    uint32_t EndFile();
    uint32_t Close();
    uint32_t Truncate(int64_t offset);
    uint32_t RestartChunk(int64_t offset); // -1: none
    int64_t FileSize();
    uint32_t VerifyTail();
    // Keeps an unreadable file under a new "<name>.damaged[.n]" and starts a new one.
    uint32_t SetAside();

    // Syncs the open chunk (opening the file again when a failure closed it) and rotates when due.
    void FlushChunk();
    // Hands the text a failure took out of the file (see CutBack) back to the channel, followed by
    // the bytes from `head` to `tail` not written yet; a file left closed or without a chunk also
    // counts as a failure, so that the channel tries again later.
    void HandBackFailed(const uint8_t* head, const uint8_t* tail, LogScopeBackend::RecordSizes& sizes);

    // Deflates into the chunk and writes what zlib hands out (with Z_FINISH, the member's trailer
    // too); on a failed write the chunk is cut back (see CutBack) and false answered.
    bool Deflate(const uint8_t* data, size_t size, int flush);
    bool WriteAt(const uint8_t* data, size_t size, int64_t offset);
    // After a failed write: the file is cut back to the end of the chunk's last sync flush, which
    // is then completed as a gzip member of the text synced so far (or cut off when it had none),
    // so that nothing is ever appended after a damaged member. The text taken since that sync
    // flush is kept to be handed back (HandBackFailed) and written again.
    void CutBack();
    // The restored text of a repair: written with its target offset to a side file and synced,
    // then written into the log in place of the damaged chunks, synced, and the side file removed.
    uint32_t Restore(int64_t offset, const std::string& text);
    // A side file a crash left: applied when complete (the log was perhaps already cut), else
    // removed (the log was not touched yet); false when it could not be applied.
    bool ApplyPendingRestore();
    std::string RestorePath();

    int m_fd = -1;
    int64_t m_openTime = 0;
    bool m_chunkOpen = false;
    int64_t m_chunkStart = 0;
    int64_t m_end = 0;       // where the chunk's next bytes go
    uint32_t m_crc = 0;      // of the chunk's text
    uint32_t m_text = 0;     // the chunk's text length
    int64_t m_syncedEnd = 0; // the file's end after the chunk's last sync flush
    uint32_t m_syncedCrc = 0;
    uint32_t m_syncedText = 0;
    // The text deflated since the chunk's last sync flush and its record sizes: what a failed
    // write takes out of the file again.
    std::vector<uint8_t> m_unsynced;
    LogScopeBackend::RecordSizes m_unsyncedSizes;
    // Set by a failed write: the text it took out, to be handed back.
    bool m_failed = false;
    std::vector<uint8_t> m_failedText;
    LogScopeBackend::RecordSizes m_failedSizes;
    z_stream m_deflate{};
    bool m_deflateReady = false;
    std::vector<uint8_t> m_out;
    std::string m_name;
    uint64_t m_ownerThread = 0;
    Common::Mutex m_lock;
};

// The gzip member of `text` (level 5), with a header as the writer makes it.
std::string MakeGzipMember(const std::string& text);
// `text` as members of at most GzWriter::kChunkSize bytes of text each (one empty member for no
// text): what the check of a file's tail reads back whole.
std::string MakeGzipMembers(const std::string& text);

} // namespace Logging
