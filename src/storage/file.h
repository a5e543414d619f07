// The storage file objects: Vaultix::File::ReadonlyFile (reads, positional reads with an optional
// read-ahead window, size, seeks) and Vaultix::File::AppendFile (adds writes that always land at
// the file's end, flush, truncate, an exclusive lock and punching holes). Each wraps one file
// record of the storage library; every call runs in the record's runtime context, and its result
// becomes the object's last error. Once the last error is set, every operation but PRead and the
// destructor does nothing (the seeks and Size answer -1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "file/file_object.h"
#include "storage/libraries.h"

// A positional read that neither moves the position nor touches the last error.
class pread_file {
public:
    virtual ~pread_file() = default;
    virtual void PRead(Common::Error& error, void* buffer, int64_t offset, uint64_t count,
                       uint64_t& read) = 0;
};

namespace Vaultix::File {

// IOCTL records of the storage files (the first word is the code).
struct ioctl_pread {
    uint32_t code;
    pread_file* file; // out, at byte 8
};
struct ioctl_lock {
    uint32_t code;
    uint32_t kind; // at byte 4: 1 release, 2 shared, 3 exclusive
};
struct ioctl_advise {
    uint32_t code;
    int64_t offset;  // at byte 8
    int64_t length;  // at byte 16
    uint32_t advice; // at byte 24: 1 = read ahead
};
struct ioctl_punch_holes {
    uint32_t code;
    uint32_t count;         // at byte 4
    const vs_range* ranges; // at byte 8
};
struct ioctl_zero_data {
    uint32_t code;
    int64_t offset; // at byte 8
    int64_t length; // at byte 16
};
inline constexpr uint32_t kIoctlPRead = MakeIoctlCode("PRED");
inline constexpr uint32_t kIoctlLock = MakeIoctlCode("3LCK");
inline constexpr uint32_t kIoctlAdvise = MakeIoctlCode("ADVS");
inline constexpr uint32_t kIoctlPunchHoles = MakeIoctlCode("SHLS");
inline constexpr uint32_t kIoctlZeroData = MakeIoctlCode("SDAT");

// Read-ahead serves reads inside an advised range from one buffer of at most this many bytes.
inline constexpr uint64_t kReadAheadCap = 0x400000;
// The largest count one storage call carries (its answer is a signed 32-bit count); larger
// reads and writes are split into calls of at most this size.
inline constexpr uint64_t kMaxCallCount = 0x40000000;

class ReadonlyFile : public ri_file, public pread_file {
public:
    // Takes over the file record (closed when the object ends).
    explicit ReadonlyFile(vs_file* file);
    ~ReadonlyFile() override;

    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    using i_file::Read;
    void LockShared(uint64_t offset, uint64_t length, bool wait) override;
    void PRead(Common::Error& error, void* buffer, int64_t offset, uint64_t count, uint64_t& read) override;
    void IOCTL(void* record) override;
    void Rewind() override;
    uint64_t Size() override;
    int64_t Seek(int64_t position) override;
    int64_t SeekRel(int64_t delta) override;
    int64_t SeekEnd(int64_t delta) override;
    void Unlock(uint64_t offset, uint64_t length) override;

    // For observers: the read position and the read-ahead window (offset, length, buffered).
    int64_t Position() const { return m_position; }
    bool HasWindow() const { return m_window != nullptr; }

protected:
    struct AdviceWindow {
        int64_t offset = 0;
        int64_t length = 0;
        std::vector<uint8_t> buffer;
    };

    // The stat size, or -1 with the last error set.
    int64_t StatSize();
    Common::Error ReadRaw(void* buffer, int64_t offset, uint64_t count, uint64_t& read);
    Common::Error ReadAdvised(void* buffer, int64_t position, uint64_t count, bool useWindow, uint64_t& read);
    // One call of the file record; its result (and the path) become an error.
    template <typename Call>
    Common::Error Step(const Common::TraceLocation& location, const char* operation, Call call);
    // Sets the last error to "not supported" when none is held.
    void Unsupported(const Common::TraceLocation& location);
    void DropWindow() { m_window.reset(); }
    // The storage lock of the given kind (0 release, 1 shared, 2 exclusive) into the last error.
    void StorageLock(int32_t kind);

    vs_file* m_file;
    std::string m_path;
    int64_t m_position = 0;
    std::unique_ptr<AdviceWindow> m_window;
};

class AppendFile : public ReadonlyFile, public rio_file {
public:
    // Takes over the file record; stands at the file's current end (one stat call; when it fails
    // the object starts failed, at position 0 and end 0).
    explicit AppendFile(vs_file* file);

    void Read(void* buffer, uint64_t size, uint64_t& read) override {
        ReadonlyFile::Read(buffer, size, read);
    }
    using i_file::Read;
    void LockShared(uint64_t offset, uint64_t length, bool wait) override {
        ReadonlyFile::LockShared(offset, length, wait);
    }
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;
    using o_file::Write;
    void Flush() override;
    void Truncate(uint64_t size) override;
    void LockExclusive(uint64_t offset, uint64_t length, bool wait) override;
    void IOCTL(void* record) override;
    void Rewind() override { ReadonlyFile::Rewind(); }
    uint64_t Size() override;
    int64_t Seek(int64_t position) override { return ReadonlyFile::Seek(position); }
    int64_t SeekRel(int64_t delta) override { return ReadonlyFile::SeekRel(delta); }
    int64_t SeekEnd(int64_t delta) override;
    void Unlock(uint64_t offset, uint64_t length) override { ReadonlyFile::Unlock(offset, length); }

    int64_t End() const { return m_end; }

private:
    void PunchHoles(uint32_t count, const vs_range* ranges);

    int64_t m_end = 0;
};

} // namespace Vaultix::File
