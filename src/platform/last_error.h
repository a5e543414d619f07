// The Windows error vocabulary that the rest of the code tests, kept on Linux:
// a thread-local "last error" holding Windows codes and one errno-to-Windows table.
#pragma once

#include <cstdint>

namespace Platform {

// Windows error codes that callers test by value.
enum WinError : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidData = 13,
    kErrorOutOfMemory = 14,
    kErrorNotSameDevice = 17,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorNotReady = 21,
    kErrorSharingViolation = 32,
    kErrorLockViolation = 33,
    kErrorHandleEof = 38,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorCallNotImplemented = 120,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorModNotFound = 126,
    kErrorProcNotFound = 127,
    kErrorDirNotEmpty = 145,
    kErrorBusy = 170,
    kErrorAlreadyExists = 183,
    kErrorFilenameExcedRange = 206,
    kErrorMoreData = 234,
    kErrorWaitTimeout = 258,
    kErrorNoMoreItems = 259,
    kErrorDirectory = 267,
    kErrorNotOwner = 288,
    kErrorOperationAborted = 995,
    kErrorIoPending = 997,
    kErrorNoAccess = 998,
    kErrorNoToken = 1008,
    kErrorBadPathname = 161,
    kErrorCantResolveFilename = 1921,
    kErrorNotAReparsePoint = 4390,
    kErrorPrivilegeNotHeld = 1314,
    kErrorCancelled = 1223,
    kErrorTimeout = 1460,
    kErrorTooManyLinks = 1142,
    // Registry codes (the registry stand-in answers them).
    kErrorBadDb = 1009, // the store holds a damaged entry
    kErrorCantRead = 1012,
    kErrorCantWrite = 1013,
    kErrorKeyDeleted = 1018, // the key behind an open handle was deleted
    kErrorNegativeSeek = 131,
    kErrorDirNotRoot = 144,
    kErrorHandleDiskFull = 39,
};

// The calling thread's last error (Windows code), as GetLastError/SetLastError.
uint32_t GetLastError() noexcept;
void SetLastError(uint32_t code) noexcept;

// Maps an errno value to the Windows code. ENOENT maps to kErrorFileNotFound, or to
// kErrorPathNotFound when `path` is given and its parent folder does not exist.
uint32_t ErrnoToWindows(int err, const char* path = nullptr) noexcept;

// Sets the last error from errno (see ErrnoToWindows) and returns the Windows code.
uint32_t SetLastErrorFromErrno(int err, const char* path = nullptr) noexcept;

} // namespace Platform
