#include "logging/file_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "logging/names.h"
#include "logging/self_trace.h"

namespace Logging {
namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

bool SameDayAsToday(int64_t seconds) {
    const time_t then = static_cast<time_t>(seconds);
    const time_t now = time(nullptr);
    struct tm a {};
    struct tm b {};
    localtime_r(&then, &a);
    localtime_r(&now, &b);
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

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
    : BaseBackend<Config>(LOG_KIND_OWN_LOCK), home_(HomeOrModuleFolder(std::move(home))) {}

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
    if (this->config_.file.empty()) this->config_.file = std::string(channel != nullptr ? channel : "") + ".log";
}

template class LogFileBackend<FileConfig>;
template class LogFileBackend<SharedFileConfig>;

// ---- File ---------------------------------------------------------------------------------------

void FileBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("append", false, &config_.append);
    AddAccessor("active", true, kBool, &ActiveAccessor);
    AddProperty("oneday", true, &config_.oneday);
    AddProperty("maxSize", false, &config_.maxSize);
    AddProperty("file", true, &config_.file);
    AddProperty("homeDir", true, &home_);
    AddConstant("number-of-logs", 2);
}

uint32_t FileBackend::Open(const char* channel) {
    Close();
    nextRotationSize_ = 0;
    FixName(channel);
    if (config_.enabled) FileIo::Open(config_.append, 0);
    return LOGGING_RC_NOERROR;
}

void FileBackend::Write(LogRecord& record) {
    if (!IsOpen() && !FileIo::Open(config_.append, 0)) return;
    buffer_.clear();
    if (record.FormatHeader(config_.flags, Prefix(), buffer_) == 0) return;
    const int64_t size = FileIo::Write(buffer_.data(), buffer_.size());
    const bool bySize = config_.maxSize != kNoLimit && size > static_cast<int64_t>(config_.maxSize) &&
                        size > nextRotationSize_;
    const bool byDay = config_.oneday && !SameDayAsToday(OpenTime());
    if (bySize || byDay) Rotate();
    if (buffer_.capacity() > 65536) std::string().swap(buffer_);
}

void FileBackend::Rotate() {
    const std::string path = GetLogFileName(0);
    const int64_t oldSize = IsOpen() ? size_ : 0;
    Close();
    if (ShiftToBackup(path, "FileBackend")) {
        nextRotationSize_ = 0;
        FileIo::Open(false, 0);
        return;
    }
    // The log could not be moved aside: keep writing to it rather than truncating it, and try
    // again once it has grown by another maxSize.
    nextRotationSize_ = oldSize + static_cast<int64_t>(config_.maxSize);
    if (FileIo::Open(true, 0)) openTime_ = static_cast<int64_t>(time(nullptr));
}

// ---- Shared file --------------------------------------------------------------------------------

void SharedFileBackend::RegisterProperties() {
    ClearProperties();
    AddProperty("maxSize", false, &config_.maxSize);
    AddProperty("timeout", false, &config_.timeout);
    AddProperty("file", true, &config_.file);
    AddProperty("homeDir", true, &home_);
    AddProperty("oneday", true, &config_.oneday);
    AddConstant("number-of-logs", 2);
}

uint32_t SharedFileBackend::Open(const char* channel) {
    FixName(channel);
    return LOGGING_RC_NOERROR;
}

void SharedFileBackend::Write(LogRecord& record) {
    buffer_.clear();
    int64_t size = -1;
    if (record.FormatHeader(config_.flags, Prefix(), buffer_) != 0 && FileIo::Open(true, config_.timeout)) {
        lastOpenTime_ = OpenTime();
        const int64_t end = FileIo::Write(buffer_.data(), buffer_.size());
        if (config_.maxSize != kNoLimit) size = end;
        Close();
    }
    const bool byDay = config_.oneday && lastOpenTime_ != 0 && !SameDayAsToday(lastOpenTime_);
    const bool bySize = size > static_cast<int64_t>(config_.maxSize) && config_.maxSize != kNoLimit;
    if (byDay || bySize) Rotate();
    if (buffer_.capacity() > 65536) std::string().swap(buffer_);
}

void SharedFileBackend::Rotate() {
    // The log that could not be moved aside stays where it is; it is never deleted here, since
    // that would lose its lines (or the fresh log of another process).
    ShiftToBackup(GetLogFileName(0), "SharedFileBackend");
    lastOpenTime_ = static_cast<int64_t>(time(nullptr));
}

} // namespace Logging
