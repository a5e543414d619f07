/*
 * Answers questions about the volume holding a path, from statvfs, the kernel's mount table, an
 * ioctl and sysfs. FindMountPoint resolves the path and picks the mount that covers it;
 * GetDriveKind and GetVolumeLabel build on its answer. GetDriveKind then maps the file-system type
 * to a kind, or reads the last error to tell a bad path from other failures. The mount table is
 * read afresh on each call, so nothing is cached between calls.
 */
#include "platform/volume.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/dir_ops.h"
#include "platform/last_error.h"
#include "platform/scoped_fd.h"

namespace Platform {

bool GetVolumeSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available) {
    total = free = available = 0;
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) {
        SetLastErrorFromErrno(errno, path.c_str());
        return false;
    }
    // Block counts are in units of f_frsize, which may differ from f_bsize; the latter stands in
    // only when f_frsize is 0.
    const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    free = static_cast<uint64_t>(vfs.f_bfree) * unit;
    available = static_cast<uint64_t>(vfs.f_bavail) * unit;
    return true;
}

uint32_t DriveKindOfFsType(const std::string& fsType) {
    static const char* const remote[] = {"nfs", "nfs4", "cifs",       "smb3",      "smbfs", "ceph",
                                         "9p",  "afs",  "fuse.sshfs", "glusterfs", "lustre"};
    for (const char* r : remote) {
        if (fsType == r) return kDriveRemote;
    }
    if (fsType == "tmpfs" || fsType == "ramfs") return kDriveRamDisk;
    if (fsType == "iso9660" || fsType == "udf") return kDriveCdrom;
    if (fsType == "vfat" || fsType == "exfat" || fsType == "msdos") return kDriveRemovable;
    if (fsType == "proc" || fsType == "sysfs" || fsType == "devtmpfs" || fsType == "devpts" ||
        fsType == "cgroup" || fsType == "cgroup2" || fsType.empty()) {
        return kDriveUnknown;
    }
    return kDriveFixed;
}

std::string UnescapeMountField(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The first digit stops at 3 so that the value fits a byte (\377 is 255). For \040 the sum
        // is 0*64 + 4*8 + 0 = 32, a space. A backslash without three such digits after it is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool FindMountPoint(const std::string& path, std::string& mountPoint, std::string& fsType) {
    std::string real;
    if (!RealPath(path, real)) return false;
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    // Length of the longest covering mount so far: for /mnt/data/x, /mnt/data wins over /mnt and
    // /.
    size_t best = 0;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount;
        if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
        std::string word;
        // The optional fields vary in number, so words are skipped up to the lone dash; the type
        // follows it.
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        mount = UnescapeMountField(mount);
        // A prefix must end at a path separator: /mnt/data covers /mnt/data/x but not
        // /mnt/database. The root is tested apart, since its own slash is already the separator.
        const bool under = mount == "/" || (real.compare(0, mount.size(), mount) == 0 &&
                                            (real.size() == mount.size() || real[mount.size()] == '/'));
        // Later lines mount over earlier ones at the same place.
        if (under && (!found || mount.size() >= best)) {
            best = mount.size();
            mountPoint = mount;
            fsType = UnescapeMountField(type);
            found = true;
        }
    }
    if (!found) {
        SetLastError(kErrorPathNotFound);
        return false;
    }
    return true;
}

bool ListMountPoints(std::vector<std::string>& mountPoints) {
    mountPoints.clear();
    std::ifstream in("/proc/self/mountinfo");
    if (!in) {
        SetLastError(kErrorNotSupported);
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount;
        if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
        mount = UnescapeMountField(mount);
        // Mounts stacked on one place appear on several lines; the first keeps its position.
        if (std::find(mountPoints.begin(), mountPoints.end(), mount) == mountPoints.end())
            mountPoints.push_back(mount);
    }
    return true;
}

uint32_t GetDriveKind(const std::string& path) {
    std::string mount, type;
    if (!FindMountPoint(path, mount, type)) {
        return GetLastError() == kErrorFileNotFound || GetLastError() == kErrorPathNotFound ? kDriveNoRootDir
                                                                                            : kDriveUnknown;
    }
    return DriveKindOfFsType(type);
}

bool GetVolumeLabel(const std::string& path, std::string& label) {
    label.clear();
    std::string real, mount, type;
    if (!RealPath(path, real)) return false;
    if (!FindMountPoint(real, mount, type)) return false;
    // The path was resolved first, so a symbolic link to a mount point passes.
    if (mount != real) {
        SetLastError(kErrorDirNotRoot);
        return false;
    }
    ScopedFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        SetLastErrorFromErrno(errno, real.c_str());
        return false;
    }
    std::vector<char> buf(FSLABEL_MAX + 1, 0);
    const int r = ::ioctl(fd.Get(), FS_IOC_GETFSLABEL, buf.data());
    // Saved before the descriptor is closed, since closing may change errno.
    const int err = errno;
    fd.Reset();
    if (r != 0) {
        if (err == ENOTTY || err == EINVAL || err == EOPNOTSUPP) return true; // no labels here
        SetLastErrorFromErrno(err, real.c_str());
        return false;
    }
    buf[FSLABEL_MAX] = 0;
    label = buf.data();
    return true;
}

namespace {

// n & (n - 1) clears the lowest set bit, so only a power of two gives 0: 4096 & 4095 is 0, 1536 &
// 1535 is 1024.
bool IsSectorSize(uint64_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

// The first number in the file at `path`, or 0.
uint64_t ReadNumber(const std::string& path) {
    std::ifstream in(path);
    uint64_t n = 0;
    return in >> n ? n : 0;
}

} // namespace

uint32_t GetSectorSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno, path.c_str());
        return 0;
    }
    // Major 0 marks a file system without a block device of its own, such as tmpfs or NFS, so
    // sysfs has no entry to read.
    if (::major(st.st_dev) != 0) {
        // A partition has no queue of its own; its disk, the folder above it, has.
        const std::string device =
            "/sys/dev/block/" + std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
        // A number that is missing or fails IsSectorSize sends the loop to the next place. For 8:1
        // the entry is a link to the partition's folder, so /.. leads to its disk.
        for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
            const uint64_t n = ReadNumber(device + queue);
            if (IsSectorSize(n)) return static_cast<uint32_t>(n);
        }
    }
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) == 0 && IsSectorSize(vfs.f_bsize))
        return static_cast<uint32_t>(vfs.f_bsize);
    SetLastError(kErrorNotSupported);
    return 0;
}

} // namespace Platform
