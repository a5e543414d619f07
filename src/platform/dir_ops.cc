/*
 * Creates, removes, renames, links, describes and lists file system entries, answering false and
 * setting the last error on failure. Some errno values get a fixed error code; the others go
 * through Fail. The path and directory-descriptor forms of a lookup share one helper, the path
 * form passing AT_FDCWD. A DirectoryReader is opened, then asked for names until it reports the
 * end, and its descriptor can serve the lookups of those names.
 */
#include "platform/dir_ops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"
#include "platform/scoped_fd.h"

namespace Platform {
namespace {

bool Fail(int err, const std::string& path) {
    SetLastErrorFromErrno(err, path.c_str());
    return false;
}

// Half a second before 1970 is stored as -1 s plus 500000000 ns and gives -500.
int64_t ToMs(const statx_timestamp& t) {
    // Floor division keeps times before 1970 in order.
    return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec / 1000000);
}

// Describes the entry itself, so a link is reported as a link. `info` stays untouched when statx
// fails; `forErrors` is only the name given with the error.
bool StatAt(int dirFd, const char* path, EntryInfo& info, const std::string& forErrors) {
    struct statx sx;
    if (::statx(dirFd, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) !=
        0) {
        return Fail(errno, forErrors);
    }
    // Clears what an earlier entry left: linkToDirectory is set below for links only.
    info = EntryInfo{};
    const mode_t mode = sx.stx_mode;
    if (S_ISREG(mode))
        info.kind = EntryKind::File;
    else if (S_ISDIR(mode))
        info.kind = EntryKind::Directory;
    else if (S_ISLNK(mode))
        info.kind = EntryKind::SymLink;
    else
        info.kind = EntryKind::Other;
    if (info.kind == EntryKind::SymLink) {
        struct stat target;
        // The one call that follows the link. A dangling link fails it and counts as not leading
        // to a directory, yet the entry is still described.
        info.linkToDirectory = ::fstatat(dirFd, path, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    // The mask says whether this attribute is reported at all; when it is not, the answer is
    // false.
    info.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    info.compressed = (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
    info.encrypted = (sx.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
    info.readOnly = (mode & S_IWUSR) == 0;
    info.size = sx.stx_size;
    // stx_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
    // 4096 bytes.
    info.allocated = sx.stx_blocks * 512;
    // Compressed files also take less room than their size, so they are left out.
    info.sparse = info.kind == EntryKind::File && !info.compressed && info.allocated < info.size;
    info.modifyMs = ToMs(sx.stx_mtime);
    info.changeMs = ToMs(sx.stx_ctime);
    info.accessMs = ToMs(sx.stx_atime);
    // Zero stands for a file system that gives no creation time.
    info.createMs = (sx.stx_mask & STATX_BTIME) ? ToMs(sx.stx_btime) : 0;
    info.inode = sx.stx_ino;
    info.links = sx.stx_nlink;
    info.mode = mode & 07777;
    info.uid = sx.stx_uid;
    info.gid = sx.stx_gid;
    return true;
}

bool ReadLinkAt(int dirFd, const char* path, std::string& target, const std::string& forErrors) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dirFd, path, buf.data(), buf.size());
        if (n < 0) return Fail(errno, forErrors);
        // readlinkat cuts a long target without an error and adds no terminator, so a full buffer
        // may hold only part of it. A target of 255 bytes fits the first buffer; one of 256 is
        // read again with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        if (buf.size() >= 65536) {
            SetLastError(kErrorFilenameExcedRange);
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

bool IsDirectoryNoFollow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool MakeDirectory(const std::string& path, uint32_t mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    if (errno == EEXIST) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    return Fail(errno, path);
}

bool RemoveDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return true;
    // Kept because the lstat below may overwrite errno.
    const int err = errno;
    if (err == ENOTDIR) {
        struct stat st;
        // rmdir refuses a link to a directory with ENOTDIR; the link itself is removed and its
        // target stays.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (::unlink(path.c_str()) == 0) return true;
            return Fail(errno, path);
        }
        // A file, not a directory.
        SetLastError(kErrorDirectory);
        return false;
    }
    // From rmdir this means that the directory still has entries.
    if (err == EEXIST) {
        SetLastError(kErrorDirNotEmpty);
        return false;
    }
    return Fail(err, path);
}

bool RemoveFileEntry(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == EISDIR) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return Fail(errno, path);
}

bool RenameEntry(const std::string& oldPath, const std::string& newPath) {
    // rename would silently replace an empty directory, so an existing one at the target is
    // refused. The same path on both sides is let through.
    if (IsDirectoryNoFollow(newPath) && oldPath != newPath) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (::rename(oldPath.c_str(), newPath.c_str()) == 0) return true;
    const int err = errno;
    if (err == ENOENT) {
        // Name the missing side: the source, or the target's folder.
        struct stat st;
        if (::lstat(oldPath.c_str(), &st) == 0) return Fail(err, newPath);
    }
    return Fail(err, oldPath);
}

bool MakeHardLink(const std::string& newPath, const std::string& existingPath) {
    if (::link(existingPath.c_str(), newPath.c_str()) == 0) return true;
    if (errno == EEXIST) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    return Fail(errno, existingPath);
}

bool MakeSymLink(const std::string& linkPath, const std::string& target) {
    if (::symlink(target.c_str(), linkPath.c_str()) == 0) return true;
    if (errno == EEXIST) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    return Fail(errno, linkPath);
}

bool SetPermissions(const std::string& path, uint32_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(mode & 07777), 0) == 0) return true;
    return Fail(errno, path);
}

bool GetEntryInfo(const std::string& path, EntryInfo& info) {
    return StatAt(AT_FDCWD, path.c_str(), info, path);
}

bool GetEntryInfoAt(int dirFd, const std::string& name, EntryInfo& info) {
    return StatAt(dirFd, name.c_str(), info, std::string());
}

bool ReadSymLink(const std::string& path, std::string& target) {
    return ReadLinkAt(AT_FDCWD, path.c_str(), target, path);
}

bool ReadSymLinkAt(int dirFd, const std::string& name, std::string& target) {
    return ReadLinkAt(dirFd, name.c_str(), target, std::string());
}

bool RealPath(const std::string& path, std::string& resolved) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free.
    std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
    if (!r) return Fail(errno, path);
    resolved = r.get();
    return true;
}

std::string GetCurrentDirectory() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        // Only a buffer that is too small is retried. Other failures, such as a current directory
        // that was removed, give an empty string and set no last error.
        if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
        buf.resize(buf.size() * 2);
    }
}

DirectoryReader::~DirectoryReader() { Close(); }

bool DirectoryReader::Open(const std::string& path) {
    // Allows a reader to be opened again; if the new open fails, it stays closed.
    Close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR) {
            SetLastError(kErrorDirectory);
            return false;
        }
        return Fail(errno, path);
    }
    // Until fdopendir succeeds the descriptor is still ours, and this closes it on the failure
    // return.
    ScopedFd owned(fd);
    m_dir = ::fdopendir(fd);
    if (m_dir == nullptr) return Fail(errno, path);
    owned.Release(); // the directory stream owns it now
    return true;
}

// False has two meanings: with `end` set the listing is finished or was never opened, with `end`
// clear reading failed.
bool DirectoryReader::Next(std::string& name, unsigned char& type, bool& end) {
    end = false;
    if (m_dir == nullptr) {
        end = true;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so only a cleared errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(m_dir);
        if (e == nullptr) {
            if (errno != 0) return Fail(errno, std::string());
            end = true;
            return false;
        }
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) {
            continue;
        }
        name = e->d_name;
        // Some file systems give DT_UNKNOWN here; the kind then has to come from GetEntryInfoAt.
        type = e->d_type;
        return true;
    }
}

// The stream keeps ownership: the caller must not close this descriptor or use it after Close.
int DirectoryReader::Fd() const { return m_dir ? ::dirfd(m_dir) : -1; }

void DirectoryReader::Close() {
    if (m_dir) ::closedir(m_dir);
    // Forgetting the stream lets Close run again, as the destructor does, without closing it
    // twice.
    m_dir = nullptr;
}

} // namespace Platform
