#include "logging/gz_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging/check.h"
#include "logging/file_io.h"
#include "logging/logging_thread.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr size_t kMinGzip = 18; // header and trailer of an empty member, no data
constexpr int kLevel = 5;
constexpr size_t kOutputSize = 0x10000;
constexpr size_t kTrailerSize = 8; // the text's CRC-32 and length
// How often one open takes the path again when the file it locked is no longer there (another
// writer rotated it away while this one took the lock).
constexpr int kMovedAwayAttempts = 8;
// Deflate, no flags, no time, no extra flags, made on Unix.
constexpr uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A member's trailer: the CRC-32 and the length of its text.
void PutTrailer(uint8_t* at, uint32_t crc, uint32_t size) {
    PutU32(at, crc);
    PutU32(at + 4, size);
}

uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool IsHeader(const uint8_t* at, size_t left) {
    return left >= 10 && at[0] == 0x1F && at[1] == 0x8B && at[2] == 0x08 && at[3] == 0x00 && at[8] == 0x00;
}

// The first `left` (1 to 9) bytes of a header as IsHeader wants it.
bool IsCutHeader(const uint8_t* at, size_t left) {
    static constexpr uint8_t kStart[4] = {0x1F, 0x8B, 0x08, 0x00};
    if (left == 0 || left >= 10 || std::memcmp(at, kStart, std::min<size_t>(left, 4)) != 0) return false;
    return left < 9 || at[8] == 0x00;
}

// Inflates the data of the member at `in` (its 10-byte header has no optional fields) into `out`
// (at most `cap` bytes; `out` is made that large once and reused) and answers the bytes it gave in
// `got`; false on a data error. The trailer is left to the caller, and a member cut short gives
// what could be inflated.
bool InflateMember(const uint8_t* in, size_t size, size_t cap, std::vector<uint8_t>& out, size_t& got) {
    got = 0;
    if (out.size() < cap) out.resize(cap);
    if (size < 10) return true;
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in + 10);
    stream.avail_in = static_cast<uInt>(size - 10);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(cap);
    int rc = Z_OK;
    while (rc == Z_OK && stream.avail_in != 0 && stream.avail_out != 0) rc = inflate(&stream, Z_NO_FLUSH);
    got = cap - stream.avail_out;
    inflateEnd(&stream);
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

// Set by tests while the writer thread may be writing.
std::atomic<GzWriter::WriteFunction> g_write{&::pwrite};

} // namespace

void GzWriter::SetWriteFunctionForTesting(WriteFunction function) {
    g_write = function != nullptr ? function : &::pwrite;
}

std::string MakeGzipMember(const std::string& text) {
    std::string out(kHeader, kHeader + sizeof kHeader);
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    out.resize(sizeof kHeader + deflateBound(&stream, text.size()) + 8);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + sizeof kHeader);
    stream.avail_out = static_cast<uInt>(out.size() - sizeof kHeader);
    const int rc = deflate(&stream, Z_FINISH);
    const size_t used = sizeof kHeader + stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return {};
    out.resize(used);
    const uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    uint8_t trailer[8];
    PutTrailer(trailer, crc, static_cast<uint32_t>(text.size()));
    out.append(reinterpret_cast<const char*>(trailer), 8);
    return out;
}

std::string MakeGzipMembers(const std::string& text) {
    std::string out;
    size_t at = 0;
    do {
        const size_t size = std::min<size_t>(text.size() - at, GzWriter::kChunkSize);
        const std::string member = MakeGzipMember(text.substr(at, size));
        if (member.empty()) return {};
        out += member;
        at += size;
    } while (at < text.size());
    return out;
}

GzWriter::GzWriter(LogScopeBackend& backend) : LogWriter(backend) {}

GzWriter::~GzWriter() {
    ReportChildDrops();
    Close();
    if (m_deflateReady) deflateEnd(&m_deflate);
}

std::string GzWriter::MakeFileName(uint32_t index, bool withFolder) {
    return LogWriter::MakeFileName(index, withFolder) + ".gz";
}

std::string GzWriter::RestorePath() { return MakeFileName(0, true) + ".restore"; }

uint32_t GzWriter::Open() {
    Close();
    m_name = MakeFileName(0, false);
    SelfTraceRedirected("process=%i LogScope %s", static_cast<int>(ProcessId()), m_name.c_str());
    OpenFile(true);
    return LOGGING_RC_NOERROR;
}

uint32_t GzWriter::OpenFile(bool compact) {
    LOGGING_CHECK(m_fd == -1, "Handle == -1");
    LOGGING_CHECK(!m_chunkOpen, "!GZFile");
    const std::string path = MakeFileName(0, true);
    bool created = false;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = FileIo::OpenOrCreate(path, O_RDWR, &created);
        if (fd == -1) {
            const int error = errno;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                ReportError("GzWriter(%s): failed to create log file: %s", m_name.c_str(),
                            std::strerror(error));
            } else {
                ReportError("gzWriter(%s): failed to open log: %s", m_name.c_str(), std::strerror(error));
            }
            return 1;
        }
        FileIo::BeforeLock(path);
        // Another writer holds it, and keeps it through its rotations (see RenameFile).
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (!held && FileIo::IsAtPath(fd, path)) break;
        ::close(fd);
        // Otherwise the writer that held it rotated it away before it let go: the lock is on a
        // generation, and the path names that writer's new file by now.
        if (held || attempt + 1 == kMovedAwayAttempts) {
            ReportError("gzWriter(%s): failed to open log: %s", m_name.c_str(), "held by another writer");
            return 1;
        }
    }
    m_fd = fd;
    // The generations are moved only by the writer that holds file 0, while it holds it.
    if (compact) Compact();
    m_openTime = FileIo::GetModifyTime(m_fd);
    if (!m_deflateReady) {
        if (deflateInit2(&m_deflate, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            ReportError("gzWrite(%s): failed to open zip stream", m_name.c_str());
            Close();
            return 1;
        }
        m_deflateReady = true;
    }
    const uint32_t rc = !ApplyPendingRestore() ? 1 : created ? BeginChunk(-1) : VerifyTail();
    // A file that could not be checked or repaired is not appended to: the next flush tries again.
    if (rc != 0 && m_fd != -1) Close();
    return rc;
}

uint32_t GzWriter::BeginChunk(int64_t offset) {
    if (!LOGGING_CHECK(m_fd != -1, "Handle != -1") || !LOGGING_CHECK(!m_chunkOpen, "!GZFile")) return 1;
    const off_t position = offset < 0 ? ::lseek(m_fd, 0, SEEK_END) : ::lseek(m_fd, offset, SEEK_SET);
    if (position < 0) {
        ReportError("gzWrite(%s): seek failed: %i", m_name.c_str(), errno);
        return 1;
    }
    if (offset >= 0 && position != offset) {
        ReportError("gzWrite(%s): seek failed: requested pos=%li, returned=%li", m_name.c_str(),
                    static_cast<long>(offset), static_cast<long>(position));
        return 1;
    }
    // One deflate state serves every chunk; its header is written with the chunk's first text.
    if (!m_deflateReady || deflateReset(&m_deflate) != Z_OK) {
        ReportError("gzWrite(%s): failed to open zip stream", m_name.c_str());
        return 1;
    }
    m_chunkStart = position;
    m_end = position;
    m_syncedEnd = position;
    m_crc = m_syncedCrc = crc32(0, nullptr, 0);
    m_text = m_syncedText = 0;
    m_unsynced.clear();
    m_unsyncedSizes.clear();
    m_chunkOpen = true;
    return 0;
}

bool GzWriter::WriteAt(const uint8_t* data, size_t size, int64_t offset) {
    while (size != 0) {
        const ssize_t n =
            g_write.load(std::memory_order_relaxed)(m_fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ReportError("gzWriter(%s): write failed: %s", m_name.c_str(),
                        n < 0 ? std::strerror(errno) : "no space");
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

bool GzWriter::Deflate(const uint8_t* data, size_t size, int flush) {
    if (m_out.size() < kOutputSize) m_out.resize(kOutputSize);
    size_t header = 0;
    if (m_text == 0 && size != 0) {
        std::memcpy(m_out.data(), kHeader, sizeof kHeader);
        header = sizeof kHeader;
    }
    bool trailer = flush == Z_FINISH;
    m_deflate.next_in = const_cast<Bytef*>(data);
    m_deflate.avail_in = static_cast<uInt>(size);
    if (size != 0) {
        m_crc = crc32(m_crc, data, static_cast<uInt>(size));
        m_text += static_cast<uint32_t>(size);
        m_unsynced.insert(m_unsynced.end(), data, data + size);
    }
    for (;;) {
        m_deflate.next_out = m_out.data() + header;
        m_deflate.avail_out = static_cast<uInt>(m_out.size() - header);
        const int rc = deflate(&m_deflate, flush);
        const size_t produced = m_out.size() - m_deflate.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
            ReportError("gzWriter(%s): deflate failed: %i", m_name.c_str(), rc);
            CutBack();
            return false;
        }
        // Done when zlib took all input and had room to spare (so nothing is pending).
        const bool done = m_deflate.avail_in == 0 && m_deflate.avail_out != 0;
        size_t out = produced;
        if (done && flush == Z_FINISH && m_deflate.avail_out >= kTrailerSize) {
            // The member's trailer goes out with its last bytes, in the same write.
            PutTrailer(m_out.data() + out, m_crc, m_text);
            out += kTrailerSize;
            trailer = false;
        }
        if (out != 0) {
            if (!WriteAt(m_out.data(), out, m_end)) {
                CutBack();
                return false;
            }
            m_end += static_cast<int64_t>(out);
        }
        header = 0;
        if (done) break;
    }
    if (trailer) {
        uint8_t bytes[kTrailerSize];
        PutTrailer(bytes, m_crc, m_text);
        if (!WriteAt(bytes, sizeof bytes, m_end)) {
            CutBack();
            return false;
        }
        m_end += sizeof bytes;
    }
    return true;
}

void GzWriter::CutBack() {
    ReportError("gzWriter: overwrite damaged chunk at %xh", static_cast<unsigned>(m_chunkStart));
    m_chunkOpen = false;
    m_failed = true;
    m_failedText.insert(m_failedText.end(), m_unsynced.begin(), m_unsynced.end());
    m_failedSizes.insert(m_failedSizes.end(), m_unsyncedSizes.begin(), m_unsyncedSizes.end());
    m_unsynced.clear();
    m_unsyncedSizes.clear();
    if (Truncate(m_syncedEnd) != 0) {
        Close();
        return;
    }
    if (m_syncedText != 0) {
        // The chunk ends at a sync flush, on a byte boundary: an empty final block and the
        // trailer of the text synced so far complete it.
        uint8_t end[10] = {0x03, 0x00};
        PutTrailer(end + 2, m_syncedCrc, m_syncedText);
        if (!WriteAt(end, sizeof end, m_syncedEnd)) {
            // Not even that fits: the file is left with its open chunk and closed, so nothing is
            // appended after it; opening it again repairs it.
            Truncate(m_syncedEnd);
            Close();
            return;
        }
        m_syncedEnd += sizeof end;
    }
    if (BeginChunk(m_syncedText != 0 ? m_syncedEnd : m_chunkStart) != 0) {
        ReportError("gzWriter: unable to begin chunk: %i", 1);
        Close();
    }
}

uint32_t GzWriter::SyncChunk() {
    if (!m_chunkOpen || m_text == m_syncedText) return 0;
    if (!Deflate(nullptr, 0, Z_SYNC_FLUSH)) return 1;
    m_syncedEnd = m_end;
    m_syncedCrc = m_crc;
    m_syncedText = m_text;
    m_unsynced.clear();
    m_unsyncedSizes.clear();
    return 0;
}

uint32_t GzWriter::EndChunk() {
    if (!m_chunkOpen) return 0;
    // A chunk without text leaves nothing behind.
    if (m_text == 0) {
        m_chunkOpen = false;
        return 0;
    }
    if (!Deflate(nullptr, 0, Z_FINISH)) return 1;
    m_chunkOpen = false;
    m_unsynced.clear();
    m_unsyncedSizes.clear();
    return 0;
}

uint32_t GzWriter::EndFile() {
    uint32_t rc = EndChunk();
    m_chunkOpen = false;
    // A file that never got any text (a channel closed without records, or right after a
    // rotation) is left a gzip file all the same: one empty member, not zero bytes.
    if (m_fd != -1 && rc == 0 && !m_failed && FileSize() == 0) {
        uint8_t empty[sizeof kHeader + 2 + kTrailerSize] = {};
        std::memcpy(empty, kHeader, sizeof kHeader);
        empty[sizeof kHeader] = 0x03; // a last block, fixed codes, holding nothing
        if (!WriteAt(empty, sizeof empty, 0)) rc = 1;
    }
    return rc;
}

uint32_t GzWriter::Close() {
    uint32_t rc = EndFile();
    if (m_fd != -1) {
        if (::close(m_fd) != 0) {
            ReportError("gzWriter(%s): _close failed: %i", m_name.c_str(), errno);
            rc = 1;
        }
        m_fd = -1;
    }
    return rc;
}

uint32_t GzWriter::Truncate(int64_t offset) {
    if (!LOGGING_CHECK(m_fd != -1, "Handle != -1")) return 1;
    const off_t length = offset < 0 ? 0 : static_cast<off_t>(offset);
    int rc;
    do {
        rc = ::ftruncate(m_fd, length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ReportError("gzWriter(%s): truncate(%li) failed: %s", m_name.c_str(), static_cast<long>(length),
                    std::strerror(errno));
        return 1;
    }
    return 0;
}

uint32_t GzWriter::RestartChunk(int64_t offset) {
    if (Truncate(offset < 0 ? 0 : offset) != 0) return 1;
    return BeginChunk(offset <= 0 ? -1 : offset);
}

int64_t GzWriter::FileSize() {
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) ReportError("gzWrite(%s): seek failed: %i", m_name.c_str(), errno);
    return static_cast<int64_t>(end);
}

void GzWriter::Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) {
    const uint64_t id = ThreadId();
    if (!LOGGING_CHECK(m_ownerThread == 0 || m_ownerThread == id, "!ThreadId || ThreadId == id")) return;
    m_ownerThread = id;
    if (m_inherited) return DropInChild(data, sizes);
    if (m_config.oneday && !SameLocalDay(m_openTime, static_cast<int64_t>(::time(nullptr)))) FlushChunk();
    // A file a failure closed is opened again (and checked) before anything is written.
    if (m_fd == -1 && !m_failed) OpenFile();
    const uint8_t* head = data.data();
    const uint8_t* tail = data.data() + data.size();
    bool justFlushed = false;
    // Nothing is written after a failure: what it took out comes first at the next attempt.
    while (head < tail && m_chunkOpen && !m_failed) {
        if (m_text < kChunkSize) {
            const uint64_t nb = TakeChunk(sizes, kChunkSize - m_text, false, &m_unsyncedSizes);
            const bool written = Deflate(head, static_cast<size_t>(nb), Z_NO_FLUSH);
            // Written, or among the text the failure took out.
            head += nb;
            if (!written) {
                ReportError("gzWriter: gzwrite failed: nb=%u rc=%i", static_cast<unsigned>(nb), -1);
                break;
            }
            justFlushed = false;
        } else if (justFlushed) {
            ReportError("gzWriter: pos >= CHUNK_SIZE after flush");
            break;
        }
        if (m_chunkOpen && m_text >= kChunkSize) {
            NextChunk();
            justFlushed = true;
        }
    }
    HandBackFailed(head, tail, sizes);
}

void GzWriter::HandBackFailed(const uint8_t* head, const uint8_t* tail, LogScopeBackend::RecordSizes& sizes) {
    if (!m_failed && head == tail && m_chunkOpen) return;
    m_failed = false;
    std::vector<uint8_t> text;
    LogScopeBackend::RecordSizes textSizes;
    text.swap(m_failedText);
    textSizes.swap(m_failedSizes);
    HandBack(head, tail, sizes, std::move(text), std::move(textSizes));
}

void GzWriter::NextChunk() {
    if (EndChunk() != 0) return; // cut back and begun again, or closed
    if (RotateIfDue()) return;
    if (BeginChunk(-1) != 0) {
        Close();
        OpenFile();
    }
}

bool GzWriter::RotateIfDue() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // A chunk that could not be ended is not rotated away: the file may be left with it open
    // (see CutBack), and only an open under its own name repairs it. It rotates at the next
    // attempt.
    if (m_config.oneday && !SameLocalDay(m_openTime, now)) {
        if (EndChunk() != 0) return false;
        SelfTraceRedirected("gzWrite(%s): rotate logs day=%i prev=%i", m_name.c_str(), LocalDayOfMonth(now),
                            LocalDayOfMonth(m_openTime));
        Rotate();
        m_openTime = now;
        return true;
    }
    if (m_config.maxSize != kNoLimit && m_end >= static_cast<int64_t>(m_config.maxSize)) {
        if (EndChunk() != 0) return false;
        const int64_t size = FileSize();
        SelfTraceRedirected("gzWrite(%s): rotate logs size=%u limit=%u", m_name.c_str(),
                            static_cast<unsigned>(size), m_config.maxSize);
        Rotate();
        return true;
    }
    return false;
}

void GzWriter::Flush() {
    const uint64_t id = ThreadId();
    if (!LOGGING_CHECK(m_ownerThread == 0 || m_ownerThread == id,
                       "!ThreadId || ThreadId == GetCurrentThreadId()")) {
        return;
    }
    if (m_inherited) return;
    FlushChunk();
    LogScopeBackend::RecordSizes none;
    HandBackFailed(nullptr, nullptr, none);
}

void GzWriter::FlushChunk() {
    if (m_fd == -1 && OpenFile() != 0) return;
    if (m_chunkOpen) {
        // An empty chunk stays open; one with text reaches the disk and stays open too.
        if (m_text == 0) return;
        if (SyncChunk() != 0) return;
        RotateIfDue();
        return;
    }
    if (BeginChunk(-1) != 0) {
        Close();
        OpenFile();
    }
}

void GzWriter::ForkedIntoChild() {
    m_ownerThread = 0;
    ForsakeInChild(m_lock);
    m_inherited = true;
    // Only this process's descriptor goes: the file, its lock and its open chunk stay the parent's.
    if (m_fd != -1) ::close(m_fd);
    m_fd = -1;
    m_chunkOpen = false;
    m_failed = false;
    // What a turn of the parent's writer that the fork did not wait for may have been changing:
    // the text it kept, its output and the compressor. Given up as they are, never walked or freed
    // here (the compressor is not ended either).
    ForsakeInChild(m_unsynced);
    ForsakeInChild(m_unsyncedSizes);
    ForsakeInChild(m_failedText);
    ForsakeInChild(m_failedSizes);
    ForsakeInChild(m_out);
    ForsakeInChild(m_deflate);
    m_deflateReady = false;
}

void GzWriter::Rotate() {
    Common::MutexLock lock(&m_lock);
    // File 0 stays open, and locked, from the first rename to the last: it moves to generation 1
    // with the new file 0 already in its place (see RenameFile), so that another process writing
    // into the same folder and prefix never takes file 0 in between and rotates in turn. Without
    // file 0, the generations are not this writer's to move.
    if (m_fd == -1 || EndFile() != 0) return;
    if (m_config.maxFiles == 1) {
        // The one generation starts again, in place.
        if (Truncate(0) == 0) m_openTime = FileIo::GetModifyTime(m_fd);
    } else {
        LogWriter::Rotate();
    }
    // A file 0 opened anew by RenameFile has its chunk begun already.
    if (m_fd == -1 || m_chunkOpen) return;
    if (BeginChunk(-1) != 0) {
        Close();
        OpenFile();
    }
}

void GzWriter::RenameFile(const std::string& from, const std::string& to) {
    if (m_fd == -1 || from != MakeFileName(0, true)) return LogWriter::RenameFile(from, to);
    ::unlink(to.c_str());
    int made = -1;
    switch (FileIo::MoveLockedFile(m_fd, from, to, O_RDWR, "LogScopeBackend", &made)) {
    case FileIo::MoveStep::kNotMoved: return; // the old file goes on
    case FileIo::MoveStep::kSwapped:
        ::close(m_fd);
        m_fd = made;
        m_openTime = FileIo::GetModifyTime(m_fd);
        return;
    case FileIo::MoveStep::kRenamed:
    case FileIo::MoveStep::kFailed:
    case FileIo::MoveStep::kGone:
        // File 0 is opened anew (a chunk is begun in it there).
        Close();
        OpenFile();
        return;
    }
}

uint32_t GzWriter::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    out.clear();
    std::string text;
    {
        Common::MutexLock lock(&m_lock);
        const std::string path = MakeFileName(index, true);
        bool notRegular = false;
        const int fd = FileIo::OpenForReading(path, &notRegular);
        if (fd == -1) {
            if (notRegular) ReportError("gzWriter(%s): not a regular file, not read", path.c_str());
            return LOGGING_RC_NO_ACCESS;
        }
        gzFile in = ::gzdopen(fd, "rb");
        if (in == nullptr) {
            ::close(fd);
            return LOGGING_RC_INTERNAL;
        }
        char buffer[4095];
        int got;
        while ((got = ::gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
        ::gzclose(in);
    }
    std::vector<size_t> starts;
    for (size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        const size_t newline = text.find('\n', pos);
        pos = newline == std::string::npos ? text.size() : newline + 1;
    }
    if (lines > 0 && static_cast<size_t>(lines) < starts.size()) {
        out = text.substr(starts[starts.size() - static_cast<size_t>(lines)]);
    } else {
        out = std::move(text);
    }
    return LOGGING_RC_NOERROR;
}

// ---- The check of the tail ------------------------------------------------------------------------

GzWriter::Analysis GzWriter::AnalyzeChunks(const uint8_t* window, size_t size, int64_t windowStart,
                                           bool cutHeader) {
    if (cutHeader) {
        // The last 1 to 9 bytes may be the start of a header whose chunk had only begun: when the
        // file is not valid as it is, the chunks before those bytes are judged without them.
        Analysis whole = AnalyzeChunks(window, size, windowStart, false);
        if (whole.outcome == Outcome::kValid) return whole;
        for (size_t left = std::min<size_t>(9, size); left > 0; --left) {
            if (!IsCutHeader(window + size - left, left)) continue;
            Analysis before = AnalyzeChunks(window, size - left, windowStart, false);
            if (before.outcome == Outcome::kFailed) break;
            before.outcome = Outcome::kDamaged;
            if (before.cut == -1) before.cut = windowStart + static_cast<int64_t>(size - left);
            return before;
        }
        return whole;
    }
    Analysis result;
    bool damaged = false;
    // The texts of the chunks cut off, last chunk first; joined once at the end, so the walk
    // stays linear in the window's size however many chunks it holds. At most kMaxRestored bytes
    // of them are kept: those closest to the valid chunk the walk ends at.
    std::deque<std::string> kept;
    size_t keptSize = 0;
    auto keep = [&](const char* data, size_t size) {
        kept.emplace_back(data, size);
        keptSize += size;
        while (keptSize > kMaxRestored) {
            keptSize -= kept.front().size();
            result.dropped += kept.front().size();
            kept.pop_front();
        }
    };
    auto restored = [&kept, &keptSize] {
        std::string text;
        text.reserve(keptSize);
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) text += *it;
        return text;
    };
    size_t end = size; // the end of the chunk being judged
    if (size < 10) return result;
    size_t from = size - 10;
    std::vector<uint8_t> buffer;
    for (;;) {
        size_t at = from + 1;
        bool found = false;
        while (at-- > 0) {
            if (IsHeader(window + at, size - at)) {
                found = true;
                break;
            }
        }
        // Past its bounds the walk reads nothing more: what is left counts as damaged, and without
        // a valid chunk to go on from, the file cannot be repaired in place.
        if (!found || result.analysed >= kMaxAnalysedMembers || result.inflated >= kMaxInflated) {
            if (found) {
                m_backend.WriteSelfTrace("@@ analysed %u chunks, %llu bytes: the rest counts as damaged",
                                         result.analysed, static_cast<unsigned long long>(result.inflated));
            }
            result.outcome = Outcome::kFailed;
            return result;
        }
        const int64_t offset = windowStart + static_cast<int64_t>(at);
        m_backend.WriteSelfTrace("@@ analyzing chunk at %08X", static_cast<unsigned>(offset));
        size_t got = 0;
        const bool readable = InflateMember(window + at, end - at, kWindowSize, buffer, got);
        const size_t b = readable ? got : 0;
        const auto* text = reinterpret_cast<const char*>(buffer.data());
        ++result.analysed;
        result.inflated += got;
        m_backend.WriteSelfTrace("@@ InflateLastChunk returned %li", static_cast<long>(b));
        const uint32_t isize = end - at >= 8 ? GetU32(window + end - 4) : 0xFFFFFFFF;
        const uint32_t crc = end - at >= 8 ? GetU32(window + end - 8) : 0;
        bool chunkDamaged = false;
        if (b >= kWindowSize) {
            chunkDamaged = true;
            for (const std::string& piece : kept) result.dropped += piece.size();
            kept.clear();
            keptSize = 0;
        } else if (isize != b) {
            m_backend.WriteSelfTrace("@@ length is not equal to specified in footer: %li",
                                     static_cast<long>(isize));
            chunkDamaged = true;
        } else if (b == 0) {
            m_backend.WriteSelfTrace("@@ drop empty chunk");
        } else if (crc32(0, buffer.data(), static_cast<uInt>(b)) == crc) {
            m_backend.WriteSelfTrace("@@ chunk is valid");
            result.outcome = damaged ? Outcome::kDamaged : Outcome::kValid;
            result.validOffset = offset;
            result.validLength = static_cast<uint32_t>(b);
            result.restored = restored();
            return result;
        } else {
            m_backend.WriteSelfTrace("@@ crc32 mismatch");
            chunkDamaged = true;
        }
        if (b < kWindowSize && b != 0) keep(text, b);
        damaged = damaged || chunkDamaged;
        m_backend.WriteSelfTrace("@@ truncate file to size %08X", static_cast<unsigned>(offset));
        result.cut = offset;
        end = at;
        if (at == 0) {
            // Nothing before the cut in the window: the chunks cut off were all there was.
            result.outcome =
                windowStart == 0 ? (damaged ? Outcome::kDamaged : Outcome::kValid) : Outcome::kFailed;
            result.restored = restored();
            return result;
        }
        from = at - 1;
    }
}

uint32_t GzWriter::SetAside() {
    const std::string path = MakeFileName(0, true);
    ::close(m_fd);
    m_fd = -1;
    m_chunkOpen = false;
    // A new name each time: an earlier damaged file is never replaced.
    std::string aside;
    for (unsigned n = 0; n < 1000; ++n) {
        aside = path + ".damaged";
        if (n != 0) aside.append(1, '.').append(std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            SelfTraceRedirected("gzWriter(%s): unreadable log kept as %s", m_name.c_str(), aside.c_str());
            return OpenFile();
        }
        if (errno != EEXIST) break;
    }
    ReportError("gzWriter(%s): unable to set the damaged log aside: %s", m_name.c_str(),
                std::strerror(errno));
    return 1;
}

namespace {

constexpr char kRestoreMagic[8] = {'r', 'e', 's', 't', 'o', 'r', 'e', '\0'};

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The size of the complete gzip member at `member` whose trailer matches its text, or 0. It
// inflates at most `budget` bytes of text, and takes what it inflated off the budget; a member
// that gives more counts as incomplete.
size_t CompleteMemberSize(const uint8_t* member, size_t size, uint64_t& budget) {
    if (size < kMinGzip || !IsHeader(member, size)) return 0;
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 0;
    stream.next_in = const_cast<Bytef*>(member + 10);
    stream.avail_in = static_cast<uInt>(size - 10);
    uint8_t buffer[16384];
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t length = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        const size_t got = sizeof buffer - stream.avail_out;
        crc = crc32(crc, buffer, static_cast<uInt>(got));
        length += got;
        if (length > budget) break;
        if (rc == Z_BUF_ERROR && got == 0) break;
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    const size_t rest = stream.avail_in;
    inflateEnd(&stream);
    if (length > budget || rc != Z_STREAM_END || rest < 8) return 0;
    budget -= length;
    const size_t total = size - rest + 8;
    const uint8_t* trailer = member + total - 8;
    if (GetU32(trailer) != crc || GetU32(trailer + 4) != static_cast<uint32_t>(length)) return 0;
    return total;
}

// Whether `bytes` are complete gzip members back to back, each with a trailer that matches it.
// Inflated within the bounds of the check of a log's tail (GzWriter::kMaxAnalysedMembers members,
// GzWriter::kMaxInflated bytes of text): more is no restored text of a repair.
bool AreCompleteMembers(const uint8_t* bytes, size_t size) {
    if (size == 0) return false;
    uint64_t budget = GzWriter::kMaxInflated;
    for (uint32_t members = 0; size != 0; ++members) {
        if (members == GzWriter::kMaxAnalysedMembers) return false;
        const size_t member = CompleteMemberSize(bytes, size, budget);
        if (member == 0) return false;
        bytes += member;
        size -= member;
    }
    return true;
}

} // namespace

uint32_t GzWriter::Restore(int64_t offset, const std::string& text) {
    // Members the check of the tail reads back whole: the text stays at every later open.
    const std::string member = MakeGzipMembers(text);
    const std::string side = RestorePath();
    if (member.empty()) return 1;
    // First the side file, complete and on disk: a crash from here on finds it at the next open.
    ::unlink(side.c_str());
    const int fd = FileIo::CreateNew(side, O_WRONLY);
    if (fd == -1) {
        ReportError("gzWriter(%s): unable to create %s: %s", m_name.c_str(), side.c_str(),
                    std::strerror(errno));
        return 1;
    }
    uint8_t head[16];
    std::memcpy(head, kRestoreMagic, 8);
    PutU32(head + 8, static_cast<uint32_t>(static_cast<uint64_t>(offset)));
    PutU32(head + 12, static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32));
    std::string content(reinterpret_cast<const char*>(head), sizeof head);
    content += member;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || !SyncFolderOf(side)) {
        ReportError("gzWriter(%s): unable to write %s: %s", m_name.c_str(), side.c_str(),
                    std::strerror(errno));
        ::unlink(side.c_str());
        return 1;
    }
    // Then the log: cut, the restored member in place of the damaged chunks, synced.
    if (Truncate(offset) != 0) return 1;
    if (!WriteAt(reinterpret_cast<const uint8_t*>(member.data()), member.size(), offset) ||
        ::fdatasync(m_fd) != 0) {
        // The side file stays: the next open completes the repair.
        return 1;
    }
    ::unlink(side.c_str());
    return 0;
}

bool GzWriter::ApplyPendingRestore() {
    const std::string side = RestorePath();
    // Not blocking: a pipe left at the name would otherwise wait for a writer for good.
    const int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd == -1) {
        // A link in its place is no restore of ours.
        if (errno == ELOOP) ::unlink(side.c_str());
        return true;
    }
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > 64 * kWindowSize) break;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    ::close(fd);
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    const int64_t size = FileSize();
    if (regular && content.size() > 16 && std::memcmp(bytes, kRestoreMagic, 8) == 0 &&
        AreCompleteMembers(bytes + 16, content.size() - 16)) {
        const int64_t offset =
            static_cast<int64_t>(GetU32(bytes + 8) | static_cast<uint64_t>(GetU32(bytes + 12)) << 32);
        if (offset < 0 || size < offset) {
            // Not of this file (it was replaced meanwhile): kept aside, never lost.
            const std::string aside = side + "." + std::to_string(static_cast<long long>(::time(nullptr)));
            ReportError("gzWriter(%s): restored text of another file kept as %s", m_name.c_str(),
                        aside.c_str());
            ::renameat2(AT_FDCWD, side.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
            return true;
        }
        if (Truncate(offset) != 0 || !WriteAt(bytes + 16, content.size() - 16, offset) ||
            ::fdatasync(m_fd) != 0) {
            // Nothing is appended before the restored text is in place.
            return false;
        }
        SelfTraceRedirected("gzWriter(%s): restored log of an earlier repair written", m_name.c_str());
        ::unlink(side.c_str());
        return true;
    }
    // Incomplete: the log was not touched yet, and its check below repairs it again.
    ::unlink(side.c_str());
    return true;
}

uint32_t GzWriter::VerifyTail() {
    if (!LOGGING_CHECK(m_fd != -1, "Handle != -1") || !LOGGING_CHECK(!m_chunkOpen, "!GZFile")) return 1;
    const int64_t size = FileSize();
    SelfTraceRedirected("gzWriter(%s): Verifying size=%u", m_name.c_str(), static_cast<unsigned>(size));
    m_backend.WriteSelfTrace("@@ size of file %08X", static_cast<unsigned>(size));
    if (size < 0) return SetAside();
    if (static_cast<size_t>(size) <= kMinGzip) {
        // Too small for one complete chunk: nothing can be lost.
        SelfTraceRedirected("gzWriter(%s): size is too small", m_name.c_str());
        return RestartChunk(-1);
    }
    const int64_t start = size > kWindowSize ? size - kWindowSize : 0;
    std::vector<uint8_t> window(static_cast<size_t>(size - start));
    size_t got = 0;
    while (got < window.size()) {
        const ssize_t n =
            ::pread(m_fd, window.data() + got, window.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ReportError("gzWriter(%s): can't read tail of log - %s", m_name.c_str(),
                        n < 0 ? std::strerror(errno) : "end of file");
            return SetAside();
        }
        got += static_cast<size_t>(n);
    }
    m_backend.WriteSelfTrace("@@ verifying chunks in last %08X bytes", static_cast<unsigned>(got));
    const Analysis analysis = AnalyzeChunks(window.data(), window.size(), start);
    switch (analysis.outcome) {
    case Outcome::kFailed: return SetAside();
    case Outcome::kValid:
        SelfTraceRedirected("gzWriter(%s): last chunk is correct. offset=%li length=%u %s", m_name.c_str(),
                            static_cast<long>(analysis.validOffset), analysis.validLength, "");
        if (analysis.cut >= 0 && Truncate(analysis.cut) != 0) return 1;
        return BeginChunk(-1);
    case Outcome::kDamaged: break;
    }
    if (analysis.dropped != 0) {
        ReportError("gzWriter(%s): %llu bytes of damaged text past the %u restored are not restored",
                    m_name.c_str(), static_cast<unsigned long long>(analysis.dropped),
                    static_cast<unsigned>(analysis.restored.size()));
    }
    if (analysis.restored.empty()) {
        if (Truncate(analysis.cut) != 0) return 1;
        return BeginChunk(analysis.cut);
    }
    SelfTraceRedirected("gzWriter(%s): restored %u bytes of damaged chunk", m_name.c_str(),
                        static_cast<unsigned>(analysis.restored.size()));
    // The restored text is on disk before the damaged chunks are cut off.
    if (Restore(analysis.cut, "\n------ begin of restored log ------\n" + analysis.restored +
                                  "\n------ end of restored log ------\n") != 0) {
        return 1;
    }
    return BeginChunk(-1);
}

} // namespace Logging
