// Steps 10 to 18 of the run (the table of the run's steps is in docs/maintainers.md): the data
// centre, the sign-in and the server list, the reachability checks, the certificate and the cloud
// storage checks.
#pragma once

#include "tool/run_state.h"

namespace Tool {

// Answers the exit code of a run that did not fail; throws Common::Error.
int RunCloudChecks(RunState& state);

} // namespace Tool
