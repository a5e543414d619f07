#include "logging/file_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

bool SameDayAsToday(int64_t seconds) { return SameLocalDay(seconds, static_cast<int64_t>(::time(nullptr))); }

// "log-file-<n>": true and n when the rest of the name is a number.
bool ParseLogFileProperty(const char* name, uint32_t& n) {
    static constexpr char kPrefix[] = "log-file-";
    if (name == nullptr || std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    return ParseNumber(name + sizeof kPrefix - 1, n);
}

std::string HomeOrModuleFolder(std::string home) { return home.empty() ? GetModuleFolder() : home; }

uint32_t ActiveAccessor(Backend* backend, const char*, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    *static_cast<bool*>(value) = dynamic_cast<FileBackend*>(backend)->IsOpen();
    return LOGGING_RC_NOERROR;
}

uint32_t OpenErrorAccessor(Backend* backend, const char*, void* value, bool get) {
    if (!get) return LOGGING_RC_READ_ONLY;
    const auto* self = dynamic_cast<FileBackend*>(backend);
    *static_cast<uint32_t*>(value) = self->IsOpen() ? 0 : static_cast<uint32_t>(self->OpenError());
    return LOGGING_RC_NOERROR;
}

// Deletes P.bak and renames P to P.bak; false when P is still in place afterwards.
bool ShiftToBackup(const std::string& path, const char* who) {
    const std::string backup = path + ".bak";
    if (::unlink(backup.c_str()) == -1 && errno != ENOENT) {
        const int error = errno;
        ReportError("%s: unable to remove %s. error %i", who, backup.c_str(), error);
    }
    if (::rename(path.c_str(), backup.c_str()) == -1 && errno != ENOENT) {
        const int error = errno;
        ReportError("%s: unable to rename %s to %s. error %i", who, path.c_str(), backup.c_str(), error);
        return false;
    }
    return true;
}

} // namespace

std::string MakeLogFileName(const std::string& templ, const std::string& home, uint32_t n) {
    if (n > 1) return std::string();
    std::string path = ExpandTemplate(templ, kTemplateAll, nullptr);
    if (!IsAbsolutePath(path) && !home.empty()) {
        path = home.back() == '/' ? home + path : home + "/" + path;
    }
    if (n == 1) path += ".bak";
    return path;
}

// ---- Both kinds ---------------------------------------------------------------------------------

template <class Config>
LogFileBackend<Config>::LogFileBackend(std::string home)
    : BaseBackend<Config>(LOG_KIND_OWN_LOCK), m_home(HomeOrModuleFolder(std::move(home))) {}

template <class Config>
uint32_t LogFileBackend<Config>::GetProperty(const char* name, std::string& out) {
    uint32_t n = 0;
    if (ParseLogFileProperty(name, n)) {
        if (n > 1) return LOGGING_RC_NO_SUCH_PROPERTY;
        out = GetLogFileName(n);
        return LOGGING_RC_NOERROR;
    }
    return Backend::GetProperty(name, out);
}

template <class Config>
void LogFileBackend<Config>::FixName(const char* channel) {
    if (this->m_config.file.empty())
        this->m_config.file = std::string(channel != nullptr ? channel : "") + ".log";
}

template class LogFileBackend<FileConfig>;
template class LogFileBackend<SharedFileConfig>;

// ---- File ---------------------------------------------------------------------------------------

void FileBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("append", false, &m_config.append);
    AddAccessor("active", true, kBool, &ActiveAccessor);
    AddProperty("oneday", true, &m_config.oneday);
    AddProperty("maxSize", false, &m_config.maxSize);
    AddProperty("file", true, &m_config.file);
    AddProperty("homeDir", true, &m_home);
    AddConstant("number-of-logs", 2);
    // Why the file is not open: the system error of its last open (EWOULDBLOCK: another process
    // holds it), 0 while it is open.
    AddAccessor("open-error", true, kDword, &OpenErrorAccessor);
}

uint32_t FileBackend::Open(const char* channel) {
    Close();
    m_nextRotationSize = 0;
    FixName(channel);
    if (m_config.enabled) FileIo::Open(m_config.append, 0);
    return LOGGING_RC_NOERROR;
}

void FileBackend::Write(LogRecord& record) {
    if (!IsOpen() && !FileIo::Open(m_config.append, 0)) return;
    m_buffer.clear();
    if (record.FormatHeader(m_config.flags, Prefix(), m_buffer) == 0) return;
    const int64_t size = FileIo::Write(m_buffer.data(), m_buffer.size());
    const bool bySize = m_config.maxSize != kNoLimit && size > static_cast<int64_t>(m_config.maxSize) &&
                        size > m_nextRotationSize;
    const bool byDay = m_config.oneday && !SameDayAsToday(OpenTime());
    // A forked child leaves the rotation of its parent's file to the parent.
    if ((bySize || byDay) && !Inherited()) Rotate();
    if (m_buffer.capacity() > 65536) std::string().swap(m_buffer);
}

void FileBackend::Rotate() {
    const std::string backup = GetLogFileName(1);
    const int64_t oldSize = m_size;
    if (::unlink(backup.c_str()) == -1 && errno != ENOENT) {
        const int error = errno;
        ReportError("FileBackend: unable to remove %s. error %i", backup.c_str(), error);
    }
    // The log stays locked while it moves aside: another process that finds it held never takes
    // the new one in between (see FileIo::MoveAside).
    if (MoveAside(backup, "FileBackend") != MoveResult::kNotMoved) {
        m_nextRotationSize = 0;
        return;
    }
    // The log could not be moved aside: keep writing to it rather than truncating it, and try
    // again once it has grown by another maxSize.
    m_nextRotationSize = oldSize + static_cast<int64_t>(m_config.maxSize);
    m_openTime = static_cast<int64_t>(time(nullptr));
}

// ---- Shared file --------------------------------------------------------------------------------

void SharedFileBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("maxSize", false, &m_config.maxSize);
    AddProperty("timeout", false, &m_config.timeout);
    AddProperty("file", true, &m_config.file);
    AddProperty("homeDir", true, &m_home);
    AddProperty("oneday", true, &m_config.oneday);
    AddConstant("number-of-logs", 2);
}

uint32_t SharedFileBackend::Open(const char* channel) {
    FixName(channel);
    return LOGGING_RC_NOERROR;
}

void SharedFileBackend::Write(LogRecord& record) {
    m_buffer.clear();
    int64_t size = -1;
    if (record.FormatHeader(m_config.flags, Prefix(), m_buffer) != 0 &&
        FileIo::Open(true, m_config.timeout)) {
        m_lastOpenTime = OpenTime();
        const int64_t end = FileIo::Write(m_buffer.data(), m_buffer.size());
        if (m_config.maxSize != kNoLimit) size = end;
        Close();
    }
    const bool byDay = m_config.oneday && m_lastOpenTime != 0 && !SameDayAsToday(m_lastOpenTime);
    const bool bySize = size > static_cast<int64_t>(m_config.maxSize) && m_config.maxSize != kNoLimit;
    if (byDay || bySize) Rotate();
    if (m_buffer.capacity() > 65536) std::string().swap(m_buffer);
}

void SharedFileBackend::Rotate() {
    // The log that could not be moved aside stays where it is; it is never deleted here, since
    // that would lose its lines (or the fresh log of another process).
    ShiftToBackup(GetLogFileName(0), "SharedFileBackend");
    m_lastOpenTime = static_cast<int64_t>(time(nullptr));
}

} // namespace Logging
