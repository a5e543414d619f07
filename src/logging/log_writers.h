// The file writer of a log-scope channel by its "compress" setting: gzip chunks for 1, else plain
// text (whose rotated generations compress 2 turns into gzip files). Given to every log-scope
// channel made, which knows its writers only through their common base.
#pragma once

#include <cstdint>
#include <memory>

#include "logging/log_scope_backend.h"

namespace Logging {

std::unique_ptr<LogScopeBackend::LogWriter> MakeLogWriter(LogScopeBackend& channel, uint32_t compress);

} // namespace Logging
