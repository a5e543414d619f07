// The local file (`win32_file`, over a POSIX descriptor here) and the conversions between the
// library's time unit (milliseconds since 1970-01-01 UTC) and Windows file times.
#pragma once

#include <cstdint>

#include "file/file_object.h"
#include "file/ioctl_codes.h"

// A read-write random-access file over an owned descriptor, which the destructor closes.
class win32_file : public rio_file {
public:
    using i_file::Read;
    using o_file::Write;

    explicit win32_file(int fd) : m_fd(fd) {}
    ~win32_file() override;

    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    void LockShared(uint64_t offset, uint64_t length, bool wait) override;
    bool ReadsAt() const override { return true; }
    Common::Error ReadAt(uint64_t position, void* buffer, uint64_t size, uint64_t& read) override;
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;
    void Flush() override;
    void Truncate(uint64_t size) override;
    void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
    void IOCTL(void* record) override;
    int64_t Seek(int64_t position) override;
    int64_t SeekRel(int64_t delta) override;
    int64_t SeekEnd(int64_t delta) override;
    void Unlock(uint64_t offset, uint64_t length) override;

    int Descriptor() const { return m_fd; }

    // The allocated ranges (the data, not the holes) of the file within [start, start + length),
    // in a new block the caller frees with FreeAllocationMap; null with the last error set
    // (0x4000E naming "FSCTL_QUERY_ALLOCATED_RANGES").
    allocation_map* GetAllocationMap(int64_t start, int64_t length);
    // Switches the compression of the open file or folder `fd` on or off: success, or 0x4000E
    // naming "FSCTL_SET_COMPRESSION" (also where the file system has no compression).
    static Common::Error SetCompressAttributes(int fd, bool compress);

protected:
    // Reads as Read does, at most `chunk` bytes per system call.
    void ReadInChunks(void* buffer, uint64_t size, uint64_t& read, uint64_t chunk);

private:
    int64_t SeekFrom(int64_t distance, int origin);
    void Lock(uint64_t offset, uint64_t length, bool exclusive, bool wait);

    int m_fd;
};

// A local file opened past the system's cache (`win32_nocache_file`; O_DIRECT here): data moves
// straight between the caller's buffer and the device, in whole sectors. A read or a write must
// start at a position that is a multiple of the sector size, from or into a buffer whose address
// is one, and move a multiple of it; any other request is refused before anything moves, with
// ERROR_INVALID_PARAMETER as its reason (0x40001 reading, 0x40003 "WriteFileNoCache" writing).
// Reads and writes stop short without an error at the end of the data and on a full medium.
class win32_nocache_file final : public win32_file {
public:
    using i_file::Read;
    using o_file::Write;

    // `sectorSize` is the directory's (nocache_dir::GetSectorSize), never 0.
    win32_nocache_file(int fd, uint32_t sectorSize);

    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;
    // Whole sectors only, by Read: no read at a position of its own.
    bool ReadsAt() const override { return false; }
    Common::Error ReadAt(uint64_t position, void* buffer, uint64_t size, uint64_t& read) override {
        return ri_file::ReadAt(position, buffer, size, read);
    }

    uint32_t SectorSize() const { return m_sectorSize; }

private:
    // True when the buffer, the size and the current position are all whole sectors; otherwise
    // the refusal is stored as `code` naming `call`.
    bool IsAligned(const void* buffer, uint64_t size, const Common::TraceLocation& location, const char* call,
                   uint32_t code);

    uint32_t m_sectorSize;
    // The most one system call moves: whole sectors only.
    uint64_t m_callLimit;
    // The largest write tried; lowered for good when memory runs short.
    uint64_t m_chunkLimit = 0xFFFFFFFF;
};

// 0 stays 0; otherwise ms × 10000 + 116444736000000000.
int64_t UnixMsToFileTime(int64_t ms);
// 0 and the file time of local midnight on 1980-01-01 give 0; otherwise ft / 10000 − 11644473600000.
int64_t FileTimeToUnixMs(int64_t fileTime);
// Minutes west of UTC of the current local time, in milliseconds (UTC − local).
int64_t GetLocalTimeBias();
