// Routes a logging channel to a caller's trace table at level 1 (everything), for tests that
// read what the log bridge writes.
#pragma once

#include <cstdint>

#include "logging/log_api.h"

namespace StorageFake {

inline uint32_t TuneCaptureChannel(const char* channel, _log_trace_logic* table) {
    _log_custom_channel_config config{};
    config.size = sizeof config;
    config.type = LOG_TYPE_CUSTOM;
    config.enabled = true;
    config.level = 1;
    config.flags = 0;
    config.msgprefix = "";
    config.tracer = table;
    return log_tune_channel(channel, &config);
}

} // namespace StorageFake
