// Where a process's logging control endpoint lies: the socket "logging-control-<pid>" in the
// private folder "kestrin-logging-<uid>", made under $XDG_RUNTIME_DIR, else under $TMPDIR, else
// under /tmp when neither is usable or a socket's path would be too long there (see control.h).
// The library makes and serves it; the launcher removes the one its tool leaves behind when it is
// killed. Both build the names and choose the folders here alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/un.h>

namespace Logging {

// The private folder's name for `user`.
inline std::string ControlFolderName(uid_t user) { return "kestrin-logging-" + std::to_string(user); }
// The endpoint's name for process `pid`.
inline std::string ControlEndpointName(uint32_t pid) { return "logging-control-" + std::to_string(pid); }

// The folder the private folder goes under when no other will do: short enough for any endpoint.
inline constexpr const char* kControlLastBase = "/tmp";

// The most an endpoint's path takes below the folder it goes under, for any user and process id:
// "/<private folder>/<endpoint>".
inline size_t ControlPathRoom() {
    return 1 + ControlFolderName(UINT32_MAX).size() + 1 + ControlEndpointName(UINT32_MAX).size();
}

// True when the endpoint of any process id, in the private folder of any user, fits a socket's
// address (its path and the terminating NUL) under folder `base`.
inline bool ControlPathFits(std::string_view base) {
    return base.size() + ControlPathRoom() < sizeof(sockaddr_un{}.sun_path);
}

} // namespace Logging
