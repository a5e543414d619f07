/*
 * Reads, writes, seeks, locks and controls an open local file through the Platform calls, and
 * converts between Unix milliseconds and 100 ns file times. Failures of the stream operations are
 * kept in the object as its last error: while one is set, reads, writes, flushes, truncation,
 * locks and IOCTL return at once, whereas seeks still run. Transfers are cut into bounded requests
 * and report the bytes moved through an output count, so a caller has to look at both the count
 * and the last error. The unbuffered variant shares the descriptor handling and the read loop but
 * insists on sector alignment and has its own write loop.
 */
#include "file/local_file.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <new>
#include <vector>

#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "platform/file_io.h"
#include "platform/last_error.h"

// The object owns its descriptor, so nobody else may close it.
win32_file::~win32_file() { Platform::CloseFile(m_fd); }

void win32_file::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    if (HasError()) return;
    ReadInChunks(buffer, size, read, Platform::kMaxTransfer);
}

// Asks for at most chunk bytes at a time: size 10 with chunk 4 gives requests of 4, 4 and 2. The
// count is added to, not reset, so the caller zeroes it first. A chunk of 0 would never make
// progress. After a failure the bytes of the earlier requests stay counted.
void win32_file::ReadInChunks(void* buffer, uint64_t size, uint64_t& read, uint64_t chunk) {
    auto* out = static_cast<unsigned char*>(buffer);
    uint64_t remaining = size;
    while (remaining != 0) {
        const uint64_t request = remaining < chunk ? remaining : chunk;
        uint64_t done = 0;
        if (!Platform::ReadFile(m_fd, out, request, done)) {
            SetLastError(
                MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Read"), "read", FileError::Read));
            return;
        }
        read += done;
        // Fewer bytes than asked: the end of the data.
        if (done < request) return;
        out += done;
        remaining -= done;
    }
}

// Neither looks at nor sets the last error: a failure is returned, with read still counting the
// bytes fetched before it. A short transfer does not end the loop here; only one of 0 bytes does.
Common::Error win32_file::ReadAt(uint64_t position, void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (read < size) {
        uint64_t done = 0;
        if (!Platform::ReadFileAt(m_fd, out + read, size - read, position + read, done))
            return MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::ReadAt"), "pread", FileError::Read);
        // None: the end of the data.
        if (done == 0) break;
        read += done;
    }
    return Common::Error();
}

// A full medium sets no last error; the caller sees it only as written being less than size.
void win32_file::Write(const void* buffer, uint64_t size, uint64_t& written) {
    written = 0;
    if (HasError()) return;
    const auto* in = static_cast<const unsigned char*>(buffer);
    uint64_t remaining = size;
    // Capped by the platform limit at first. After a failed probe the request only shrinks, down
    // to 1 byte.
    uint64_t request = size < Platform::kMaxTransfer ? size : Platform::kMaxTransfer;
    while (remaining != 0) {
        uint64_t done = 0;
        if (!Platform::WriteFile(m_fd, in, request, done)) {
            const uint32_t err = Platform::GetLastError();
            // A full medium is probed by halving the request down to single bytes; every other
            // failure is reported as it is.
            if (err != Platform::kErrorDiskFull && err != Platform::kErrorHandleDiskFull) {
                SetLastError(
                    MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Write"), "write", FileError::Write));
                return;
            }
            done = 0;
        }
        if (done == 0) {
            // Not even a single byte fits, so the probing ends with what has been written so far.
            if (request < 2) return;
            request = (request + 1) / 2;
            continue;
        }
        written += done;
        remaining -= done;
        if (remaining == 0 || done < request) return;
        in += done;
        // Keeps the request within what is left. If it is still at the full limit, the rest goes
        // out in one piece; otherwise probing goes on by halves. With 10 bytes to write and room
        // for 6, where requests that do not fit fail whole: 10 fails, 5 is written, 3 and 2 fail,
        // 1 is written, the next 1 fails, and written is 6.
        if (remaining <= request) {
            request = request == Platform::kMaxTransfer ? remaining : (remaining + 1) / 2;
        }
    }
}

// The call limit is the platform limit rounded down to whole sectors, so a long transfer split at
// it stays aligned in buffer and position. The sector size must not be 0, nor above the platform
// limit, which would make the call limit 0.
win32_nocache_file::win32_nocache_file(int fd, uint32_t sectorSize)
    : win32_file(fd), m_sectorSize(sectorSize),
      m_callLimit(Platform::kMaxTransfer / sectorSize * sectorSize) {}

// Buffer address, size and current file position must each be a multiple of the sector size; with
// sectors of 512, a size of 1000 is refused because 488 bytes are left over. On refusal the last
// error is set under the caller's location and call name, so callers just return.
bool win32_nocache_file::IsAligned(const void* buffer, uint64_t size, const Common::TraceLocation& location,
                                   const char* call, uint32_t code) {
    int64_t position = 0;
    // Seeking by 0 from the current place only asks for the position.
    if (!Platform::SeekFile(Descriptor(), 0, Platform::kSeekCurrent, position)) {
        SetLastError(MakeLastWin32Error(location, "lseek", FileError::Seek));
        return false;
    }
    if (reinterpret_cast<uintptr_t>(buffer) % m_sectorSize == 0 && size % m_sectorSize == 0 &&
        static_cast<uint64_t>(position) % m_sectorSize == 0) {
        return true;
    }
    // No platform call has failed here, so the platform error is set by hand before the file error
    // is made from it.
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    SetLastError(MakeLastWin32Error(location, call, code));
    return false;
}

void win32_nocache_file::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    if (HasError()) return;
    if (!IsAligned(buffer, size, TRACE_LOCATION_NAMED("win32_file::Read"), "read", FileError::Read)) return;
    ReadInChunks(buffer, size, read, m_callLimit);
}

// Relies on the alignment check once, up front: the loop goes on only after complete requests of
// whole sectors, which keeps buffer and position aligned.
void win32_nocache_file::Write(const void* buffer, uint64_t size, uint64_t& written) {
    written = 0;
    if (HasError()) return;
    const auto here = TRACE_LOCATION_NAMED("win32_nocache_file::Write");
    if (!IsAligned(buffer, size, here, "WriteFileNoCache", FileError::Write)) return;
    const uint64_t sector = m_sectorSize;
    const auto* in = static_cast<const unsigned char*>(buffer);
    uint64_t remaining = size; // whole sectors throughout
    uint64_t request = std::min(m_chunkLimit, m_callLimit);
    while (remaining != 0) {
        // Halving can leave a broken sector, which is rounded off here. With sectors of 512, a
        // request of 2048 is halved to 1280 and goes out as 1024, then 768 goes out as 512. The
        // result is never 0 after halving, since a request is halved only while above one sector.
        request = std::min(request, remaining) / sector * sector;
        uint64_t done = 0;
        if (!Platform::WriteFile(Descriptor(), in, request, done)) {
            const uint32_t err = Platform::GetLastError();
            if (err == Platform::kErrorNotEnoughMemory && request > sector) {
                // Too large a request for the memory at hand: smaller ones from now on.
                request = (request + sector) / 2;
                // Kept in the object, so later writes start at the reduced size too. A shortage of
                // memory at a single sector is not retried but falls through to the error report
                // below.
                m_chunkLimit = request;
                continue;
            }
            // A full medium is probed like a write of nothing; every other failure is reported.
            if (err != Platform::kErrorDiskFull && err != Platform::kErrorHandleDiskFull) {
                SetLastError(MakeLastWin32Error(here, "WriteFileNoCache", FileError::Write));
                return;
            }
            done = 0;
        }
        if (done == 0) {
            // Halved down to one sector; what does not fit stays unwritten.
            if (request <= sector) return;
            request = (request + sector) / 2;
            continue;
        }
        written += done;
        remaining -= done;
        if (done < request) return;
        in += done;
    }
}

void win32_file::Flush() {
    if (HasError()) return;
    if (!Platform::FlushFile(m_fd)) {
        SetLastError(
            MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Flush"), "fsync", FileError::Write));
    }
}

void win32_file::Truncate(uint64_t size) {
    if (HasError()) return;
    if (!Platform::TruncateFile(m_fd, size)) {
        SetLastError(
            MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Truncate"), "ftruncate", FileError::Write));
    }
}

// Returns the new position, or 0 on failure. As 0 is also a valid position, only the last error
// tells the two apart.
int64_t win32_file::SeekFrom(int64_t distance, int origin) {
    int64_t position = 0;
    if (!Platform::SeekFile(m_fd, distance, static_cast<Platform::SeekOrigin>(origin), position)) {
        // The seeks work whatever the last error holds; they keep an earlier failure.
        if (!HasError()) {
            SetLastError(
                MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Seek"), "lseek", FileError::Seek));
        }
        return 0;
    }
    return position;
}

int64_t win32_file::Seek(int64_t position) { return SeekFrom(position, Platform::kSeekBegin); }
int64_t win32_file::SeekRel(int64_t delta) { return SeekFrom(delta, Platform::kSeekCurrent); }
int64_t win32_file::SeekEnd(int64_t delta) { return SeekFrom(delta, Platform::kSeekEnd); }

// Both public lock calls end up here; a lock that is refused is reported as LockFailed in the last
// error.
void win32_file::Lock(uint64_t offset, uint64_t length, bool exclusive, bool wait) {
    if (HasError()) return;
    if (!Platform::LockFileRange(m_fd, offset, length, exclusive, wait)) {
        SetLastError(
            MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Lock"), "fcntl", FileError::LockFailed));
    }
}

void win32_file::LockShared(uint64_t offset, uint64_t length, bool wait) {
    Lock(offset, length, false, wait);
}
void win32_file::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
    Lock(offset, length, true, wait);
}

void win32_file::Unlock(uint64_t offset, uint64_t length) {
    if (HasError()) return;
    if (!Platform::UnlockFileRange(m_fd, offset, length)) {
        SetLastError(
            MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::Unlock"), "fcntl", FileError::LockFailed));
    }
}

void win32_file::IOCTL(void* record) {
    if (HasError()) return;
    // The records handled here begin with their 32-bit code, which selects the type to cast to. A
    // null record counts as code 0.
    const uint32_t code = record != nullptr ? *static_cast<const uint32_t*>(record) : 0;
    if (code == IoctlCode::SetFileTimes) {
        // The creation time of an entry cannot be set on this platform; it is left unchanged.
        const auto* r = static_cast<const ioctl_set_file_times*>(record);
        if (!Platform::SetFileTimes(m_fd, r->modifyTime, r->accessTime)) {
            SetLastError(
                MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::IOCTL"), "futimens", FileError::Write));
        }
        return;
    }
    if (code == IoctlCode::SetZeroData) {
        const auto* r = static_cast<const ioctl_set_zero_data*>(record);
        if (!Platform::ZeroFileRange(m_fd, r->offset, r->length)) {
            SetLastError(
                MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::IOCTL"), "fallocate", FileError::Write));
        }
        return;
    }
    if (code == IoctlCode::AllocationMap) {
        auto* r = static_cast<ioctl_allocation_map*>(record);
        // The map passes to the caller, who releases it with FreeAllocationMap; it is null on
        // failure, with the last error set.
        r->ranges = GetAllocationMap(r->start, r->length);
        return;
    }
    if (code == IoctlCode::Compression) {
        // Stores the result even on success. Nothing is lost by that, as the check at the top
        // ensured there was no earlier error.
        SetLastError(
            SetCompressAttributes(m_fd, static_cast<const ioctl_compress_file*>(record)->compress != 0));
        return;
    }
    if (code == IoctlCode::DeviceControl) {
        // No Windows device controls here; the answer goes into the record, not the last error.
        auto* r = static_cast<ioctl_device_control*>(record);
        r->bytesReturned = 0;
        r->windowsError = Platform::kErrorNotSupported;
        return;
    }
    file_object::IOCTL(record);
}

allocation_map* win32_file::GetAllocationMap(int64_t start, int64_t length) {
    const auto here = TRACE_LOCATION_NAMED("win32_file::GetAllocationMap");
    std::vector<Platform::FileRange> found;
    if (!Platform::GetDataRanges(m_fd, start, length, found)) {
        SetLastError(MakeLastWin32Error(here, "FSCTL_QUERY_ALLOCATED_RANGES", FileError::NotSupported));
        return nullptr;
    }
    // Header and ranges share one block, so a single release frees both. No ranges found still
    // gives a map, with a count of 0, as opposed to null for failure.
    auto* bytes = new (std::nothrow) uint8_t[sizeof(allocation_map) + found.size() * sizeof(allocated_range)];
    if (bytes == nullptr) {
        SetLastError(MakeFileError(here, FileError::OutOfMemory));
        return nullptr;
    }
    auto* map = new (bytes) allocation_map;
    map->count = found.size();
    for (std::size_t i = 0; i < found.size(); ++i)
        new (&map->Ranges()[i]) allocated_range{found[i].offset, found[i].length};
    return map;
}

// Must delete as a byte array because the block was allocated as one.
void FreeAllocationMap(allocation_map* map) { delete[] reinterpret_cast<uint8_t*>(map); }

Common::Error win32_file::SetCompressAttributes(int fd, bool compress) {
    if (Platform::SetCompression(fd, compress)) return {};
    return MakeLastWin32Error(TRACE_LOCATION_NAMED("win32_file::SetCompressAttributes"),
                              "FSCTL_SET_COMPRESSION", FileError::NotSupported);
}

// ---- time conversions ---------------------------------------------------------------------------

namespace {
constexpr int64_t kEpochDifference = 116444736000000000LL; // 1601 to 1970 in 100 ns
constexpr int64_t kMidnight1980 = 119600064000000000LL;    // 1980-01-01 00:00 UTC
} // namespace

// Zero means "no time" on both sides and is passed through instead of becoming 1970. Otherwise 1
// ms becomes 116444736000010000.
int64_t UnixMsToFileTime(int64_t ms) { return ms == 0 ? 0 : ms * 10000 + kEpochDifference; }

int64_t FileTimeToUnixMs(int64_t fileTime) {
    // The file time of local midnight on 1980-01-01 stands for "no time" (computed once).
    static const int64_t noTime = kMidnight1980 + GetLocalTimeBias() * 10000;
    if (fileTime == 0 || fileTime == noTime) return 0;
    // The subtracted number is the 1601 to 1970 difference in milliseconds; fractions of a
    // millisecond are dropped by the division.
    return fileTime / 10000 - 11644473600000LL;
}

// UTC minus local time in milliseconds, by the offset in force at the time of the call: one hour
// east of UTC gives -3600000. Falls back to 0 when the local time cannot be determined.
int64_t GetLocalTimeBias() {
    const time_t now = ::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}
