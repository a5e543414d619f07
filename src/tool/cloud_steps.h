// The steps of the run that speak to the service: the data centre, the sign-in and the server
// list, the reachability checks, the certificate and the cloud storage checks.
#pragma once

#include "tool/run.h"

namespace Tool {

// The storage I/O runtime for the time of the checks: started in the constructor, stopped on
// every way out.
class StorageRuntimeScope {
public:
    StorageRuntimeScope();
    ~StorageRuntimeScope();
    StorageRuntimeScope(const StorageRuntimeScope&) = delete;
    StorageRuntimeScope& operator=(const StorageRuntimeScope&) = delete;
};

// Steps 17 to 26: answers the exit code of a run that did not fail; throws Common::Error.
int RunCloudChecks(RunState& state);

} // namespace Tool
