/*
 * Turns the logging calls into records and carries each to its backends, and builds, swaps and
 * stops those backends. The record methods hand their arguments to Emit, which builds the record
 * and passes it to Dispatch; Dispatch loads the configuration if that is still due, makes a
 * missing predefined channel and sends the record along the channel table. CreateChannel
 * configures a backend before it publishes it, and gives up its work when the table changed under
 * it. Initialize stores the settings and arms the configuration load before it starts the worker;
 * Shutdown disarms the load first and then takes the channels, the worker and the panic logic
 * down.
 */
#include "logging/manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "logging/check.h"
#include "logging/config_file.h"
#include "logging/control_names.h"
#include "logging/file_backend.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/simple_backends.h"
#include "logging/standard_services.h"
#include "logging/system_info.h"

namespace Logging {
namespace {

// The word for a backend type in trace lines. CreateChannel also uses it to tell two failures
// apart: an empty word means the type itself is unknown, any other means a known type that has no
// backend here.
const char* KindWord(uint32_t type) {
    switch (type) {
    case LOG_TYPE_SHAREDFILE: return "shared file";
    default: return TypeToString(type);
    }
}

// The manager's own trace-logic table.
void TableAddRef(_log_trace_logic*) {}
// The answer is a constant 1, so a caller that counts down does not see the last reference go: the
// table is a member of the manager, which outlives its users.
int32_t TableRelease(_log_trace_logic*) { return 1; }
void TableTrace(_log_trace_logic*, const char* channel, int32_t level, uint16_t module, uint16_t code,
                const char16_t* text) {
    LoggingManager::Instance().TraceText(channel, level, module, code, text);
}
void TableTraceWithFields(_log_trace_logic*, const char* channel, int32_t level, uint16_t module,
                          uint16_t code, const char16_t* text, const _log_field* fields, int32_t count) {
    LoggingManager::Instance().TraceTextWithFields(channel, level, module, code, text, fields, count);
}
void TableTraceError(_log_trace_logic*, const char* channel, int32_t level, log_error_ref error) {
    LoggingManager::Instance().TraceErrorChain(channel, level, error);
}

} // namespace

// ---- Construction -------------------------------------------------------------------------------

LoggingManager& LoggingManager::Instance() {
    // Never destroyed: threads of other subsystems may log while the process exits.
    static LoggingManager* instance = [] {
        // Until this initialiser returns, work on `manager` and do not call Instance(): entering a
        // function-local static again while it is being initialised is undefined behaviour. The
        // atexit handler may call it, as it runs long after.
        auto* manager = new LoggingManager();
        SetSelfTraceTarget(manager);
        manager->SetServices(&StandardServices::Instance());
        std::atexit([] { LoggingManager::Instance().AtExit(); });
        return manager;
    }();
    return *instance;
}

LoggingManager::LoggingManager() {
    m_traceLogic.AddRef = &TableAddRef;
    m_traceLogic.Release = &TableRelease;
    m_traceLogic.Trace = &TableTrace;
    m_traceLogic.TraceWithFields = &TableTraceWithFields;
    m_traceLogic.TraceError = &TableTraceError;
}

// Needs no cookie, so it also cleans up for a program that did not call Shutdown. After a Shutdown
// it finds the panic pointer null and releases nothing twice.
void LoggingManager::AtExit() {
    m_shuttingDown.store(true, std::memory_order_release);
    RemoveAllChannels();
    ReleasePanicLogic();
}

// The edit only collects the backends, since an edit must not call one; they are stopped after the
// empty table is published. The references in `removed` keep them alive until then. The services
// pointer stays as it is.
void LoggingManager::ResetForTesting() {
    std::vector<std::shared_ptr<Backend>> removed;
    Change([&](Table& table) {
        for (auto& entry : table.channels) removed.push_back(entry.second.backend);
        table = Table();
        return true;
    });
    for (const std::shared_ptr<Backend>& backend : removed) StopBackend(*backend);
    m_configLoad.Reset();
    m_controlPipe = m_listener = true;
    m_configMode = 2;
    // Zero means "not initialised", so Initialize can run again.
    m_cookie = 0;
    m_pipeName.clear();
    m_shuttingDown.store(false);
    m_statistics.Clear();
    ReleasePanicLogic();
    // Change has already counted the new table; this counts the state reset after it, so no thread
    // keeps an answer from in between.
    NoteChange();
}

// ---- Backends ------------------------------------------------------------------------------------

bool LoggingManager::CreatePredefinedChannel(const std::string& name) {
    // Each pass looks at the table afresh. When another thread publishes the same name first,
    // CreateChannel answers kRaced and the next pass normally finds that thread's channel and
    // returns true.
    for (;;) {
        if (Snapshot()->Find(name) != nullptr) return true;
        if (!IsPredefined(name)) return false;
        uint32_t rc = LOGGING_RC_NOERROR;
        if (CreateChannel(name, *MakeConfig(name), nullptr, rc) == Made::kRaced) continue;
        // A predefined configuration is expected to work; the one accepted failure is a load cut
        // short by a shutdown, which yields LOGGING_RC_NOT_OPEN.
        LOGGING_CHECK(rc == LOGGING_RC_NOERROR || LoadEndedByShutdown(), "code == LOGGING_RC_NOERROR");
        return rc == LOGGING_RC_NOERROR;
    }
}

// True means that the table was read again, even if making the channel failed. `name` may be a
// view into the old table, so it is copied before Renew and must not be used after it.
bool LoggingManager::CreatePredefinedChannelShared(TableReader& table, std::string_view name) {
    if (!IsPredefined(name) || table->Find(name) != nullptr) return false;
    CreatePredefinedChannel(std::string(name));
    table.Renew();
    return true;
}

// Types without a case here are left to the services. Null means that nobody makes such a backend,
// which CreateChannel reports as an unsupported type.
std::unique_ptr<Backend> LoggingManager::MakeBackend(uint32_t type, const Table& settings) {
    switch (type) {
    case LOG_TYPE_NULL: return std::make_unique<NullBackend>();
    case LOG_TYPE_DEBUGGER: return std::make_unique<DebuggerBackend>();
    case LOG_TYPE_CONSOLE: return std::make_unique<ConsoleBackend>();
    case LOG_TYPE_FILE: return std::make_unique<FileBackend>(settings.logFolder);
    case LOG_TYPE_CUSTOM: return std::make_unique<CustomBackend>();
    case LOG_TYPE_SHAREDFILE: return std::make_unique<SharedFileBackend>(settings.logFolder);
    default:
        if (ManagerServices* services = Services())
            return services->MakeBackend(*this, type, settings.logFolder, settings.minPort, settings.maxPort);
        return nullptr;
    }
}

// The stopped check and SetConfig share one hold of the lock, so a backend cannot be stopped
// between them and then be opened again. The change is counted and traced after the lock is
// released; the trace line is itself a record that may reach this backend.
bool LoggingManager::ConfigureBackend(Backend& backend, const std::string& name, const ChannelConfig& config,
                                      const char* operation, uint32_t& rc) {
    uint32_t answer;
    {
        BackendLockHold hold(backend.Lock());
        if (backend.IsStopped()) return false;
        answer = backend.SetConfig(name.c_str(), config);
    }
    NoteChange();
    if (answer != LOGGING_RC_NOERROR && operation != nullptr) {
        SelfTraceFormat("%s: SetConfig for channel %s. status=%Xh", operation, name.c_str(), answer);
    }
    rc = answer;
    return true;
}

// Several paths may stop the same backend; the mark, tested and set under the lock, lets only the
// first of them call Stop.
void LoggingManager::StopBackend(Backend& backend) {
    BackendLockHold hold(backend.Lock());
    if (backend.IsStopped()) return;
    backend.MarkStopped();
    backend.Stop();
}

// `expected` works like the old value of a compare-and-swap: the new backend is published only if
// the name still has exactly that backend, with null standing for no channel. On kRaced the new
// backend has been stopped and the caller must look again; on kDone `rc` holds the result.
LoggingManager::Made LoggingManager::CreateChannel(const std::string& name, const ChannelConfig& config,
                                                   const Backend* expected, uint32_t& rc) {
    // A load that a shutdown ended makes no backend: it would open (and so create) its file, only
    // to be refused when published.
    if (LoadEndedByShutdown()) {
        rc = LOGGING_RC_NOT_OPEN;
        return Made::kDone;
    }
    std::shared_ptr<Backend> backend;
    try {
        backend = MakeBackend(config.GetType(), *Snapshot());
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an error code here, so it does not leave through the
        // logging call.
        rc = LOGGING_RC_INTERNAL;
        return Made::kDone;
    }
    const char* kind = KindWord(config.GetType());
    if (backend == nullptr) {
        if (*kind == '\0') {
            LOGGING_CHECK(false, "!\"Unsupported backend type\"");
        } else {
            SelfTraceFormat("CreateChannel: %s (%s) has no output here", name.c_str(), kind);
        }
        rc = LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
        return Made::kDone;
    }
    SelfTraceFormat("CreateChannel: %s (%s)", name.c_str(), kind);
    // Not yet published: nothing else reaches the new backend while it opens.
    ConfigureBackend(*backend, name, config, nullptr, rc);
    const auto current = [&] {
        const Channel* channel = Snapshot()->Find(name);
        return channel != nullptr ? channel->backend.get() : nullptr;
    };
    if (rc != LOGGING_RC_NOERROR) {
        // Another thread's backend took the name meanwhile (and may hold what this one wanted to
        // open): the caller asks again, with that one.
        if (current() != expected) {
            StopBackend(*backend);
            return Made::kRaced;
        }
        SelfTraceFormat("CreateChannel: SetConfig for channel %s. status=%Xh", name.c_str(), rc);
        return Made::kDone;
    }
    // Carries the old backend out of the edit, so that it is stopped after publication and outside
    // the publisher's lock. The move empties the entry of the edited copy only; records still
    // walking the old table keep their own reference.
    std::shared_ptr<Backend> replaced;
    bool published = false;
    Change([&](Table& table) {
        auto it = table.channels.find(name);
        if ((it != table.channels.end() ? it->second.backend.get() : nullptr) != expected) return false;
        // A replaced backend's links and redirection go with it.
        if (it != table.channels.end()) {
            replaced = std::move(it->second.backend);
            it->second = Channel{backend, {}, {}};
        } else {
            table.channels.emplace(name, Channel{backend, {}, {}});
        }
        published = true;
        return true;
    });
    // Two things leave `published` false: the name got another backend, or Change refused the edit
    // because a shutdown ended this load. Only the first is a race worth another try.
    if (!published) {
        StopBackend(*backend);
        if (LoadEndedByShutdown()) {
            rc = LOGGING_RC_NOT_OPEN;
            return Made::kDone;
        }
        return Made::kRaced;
    }
    if (replaced != nullptr) StopBackend(*replaced);
    // The panic logic has to follow the channel, or it would go on writing to the backend just
    // replaced.
    if (name == kPanicChannel) SetPanicBackend(backend);
    return Made::kDone;
}

// ---- Records ------------------------------------------------------------------------------------

template <class... Args>
void LoggingManager::Emit(PreallocatedRecords::Slot slot, int32_t level, Args&&... args) {
    PreallocatedRecords::Emit(
        slot, level, [this](LogRecord& record) { Dispatch(record); }, std::forward<Args>(args)...);
}

void LoggingManager::Log(const char* channel, int32_t level, const _log_location* location,
                         const char* format, va_list args, bool selfTrace) {
    // A redirected self-trace record is built on the stack and goes straight to the redirector,
    // past Dispatch, so it neither loads the configuration nor reaches a channel.
    if (selfTrace) {
        LogRecord record(channel, level, location, format, args);
        SelfTrace(record);
        return;
    }
    Emit(PreallocatedRecords::kFormatted, level, channel, level, location, format, args);
}

void LoggingManager::LogRaw(const char* channel, int32_t level, const void* data, uint64_t size) {
    Emit(PreallocatedRecords::kRaw, level, LogRecord::RawTag{}, channel, level, data, size);
}

void LoggingManager::LogScopeEnter(const _log_location* location, int32_t level, const char* channel,
                                   _log_scope* scope, const char* format, va_list args) {
    // The Id is set before the record is built from `scope`. fetch_add returns the old count, so
    // with the counter at 0 the first scope gets Id 1 and the next gets 2. A null scope uses up no
    // Id.
    if (scope != nullptr) scope->Id = static_cast<uint64_t>(m_scopeCounter.fetch_add(1) + 1);
    Emit(PreallocatedRecords::kEnter, level, LogRecord::ScopeEnterTag{}, channel, level, location, scope,
         format, args);
}

void LoggingManager::LogScopeLeave(const _log_location* location, int32_t level, const char* channel,
                                   _log_scope* scope, bool exception) {
    Emit(PreallocatedRecords::kLeave, level, LogRecord::ScopeLeaveTag{}, channel, level, location, scope,
         exception);
}

void LoggingManager::TraceText(const char* channel, int32_t level, uint16_t module, uint16_t code,
                               const char16_t* text) {
    Emit(PreallocatedRecords::kTrace, level, LogRecord::TraceTag{}, channel, level, module, code, text,
         static_cast<const _log_field*>(nullptr), 0);
}

void LoggingManager::TraceTextWithFields(const char* channel, int32_t level, uint16_t module, uint16_t code,
                                         const char16_t* text, const _log_field* fields, int32_t count) {
    Emit(PreallocatedRecords::kTrace, level, LogRecord::TraceTag{}, channel, level, module, code, text,
         fields, count);
}

void LoggingManager::TraceErrorChain(const char* channel, int32_t level, log_error_ref error) {
    Emit(PreallocatedRecords::kError, level, LogRecord::ErrorTag{}, channel, level, error);
}

void LoggingManager::TraceToSelf(int32_t level, const char* format, va_list args, bool redirected) {
    Log(kTraceChannel, level, nullptr, format, args, redirected);
}

// Without services, or once shutdown has begun, the record is dropped. It is marked before it is
// handed over, so the redirector receives it already marked.
void LoggingManager::SelfTrace(LogRecord& record) {
    if (IsShuttingDown()) return;
    if (ManagerServices* services = Services()) {
        record.MarkRedirected();
        services->Redirect(record);
    }
}

void LoggingManager::Dispatch(LogRecord& record) {
    const char* name = record.DisplayChannel();
    // A reserved name ends here, before it can trigger the configuration load or make a channel.
    if (IsReservedName(name)) return;
    // Records for the trace channel do not start the load, so the library's own messages, such as
    // those during Initialize, do not set it off ahead of the program's first record.
    if (name == nullptr || std::strcmp(name, kTraceChannel) != 0) LoadConfigOnce();

    TableReader table(m_channels);
    // A name the caller gave stands for itself; the default name is the table's.
    const bool named = name != nullptr && *name != '\0';
    // For an unnamed record the target is a view into the table's default name. Once the reader
    // has renewed its table that view is stale and is taken again below; a caller's name lies
    // outside the table and stays valid.
    std::string_view target = named ? std::string_view(name) : std::string_view(table->defaultName);
    if (CreatePredefinedChannelShared(table, target) && !named) target = table->defaultName;
    RecordDispatch::ToChannels(*table, target, record, m_statistics);
}

// ---- Start-up and shutdown ----------------------------------------------------------------------

int32_t LoggingManager::Initialize(const _log_init_config* config, _log_trace_logic* panic) {
    // A second call before Shutdown is refused with 0 and changes nothing; the reference to
    // `panic` then stays with the caller.
    if (config == nullptr || m_cookie != 0) return 0;
    m_controlPipe = config->ControlPipe;
    m_listener = config->Listener;
    m_configMode = config->ConfigMode;
    // A port range counts only when both ends are non-zero. Equal ends, such as 5000 and 5000,
    // pass the checks without a listener but fail the second one with it.
    if (config->MinPort != 0 && config->MaxPort != 0) {
        LOGGING_CHECK(config->MaxPort >= config->MinPort, "config->MaxPort >= config->MinPort");
        LOGGING_CHECK(config->MaxPort > config->MinPort || !config->Listener,
                      "config->MaxPort > config->MinPort || !config->Listener");
    }
    // The folder is replaced on each call, a null one by the empty string, while an incomplete
    // port range leaves the table's ports as they were.
    Change([&](Table& table) {
        table.logFolder = config->LogFolder != nullptr ? config->LogFolder : "";
        if (config->MinPort != 0 && config->MaxPort != 0) {
            table.minPort = static_cast<uint16_t>(config->MinPort);
            table.maxPort = static_cast<uint16_t>(config->MaxPort);
        }
        return true;
    });
    m_configLoad.SetFiles(config->ConfigFolder != nullptr ? config->ConfigFolder : "",
                          config->ConfigFile != nullptr ? config->ConfigFile : "");
    {
        // The caller hands its reference over.
        Platform::StdMutexLock lock(m_panicLock);
        if (m_panic != nullptr) m_panic->Release(m_panic);
        m_panic = panic;
    }

    // Start the worker.
    FillProcessCaches();
    // Zero is kept for "not initialised", so a zero from rand() is drawn again.
    int32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<int32_t>(std::rand());
    m_cookie = cookie;
    // Armed only now, because the load it permits needs the file names and the table's log folder
    // set above.
    m_configLoad.Arm(m_configMode);
    m_pipeName = ControlEndpointName(ProcessId());
    RunEnvironmentCommands("LOGGING_INIT_CMD");
    // In mode 0 these commands run right here; LoadConfigOnce runs them after it has read the
    // configuration files.
    if (m_configMode == 0) RunEnvironmentCommands("LOGGING_POST_INIT_CMD");
    bool worker = false;
    if (m_controlPipe || m_listener) {
        if (ManagerServices* services = Services())
            worker = services->StartWorker(*this, m_controlPipe, m_listener);
    }
    m_workerRunning.store(worker, std::memory_order_release);
    return m_cookie;
}

bool LoggingManager::Shutdown(int32_t cookie) {
    // The test for zero matters before Initialize, when m_cookie is 0 too and a caller's 0 would
    // match.
    if (cookie == 0 || cookie != m_cookie) return false;
    // A record after this one reads no configuration: it would open backends the shut-down
    // library no longer serves.
    m_configLoad.Disarm();
    m_shuttingDown.store(true, std::memory_order_release);
    ManagerServices* services = Services();
    // The worker is told to leave before the channels are removed and joined only afterwards, so
    // it can wind down in the meantime.
    if (services != nullptr && m_workerRunning.load()) services->SignalWorkerExit(*this);
    // A load that another thread runs now ends: from here on it makes and changes nothing (see
    // Change), so that no channel it would still make outlives this removal.
    RemoveAllChannels();
    if (services != nullptr && m_workerRunning.exchange(false)) services->JoinWorker(*this);
    if (services != nullptr) services->StopBackgroundWork();
    ReleasePanicLogic();
    // From here a second call with the same cookie is refused.
    m_cookie = 0;
    return true;
}

// Returned by value: the snapshot, and perhaps the table with it, goes at the end of the
// expression, so a reference into it could dangle. The ports below are copied for the same reason.
std::string LoggingManager::LogFolder() { return Snapshot()->logFolder; }

uint16_t LoggingManager::MinPort() { return Snapshot()->minPort; }

uint16_t LoggingManager::MaxPort() { return Snapshot()->maxPort; }

void LoggingManager::LoadConfigOnce() {
    m_configLoad.Once([this](int32_t mode, const std::string& folder, const std::string& file) {
        // The files come first, so that the commands act on the channels the files set up.
        ConfigFileLoader(*this, folder, file, mode);
        RunEnvironmentCommands("LOGGING_POST_INIT_CMD");
    });
}

void LoggingManager::RunEnvironmentCommands(const char* variable) {
    const char* commands = std::getenv(variable);
    if (commands == nullptr || *commands == '\0') return;
    if (ManagerServices* services = Services()) services->RunCommands(*this, commands);
}

// ---- The panic side -----------------------------------------------------------------------------

void LoggingManager::SetPanicBackend(std::shared_ptr<Backend> backend) {
    // The stub is made before the lock is taken and the old logic released after it is dropped, so
    // the lock covers just the pointer swap and no foreign code runs under it.
    _log_trace_logic* stub = PanicLogicStub::Create(std::move(backend));
    _log_trace_logic* old;
    {
        Platform::StdMutexLock lock(m_panicLock);
        old = m_panic;
        m_panic = stub;
    }
    if (old != nullptr) old->Release(old);
}

_log_trace_logic* LoggingManager::AcquirePanicLogic() {
    Platform::StdMutexLock lock(m_panicLock);
    // The reference is taken under the lock; otherwise another thread could swap the pointer and
    // release the last reference between the read and AddRef.
    if (m_panic != nullptr && m_panic->AddRef != nullptr) m_panic->AddRef(m_panic);
    return m_panic;
}

// The pointer is cleared under the lock before the release, so AcquirePanicLogic then answers null
// and a repeated call does nothing.
void LoggingManager::ReleasePanicLogic() {
    _log_trace_logic* old;
    {
        Platform::StdMutexLock lock(m_panicLock);
        old = m_panic;
        m_panic = nullptr;
    }
    if (old != nullptr) old->Release(old);
}

} // namespace Logging
