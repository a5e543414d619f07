// kestrin_packed: the single file an administrator copies to a machine. Its module archive
// carries the tool, the storage libraries the tool loads and the launcher's own catalogue. The
// launcher unpacks them into a fresh private temporary folder, runs the tool there with its own
// arguments, copies the tool's standard output to its own, removes the folder and turns the
// tool's exit code into its own: 0 for 0, 1 for everything else (with a message unless the
// code is 6), 1 for a failure of its own, 10 when it is interrupted (the tool is given
// kToolStopGraceMs to stop, then ended).
//
// The tool gets the launcher's arguments as its argument vector, unchanged. Echoed command lines
// hide the values of the "t" and "p" options and the password of the "x" option.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/types.h"
#include "file/file_object.h"
#include "launcher/child_process.h"
#include "module/temporary_directory.h"

namespace Launcher {

// Error code (module 0x64) of a tool that ended with a code other than 0 and 6.
inline constexpr uint32_t kErrorExecuteFailed = 0x64000F;
// The launcher's exit code after an interrupt.
inline constexpr int kInterruptedExitCode = 10;
// How long the tool may take to stop after an interrupt (it deletes its test file from the
// storage, within its own bound of a few seconds) before the launcher ends it.
inline constexpr int kToolStopGraceMs = 10000;

// The launcher's later requests to the tool to stop (the first is the exit signal passed on): the
// real-time signal SIGRTMIN + 1, queued with the value kSecondRequestValue. Queued signals never
// merge with one still pending. The tool takes one that its parent sent for a second request and
// then makes its quick ending; it goes by the number and the sender alone (its RequestSignal must
// stay this number), the value only tells a reader of the signal what it is.
int SecondRequestSignal();
inline constexpr int kSecondRequestValue = 2;

// The payload's members, in the order they are unpacked; the first is the tool.
const std::vector<Common::WString>& PayloadMembers();

// The launcher's payload unpacked into a new temporary folder (mode 0700, checked to be a folder
// of this user that nobody else may enter, below folders in which no other user may move it away or
// put another in its place: a base folder that fails this is refused). Members are created exclusively, never
// through a link: the tool with mode 0700, the rest 0600. Progress lines go to standard output. Throws
// Common::Error; a failure removes the folder again. The destructor removes the folder.
class FilesHolder : public EnterpriseInstaller::TemporaryDirectory {
public:
    // Runs one change to the folder (a member's extraction) that it is given, for instance under a
    // lock; never a progress line.
    using Change = std::function<void(const std::function<void()>&)>;
    struct EmptyFolder {};

    // The folder with `members` unpacked into it (the first is the program).
    explicit FilesHolder(const std::vector<Common::WString>& members,
                         const Common::WString& basePath = Common::WString());
    // The folder alone, made and checked; nothing is printed.
    FilesHolder(const Common::WString& basePath, EmptyFolder);
    // Unpacks `members` (the first is the program) into the folder with their progress lines,
    // each extraction run through `change`.
    void Unpack(const std::vector<Common::WString>& members, const Change& change);
    // The folder's path, ending with a separator.
    Common::WString GetDirectoryPath() const { return GetPath(); }

private:
    void ExtractMember(const Common::WString& member, bool executable);
};

// Puts the tool's output on standard output unchanged, flushed after each chunk; never fails.
class DataStream : public o_file {
public:
    void Write(const void* buffer, uint64_t size, uint64_t& written) override;
    void Flush() override {}
};

struct LaunchState {
    // The system's bytes (UTF-8 unless a name holds bytes of another encoding), passed on as
    // they are.
    std::string ToolPath;
    std::vector<std::string> Arguments; // the launcher's arguments after the program name
    std::string WorkingDirectory;       // empty: the launcher's own
    std::string TemporaryFolder;        // the tool's $TMPDIR; empty: the launcher's own
    ChildProcess::LaunchParameters Parameters;
    std::shared_ptr<ChildProcess::Control> Control;
    std::shared_ptr<DataStream> Output;
    std::mutex Mutex; // guards Control between StartProcess and StopProcess
};

// The process-wide state, made on first use and kept until exit.
LaunchState& GetLaunchState();

// The items joined by `separator`, without quoting; empty for no items.
std::string JoinArguments(const std::vector<std::string>& items, char separator);

// The argument with the value of a "t" or "p" option, or the password of an "x" option, hidden
// (also in the forms the tool refuses: any case, "--" or "/-" before the key, ":" or "=" after
// it, a longer key beginning with the option's letter).
std::string MaskArgument(const std::string& argument);

// Every argument masked; a "t", "p" or "x" option without a value also hides the argument after
// it, which then stands for the value ("-p secret", "-p= secret").
std::vector<std::string> MaskArguments(const std::vector<std::string>& arguments);

// For messages: the tool path, one blank and the masked arguments joined by blanks.
std::string MakeCommandLine(const LaunchState& state);

// Runs the tool (standard input and error at the null device, standard output relayed) in the
// launcher's session and process group, so that its prompts use the launcher's terminal and the
// interrupt key reaches both; signals the launcher was started with ignored stay ignored, and the
// tool is killed when the launcher ends. Its $TMPDIR is the state's TemporaryFolder when one is
// set. Answers the tool's exit code.
uint32_t ExecuteCommand(LaunchState& state);

void StartProcess(LaunchState& state);
void StopProcess(LaunchState& state);

// The error's multi-line report in UTF-8.
std::string PrintError(const Common::Error& error);

// The launcher's entry function: `argv` as the program got it; answers the exit code.
int Main(int argc, char** argv);

} // namespace Launcher
