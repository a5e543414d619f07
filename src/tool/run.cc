#include "tool/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <unistd.h>
#include <utility>

#include "core/environment.h"
#include "core/error.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "file/local_dir.h"
#include "file/path_codec.h"
#include "logging/channel_config.h"
#include "logging/logging.h"
#include "module/ca_bundle.h"
#include "module/simple_delay_load.h"
#include "net/host_port.h"
#include "storage/environment.h"
#include "tool/cloud_steps.h"
#include "tool/credential_prompt.h"
#include "tool/interrupt.h"
#include "tool/options.h"
#include "tool/outcome.h"
#include "tool/run_state.h"
#include "tool/tool_errors.h"
#include "tool/troubleshoot.h"

namespace Tool {

namespace {

constexpr char kEventLog[] = "cvt_event.log";
constexpr char kQeltLog[] = "cvt_qelt.log";
constexpr char kCurlLog[] = "cvt_curl.log";
constexpr char kConsoleChannel[] = "event_log_io";
constexpr char kQeltChannel[] = "qelt";
constexpr char kCurlChannel[] = "curl";
// The log files: zoned date and time, thread, level letter and code, whole error chains, CR LF.
constexpr uint32_t kFileFlags = OF_TZD | OF_TIMESTAMP | OF_TID | OF_SIGNATURE | OF_DUMPERROR | OF_NATIVE_EOL;
// The console: the message alone, in its level's colour, with whole error chains.
constexpr uint32_t kConsoleFlags = OF_TZD | OF_HIGHLIGHT | OF_DUMPERROR | OF_NATIVE_EOL;

void TuneChannel(const char* channel, const Logging::ChannelConfig& config) {
    void* flat = config.ToCStruct();
    log_tune_channel(channel, flat);
    log_free(flat);
}

Logging::FileConfig MakeFileChannel(const char* file, int32_t level) {
    Logging::FileConfig config(file, true, 0x100000, false);
    config.level = level;
    config.flags = kFileFlags;
    config.enabled = true;
    config.msgprefix.clear();
    return config;
}

// The four channels: the default one writing cvt_event.log and linked to the console, the
// storage runtime's and the transport's logs.
void SetUpChannels(bool verbose) {
    TuneChannel(nullptr, MakeFileChannel(kEventLog, 1));
    Logging::ConsoleConfig console;
    console.level = verbose ? 1 : 2;
    console.flags = kConsoleFlags;
    console.enabled = true;
    console.msgprefix.clear();
    TuneChannel(kConsoleChannel, console);
    log_link_channel(kConsoleChannel, nullptr);
    TuneChannel(kQeltChannel, MakeFileChannel(kQeltLog, 1));
    TuneChannel(kCurlChannel, MakeFileChannel(kCurlLog, verbose ? 1 : 2));
}

std::string CurrentDirectoryUtf8() {
    auto current = CreateCurrentDir();
    const Common::WChar* path = current != nullptr ? current->GetPath() : nullptr;
    return path != nullptr ? Common::UnicodeToUtf8(path) : std::string();
}

// Whether another process holds the log of `channel` (null: the default channel) open: a log
// file belongs to the one process that opened it first, another run of the tool in the same
// folder (it tried the file once when the channel was tuned, and tries it again for each record).
bool HeldByAnotherRun(const char* channel) {
    uint32_t error = 0;
    return log_get_dword_property(channel, "open-error", &error) == 0 && error == EWOULDBLOCK;
}

// A log the tool cannot write where the run keeps its logs, on the console, since that log will
// not say it: each log another run of the tool holds, one line each; a folder the user cannot
// write, a read-only file system, one line naming the folder.
void ReportUnwritableLogs(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string shown = folder.empty() ? "(the current folder)" : Common::PrintableText(folder);
    const std::pair<const char*, const char*> logs[] = {
        {nullptr, kEventLog}, {kQeltChannel, kQeltLog}, {kCurlChannel, kCurlLog}};
    bool unwritableSaid = false;
    for (const auto& [channel, name] : logs) {
        if (HeldByAnotherRun(channel)) {
            Logging::Print(LOG_LOCATION, 3,
                           "Warning: the log %s cannot be written in the folder %s (another run of the tool "
                           "holds it): this run goes on without it while that run holds it. Run checks made "
                           "at the same time each from a folder of its own to keep the logs of every run.",
                           name, shown.c_str());
            continue;
        }
        if (unwritableSaid) continue;
        const std::string path = folder + "/" + name;
        int result = access(path.c_str(), W_OK);
        if (result != 0 && errno == ENOENT)
            result = access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK);
        if (result == 0) continue;
        const std::string reason = std::strerror(errno);
        Logging::Print(LOG_LOCATION, 3,
                       "Warning: the log %s cannot be written in the folder %s (%s): the run goes on "
                       "without its logs. Run the tool from a folder you can write to keep them.",
                       name, shown.c_str(), reason.c_str());
        unwritableSaid = true;
    }
}

int Interrupted() {
    ReportInterrupted();
    return kExitInterrupted;
}

} // namespace

int RunChecks(const ToolCommandLine& commandLine) {
    Logging::Print(LOG_LOCATION, 2, "Connection verification tool (%s)",
                   "This build was compiled at " __DATE__ ", " __TIME__);
    Logging::Print(LOG_LOCATION, 2, "Start time: %s", GetStartTime().c_str());
    Logging::Print(LOG_LOCATION, 2, " ");
    if (!commandLine.GetValues(Option::Password).empty()) PrintPasswordWarning();
    for (const std::string& argument : commandLine.DashLikeArguments())
        Logging::Print(LOG_LOCATION, 3, "%s", DashLikeArgumentWarning(argument).c_str());

    Vessa3::ApplicationQeltInitializer runtime;

    RunState state;
    state.LoginAsTyped = commandLine.GetValue(Option::User, Common::WString());
    state.Token = commandLine.GetValue(Option::Token, Common::WString());
    if (state.LoginAsTyped.empty()) {
        Logging::Print(LOG_LOCATION, 4, "User is not specified\r\n");
        PrintUsage();
        return kExitUsage;
    }
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    if (state.Token.empty()) state.Password = AskPassword(state.LoginAsTyped);

    state.CertificateMode = commandLine.GetValue(Option::Certificate, Common::WString());
    state.Rest = commandLine.Rest();

    state.Proxy = commandLine.Proxy();
    if (!state.Proxy.Host.empty()) {
        Logging::Print(LOG_LOCATION, 2, "Using proxy server %s.", Network::ShownProxy(state.Proxy).c_str());
    }
    if (commandLine.HasOption(Option::ProtocolV2)) {
        Logging::Print(LOG_LOCATION, 2, "Using storage protocol version 2.");
        Common::SetEnvironmentVariable(u"VAULTIX_FORCE_PROTO_V2", u"1");
    }

    state.Login = Common::UnicodeToUtf8(Common::Trim(state.LoginAsTyped));
    CaBundle bundle(0);
    state.CaBundlePath = bundle.GetPath();
    const StopCleanupFolder bundleFolder(state.CaBundlePath.substr(0, state.CaBundlePath.rfind('/')));
    Logging::Print(LOG_LOCATION, 1, "Using certificate bundle location %s", state.CaBundlePath.c_str());

    return RunCloudChecks(state);
}

int RunGuarded(const ToolCommandLine& commandLine, const std::function<int()>& run) {
    // A run asked to stop ends as interrupted, whatever its steps answered on their way out: the
    // stop's own error from a safe point, or the failure of a wait the stop broke off (by now the
    // test file is deleted or named, and the temporary files are removed).
    try {
        const int code = run();
        if (!Common::IsStopRequested()) return code;
    } catch (const Common::Error& error) {
        if (!Common::IsStopRequested()) return ReportRunFailure(error, commandLine.Proxy());
    } catch (const std::exception& exception) {
        if (Common::IsStopRequested()) return Interrupted();
        // Not one of ours: reported as an internal error. Everything the run made is undone by
        // now (the runtime stopped, the temporary files removed).
        const Common::Error error(TRACE_LOCATION, kInternalError, Common::Utf8ToUnicode(exception.what()));
        return ReportRunFailure(error, commandLine.Proxy());
    }
    return Interrupted();
}

ToolThreads::~ToolThreads() {
    // The run is over: a later signal waits until the process has ended.
    m_interrupts.Stop();
    if (m_logging) {
        log_flush();
        m_logging.reset();
    }
}

void ToolThreads::StartLogging(const _log_init_config& config) {
    m_logging = std::make_unique<Logging::Initialize>(config);
}

int ToolMain(int argc, char** argv) {
    // First, before any other thread is started.
    ToolThreads threads;
    SimpleLoad::HardenDllSearch();
    SimpleLoad::InstallHooks();

    std::vector<Common::WString> arguments;
    // Bytes that are no UTF-8 are kept: a certificate file's name is passed on as it was given.
    for (int i = 1; i < argc; ++i) arguments.push_back(NativeToWidePath(argv[i]));

    std::unique_ptr<ToolCommandLine> commandLine;
    try {
        commandLine = ParseToolCommandLine(arguments);
    } catch (const Common::Error& error) {
        const std::string text = Common::FormatErrorUtf8(error);
        std::fputs(text.c_str(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        if (error.GetCode() != Common::kCommandLineParseFailed) return kExitFailure;
        PrintBox("Fail to parse command line. Please check command line parameters");
        PrintUsage();
        return kExitUsage;
    } catch (const std::exception& exception) {
        std::fputs(exception.what(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        return kExitFailure;
    }
    if (commandLine->HasOption(Option::Help)) {
        PrintUsage();
        return kExitOk;
    }

    log_set_default_channel("panic");
    const std::string logFolder = CurrentDirectoryUtf8();
    _log_init_config config{};
    config.LogFolder = logFolder.c_str();
    config.ConfigFolder = nullptr;
    config.ConfigFile = nullptr;
    config.ControlPipe = true;
    config.Listener = true;
    config.MinPort = 0;
    config.MaxPort = 0;
    config.ConfigMode = 2;
    threads.StartLogging(config);
    SetUpChannels(commandLine->HasOption(Option::Verbose));
    ReportUnwritableLogs(logFolder);
    // An ending that cannot wait for the logging writer names what it leaves in the event log too.
    SetForcedEndLog(logFolder + "/" + kEventLog, kFileFlags);

    return RunGuarded(*commandLine, [&] { return RunChecks(*commandLine); });
}

} // namespace Tool
