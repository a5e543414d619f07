// Where a process's logging control endpoint lies: the socket "logging-control-<pid>" in the
// private folder "kestrin-logging-<uid>", made under $XDG_RUNTIME_DIR, else under $TMPDIR or /tmp
// (see control.h). The library makes and serves it; the launcher removes the one its tool leaves
// behind when it is killed. Both build the names here alone.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Logging {

// The private folder's name for `user`.
inline std::string ControlFolderName(uid_t user) { return "kestrin-logging-" + std::to_string(user); }
// The endpoint's name for process `pid`.
inline std::string ControlEndpointName(uint32_t pid) { return "logging-control-" + std::to_string(pid); }

} // namespace Logging
