#include "logging/gz_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "logging/check.h"
#include "logging/file_io.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
constexpr size_t kMinGzip = 18; // header and trailer of an empty member, no data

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
// (at most `cap` bytes); false on a data error. The trailer is left to the caller, and a member
// cut short gives what could be inflated.
bool InflateMember(const uint8_t* in, size_t size, size_t cap, std::string& out) {
    out.assign(cap, '\0');
    if (size < 10) {
        out.clear();
        return true;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(in + 10);
    stream.avail_in = static_cast<uInt>(size - 10);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(cap);
    int rc = Z_OK;
    while (rc == Z_OK && stream.avail_in != 0 && stream.avail_out != 0) rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(cap - stream.avail_out);
    inflateEnd(&stream);
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

} // namespace

GzWriter::GzWriter(LogScopeBackend& backend) : LogWriter(backend) {}

GzWriter::~GzWriter() { Close(); }

std::string GzWriter::MakeFileName(uint32_t index, bool withFolder) {
    return LogWriter::MakeFileName(index, withFolder) + ".gz";
}

uint32_t GzWriter::Open() {
    Compact();
    Close();
    m_name = MakeFileName(0, false);
    SelfTraceRedirected("process=%i LogScope %s", static_cast<int>(ProcessId()), m_name.c_str());
    OpenFile();
    return LOGGING_RC_NOERROR;
}

uint32_t GzWriter::OpenFile() {
    LOGGING_CHECK(m_fd == -1, "Handle == -1");
    LOGGING_CHECK(m_stream == nullptr, "!GZFile");
    const std::string path = MakeFileName(0, true);
    int fd = FileIo::OpenRaw(path, O_RDWR, 0);
    const bool created = fd == -1 && errno == ENOENT;
    if (created) fd = FileIo::OpenRaw(path, O_RDWR | O_CREAT, 0600);
    if (fd == -1) {
        if (created) {
            ReportError("GzWriter(%s): failed to create log file: %s", m_name.c_str(), std::strerror(errno));
        } else {
            ReportError("gzWriter(%s): failed to open log: %s", m_name.c_str(), std::strerror(errno));
        }
        return 1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ReportError("gzWriter(%s): failed to open log: %s", m_name.c_str(), "held by another writer");
        ::close(fd);
        return 1;
    }
    m_fd = fd;
    m_openTime = FileIo::GetModifyTime(m_fd);
    return created ? BeginChunk(-1) : VerifyTail();
}

uint32_t GzWriter::BeginChunk(int64_t offset) {
    if (!LOGGING_CHECK(m_fd != -1, "Handle != -1") || !LOGGING_CHECK(m_stream == nullptr, "!GZFile"))
        return 1;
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
    m_chunkStart = position;
    const int copy = FileIo::DuplicateDescriptor(m_fd, m_name.c_str());
    if (copy == -1) return 1;
    m_stream = ::gzdopen(copy, "w5");
    if (m_stream == nullptr) {
        if (::close(copy) != 0)
            ReportError("gzWriter(%s): closing of the duplicated handle failed: %i", m_name.c_str(), errno);
        ReportError("gzWrite(%s): failed to open zip stream", m_name.c_str());
        return 1;
    }
    return 0;
}

uint32_t GzWriter::EndChunk() {
    if (m_stream == nullptr) return 0;
    const z_off_t text = ::gztell(m_stream);
    const int rc = ::gzclose(m_stream);
    m_stream = nullptr;
    if (rc != Z_OK) {
        ReportError("gzWriter(%s): gzclose failed: %i", m_name.c_str(), rc == Z_ERRNO ? errno : rc);
        return 1;
    }
    // A chunk without text leaves no empty member behind.
    if (text == 0 && m_fd != -1) return Truncate(m_chunkStart);
    return 0;
}

uint32_t GzWriter::Close() {
    uint32_t rc = EndChunk();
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
    if (m_config.oneday && !SameLocalDay(m_openTime, static_cast<int64_t>(::time(nullptr)))) Flush();
    const uint8_t* head = data.data();
    const uint8_t* tail = data.data() + data.size();
    bool justFlushed = false;
    while (head < tail) {
        if (m_stream == nullptr) return;
        z_off_t pos = ::gztell(m_stream);
        if (pos < 0) {
            ReportError("gzWriter(%s): gztell failed", m_name.c_str());
            return;
        }
        if (pos < static_cast<z_off_t>(kChunkSize)) {
            const uint64_t nb = TakeChunk(sizes, kChunkSize - static_cast<uint64_t>(pos), false);
            const int rc = ::gzwrite(m_stream, head, static_cast<unsigned>(nb));
            if (rc != static_cast<int>(nb)) {
                ReportError("gzWriter: gzwrite failed: nb=%u rc=%i", static_cast<unsigned>(nb), rc);
                EndChunk();
                ReportError("gzWriter: overwrite damaged chunk at %xh", static_cast<unsigned>(m_chunkStart));
                if (const uint32_t failed = RestartChunk(m_chunkStart); failed != 0) {
                    ReportError("gzWriter: unable to begin chunk: %i", static_cast<int>(failed));
                    return;
                }
            }
            justFlushed = false;
            head += nb;
            pos = m_stream != nullptr ? ::gztell(m_stream) : 0;
            if (pos < 0) {
                ReportError("gzWriter(%s): gztell failed", m_name.c_str());
                return;
            }
        } else if (justFlushed) {
            ReportError("gzWriter: pos >= CHUNK_SIZE after flush");
            return;
        }
        if (pos >= static_cast<z_off_t>(kChunkSize)) {
            Flush();
            justFlushed = true;
        }
    }
}

void GzWriter::Flush() {
    const uint64_t id = ThreadId();
    if (!LOGGING_CHECK(m_ownerThread == 0 || m_ownerThread == id,
                       "!ThreadId || ThreadId == GetCurrentThreadId()")) {
        return;
    }
    if (m_fd == -1 && OpenFile() != 0) return;
    if (m_stream != nullptr) {
        const z_off_t pos = ::gztell(m_stream);
        if (pos < 0) {
            ReportError("gzWriter(%s): gztell failed", m_name.c_str());
            return;
        }
        if (pos == 0) return;
        EndChunk();
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        if (m_config.oneday && !SameLocalDay(m_openTime, now)) {
            SelfTraceRedirected("gzWrite(%s): rotate logs day=%i prev=%i", m_name.c_str(),
                                LocalDayOfMonth(now), LocalDayOfMonth(m_openTime));
            Rotate();
            m_openTime = now;
            return;
        }
        if (m_config.maxSize != kNoLimit) {
            const int64_t size = FileSize();
            if (size >= static_cast<int64_t>(m_config.maxSize)) {
                SelfTraceRedirected("gzWrite(%s): rotate logs size=%u limit=%u", m_name.c_str(),
                                    static_cast<unsigned>(size), m_config.maxSize);
                Rotate();
                return;
            }
        }
    }
    if (BeginChunk(-1) != 0) {
        Close();
        OpenFile();
    }
}

void GzWriter::Rotate() {
    Common::MutexLock lock(&m_lock);
    Close();
    LogWriter::Rotate();
    OpenFile();
}

uint32_t GzWriter::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    out.clear();
    std::string text;
    {
        Common::MutexLock lock(&m_lock);
        const int fd = ::open(MakeFileName(index, true).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd == -1) return LOGGING_RC_NO_ACCESS;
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
    std::string kept;
    size_t end = size; // the end of the chunk being judged
    if (size < 10) return result;
    size_t from = size - 10;
    for (;;) {
        size_t at = from + 1;
        bool found = false;
        while (at-- > 0) {
            if (IsHeader(window + at, size - at)) {
                found = true;
                break;
            }
        }
        if (!found) {
            result.outcome = Outcome::kFailed;
            return result;
        }
        const int64_t offset = windowStart + static_cast<int64_t>(at);
        m_backend.WriteSelfTrace("@@ analyzing chunk at %08X", static_cast<unsigned>(offset));
        std::string text;
        const bool readable = InflateMember(window + at, end - at, kWindowSize, text);
        const size_t b = readable ? text.size() : 0;
        m_backend.WriteSelfTrace("@@ InflateLastChunk returned %li", static_cast<long>(b));
        const uint32_t isize = end - at >= 8 ? GetU32(window + end - 4) : 0xFFFFFFFF;
        const uint32_t crc = end - at >= 8 ? GetU32(window + end - 8) : 0;
        bool chunkDamaged = false;
        if (b >= kWindowSize) {
            chunkDamaged = true;
            kept.clear();
        } else if (isize != b) {
            m_backend.WriteSelfTrace("@@ length is not equal to specified in footer: %li",
                                     static_cast<long>(isize));
            chunkDamaged = true;
        } else if (b == 0) {
            m_backend.WriteSelfTrace("@@ drop empty chunk");
        } else if (crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(b)) == crc) {
            m_backend.WriteSelfTrace("@@ chunk is valid");
            result.outcome = damaged ? Outcome::kDamaged : Outcome::kValid;
            result.validOffset = offset;
            result.validLength = static_cast<uint32_t>(b);
            result.restored = std::move(kept);
            return result;
        } else {
            m_backend.WriteSelfTrace("@@ crc32 mismatch");
            chunkDamaged = true;
        }
        if (b < kWindowSize) kept = text.substr(0, b) + kept;
        damaged = damaged || chunkDamaged;
        m_backend.WriteSelfTrace("@@ truncate file to size %08X", static_cast<unsigned>(offset));
        result.cut = offset;
        end = at;
        if (at == 0) {
            // Nothing before the cut in the window: the chunks cut off were all there was.
            result.outcome =
                windowStart == 0 ? (damaged ? Outcome::kDamaged : Outcome::kValid) : Outcome::kFailed;
            result.restored = std::move(kept);
            return result;
        }
        from = at - 1;
    }
}

uint32_t GzWriter::SetAside() {
    const std::string path = MakeFileName(0, true);
    const std::string aside = path + ".damaged";
    ::close(m_fd);
    m_fd = -1;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        ReportError("gzWriter(%s): unable to set the damaged log aside: %s", m_name.c_str(),
                    std::strerror(errno));
        return 1;
    }
    SelfTraceRedirected("gzWriter(%s): unreadable log kept as %s", m_name.c_str(), aside.c_str());
    return OpenFile();
}

uint32_t GzWriter::VerifyTail() {
    if (!LOGGING_CHECK(m_fd != -1, "Handle != -1") || !LOGGING_CHECK(m_stream == nullptr, "!GZFile"))
        return 1;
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
    if (Truncate(analysis.cut) != 0) return 1;
    const uint32_t rc = BeginChunk(analysis.cut);
    if (rc == 0 && !analysis.restored.empty()) {
        SelfTraceRedirected("gzWriter(%s): restored %u bytes of damaged chunk", m_name.c_str(),
                            static_cast<unsigned>(analysis.restored.size()));
        m_backend.EnqueueText("\n------ begin of restored log ------\n");
        m_backend.EnqueueText(analysis.restored.data(), analysis.restored.size());
        m_backend.EnqueueText("\n------ end of restored log ------\n");
    }
    return rc;
}

} // namespace Logging
