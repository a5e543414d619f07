// The error codes of the registration-server client (module 0x272).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace Vaultix::RegServer {

inline constexpr uint32_t kUtf8ConversionFailed = 0x272012D;
inline constexpr uint32_t kKeyGenerationFailed = 0x272012F;
inline constexpr uint32_t kSigningFailed = 0x2720130;
inline constexpr uint32_t kCertificateFileCreateFailed = 0x2720131;
inline constexpr uint32_t kCertificateFileWriteFailed = 0x2720132;
inline constexpr uint32_t kUnexpectedFormat = 0x2720137;
// A fault whose code is no error of the registration server's own module (empty, zero, not a
// number, or another module's code): fields "FaultCode" (as received) and "FaultString".
inline constexpr uint32_t kRemoteFault = 0x2720138;

// 0x2720137 "Internal error: The response of remote call '{0}' has unexpected format." with
// {0} = `name`, widened byte by byte.
Common::Error MakeUnexpectedFormatError(const Common::TraceLocation& location, const std::string& name);

} // namespace Vaultix::RegServer
