#include "logging/txt_writer.h"

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include "logging/check.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"
#include "logging/thread.h"
#include "platform/scoped_fd.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// The compression queue and its thread; never destroyed.
struct Compression {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::pair<std::string, std::string>> queue;
    Thread* thread = nullptr;
    bool finished = false;
    bool stopped = false;
    bool busy = false;
    // Held while a compressed copy replaces its original, and by every rotation, so that a
    // rotation never renames a generation under the compression's hands.
    std::mutex replace;
};

Compression& Compressor() {
    static Compression* state = new Compression();
    RegisterForkHandlers();
    return *state;
}

bool IsGzip(int fd) {
    unsigned char magic[2] = {};
    return ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// Compresses one file; the original is replaced only by a complete copy of that same file.
void CompressOne(const std::string& file, const std::string& temporary) {
    Platform::ScopedFd owned(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const int in = owned.Get();
    if (in == -1) return;
    struct stat before {};
    if (::fstat(in, &before) != 0 || IsGzip(in)) return;
    bool ok = false;
    // A new file of our own: a leftover or a link planted under the name is never written through.
    ::unlink(temporary.c_str());
    const int target = FileIo::CreateNew(temporary, O_WRONLY);
    gzFile out = target != -1 ? ::gzdopen(target, "wb") : nullptr;
    if (out == nullptr && target != -1) ::close(target);
    if (out != nullptr) {
        ok = true;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(in, buffer, sizeof buffer)) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (::gzwrite(out, buffer, static_cast<unsigned>(got)) != got) {
                ok = false;
                break;
            }
        }
        if (::gzclose(out) != Z_OK) ok = false;
    } else {
        ReportError("TxtWriter: unable to create %s. error %i", temporary.c_str(), errno);
    }
    owned.Reset();
    std::lock_guard<std::mutex> lock(Compressor().replace);
    struct stat now {};
    const bool same =
        ::lstat(file.c_str(), &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
    if (ok && same && ::rename(temporary.c_str(), file.c_str()) == 0) return;
    // A failed compression keeps the plain file.
    ::unlink(temporary.c_str());
}

void CompressionThread(void*) {
    Compression& state = Compressor();
    for (;;) {
        std::pair<std::string, std::string> job;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.queue.empty() || state.stopped) {
                state.finished = true;
                state.busy = false;
                state.idle.notify_all();
                return;
            }
            job = std::move(state.queue.front());
            state.queue.pop_front();
        }
        CompressOne(job.first, job.second);
    }
}

} // namespace

TxtWriter::TxtWriter(LogScopeBackend& backend) : LogWriter(backend) {}

TxtWriter::~TxtWriter() { Close(); }

std::string TxtWriter::MakeFileName(uint32_t index, bool withFolder) {
    std::string name = LogWriter::MakeFileName(index, withFolder);
    if (m_config.compress == 2 && index > 0) name += ".gz";
    return name;
}

uint32_t TxtWriter::Open() {
    Compact();
    Close();
    FileIo::Open(true, 0, GetLogFileName(0).c_str());
    return LOGGING_RC_NOERROR;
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
    std::lock_guard<std::mutex> replace(Compressor().replace);
    Close();
    Rotate();
    return FileIo::Open(false, 0, GetLogFileName(0).c_str());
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
        const ssize_t n = ::write(m_fd, data, size);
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

void TxtWriter::Write(const std::vector<uint8_t>& data, LogScopeBackend::RecordSizes& sizes) {
    const uint64_t id = ThreadId();
    if (!LOGGING_CHECK(m_ownerThread == 0 || m_ownerThread == id, "ThreadId == 0 || ThreadId == id")) return;
    m_ownerThread = id;
    if (!IsOpen() && !FileIo::Open(true, 0, GetLogFileName(0).c_str())) return;
    const uint64_t max = m_config.maxSize == kNoLimit ? UINT64_MAX : m_config.maxSize;
    if (m_config.oneday && !DayCheck()) return;
    int64_t size = FileSize();
    if (size < 0 || data.empty()) return;
    uint64_t d = static_cast<uint64_t>(size);
    const uint8_t* head = data.data();
    const uint8_t* tail = data.data() + data.size();
    for (;;) {
        if (d < max) {
            const uint64_t cb = static_cast<uint64_t>(tail - head);
            if (d + cb <= max) {
                WriteAll(head, cb);
                sizes.clear();
                return;
            }
            const uint64_t chunk = TakeChunk(sizes, max - d, true);
            if (!LOGGING_CHECK(chunk != 0, "numChunkBytes") ||
                !LOGGING_CHECK(chunk <= cb, "numChunkBytes <= cb")) {
                return;
            }
            if (!WriteAll(head, chunk)) return;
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
        if (!RotateAndReopen()) return;
        size = FileSize();
        if (size < 0) return;
        d = static_cast<uint64_t>(size);
        if (d >= max) {
            ReportError("txtWriter: size >= maxSize after log rotation");
            return;
        }
        if (head == tail) return;
    }
}

uint32_t TxtWriter::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    Common::MutexLock lock(&m_rotationLock);
    return FileIo::ReadLog(lines, out, index);
}

void TxtWriter::RenameFile(const std::string& from, const std::string& to) {
    LogWriter::RenameFile(from, to);
    if (m_config.compress == 2) QueueCompression(to, to + ".tmp");
}

void TxtWriter::QueueCompression(const std::string& file, const std::string& temporary) {
    Compression& state = Compressor();
    Thread* finished = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stopped) return;
        state.queue.emplace_back(file, temporary);
        if (state.thread != nullptr && !state.finished) return;
        finished = state.thread;
        state.thread = nullptr;
    }
    if (finished != nullptr) Thread::Join(finished);
    std::lock_guard<std::mutex> lock(state.mutex);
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
        std::lock_guard<std::mutex> lock(state.mutex);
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
        std::unique_lock<std::mutex> lock(state.mutex);
        state.idle.wait(lock, [&] { return !state.busy; });
        // The thread has ended its work: join it rather than leave it to the next rotation.
        if (state.finished) std::swap(finished, state.thread);
    }
    if (finished != nullptr) Thread::Join(finished);
}

void TxtWriter::ResumeCompressionForTesting() {
    Compression& state = Compressor();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopped = false;
}

// Rotations take `replace` before `mutex`.
void TxtWriter::PrepareFork() {
    Compression& state = Compressor();
    state.replace.lock();
    state.mutex.lock();
}

void TxtWriter::ParentAfterFork() {
    Compression& state = Compressor();
    state.mutex.unlock();
    state.replace.unlock();
}

void TxtWriter::ChildAfterFork() {
    Compression& state = Compressor();
    // The thread and its queue stay with the parent; its record is left unjoined on purpose.
    state.thread = nullptr;
    state.queue.clear();
    state.finished = false;
    state.busy = false;
    // A waiter of the parent would block the condition for good (see the log-scope writer).
    new (&state.idle) std::condition_variable();
    state.mutex.unlock();
    state.replace.unlock();
}

} // namespace Logging
