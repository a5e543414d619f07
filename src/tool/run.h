// The tool's entry: the command line, the logging set-up, the run sequence of the checks and the
// mapping of every outcome to the exit code (0, 1, 2, 4 or 6).
#pragma once

#include <functional>
#include <memory>

#include "core/cmdline/cmdline.h"
#include "logging/logging.h"
#include "tool/interrupt.h"
#include "tool/options.h"

namespace Tool {

// The program entry; `argv[0]` is the program path.
int ToolMain(int argc, char** argv);

// The threads of the tool, and the one place that stops them. Made first in ToolMain, so that
// the signal thread starts before any other thread (see InterruptHandler); the logging library
// (its worker, file writers and compression) is started through it. The storage runtime's threads
// (event loop, log bridge) live in the run's scope and have ended with it. The destructor stops the
// signal thread and the logging library on every way out of ToolMain, so that no thread runs while
// the process exits (static destructors, a leak checker). An ending that cannot wait for the run
// (a second signal, no stop within the grace time) ends the process at once instead, running no
// static destructor.
class ToolThreads : public Common::NonCopyable {
public:
    ToolThreads() = default;
    ~ToolThreads() override;
    void StartLogging(const _log_init_config& config);

private:
    InterruptHandler m_interrupts;
    std::unique_ptr<Logging::Initialize> m_logging;
};

// Runs the checks in the second guarded block: a thrown Common::Error (or any other standard
// exception, as an internal error) is logged and answered with its boxes and exit code.
int RunGuarded(const ToolCommandLine& commandLine, const std::function<int()>& run);

// Steps 4 to 18 of the run (everything after the logging set-up; the table of the run's steps is in
// docs/maintainers.md); throws Common::Error.
int RunChecks(const ToolCommandLine& commandLine);

} // namespace Tool
