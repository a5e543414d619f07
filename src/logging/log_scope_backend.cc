#include "logging/log_scope_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "logging/check.h"
#include "logging/logging_thread.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"
#include "platform/sync.h"

namespace Logging {
namespace {

constexpr size_t kQueueStep = 65536;
// The line that says in the log where records are missing (sscanf reads its counts back).
constexpr char kGapLineFormat[] =
    "------ %llu records (%llu bytes) lost: the log could not be written ------\n";
// How far beyond its end the queue's memory is readied for the records to come.
constexpr size_t kWriteAhead = 512;
constexpr size_t kCacheLine = 64;

#if defined(__x86_64__)
// PREFETCHW is reported in bit 8 of ECX of the extended leaf 0x80000001 (asked through cpuid.h,
// which both gcc and clang provide; clang's __builtin_cpu_supports does not know the feature).
bool CpuHasPrefetchW() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & (1u << 8)) != 0;
}
#endif

// Asks for the cache lines from `at` (up to kWriteAhead bytes, not past `end`) with the right to
// write them. The queue's memory was last read by the writer thread, on another core: a store to
// it must first take the line from there, and the queue lock's release waits for every store
// before it - per record, that wait cost about as much as formatting the record. Asked one record
// ahead, the lines move while the caller formats the next one.
void PrepareForWriting(const uint8_t* at, const uint8_t* end) {
    const size_t size = std::min<size_t>(kWriteAhead, static_cast<size_t>(end - at));
#if defined(__x86_64__)
    // The instruction __builtin_prefetch(at, 1) gives only where the compiler may assume the CPU
    // has it.
    static const bool prefetchW = CpuHasPrefetchW();
    if (prefetchW) {
        for (size_t offset = 0; offset < size; offset += kCacheLine)
            asm volatile("prefetchw %0" ::"m"(at[offset]));
        return;
    }
#endif
    for (size_t offset = 0; offset < size; offset += kCacheLine) __builtin_prefetch(at + offset, 1, 3);
}

// A buffer grown larger than this (by a record larger than the queue's bound) is given back once
// the writer has emptied it.
constexpr size_t kKeptQueueSize = 2 * LogScopeBackend::kMaxQueueSize;
constexpr uint32_t kFlushPeriodMs = 3000;
// Set by tests: no flush, and no new attempt to write a failing log, only because the flush
// period has passed.
std::atomic<bool> g_flushPeriodHeld{false};
constexpr uint32_t kStatisticsPeriodMs = 600000;
constexpr uint32_t kWriterWaitMs = 100;
// A flush waits this long awake for the writer thread before it sleeps.
constexpr auto kFlushSpin = std::chrono::microseconds(100);

// Polls `done` for up to kFlushSpin; answers whether it came true.
template <typename Done>
bool SpinUntil(Done done) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() - start >= kFlushSpin) return done();
    }
}

// How long a fork waits for the writer thread to end the turn it is in (see PrepareFork); after the
// fork has waited for the other threads' backends as long as it does, only this much.
constexpr auto kForkWriterWait = std::chrono::seconds(1);
constexpr auto kLastForkWriterWait = std::chrono::milliseconds(100);

// A caller waiting for room asks the writer thread again this often (a forked child starts its
// writer thread at a wake).
constexpr uint32_t kRoomWaitMs = 1000;

// The writer thread and the channels it serves; never destroyed, so that channels stopped at
// process exit still find it.
//
// The mutex guards the list and the thread's record and is only ever held briefly: the writer
// copies the list when it changed and works on its copy without the mutex. A channel stays in
// the list until the writer has taken it out and finished it, and its owner waits for that before
// it goes, so every channel of the copy lives for as long as the writer serves it.
//
// A fork must find no channel half-written: it says so (forks), waits until the writer is
// outside every channel (serving), and the writer starts no service while a fork is pending.
struct WriterThreadState {
    // Guards `list` and `record`; held only briefly, never while a channel is served.
    Platform::StdMutex mutex;
    // The channels served, in order: appended by Register, removed by the writer once it has
    // served a stopping channel for the last time (or, in a forked child without a writer, by
    // StopWriter). Invariant: a channel in the list has a writer and is not destroyed.
    std::vector<LogScopeBackend*> list GUARDED_BY(mutex);
    // Moved on (under `mutex`) at every change of the list: the writer takes its copy again when
    // it moved.
    std::atomic<uint64_t> version{0};
    struct Record {
        Thread* thread = nullptr;
        bool stop = false; // set under `mutex` by Unregister; the writer ends when it sees it
    };
    // The running writer thread's record; made by StartWriterLocked, taken away by Unregister (both
    // under `mutex`), dropped unjoined in a forked child (where the thread does not exist).
    Record* record GUARDED_BY(mutex) = nullptr;
    // The writer sleeps on this word; a wake moves it on. A caller makes that system call only
    // while the writer says it sleeps (`sleeping`, set by the writer before its last look at the
    // requests, cleared after).
    std::atomic<uint32_t> wakeSeq{0};
    std::atomic<bool> sleeping{false};
    // A writer thread runs in this process (set with `record` under `mutex`, cleared by
    // Unregister and in a forked child).
    std::atomic<bool> running{false};
    // Set in a forked child whose channels lost the parent's writer thread; the next wake starts
    // one (under `mutex`), which clears it.
    std::atomic<bool> restart{false};
    // Forks waiting for the writer to be outside every channel (PrepareFork counts itself in,
    // ParentAfterFork out; a child starts from 0), and the writer threads inside one (a stopped
    // thread may still finish its turn while the next one starts). Each side counts itself in
    // before it looks at the other (see EnterChannels).
    std::atomic<uint32_t> forks{0};
    std::atomic<uint32_t> serving{0};
};

// Set on the writer thread: it never waits for room in a queue only it empties.
thread_local bool t_writerThread = false;

WriterThreadState& Writers() {
    static WriterThreadState* state = new WriterThreadState();
    RegisterForkHandlers();
    return *state;
}

// Every log-scope backend of the process (for the duplicate-prefix rule).
struct AllBackends {
    // Guards `set` (and the prefix choice in Open); taken by a fork (PrepareFork) after the writer
    // list's mutex and before any queue lock.
    Platform::StdMutex mutex;
    // Entered by the constructor, left by the destructor.
    std::set<LogScopeBackend*> set GUARDED_BY(mutex);
};

AllBackends& All() {
    static AllBackends* all = new AllBackends();
    return *all;
}

bool AnyWakeRequested(const std::vector<LogScopeBackend*>& channels) {
    for (LogScopeBackend* backend : channels) {
        if (backend->WakeRequested()) return true;
    }
    return false;
}

// The writer stays out of the channels while a fork is pending.
void WaitWhileForkPending(WriterThreadState& state) {
    for (uint32_t forks = state.forks.load(); forks != 0; forks = state.forks.load())
        Platform::FutexWait(state.forks, forks);
}

// The writer enters the channels unless a fork is pending. Each side says what it does before it
// looks at the other: either the fork sees the writer inside and waits for it to leave, or the
// writer sees the fork and stays out.
bool EnterChannels(WriterThreadState& state) {
    state.serving.fetch_add(1);
    if (state.forks.load() == 0) return true;
    state.serving.fetch_sub(1);
    Platform::FutexWake(state.serving, INT_MAX);
    return false;
}

void LeaveChannels(WriterThreadState& state) {
    state.serving.fetch_sub(1);
    if (state.forks.load() != 0) Platform::FutexWake(state.serving, INT_MAX);
}

// The writer's copy of the list, taken again when it changed; false once the writer is to stop.
bool TakeList(WriterThreadState& state, const WriterThreadState::Record& record,
              std::vector<LogScopeBackend*>& channels, uint64_t& version) {
    Platform::StdMutexLock lock(state.mutex);
    if (record.stop) return false;
    if (state.version.load() != version) {
        channels = state.list;
        version = state.version.load();
    }
    return true;
}

// Takes a channel out of the list (the writer's copy keeps it until the next look).
void RemoveFromListLocked(WriterThreadState& state, LogScopeBackend* backend) REQUIRES(state.mutex) {
    state.list.erase(std::remove(state.list.begin(), state.list.end(), backend), state.list.end());
    state.version.fetch_add(1);
}

// Takes a finished channel out of the list.
void RemoveFromList(WriterThreadState& state, LogScopeBackend* backend) {
    Platform::StdMutexLock lock(state.mutex);
    RemoveFromListLocked(state, backend);
}

// Moves the word the writer thread sleeps on, and wakes it.
void WakeWriterThread(WriterThreadState& state) {
    state.wakeSeq.fetch_add(1);
    Platform::FutexWake(state.wakeSeq, 1);
}

void WriterThread(void* argument) {
    auto* record = static_cast<WriterThreadState::Record*>(argument);
    t_writerThread = true;
    WriterThreadState& state = Writers();
    std::vector<LogScopeBackend*> channels;
    uint64_t version = ~uint64_t{0};
    for (;;) {
        WaitWhileForkPending(state);
        if (!TakeList(state, *record, channels, version)) break;
        bool woken = true;
        if (!AnyWakeRequested(channels)) {
            // Said before the last look at the requests and the list: a caller that asks, or a
            // channel registered, after that look sees it and moves the word on, so the wait
            // below cannot miss it.
            const uint32_t seq = state.wakeSeq.load();
            state.sleeping.store(true);
            if (!AnyWakeRequested(channels) && state.version.load() == version)
                woken = Platform::FutexWaitFor(state.wakeSeq, seq, kWriterWaitMs);
            state.sleeping.store(false);
            if (!TakeList(state, *record, channels, version)) break;
        }
        if (!EnterChannels(state)) continue;
        for (LogScopeBackend* backend : channels) {
            // A fork waits for one channel's turn at most.
            if (state.forks.load() != 0) break;
            if (backend->Service(!woken)) continue;
            // Out of the list before it is finished: its owner may destroy it from then on.
            RemoveFromList(state, backend);
            backend->Finish();
        }
        LeaveChannels(state);
    }
}

bool Elapsed(std::atomic<uint32_t>& since, uint32_t period, uint32_t now) {
    uint32_t last = since.load();
    if (now < last) {
        since.store(now);
        last = now;
    }
    return now - last >= period;
}

uint32_t StringAccessor(Backend* backend, const char* name, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    auto* self = static_cast<LogScopeBackend*>(backend);
    auto& out = *static_cast<std::string*>(value);
    if (std::strcmp(name, "homeDir") == 0) {
        out = self->HomeFolder();
    } else {
        std::string current;
        self->GetProperty("log-file-0", current);
        out = current;
    }
    return LOGGING_RC_NOERROR;
}

// "maxSize", "maxFiles" and "number-of-logs" (maxFiles by its other name).
uint32_t LimitAccessor(Backend* backend, const char* name, void* value, bool get) {
    auto* self = static_cast<LogScopeBackend*>(backend);
    const auto limit =
        std::strcmp(name, "maxSize") == 0 ? &LogScopeConfig::maxSize : &LogScopeConfig::maxFiles;
    if (get) {
        *static_cast<uint32_t*>(value) = self->Configuration().*limit;
        return LOGGING_RC_NOERROR;
    }
    return self->SetLimit(limit, *static_cast<uint32_t*>(value));
}

uint32_t DwordAccessor(Backend* backend, const char* name, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    auto* self = static_cast<LogScopeBackend*>(backend);
    auto& out = *static_cast<uint32_t*>(value);
    if (std::strcmp(name, "compress") == 0)
        out = self->Configuration().compress;
    else if (std::strcmp(name, "queued") == 0)
        out = self->QueuedBytes();
    else
        out = 0;
    return LOGGING_RC_NOERROR;
}

} // namespace

// ---- The writer base ----------------------------------------------------------------------------

LogScopeBackend::LogWriter::LogWriter(LogScopeBackend& backend)
    : m_backend(backend), m_config(backend.Configuration()) {}

uint32_t LogScopeBackend::LogWriter::ReadLog(int32_t, std::string& out, uint32_t) {
    out.clear();
    return LOGGING_RC_NOT_SUPPORTED;
}

std::string LogScopeBackend::LogWriter::MakeFileName(const LogScopeConfig& config, uint32_t index) {
    char name[256];
    std::snprintf(name, sizeof name, "%s.%u.%s", config.prefix.c_str(), index, config.extension.c_str());
    return name;
}

std::string LogScopeBackend::LogWriter::MakeFileName(uint32_t index, bool withFolder) {
    const std::string name = MakeFileName(m_config, index);
    return withFolder ? m_backend.HomeFolder() + name : name;
}

uint64_t LogScopeBackend::LogWriter::TakeChunk(RecordSizes& sizes, uint64_t limit, bool crossing,
                                               RecordSizes* takenSizes) {
    LOGGING_CHECK(limit != 0, "maxSize");
    uint64_t sum = 0;
    size_t taken = 0;
    for (uint64_t entry : sizes) {
        const uint64_t size = entry & ~kGapLine;
        if (taken != 0 && sum + size >= limit) {
            if (!crossing) break;
            crossing = false;
            sum += size;
            ++taken;
            break;
        }
        sum += size;
        ++taken;
        if (sum >= limit) break;
    }
    const auto end = sizes.begin() + static_cast<std::ptrdiff_t>(taken);
    if (takenSizes != nullptr) takenSizes->insert(takenSizes->end(), sizes.begin(), end);
    sizes.erase(sizes.begin(), end);
    return sum;
}

namespace {

// 1 when the path exists, 0 when it does not, -1 when that cannot be told.
int Present(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return 1;
    return errno == ENOENT ? 0 : -1;
}

} // namespace

// Generation `index` exists under any of its names: 1, 0, or -1 when that cannot be told.
static int GenerationPresent(LogScopeBackend::LogWriter& writer, uint32_t index) {
    const int primary = Present(writer.MakeFileName(index, true));
    if (primary != 0) return primary;
    const std::string other = writer.OtherFileName(index, true);
    return other.empty() ? 0 : Present(other);
}

void LogScopeBackend::LogWriter::Compact() {
    if (m_config.maxFiles < 3) return;
    for (uint32_t i = 1; i + 1 < m_config.maxFiles; ++i) {
        const int present = GenerationPresent(*this, i);
        if (present == 1) continue;
        if (present != 0) return;
        if (!ShiftDown(i)) return;
        i = 0; // start again from 1
    }
}

bool LogScopeBackend::LogWriter::ShiftDown(uint32_t start) {
    uint32_t first = 0;
    for (uint32_t i = start + 1; i < m_config.maxFiles; ++i) {
        const int present = GenerationPresent(*this, i);
        if (present == 1) {
            first = i;
            break;
        }
        if (present != 0) return false;
    }
    if (first == 0) return false;
    int moved = 0;
    for (uint32_t k = first; k < m_config.maxFiles; ++k) {
        // Whichever names the generation has move together.
        bool failed = false;
        for (const bool other : {false, true}) {
            const std::string from = other ? OtherFileName(k, true) : MakeFileName(k, true);
            if (from.empty()) continue;
            const std::string to =
                other ? OtherFileName(start + k - first, true) : MakeFileName(start + k - first, true);
            if (::rename(from.c_str(), to.c_str()) == 0) {
                ++moved;
            } else if (errno != ENOENT) {
                failed = true;
            }
        }
        if (failed) break;
    }
    return moved != 0;
}

void LogScopeBackend::LogWriter::Rotate() {
    if (!LOGGING_CHECK(m_config.maxFiles != 0, "Config.MaxFiles")) return;
    Compact();
    auto remove = [](const std::string& path) {
        if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            ReportError("LogScopeBackend: unable to remove %s. error %i", path.c_str(), errno);
        }
    };
    remove(MakeFileName(m_config.maxFiles - 1, true));
    remove(OtherFileName(m_config.maxFiles - 1, true));
    if (m_config.maxFiles < 2) return;
    for (uint32_t k = m_config.maxFiles - 1; k-- > 0;) {
        if (k == 0) {
            // File 0 becomes generation 1 under its first name (plain where there are two).
            const std::string other = OtherFileName(1, true);
            const std::string to = other.empty() ? MakeFileName(1, true) : other;
            if (!other.empty()) ::unlink(MakeFileName(1, true).c_str());
            RenameFile(MakeFileName(0, true), to);
            continue;
        }
        for (const bool other : {false, true}) {
            const std::string from = other ? OtherFileName(k, true) : MakeFileName(k, true);
            if (from.empty()) continue;
            const std::string to = other ? OtherFileName(k + 1, true) : MakeFileName(k + 1, true);
            ::unlink(to.c_str());
            if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
                ReportError("LogScopeBackend: unable to rename %s to %s. error %i", from.c_str(), to.c_str(),
                            errno);
            }
        }
    }
}

void LogScopeBackend::LogWriter::HandBack(const uint8_t* head, const uint8_t* tail, RecordSizes& sizes,
                                          std::vector<uint8_t> held, RecordSizes heldSizes) {
    held.insert(held.end(), head, tail);
    heldSizes.insert(heldSizes.end(), sizes.begin(), sizes.end());
    sizes.clear();
    m_backend.Requeue(std::move(held), std::move(heldSizes));
}

void LogScopeBackend::LogWriter::DropInChild(const std::vector<uint8_t>& data, RecordSizes& sizes) {
    m_childDroppedRecords += static_cast<uint64_t>(
        std::count_if(sizes.begin(), sizes.end(), [](uint64_t size) { return (size & kGapLine) == 0; }));
    m_childDroppedBytes += data.size();
    sizes.clear();
}

void LogScopeBackend::LogWriter::ReportChildDrops() {
    if (m_childDroppedRecords == 0) return;
    ReportLoss("LogScope(%s): %llu records (%llu bytes) of a forked process dropped: the log is its parent's",
               m_backend.Name().c_str(), static_cast<unsigned long long>(m_childDroppedRecords),
               static_cast<unsigned long long>(m_childDroppedBytes));
    m_childDroppedRecords = m_childDroppedBytes = 0;
}

void LogScopeBackend::LogWriter::RenameFile(const std::string& from, const std::string& to) {
    ::unlink(to.c_str());
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
        ReportError("LogScopeBackend: unable to rename %s to %s. error %i", from.c_str(), to.c_str(), errno);
    }
}

// ---- The backend --------------------------------------------------------------------------------

LogScopeBackend::LogScopeBackend(std::string logFolder, WriterFactory makeWriter)
    : BaseBackend<LogScopeConfig>(LOG_KIND_OWN_LOCK),
      m_home(logFolder.empty() ? GetModuleFolder() : logFolder), m_makeWriter(makeWriter) {
    Platform::StdMutexLock lock(All().mutex);
    All().set.insert(this);
}

LogScopeBackend::~LogScopeBackend() {
    StopWriter();
    Platform::StdMutexLock lock(All().mutex);
    All().set.erase(this);
}

void LogScopeBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("folder", true, &m_config.folder);
    AddProperty("prefix", true, &m_config.prefix);
    AddProperty("extension", true, &m_config.extension);
    AddAccessor("maxSize", false, kDword, &LimitAccessor);
    AddAccessor("maxFiles", false, kDword, &LimitAccessor);
    AddAccessor("number-of-logs", false, kDword, &LimitAccessor);
    AddAccessor("compress", true, kDword, &DwordAccessor);
    AddProperty("oneday", true, &m_config.oneday);
    AddAccessor("homeDir", true, kString, &StringAccessor);
    AddAccessor("currentFile", true, kString, &StringAccessor);
    AddProperty("maxBuffer", true, &m_peakQueue);
    AddProperty("numRelocations", true, &m_relocations);
    AddAccessor("queued", true, kDword, &DwordAccessor);
    AddProperty("readLog", true, &m_logReads);
}

namespace {

// Starts the writer thread unless it runs; false when none could be made.
bool StartWriterLocked(WriterThreadState& state) REQUIRES(state.mutex) {
    if (state.record != nullptr) return true;
    auto* record = new WriterThreadState::Record();
    record->thread = Thread::Start(&WriterThread, record);
    if (record->thread == nullptr) {
        delete record;
        return false;
    }
    state.record = record;
    state.restart = false;
    state.running = true;
    return true;
}

// In a forked child that cannot start a writer thread of its own, takes the channel out of the
// list, so that its owner finishes it; false while a writer runs or could be started.
bool LeaveWithoutWriter(WriterThreadState& state, LogScopeBackend* backend) {
    Platform::StdMutexLock lock(state.mutex);
    if (!state.restart.load() || StartWriterLocked(state)) return false;
    RemoveFromListLocked(state, backend);
    return true;
}

} // namespace

bool LogScopeBackend::Register(LogScopeBackend* backend) {
    WriterThreadState& state = Writers();
    {
        Platform::StdMutexLock lock(state.mutex);
        if (!StartWriterLocked(state)) return false;
        state.list.push_back(backend);
        state.version.fetch_add(1);
        backend->m_registered = true;
    }
    // The writer takes the new list at once, also when it was about to sleep.
    if (state.sleeping.load()) WakeWriterThread(state);
    return true;
}

void LogScopeBackend::Wake() {
    WriterThreadState& state = Writers();
    if (state.restart.load()) {
        Platform::StdMutexLock lock(state.mutex);
        if (!state.list.empty()) StartWriterLocked(state);
    }
    // The request (m_wake) is stored before this look; the writer says it sleeps before its last
    // look at the requests: one of the two sees the other.
    if (state.sleeping.load()) WakeWriterThread(state);
}

// A fork waits until the writer is outside every channel (one channel's turn at most) and keeps it
// out, then holds the list and every channel's queue: the child finds no channel half-written
// and no queue locked by a thread it does not have. A turn that has not ended within
// kForkWriterWait (a report whose write never ends, a stalled disk) is left to the writer: it
// holds no queue lock while it writes or reports, and the child gives up what the turn had taken
// and the file writer's state as they are, without walking or freeing them (see ChildAfterFork).
// The locks taken here stay held across the fork until ParentAfterFork or ChildAfterFork, in
// other functions: the analysis cannot follow that.
void LogScopeBackend::PrepareFork(bool last) NO_THREAD_SAFETY_ANALYSIS {
    WriterThreadState& state = Writers();
    state.forks.fetch_add(1);
    const auto giveUp = std::chrono::steady_clock::now() + (last ? kLastForkWriterWait : kForkWriterWait);
    for (uint32_t serving = state.serving.load(); serving != 0; serving = state.serving.load()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        Platform::FutexWaitFor(state.serving, serving, static_cast<uint32_t>(left.count()));
    }
    state.mutex.Lock();
    All().mutex.Lock();
    for (LogScopeBackend* backend : All().set) backend->m_queueLock.Lock();
}

bool LogScopeBackend::ForkWaitingForWriter() {
    WriterThreadState& state = Writers();
    return state.forks.load() != 0 && state.serving.load() != 0;
}

// Leaves the locks PrepareFork took (see there).
void LogScopeBackend::ParentAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    WriterThreadState& state = Writers();
    for (LogScopeBackend* backend : All().set) backend->m_queueLock.Unlock();
    All().mutex.Unlock();
    state.mutex.Unlock();
    state.forks.fetch_sub(1);
    Platform::FutexWake(state.forks, INT_MAX);
}

// Resets what the parent's threads left and leaves the locks PrepareFork took (see there).
void LogScopeBackend::ChildAfterFork() NO_THREAD_SAFETY_ANALYSIS {
    WriterThreadState& state = Writers();
    for (LogScopeBackend* backend : All().set) {
        // The callers waiting for room were threads of the parent. The next record that fills
        // a batch wakes the writer, which starts a thread of this process.
        backend->m_roomWaiters = 0;
        backend->m_writerIdle = true;
        // The records queued so far are the parent's, whose writer writes them into the same
        // file: written here too, they would stand there twice.
        backend->m_queue.clear();
        backend->m_sizes.clear();
        backend->m_pending = false;
        // So are those a turn of the parent's writer that the fork did not wait for had taken,
        // and that turn may have been changing them when the fork came (the lock held here does
        // not guard them): they are given up as they are, never walked or freed here.
        ForsakeInChild(backend->m_taken);
        ForsakeInChild(backend->m_takenSizes);
        // The records the parent could not write are its to count, in its log and its report:
        // said by the child too, they would be counted twice.
        backend->m_droppedRecords = backend->m_droppedBytes = 0;
        backend->m_droppedReportedRecords = backend->m_droppedReportedBytes = 0;
        backend->m_lostRecords = backend->m_lostBytes = 0;
        // A channel that no writer serves here (its finish, begun by the parent's writer, is not
        // done here) is idle.
        if (std::find(state.list.begin(), state.list.end(), backend) == state.list.end()) {
            backend->m_registered = false;
            backend->m_idle.Set();
        }
        // The writer's file is the parent's: the child leaves it as the parent writes it.
        if (backend->m_writer != nullptr) backend->m_writer->ForkedIntoChild();
        backend->m_queueLock.Unlock();
    }
    All().mutex.Unlock();
    // The thread lives on in the parent only: its record is left unjoined on purpose, and the
    // next wake starts a thread of this process for the channels the child kept.
    if (state.record != nullptr) {
        state.record = nullptr;
        state.restart = true;
    }
    state.running = false;
    state.sleeping = false;
    state.forks = 0;
    state.serving = 0;
    state.mutex.Unlock();
}

void LogScopeBackend::Unregister() {
    WriterThreadState& state = Writers();
    WriterThreadState::Record* record = nullptr;
    {
        Platform::StdMutexLock lock(state.mutex);
        if (!state.list.empty() || state.record == nullptr) return;
        record = state.record;
        state.record = nullptr;
        state.running = false;
        record->stop = true;
    }
    WakeWriterThread(state);
    Thread::Join(record->thread);
    delete record;
}

void LogScopeBackend::StopWriter() {
    if (m_writer == nullptr) return;
    m_stopping = true;
    m_wake = true;
    Wake();
    // Nothing else would ever finish the channel.
    if (LeaveWithoutWriter(Writers(), this)) Finish();
    m_idle.Wait();
    Unregister();
    m_writer.reset();
    m_stopping = false;
    m_wake = false;
}

uint32_t LogScopeBackend::SetConfig(const char* channel, const ChannelConfig& config) {
    StopWriter();
    return BaseBackend<LogScopeConfig>::SetConfig(channel, config);
}

uint32_t LogScopeBackend::SetLimit(uint32_t LogScopeConfig::*limit, uint32_t value) {
    if (value == 0) return LOGGING_RC_INVALID_PARAM;
    StopWriter();
    m_config.*limit = value;
    const std::string name = m_name;
    return Open(name.c_str());
}

uint32_t LogScopeBackend::Open(const char* channel) {
    if (m_config.maxFiles == 0) return LOGGING_RC_INVALID_PARAM;
    StopWriter();
    m_name = channel != nullptr ? channel : "";
    if (!m_config.folder.empty()) m_home = m_config.folder;
    if (!m_home.empty() && m_home.back() != '/') m_home += '/';
    bool renamed = false;
    {
        // Held briefly and for nothing else: a fork takes it (a trace from here might wait for
        // room in a log-scope queue).
        Platform::StdMutexLock lock(All().mutex);
        if (m_config.prefix.empty()) m_config.prefix = m_name;
        for (LogScopeBackend* other : All().set) {
            if (other != this && other->m_config.prefix == m_config.prefix) {
                char address[32];
                std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
                m_config.prefix = address;
                renamed = true;
                break;
            }
        }
    }
    if (renamed) {
        SelfTraceFormat("!!! Two LogScope backends with the same prefix. Using autogenerated prefix: %s",
                        m_config.prefix.c_str());
    }
    // The files stay in the home folder: a prefix (by default the channel's name) or an
    // extension with a separator is refused.
    if (!IsPlainName(LogWriter::MakeFileName(m_config, 0))) {
        SelfTraceFormat("LogScope(%s): file name %s leaves the folder", m_name.c_str(),
                        LogWriter::MakeFileName(m_config, 0).c_str());
        return LOGGING_RC_INVALID_PARAM;
    }
    if (!m_config.enabled) return LOGGING_RC_NOERROR;
    if (m_config.maxSize == 0) return LOGGING_RC_INVALID_PARAM;
    std::unique_ptr<LogWriter> writer = m_makeWriter(*this, m_config.compress);
    // The writer is in place before it opens: the repair of a damaged file queues text.
    m_writer = std::move(writer);
    const uint32_t rc = m_writer->Open();
    if (rc != LOGGING_RC_NOERROR) {
        m_writer.reset();
        return rc;
    }
    m_idle.Reset();
    m_lastFlush = GetTickCount();
    if (!Register(this)) {
        // Without a writer thread nothing would ever empty the queue or answer a flush: the
        // channel does not open. What the opening queued is written here, and the file closed.
        Finish();
        m_writer.reset();
        ReportError("LogScope(%s): unable to start the writer thread; the channel is not opened",
                    m_name.c_str());
        return LOGGING_RC_INTERNAL;
    }
    return LOGGING_RC_NOERROR;
}

void LogScopeBackend::Write(LogRecord& record) {
    // The line's pieces go from the record straight into the queue.
    std::string_view pieces[LogRecord::kMaxPieces];
    EnqueuePieces(pieces, record.HeaderPieces(m_config.flags, Prefix(), pieces));
    if (m_statisticsDue.load(std::memory_order_relaxed) && m_statisticsDue.exchange(false)) {
        uint32_t peak, relocations;
        {
            Platform::StdMutexLock lock(m_queueLock);
            peak = m_peakQueue;
            relocations = m_relocations;
        }
        SelfTraceFormat("LogScope(%s): queueSize=%u maxQueueSize=%u reallocations=%u", m_name.c_str(),
                        QueuedBytes(), peak, relocations);
    }
    if (record.Level() >= CRITICAL_ERROR) Flush();
}

void LogScopeBackend::Enqueue(const void* data, size_t size) {
    const std::string_view piece(static_cast<const char*>(data), size);
    EnqueuePieces(&piece, 1);
}

bool LogScopeBackend::MayWaitForRoom() const {
    // Not for a log that cannot be written: the writer would only give the records back.
    return !m_failing && !t_writerThread && m_registered.load() && Writers().running.load();
}

void LogScopeBackend::EnqueuePieces(const std::string_view* pieces, size_t count) {
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) size += pieces[i].size();
    if (size == 0) return;
    bool wake = false;
    {
        Platform::StdMutexLock lock(m_queueLock);
        for (;;) {
            // Without a writer nothing would ever empty the queue.
            if (m_stopping || m_writer == nullptr) return;
            if (m_failing && !m_queue.empty() && m_queue.size() + size > kMaxQueueSize) {
                ++m_droppedRecords;
                m_droppedBytes += size;
                return;
            }
            if (m_queue.empty() || m_queue.size() + size <= kMaxQueueSize || !MayWaitForRoom()) break;
            // Full: wait until the writer thread has taken the queue (it is asked again in case
            // it was not woken, or is yet to start in a forked child).
            const uint32_t seq = m_roomSeq.load();
            ++m_roomWaiters;
            m_writerIdle = false;
            lock.Unlock();
            m_wake = true;
            Wake();
            Platform::FutexWaitFor(m_roomSeq, seq, kRoomWaitMs);
            lock.Lock();
            --m_roomWaiters;
        }
        if (m_droppedRecords != 0) QueueGapLineLocked();
        const size_t total = m_queue.size() + size;
        ReserveLocked(total);
        m_sizes.push_back(size);
        for (size_t i = 0; i < count; ++i) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(pieces[i].data());
            m_queue.insert(m_queue.end(), bytes, bytes + pieces[i].size());
        }
        m_peakQueue =
            std::max<uint32_t>(m_peakQueue, static_cast<uint32_t>(std::min<size_t>(total, UINT32_MAX)));
        m_pending = true;
        PrepareForWriting(m_queue.data() + m_queue.size(), m_queue.data() + m_queue.capacity());
        // The writer is woken once enough waits; it then takes the queue again by itself for as
        // long as it finds that much in it, and says when it waits to be woken again.
        if (total >= m_wakeAt && m_writerIdle) {
            m_writerIdle = false;
            wake = true;
        }
    }
    if (wake) {
        m_wake = true;
        Wake();
    }
}

void LogScopeBackend::QueueGapLineLocked() {
    // The first record after a gap says in the log itself what is missing there.
    char line[160];
    const int n =
        std::snprintf(line, sizeof line, kGapLineFormat, static_cast<unsigned long long>(m_droppedRecords),
                      static_cast<unsigned long long>(m_droppedBytes));
    // Reported once: those of a gap line that was dropped itself were reported with it.
    m_lostRecords += m_droppedRecords - m_droppedReportedRecords;
    m_lostBytes += m_droppedBytes - m_droppedReportedBytes;
    m_droppedRecords = m_droppedBytes = m_droppedReportedRecords = m_droppedReportedBytes = 0;
    m_sizes.push_back(static_cast<uint64_t>(n) | kGapLine);
    m_queue.insert(m_queue.end(), line, line + n);
}

void LogScopeBackend::DropNewestLocked() {
    const uint64_t entry = m_sizes.back();
    const size_t size = static_cast<size_t>(entry & ~kGapLine);
    if ((entry & kGapLine) != 0) {
        // A line that says where records are missing: what it counted is missing again, with the
        // records dropped after it, and said by the next such line (it was reported already).
        char line[160] = {};
        std::memcpy(line, m_queue.data() + m_queue.size() - size, std::min(size, sizeof line - 1));
        unsigned long long records = 0, bytes = 0;
        if (std::sscanf(line, kGapLineFormat, &records, &bytes) == 2) {
            m_droppedRecords += records;
            m_droppedBytes += bytes;
            m_droppedReportedRecords += records;
            m_droppedReportedBytes += bytes;
        }
    } else {
        ++m_droppedRecords;
        m_droppedBytes += size;
    }
    m_sizes.pop_back();
    m_queue.resize(m_queue.size() - size);
}

void LogScopeBackend::ReserveLocked(size_t total) {
    if (m_queue.capacity() >= total) return;
    // In 64 KiB steps, at least doubling up to the bound: a queue that grows record by record is
    // copied a logarithmic number of times, not once per step, and a full one is kept by the
    // writer for the next turn.
    const size_t doubled = std::min(2 * m_queue.capacity(), kMaxQueueSize);
    const size_t grown = ((std::max(total, doubled) / kQueueStep) + 1) * kQueueStep;
    if (!m_queue.empty()) ++m_relocations;
    m_queue.reserve(grown);
}

void LogScopeBackend::Requeue(std::vector<uint8_t> bytes, RecordSizes sizes) {
    ++m_requeues;
    Platform::StdMutexLock lock(m_queueLock);
    m_failing = true;
    if (bytes.empty()) return;
    m_queue.insert(m_queue.begin(), bytes.begin(), bytes.end());
    m_sizes.insert(m_sizes.begin(), sizes.begin(), sizes.end());
    // What came back and what came since stay within the bound: the newest records past it are
    // dropped and counted, as they would have been had they come now (the oldest record stays,
    // however large).
    while (m_queue.size() > kMaxQueueSize && m_sizes.size() > 1) DropNewestLocked();
    m_peakQueue =
        std::max<uint32_t>(m_peakQueue, static_cast<uint32_t>(std::min<size_t>(m_queue.size(), UINT32_MAX)));
    m_pending = true;
}

void LogScopeBackend::EnqueueText(const char* text, size_t size) {
    if (text == nullptr) return;
    Enqueue(text, size == std::string::npos ? std::strlen(text) : size);
}

void LogScopeBackend::WriteSelfTrace(const char* format, ...) {
    if ((m_config.flags & OF_DEBUG) == 0) return;
    va_list args;
    va_start(args, format);
    LogRecord record(nullptr, DEBUG_TRACE, nullptr, format, args);
    std::string bytes;
    if (record.FormatHeader(0, LinePrefix{}, bytes) != 0) Enqueue(bytes.data(), bytes.size());
    va_end(args);
}

uint32_t LogScopeBackend::QueuedBytes() {
    Platform::StdMutexLock lock(m_queueLock);
    return static_cast<uint32_t>(std::min<size_t>(m_queue.size(), UINT32_MAX));
}

uint32_t LogScopeBackend::CallersWaitingForRoom() {
    Platform::StdMutexLock lock(m_queueLock);
    return m_roomWaiters;
}

void LogScopeBackend::Flush() {
    if (!m_config.enabled || m_writer == nullptr || m_stopping) return;
    uint64_t request;
    {
        Platform::StdMutexLock lock(m_queueLock);
        request = ++m_flushRequests;
    }
    m_wake = true;
    Wake();
    // A forked child that could not start a writer thread of its own: the records stay queued,
    // and the channel's closing writes them.
    if (Writers().restart.load()) return;
    // The writer thread usually answers within some tens of microseconds (what it has yet to
    // compress, one write): waited for awake for a while, the answer costs this thread no sleep
    // and wake-up.
    if (SpinUntil([&] { return m_flushesDone.load(std::memory_order_acquire) >= request; })) return;
    for (;;) {
        m_flushed.Wait();
        Platform::StdMutexLock lock(m_queueLock);
        if (m_flushesDone.load() >= request) return;
        // Set for an earlier request: the writer sets it again once it has served this one.
        m_flushed.Reset();
    }
}

void LogScopeBackend::Stop() { StopWriter(); }

uint32_t LogScopeBackend::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    if (m_writer == nullptr) return LOGGING_RC_NOT_OPEN;
    ++m_logReads;
    return m_writer->ReadLog(lines, out, index);
}

uint32_t LogScopeBackend::GetProperty(const char* name, std::string& out) {
    if (name != nullptr && std::strncmp(name, "log-file-", 9) == 0) {
        uint32_t index = 0;
        if (ParseNumber(name + 9, index)) {
            if (m_writer == nullptr) return LOGGING_RC_NOT_OPEN;
            out = m_writer->MakeFileName(index, true);
            return LOGGING_RC_NOERROR;
        }
    }
    if (name != nullptr && std::strcmp(name, "currentFile") == 0) {
        out = m_writer != nullptr ? m_writer->MakeFileName(0, true) : std::string();
        return LOGGING_RC_NOERROR;
    }
    return Backend::GetProperty(name, out);
}

// ---- Writer-thread side ---------------------------------------------------------------------------

bool LogScopeBackend::Service(bool timedOut) {
    if (!ServiceDue(timedOut)) return !m_stopping;
    m_wake = false; // a request from here on wakes the writer again
    bool failing;
    bool lost;
    if (!AttemptDue(failing, lost)) return !m_stopping;
    const uint64_t requeues = m_requeues;
    // One take a turn, so that every channel and every flush request is served while records
    // stream in; the take covers every record queued before the flush requests it answers.
    const uint64_t requested = EmptyQueue();
    const uint32_t now = GetTickCount();
    const bool flush = requested > m_flushesDone.load();
    FlushWriter(flush, requeues, now);
    const bool failed = m_requeues != requeues;
    if (failed || failing || lost) NoteWriteOutcome(failed);
    AnswerAndIdle(flush, requested, failed);
    NoteStatistics(now);
    return !m_stopping;
}

bool LogScopeBackend::ServiceDue(bool timedOut) {
    // Not asked and not idle long enough to time out: served anyway once its flush is due, so
    // that its records reach the file although other channels keep the writer from timing out.
    return m_wake.load() || timedOut || Elapsed(m_lastFlush, kFlushPeriodMs, GetTickCount());
}

bool LogScopeBackend::AttemptDue(bool& failing, bool& lost) {
    Platform::StdMutexLock lock(m_queueLock);
    failing = m_failing;
    lost = m_lostRecords != 0;
    // A log that could not be written is tried again only when a flush is asked or due, not at
    // every wake (callers do not wake the writer meanwhile: it does not say it is idle).
    return !failing || m_flushRequests > m_flushesDone.load() ||
           (!g_flushPeriodHeld.load() && Elapsed(m_lastFlush, kFlushPeriodMs, GetTickCount()));
}

void LogScopeBackend::HoldFlushPeriodForTesting(bool hold) { g_flushPeriodHeld = hold; }

void LogScopeBackend::FlushWriter(bool asked, uint64_t requeues, uint32_t now) {
    if (!asked && (g_flushPeriodHeld.load() || !Elapsed(m_lastFlush, kFlushPeriodMs, now))) return;
    // Not after records came back: the writer has nothing whole to flush.
    if (m_requeues == requeues) m_writer->Flush();
    m_lastFlush = GetTickCount();
}

void LogScopeBackend::AnswerAndIdle(bool flush, uint64_t requested, bool failed) {
    bool more;
    {
        Platform::StdMutexLock lock(m_queueLock);
        if (flush) {
            // Answered also when the records came back: a flush does not wait for space.
            if (requested > m_flushesDone.load()) m_flushesDone.store(requested, std::memory_order_release);
            m_flushed.Set();
        }
        // Taken again at once while a batch waits (or a flush or a caller waiting for room),
        // else the next caller to fill a batch wakes the writer; after a failure, not before the
        // next attempt is due.
        more = !failed && (m_queue.size() >= kNextQueueSize || m_flushRequests > m_flushesDone.load() ||
                           m_roomWaiters != 0);
        if (!more && !failed) {
            m_writerIdle = true;
            // After a flush the callers usually go on where they stopped: woken early, the writer
            // is not left far behind them - it keeps up from there on (going again at once) - and
            // has less to do at the next flush.
            m_wakeAt = flush ? kNextQueueSize : kWakeQueueSize;
        }
    }
    if (more) m_wake = true;
}

void LogScopeBackend::NoteStatistics(uint32_t now) {
    // The next record reports the queue's statistics (this thread must not: tracing takes the
    // manager's lock, which a caller may hold while it waits for this thread).
    if (now < m_lastStatistics) m_lastStatistics = now;
    if (now - m_lastStatistics >= kStatisticsPeriodMs) {
        m_statisticsDue = true;
        m_lastStatistics = now;
    }
}

void LogScopeBackend::NoteWriteOutcome(bool failed) {
    uint32_t queued;
    uint64_t lostRecords, lostBytes;
    {
        Platform::StdMutexLock lock(m_queueLock);
        if (!failed) m_failing = false;
        queued = static_cast<uint32_t>(std::min<size_t>(m_queue.size(), UINT32_MAX));
        lostRecords = m_lostRecords;
        lostBytes = m_lostBytes;
        m_lostRecords = m_lostBytes = 0;
    }
    if (lostRecords != 0) {
        ReportLoss("LogScope(%s): %llu records (%llu bytes) lost: the log could not be written",
                   m_name.c_str(), static_cast<unsigned long long>(lostRecords),
                   static_cast<unsigned long long>(lostBytes));
    }
    if (failed && !m_failureReported) {
        ReportError("LogScope(%s): the log could not be written; %u bytes of records stay queued and are "
                    "written when it can be",
                    m_name.c_str(), queued);
        m_failureReported = true;
    } else if (!failed && m_failureReported) {
        SelfTraceRedirected("LogScope(%s): the log is written again", m_name.c_str());
        m_failureReported = false;
    }
}

uint64_t LogScopeBackend::EmptyQueue() {
    uint64_t requested;
    bool waiters;
    {
        Platform::StdMutexLock lock(m_queueLock);
        requested = m_flushRequests;
        m_taken.swap(m_queue);
        m_takenSizes.swap(m_sizes);
        m_pending = false;
        waiters = m_roomWaiters != 0;
        if (waiters) m_roomSeq.fetch_add(1);
    }
    if (waiters) Platform::FutexWake(m_roomSeq, INT_MAX);
    if (!m_taken.empty()) m_writer->Write(m_taken, m_takenSizes);
    // Emptied, it becomes the next queue at the next turn; one a huge record grew is given back.
    m_taken.clear();
    m_takenSizes.clear();
    if (m_taken.capacity() > kKeptQueueSize) std::vector<uint8_t>().swap(m_taken);
    return requested;
}

void LogScopeBackend::Finish() {
    bool pending;
    {
        Platform::StdMutexLock lock(m_queueLock);
        pending = m_pending;
    }
    const uint64_t requeues = m_requeues;
    if (pending) EmptyQueue();
    if (m_requeues == requeues) m_writer->Flush();
    // The writer goes with the channel: what it could not write now is lost, and said so.
    uint64_t lostRecords, lostBytes;
    {
        Platform::StdMutexLock lock(m_queueLock);
        lostRecords = m_lostRecords + m_droppedRecords - m_droppedReportedRecords;
        lostBytes = m_lostBytes + m_droppedBytes - m_droppedReportedBytes;
        for (const uint64_t size : m_sizes) {
            if ((size & kGapLine) != 0) continue; // reported when it was queued
            ++lostRecords;
            lostBytes += size;
        }
        m_lostRecords = m_lostBytes = m_droppedRecords = m_droppedBytes = 0;
        m_droppedReportedRecords = m_droppedReportedBytes = 0;
        m_queue.clear();
        m_sizes.clear();
        m_pending = false;
        m_failing = false;
        m_flushesDone.store(m_flushRequests, std::memory_order_release);
        m_flushed.Set();
        m_registered = false;
        // A caller still waiting for room finds the channel stopping.
        if (m_roomWaiters != 0) m_roomSeq.fetch_add(1);
    }
    Platform::FutexWake(m_roomSeq, INT_MAX);
    if (lostRecords != 0) {
        ReportLoss("LogScope(%s): %llu records (%llu bytes) lost: the log could not be written",
                   m_name.c_str(), static_cast<unsigned long long>(lostRecords),
                   static_cast<unsigned long long>(lostBytes));
    }
    m_failureReported = false;
    m_idle.Set();
}

} // namespace Logging
