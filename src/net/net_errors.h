// Error codes of the network library (module 3).
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/error_codes.h"

namespace Network {

inline constexpr uint32_t kErrorSocketIo = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x0002);
inline constexpr uint32_t kErrorProxyResolve = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x0067);
// Proxy settings whose port is no TCP port (Network::CheckedProxy).
inline constexpr uint32_t kErrorProxyPort = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x0068);
inline constexpr uint32_t kErrorConnect = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x043D);
// The field of a direct connect's failure (kErrorConnect) that holds the system's error number
// (ECONNREFUSED, ENETUNREACH, ETIMEDOUT...).
inline constexpr char kConnectErrnoField[] = "connectErrno";

} // namespace Network
