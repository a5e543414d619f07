// What a failed run shows and answers: the knowledge-base box, the advice chosen by the head
// error code, and the exit code.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "net/proxy.h"

namespace Tool {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailure = 2;
inline constexpr int kExitUnreachable = 4;
inline constexpr int kExitNoCertificate = 6;

struct Outcome {
    // The texts of the troubleshooting boxes, in order (the knowledge-base box first).
    std::vector<std::string> Boxes;
    int ExitCode = kExitFailure;
};

// The outcome of a run that failed with `error`; `proxy` is the proxy of the command line (its
// host empty when none was given).
Outcome ChooseOutcome(const Common::Error& error, const Network::ProxySettings& proxy);

// The texts of the error's records, head first, on one line (for a warning that names why a step
// was skipped or left undone); the head's code when no record has a text.
std::string ErrorReasonText(const Common::Error& error);

// The error as the run's failure shows it: when the proxy (its host not empty) asked this machine
// to sign in to the network (the field "proxyStatus" of a record of the chain is 511), 0x640014
// naming the proxy and what to do, with `error` as its reason; else `error` itself.
Common::Error NameProxyAnswer(const Common::Error& error, const Network::ProxySettings& proxy);

// The line for a proxy that the environment names and the tool does not use (it uses only -x): the
// first of https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, http_proxy, HTTP_PROXY (each name in
// any other case after its two forms) that holds a value, among `environment` ("NAME=value"
// entries). The line names the variable and its value without user information (no user, no
// password) and, for a value -x takes, how to give it with -x; for a scheme -x does not take
// (socks5h://...), that the tool speaks to HTTP proxies only. Empty when none is set.
std::string EnvironmentProxyText(const std::vector<std::string>& environment);

// Logs the chain at level 4 (the proxy's answer named, see NameProxyAnswer), shows the boxes and
// answers the exit code. A failure to reach a server (exit code 4, or a transport failure or a
// storage that stopped answering in the chain) of a run without -x is followed by the line of
// EnvironmentProxyText for the process's environment, at level 3.
int ReportRunFailure(const Common::Error& error, const Network::ProxySettings& proxy);

} // namespace Tool
