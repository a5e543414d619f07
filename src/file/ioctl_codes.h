// Command codes of file_object::IOCTL and the records of the commands the local files and
// directories answer. Every record starts with its 32-bit code; the fields sit at fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/types.h"
#include "file/backup_types.h"
#include "file/file_object.h"

namespace IoctlCode {
// Directories.
inline constexpr uint32_t SetCredentials = MakeIoctlCode("SPWD");
inline constexpr uint32_t ReadReparsePoint = MakeIoctlCode("REPP");
inline constexpr uint32_t GetSystemPath = MakeIoctlCode("GSYP");
inline constexpr uint32_t GetNoCacheDir = MakeIoctlCode("NCDR");
inline constexpr uint32_t OpenForBackup = MakeIoctlCode("OFBS");
inline constexpr uint32_t SetTimes = MakeIoctlCode("STME");
inline constexpr uint32_t FileRecordReader = MakeIoctlCode("FREI");
inline constexpr uint32_t UsnJournal = MakeIoctlCode("USNJ");
inline constexpr uint32_t SetShortName = MakeIoctlCode("SSFN");
inline constexpr uint32_t RenameAtRestart = MakeIoctlCode("PDRN");
inline constexpr uint32_t Backup = MakeIoctlCode("BKUP");
inline constexpr uint32_t SetSecurity = MakeIoctlCode("SRSQ");
inline constexpr uint32_t Restore = MakeIoctlCode("RSTR");
inline constexpr uint32_t Encryption = MakeIoctlCode("CRPT");
inline constexpr uint32_t GetFileSystemName = MakeIoctlCode("GFST");
inline constexpr uint32_t GetLogonToken = MakeIoctlCode("GWST");
// Directory iterators.
inline constexpr uint32_t GetSecurity = MakeIoctlCode("GRSQ");
// Files.
inline constexpr uint32_t GetSector = MakeIoctlCode("GSEC");
inline constexpr uint32_t DeviceControl = MakeIoctlCode("WIOC");
inline constexpr uint32_t SetPriorityHint = MakeIoctlCode("SPHI");
inline constexpr uint32_t AllocationMap = MakeIoctlCode("ALCM");
inline constexpr uint32_t SetFileTimes = MakeIoctlCode("SFTM");
inline constexpr uint32_t Compression = MakeIoctlCode("CMPR");
inline constexpr uint32_t SetZeroData = MakeIoctlCode("SDAT");
} // namespace IoctlCode

// "SPWD": log a user on for the directory's operations.
struct ioctl_set_credentials {
    uint32_t code = IoctlCode::SetCredentials;
    const Common::WChar* user = nullptr;     // 8
    const Common::WChar* password = nullptr; // 16
};

// "REPP": an entry's reparse data (a symbolic link as a symbolic-link reparse buffer).
struct ioctl_read_reparse_point {
    uint32_t code = IoctlCode::ReadReparsePoint;
    const Common::WChar* name = nullptr; // 8
    void* buffer = nullptr;              // 16
    uint32_t size = 0;                   // 24
    uint32_t bytesReturned = 0;          // out 28
};

// "GSYP": the directory's path (as i_dir::GetPath).
struct ioctl_get_system_path {
    uint32_t code = IoctlCode::GetSystemPath;
    uint64_t reserved = 0;               // 8
    const Common::WChar* path = nullptr; // out 16
};

class nocache_dir;

// "NCDR": the directory's unbuffered facet.
struct ioctl_nocache_dir {
    uint32_t code = IoctlCode::GetNoCacheDir;
    nocache_dir* dir = nullptr; // out 8
};

// "OFBS": open an entry for reading with backup semantics.
struct ioctl_open_for_backup {
    uint32_t code = IoctlCode::OpenForBackup;
    const Common::WChar* name = nullptr; // 8
    uint8_t share = 0;                   // 16
    ri_file* file = nullptr;             // out 24
};

// "WIOC": pass a device control call through.
struct ioctl_device_control {
    uint32_t code = IoctlCode::DeviceControl;
    uint32_t controlCode = 0;    // 4
    const void* input = nullptr; // 8
    uint32_t inputSize = 0;      // 16
    void* output = nullptr;      // 24
    uint32_t outputSize = 0;     // 32
    uint32_t bytesReturned = 0;  // out 36
    uint32_t windowsError = 0;   // out 40
};

// "SFTM": set the file's times (milliseconds since 1970, 0 = leave unchanged).
struct ioctl_set_file_times {
    uint32_t code = IoctlCode::SetFileTimes;
    int64_t modifyTime = 0; // 8
    int64_t createTime = 0; // 16
    int64_t accessTime = 0; // 24
};

// One allocated range of a file, as "ALCM" lists it.
struct allocated_range {
    int64_t offset = 0;
    int64_t length = 0;
};

// The block "ALCM" answers: the count of ranges, then the ranges. Made by the file; the caller
// frees it with FreeAllocationMap.
struct allocation_map {
    uint64_t count = 0;
    allocated_range* Ranges() { return reinterpret_cast<allocated_range*>(this + 1); }
    const allocated_range* Ranges() const { return reinterpret_cast<const allocated_range*>(this + 1); }
};
void FreeAllocationMap(allocation_map* map);

// "ALCM": the allocated ranges of the file within [start, start + length).
struct ioctl_allocation_map {
    uint32_t code = IoctlCode::AllocationMap;
    int64_t start = 0;                // 8
    int64_t length = 0;               // 16
    allocation_map* ranges = nullptr; // out 24
};

// "CMPR" sent to a file: switch the file's compression on (non-zero) or off.
struct ioctl_compress_file {
    uint32_t code = IoctlCode::Compression;
    uint8_t compress = 0; // 4
};

// "SDAT": make the range read back as zeros.
struct ioctl_set_zero_data {
    uint32_t code = IoctlCode::SetZeroData;
    int64_t offset = 0; // 8
    int64_t length = 0; // 16
};

class FileRecordInfoReader;
class file_identifier;
class UsnJournal;

// "STME": set an entry's times (milliseconds since 1970; 0 leaves that time unchanged).
struct ioctl_set_entry_times {
    uint32_t code = IoctlCode::SetTimes;
    const Common::WChar* name = nullptr; // 8
    int64_t modifyTime = 0;              // 16
    int64_t createTime = 0;              // 24
    int64_t accessTime = 0;              // 32
};

// "FREI": a reader of file records of the directory's volume (out, owned by the caller).
struct ioctl_file_record_reader {
    uint32_t code = IoctlCode::FileRecordReader;
    FileRecordInfoReader* reader = nullptr; // out 8
};

// "USNJ": the change journal of the directory's volume (out, owned by the caller).
struct ioctl_usn_journal {
    uint32_t code = IoctlCode::UsnJournal;
    UsnJournal* journal = nullptr; // out 8
};

// "SSFN": give an entry a short name.
struct ioctl_set_short_name {
    uint32_t code = IoctlCode::SetShortName;
    const Common::WChar* name = nullptr;      // 8
    const Common::WChar* shortName = nullptr; // 16
};

// "PDRN": rename (or, without a target, delete) an entry at the next restart.
struct ioctl_rename_at_restart {
    uint32_t code = IoctlCode::RenameAtRestart;
    const Common::WChar* source = nullptr; // 8
    const Common::WChar* target = nullptr; // 16
};

// "BKUP": back an entry up (no identifier: the directory itself).
struct ioctl_backup {
    uint32_t code = IoctlCode::Backup;
    backup_request request;                      // 8
    const file_identifier* identifier = nullptr; // 32
};

// "SRSQ": write an entry's security from a security-descriptor blob.
struct ioctl_set_security {
    uint32_t code = IoctlCode::SetSecurity;
    const Common::WChar* name = nullptr; // 8
    const uint8_t* blob = nullptr;       // 16
    uint32_t size = 0;                   // 24
};

// "CMPR" sent to a directory: compress (non-zero) or decompress the directory itself.
struct ioctl_compress_dir {
    uint32_t code = IoctlCode::Compression;
    uint8_t compress = 0; // 4
};

// "RSTR": restore an entry (no name: the directory itself).
struct ioctl_restore {
    uint32_t code = IoctlCode::Restore;
    restore_request request;             // 8
    const Common::WChar* name = nullptr; // 32
};

// "CRPT": encrypt (non-zero) or decrypt an entry.
struct ioctl_encryption {
    uint32_t code = IoctlCode::Encryption;
    const Common::WChar* name = nullptr; // 8
    uint8_t encrypt = 0;                 // 16
};

// "GFST": the name of the directory's file system.
struct ioctl_file_system_name {
    uint32_t code = IoctlCode::GetFileSystemName;
    Common::WChar name[64] = {}; // out 4
};

// "GWST": the directory's logon-token holder (out; none on this platform).
struct ioctl_logon_token {
    uint32_t code = IoctlCode::GetLogonToken;
    void* holder = nullptr; // out 8
};

// "GRSQ" (iterators): the current entry's security as a new blob (the caller frees it with
// delete[]).
struct ioctl_get_security {
    uint32_t code = IoctlCode::GetSecurity;
    uint8_t* blob = nullptr; // out 8
    uint32_t size = 0;       // out 16
};

static_assert(offsetof(ioctl_set_entry_times, name) == 8 &&
              offsetof(ioctl_set_entry_times, modifyTime) == 16 &&
              offsetof(ioctl_set_entry_times, createTime) == 24 &&
              offsetof(ioctl_set_entry_times, accessTime) == 32);
static_assert(offsetof(ioctl_file_record_reader, reader) == 8 && offsetof(ioctl_usn_journal, journal) == 8);
static_assert(offsetof(ioctl_set_short_name, shortName) == 16 &&
              offsetof(ioctl_rename_at_restart, target) == 16);
static_assert(offsetof(ioctl_backup, request) + offsetof(backup_request, target) == 8 &&
              offsetof(ioctl_backup, request) + offsetof(backup_request, callback) == 16 &&
              offsetof(ioctl_backup, request) + offsetof(backup_request, flags) == 24 &&
              offsetof(ioctl_backup, identifier) == 32);
static_assert(offsetof(ioctl_restore, request) + offsetof(restore_request, source) == 8 &&
              offsetof(ioctl_restore, request) + offsetof(restore_request, callback) == 16 &&
              offsetof(ioctl_restore, request) + offsetof(restore_request, flags) == 24 &&
              offsetof(ioctl_restore, name) == 32);
static_assert(offsetof(ioctl_set_security, blob) == 16 && offsetof(ioctl_set_security, size) == 24);
static_assert(offsetof(ioctl_compress_dir, compress) == 4);
static_assert(offsetof(ioctl_encryption, encrypt) == 16);
static_assert(offsetof(ioctl_file_system_name, name) == 4);
static_assert(offsetof(ioctl_logon_token, holder) == 8);
static_assert(offsetof(ioctl_get_security, blob) == 8 && offsetof(ioctl_get_security, size) == 16);
static_assert(offsetof(ioctl_set_credentials, password) == 16);
static_assert(offsetof(ioctl_get_system_path, path) == 16);
static_assert(offsetof(ioctl_nocache_dir, dir) == 8);
static_assert(offsetof(ioctl_open_for_backup, share) == 16 && offsetof(ioctl_open_for_backup, file) == 24);
static_assert(offsetof(ioctl_device_control, controlCode) == 4 &&
              offsetof(ioctl_device_control, input) == 8 && offsetof(ioctl_device_control, inputSize) == 16 &&
              offsetof(ioctl_device_control, output) == 24 &&
              offsetof(ioctl_device_control, outputSize) == 32 &&
              offsetof(ioctl_device_control, bytesReturned) == 36 &&
              offsetof(ioctl_device_control, windowsError) == 40);
static_assert(offsetof(ioctl_set_file_times, accessTime) == 24);
static_assert(offsetof(ioctl_set_zero_data, length) == 16);
