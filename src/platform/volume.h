// Volume queries: space, kind, mount point and label of the file system holding a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// Windows drive kinds.
enum DriveKind : uint32_t {
    kDriveUnknown = 0,
    kDriveNoRootDir = 1,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveRemote = 4,
    kDriveCdrom = 5,
    kDriveRamDisk = 6,
};

// Byte counts of the volume holding `path` (statvfs): total, free, and available to the caller.
bool GetVolumeSpace(const std::string& path, uint64_t& total, uint64_t& free, uint64_t& available);

// The kind of the volume holding `path`, from its file-system type.
uint32_t GetDriveKind(const std::string& path);

// The mount point and file-system type holding `path`, from /proc/self/mountinfo.
bool FindMountPoint(const std::string& path, std::string& mountPoint, std::string& fsType);

// The mount points of /proc/self/mountinfo in its order, each once; false (last error set) when
// the list cannot be read.
bool ListMountPoints(std::vector<std::string>& mountPoints);

// The label of the file system mounted at `path`. A path that is not a mount point answers
// kErrorDirNotRoot; a file system without labels answers an empty label.
bool GetVolumeLabel(const std::string& path, std::string& label);

// The sector size of the volume holding `path`: the unit unbuffered reads and writes of its files
// are aligned to. On a block device that is the device's logical block size (what BLKSSZGET
// answers, read from /sys/dev/block without opening the device); a file system on no single
// block device (memory, network, a volume over several devices) gives its own block size
// (statvfs), a multiple of the sector of whatever lies beneath. Only powers of two from 512 to
// 65536 count; 0 when none is known.
uint32_t GetSectorSize(const std::string& path);

// Pure helpers, exposed for tests.
uint32_t DriveKindOfFsType(const std::string& fsType);
// Undoes the octal escapes (\040 and the like) of a mountinfo field.
std::string UnescapeMountField(const std::string& field);

} // namespace Platform
