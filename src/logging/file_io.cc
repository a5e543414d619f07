#include "logging/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "logging/check.h"
#include "logging/log_api.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "platform/scoped_fd.h"

namespace Logging {
namespace {

// Every write goes to the end of the file: with O_APPEND the system does that in the same call.
constexpr int kLogFileFlags = O_RDWR | O_APPEND;

std::atomic<FileIo::CreateHook> g_beforeLock{nullptr};

// How often one attempt opens the path again when the file it locked is no longer there (another
// process moved it away while this one took the lock).
constexpr int kMovedAwayAttempts = 8;

// Whether the open file `fd` is the file `path` names.
bool StillAtPath(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

// One attempt: open, lock, truncate when asked. Answers the descriptor or -1 with errno set.
int TryOpen(const std::string& path, bool append) {
    for (int attempt = 0; attempt < kMovedAwayAttempts; ++attempt) {
        Platform::ScopedFd fd(FileIo::OpenOrCreate(path, kLogFileFlags));
        if (!fd.Valid()) return -1;
        FileIo::BeforeLock(path);
        // Another writer holds it: fail this attempt (the file is left as it is; EWOULDBLOCK).
        if (flock(fd.Get(), LOCK_EX | LOCK_NB) == -1) return -1;
        // The writer that held it rotated it away before it let go: the lock is on a generation,
        // and the path names the writer's new file by now.
        if (!StillAtPath(fd.Get(), path)) continue;
        if (!append && ftruncate(fd.Get(), 0) == -1) return -1;
        return fd.Release();
    }
    errno = EWOULDBLOCK;
    return -1;
}

std::string FolderPart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::atomic<FileIo::AppendFunction> g_append{&::write};
std::atomic<FileIo::CreateHook> g_beforeCreate{nullptr};

} // namespace

void FileIo::SetAppendFunctionForTesting(AppendFunction function) {
    g_append = function != nullptr ? function : &::write;
}

ssize_t FileIo::Append(int fd, const void* data, size_t size) {
    return g_append.load(std::memory_order_relaxed)(fd, data, size);
}

FileIo::~FileIo() { Close(); }

bool FileIo::Open(bool append, uint32_t budgetMs, const char* path) {
    if (!LOGGING_CHECK(m_fd == -1, "File == -1")) Close();
    const std::string target = path != nullptr ? std::string(path) : GetLogFileName(0);
    const uint32_t start = GetTickCount();
    while (true) {
        const int fd = TryOpen(target, append);
        if (fd != -1) {
            m_fd = fd;
            m_openError = 0;
            m_ownerPid = ::getpid();
            m_openTime = GetModifyTime(fd);
            struct stat st {};
            m_size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
            return true;
        }
        const int error = errno;
        m_openError = error;
        const uint32_t now = GetTickCount();
        if (now < start || now - start >= budgetMs) {
            ReportError("FileIo(%s): open failed. Error %i", target.c_str(), error);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FileIo::MoveStep FileIo::MoveLockedFile(int fd, const std::string& path, const std::string& aside, int flags,
                                        const char* who, int* made) {
    *made = -1;
    if (!StillAtPath(fd, path)) return MoveStep::kGone;
    if (::link(path.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK) {
            ReportError("%s: unable to rename %s to %s. error %i", who, path.c_str(), aside.c_str(), error);
            return MoveStep::kNotMoved;
        }
        // No second name for a file here: moved by its one name.
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            ReportError("%s: unable to rename %s to %s. error %i", who, path.c_str(), aside.c_str(), errno);
            return MoveStep::kNotMoved;
        }
        return MoveStep::kRenamed;
    }
    // The old file has both names; the new one takes the path from a name of its own (one a
    // process killed right here leaves empty: removed by the next rotation).
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());
    Platform::ScopedFd file(CreateNew(fresh, flags));
    int error = file.Valid() ? 0 : errno;
    if (error == 0 && flock(file.Get(), LOCK_EX | LOCK_NB) != 0) error = errno;
    if (error == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        if (file.Valid()) ::unlink(fresh.c_str());
        ReportError("FileIo(%s): open failed. Error %i", fresh.c_str(), error);
        // The old file keeps its second name alone; the next open makes file 0 anew.
        ::unlink(path.c_str());
        errno = error;
        return MoveStep::kFailed;
    }
    *made = file.Release();
    return MoveStep::kSwapped;
}

FileIo::MoveResult FileIo::MoveAside(const std::string& aside, const char* who) {
    if (!LOGGING_CHECK(m_fd != -1, "File != -1")) return MoveResult::kClosed;
    int made = -1;
    switch (MoveLockedFile(m_fd, GetLogFileName(0), aside, kLogFileFlags, who, &made)) {
    case MoveStep::kNotMoved: return MoveResult::kNotMoved;
    case MoveStep::kGone:
    case MoveStep::kRenamed:
        Close();
        return FileIo::Open(false, 0) ? MoveResult::kMoved : MoveResult::kClosed;
    case MoveStep::kFailed:
        m_openError = errno;
        Close();
        return MoveResult::kClosed;
    case MoveStep::kSwapped: break;
    }
    Close();
    m_fd = made;
    m_openError = 0;
    m_ownerPid = ::getpid();
    m_openTime = GetModifyTime(m_fd);
    m_size = 0;
    return MoveResult::kMoved;
}

bool FileIo::IsAtPath(int fd, const std::string& path) { return StillAtPath(fd, path); }

void FileIo::Close() {
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int64_t FileIo::Write(const void* data, size_t size) {
    if (!LOGGING_CHECK(m_fd != -1, "File != -1")) return -1;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = Append(m_fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            m_size += n;
        } else if (n == -1 && errno == EINTR) {
            continue;
        } else {
            const int error = n == 0 ? ENOSPC : errno;
            // No half record stays for the next one to be glued to (the lock keeps the end ours;
            // not in a forked child, where the parent writes on at the end).
            if (done != 0 && !Inherited() &&
                ::ftruncate(m_fd, static_cast<off_t>(m_size - static_cast<int64_t>(done))) == 0)
                m_size -= static_cast<int64_t>(done);
            ReportError("FileIo(%s): write() failed: %i", GetLogFileName(0).c_str(), error);
            return -1;
        }
    }
    // The writer holds the file's lock, so the end it tracks is the file's end.
    return m_size;
}

uint32_t FileIo::ReadLog(int32_t lines, std::string& out, uint32_t index, const char* path) {
    out.clear();
    const std::string name = path != nullptr ? std::string(path) : GetLogFileName(index);
    bool notRegular = false;
    Platform::ScopedFd fd(OpenForReading(name, &notRegular));
    if (!fd.Valid()) {
        if (notRegular) ReportError("FileIo(%s): not a regular file, not read", name.c_str());
        return LOGGING_RC_NO_ACCESS;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd.Get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    fd.Reset();
    // Pieces of at most 4095 characters, each ending at a line end where one comes sooner.
    std::vector<size_t> starts;
    size_t pos = 0;
    while (pos < text.size()) {
        starts.push_back(pos);
        const size_t limit = std::min(text.size(), pos + 4095);
        const size_t newline = text.find('\n', pos);
        pos = newline != std::string::npos && newline < limit ? newline + 1 : limit;
    }
    if (lines > 0 && static_cast<size_t>(lines) < starts.size()) {
        out = text.substr(starts[starts.size() - static_cast<size_t>(lines)]);
    } else {
        out = std::move(text);
    }
    return LOGGING_RC_NOERROR;
}

bool FileIo::PrepareFolder(const std::string& path) {
    const std::string folder = FolderPart(path);
    if (!folder.empty() && IsLink(folder)) {
        ReportError("Symlink found %s", folder.c_str());
        if (::unlink(folder.c_str()) == -1) {
            const int error = errno;
            ReportError("Cannot remove %s, %i", folder.c_str(), error);
            return false;
        }
        if (::mkdir(folder.c_str(), 0700) == -1) {
            ReportError("Cannot create %s", folder.c_str());
            return false;
        }
    }
    if (IsLink(path)) {
        ReportError("Symlink found %s", path.c_str());
        if (::unlink(path.c_str()) == -1) {
            const int error = errno;
            ReportError("Cannot remove %s, %i", path.c_str(), error);
            return false;
        }
    }
    return true;
}

int FileIo::OpenOrCreate(const std::string& path, int flags, bool* created) {
    if (created != nullptr) *created = false;
    if (!PrepareFolder(path)) {
        errno = EACCES;
        return -1;
    }
    // An existing file is taken unless another user could have left it at the name in a shared
    // folder: a pipe (which would block the writer) or another user's file (which that user could
    // read) is refused with EPERM and left as it is. A device, which only the superuser makes
    // (such as /dev/full), is taken as it is. A missing file is made here and now, so that nothing
    // planted in between is taken for it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd != -1) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) ||
                (S_ISREG(st.st_mode) && st.st_uid != ::geteuid())) {
                ::close(fd);
                errno = EPERM;
                return -1;
            }
            if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENOENT) return -1;
        const int made = CreateNew(path, flags);
        if (made != -1 && created != nullptr) *created = true;
        if (made != -1 || errno != EEXIST) return made;
    }
    errno = EEXIST;
    return -1;
}

int FileIo::OpenForReading(const std::string& path, bool* notRegular) {
    if (notRegular != nullptr) *notRegular = false;
    Platform::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) return -1;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        if (notRegular != nullptr) *notRegular = true;
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return -1;
    return fd.Release();
}

void FileIo::SetBeforeCreateForTesting(CreateHook hook) { g_beforeCreate = hook; }

void FileIo::SetBeforeLockForTesting(CreateHook hook) { g_beforeLock = hook; }

void FileIo::BeforeLock(const std::string& path) {
    if (const CreateHook hook = g_beforeLock.load(std::memory_order_relaxed)) hook(path);
}

int FileIo::CreateNew(const std::string& path, int flags) {
    if (const CreateHook hook = g_beforeCreate.load(std::memory_order_relaxed)) hook(path);
    // Whatever stands at the name by now, a link or a file another user put there, is left alone.
    return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int FileIo::OpenRaw(const std::string& path, int flags, unsigned mode) {
    if (!PrepareFolder(path)) {
        errno = EACCES;
        return -1;
    }
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
}

int FileIo::DuplicateDescriptor(int fd, const char* name) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy == -1) {
        const int error = errno;
        ReportError("FileIo(%s): failed to duplicate the file handle: %i", name != nullptr ? name : "",
                    error);
        errno = error;
    }
    return copy;
}

int64_t FileIo::GetModifyTime(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == -1) {
        ReportError("fstat() failed: %i", errno);
        return static_cast<int64_t>(time(nullptr));
    }
    return static_cast<int64_t>(st.st_mtime);
}

void ListFiles(const std::string& folder, const char* prefix, const char* extension,
               ListFilesCallback callback, void* context) {
    std::string directory = folder;
    if (!directory.empty() && directory.back() != '/') directory += '/';
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return;
    const std::string head = prefix != nullptr ? prefix : "";
    const std::string tail = extension != nullptr ? std::string(".") + extension : std::string();
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < head.size() + tail.size()) continue;
        if (name.compare(0, head.size(), head) != 0) continue;
        if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
        const std::string path = directory + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == -1 || S_ISDIR(st.st_mode)) continue;
        struct tm local {};
        const time_t mtime = st.st_mtime;
        localtime_r(&mtime, &local);
        const int64_t seconds = static_cast<int64_t>(mtime) + local.tm_gmtoff;
        const uint64_t fileTime = static_cast<uint64_t>(seconds) * 10000000ull + 116444736000000000ull +
                                  static_cast<uint64_t>(st.st_mtim.tv_nsec / 100);
        if (!callback(path, name, fileTime, context)) break;
    }
    ::closedir(dir);
}

bool SameLocalDay(int64_t a, int64_t b) {
    const time_t x = static_cast<time_t>(a);
    const time_t y = static_cast<time_t>(b);
    tm p{};
    tm q{};
    localtime_r(&x, &p);
    localtime_r(&y, &q);
    return p.tm_year == q.tm_year && p.tm_yday == q.tm_yday;
}

int LocalDayOfMonth(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm x{};
    localtime_r(&t, &x);
    return x.tm_mday;
}

} // namespace Logging
