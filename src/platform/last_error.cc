/*
 * Keeps one error code per thread and translates errno values into such codes. Translating and
 * storing are separate steps, so a caller can obtain a code without touching the stored one. Only
 * ENOENT looks at the path, with a stat that may itself change errno; the value to translate is
 * therefore passed in.
 */
#include "platform/last_error.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace Platform {
namespace {
// Starts at 0 in each thread and keeps its value until the next store.
thread_local uint32_t t_lastError = 0;

// Trailing slashes are dropped first, so "/a/b/" checks "/a" and not "/a/b". A parent that is no
// directory, or that stat cannot reach, counts as missing.
bool ParentMissing(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return false; // relative to the current folder, which exists
    const std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
    struct stat st;
    return ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}
} // namespace

uint32_t GetLastError() noexcept { return t_lastError; }
void SetLastError(uint32_t code) noexcept { t_lastError = code; }

uint32_t ErrnoToWindows(int err, const char* path) noexcept {
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT:
        // Building the parent's string can run out of memory, and an exception leaving this
        // noexcept function would end the program.
        try {
            return (path && *path && ParentMissing(path)) ? kErrorPathNotFound : kErrorFileNotFound;
        } catch (...) {
            return kErrorFileNotFound;
        }
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EROFS: return kErrorWriteProtect;
    case EEXIST: return kErrorFileExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EISDIR: return kErrorDirectory;
    case EXDEV: return kErrorNotSameDevice;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EBADF: return kErrorInvalidHandle;
    case EINVAL: return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ELOOP: return kErrorCantResolveFilename;
    case EMLINK: return kErrorTooManyLinks;
    case EBUSY:
    case ETXTBSY: return kErrorBusy;
    case EAGAIN: return kErrorLockViolation;
    case EPIPE: return kErrorBrokenPipe;
    case ETIMEDOUT: return kErrorTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case ENOSYS: return kErrorCallNotImplemented;
    // On Linux EOPNOTSUPP has the same value, so this label covers both.
    case ENOTSUP: return kErrorNotSupported;
    case EFAULT: return kErrorNoAccess;
    case ENXIO:
    case ENODEV: return kErrorNotReady;
    case EILSEQ: return kErrorInvalidName;
    // Unlisted values, such as EIO, still give a failure code.
    default: return kErrorInvalidFunction;
    }
}

uint32_t SetLastErrorFromErrno(int err, const char* path) noexcept {
    const uint32_t code = ErrnoToWindows(err, path);
    SetLastError(code);
    return code;
}

} // namespace Platform
