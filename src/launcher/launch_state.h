// The launcher's one run of the tool: what it starts the tool with and the tool's control while it
// runs, shared by the main thread (which starts, awaits and reaps the tool) and the interrupt
// thread (which asks it to stop and ends it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file/file_object.h"
#include "launcher/child_process.h"
#include "platform/std_mutex.h"

namespace Launcher {

// Puts what the tool writes on one of the launcher's outputs (standard output or standard error)
// unchanged, each chunk as it comes; never fails. Nothing goes out once the launcher's last line
// is due (WriteRelayed).
class DataStream : public o_file {
public:
    explicit DataStream(int fd) : m_fd(fd) {}
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;
    void Flush() override {}

private:
    int m_fd;
};

struct LaunchState {
    // The system's bytes (UTF-8 unless a name holds bytes of another encoding), passed on as
    // they are.
    std::string ToolPath;               // as shown, and the tool's first argument
    std::vector<std::string> Arguments; // the launcher's arguments after the program name
    std::string WorkingDirectory;       // empty: the launcher's own
    std::string TemporaryFolder;        // the tool's $TMPDIR; empty: the launcher's own
    // The checked folder the tool is started from through its descriptor (-1: by ToolPath), and
    // the tool's name in it.
    int ToolFolder = -1;
    std::string ToolName;
    // The dynamic loader in ToolFolder that runs the tool, its libraries taken from the folder
    // whose path is ToolPath's; empty: the tool is started itself.
    std::string Loader;
    ChildProcess::LaunchParameters Parameters;
    // Guards Control between StartProcess and StopProcess (and the interrupt protocol's record):
    // the main thread sets and resets Control, the interrupt thread signals the tool through it.
    Platform::StdMutex Mutex;
    std::shared_ptr<ChildProcess::Control> Control GUARDED_BY(Mutex);
    std::shared_ptr<DataStream> Output; // the tool's standard output
    std::shared_ptr<DataStream> Errors; // its standard error, unless it shares the output's pipe
};

// The process-wide state, made on first use and kept until exit.
LaunchState& GetLaunchState();

} // namespace Launcher
