// The tool's entry: the command line, the logging set-up, the run sequence of the checks and the
// mapping of every outcome to the exit code (0, 1, 2, 4 or 6).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cmdline/cmdline.h"
#include "net/connection_method.h"
#include "tool/server_list.h"

namespace Tool {

// The program entry; `argv[0]` is the program path.
int ToolMain(int argc, char** argv);

// The state of one run of the checks, from the command line on.
struct RunState {
    const Common::CommandLine* CommandLine = nullptr;
    Common::WString LoginAsTyped;
    std::string Login; // trimmed, UTF-8
    Common::WString Token;
    Common::WString Password;
    Common::WString CertificateMode;
    std::string RestHost; // "h" as typed, UTF-8
    Network::ProxySettings Proxy;
    bool ProxyInUse = false;
    std::string CaBundlePath;
    bool SecondFactor = false;
    ServerList Servers;

    ~RunState();
};

// Runs the checks in the second guarded block: a thrown Common::Error (or any other standard
// exception, as an internal error) is logged and answered with its boxes and exit code.
int RunGuarded(const Common::CommandLine& commandLine, const std::function<int()>& run);

// Steps 8 to 26 of the run (everything after the logging set-up); throws Common::Error.
int RunChecks(const Common::CommandLine& commandLine);

} // namespace Tool
