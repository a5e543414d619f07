#include "logging/txt_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "core/text_conversion.h"
#include "logging/check.h"
#include "logging/logging_thread.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"
#include "platform/scoped_fd.h"
#include "platform/std_mutex.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
// How long one try of a fork waits for the rename lock.
constexpr auto kForkReplaceWait = std::chrono::microseconds(2000);
// What ends a record that a crash cut short in file 0.
constexpr char kCutRecordMarker[] = "\n------ the record above was cut short ------\n";
// How much of the end of file 0 is read to judge a record cut short.
constexpr size_t kCutRecordWindow = 4096;

// The number of bytes at the end of `tail` (the last `size` bytes of a file) that begin a UTF-8
// character without completing it: 0 to 3.
size_t IncompleteCharacter(const uint8_t* tail, size_t size) {
    for (size_t back = 1; back <= std::min<size_t>(3, size); ++back) {
        const uint8_t byte = tail[size - back];
        if ((byte & 0xC0) == 0x80) continue; // a continuation byte: the lead is further back
        // ASCII, a stray byte, or one no character begins with (0xC0, 0xC1, 0xF5 and up):
        // nothing begun.
        if (byte < 0xC2 || byte > 0xF4) return 0;
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        if (length <= back) return 0;
        // The byte after some leads is narrower: no overlong form, surrogate or code point past
        // U+10FFFF begins with what follows.
        if (back >= 2) {
            const uint8_t next = tail[size - back + 1];
            const uint8_t low = byte == 0xE0 ? 0xA0 : byte == 0xF0 ? 0x90 : 0x80;
            const uint8_t high = byte == 0xED ? 0x9F : byte == 0xF4 ? 0x8F : 0xBF;
            if (next < low || next > high) return 0;
        }
        return back;
    }
    return 0;
}

struct Job {
    std::vector<std::string> plain;  // the plain name of every generation (0 unused)
    std::vector<std::string> packed; // its ".gz" name
    dev_t device = 0;                // the source, whichever generation holds it by then
    ino_t inode = 0;
};

// The compression queue and its thread; never destroyed.
struct Compression {
    Platform::StdMutex mutex;
    std::condition_variable idle;
    std::deque<Job> queue GUARDED_BY(mutex);
    Thread* thread GUARDED_BY(mutex) = nullptr;
    bool finished GUARDED_BY(mutex) = false;
    bool stopped GUARDED_BY(mutex) = false;
    bool busy GUARDED_BY(mutex) = false;
    // Held while a compressed copy takes its source's place, and by every rotation, so that the
    // generations never move under the compression's hands. Never held across a report (its
    // backend may be one whose write never ends); a fork tries it for a while only.
    Platform::StdMutex replace;
    // The forking thread holds `replace` (set and read by it alone, between the fork handlers).
    bool replaceHeldForFork = false;
};

Compression& Compressor() {
    static Compression* state = new Compression();
    RegisterForkHandlers();
    return *state;
}

// The lock record of a whole file: from its start to whatever its end becomes.
struct flock WholeFile(short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return whole;
}

// Locks (or unlocks) the whole file open at `fd` for its open file description: F_WRLCK on a
// descriptor open for writing, F_RDLCK on one open for reading; waits for a conflicting lock.
// False when the file system takes no such lock.
bool LockWhole(int fd, short type) {
    struct flock whole = WholeFile(type);
    int rc;
    do {
        rc = ::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &whole);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool IsStopped() {
    Compression& state = Compressor();
    Platform::StdMutexLock lock(state.mutex);
    return state.stopped;
}

// Takes a read lock on the whole file open at `fd`, waiting for a conflicting lock until it goes
// or the compression is stopped: a forked child stopped while it holds its append lock must not
// keep a shutdown waiting. False when stopped, or when the file system takes no such lock.
bool LockWholeForReadingUnlessStopped(int fd, bool& stopped) {
    struct flock whole = WholeFile(F_RDLCK);
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
        if (errno != EINTR && errno != EAGAIN && errno != EACCES) return false;
        if (IsStopped()) {
            stopped = true;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(10));
    }
}

// The generation whose plain name now holds the source (under the replace lock), or 0.
size_t FindSource(const Job& job) {
    for (size_t i = 1; i < job.plain.size(); ++i) {
        struct stat now {};
        if (::lstat(job.plain[i].c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == job.device &&
            now.st_ino == job.inode) {
            return i;
        }
    }
    return 0;
}

// Compresses one generation. The gzip copy is written under "<.gz name>.tmp" (made new, 0600,
// never through a link); only once it is complete does it take the ".gz" name of the generation
// that holds the source by then, and the plain file go. Anything else leaves the plain file.
void CompressOne(const Job& job) {
    std::string temporary;
    std::string source;
    Platform::ScopedFd in;
    bool notRegular = false;
    {
        Platform::StdMutexLock lock(Compressor().replace);
        const size_t at = FindSource(job);
        if (at == 0) return; // rotated away meanwhile
        // Whatever was found a moment ago, what stands at the name now may be a pipe another
        // user put there: it is not waited for.
        in.Reset(FileIo::OpenForReading(job.plain[at], &notRegular));
        source = job.plain[at];
        temporary = job.packed[at] + ".tmp";
    }
    // Reported with no lock held: the report's backend may be one whose write never ends.
    if (notRegular) ReportError("TxtWriter: %s is not a regular file, not compressed", source.c_str());
    struct stat opened {};
    if (!in.Valid() || ::fstat(in.Get(), &opened) != 0 || opened.st_ino != job.inode) return;
    ::unlink(temporary.c_str());
    const int target = FileIo::CreateNew(temporary, O_WRONLY);
    gzFile out = target != -1 ? ::gzdopen(target, "wb") : nullptr;
    if (out == nullptr) {
        ReportError("TxtWriter: unable to create %s. error %i", temporary.c_str(), errno);
        if (target != -1) {
            ::close(target);
            ::unlink(temporary.c_str());
        }
        return;
    }
    bool ok = true;
    const auto copy = [&] {
        char buffer[65536];
        ssize_t got;
        while (ok && (got = ::read(in.Get(), buffer, sizeof buffer)) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
            } else if (::gzwrite(out, buffer, static_cast<unsigned>(got)) != got) {
                ok = false;
            } else if (IsStopped()) {
                ok = false; // shutting down: the plain file stays and is compressed at the next start
            }
        }
    };
    copy();
    // A forked child may still append to the file it inherited (see AppendInherited): from here
    // until the file is gone (the lock goes with the descriptor), no append comes between the
    // last bytes copied and the removal.
    bool stopped = false;
    if (ok && LockWholeForReadingUnlessStopped(in.Get(), stopped)) copy();
    if (stopped) ok = false; // the plain file stays and is compressed at the next start
    if (::gzclose(out) != Z_OK) ok = false;
    // The source stays open until its copy has taken its place: while it is open, its inode
    // number cannot be given to a newer file that rotation has meanwhile moved into a generation.
    if (ok) {
        int renameError = 0;
        std::string packed;
        {
            Platform::StdMutexLock lock(Compressor().replace);
            if (const size_t at = FindSource(job); at != 0) {
                if (::rename(temporary.c_str(), job.packed[at].c_str()) == 0) {
                    ::unlink(job.plain[at].c_str());
                    return;
                }
                renameError = errno;
                packed = job.packed[at];
            }
        }
        if (renameError != 0) {
            ReportError("TxtWriter: unable to rename %s to %s. error %i", temporary.c_str(), packed.c_str(),
                        renameError);
        }
    }
    ::unlink(temporary.c_str());
}

void CompressionThread(void*) {
    Compression& state = Compressor();
    for (;;) {
        Job job;
        {
            Platform::StdMutexLock lock(state.mutex);
            if (state.queue.empty() || state.stopped) {
                state.finished = true;
                state.busy = false;
                state.idle.notify_all();
                return;
            }
            job = std::move(state.queue.front());
            state.queue.pop_front();
        }
        CompressOne(job);
    }
}

} // namespace

TxtWriter::TxtWriter(LogScopeBackend& backend) : LogWriter(backend) {}

TxtWriter::~TxtWriter() {
    ReportChildDrops();
    Close();
}

void TxtWriter::ForkedIntoChild() {
    m_ownerThread = 0;
    ForsakeInChild(m_rotationLock);
    m_inherited = true;
    // An open file description of the child's own for the same file: the lock its appends take
    // (see AppendInherited) is then the child's, not shared with its parent and its siblings.
    if (m_fd == -1) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", m_fd);
    const int own = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (own == -1) return;
    ::close(m_fd);
    m_fd = own;
}

bool TxtWriter::AppendInherited(const std::vector<uint8_t>& data) {
    if (!IsOpen()) return false;
    // The parent's compression of the file waits for the append (and the append for it), and
    // removes the file only once it has copied every byte: a file already removed is not written.
    const bool locked = LockWhole(m_fd, F_WRLCK);
    struct stat now {};
    const bool written = ::fstat(m_fd, &now) == 0 && now.st_nlink != 0 && WriteAll(data.data(), data.size());
    if (locked) LockWhole(m_fd, F_UNLCK);
    return written;
}

std::string TxtWriter::MakeFileName(uint32_t index, bool withFolder) {
    std::string name = LogWriter::MakeFileName(index, withFolder);
    if (m_config.compress == 2 && index > 0) name += ".gz";
    return name;
}

std::string TxtWriter::OtherFileName(uint32_t index, bool withFolder) {
    if (m_config.compress != 2 || index == 0) return {};
    return LogWriter::MakeFileName(index, withFolder);
}

bool TxtWriter::OpenForAppending() {
    if (!FileIo::Open(true, 0, GetLogFileName(0).c_str())) return false;
    EndCutRecord();
    return true;
}

void TxtWriter::EndCutRecord() {
    // Only records that end with a line end tell where they end: a file of a channel without line
    // ends (OF_NOLF) may end with any byte when it was closed cleanly, and is left as it is.
    if ((m_config.flags & OF_NOLF) != 0) return;
    const int64_t size = FileSize();
    if (size <= 0) return;
    // The last bytes of the file: the record cut short is judged within them.
    uint8_t tail[kCutRecordWindow];
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, sizeof tail));
    if (::pread(m_fd, tail, want, static_cast<off_t>(size) - static_cast<off_t>(want)) !=
        static_cast<ssize_t>(want)) {
        return;
    }
    if (tail[want - 1] == '\n') return;
    // A character cut short is dropped only from a record that is UTF-8 text up to it: a byte of
    // other text (Latin-1, raw data) is never taken for the lead of one.
    size_t cut = IncompleteCharacter(tail, want);
    if (cut != 0) {
        size_t start = want;
        while (start > 0 && tail[start - 1] != '\n') --start;
        while (start < want - cut && (tail[start] & 0xC0) == 0x80) ++start; // the window began mid-character
        // Checked piece by piece between zero bytes (the conversion stops at one).
        Common::WString ignored;
        for (size_t at = start; cut != 0 && at < want - cut;) {
            const size_t zero =
                static_cast<size_t>(std::find(tail + at, tail + want - cut, uint8_t{0}) - tail);
            if (!Common::ConvertUtf8ToUnicode(ignored, reinterpret_cast<const char*>(tail + at),
                                              static_cast<ptrdiff_t>(zero - at))) {
                cut = 0;
            }
            at = zero + 1;
        }
    }
    if (cut != 0 && ::ftruncate(m_fd, static_cast<off_t>(size) - static_cast<off_t>(cut)) != 0) {
        ReportError("TxtWriter: truncate(%lli) failed: %i",
                    static_cast<long long>(size) - static_cast<long long>(cut), errno);
        return;
    }
    SelfTraceRedirected("TxtWriter(%s): the log ended inside a record; it is ended with a marker line",
                        GetLogFileName(0).c_str());
    WriteAll(reinterpret_cast<const uint8_t*>(kCutRecordMarker), sizeof kCutRecordMarker - 1);
}

uint32_t TxtWriter::Open() {
    Close();
    // The generations are moved only by the writer that holds file 0, and only while it holds it:
    // one held by another process (writing into the same folder and prefix) is that process's to
    // move, compact and compress.
    if (!OpenForAppending()) return LOGGING_RC_NOERROR;
    Compact();
    if (m_config.compress == 2) {
        Platform::StdMutexLock replace(Compressor().replace);
        for (uint32_t i = 1; i < m_config.maxFiles; ++i) {
            // A compression a crash or a stop cut short: its copy goes, its plain source is
            // compressed again.
            ::unlink((MakeFileName(i, true) + ".tmp").c_str());
        }
    }
    for (uint32_t i = 1; m_config.compress == 2 && i < m_config.maxFiles; ++i) QueueGeneration(i);
    return LOGGING_RC_NOERROR;
}

void TxtWriter::QueueGeneration(uint32_t index) {
    struct stat source {};
    if (::lstat(OtherFileName(index, true).c_str(), &source) != 0 || !S_ISREG(source.st_mode)) return;
    std::vector<std::string> plain(1);
    std::vector<std::string> packed(1);
    for (uint32_t i = 1; i < m_config.maxFiles; ++i) {
        plain.push_back(OtherFileName(i, true));
        packed.push_back(MakeFileName(i, true));
    }
    QueueCompression(std::move(plain), std::move(packed), source.st_dev, source.st_ino);
}

int64_t TxtWriter::FileSize() {
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) {
        ReportError("TxtWriter: _lseek error %i", errno);
        return -1;
    }
    return static_cast<int64_t>(end);
}

bool TxtWriter::RotateAndReopen() {
    Common::MutexLock lock(&m_rotationLock);
    Platform::StdMutexLock replace(Compressor().replace);
    // File 0 stays open, and locked, from the first rename to the last: it moves to generation 1
    // with the new file 0 already in its place (see RenameFile), so that another process writing
    // into the same folder and prefix never takes file 0 in between and rotates in turn.
    if (m_config.maxFiles < 2) {
        // The one generation starts again, in place.
        if (::ftruncate(m_fd, 0) != 0) {
            ReportError("TxtWriter: truncate(0) failed: %i", errno);
            return false;
        }
        m_openTime = static_cast<int64_t>(::time(nullptr));
        return true;
    }
    Rotate();
    return IsOpen() || FileIo::Open(false, 0, GetLogFileName(0).c_str());
}

bool TxtWriter::DayCheck() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    if (SameLocalDay(m_openTime, now)) return true;
    SelfTraceRedirected("TxtWriter(%s): Rotate logs. day=%li prev=%li", GetLogFileName(0).c_str(),
                        static_cast<long>(LocalDayOfMonth(now)),
                        static_cast<long>(LocalDayOfMonth(m_openTime)));
    if (!RotateAndReopen()) return false;
    m_openTime = now;
    return true;
}

bool TxtWriter::WriteAll(const uint8_t* data, size_t size) {
    while (size != 0) {
        const ssize_t n = FileIo::Append(m_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ReportError("TxtWriter: write error %i", errno);
            return false;
        }
        if (n == 0) {
            ReportError("TxtWriter: write returned 0");
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void TxtWriter::Flush() {
    // A file a failure left closed: the channel tries again later.
    if (!IsOpen() && !m_inherited) {
        LogScopeBackend::RecordSizes none;
        HandBack(nullptr, nullptr, none);
    }
}

bool TxtWriter::WriteRecords(const uint8_t* data, size_t size, int64_t end) {
    if (WriteAll(data, size)) return true;
    // Nothing half-written stays: the records are written again whole.
    if (::ftruncate(m_fd, static_cast<off_t>(end)) != 0)
        ReportError("TxtWriter: truncate(%lli) failed: %i", static_cast<long long>(end), errno);
    return false;
}

void TxtWriter::Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) {
    const uint64_t id = ThreadId();
    if (!LOGGING_CHECK(m_ownerThread == 0 || m_ownerThread == id, "ThreadId == 0 || ThreadId == id")) return;
    m_ownerThread = id;
    if (m_inherited) {
        // The parent's file: appended to whole, or not at all (never opened again by name, which
        // is the parent's to rotate).
        if (data.empty() || AppendInherited(data)) {
            sizes.clear();
            return;
        }
        return DropInChild(data, sizes);
    }
    const uint8_t* head = data.data();
    const uint8_t* tail = data.data() + data.size();
    // Whatever cannot be written goes back to the channel and is written at the next attempt.
    auto giveBack = [&] { HandBack(head, tail, sizes); };
    if (!IsOpen() && !OpenForAppending()) return giveBack();
    const uint64_t max = m_config.maxSize == kNoLimit ? UINT64_MAX : m_config.maxSize;
    if (m_config.oneday && !DayCheck()) return giveBack();
    int64_t size = FileSize();
    if (size < 0) return giveBack();
    if (data.empty()) return;
    uint64_t d = static_cast<uint64_t>(size);
    for (;;) {
        if (d < max) {
            const uint64_t cb = static_cast<uint64_t>(tail - head);
            if (d + cb <= max) {
                if (!WriteRecords(head, cb, static_cast<int64_t>(d))) return giveBack();
                sizes.clear();
                return;
            }
            LogScopeBackend::RecordSizes taken;
            const uint64_t chunk = TakeChunk(sizes, max - d, true, &taken);
            if (!LOGGING_CHECK(chunk != 0, "numChunkBytes") ||
                !LOGGING_CHECK(chunk <= cb, "numChunkBytes <= cb")) {
                return;
            }
            if (!WriteRecords(head, chunk, static_cast<int64_t>(d))) {
                sizes.insert(sizes.begin(), taken.begin(), taken.end());
                return giveBack();
            }
            head += chunk;
            d += chunk;
            if (d < max) {
                if (head == tail) return;
                continue;
            }
        }
        // d reached max (also when a write before this one ended exactly there).
        SelfTraceRedirected("TxtWriter(%s): Rotate logs. size=%llu max=%llu", GetLogFileName(0).c_str(),
                            static_cast<unsigned long long>(d), static_cast<unsigned long long>(max));
        if (!RotateAndReopen()) return giveBack();
        size = FileSize();
        if (size < 0) return giveBack();
        d = static_cast<uint64_t>(size);
        if (d >= max) {
            ReportError("txtWriter: size >= maxSize after log rotation");
            return giveBack();
        }
        if (head == tail) return;
    }
}

uint32_t TxtWriter::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    Common::MutexLock lock(&m_rotationLock);
    const uint32_t rc = FileIo::ReadLog(lines, out, index);
    // A generation not compressed (yet) has its plain name.
    if (rc != LOGGING_RC_NOERROR && !OtherFileName(index, true).empty())
        return FileIo::ReadLog(lines, out, index, OtherFileName(index, true).c_str());
    return rc;
}

void TxtWriter::RenameFile(const std::string& from, const std::string& to) {
    // File 0 (the one file rotation renames here): moved aside while its lock is kept.
    if (IsOpen() && from == GetLogFileName(0)) {
        ::unlink(to.c_str());
        // One that cannot move starts again in place, as a new file 0 would.
        if (MoveAside(to, "LogScopeBackend") == MoveResult::kNotMoved && ::ftruncate(m_fd, 0) != 0)
            ReportError("TxtWriter: truncate(0) failed: %i", errno);
    } else {
        LogWriter::RenameFile(from, to);
    }
    if (m_config.compress == 2) QueueGeneration(1);
}

void TxtWriter::QueueCompression(std::vector<std::string> plain, std::vector<std::string> packed,
                                 dev_t device, ino_t inode) {
    Compression& state = Compressor();
    Thread* finished = nullptr;
    {
        Platform::StdMutexLock lock(state.mutex);
        if (state.stopped) return;
        state.queue.push_back(Job{std::move(plain), std::move(packed), device, inode});
        if (state.thread != nullptr && !state.finished) return;
        finished = state.thread;
        state.thread = nullptr;
    }
    if (finished != nullptr) Thread::Join(finished);
    Platform::StdMutexLock lock(state.mutex);
    if (state.thread != nullptr || state.queue.empty()) return;
    state.finished = false;
    state.busy = true;
    state.thread = Thread::Start(&CompressionThread, nullptr);
    if (state.thread == nullptr) state.busy = false;
}

void TxtWriter::StopCompression() {
    Compression& state = Compressor();
    Thread* thread;
    {
        Platform::StdMutexLock lock(state.mutex);
        state.stopped = true;
        thread = state.thread;
        state.thread = nullptr;
    }
    if (thread != nullptr) Thread::Join(thread);
}

void TxtWriter::WaitForCompression() {
    Compression& state = Compressor();
    Thread* finished = nullptr;
    {
        Platform::StdMutexLock lock(state.mutex);
        while (state.busy) lock.Wait(state.idle);
        // The thread has ended its work: join it rather than leave it to the next rotation.
        if (state.finished) std::swap(finished, state.thread);
    }
    if (finished != nullptr) Thread::Join(finished);
}

void TxtWriter::ResumeCompressionForTesting() {
    Compression& state = Compressor();
    Platform::StdMutexLock lock(state.mutex);
    state.stopped = false;
}

// Rotations take `replace` before `mutex`. `replace` guards no memory, only the order of the
// renames of this process: a fork that did not get it (a thread keeps it through a stalled rename)
// goes on without it, and the child, where that thread does not exist, has it free.
// The fork handlers hold the locks from one to the next, across functions the analysis cannot
// follow.
bool TxtWriter::PrepareFork(bool last) NO_THREAD_SAFETY_ANALYSIS {
    Compression& state = Compressor();
    state.replaceHeldForFork = false;
    for (const auto giveUp = std::chrono::steady_clock::now() + kForkReplaceWait;;) {
        state.replaceHeldForFork = state.replace.TryLock();
        if (state.replaceHeldForFork || std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!state.replaceHeldForFork && !last) return false;
    state.mutex.Lock();
    return true;
}

void TxtWriter::ParentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    Compression& state = Compressor();
    state.mutex.Unlock();
    if (state.replaceHeldForFork) state.replace.Unlock();
    state.replaceHeldForFork = false;
}

void TxtWriter::ChildAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    Compression& state = Compressor();
    // The thread and its queue stay with the parent; its record is left unjoined on purpose.
    state.thread = nullptr;
    state.queue.clear();
    state.finished = false;
    state.busy = false;
    // A waiter of the parent would block the condition for good (see the log-scope writer).
    ForsakeInChild(state.idle);
    state.mutex.Unlock();
    if (state.replaceHeldForFork)
        state.replace.Unlock();
    else
        state.replace.ResetInForkedChild();
    state.replaceHeldForFork = false;
}

} // namespace Logging
