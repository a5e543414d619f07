// Error codes of the tool (module 0x64, the application's module, shared with the REST client).
#pragma once

#include <cstdint>

#include "net/http/http_errors.h"

namespace Tool {

inline constexpr uint32_t kInternalError = 0x640001;        // "Internal error"
inline constexpr uint32_t kLoginFailed = 0x640002;          // REST client: credentials refused
inline constexpr uint32_t kCannotConnectToHost = 0x640003;  // REST client: host answered 404/503/...
inline constexpr uint32_t kAccountDirNotOpened = 0x64000A;  // "Failed to open account dir"
inline constexpr uint32_t kHostListFailed = 0x64000B;       // "Failed to get host list from {0}"
inline constexpr uint32_t kServersUnreachable = 0x64000C;   // some servers unreachable
inline constexpr uint32_t kRegistrySubkeyFailed = 0x64000D; // "Failed to open SubKey {0} in registry."
inline constexpr uint32_t kPromptCancelled = 0x64000E;      // a credential prompt was cancelled
inline constexpr uint32_t kProxyRefusedChecks = 0x640013;   // the proxy refused the TCP checks' requests
inline constexpr uint32_t kProxySignInRequired = 0x640014;  // the proxy asks this machine to sign in
inline constexpr uint32_t kNoTerminal = 0x640015;           // a prompt with no terminal to ask on
inline constexpr uint32_t kNoCertificate = 0x640012;        // "Failed to get the certificate"
inline constexpr uint32_t kStorageStopped = 0x640020;   // the storage stopped answering (a stall, a time-out)
inline constexpr uint32_t kNoRouteToAddress = 0x640021; // this machine has no route to a server's address
inline constexpr uint32_t kRejectedOnTheWay = 0x640022; // a firewall or router on the way rejected a connect
inline constexpr uint32_t kNothingAnswersThere = 0x640023; // nothing answers at the next hop of a connect
inline constexpr uint32_t kStorageTooSlow = 0x640025; // a speed test's storage call still moving at its bound
inline constexpr uint32_t kOutOfDescriptors = 0x640026; // the checks were refused descriptors (ulimit -n)
// HTTP transport failure (Http::TransportFailureOf names its kind).
inline constexpr uint32_t kTransportFailed = Http::kErrorTransfer;

// Windows error codes of the prompt.
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorNotSupported = 50;

} // namespace Tool
