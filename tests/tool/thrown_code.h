// The code of the Common::Error a call throws: 0 when it returns, kNotAnError for anything else.
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"

namespace ToolTest {

inline constexpr uint32_t kNotAnError = 0xFFFFFFFFu;

inline uint32_t ThrownCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error.GetCode();
    } catch (...) {
        return kNotAnError;
    }
    return 0;
}

} // namespace ToolTest
