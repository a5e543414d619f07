/*
 * Builds the file writer of a channel, which keeps a reference to it; any setting but 1 gives
 * plain text.
 */
#include "logging/log_writers.h"

#include "logging/gz_writer.h"
#include "logging/txt_writer.h"

namespace Logging {

std::unique_ptr<LogScopeBackend::LogWriter> MakeLogWriter(LogScopeBackend& channel, uint32_t compress) {
    if (compress == 1) return std::make_unique<GzWriter>(channel);
    return std::make_unique<TxtWriter>(channel);
}

} // namespace Logging
