#include "logging/config_file.h"

#include "logging/self_trace.h"

namespace Logging {

void ConfigFileLoader(const std::string&, const std::string&, int32_t) {}

} // namespace Logging
