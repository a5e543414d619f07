// The shared pieces of the backup and restore of single directory entries: owned byte pieces and
// their factory, the sinks, targets and sources that the caller supplies, the caller's progress
// and decision interface, and the backup context that counts progress and builds failure records.
//
// A backup hands an entry to its caller as typed streams (BackupStreamKind); a restore takes the
// same streams back. Kind 2 carries the entry in the backup stream format: for every stream of
// the entry a 20-byte header (BackupStreamHeader), the stream name and the stream data.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/trace_location.h"
#include "core/types.h"
#include "file/file_object.h"

// The kinds of the streams a backup hands out.
namespace BackupStreamKind {
enum : uint8_t {
    Header = 1,     // the entry's attribute bits, 4 bytes little-endian
    BackupData = 2, // the backup stream format
    RawEncrypted = 3,
    PlainContent = 4,
    FileTimes = 5, // last-write then creation time, milliseconds since 1970, 8 bytes each
    Existence6 = 6,
    Existence7 = 7,
};
} // namespace BackupStreamKind

// Flags of a backup request.
namespace BackupFlags {
enum : uint32_t {
    NoSecurity = 0x1,
    DecryptedRead = 0x2,
    NoDataStreams = 0x4,
    DataOnly = 0x8,
    FollowReparse = 0x10,
};
} // namespace BackupFlags

// Flags of a restore request.
namespace RestoreFlags {
enum : uint32_t {
    NoSecurity = 0x1,
    IgnoreTimes = 0x2,
    FollowReparse = 0x4,
};
} // namespace RestoreFlags

// Stream ids of the backup stream format.
namespace BackupStreamId {
enum : uint32_t {
    Data = 1,
    ExtendedAttributes = 2,
    Security = 3,
    AlternateData = 4,
    Link = 5,
    PropertyData = 6,
    ObjectId = 7,
    ReparseData = 8,
    SparseBlock = 9,
};
} // namespace BackupStreamId

// Windows attribute bits that the backup records in its header.
namespace FileAttribute {
enum : uint32_t {
    ReadOnly = 0x1,
    Hidden = 0x2,
    System = 0x4,
    Directory = 0x10,
    Normal = 0x80,
    Sparse = 0x200,
    ReparsePoint = 0x400,
    Compressed = 0x800,
    Encrypted = 0x4000,
};
} // namespace FileAttribute

// The 20-byte header of one stream of the backup stream format (little-endian on the wire).
struct BackupStreamHeader {
    uint32_t streamId = 0;
    uint32_t attributes = 0;
    uint64_t size = 0;     // data bytes (a sparse block's 8-byte offset included)
    uint32_t nameSize = 0; // bytes of UTF-16 name, no terminator

    static constexpr uint32_t kSize = 20;
    void Encode(unsigned char out[kSize]) const;
    static BackupStreamHeader Decode(const unsigned char in[kSize]);
};

// An owned byte piece: `size` valid bytes from `buffer + offset`; `capacity` is the buffer's
// length. Whoever holds the pointer owns the piece.
class raw_data {
public:
    raw_data(unsigned char* buffer, uint64_t capacity) : buffer(buffer), size(capacity), capacity(capacity) {}
    virtual ~raw_data() { delete[] buffer; }
    raw_data(const raw_data&) = delete;
    raw_data& operator=(const raw_data&) = delete;

    unsigned char* Data() { return buffer + offset; }
    const unsigned char* Data() const { return buffer + offset; }

    unsigned char* buffer;
    uint64_t size;
    uint64_t offset = 0;
    uint64_t capacity;
};

// The maker of pieces.
class file_backup_raw_data_factory {
public:
    // A new piece whose capacity and size are `length`; null when memory runs out.
    virtual raw_data* Create(uint64_t length);
    virtual ~file_backup_raw_data_factory() = default;
};

// A piece of `length` bytes from `factory`, holding a copy of `bytes` when they are given.
raw_data* CreateRawData(file_backup_raw_data_factory& factory, const void* bytes, uint64_t length);

// The sink for one kind of backup data, supplied by the caller. Write takes the piece and
// reports a failure only as the sink's last error.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
public:
    ~file_backup_stream() override = default;
    virtual void Write(raw_data* piece) = 0;
};

// The destination of a backup, supplied by the caller.
class file_backup_target : public virtual file_object {
public:
    // A new sink for `kind`, owned by the caller, or null; a failure shows as the last error.
    virtual file_backup_stream* CreateStream(uint8_t kind) = 0;
};

// The source of a restore, supplied by the caller.
class file_restore_source : public virtual file_object {
public:
    // The next stream (owned by the caller) and its kind, or null when there are no more streams
    // or a failure happened; the last error tells which.
    virtual i_file* NextStream(uint8_t& kind) = 0;
};

// Decisions of file_backup_callback::Ask.
namespace BackupDecision {
enum : int { Cancel = 0, Retry = 1, GoOn = 2 };
} // namespace BackupDecision

// The caller's progress and decision interface; optional everywhere.
class file_backup_callback {
public:
    virtual ~file_backup_callback() = default;
    // The total of bytes handled so far.
    virtual void Progress(uint64_t total) = 0;
    virtual bool IsCancelled() = 0;
    // 0 cancel, 1 try again, 2 go on without it; any other value leaves the failure standing.
    virtual int Ask(const Common::Error& error, const Common::WChar* path) = 0;
};

// Per-piece progress hook of the chunker: false stops the work.
class ChunkNTBackupStreamCallback {
public:
    virtual ~ChunkNTBackupStreamCallback() = default;
    virtual bool Progress(uint64_t count) = 0;
};

// Progress, questions and failure records of one backup (or restore) call.
class BackupContext : public ChunkNTBackupStreamCallback {
public:
    BackupContext(file_backup_callback* callback, const Common::WChar* path, bool backup)
        : m_callback(callback), m_path(path), m_backup(backup) {}

    // Without a callback true; cancelled: false and nothing counted; otherwise counts and reports.
    bool Progress(uint64_t count) override;
    // Reports half of the piece before counting the rest; the total always grows by `count`.
    bool ProgressHalf(uint64_t count);
    // A path-and-hints record (0x40019 in a backup, 0x4001A in a restore) with `reason`.
    Common::Error MakeError(const Common::TraceLocation& location, const Common::Error& reason,
                            uint32_t hints) const;
    // The decision after the target could not be opened or written with its security.
    int AskForSecurityWriting(const Common::Error& failure);
    // The decision after an alternate data stream could not be written.
    int ProcessAlternateStreamError();

    file_backup_callback* Callback() const { return m_callback; }
    uint64_t Total() const { return m_total; }
    // Adds to the total and reports it (used for fixed-size records).
    void Count(uint64_t count);
    const Common::WChar* Path() const { return m_path; }
    bool IsBackup() const { return m_backup; }

private:
    file_backup_callback* m_callback;
    uint64_t m_total = 0;
    const Common::WChar* m_path;
    bool m_backup;
};

// The request that "BKUP" embeds after its code.
struct backup_request {
    file_backup_target* target = nullptr;     // 8 in the record
    file_backup_callback* callback = nullptr; // 16
    uint32_t flags = 0;                       // 24
};

// The request that "RSTR" embeds after its code.
struct restore_request {
    file_restore_source* source = nullptr;    // 8 in the record
    file_backup_callback* callback = nullptr; // 16
    uint32_t flags = 0;                       // 24
};
