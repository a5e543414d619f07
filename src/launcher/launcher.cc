#include "launcher/launcher.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <iterator>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/catalogue.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/trace_location.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "messages/message_keys.h"
#include "module/module_archive.h"
#include "platform/last_error.h"
#include "platform/signal_thread.h"

namespace Launcher {
namespace {

using Common::Error;
using Common::WString;

constexpr uint32_t kInternalError = Common::MakeErrorCode(Common::ErrorModule::kTemporaryDirectory, 0x4E20);
constexpr uint32_t kToolNoCertificate = 6; // the tool has told the user itself: no message of ours
constexpr size_t kCopyBufferSize = 0x10000;

void PrintLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Set once an interrupt has been taken: the main thread must not start the tool or report
// anything any more; the interrupt thread ends the process.
std::atomic<bool> g_stopping{false};

[[noreturn]] void ParkForever() {
    for (;;) ::pause();
}

void ParkIfStopping() {
    if (g_stopping.load()) ParkForever();
}

// The unpacking folder, for the interrupt thread; guarded while the folder is made and removed.
// Never destroyed: the interrupt thread may use it while the process ends.
struct FolderRecord {
    std::mutex Mutex;
    std::string Path;
};
FolderRecord& Folder() {
    static FolderRecord* record = new FolderRecord();
    return *record;
}

Error PathError(const Common::TraceLocation& location, const char* call, uint32_t code, const WString& path,
                int err) {
    Platform::SetLastErrorFromErrno(err, Common::UnicodeToUtf8(path).c_str());
    return MakeWin32PathError(location, call, code, path.c_str());
}

// The folder must be a real folder of this user that nobody else can enter or change.
void CheckFolder(const WString& path) {
    const auto location = TRACE_LOCATION_NAMED("LoadFiles::FilesHolder::FilesHolder");
    std::string native = ChildProcess::NativeText(path);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) throw PathError(location, "lstat", FileError::Open, path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
        throw PathError(location, "lstat", FileError::AccessDenied, path, EACCES);
}

// The signals that end the launcher: interrupt, termination, hang-up and quit, each unless the
// launcher was started with it ignored ("nohup", a shell's background job), which keeps it
// ignored for the launcher and the tool alike.
constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Asks the interrupt thread whether it has taken an exit signal (below), or to end.
int ProbeSignal() { return SIGRTMIN; }
// The value of the probe that asks the interrupt thread to end.
constexpr int kQuitProbe = 1;

struct ExitHandlerRecord {
    sigset_t Signals;
    bool Installed = false;
    sem_t ProbeAnswered;
    pthread_t Thread{};
};
ExitHandlerRecord& ExitHandler() {
    static ExitHandlerRecord* record = new ExitHandlerRecord();
    return *record;
}

bool IsOwnProbe(int signal, const siginfo_t& info) {
    return signal == ProbeSignal() && info.si_code == SI_QUEUE && info.si_pid == ::getpid();
}

// A signal that a process sent to the launcher alone (kill, a service manager), not one of the
// terminal, which reaches the tool in the same process group by itself.
bool SentByAProcess(const siginfo_t& info) {
    return info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
}

// Gives the tool kToolStopGraceMs to stop by itself after the exit signal `taken` (passed on to
// it when the terminal did not send it to both), then ends it. A second exit signal ends it at
// once. The main thread's probe after the tool's end says that it ended.
void LetToolStop(const siginfo_t& taken) {
    LaunchState& state = GetLaunchState();
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(state.Mutex);
        g_stopping.store(true);
        running = state.Control != nullptr;
        if (running && SentByAProcess(taken)) state.Control->SendSignal(taken.si_signo);
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kToolStopGraceMs / 1000;
    while (running) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0) break;
        siginfo_t info{};
        const int signal = ::sigtimedwait(&ExitHandler().Signals, &info, &left);
        if (signal < 0) {
            if (errno == EAGAIN) break;
            continue;
        }
        if (IsOwnProbe(signal, info)) break; // the tool has ended
        if (signal != ProbeSignal()) break;  // a second exit signal: no more waiting
    }
    StopProcess(state);
}

// The line saying the run was interrupted: written past the standard-output stream, whose lock
// the relay may hold while it sits in a write to a reader that reads no more; given up when the
// reader takes nothing within a second.
void PrintInterrupted() {
    static const char kLine[] = "The check was interrupted.\n";
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 1000) != 1 || !(out.revents & POLLOUT)) return;
    while (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0 && errno == EINTR) {
    }
}

// The console control handler: lets the tool stop, removes the folder when it can, says so and
// ends the process with code 10.
[[noreturn]] void ConsoleCtrlHandler(const siginfo_t& taken) {
    try {
        LetToolStop(taken);
    } catch (...) {
        // The tool cannot be reached; the process ends all the same.
    }
    {
        std::lock_guard<std::mutex> lock(Folder().Mutex);
        if (!Folder().Path.empty()) {
            std::unique_ptr<rio_dir> root = CreateRootDir();
            std::unique_ptr<rio_dir> folder(root ? root->OpenDir(NativeToWidePath(Folder().Path).c_str())
                                                 : nullptr);
            if (folder && !folder->HasError()) RemoveDirRecursive(folder.get(), false);
        }
    }
    PrintInterrupted();
    ::_exit(kInterruptedExitCode);
}

// Hands the first exit signal to the console control handler; answers a probe only while it has
// taken none, and ends on the quit probe.
void* ExitSignalThread(void*) {
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&ExitHandler().Signals, &info);
        if (signal < 0) continue; // interrupted (the set is valid: nothing else fails)
        if (signal != ProbeSignal()) ConsoleCtrlHandler(info);
        if (!IsOwnProbe(signal, info)) continue;
        if (info.si_value.sival_int == kQuitProbe) return nullptr;
        ::sem_post(&ExitHandler().ProbeAnswered);
    }
}

bool InstallExitHandler() {
    ExitHandlerRecord& handler = ExitHandler();
    if (::sem_init(&handler.ProbeAnswered, 0, 0) != 0) return false;
    if (Platform::StartSignalThread(kExitSignals, ProbeSignal(), &ExitSignalThread, handler.Signals,
                                    handler.Thread) != 0) {
        ::sem_destroy(&handler.ProbeAnswered);
        return false;
    }
    handler.Installed = true;
    return true;
}

// Ends the interrupt thread and waits for it; later exit signals stay pending until the process
// has ended. An exit signal it has taken first ends the process from there (the wait never
// returns). Without its probe the thread is left as it is.
void StopExitHandler() {
    ExitHandlerRecord& handler = ExitHandler();
    if (!handler.Installed) return;
    sigval quit{};
    quit.sival_int = kQuitProbe;
    if (::sigqueue(::getpid(), ProbeSignal(), quit) != 0) return;
    ::pthread_join(handler.Thread, nullptr);
    handler.Installed = false;
}

// Called once the tool has ended: returns when no exit signal has been taken, else never (the
// interrupt thread ends the process). A signal of the terminal reaches the tool and the launcher
// together, and is queued for the launcher before the tool's end can be seen, so the tool may
// end of it before the interrupt thread has said so: the probe, queued after it, is only
// answered when the thread took no exit signal first.
// The probe also tells an interrupt thread that is letting the tool stop that it has ended.
void ParkIfInterrupted() {
    if (!ExitHandler().Installed) return;
    if (::sigqueue(::getpid(), ProbeSignal(), sigval{}) != 0) {
        ParkIfStopping();
        return;
    }
    while (::sem_wait(&ExitHandler().ProbeAnswered) != 0 && errno == EINTR) {
    }
    ParkIfStopping();
}

// Hides what follows the first "=" or ":" of a value, or an "x" value's password.
std::string MaskProxy(const std::string& value) {
    std::string masked;
    size_t start = 0;
    for (;;) {
        const size_t end = value.find(';', start);
        std::string entry = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const size_t at = entry.rfind('@');
        if (at != std::string::npos) {
            const size_t colon = entry.rfind(':', at);
            const size_t scheme = entry.find("://");
            // The password is what follows the user's last ":" (not the scheme's).
            if (colon != std::string::npos && (scheme == std::string::npos || colon > scheme))
                entry = entry.substr(0, colon + 1) + "***" + entry.substr(at);
        }
        masked += entry;
        if (end == std::string::npos) break;
        masked += ';';
        start = end + 1;
    }
    return masked;
}

// The unpacked payload, known to the interrupt thread while it exists.
class RegisteredFolder {
public:
    explicit RegisteredFolder(const std::vector<WString>& members) {
        std::lock_guard<std::mutex> lock(Folder().Mutex);
        m_holder = std::make_shared<FilesHolder>(members);
        Folder().Path = ChildProcess::NativeText(m_holder->GetDirectoryPath());
    }
    ~RegisteredFolder() {
        std::lock_guard<std::mutex> lock(Folder().Mutex);
        m_holder.reset();
        Folder().Path.clear();
    }
    const FilesHolder& Holder() const { return *m_holder; }

private:
    std::shared_ptr<FilesHolder> m_holder;
};

} // namespace

const std::vector<WString>& PayloadMembers() {
    static const std::vector<WString> members = {u"kestrin_tool", u"libvessa3.so", u"libvaultix_client.so",
                                                 u"libqelt_io.so"};
    return members;
}

FilesHolder::FilesHolder(const std::vector<WString>& members, const WString& basePath)
    : EnterpriseInstaller::TemporaryDirectory(basePath) {
    const WString path = GetDirectoryPath();
    CheckFolder(path);
    const std::string folder = ChildProcess::NativeText(path);
    PrintLine("Unpack files to " + folder);
    for (size_t i = 0; i < members.size(); ++i) {
        ExtractMember(members[i], i == 0);
        PrintLine("Unpacked " + Common::UnicodeToUtf8(members[i]) + " to " + folder +
                  Common::UnicodeToUtf8(members[i]));
    }
    PrintLine("Files unpacked to " + folder);
    // The tool finds its libraries in its own folder by itself: no library search path is set.
}

void FilesHolder::ExtractMember(const WString& member, bool executable) {
    const auto location = TRACE_LOCATION_NAMED("EnterpriseInstaller::TemporaryResources::ExtractZipFile");
    if (!IsValidEntryName(member)) throw MakeFileError(location, FileError::Create);
    std::unique_ptr<si_file> input = Common::OpenModuleResource(member.c_str());
    if (!input || input->HasError())
        throw Error(location, kInternalError, Msg::TemporaryDirectoryInternalError);
    const WString target = GetDirectoryPath() + member;
    const std::string native = ChildProcess::NativeText(target);
    // A new file of our own, never one that is there already and never through a link.
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw PathError(location, "open", FileError::Create, target, errno);
    Error failure;
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (;;) {
        uint64_t read = 0;
        input->Read(buffer.get(), kCopyBufferSize, read);
        if (input->HasError()) {
            failure = input->TakeError();
            break;
        }
        if (read == 0) break;
        size_t done = 0;
        while (done < read) {
            const ssize_t count = ::write(fd, buffer.get() + done, read - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                failure = PathError(location, "write", FileError::Write, target, count < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<size_t>(count);
        }
        if (!failure.IsSuccess()) break;
    }
    if (failure.IsSuccess() && ::fchmod(fd, executable ? 0700 : 0600) != 0)
        failure = PathError(location, "fchmod", FileError::Write, target, errno);
    if (::close(fd) != 0 && failure.IsSuccess())
        failure = PathError(location, "close", FileError::Write, target, errno);
    if (!failure.IsSuccess()) {
        // No partial copy is left for anyone to run.
        ::unlink(native.c_str());
        throw failure;
    }
}

void DataStream::Write(const void* buffer, uint64_t size, uint64_t& written) {
    // A standard output that cannot take the bytes loses them; the tool runs on.
    std::fwrite(buffer, 1, size, stdout);
    std::fflush(stdout);
    written = size;
}

LaunchState& GetLaunchState() {
    // Kept until exit and never destroyed: the interrupt thread may use it while the process ends.
    static LaunchState* state = new LaunchState();
    return *state;
}

std::string JoinArguments(const std::vector<std::string>& items, char separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) joined.push_back(separator);
        joined += items[i];
    }
    return joined;
}

namespace {

enum class Secret { None, Whole, Proxy };

// The option of an argument: its key is what follows the leading "-" and "/" characters up to
// the first "=" or ":" (blanks around it ignored, any case); `valueStart` gets the index after
// that separator, or npos for a key without value. The tool's token and password options are
// "t" and "p" and no other option of it begins with those letters or with the proxy's "x", so
// every key of letters and digits that begins with one of them is taken for that option: a
// misspelt or doubled form ("--p:", "-pass=", "/Token=") is hidden all the same when the tool
// refuses it and the command line is shown.
Secret SecretOption(const std::string& argument, size_t& valueStart) {
    valueStart = std::string::npos;
    const size_t keyStart = argument.find_first_not_of("-/");
    if (keyStart == 0 || keyStart == std::string::npos) return Secret::None;
    const size_t separator = argument.find_first_of("=:", keyStart);
    if (separator != std::string::npos) valueStart = separator + 1;
    const size_t keyEnd = separator == std::string::npos ? argument.size() : separator;
    const size_t first = argument.find_first_not_of(" \t", keyStart);
    if (first >= keyEnd) return Secret::None;
    const size_t last = argument.find_last_not_of(" \t", keyEnd - 1);
    for (size_t i = first; i <= last; ++i)
        if (!std::isalnum(static_cast<unsigned char>(argument[i]))) return Secret::None; // a path
    switch (std::tolower(static_cast<unsigned char>(argument[first]))) {
    case 't':
    case 'p': return Secret::Whole;
    case 'x': return Secret::Proxy;
    default: return Secret::None;
    }
}

std::string MaskValue(Secret kind, const std::string& value) {
    if (value.empty()) return value;
    return kind == Secret::Proxy ? MaskProxy(value) : "***";
}

} // namespace

std::string MaskArgument(const std::string& argument) {
    size_t valueStart = 0;
    const Secret kind = SecretOption(argument, valueStart);
    if (kind == Secret::None || valueStart == std::string::npos) return argument;
    return argument.substr(0, valueStart) + MaskValue(kind, argument.substr(valueStart));
}

std::vector<std::string> MaskArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> masked;
    Secret pending = Secret::None;
    for (const std::string& argument : arguments) {
        if (pending != Secret::None) {
            // The value of a secret option given without one, as the next argument ("-p value",
            // "-t= value").
            masked.push_back(MaskValue(pending, argument));
            pending = Secret::None;
            continue;
        }
        size_t valueStart = 0;
        const Secret kind = SecretOption(argument, valueStart);
        if (kind != Secret::None && (valueStart == std::string::npos || valueStart == argument.size()))
            pending = kind;
        masked.push_back(MaskArgument(argument));
    }
    return masked;
}

std::string MakeCommandLine(const LaunchState& state) {
    return state.ToolPath + " " + JoinArguments(MaskArguments(state.Arguments), ' ');
}

void StartProcess(LaunchState& state) {
    std::unique_lock<std::mutex> lock(state.Mutex);
    if (g_stopping.load()) {
        // Interrupted before the tool started: it is not started any more.
        lock.unlock();
        ParkForever();
    }
    state.Control = ChildProcess::Start(state.Parameters);
}

void StopProcess(LaunchState& state) {
    std::lock_guard<std::mutex> lock(state.Mutex);
    g_stopping.store(true);
    if (state.Control) state.Control->Terminate();
}

uint32_t ExecuteCommand(LaunchState& state) {
    ChildProcess::LaunchParameters& parameters = state.Parameters;
    parameters = ChildProcess::LaunchParameters();
    // The texts are the system's bytes and go back to it as they are.
    parameters.Arguments.push_back(NativeToWidePath(state.ToolPath));
    for (const std::string& argument : state.Arguments)
        parameters.Arguments.push_back(NativeToWidePath(argument));
    parameters.WorkingDirectory = NativeToWidePath(state.WorkingDirectory);
    state.Output = std::make_shared<DataStream>();
    parameters.StdInput.Mode = ChildProcess::kStreamNull;
    parameters.StdOutput.Mode = ChildProcess::kStreamPipe;
    parameters.StdOutput.Sink = state.Output;
    parameters.StdError.Mode = ChildProcess::kStreamNull;
    // The tool shares the launcher's terminal: its prompts ask there, and the interrupt key
    // reaches both. It keeps what the launcher was started with ignored, and never outlives
    // the launcher.
    parameters.KeepSession = true;
    parameters.InheritIgnoredSignals.assign(std::begin(kExitSignals), std::end(kExitSignals));
    parameters.EndWithCaller = true;
    StartProcess(state);
    const uint32_t code = state.Control->Wait();
    ParkIfInterrupted();
    return code;
}

std::string PrintError(const Error& error) { return Common::FormatErrorUtf8(error); }

namespace {

// Unpacks the payload, runs the tool and answers the launcher's exit code.
int Launch(int argc, char** argv) {
    try {
        const std::vector<WString>& members = PayloadMembers();
        PrintLine("Start unpacking...");
        uint32_t code = 0;
        {
            RegisteredFolder folder(members);
            LaunchState& state = GetLaunchState();
            state.ToolPath = ChildProcess::NativeText(folder.Holder().GetDirectoryPath() + members.front());
            state.Arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
            std::unique_ptr<rio_dir> current = CreateCurrentDir();
            const Common::WChar* currentPath = current ? current->GetPath() : nullptr;
            state.WorkingDirectory =
                currentPath != nullptr ? ChildProcess::NativeText(currentPath) : std::string();
            PrintLine("Start executing...");
            PrintLine("");
            try {
                code = ExecuteCommand(state);
            } catch (...) {
                ParkIfStopping();
                throw;
            }
            std::lock_guard<std::mutex> lock(state.Mutex);
            state.Control.reset();
        }
        if (code == 0) return 0;
        if (code == kToolNoCertificate) return 1;
        throw Error(TRACE_LOCATION_NAMED("wmain"), kErrorExecuteFailed,
                    Common::Format(Common::GetMessageText(Msg::LauncherExecuteFailed),
                                   Common::Utf8ToUnicode(MakeCommandLine(GetLaunchState()))));
    } catch (const Error& error) {
        ParkIfStopping();
        PrintLine(PrintError(error));
        return 1;
    } catch (const std::exception& exception) {
        ParkIfStopping();
        PrintLine(std::string("Error: ") + exception.what());
        return 1;
    }
}

} // namespace

int Main(int argc, char** argv) {
    // The launcher's threads (the interrupt thread, the relay) allocate little: they share the
    // main heap instead of reserving and faulting in a heap each.
    ::mallopt(M_ARENA_MAX, 1);
    // A standard output whose reader is gone must not end the launcher: the relay drops the
    // bytes and the tool runs on. The tool starts with the default disposition again.
    struct sigaction pipeAction {};
    if (::sigaction(SIGPIPE, nullptr, &pipeAction) == 0 && !(pipeAction.sa_flags & SA_SIGINFO) &&
        pipeAction.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);
    // The tool's exit code is read by waiting for it; a child signal ignored by whoever started
    // the launcher would have the system reap the tool first and lose the code.
    ::signal(SIGCHLD, SIG_DFL);
    PrintLine("kestrin_tool packed");
    if (!InstallExitHandler()) {
        std::fputs(" Warning: failed to install exit handler\n", stderr);
        std::fflush(stderr);
    }
    const int code = Launch(argc, argv);
    // The one place where the launcher's threads end, on every way out: the tool's output relays
    // have ended with the tool (its control waited for them), the interrupt thread ends here, so
    // that none runs while the process exits. The interrupt paths end the process by _exit,
    // which runs no static destructor.
    StopExitHandler();
    return code;
}

} // namespace Launcher
