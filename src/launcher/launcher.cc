#include "launcher/launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/cmdline/secret_mask.h"
#include "core/error_codes.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "launcher/interrupts.h"
#include "launcher/preloads.h"
#include "launcher/unpacked_folder.h"
#include "logging/control_names.h"
#include "logging/line_head.h"
#include "logging/log_api.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"
#include "platform/last_error.h"

namespace Launcher {
namespace {

using Common::Error;
using Common::WString;

constexpr uint32_t kToolNoCertificate = 6; // the tool has told the user itself: no message of ours

// A line on standard output from the main thread, which takes exit signals while it waits for the
// reader (the relay's output, flushed after each chunk, is never left in the stream between).
void PrintLine(const std::string& line) { WriteOutput(line + "\n"); }

// The tool's logging control endpoint goes under the user's $XDG_RUNTIME_DIR when that is a
// folder only this user may use ("kestrin-logging-<uid>/logging-control-<pid>" there), else under
// its own $TMPDIR, which lies in the unpacked folder, else (a path too long for a socket there)
// under /tmp. A tool that was killed or crashed leaves the socket there; once the tool has ended,
// this removes exactly that socket of the tool's id from the runtime folder and from /tmp (no
// other process can have the id of the ended tool before it is reaped), and the folder when
// nothing else is in it. Nothing is followed through a link, and only a socket of this user in a
// folder of this user that only this user may enter is removed. Safe to call more than once.
void RemoveToolEndpoint(uint32_t pid) {
    if (pid == 0) return;
    const auto privateFolder = [](const struct stat& st) {
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    const bool runtimeUsable = runtime != nullptr && runtime[0] == '/' && Logging::ControlPathFits(runtime) &&
                               ::lstat(runtime, &st) == 0 && privateFolder(st);
    for (const char* place : {runtimeUsable ? runtime : nullptr, Logging::kControlLastBase}) {
        if (place == nullptr) continue;
        const int base = ::open(place, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (base < 0) continue;
        const std::string folderName = Logging::ControlFolderName(::geteuid());
        const int folder =
            ::openat(base, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder >= 0) {
            const std::string name = Logging::ControlEndpointName(pid);
            const bool ours = ::fstat(folder, &st) == 0 && privateFolder(st);
            if (ours && ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
                ::unlinkat(folder, name.c_str(), 0);
            ::close(folder);
            // Stays while another process's endpoint is in it.
            if (ours) ::unlinkat(base, folderName.c_str(), AT_REMOVEDIR);
        }
        ::close(base);
    }
}

// Both descriptors are open on the same file.
bool SameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A standard descriptor the launcher was started without is opened on the null device: the
// launcher's own descriptors never take its number, so that nothing meant for the output lands in
// one of them.
void OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

} // namespace

bool ParsePayload(const std::string& text, Payload& payload) {
    payload = Payload();
    bool loaderSeen = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || blank + 1 == line.size()) return false;
        const std::string role = line.substr(0, blank);
        const WString name = NativeToWidePath(line.substr(blank + 1));
        if ((role == "program") != payload.Members.empty()) return false;
        if (role == "loader") {
            if (loaderSeen) return false;
            loaderSeen = true;
            payload.Loader = name;
        } else if (role != "program" && role != "library") {
            return false;
        }
        for (const WString& member : payload.Members)
            if (member == name) return false;
        payload.Members.push_back(name);
    }
    return !payload.Members.empty();
}

Payload ReadPayload() {
    uint32_t size = 0;
    const std::unique_ptr<uint8_t[]> bytes = Common::ReadModuleResource("payload.list", size);
    Payload payload;
    if (!bytes || !ParsePayload(std::string(reinterpret_cast<const char*>(bytes.get()), size), payload))
        throw Error(TRACE_LOCATION_NAMED("LoadFiles::FilesHolder::FilesHolder"),
                    Common::MakeErrorCode(Common::ErrorModule::kTemporaryDirectory, 0x4E20),
                    Msg::TemporaryDirectoryInternalError);
    return payload;
}

std::string JoinArguments(const std::vector<std::string>& items, char separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) joined.push_back(separator);
        joined += items[i];
    }
    return joined;
}

std::string MakeCommandLine(const LaunchState& state) {
    return state.ToolPath + " " + JoinArguments(Common::MaskSecretArguments(state.Arguments), ' ');
}

uint32_t ExecuteCommand(LaunchState& state) {
    ChildProcess::LaunchParameters& parameters = state.Parameters;
    parameters = ChildProcess::LaunchParameters();
    // The texts are the system's bytes and go back to it as they are.
    if (!state.Loader.empty()) {
        // The carried loader runs the tool with the carried libraries, whatever the machine has:
        // they come from the tool's folder alone (the system's cache and $LD_LIBRARY_PATH are
        // left out; a library the folder lacks would come from the system's own folders, which
        // the build's check of the payload rules out). The tool's first argument stays its path.
        const std::string folder = state.ToolPath.substr(0, state.ToolPath.rfind('/') + 1);
        for (const std::string& argument :
             {state.Loader, std::string("--inhibit-cache"), std::string("--library-path"), folder,
              std::string("--argv0"), state.ToolPath})
            parameters.Arguments.push_back(NativeToWidePath(argument));
    }
    parameters.Arguments.push_back(NativeToWidePath(state.ToolPath));
    for (const std::string& argument : state.Arguments)
        parameters.Arguments.push_back(NativeToWidePath(argument));
    parameters.WorkingDirectory = NativeToWidePath(state.WorkingDirectory);
    // Started through the checked folder's descriptor; the loader then opens the tool and its libraries
    // by their paths in the folder.
    parameters.ProgramFolder = state.ToolFolder;
    parameters.ProgramName = NativeToWidePath(state.Loader.empty() ? state.ToolName : state.Loader);
    // The tool's outputs are relayed to the launcher's, each as it comes: its warnings and errors
    // are on standard error. Where the launcher's two outputs are one file (a terminal, a log
    // taking both) the tool's are one pipe too, as they would be if it ran there itself: it then
    // writes a line meant for both once, and its lines keep their order.
    state.Output = std::make_shared<DataStream>(STDOUT_FILENO);
    parameters.StdInput.Mode = ChildProcess::kStreamNull;
    parameters.StdOutput.Mode = ChildProcess::kStreamPipe;
    parameters.StdOutput.Sink = state.Output;
    if (SameFile(STDOUT_FILENO, STDERR_FILENO)) {
        parameters.MergeStdErrorIntoStdOutput = true;
    } else {
        state.Errors = std::make_shared<DataStream>(STDERR_FILENO);
        parameters.StdError.Mode = ChildProcess::kStreamPipe;
        parameters.StdError.Sink = state.Errors;
    }
    // The tool shares the launcher's terminal: its prompts ask there, and the interrupt key
    // reaches both. It keeps what the launcher was started with ignored, and never outlives
    // the launcher.
    parameters.KeepSession = true;
    parameters.InheritIgnoredSignals.assign(ExitSignals().begin(), ExitSignals().end());
    parameters.EndWithCaller = true;
    // Its temporary files go into the launcher's folder, which goes however the tool ends.
    if (!state.TemporaryFolder.empty())
        parameters.Environment[u"TMPDIR"] = NativeToWidePath(state.TemporaryFolder);
    const std::shared_ptr<ChildProcess::Control> tool = StartProcess(parameters);
    // The tool's end is awaited without reaping it: a logging endpoint that a killed or crashed
    // tool left is removed while its process id is still its own, and only then is it reaped.
    // Nothing is done by that id afterwards. Meanwhile an exit signal sent to the main thread alone
    // is handed on to the interrupt thread.
    AwaitToolEnd(*tool);
    RemoveToolEndpoint(tool->GetProcessId());
    ReportToolEnded();
    const uint32_t code = tool->Wait();
    ReportToolWaited();
    return code;
}

std::string PrintError(const Error& error) { return Common::FormatErrorUtf8(error); }

namespace {

// The tool's event log in the current folder, where the tool writes its own: the launcher's
// one-line errors put their whole record there.
constexpr char kEventLog[] = "cvt_event.log";
// Its lines as the tool's logging writes them: zoned date and time, thread, level letter and code.
constexpr uint32_t kEventLogFlags = OF_TZD | OF_TIMESTAMP | OF_TID | OF_SIGNATURE;
constexpr int32_t kErrorLevel = 4;

// The launcher's own errors that say all the user needs on one line (what is wrong and what to
// do): the rest of their record (the trace location, the system's error below) is for support.
bool IsOneLineError(const Error& error) {
    const uint32_t code = error.GetCode();
    return code == kErrorNoExecFolder || code == kErrorFolderFull || code == kErrorOtherUser ||
           code == kErrorPreloadTooNew;
}

// Appends the error's whole record to the event log in the current folder, by one write: made
// (0600) when it is not there, never through a link, and only into a regular file of this user's
// (never a pipe another process reads, nor another user's file left in a shared folder). Nothing
// when it cannot be written, and nothing with the rights of another user or group than the one
// that started the launcher (no file is made or changed with borrowed rights).
void AppendToEventLog(const Error& error) {
    if (::geteuid() != ::getuid() || ::getegid() != ::getgid()) return;
    const int fd =
        ::open(kEventLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    char head[Logging::kLineHeadMax];
    std::string text(head, Logging::FormatLineHead(head, kEventLogFlags, kErrorLevel, error.GetCode(),
                                                   Logging::LineHeadNow(local.tm_gmtoff)));
    for (const char c : PrintError(error)) {
        if (c == '\n') text += '\r';
        text += c;
    }
    text += "\r\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Reports a failure of the launcher's own: a one-line error as its first line (its record goes
// to the event log), any other as its whole record.
void ReportFailure(const Error& error) {
    const std::string report = PrintError(error);
    if (!IsOneLineError(error)) {
        PrintLine(report);
        return;
    }
    PrintLine(report.substr(0, report.find('\n')));
    AppendToEventLog(error);
}

// "user N" for a user id, "group N" for a group id.
std::string IdText(const char* kind, unsigned id) { return std::string(kind) + " " + std::to_string(id); }

// A launcher run with the rights of another user or group than the one that started it (a copy
// with the set-user-id or set-group-id bit): it would unpack and start the tool with those
// rights, which the carried loader refuses to serve. Refused before anything is unpacked.
void RefuseOtherUser() {
    const uid_t user = ::getuid();
    const uid_t effectiveUser = ::geteuid();
    const gid_t group = ::getgid();
    const gid_t effectiveGroup = ::getegid();
    if (user == effectiveUser && group == effectiveGroup) return;
    const bool byUser = user != effectiveUser;
    throw Error(TRACE_LOCATION_NAMED("wmain"), kErrorOtherUser,
                Common::Format(Common::GetMessageText(Msg::LauncherOtherUser),
                               Common::Utf8ToUnicode(byUser ? IdText("user", user) : IdText("group", group)),
                               Common::Utf8ToUnicode(byUser ? IdText("user", effectiveUser)
                                                            : IdText("group", effectiveGroup))));
}

// A library the machine preloads into every program that the carried C library cannot load (or
// that loads one such) would stop the tool before it starts: refused with one line that names it,
// where it is preloaded from and what to do. Only for a tool run through the carried loader, before
// it is started; the loader is asked where it looks only when something is preloaded.
void RefuseUnloadablePreloads(const LaunchState& state) {
    const std::vector<Preload> preloads = MachinePreloads();
    if (preloads.empty()) return;
    LoaderSearch search;
    search.Folder = state.ToolFolder;
    search.FolderPath = state.ToolPath.substr(0, state.ToolPath.rfind('/'));
    AskLoader(state.Loader, search);
    const std::optional<UnloadablePreload> found = FindUnloadablePreload(preloads, search);
    if (!found) return;
    const bool fromVariable = found->Entry.Source == "LD_PRELOAD";
    const bool itself = found->Loads.empty();
    const Common::MessageKey message =
        fromVariable ? (itself ? Msg::LauncherPreloadedByVariable : Msg::LauncherPreloadLoadsByVariable)
                     : (itself ? Msg::LauncherPreloadedByFile : Msg::LauncherPreloadLoadsByFile);
    throw Error(TRACE_LOCATION_NAMED("wmain"), kErrorPreloadTooNew,
                Common::Format(Common::GetMessageText(message), Common::Utf8ToUnicode(found->Path),
                               Common::Utf8ToUnicode(found->Entry.Source),
                               Common::Utf8ToUnicode(found->Version), Common::Utf8ToUnicode(found->Needed),
                               Common::Utf8ToUnicode(found->Loads)));
}

// Unpacks the payload, runs the tool and answers the launcher's exit code. A start refused in the
// temporary folder is tried once more from a folder unpacked under the current one.
int Launch(int argc, char** argv) {
    try {
        RefuseOtherUser();
        PrintLine("Start unpacking...");
        const Payload payload = ReadPayload();
        const std::vector<WString>& members = payload.Members;
        uint32_t code = 0;
        WString base; // empty: the temporary folder
        for (bool retried = false;; retried = true) {
            RegisteredFolder folder(members, payload.Loader, &PrintLine, base);
            LaunchState& state = GetLaunchState();
            const WString folderPath = folder.Holder().GetDirectoryPath();
            state.ToolPath = ChildProcess::NativeText(folderPath + members.front());
            state.ToolFolder = folder.Holder().Descriptor();
            state.ToolName = ChildProcess::NativeText(members.front());
            state.Loader = ChildProcess::NativeText(payload.Loader);
            state.TemporaryFolder = folder.ToolTemporaryFolder();
            state.Arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
            std::unique_ptr<rio_dir> current = CreateCurrentDir();
            const Common::WChar* currentPath = current ? current->GetPath() : nullptr;
            state.WorkingDirectory =
                currentPath != nullptr ? ChildProcess::NativeText(currentPath) : std::string();
            if (!payload.Loader.empty()) RefuseUnloadablePreloads(state);
            PrintLine("Start executing...");
            PrintLine("");
            try {
                code = ExecuteCommand(state);
            } catch (const ChildProcess::StartFailure& error) {
                ParkIfInterrupted();
                if (!ProgramsMayNotRun(-1, error.ProgramStartError())) throw;
                const std::string shown = ChildProcess::NativeText(folderPath);
                if (retried || !folder.Holder().Notice().empty() || currentPath == nullptr ||
                    SplitByLoader(ChildProcess::NativeText(currentPath))) {
                    Error refused(TRACE_LOCATION_NAMED("wmain"), kErrorNoExecFolder,
                                  Common::Format(Common::GetMessageText(Msg::LauncherStartRefused),
                                                 Common::Utf8ToUnicode(shown), FolderRemedy()));
                    refused.AddReason(error);
                    throw refused;
                }
                PrintLine("The tool could not be started from " + shown +
                          " (access denied): the files go under the current folder instead.");
                base = currentPath;
                continue;
            } catch (...) {
                ParkIfInterrupted();
                throw;
            }
            Platform::StdMutexLock lock(state.Mutex);
            state.Control.reset();
            break;
        }
        if (code == 0) return 0;
        if (code == kToolNoCertificate) return 1;
        throw Error(TRACE_LOCATION_NAMED("wmain"), kErrorExecuteFailed,
                    Common::Format(Common::GetMessageText(Msg::LauncherExecuteFailed),
                                   Common::Utf8ToUnicode(MakeCommandLine(GetLaunchState()))));
    } catch (const Error& error) {
        ParkIfInterrupted();
        ReportFailure(error);
        return 1;
    } catch (const std::exception& exception) {
        ParkIfInterrupted();
        PrintLine(std::string("Error: ") + exception.what());
        return 1;
    }
}

} // namespace

int Main(int argc, char** argv) {
    OpenStandardDescriptors();
    // The launcher's threads (the interrupt thread, the relay) allocate little: they share the
    // main heap instead of reserving and faulting in a heap each.
    ::mallopt(M_ARENA_MAX, 1);
    // An output whose reader is gone must not end the launcher: the relay drops the
    // bytes and the tool runs on. The tool starts with the default disposition again.
    struct sigaction pipeAction {};
    if (::sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && !(pipeAction.sa_flags & SA_SIGINFO) &&
        pipeAction.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    // The tool's exit code is read by waiting for it; a child signal ignored by whoever started
    // the launcher would have the system reap the tool first and lose the code.
    ::signal(SIGCHLD, SIG_DFL);
    // The exit signals are taken before the first line: a signal that comes while it is written
    // ends the run as an interrupt, never the launcher by the signal's default action.
    if (!InstallExitHandler()) {
        std::fputs(" Warning: failed to install exit handler\n", stderr);
        std::fflush(stderr);
    }
    PrintLine("kestrin_tool packed");
    const int code = Launch(argc, argv);
    // The one place where the launcher's threads end, on every way out: the tool's output relays
    // have ended with the tool (its control waited for them), the interrupt thread ends here, so
    // that none runs while the process exits. The interrupt paths end the process by the system's exit,
    // which runs no static destructor.
    StopExitHandler();
    return code;
}

} // namespace Launcher
