#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/scoped_fd.h"

namespace Platform {
namespace {

bool Fail(int err, const char* path = nullptr) {
    SetLastErrorFromErrno(err, path);
    return false;
}

int ToTimespecNsec(int64_t ms, timespec& ts) {
    if (ms == 0) {
        ts.tv_sec = 0;
        ts.tv_nsec = UTIME_OMIT;
        return 0;
    }
    int64_t sec = ms / 1000;
    int64_t rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 1000000);
    return 0;
}

int OpenRetried(const std::string& path, int flags, uint32_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The last error of an open that failed with `err`.
void FailOpen(int err, const std::string& path) {
    if (err == EEXIST) {
        SetLastError(kErrorFileExists);
    } else if (err == ENXIO) {
        // A FIFO without a reader, opened for writing without blocking.
        SetLastError(kErrorNotSupported);
    } else if (err == EISDIR) {
        SetLastError(kErrorAccessDenied);
    } else {
        Fail(err, path.c_str());
    }
}

// Removes `path` when it still names the file open at `fd` (one the caller made and gives up).
void RemoveMadeFile(const std::string& path, int fd) {
    struct stat open {
    }, named{};
    if (::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
        open.st_ino == named.st_ino) {
        ::unlink(path.c_str());
    }
}

} // namespace

int OpenFile(const std::string& path, uint32_t access, uint32_t disposition, uint32_t mode, bool noFollow) {
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (access & kAccessReadWrite) {
    case kAccessRead: flags |= O_RDONLY; break;
    case kAccessWrite: flags |= O_WRONLY; break;
    case kAccessReadWrite: flags |= O_RDWR; break;
    default: SetLastError(kErrorInvalidParameter); return -1;
    }
    switch (disposition) {
    case kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kCreateAlways: flags |= O_CREAT; break; // emptied below, once it is known to be a file
    case kOpenExisting: break;
    case kOpenAlways: flags |= O_CREAT; break;
    default: SetLastError(kErrorInvalidParameter); return -1;
    }
    if (noFollow) flags |= O_NOFOLLOW;
    if (path.empty()) {
        SetLastError(kErrorPathNotFound);
        return -1;
    }

    const int fd = OpenRetried(path, flags, mode);
    if (fd < 0) {
        FailOpen(errno, path);
        return -1;
    }

    ScopedFd owned(fd); // closed on every failure below
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        Fail(err, path.c_str());
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(kErrorAccessDenied);
        return -1;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // Reading a pipe named as a file would wait for a writer that may never come.
        SetLastError(kErrorNotSupported);
        return -1;
    }
    if (disposition == kCreateAlways && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        Fail(err, path.c_str());
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int err = errno;
        Fail(err, path.c_str());
        return -1;
    }
    return owned.Release();
}

int OpenUnbufferedFile(const std::string& path, uint32_t disposition, uint32_t sectorSize) {
    if (path.empty()) {
        SetLastError(kErrorPathNotFound);
        return -1;
    }
    if ((disposition != kCreateAlways && disposition != kOpenExisting && disposition != kOpenAlways) ||
        sectorSize == 0) {
        SetLastError(kErrorInvalidParameter);
        return -1;
    }
    // An existing file is opened as it is; a new one is made exclusively, so that the call knows
    // the file is its own when it has to remove it again. Non-blocking, so that a FIFO named
    // here is refused below instead of waiting for a peer.
    const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool made = false;
    int fd = OpenRetried(path, flags, 0);
    // A file that appears or goes between the two calls is tried again, a few times.
    for (int attempt = 0; fd < 0 && errno == ENOENT && disposition != kOpenExisting && attempt < 4;
         ++attempt) {
        fd = OpenRetried(path, flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            made = true;
        } else if (errno == EEXIST) {
            fd = OpenRetried(path, flags, 0);
        }
    }
    if (fd < 0) {
        FailOpen(errno, path);
        return -1;
    }
    ScopedFd owned(fd); // closed on every refusal below
    auto refuse = [&](uint32_t error) {
        if (made) RemoveMadeFile(path, fd);
        SetLastError(error);
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(ErrnoToWindows(errno, path.c_str()));
    if (S_ISDIR(st.st_mode)) return refuse(kErrorAccessDenied);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return refuse(kErrorNotSupported);
    // A file system without direct I/O refuses the flag (EINVAL): the file is not served from
    // the cache in its stead.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0) return refuse(ErrnoToWindows(errno, path.c_str()));
    if (::fcntl(fd, F_SETFL, (fl & ~O_NONBLOCK) | O_DIRECT) != 0) {
        return refuse(errno == EINVAL ? kErrorNotSupported : ErrnoToWindows(errno, path.c_str()));
    }
    // Where the kernel states the alignment direct I/O of this file needs, an alignment of 0 means
    // the file system would serve it through the cache after all (ext4 journalling data, for one),
    // and one that does not divide the sector would refuse every request aligned to the sector.
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0) {
        if (sx.stx_dio_offset_align == 0 || sx.stx_dio_mem_align == 0 ||
            sectorSize % sx.stx_dio_offset_align != 0 || sectorSize % sx.stx_dio_mem_align != 0) {
            return refuse(kErrorNotSupported);
        }
    }
    if (disposition == kCreateAlways && S_ISREG(st.st_mode) && st.st_size != 0 && !TruncateFile(fd, 0)) {
        return refuse(GetLastError());
    }
    return owned.Release();
}

void CloseFile(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

bool ReadFile(int fd, void* buffer, uint64_t size, uint64_t& done) {
    done = 0;
    if (size > kMaxTransfer) size = kMaxTransfer;
    ssize_t n;
    do {
        n = ::read(fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno);
    done = static_cast<uint64_t>(n);
    return true;
}

bool ReadFileAt(int fd, void* buffer, uint64_t size, uint64_t offset, uint64_t& done) {
    done = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return Fail(EINVAL);
    if (size > kMaxTransfer) size = kMaxTransfer;
    ssize_t n;
    do {
        n = ::pread(fd, buffer, static_cast<size_t>(size), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno);
    done = static_cast<uint64_t>(n);
    return true;
}

bool WriteFile(int fd, const void* buffer, uint64_t size, uint64_t& done) {
    done = 0;
    if (size > kMaxTransfer) size = kMaxTransfer;
    ssize_t n;
    do {
        n = ::write(fd, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(errno);
    done = static_cast<uint64_t>(n);
    return true;
}

bool SeekFile(int fd, int64_t distance, SeekOrigin origin, int64_t& position) {
    const int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd, static_cast<off_t>(distance), whence);
    if (r < 0) {
        position = 0;
        // A position before the start of the file.
        if (errno == EINVAL) {
            SetLastError(kErrorNegativeSeek);
            return false;
        }
        return Fail(errno);
    }
    position = static_cast<int64_t>(r);
    return true;
}

bool TruncateFile(int fd, uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0 || Fail(errno);
}

bool FlushFile(int fd) {
    if (::fsync(fd) == 0) return true;
    // Devices and pipes have nothing to flush.
    if (errno == EINVAL || errno == EROFS) return true;
    return Fail(errno);
}

bool LockFileRange(int fd, uint64_t offset, uint64_t length, bool exclusive, bool wait) {
    if (length == 0) return true;
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
        // The range reaches past the largest position: lock to the end of all positions.
        if (offset > static_cast<uint64_t>(INT64_MAX)) {
            SetLastError(kErrorInvalidParameter);
            return false;
        }
        length = 0;
    }
    struct flock fl {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    int r;
    do {
        r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EAGAIN || errno == EACCES || errno == EDEADLK) {
        SetLastError(kErrorLockViolation);
        return false;
    }
    if (errno == EBADF) {
        // A shared lock needs a readable descriptor, an exclusive one a writable descriptor.
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return Fail(errno);
}

bool UnlockFileRange(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (length > static_cast<uint64_t>(INT64_MAX) - offset) length = 0;
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    return Fail(errno);
}

bool SetFileTimes(int fd, int64_t modifyMs, int64_t accessMs) {
    timespec ts[2];
    ToTimespecNsec(accessMs, ts[0]);
    ToTimespecNsec(modifyMs, ts[1]);
    if (::futimens(fd, ts) == 0) return true;
    return Fail(errno);
}

bool ZeroFileRange(int fd, int64_t offset, int64_t length) {
    if (offset < 0 || length < 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (length == 0) return true;
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return true;
    if (errno == EOPNOTSUPP) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    return Fail(errno);
}

bool GetDataRanges(int fd, int64_t start, int64_t length, std::vector<FileRange>& ranges) {
    ranges.clear();
    if (start < 0 || length < 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(errno);
    const int64_t end =
        length > INT64_MAX - start ? st.st_size : std::min<int64_t>(start + length, st.st_size);
    int64_t position = start;
    while (position < end) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole up to the end
            return Fail(errno);
        }
        if (data >= end) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return Fail(errno);
        if (hole > end) hole = end;
        if (hole <= data) break;
        try {
            ranges.push_back(FileRange{data, hole - data});
        } catch (const std::exception&) {
            SetLastError(kErrorNotEnoughMemory);
            return false;
        }
        position = hole;
    }
    return true;
}

bool SetCompression(int fd, bool compress) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        const int wanted = compress ? (flags | FS_COMPR_FL) : (flags & ~FS_COMPR_FL);
        if (wanted == flags || ::ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0) return true;
    }
    const int err = errno;
    if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    return Fail(err);
}

} // namespace Platform
