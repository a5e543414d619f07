/*
 * Writes log lines into a folder in one of two ways: with a configured file name, one file stays
 * open across records; without one, each record goes to a file named after its sub-channel, opened
 * and closed around the write. When an age or count limit is set, Open also starts a thread that
 * periodically deletes files that are too old or too many. That thread reads the configuration
 * without a lock, so SetConfig, Open and Stop join it before they go on.
 */
#include "logging/file_folder_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

// 3600 seconds of 10,000,000 units each.
constexpr uint64_t kHour = 36000000000ull;                   // 100 ns units
constexpr uint64_t kEpochAsFileTime = 116444736000000000ull; // 1970-01-01 in 100 ns units since 1601

// A limit the scan thread reads while a property may change it.
uint32_t Limit(uint32_t& value) { return std::atomic_ref<uint32_t>(value).load(std::memory_order_relaxed); }

// The current local time as ListFiles gives write times.
uint64_t LocalFileTimeNow() {
    // The zone offset is added because the write times compared with this are local too: at UTC+2
    // it adds 7200 seconds, without which ages would come out two hours short.
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return static_cast<uint64_t>(now + local.tm_gmtoff) * 10000000ull + kEpochAsFileTime;
}

// What one scan passes to its callback. It points at locals of ScanFolder, so it is valid only
// during that call; the limits are copies, so one scan applies the same values to every file.
struct ScanContext {
    FileFolderBackend* backend;
    const FileFolderConfig* config;
    uint32_t maxAge;
    uint32_t maxFiles;
    uint64_t now;
    std::vector<std::pair<uint64_t, std::string>>* remembered;
    Common::Event* stop;
    std::atomic<uint32_t>* count;
};

// False whenever records go to sub-channel files, since no file stays open between those records.
uint32_t ActiveAccessor(Backend* backend, const char*, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    auto* self = static_cast<FileFolderBackend*>(backend);
    *static_cast<bool*>(value) = !self->Configuration().file.empty() && self->IsOpen();
    return LOGGING_RC_NOERROR;
}

uint32_t StringAccessor(Backend* backend, const char* name, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    auto* self = static_cast<FileFolderBackend*>(backend);
    std::string& out = *static_cast<std::string*>(value);
    if (std::strcmp(name, "file") == 0) {
        out = self->GetLogFileName(0);
    } else if (std::strcmp(name, "homeDir") == 0) {
        out = self->FolderPath();
    } else {
        // Any name other than the two above is answered as the time of the last scan; ctime_r ends
        // its text with a newline, which is cut off.
        const time_t activity = static_cast<time_t>(self->Activity());
        char text[32] = {};
        ctime_r(&activity, text);
        out = text;
        if (const size_t end = out.find('\n'); end != std::string::npos) out.resize(end);
    }
    return LOGGING_RC_NOERROR;
}

uint32_t CountAccessor(Backend* backend, const char*, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    *static_cast<uint32_t*>(value) = static_cast<FileFolderBackend*>(backend)->Count();
    return LOGGING_RC_NOERROR;
}

} // namespace

FileFolderBackend::FileFolderBackend(std::string logFolder)
    : BaseBackend<FileFolderConfig>(LOG_KIND_OWN_LOCK),
      m_home(logFolder.empty() ? GetModuleFolder() : std::move(logFolder)) {}

// The scan thread uses this object through a plain pointer, so it has to be joined before the
// members go away.
FileFolderBackend::~FileFolderBackend() { Stop(); }

void FileFolderBackend::RegisterProperties() {
    ClearProperties();
    AddAccessor("active", true, kBool, &ActiveAccessor);
    AddAccessor("file", true, kString, &StringAccessor);
    AddProperty("maxSize", false, &m_config.maxSize);
    AddProperty("maxFiles", false, &m_config.maxFiles);
    AddProperty("maxAge", false, &m_config.maxAge);
    AddProperty("scanPeriod", false, &m_config.scanPeriod);
    AddProperty("folder", true, &m_config.folder);
    AddProperty("prefix", true, &m_config.prefix);
    AddProperty("extension", true, &m_config.extension);
    AddAccessor("homeDir", true, kString, &StringAccessor);
    AddAccessor("count", true, kDword, &CountAccessor);
    AddAccessor("activity", true, kString, &StringAccessor);
}

// A relative folder is joined to the home folder: "logs" under "/srv/app" gives "/srv/app/logs/".
// A result that is not empty ends in a slash, and callers append file names directly.
std::string FileFolderBackend::FolderPath() const {
    std::string folder = ExpandTemplate(m_config.folder, kTemplateAll, nullptr);
    if (!IsAbsolutePath(folder)) {
        if (folder.empty()) {
            folder = m_home;
        } else if (!m_home.empty()) {
            folder = m_home + (m_home.back() == '/' ? "" : "/") + folder;
        }
    }
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Prefix "app-", sub-channel "net" and extension "log" give "app-net.log". The check is made on
// the assembled name, and a refused one yields an empty path, on which Write drops the record.
std::string FileFolderBackend::SubFilePath(std::string_view sub) const {
    std::string name = m_config.prefix;
    name.append(sub);
    if (!m_config.extension.empty()) name += "." + m_config.extension;
    if (!IsPlainName(name)) return std::string();
    return FolderPath() + name;
}

// Only generation 0 exists here; other numbers, sub-channel mode and refused names all answer an
// empty string.
std::string FileFolderBackend::GetLogFileName(uint32_t n) {
    if (n != 0 || m_config.file.empty()) return std::string();
    const std::string name = ExpandTemplate(m_config.file, kTemplateAll, nullptr);
    if (!IsPlainName(name)) return std::string();
    return FolderPath() + name;
}

// Channel "app" and sub-channel "net" give "app#net"; a null part counts as empty.
uint32_t FileFolderBackend::MakeSubChannelName(const char* channel, const char* sub, std::string& out) {
    out = std::string(channel != nullptr ? channel : "") + "#" + (sub != nullptr ? sub : "");
    return LOGGING_RC_NOERROR;
}

uint32_t FileFolderBackend::ReadLog(int32_t lines, std::string& out, uint32_t index) {
    return FileIo::ReadLog(lines, out, index);
}

// The event must be set before the join, or the join would wait on a thread that has no reason to
// end. It stays set afterwards until Open resets it.
void FileFolderBackend::StopScan() {
    if (m_scanThread == nullptr) return;
    m_stop.Set();
    Thread::Join(m_scanThread);
    m_scanThread = nullptr;
}

// The thread reads the configuration's strings while it scans, so it must be gone before they are
// replaced. Scanning resumes with the next Open.
uint32_t FileFolderBackend::SetConfig(const char* channel, const ChannelConfig& config) {
    StopScan();
    return BaseBackend<FileFolderConfig>::SetConfig(channel, config);
}

uint32_t FileFolderBackend::Open(const char*) {
    StopScan();
    Close();
    // Must come after StopScan, which may have set the event, and before the new thread starts,
    // which would otherwise end at its first wait.
    m_stop.Reset();
    if (!m_config.enabled) return LOGGING_RC_NOERROR;
    if (m_config.folder.empty()) return LOGGING_RC_INVALID_PARAM;
    // Only Open starts the thread: if both limits are off here, nothing is scanned until Open runs
    // again.
    if (m_config.maxFiles != kNoLimit || m_config.maxAge != kNoLimit) {
        m_scanThread = Thread::Start(&FileFolderBackend::ScanThread, this);
    }
    // A refused name or a failed open does not change the result; Write tries again with each
    // record while the file is not open.
    if (!m_config.file.empty()) {
        const std::string path = GetLogFileName(0);
        if (path.empty())
            SelfTraceFormat("FileFolderBackend: refused file name %s", m_config.file.c_str());
        else
            FileIo::Open(false, 0, path.c_str());
    }
    return LOGGING_RC_NOERROR;
}

void FileFolderBackend::Stop() {
    StopScan();
    Close();
}

void FileFolderBackend::Write(LogRecord& record) {
    if (m_config.file.empty()) {
        const std::string_view sub = record.SubChannelName();
        if (sub.empty()) return;
        const std::string path = SubFilePath(sub);
        if (path.empty()) {
            SelfTraceRedirected("FileFolderBackend(%s): refused sub-channel name", m_config.folder.c_str());
            return;
        }
        bool append = true;
        struct stat info {};
        // A file that has reached maxSize is opened without append. With a limit of 1000, a file
        // of 999 bytes still gets the line added, one of 1000 does not. A file that cannot be
        // examined, such as a new one, keeps append.
        if (m_config.maxSize != kNoLimit && ::stat(path.c_str(), &info) == 0 &&
            static_cast<uint64_t>(info.st_size) >= m_config.maxSize) {
            append = false;
        }
        if (!FileIo::Open(append, 0, path.c_str())) return;
        m_buffer.clear();
        if (record.FormatHeader(m_config.flags, Prefix(), m_buffer) != 0)
            FileIo::Write(m_buffer.data(), m_buffer.size());
        // The next record may belong to another sub-channel and so to another path.
        Close();
        return;
    }
    if (!IsOpen()) {
        const std::string path = GetLogFileName(0);
        if (path.empty() || !FileIo::Open(false, 0, path.c_str())) return;
    }
    m_buffer.clear();
    if (record.FormatHeader(m_config.flags, Prefix(), m_buffer) != 0)
        FileIo::Write(m_buffer.data(), m_buffer.size());
}

void FileFolderBackend::ScanThread(void* argument) {
    auto* self = static_cast<FileFolderBackend*>(argument);
    uint32_t last = 0;
    for (;;) {
        const uint32_t now = GetTickCount();
        // If the tick counter went backwards, the period starts afresh. With `last` 5000 and `now`
        // 100, the unsigned difference would be 4294962396 and a scan would start at once.
        if (now < last) last = now;
        if (now - last >= Limit(self->m_config.scanPeriod)) {
            self->m_activity = static_cast<int64_t>(::time(nullptr));
            self->ScanFolder();
            last = GetTickCount();
        }
        // The wait is cut into steps of kScanWakeMs, so a changed scanPeriod is noticed before the
        // old one has run out, while a stop ends the thread without waiting for the step to
        // finish.
        if (self->m_stop.WaitFor(kScanWakeMs)) return;
    }
}

bool FileFolderBackend::OnScannedFile(const std::string& path, const std::string& name, uint64_t lastWrite,
                                      void* context) {
    auto& scan = *static_cast<ScanContext*>(context);
    if (scan.stop->WaitFor(0)) return false;
    // A file written after "now" (a changed clock, a copied file) counts as new.
    const uint64_t age = scan.now > lastWrite ? (scan.now - lastWrite) / kHour : 0;
    // Age is in whole hours and must exceed the limit: with maxAge 24, a file aged 24 hours 59
    // minutes stays and one of 25 hours goes. A file that is too old is not remembered, so it
    // takes no place in the maxFiles count.
    if (scan.maxAge != kNoLimit && age > scan.maxAge) {
        ::unlink(path.c_str());
        SelfTraceRedirected("FileFolderBackend(%s): remove %s (old)", scan.config->folder.c_str(),
                            path.c_str());
    } else if (scan.maxFiles != kNoLimit) {
        scan.remembered->emplace_back(lastWrite, name);
        scan.count->store(static_cast<uint32_t>(scan.remembered->size()));
    }
    return true;
}

void FileFolderBackend::ScanFolder() {
    std::vector<std::pair<uint64_t, std::string>> remembered;
    const uint32_t maxFiles = Limit(m_config.maxFiles);
    ScanContext context{this,    &m_config, Limit(m_config.maxAge), maxFiles, LocalFileTimeNow(), &remembered,
                        &m_stop, &m_count};
    const std::string folder = FolderPath();
    ListFiles(folder, m_config.prefix.empty() ? nullptr : m_config.prefix.c_str(),
              m_config.extension.empty() ? nullptr : m_config.extension.c_str(), &OnScannedFile, &context);
    // After a stop the surplus is left for a later scan, so that the thread joining this one does
    // not wait for the deletions.
    if (maxFiles == kNoLimit || m_stop.WaitFor(0)) return;
    std::vector<Remembered> files;
    for (auto& entry : remembered) files.push_back({entry.first, std::move(entry.second)});
    RemoveSurplus(files, maxFiles);
}

void FileFolderBackend::RemoveSurplus(std::vector<Remembered>& files, uint32_t maxFiles) {
    // This return also keeps the subtraction below from wrapping around.
    if (files.size() <= maxFiles) return;
    std::stable_sort(files.begin(), files.end(),
                     [](const Remembered& a, const Remembered& b) { return a.time < b.time; });
    // Oldest files come first after the sort, so with seven files and maxFiles 5 the first two are
    // deleted. Files of equal time keep the order in which they were listed.
    const size_t surplus = files.size() - maxFiles;
    const std::string folder = FolderPath();
    for (size_t i = 0; i < surplus; ++i) {
        const std::string path = folder + files[i].name;
        SelfTraceRedirected("FileFolderBackend(%s): remove %s (too many files)", m_config.folder.c_str(),
                            path.c_str());
        // A file that cannot be deleted stays in the count, and the next scan meets it again.
        if (::unlink(path.c_str()) != 0) {
            SelfTraceRedirected("unable to delete %s. Error %i", path.c_str(), errno);
        } else {
            m_count.fetch_sub(1);
        }
    }
}

} // namespace Logging
