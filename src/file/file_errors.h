// The failure vocabulary of the file objects: module-4 error codes with their catalogue texts,
// the mapping of Windows errors onto them, and the error records that name the failing call.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/message_key.h"
#include "core/trace_location.h"

// Module-4 error codes (0x40000 + number).
namespace FileError {
enum : uint32_t {
    Read = 0x40001,
    EndOfFile = 0x40002,
    Write = 0x40003,
    DiskFull = 0x40004,
    Seek = 0x40005,
    OutOfMemory = 0x40006,
    Open = 0x40007,
    Delete = 0x40008,
    Rename = 0x40009,
    Create = 0x4000A,
    DriveNotReady = 0x4000B,
    ReadOnly = 0x4000C,
    Corrupted = 0x4000D,
    NotSupported = 0x4000E,
    Canceled = 0x4000F,
    DeviceBusy = 0x40010,
    NotFound = 0x40011,
    AlreadyExists = 0x40013,
    AccessDenied = 0x40014,
    NetworkDisconnected = 0x40015,
    NetworkTimeout = 0x40016,
    LockFailed = 0x40017,
    Backup = 0x40019,
    Recovery = 0x4001A,
    QuotaViolated = 0x4001D,
    InvalidUsage = 0x4001F,
    SecurityWrite = 0x40023,
    AlternateStream = 0x40024,
    InvalidHandle = 0x40025,
    FileChanged = 0x40026,
    PipeClosed = 0x40027,
    UsnEntryNotFound = 0x4002A,
    UsnNoData = 0x4002B,
    PathNotFound = 0x4002D,
    BackupPassword = 0x4002F,
};
} // namespace FileError

// The catalogue text of a module-4 code; a null key for a code without text.
Common::MessageKey GetFileErrorText(uint32_t code);

// A file error with its catalogue text and no reason ("plain").
Common::Error MakeFileError(const Common::TraceLocation& location, uint32_t code);

// A record that names the failing system call ("function,$module"). Code 0 gives success.
Common::Error MakeFunctionError(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                                const char* callName);

// Replaces `code` and `text` for the Windows errors that have a file error of their own and leaves
// both unchanged for every other error. An HRESULT wrapping a Windows error counts as that error.
void MapWin32FileError(uint32_t windowsError, uint32_t& code, Common::MessageKey& text);

// Reads the thread's last Windows error, maps it (MapWin32FileError; the default is `defaultCode`
// with its text), builds a function record naming `callName` and attaches the Windows error as
// its reason.
Common::Error MakeLastWin32Error(const Common::TraceLocation& location, const char* callName,
                                 uint32_t defaultCode);

// The same as a record that also holds the path worked on ("function,path,$module").
Common::Error MakeWin32PathError(const Common::TraceLocation& location, const char* callName,
                                 uint32_t defaultCode, const Common::WChar* path);

// The record of the backup code: a path and a hints number, no text ("Path,Hints,$module").
Common::Error MakePathHintsError(const Common::TraceLocation& location, uint32_t code,
                                 const Common::WChar* path, uint32_t hints);
