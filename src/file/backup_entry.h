// The local side of backup and restore: where an entry lives, the handle a backup or restore
// holds on it, and the reading and writing of the backup stream format over what the platform
// keeps for an entry, in this order:
//
//   owner, group and mode   SECURITY_DATA (3): a self-relative descriptor (file/security_descriptor.h),
//                           only when security is processed (a link's has no DACL);
//   unnamed data            DATA (1), or one SPARSE_BLOCK (9) per data extent of a file with
//                           holes (8-byte offset, then the bytes) and a last empty block at the
//                           file's size;
//   extended attributes     EA_DATA (2): a chain of records (next-entry offset u32, flags u8,
//   (POSIX ACLs included,   name length u8, value length u16, name, NUL, value; 4-byte aligned);
//   a link's own too)
//   symbolic link           REPARSE_DATA (8): a symbolic-link reparse buffer (tag 0xA000000C,
//                           flag 1 for a relative target).
//
// Alternate data streams do not exist here: writing one fails with ERROR_PATH_NOT_FOUND. Links,
// property data and object ids are read past. FIFOs, sockets and devices have no backup form:
// opening one answers ERROR_NOT_SUPPORTED without blocking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/types.h"
#include "file/backup_types.h"
#include "file/file_object.h"
#include "file/security_descriptor.h"

// An entry: an open folder and one name in it, with the full path for messages.
class EntryLocation {
public:
    EntryLocation() = default;
    EntryLocation(const EntryLocation&) = delete;
    EntryLocation& operator=(const EntryLocation&) = delete;
    EntryLocation(EntryLocation&& other) noexcept;
    EntryLocation& operator=(EntryLocation&& other) noexcept;
    ~EntryLocation();

    // The entry at the absolute path `path`; its folder is opened as the path names it. False
    // with the platform's last error set when the folder cannot be opened.
    bool Locate(const std::string& path);
    // The entry `relative` (one or more names separated by "/") below the folder `base`: every
    // folder on the way is resolved beneath `base` without following a link, and the entry's
    // own name is never "." or "..". False with the platform's last error set otherwise
    // (ERROR_BAD_PATHNAME for a name that leaves `base`).
    bool LocateBeneath(const std::string& base, const std::string& relative);

    int Folder() const { return m_folder; }
    const std::string& Name() const { return m_name; }
    const std::string& Path() const { return m_path; }
    const Common::WString& WidePath() const { return m_widePath; }

private:
    int m_folder = -1;
    std::string m_name;
    std::string m_path;
    Common::WString m_widePath;
};

// The attribute bits of the entry (a final link is not followed): read-only, hidden, directory,
// sparse, reparse point, compressed, encrypted, or normal. False with the last error set.
bool GetEntryAttributes(const EntryLocation& at, uint32_t& attributes);
// The attribute bits after following a final link, without the hidden and system bits.
bool GetFollowedAttributes(const EntryLocation& at, uint32_t& attributes);
// Applies the read-only bit to a file whose mode says otherwise: set takes every write
// permission away, clear gives the owner write permission. A file whose owner has no write
// permission already is read-only as it is, and one whose owner has it is not; folders and
// links are left alone.
bool SetEntryAttributes(const EntryLocation& at, uint32_t attributes);
// Last-write and creation time (milliseconds since 1970; 0 when unknown).
bool GetEntryTimes(const EntryLocation& at, int64_t& modifyMs, int64_t& createMs);
// Sets the last-write time of the entry itself (a link is not followed); 0 leaves it. The
// creation time of an entry cannot be set on this platform.
bool SetEntryModifyTime(const EntryLocation& at, int64_t modifyMs);

// The handle a backup or restore holds on an entry.
class FileHandle : public file_object {
public:
    explicit FileHandle(const EntryLocation& at) : m_at(at) {}
    ~FileHandle() override { Close(); }

    // Opens the entry: `access` and `disposition` as Platform::OpenFile; `entryItself` opens a
    // link as the link (created over when the disposition creates) rather than its target.
    // Folders open for reading whatever the access. The failure (0x40007, or 0x4000A when the
    // disposition creates, naming "CreateFileW" with the path) becomes the last error.
    bool Open(uint32_t access, uint32_t disposition, bool entryItself);
    // Closes; with the delete-on-close flag set, removes the entry when this handle created it.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }
    bool IsDirectory() const { return m_directory; }
    bool IsLink() const { return m_link; }
    const EntryLocation& Location() const { return m_at; }

    bool deleteOnClose = false;

private:
    const EntryLocation& m_at;
    int m_fd = -1;
    bool m_created = false;
    bool m_directory = false;
    bool m_link = false;
};

// The security descriptor that the backup data of the open entry behind `handle` starts with
// when security is processed. False with the last error set.
bool LeadingSecurityDescriptor(const FileHandle& handle, std::vector<uint8_t>& descriptor);

// Reads the backup stream format of an open entry (the reading side of a BackupRead context).
class BackupReader {
public:
    // Plans the streams of the entry behind `handle`; false with the last error set.
    bool Start(const FileHandle& handle, bool processSecurity);
    // Up to `size` bytes; 0 at the end of the entry. False with the last error set.
    bool Read(void* buffer, uint64_t size, uint64_t& read);
    // Skips up to `count` bytes, never past the end of the current stream; `moved` tells how far.
    bool Seek(uint64_t count, uint64_t& moved);
    bool Started() const { return m_started; }

private:
    struct Stream {
        std::vector<uint8_t> head; // header, name, a sparse block's offset, small data
        uint64_t fileOffset = 0;   // data read from the file
        uint64_t fileLength = 0;
        uint64_t Length() const { return head.size() + fileLength; }
    };
    bool PlanData(int fd, uint64_t size);
    bool PlanAttributes(int fd, bool link);
    void Add(uint32_t id, std::vector<uint8_t> data, uint64_t fileOffset = 0, uint64_t fileLength = 0);

    std::vector<Stream> m_streams;
    std::size_t m_current = 0;
    uint64_t m_offset = 0; // within the current stream
    int m_fd = -1;         // borrowed
    bool m_started = false;
};

// Writes the backup stream format back to an entry (the writing side of a BackupWrite
// context). Bytes may come in pieces of any size.
class BackupWriter {
public:
    BackupWriter(FileHandle& handle, bool processSecurity) : m_handle(handle), m_security(processSecurity) {}
    // Takes `size` bytes; `consumed` counts those taken. False with the last error set:
    // ERROR_INVALID_DATA for a damaged stream, ERROR_PATH_NOT_FOUND for an alternate data stream,
    // ERROR_INVALID_OWNER when the owner cannot be given, or the system's error. After a failure
    // the bytes not consumed may be offered again: the failed step is repeated first.
    bool Write(const void* buffer, uint64_t size, uint64_t& consumed);
    // Ends the context: makes a symbolic link of the entry when the stream held one, then gives
    // the entry (the link itself for a link) the owner and group of the security stream, its
    // extended attributes (after the owner, whose change drops file capabilities), and last the
    // permission bits and the sticky bit (writing data and changing the owner clear set-id
    // bits; those are not restored). With `complete`, a stream cut off in the middle is damaged
    // data. False with the last error set.
    bool Finish(bool complete);
    bool WroteSomething() const { return m_wrote; }
    void SetProcessSecurity(bool on) { m_security = on; }

private:
    enum class Retry { None, Start, End } m_retry = Retry::None;
    bool StartStream();
    bool EndStream();
    bool TakeData(const uint8_t* bytes, uint64_t size);

    FileHandle& m_handle;
    bool m_security;
    bool m_wrote = false;
    enum class Phase { Header, Name, Data } m_phase = Phase::Header;
    uint8_t m_header[BackupStreamHeader::kSize] = {};
    std::size_t m_have = 0;
    BackupStreamHeader m_stream;
    std::vector<uint8_t> m_name; // name (and a sparse block's offset)
    uint64_t m_dataLeft = 0;
    uint64_t m_dataDone = 0;
    uint64_t m_sparseOffset = 0;
    bool m_sparse = false;
    std::vector<uint8_t> m_collected; // extended attributes, security, reparse data
    std::vector<std::pair<std::string, std::string>> m_attributes;
    bool m_haveSecurity = false;
    SecurityDescriptorParts m_securityParts;
    std::vector<uint8_t> m_reparse;
};

// The extended-attribute record chain of `pairs` (name, value); false when a name or value
// does not fit its length field.
bool EncodeExtendedAttributes(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::vector<uint8_t>& out);
// The pairs of a record chain; false when a record lies outside the chain's bytes.
bool DecodeExtendedAttributes(const uint8_t* bytes, std::size_t size,
                              std::vector<std::pair<std::string, std::string>>& pairs);
// A symbolic-link reparse buffer for `target`; empty when it would exceed 16384 bytes.
std::vector<uint8_t> EncodeSymlinkReparse(const std::string& target);
// The link target of a symbolic-link reparse buffer; false when it is not one or its names lie
// outside its bytes.
bool DecodeSymlinkReparse(const uint8_t* bytes, std::size_t size, std::string& target);

// The reading facet over a BackupReader: reads the backup stream of an open entry; seeks only
// forward within the current stream. Failures are path-and-hints records of the context naming
// "BackupRead" or "BackupSeek".
class NTBackupStream : public ri_file {
public:
    using i_file::Read;
    NTBackupStream(const FileHandle& handle, bool processSecurity, BackupContext& context)
        : m_handle(handle), m_security(processSecurity), m_context(context) {}

    void Read(void* buffer, uint64_t size, uint64_t& read) override;
    int64_t SeekRel(int64_t delta) override;
    int64_t Seek(int64_t position) override;
    int64_t SeekEnd(int64_t delta) override;
    void Rewind() override;
    uint64_t Size() override;
    int64_t Position() const { return m_position; }

private:
    const FileHandle& m_handle;
    bool m_security;
    BackupContext& m_context;
    BackupReader m_reader;
    int64_t m_position = 0;
};
