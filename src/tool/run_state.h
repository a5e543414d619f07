// What one run of the checks holds from the command line on, handed from the run's first steps to
// its cloud steps.
#pragma once

#include <memory>
#include <string>

#include "core/types.h"
#include "net/proxy.h"
#include "net/run_names.h"
#include "tool/server_list.h"

namespace Tool {

// The state of one run of the checks, from the command line on.
struct RunState {
    Common::WString LoginAsTyped;
    std::string Login; // trimmed, UTF-8
    Common::WString Token;
    Common::WString Password;
    Common::WString CertificateMode;
    RestAddress Rest; // "h" as read (ToolCommandLine::Rest)
    Network::ProxySettings Proxy;
    // The run's names: each name the run meets looked up once, for all of its connections.
    std::shared_ptr<Network::RunNames> Names = std::make_shared<Network::RunNames>();
    std::string CaBundlePath;
    bool SecondFactor = false;
    ServerList Servers;

    ~RunState();
};

} // namespace Tool
