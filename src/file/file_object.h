// The file-object interfaces: every file the programs open (a local file, an archive member, a
// buffer in memory, a file of the cloud storage) is an object of these abstract facets.
//
// The library throws nothing. Each object keeps the error of its last failure as its last error
// (`file_object`, shared by every facet through virtual inheritance). Files and iterators keep a
// failure until `TakeError` takes it and do nothing while it is set; the seeks (and `Rewind` and
// `Size` built on them) are the exception. Directories store the outcome of every operation.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/types.h"

// An IOCTL command code: four ASCII letters, the first in the lowest byte ("SPWD" = 0x44575053).
constexpr uint32_t MakeIoctlCode(const char (&letters)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(letters[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(letters[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(letters[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

// The root of every file, directory and iterator facet; always inherited virtually.
class file_object {
public:
    virtual ~file_object() = default;

    // `record` is a caller-owned command record whose first 32-bit word is the command code
    // (MakeIoctlCode); the payload follows (file/ioctl_codes.h). The default answers "The
    // operation is not supported." (0x4000E), on a file only when no error is held.
    virtual void IOCTL(void* record);

    // True when the last error holds a non-zero code.
    bool HasError() const { return m_lastError.GetCode() != 0; }
    // The last error, moved out; success stays behind.
    Common::Error TakeError();
    // The last error, left in place.
    const Common::Error& LastError() const { return m_lastError; }

protected:
    file_object() = default;
    file_object(const file_object&) = delete;
    file_object& operator=(const file_object&) = delete;

    void SetLastError(Common::Error error) { m_lastError = std::move(error); }
    void ClearLastError() { m_lastError = Common::Error(); }

private:
    Common::Error m_lastError;
};

// The reading facet.
class i_file : public virtual file_object {
public:
    // Reads at most `size` bytes; `read` is set to 0 first and counts the bytes delivered. Zero
    // bytes without an error is the end of the data.
    virtual void Read(void* buffer, uint64_t size, uint64_t& read) = 0;
    // Reads exactly `size` bytes: a short read without an error of its own sets 0x40002 "The end
    // of the file has been reached." (the bytes that came stay in the buffer).
    void Read(void* buffer, uint64_t size);
};

// The writing facet.
class o_file : public virtual file_object {
public:
    // Writes at most `size` bytes; `written` is set to 0 first. Fewer bytes than asked without an
    // error means the medium is full.
    virtual void Write(const void* buffer, uint64_t size, uint64_t& written) = 0;
    // Writes exactly `size` bytes: a short write without an error of its own sets 0x40004 "The
    // disk is full.".
    void Write(const void* buffer, uint64_t size);
    // Default: does nothing.
    virtual void Flush();
};

// A file of known size that can be rewound to its start.
class sized_file : public virtual file_object {
public:
    virtual void Rewind() = 0;
    // The size in bytes (0 on failure).
    virtual uint64_t Size() = 0;
};

// A sized input file.
class si_file : public i_file, public virtual sized_file {};

// A file with a position that can be moved anywhere. The seeks answer the new position (0 on
// failure) and work whatever the last error holds.
class raccess_file : public virtual sized_file {
public:
    virtual int64_t Seek(int64_t position) = 0;
    virtual int64_t SeekRel(int64_t delta) = 0;
    virtual int64_t SeekEnd(int64_t delta) = 0;
    // Default: unsupported.
    virtual void Unlock(uint64_t offset, uint64_t length);

    // Seek (0).
    void Rewind() override;
    // Remembers the position, takes SeekEnd (0) as the size and moves back.
    uint64_t Size() override;
};

// A random-access input file.
class ri_file : public si_file, public virtual raccess_file {
public:
    // Locks a byte range for shared use; `wait` chooses between waiting until the range is free
    // and failing at once. Default: unsupported.
    virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
    // Whether ReadAt reads: a file that has no position-free read answers false (the default).
    virtual bool ReadsAt() const { return false; }
    // Reads at most `size` bytes at `position` without using or moving the file's position and
    // without touching its last error, so that threads may read one file side by side; `read`
    // counts the bytes delivered (fewer than asked without a failure: the end of the data).
    // Answers the read's failure, success when it worked. Default: unsupported (0x4000E).
    virtual Common::Error ReadAt(uint64_t position, void* buffer, uint64_t size, uint64_t& read);
};

// A random-access output file.
class ro_file : public o_file, public virtual raccess_file {
public:
    // Sets the end of the file; the position is kept.
    virtual void Truncate(uint64_t size) = 0;
    // Locks a byte range for exclusive use. Default: unsupported.
    virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

// A random-access file for reading and writing.
class rio_file : public ri_file, public ro_file {};
