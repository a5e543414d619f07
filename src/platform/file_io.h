// Local files over POSIX descriptors. Every call answers success or failure and leaves the
// Windows code of a failure in the thread's last error (platform/last_error.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

enum FileAccess : uint32_t {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessReadWrite = 3,
};

enum FileDisposition : uint32_t {
    kCreateNew = 1,    // fails when the entry exists
    kCreateAlways = 2, // creates or empties
    kOpenExisting = 3,
    kOpenAlways = 4, // opens or creates
};

// Opens a regular file or a device. Descriptors are close-on-exec; new files get `mode`
// (0600 unless a caller asks otherwise). A directory answers kErrorAccessDenied; a FIFO or socket
// answers kErrorNotSupported without blocking; a link at the last component is followed unless
// `noFollow` is set (then it answers kErrorCantResolveFilename). Answers the descriptor or -1.
int OpenFile(const std::string& path, uint32_t access, uint32_t disposition, uint32_t mode = 0600,
             bool noFollow = false);

// Opens a regular file (or a block device) for reading and writing past the system's cache
// (O_DIRECT): every read and write goes straight between the caller's buffer and the device, so
// the caller aligns buffer addresses, positions and sizes to `sectorSize`. Dispositions as for
// OpenFile; a file made here gets 0600, and kCreateAlways empties an existing file only once it is
// known to open unbuffered. Refused with kErrorNotSupported, the descriptor closed and a file
// made here removed again, where the file system takes no direct I/O for the file or states an
// alignment for it that does not divide `sectorSize`. A file system that takes the flag without
// stating an alignment is trusted with it. Answers the descriptor or -1.
int OpenUnbufferedFile(const std::string& path, uint32_t disposition, uint32_t sectorSize);

void CloseFile(int fd) noexcept;

// One read or write call (interrupted calls are repeated). `done` is the byte count moved.
bool ReadFile(int fd, void* buffer, uint64_t size, uint64_t& done);
bool WriteFile(int fd, const void* buffer, uint64_t size, uint64_t& done);
// One read call at `offset`, which neither uses nor moves the descriptor's position (threads may
// read one descriptor side by side); interrupted calls are repeated.
bool ReadFileAt(int fd, void* buffer, uint64_t size, uint64_t offset, uint64_t& done);

// The largest amount one read or write call moves on this platform.
inline constexpr uint64_t kMaxTransfer = 0x7FFFF000;

enum SeekOrigin { kSeekBegin = 0, kSeekCurrent = 1, kSeekEnd = 2 };
bool SeekFile(int fd, int64_t distance, SeekOrigin origin, int64_t& position);

bool TruncateFile(int fd, uint64_t size);
bool FlushFile(int fd);

// Byte-range locks owned by the open file description (released when the descriptor closes).
// A conflict without waiting answers kErrorLockViolation. A length of 0 locks nothing.
bool LockFileRange(int fd, uint64_t offset, uint64_t length, bool exclusive, bool wait);
bool UnlockFileRange(int fd, uint64_t offset, uint64_t length);

// Sets the last-write and last-access times (milliseconds since 1970; 0 leaves one unchanged).
bool SetFileTimes(int fd, int64_t modifyMs, int64_t accessMs);

// Punches a hole (reads back as zeros) into [offset, offset + length).
bool ZeroFileRange(int fd, int64_t offset, int64_t length);

// One stretch of a file: its offset and length in bytes.
struct FileRange {
    int64_t offset = 0;
    int64_t length = 0;
};

// The stretches of the file that hold data (everything but its holes) within
// [start, start + length), cut to that window and to the file's size, in order: what the file
// system reports through SEEK_DATA and SEEK_HOLE (a file system without holes reports all of its
// data). A negative start or length answers kErrorInvalidParameter.
bool GetDataRanges(int fd, int64_t start, int64_t length, std::vector<FileRange>& ranges);

// Switches the file system's compression of the file or folder on or off (its compression
// flag); a file system without one answers kErrorNotSupported.
bool SetCompression(int fd, bool compress);

} // namespace Platform
