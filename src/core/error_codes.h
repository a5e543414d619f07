// Module numbers of error codes (code = module << 16 | number). Each owner lists its own error
// numbers beside its code.
#pragma once

#include <cstdint>

namespace Common::ErrorModule {

inline constexpr uint32_t kCore = 0x0000; // threads, command line, semaphores, tokens
inline constexpr uint32_t kNetwork = 0x0003;
inline constexpr uint32_t kFile = 0x0004; // file objects, module archive, storage adapter
inline constexpr uint32_t kArchiveAdapter = 0x0007;
inline constexpr uint32_t kWindowsSupport = 0x0014; // delay loading, DLL directories, security context
inline constexpr uint32_t kUri = 0x0026;
inline constexpr uint32_t kTemporaryDirectory = 0x0062;
inline constexpr uint32_t kApplication = 0x0064; // the tool, its REST client failures, the launcher
inline constexpr uint32_t kUserAccount = 0x00AC;
inline constexpr uint32_t kRegistry = 0x00BE;
inline constexpr uint32_t kStringConversion = 0x00E6;
inline constexpr uint32_t kAccountServer = 0x0127;
inline constexpr uint32_t kConcurrentQueue = 0x015D;
inline constexpr uint32_t kStorageClient = 0x0203;
inline constexpr uint32_t kCurl = 0x0226;
inline constexpr uint32_t kHttp = 0x0247;
inline constexpr uint32_t kChildProcess = 0x025D;
inline constexpr uint32_t kFileUtilities = 0x025E;
inline constexpr uint32_t kRegistrationServer = 0x0272;
inline constexpr uint32_t kStorageArchive = 0x0294;
inline constexpr uint32_t kStorageArchive2 = 0x029B;

} // namespace Common::ErrorModule
