/*
 * Turns numeric file error codes and Windows error numbers into error objects with a message. One
 * table maps a code to its message key, and a second translates Windows numbers into the same
 * codes, so both kinds of failure end in the same texts. The builders that start from the last
 * Windows error read it first, seed code and text from the caller's default, let the translation
 * override both, and then attach the original number as the reason. The other builders take the
 * code as given and never look at the last error.
 */
#include "file/file_errors.h"

#include "messages/message_keys.h"
#include "platform/last_error.h"

// A code outside the table yields an empty key rather than a generic text. MakeFileError tests for
// that, so a new code without a case here still produces an error, only without a message.
Common::MessageKey GetFileErrorText(uint32_t code) {
    switch (code) {
    case FileError::Read: return Msg::FILE_READ_ERROR;
    case FileError::EndOfFile: return Msg::FILE_END_OF_FILE;
    case FileError::Write: return Msg::FILE_WRITE_ERROR;
    case FileError::DiskFull: return Msg::FILE_DISK_FULL;
    case FileError::Seek: return Msg::FILE_SEEK_ERROR;
    case FileError::OutOfMemory: return Msg::FILE_OUT_OF_MEMORY;
    case FileError::Open: return Msg::FILE_OPEN_ERROR;
    case FileError::Delete: return Msg::FILE_DELETE_ERROR;
    case FileError::Rename: return Msg::FILE_RENAME_ERROR;
    case FileError::Create: return Msg::FILE_CREATE_ERROR;
    case FileError::DriveNotReady: return Msg::FILE_DRIVE_NOT_READY;
    case FileError::ReadOnly: return Msg::FILE_READ_ONLY;
    case FileError::Corrupted: return Msg::FILE_CORRUPTED;
    case FileError::NotSupported: return Msg::FILE_NOT_SUPPORTED;
    case FileError::Canceled: return Msg::FILE_CANCELED;
    case FileError::DeviceBusy: return Msg::FILE_DEVICE_BUSY;
    case FileError::NotFound: return Msg::FILE_NOT_FOUND;
    case FileError::AlreadyExists: return Msg::FILE_ALREADY_EXISTS;
    case FileError::AccessDenied: return Msg::FILE_ACCESS_DENIED;
    case FileError::NetworkDisconnected: return Msg::FILE_NETWORK_DISCONNECTED;
    case FileError::NetworkTimeout: return Msg::FILE_NETWORK_TIMEOUT;
    case FileError::LockFailed: return Msg::FILE_LOCK_FAILED;
    case FileError::Recovery: return Msg::FILE_RECOVERY_ERROR;
    case FileError::QuotaViolated: return Msg::FILE_QUOTA_VIOLATED;
    case FileError::InvalidUsage: return Msg::FILE_INVALID_USAGE;
    case FileError::SecurityWrite: return Msg::FILE_SECURITY_WRITE_ERROR;
    case FileError::AlternateStream: return Msg::FILE_ADS_NOT_SUPPORTED;
    case FileError::InvalidHandle: return Msg::FILE_INVALID_HANDLE;
    case FileError::FileChanged: return Msg::FILE_CHANGED;
    case FileError::PipeClosed: return Msg::FILE_PIPE_CLOSED;
    case FileError::UsnEntryNotFound: return Msg::FILE_USN_ENTRY_NOT_FOUND;
    case FileError::UsnNoData: return Msg::FILE_USN_NO_DATA;
    case FileError::PathNotFound: return Msg::FILE_PATH_NOT_FOUND;
    case FileError::BackupPassword: return Msg::FILE_BACKUP_PASSWORD;
    default: return Common::MessageKey{};
    }
}

Common::Error MakeFileError(const Common::TraceLocation& location, uint32_t code) {
    const Common::MessageKey text = GetFileErrorText(code);
    // Without a text the error is built from the code alone, so an unlisted code still reaches the
    // caller.
    if (text.IsNull()) return Common::Error(location, code);
    return Common::Error(location, code, text);
}

// The text comes from the caller and is not looked up from the code here, so the two must already
// match. An empty key is passed on as it is.
Common::Error MakeFunctionError(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                                const char* callName) {
    return Common::MakeFieldError(location, code, text, {Common::ErrorField::String("function", callName)});
}

// Both references are in and out: they are written together on a match and left alone otherwise.
// Callers must therefore fill them with their fallback before the call.
void MapWin32FileError(uint32_t windowsError, uint32_t& code, Common::MessageKey& text) {
    // An HRESULT of the Windows facility (negative, facility 7) carries the error in its low bits.
    if ((windowsError & 0x80000000u) != 0 && ((windowsError >> 16) & 0x1FFF) == 7) {
        // For example, 0x80070020 has 7 in the facility bits and becomes 0x20, that is 32, which
        // maps to LockFailed. Only this by-value copy is reduced; the caller keeps the full
        // number.
        windowsError &= 0xFFFF;
    }
    uint32_t mapped = 0;
    switch (windowsError) {
    case 1:
    case 50:
    case 1005: mapped = FileError::NotSupported; break;
    case 2: mapped = FileError::NotFound; break;
    case 3: mapped = FileError::PathNotFound; break;
    case 5:
    case 86:
    case 1219:
    case 1326:
    case 1330:
    case 1331: mapped = FileError::AccessDenied; break;
    case 8: mapped = FileError::OutOfMemory; break;
    case 18:
    case 38: mapped = FileError::EndOfFile; break;
    case 19: mapped = FileError::ReadOnly; break;
    case 21: mapped = FileError::DriveNotReady; break;
    case 32:
    case 33: mapped = FileError::LockFailed; break;
    case 39:
    case 112: mapped = FileError::DiskFull; break;
    case 53:
    case 67:
    case 1203:
    case 1231:
    case 1232: mapped = FileError::NetworkDisconnected; break;
    case 123: mapped = FileError::Rename; break;
    case 183: mapped = FileError::AlreadyExists; break;
    case 1223: mapped = FileError::Canceled; break;
    // Zero and unlisted numbers end here, so the caller's fallback code and text survive as a
    // pair.
    default: return;
    }
    code = mapped;
    text = GetFileErrorText(mapped);
}

namespace {

// Zero means there is no Windows reason to add, and the error goes back unchanged.
Common::Error WithWindowsReason(Common::Error error, uint32_t windowsError) {
    if (windowsError != 0) error.AddWindowsError(windowsError);
    return error;
}

} // namespace

// Call it directly after the failing call, since another system call in between may replace the
// last error. With 32 as last error and Open as default, the result is LockFailed; with an
// unlisted number it stays Open.
Common::Error MakeLastWin32Error(const Common::TraceLocation& location, const char* callName,
                                 uint32_t defaultCode) {
    // Read before anything else, so that building the error cannot disturb the value.
    const uint32_t windowsError = Platform::GetLastError();
    uint32_t code = defaultCode;
    Common::MessageKey text = GetFileErrorText(defaultCode);
    MapWin32FileError(windowsError, code, text);
    // The reason is the number as it was read, even when the mapping used only its low bits.
    return WithWindowsReason(MakeFunctionError(location, code, text, callName), windowsError);
}

// Maps as MakeLastWin32Error does and has the same need to follow the failing call at once, but
// also records the path as a field.
Common::Error MakeWin32PathError(const Common::TraceLocation& location, const char* callName,
                                 uint32_t defaultCode, const Common::WChar* path) {
    const uint32_t windowsError = Platform::GetLastError();
    uint32_t code = defaultCode;
    Common::MessageKey text = GetFileErrorText(defaultCode);
    MapWin32FileError(windowsError, code, text);
    Common::Error error = Common::MakeFieldError(
        location, code, text,
        {Common::ErrorField::String("function", callName), Common::ErrorField::WideString("path", path)});
    return WithWindowsReason(std::move(error), windowsError);
}

// Passes a null text even for codes that have one in the table, so the path and the hints carry
// the details. No Windows reason is attached.
Common::Error MakePathHintsError(const Common::TraceLocation& location, uint32_t code,
                                 const Common::WChar* path, uint32_t hints) {
    return Common::MakeFieldError(
        location, code, static_cast<const Common::WChar*>(nullptr),
        {Common::ErrorField::WideString("Path", path), Common::ErrorField::Unsigned("Hints", hints)});
}
