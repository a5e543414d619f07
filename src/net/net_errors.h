// Error codes of the network library (module 3).
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/error_codes.h"

namespace Network {

inline constexpr uint32_t kErrorSocketIo = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x0002);
inline constexpr uint32_t kErrorProxyResolve = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x0067);
inline constexpr uint32_t kErrorConnect = Common::MakeErrorCode(Common::ErrorModule::kNetwork, 0x043D);

} // namespace Network
