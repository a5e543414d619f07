// Command codes of file_object::IOCTL and the records of the commands the local files and
// directories answer. Every record starts with its 32-bit code; the fields sit at fixed offsets.
#pragma once

#include "core/types.h"
#include "file/file_object.h"

#include <cstddef>
#include <cstdint>

namespace IoctlCode {
// Directories.
inline constexpr uint32_t SetCredentials = MakeIoctlCode("SPWD");
inline constexpr uint32_t ReadReparsePoint = MakeIoctlCode("REPP");
inline constexpr uint32_t GetSystemPath = MakeIoctlCode("GSYP");
inline constexpr uint32_t GetNoCacheDir = MakeIoctlCode("NCDR");
inline constexpr uint32_t OpenForBackup = MakeIoctlCode("OFBS");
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
    const Common::WChar* user = nullptr;       // 8
    const Common::WChar* password = nullptr;   // 16
};

// "GSYP": the directory's path (as i_dir::GetPath).
struct ioctl_get_system_path {
    uint32_t code = IoctlCode::GetSystemPath;
    uint64_t reserved = 0;                     // 8
    const Common::WChar* path = nullptr;       // out 16
};

// "OFBS": open an entry for reading with backup semantics.
struct ioctl_open_for_backup {
    uint32_t code = IoctlCode::OpenForBackup;
    const Common::WChar* name = nullptr;       // 8
    uint8_t share = 0;                         // 16
    ri_file* file = nullptr;                   // out 24
};

// "WIOC": pass a device control call through.
struct ioctl_device_control {
    uint32_t code = IoctlCode::DeviceControl;
    uint32_t controlCode = 0;                  // 4
    const void* input = nullptr;               // 8
    uint32_t inputSize = 0;                    // 16
    void* output = nullptr;                    // 24
    uint32_t outputSize = 0;                   // 32
    uint32_t bytesReturned = 0;                // out 36
    uint32_t windowsError = 0;                 // out 40
};

// "SFTM": set the file's times (milliseconds since 1970, 0 = leave unchanged).
struct ioctl_set_file_times {
    uint32_t code = IoctlCode::SetFileTimes;
    int64_t modifyTime = 0;                    // 8
    int64_t createTime = 0;                    // 16
    int64_t accessTime = 0;                    // 24
};

// "SDAT": make the range read back as zeros.
struct ioctl_set_zero_data {
    uint32_t code = IoctlCode::SetZeroData;
    int64_t offset = 0;                        // 8
    int64_t length = 0;                        // 16
};

static_assert(offsetof(ioctl_set_credentials, password) == 16);
static_assert(offsetof(ioctl_get_system_path, path) == 16);
static_assert(offsetof(ioctl_open_for_backup, share) == 16 && offsetof(ioctl_open_for_backup, file) == 24);
static_assert(offsetof(ioctl_device_control, controlCode) == 4 && offsetof(ioctl_device_control, input) == 8 &&
              offsetof(ioctl_device_control, inputSize) == 16 && offsetof(ioctl_device_control, output) == 24 &&
              offsetof(ioctl_device_control, outputSize) == 32 &&
              offsetof(ioctl_device_control, bytesReturned) == 36 &&
              offsetof(ioctl_device_control, windowsError) == 40);
static_assert(offsetof(ioctl_set_file_times, accessTime) == 24);
static_assert(offsetof(ioctl_set_zero_data, length) == 16);
