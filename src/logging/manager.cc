#include "logging/manager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>

#include "logging/check.h"
#include "logging/config_file.h"
#include "logging/file_backend.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/simple_backends.h"
#include "logging/system_info.h"
#include "logging/worker.h"
#include "platform/sync.h"

namespace Logging {
namespace {

constexpr uint16_t kDefaultMinPort = 24100;
constexpr uint16_t kDefaultMaxPort = 24300;
// A thread closing the table's gate looks again this often even when nobody told it a reader left.
constexpr uint32_t kGateWaitMs = 100;

// Records of level 5 and above are built in preallocated storage, one per record kind.
enum RecordSlot { kSlotFormatted, kSlotRaw, kSlotTrace, kSlotError, kSlotEnter, kSlotLeave, kSlotCount };

struct PreallocatedRecord {
    alignas(LogRecord) unsigned char storage[sizeof(LogRecord)];
    std::atomic<bool> busy{false};
};
PreallocatedRecord g_records[kSlotCount];

bool IsReserved(const char* name) { return name == LOG_RESERVED_CHANNEL; }

bool HasBlankTabOrHash(const std::string& name) { return name.find_first_of(" \t#") != std::string::npos; }

const char* KindWord(uint32_t type) {
    switch (type) {
    case LOG_TYPE_SHAREDFILE: return "shared file";
    default: return TypeToString(type);
    }
}

// The manager's own trace-logic table.
void TableAddRef(_log_trace_logic*) {}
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

namespace {

// The calling thread's holds of the table: through the gate (a count in a slot instead of the
// table lock) and exclusive ones.
thread_local int t_gateHolds = 0;
thread_local int t_exclusiveHolds = 0;

} // namespace

// A shared hold of the table that can be given up and taken again. It goes through the gate
// while no thread wants the table exclusively, else it takes the table lock shared.
class LoggingManager::ReadHold {
public:
    explicit ReadHold(LoggingManager& manager) : m_manager(manager) { Acquire(); }
    ~ReadHold() {
        if (m_held) Release();
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;
    void Release() {
        if (m_gate)
            m_manager.LeaveGate();
        else
            m_manager.m_tableLock.UnlockShared();
        m_held = false;
    }
    void Acquire() {
        m_gate = m_manager.EnterGate();
        if (!m_gate) m_manager.m_tableLock.LockShared();
        m_held = true;
    }

private:
    LoggingManager& m_manager;
    bool m_gate = false;
    bool m_held = false;
};

// An exclusive hold of the table: the gate is closed and every thread that went through it has
// left (but the caller's own holds), then the table lock is taken exclusively. Closing first, a
// thread that waits for the others to leave holds nothing they might wait for.
class LoggingManager::WriteHold {
public:
    explicit WriteHold(LoggingManager& manager) : m_manager(manager) {
        if (t_exclusiveHolds++ == 0) m_manager.CloseGate();
        m_manager.m_tableLock.LockExclusive();
    }
    ~WriteHold() {
        m_manager.m_tableLock.UnlockExclusive();
        if (--t_exclusiveHolds == 0) m_manager.m_gateClosers.fetch_sub(1);
    }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    LoggingManager& m_manager;
};

LoggingManager::GateSlot& LoggingManager::Slot() {
    return m_gateSlots[Common::GetCurrentThreadId() % kGateSlots];
}

bool LoggingManager::EnterGate() {
    GateSlot& slot = Slot();
    if (t_gateHolds > 0) {
        // Inside already: a thread closing the gate waits for this one to leave anyway.
        slot.readers.fetch_add(1);
        ++t_gateHolds;
        return true;
    }
    if (t_exclusiveHolds > 0) return false;
    // Counted before the look at the closers; a closer counts itself before it looks at the
    // slots: one of the two sees the other.
    slot.readers.fetch_add(1);
    if (m_gateClosers.load() == 0) {
        ++t_gateHolds;
        return true;
    }
    LeaveSlot(slot);
    return false;
}

void LoggingManager::LeaveGate() {
    --t_gateHolds;
    LeaveSlot(Slot());
}

void LoggingManager::LeaveSlot(GateSlot& slot) {
    slot.readers.fetch_sub(1);
    if (m_gateClosers.load() != 0) {
        m_gateLeft.fetch_add(1);
        Platform::FutexWake(m_gateLeft, INT_MAX);
    }
}

void LoggingManager::CloseGate() {
    m_gateClosers.fetch_add(1);
    for (;;) {
        const uint32_t seen = m_gateLeft.load();
        int64_t inside = 0;
        for (const GateSlot& slot : m_gateSlots) inside += slot.readers.load();
        if (inside <= t_gateHolds) return;
        Platform::FutexWaitFor(m_gateLeft, seen, kGateWaitMs);
    }
}

namespace {

// Holds an output's own lock (when it has one) and marks it as being written by this thread.
class BackendWrite {
public:
    explicit BackendWrite(Backend& backend)
        : m_lock(backend.HasOwnLock() ? &backend.Lock() : nullptr), m_scope(&backend) {}

private:
    Common::MutexLock m_lock;
    WritingScope m_scope;
};

} // namespace

// ---- Names --------------------------------------------------------------------------------------

bool PredefinedChannels::IsPredefined(std::string_view name) {
    return name == "null" || name == "debugger" || name == kPanicChannel;
}

std::unique_ptr<ChannelConfig> PredefinedChannels::MakeConfig(std::string_view name) {
    if (name == "null") return std::make_unique<NullConfig>();
    if (name == "debugger" || name == kPanicChannel) return std::make_unique<DebuggerConfig>();
    return nullptr;
}

std::string PredefinedChannels::ResolveName(const char* name) const {
    if (name == nullptr || *name == '\0') return m_defaultName;
    return name;
}

// The channels a record reached, so that links and redirections that meet again end.
struct LoggingManager::Visited {
    std::string_view inlineNames[8];
    size_t count = 0;
    std::vector<std::string_view> more;

    bool Contains(std::string_view name) const {
        for (size_t i = 0; i < count && i < 8; ++i) {
            if (inlineNames[i] == name) return true;
        }
        for (std::string_view n : more) {
            if (n == name) return true;
        }
        return false;
    }
    void Add(std::string_view name) {
        if (count < 8)
            inlineNames[count] = name;
        else
            more.push_back(name);
        ++count;
    }
};

// ---- Construction -------------------------------------------------------------------------------

LoggingManager& LoggingManager::Instance() {
    // Never destroyed: threads of other subsystems may log while the process exits.
    static LoggingManager* instance = [] {
        auto* manager = new LoggingManager();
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

void LoggingManager::AtExit() {
    m_shuttingDown.store(true, std::memory_order_release);
    RemoveAllChannels();
    ReleasePanicLogic();
}

void LoggingManager::ResetForTesting() {
    {
        WriteHold lock(*this);
        for (auto& entry : m_channels) entry.second->Stop();
        m_channels.clear();
        m_defaultName = "debugger";
        m_pendingConfigMode.store(0);
        m_configFolder.clear();
        m_configFile.clear();
        m_controlPipe = m_listener = true;
        m_configMode = 2;
        m_logFolder.clear();
        m_minPort = kDefaultMinPort;
        m_maxPort = kDefaultMaxPort;
        m_cookie = 0;
        m_pipeName.clear();
        m_shuttingDown.store(false);
    }
    {
        Common::MutexLock lock(m_statisticsLock);
        m_statistics.clear();
    }
    ReleasePanicLogic();
}

// ---- Helpers ------------------------------------------------------------------------------------

bool LoggingManager::IsPattern(const char* name) {
    return name != nullptr && !IsReserved(name) && std::strncmp(name, "re:", 3) == 0;
}

Backend* LoggingManager::FindBackend(std::string_view name) {
    auto it = m_channels.find(name);
    return it != m_channels.end() ? it->second.get() : nullptr;
}

std::vector<std::string> LoggingManager::ResolveChannels(const std::string& name) {
    std::vector<std::string> names;
    if (!IsPattern(name.c_str())) {
        if (FindBackend(name) != nullptr) names.push_back(name);
        return names;
    }
    try {
        const std::regex pattern(name.substr(3), std::regex::ECMAScript);
        for (const auto& entry : m_channels) {
            if (std::regex_match(entry.first, pattern)) names.push_back(entry.first);
        }
    } catch (const std::regex_error& e) {
        SelfTraceFormat("regex_error caught: %s", e.what() != nullptr ? e.what() : "?");
        names.clear();
    }
    return names;
}

bool LoggingManager::CreatePredefinedChannel(const std::string& name) {
    if (FindBackend(name) != nullptr) return true;
    if (!IsPredefined(name)) return false;
    std::unique_ptr<ChannelConfig> config = MakeConfig(name);
    const uint32_t rc = CreateChannel(name, *config);
    LOGGING_CHECK(rc == LOGGING_RC_NOERROR, "code == LOGGING_RC_NOERROR");
    return FindBackend(name) != nullptr;
}

void LoggingManager::CreatePredefinedChannelShared(const std::string& name, ReadHold& hold) {
    if (!IsPredefined(name) || FindBackend(name) != nullptr) return;
    hold.Release();
    {
        WriteHold lock(*this);
        CreatePredefinedChannel(name);
    }
    hold.Acquire();
}

std::unique_ptr<Backend> LoggingManager::MakeBackend(uint32_t type) {
    switch (type) {
    case LOG_TYPE_NULL: return std::make_unique<NullBackend>();
    case LOG_TYPE_DEBUGGER: return std::make_unique<DebuggerBackend>();
    case LOG_TYPE_CONSOLE: return std::make_unique<ConsoleBackend>();
    case LOG_TYPE_FILE: return std::make_unique<FileBackend>(m_logFolder);
    case LOG_TYPE_CUSTOM: return std::make_unique<CustomBackend>();
    case LOG_TYPE_SHAREDFILE: return std::make_unique<SharedFileBackend>(m_logFolder);
    default:
        if (ManagerServices* services = Services())
            return services->MakeBackend(type, m_logFolder, m_minPort, m_maxPort);
        return nullptr;
    }
}

const ChannelConfig* LoggingManager::FindChannelConfig(const std::string& name) {
    if (Backend* backend = FindBackend(name)) return &backend->GetConfig();
    return nullptr;
}

bool LoggingManager::CheckLinkLoop(const std::string& start) {
    std::vector<std::string> visited;
    std::function<bool(const std::string&)> walk = [&](const std::string& name) {
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) return false;
        Backend* backend = FindBackend(name);
        if (backend == nullptr) return false;
        visited.push_back(name);
        if (!backend->Redirect().empty() && !walk(backend->Redirect())) return false;
        for (const std::string& link : backend->Links()) {
            if (!walk(link)) return false;
        }
        return true;
    };
    return walk(start);
}

void LoggingManager::RepairDefault() {
    if (FindBackend(m_defaultName) == nullptr && !IsPredefined(m_defaultName)) m_defaultName = "debugger";
}

void LoggingManager::NoteChannelName(const std::string& name) {
    Common::MutexLock lock(m_statisticsLock);
    if (m_statistics.size() < kMaxStatisticsNames && m_statistics.find(name) == m_statistics.end())
        m_statistics.emplace(name, 0);
}

std::atomic<int32_t>* LoggingManager::CountChannelEvent(std::string_view name) {
    Common::MutexLock lock(m_statisticsLock);
    auto it = m_statistics.find(name);
    if (it == m_statistics.end()) {
        if (m_statistics.size() >= kMaxStatisticsNames) return nullptr;
        it = m_statistics.emplace(std::string(name), 0).first;
    }
    it->second.fetch_add(1, std::memory_order_relaxed);
    return &it->second;
}

// ---- Records ------------------------------------------------------------------------------------

template <class... Args>
void LoggingManager::Emit(int slot, int32_t level, Args&&... args) {
    PreallocatedRecord& pre = g_records[slot];
    if (level >= CRITICAL_ERROR && !pre.busy.exchange(true, std::memory_order_acquire)) {
        LogRecord* record = new (pre.storage) LogRecord(std::forward<Args>(args)...);
        struct Release {
            LogRecord* record;
            std::atomic<bool>& busy;
            ~Release() {
                record->~LogRecord();
                busy.store(false, std::memory_order_release);
            }
        } release{record, pre.busy};
        Dispatch(*record);
        return;
    }
    LogRecord record(std::forward<Args>(args)...);
    Dispatch(record);
}

void LoggingManager::Log(const char* channel, int32_t level, const _log_location* location,
                         const char* format, va_list args, bool selfTrace) {
    if (selfTrace) {
        LogRecord record(channel, level, location, format, args);
        SelfTrace(record);
        return;
    }
    Emit(kSlotFormatted, level, channel, level, location, format, args);
}

void LoggingManager::LogRaw(const char* channel, int32_t level, const void* data, uint64_t size) {
    Emit(kSlotRaw, level, LogRecord::RawTag{}, channel, level, data, size);
}

void LoggingManager::LogScopeEnter(const _log_location* location, int32_t level, const char* channel,
                                   _log_scope* scope, const char* format, va_list args) {
    if (scope != nullptr) scope->Id = static_cast<uint64_t>(m_scopeCounter.fetch_add(1) + 1);
    Emit(kSlotEnter, level, LogRecord::ScopeEnterTag{}, channel, level, location, scope, format, args);
}

void LoggingManager::LogScopeLeave(const _log_location* location, int32_t level, const char* channel,
                                   _log_scope* scope, bool exception) {
    Emit(kSlotLeave, level, LogRecord::ScopeLeaveTag{}, channel, level, location, scope, exception);
}

void LoggingManager::TraceText(const char* channel, int32_t level, uint16_t module, uint16_t code,
                               const char16_t* text) {
    Emit(kSlotTrace, level, LogRecord::TraceTag{}, channel, level, module, code, text,
         static_cast<const _log_field*>(nullptr), 0);
}

void LoggingManager::TraceTextWithFields(const char* channel, int32_t level, uint16_t module, uint16_t code,
                                         const char16_t* text, const _log_field* fields, int32_t count) {
    Emit(kSlotTrace, level, LogRecord::TraceTag{}, channel, level, module, code, text, fields, count);
}

void LoggingManager::TraceErrorChain(const char* channel, int32_t level, log_error_ref error) {
    Emit(kSlotError, level, LogRecord::ErrorTag{}, channel, level, error);
}

void LoggingManager::SelfTrace(LogRecord& record) {
    if (IsShuttingDown()) return;
    if (ManagerServices* services = Services()) {
        record.MarkRedirected();
        services->Redirect(record);
    }
}

void LoggingManager::Dispatch(LogRecord& record) {
    const char* name = record.DisplayChannel();
    if (IsReserved(name)) return;
    if (name == nullptr || std::strcmp(name, kTraceChannel) != 0) LoadConfigOnce();

    ReadHold hold(*this);
    // A name the caller gave stands for itself for the whole call; the default channel's name is
    // copied, since an output may name another default while the record is written.
    std::string defaultName;
    const auto resolve = [&]() -> std::string_view {
        if (name != nullptr && *name != '\0') return name;
        defaultName = ResolveName(name);
        return defaultName;
    };
    std::string_view target = resolve();
    if (IsPredefined(target) && FindBackend(target) == nullptr) {
        hold.Release();
        {
            WriteHold exclusive(*this);
            CreatePredefinedChannel(std::string(target));
        }
        hold.Acquire();
        target = resolve();
    }
    Visited visited;
    if (!target.starts_with("re:")) {
        WriteToChannel(target, record, visited);
        return;
    }
    for (const std::string& match : ResolveChannels(std::string(target))) {
        auto it = m_channels.find(match);
        if (it != m_channels.end()) WriteToChannel(it->first, record, visited);
    }
}

void LoggingManager::WriteToChannel(std::string_view name, LogRecord& record, Visited& visited) {
    if (visited.Contains(name)) return;
    visited.Add(name);
    Backend* backend = FindBackend(name);
    if (std::atomic<int32_t>* counter = backend != nullptr ? backend->EventCounter() : nullptr) {
        counter->fetch_add(1, std::memory_order_relaxed);
    } else if (std::atomic<int32_t>* entry = CountChannelEvent(name);
               entry != nullptr && backend != nullptr) {
        backend->SetEventCounter(entry);
    }
    if (backend != nullptr) WriteToBackend(*backend, record, visited);
}

void LoggingManager::WriteToBackend(Backend& backend, LogRecord& record, Visited& visited) {
    if (!backend.Redirect().empty()) {
        WriteToChannel(backend.Redirect(), record, visited);
        return;
    }
    if (!backend.IsFiltered(record)) {
        backend.CountUsage();
        BackendWrite guard(backend);
        backend.Write(record);
    }
    for (const std::string& link : backend.Links()) {
        if (!LOGGING_CHECK(FindBackend(link) != nullptr,
                           "it != Channels.end() || !\"logging: Invalid link\"")) {
            continue;
        }
        WriteToChannel(link, record, visited);
    }
}

// ---- Queries ------------------------------------------------------------------------------------

bool LoggingManager::ChannelExists(const char* name, bool local) {
    if (IsReserved(name) || (!local && (name == nullptr || *name == '\0' || IsPattern(name)))) {
        SelfTraceFormat("ChannelExists: invalid param");
        return false;
    }
    ReadHold lock(*this);
    const std::string resolved = ResolveName(name);
    NoteChannelName(resolved);
    if (IsPattern(resolved.c_str())) return !ResolveChannels(resolved).empty();
    return FindChannelConfig(resolved) != nullptr;
}

bool LoggingManager::CheckLevel(const char* name, int32_t level) {
    if (IsReserved(name) || IsPattern(name)) {
        SelfTraceFormat("CheckLevel: invalid param");
        return false;
    }
    ReadHold hold(*this);
    const std::string resolved = ResolveName(name);
    CreatePredefinedChannelShared(resolved, hold);
    NoteChannelName(resolved);
    const ChannelConfig* config = FindChannelConfig(resolved);
    if (config == nullptr || !config->enabled) return false;
    return level == 0 ||
           level >=
               std::atomic_ref<int32_t>(const_cast<int32_t&>(config->level)).load(std::memory_order_relaxed);
}

// Looks a channel up as the configuration queries do (a predefined channel is made on first
// use, the name is counted) and hands its configuration to `take` under the table lock.
template <typename Take>
uint32_t LoggingManager::WithChannelConfig(const char* name, Take take) {
    if (IsReserved(name) || IsPattern(name)) return LOGGING_RC_INVALID_PARAM;
    WriteHold lock(*this);
    const std::string resolved = ResolveName(name);
    CreatePredefinedChannel(resolved);
    NoteChannelName(resolved);
    const ChannelConfig* config = FindChannelConfig(resolved);
    if (config == nullptr) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    return take(*config);
}

uint32_t LoggingManager::GetChannelConfig(const char* name, void** flat) {
    return WithChannelConfig(name, [flat](const ChannelConfig& config) {
        // The record carries copies of its texts, so it stays valid when the channel is re-tuned.
        *flat = config.ToSelfContainedCStruct();
        return *flat != nullptr ? LOGGING_RC_NOERROR : LOGGING_RC_INTERNAL;
    });
}

uint32_t LoggingManager::CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) {
    return WithChannelConfig(name, [&out](const ChannelConfig& config) {
        out = config.Copy();
        return static_cast<uint32_t>(LOGGING_RC_NOERROR);
    });
}

std::string LoggingManager::GetDefaultChannel() {
    ReadHold lock(*this);
    return m_defaultName;
}

std::vector<std::string> LoggingManager::GetChannelNames() {
    ReadHold lock(*this);
    std::vector<std::string> names;
    for (const auto& entry : m_channels) names.push_back(entry.first);
    return names;
}

std::map<std::string, int32_t> LoggingManager::GetStatistics() {
    std::map<std::string, int32_t> result;
    {
        // Copied first: the statistics lock is never held while the table lock is waited for.
        Common::MutexLock lock(m_statisticsLock);
        for (const auto& entry : m_statistics)
            result.emplace(entry.first, entry.second.load(std::memory_order_relaxed));
    }
    ReadHold lock(*this);
    for (const auto& entry : m_channels) {
        if (entry.second->UsageCount() != 0) result.emplace(entry.first, 0);
    }
    return result;
}

bool LoggingManager::RefuseName(const char* name, bool patternAllowed, const char* operation) {
    if (!IsReserved(name) && (patternAllowed || !IsPattern(name))) return false;
    SelfTraceFormat("%s: invalid param", operation);
    return true;
}

template <class Result, class Query>
Result LoggingManager::QueryBackend(const char* name, const char* operation, Result fallback, Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    ReadHold lock(*this);
    Backend* backend = FindBackend(ResolveName(name));
    return backend != nullptr ? query(*backend) : fallback;
}

template <class Result, class Query>
Result LoggingManager::QueryCreatingBackend(const char* name, const char* operation, Result fallback,
                                            Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    ReadHold hold(*this);
    const std::string resolved = ResolveName(name);
    CreatePredefinedChannelShared(resolved, hold);
    NoteChannelName(resolved);
    Backend* backend = FindBackend(resolved);
    return backend != nullptr ? query(*backend) : fallback;
}

bool LoggingManager::GetUsageCount(const char* name, uint64_t& count) {
    return QueryBackend(name, "GetUsageCount", false, [&](Backend& backend) {
        count = backend.UsageCount();
        return true;
    });
}

std::vector<std::string> LoggingManager::GetLinks(const char* name) {
    return QueryBackend(name, "GetLinks", std::vector<std::string>(),
                        [](Backend& backend) { return backend.Links(); });
}

std::string LoggingManager::GetRedirect(const char* name) {
    return QueryBackend(name, "GetRedirect", std::string(),
                        [](Backend& backend) { return backend.Redirect(); });
}

std::vector<std::string> LoggingManager::GetPropertyName(const char* name, bool all) {
    return QueryBackend(name, "GetPropertyName", std::vector<std::string>(),
                        [all](Backend& backend) { return backend.ListProperties(all); });
}

uint32_t LoggingManager::GetProperty(const char* name, const char* property, std::string& value) {
    if (RefuseName(name, false, "GetProperty")) return LOGGING_RC_INVALID_PARAM;
    return QueryCreatingBackend(name, "GetProperty", static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                                [&](Backend& backend) { return backend.GetProperty(property, value); });
}

uint32_t LoggingManager::GetDWordProperty(const char* name, const char* property, uint32_t& value) {
    if (RefuseName(name, false, "GetDWordProperty")) return LOGGING_RC_INVALID_PARAM;
    return QueryCreatingBackend(name, "GetDWordProperty",
                                static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                                [&](Backend& backend) { return backend.GetDWordProperty(property, value); });
}

// ---- Configuration ------------------------------------------------------------------------------

template <class Action>
uint32_t LoggingManager::ForEachChannel(const char* name, const char* operation, const char* missing,
                                        Action&& action) {
    if (RefuseName(name, true, operation)) return LOGGING_RC_INVALID_PARAM;
    ReadHold hold(*this);
    const std::string resolved = ResolveName(name);
    NoteChannelName(resolved);
    CreatePredefinedChannelShared(resolved, hold);
    const std::vector<std::string> targets = ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("%s %s", missing, resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& channel : targets) {
        Backend* backend = FindBackend(channel);
        if (backend == nullptr) continue;
        if (const uint32_t rc = action(channel, *backend); rc != LOGGING_RC_NOERROR) return rc;
    }
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::SetProperty(const char* name, const char* property, const char* value) {
    const char* shown = value != nullptr ? value : "<clear>";
    const char* prop = property != nullptr ? property : "";
    return ForEachChannel(name, "SetProperty", "SetProp: channel does not exist",
                          [&](const std::string& channel, Backend& backend) {
                              const uint32_t rc = backend.SetPropertyValue(property, value);
                              if (rc != LOGGING_RC_NOERROR) {
                                  SelfTraceFormat("SetProp: channel=%s %s=%s. Failed rc=%i", channel.c_str(),
                                                  prop, shown, rc);
                              } else {
                                  SelfTraceFormat("SetProp: channel=%s %s=%s", channel.c_str(), prop, shown);
                              }
                              return rc;
                          });
}

uint32_t LoggingManager::SetLevel(const char* name, int32_t level) {
    return ForEachChannel(name, "SetLevel", "SetLevel: channel does not exist",
                          [&](const std::string& channel, Backend& backend) {
                              backend.SetLevel(level);
                              SelfTraceFormat("SetLevel: %s level=%i", channel.c_str(), level);
                              return static_cast<uint32_t>(LOGGING_RC_NOERROR);
                          });
}

uint32_t LoggingManager::SetDefaultChannel(const char* name) {
    if (name == nullptr || *name == '\0' || IsReserved(name) || IsPattern(name)) {
        SelfTraceFormat("SetDefaultChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    WriteHold lock(*this);
    const std::string resolved = name;
    NoteChannelName(resolved);
    if (!CreatePredefinedChannel(resolved)) {
        SelfTraceFormat("SetDefaultChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    SelfTraceFormat("SetDefaultChannel: %s", resolved.c_str());
    m_defaultName = resolved;
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
    if (IsReserved(name) || IsPattern(name)) {
        SelfTraceFormat("TuneChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    WriteHold lock(*this);
    const std::string resolved = ResolveName(name);
    if (HasBlankTabOrHash(resolved)) {
        SelfTraceFormat("TuneChannel: invalid channel name - %s", resolved.c_str());
        return LOGGING_RC_INVALID_PARAM;
    }
    const uint32_t type = config.GetType();
    if (resolved == kPanicChannel && type != LOG_TYPE_DEBUGGER && type != LOG_TYPE_CONSOLE &&
        type != LOG_TYPE_FILE) {
        SelfTraceFormat("TuneChannel: not allowed type(%i) for panic channel", static_cast<int>(type));
        return LOGGING_RC_INVALID_PARAM;
    }
    NoteChannelName(resolved);
    auto it = m_channels.find(resolved);
    if (it == m_channels.end()) return CreateChannel(resolved, config);
    std::shared_ptr<Backend> backend = it->second;
    if (backend->GetConfig().GetType() == type) {
        const uint32_t rc = ConfigureBackend(backend, resolved, config, "TuneChannel");
        if (rc == LOGGING_RC_NOERROR && resolved == kPanicChannel) SetPanicBackend(backend);
        return rc;
    }
    backend->Stop();
    m_channels.erase(it);
    return CreateChannel(resolved, config);
}

uint32_t LoggingManager::ConfigureBackend(const std::shared_ptr<Backend>& backend, const std::string& name,
                                          const ChannelConfig& config, const char* operation) {
    uint32_t rc;
    {
        // Its own lock keeps out the panic side, which writes to the output without the table lock.
        BackendWrite guard(*backend);
        rc = backend->SetConfig(name.c_str(), config);
    }
    if (rc != LOGGING_RC_NOERROR) {
        SelfTraceFormat("%s: SetConfig for channel %s. status=%Xh", operation, name.c_str(), rc);
    }
    return rc;
}

uint32_t LoggingManager::CreateChannel(const std::string& name, const ChannelConfig& config) {
    if (!LOGGING_CHECK(FindBackend(name) == nullptr, "!exists")) return LOGGING_RC_CHANNEL_IS_ALREADY_EXISTS;
    std::shared_ptr<Backend> backend;
    try {
        backend = MakeBackend(config.GetType());
    } catch (const std::bad_alloc&) {
        return LOGGING_RC_INTERNAL;
    }
    const char* kind = KindWord(config.GetType());
    if (backend == nullptr) {
        if (*kind == '\0') {
            LOGGING_CHECK(false, "!\"Unsupported backend type\"");
        } else {
            SelfTraceFormat("CreateChannel: %s (%s) has no output here", name.c_str(), kind);
        }
        return LOGGING_RC_UNSUPPORTED_BACKEND_TYPE;
    }
    SelfTraceFormat("CreateChannel: %s (%s)", name.c_str(), kind);
    if (const uint32_t rc = ConfigureBackend(backend, name, config, "CreateChannel");
        rc != LOGGING_RC_NOERROR) {
        return rc;
    }
    m_channels.emplace(name, backend);
    if (name == kPanicChannel) SetPanicBackend(backend);
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::RemoveChannel(const char* name) {
    if (IsReserved(name)) {
        SelfTraceFormat("RemoveChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    WriteHold lock(*this);
    const std::string resolved = ResolveName(name);
    NoteChannelName(resolved);
    const std::vector<std::string> targets = ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("RemoveChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& channel : targets) {
        auto it = m_channels.find(channel);
        if (it == m_channels.end()) {
            SelfTraceFormat("RemoveChannel: channel does not exist %s", channel.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        it->second->Stop();
        m_channels.erase(it);
        RepairDefault();
        for (auto& entry : m_channels) {
            entry.second->RemoveLink(channel);
            if (entry.second->Redirect() == channel) entry.second->SetRedirect(std::string());
        }
        SelfTraceFormat("RemoveChannel: %s", channel.c_str());
    }
    return LOGGING_RC_NOERROR;
}

void LoggingManager::RemoveAllChannels() {
    ChannelMap removed;
    {
        WriteHold lock(*this);
        for (auto& entry : m_channels) entry.second->Stop();
        removed.swap(m_channels);
        RepairDefault();
    }
}

uint32_t LoggingManager::LinkChannel(const char* from, const char* to) {
    if (IsReserved(from) || IsReserved(to) || IsPattern(to)) {
        SelfTraceFormat("LinkChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    WriteHold lock(*this);
    const std::string toName = ResolveName(to);
    NoteChannelName(toName);
    const std::string fromName = ResolveName(from);
    if (!IsPattern(fromName.c_str())) CreatePredefinedChannel(fromName);
    const std::vector<std::string> sources = ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("LinkChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) {
        NoteChannelName(source);
        if (!CreatePredefinedChannel(source)) {
            SelfTraceFormat("LinkChannel: no such channel (from) %s", source.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        if (!CreatePredefinedChannel(toName)) {
            SelfTraceFormat("LinkChannel: no such channel (to) %s", toName.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        Backend* target = FindBackend(toName);
        if (const uint32_t rc = target->AddLink(source); rc != LOGGING_RC_NOERROR) {
            SelfTraceFormat("LinkChannel: add link %s->%s error %Xh", source.c_str(), toName.c_str(), rc);
            return rc;
        }
        if (!CheckLinkLoop(toName)) {
            SelfTraceFormat("LinkChannel: invalid link %s->%s", source.c_str(), toName.c_str());
            target->RemoveLink(source);
            return LOGGING_RC_ENDLESS_LOOP;
        }
        SelfTraceFormat("LinkChannel: %s linked to %s", source.c_str(), toName.c_str());
    }
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::UnlinkChannel(const char* from, const char* to) {
    if (IsReserved(from) || IsReserved(to) || IsPattern(to)) return LOGGING_RC_INVALID_PARAM;
    WriteHold lock(*this);
    const std::string toName = ResolveName(to);
    NoteChannelName(toName);
    Backend* target = FindBackend(toName);
    if (target == nullptr) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    const std::vector<std::string> sources = ResolveChannels(ResolveName(from));
    if (sources.empty()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    for (const std::string& source : sources) {
        NoteChannelName(source);
        if (const uint32_t rc = target->RemoveLink(source); rc != LOGGING_RC_NOERROR) {
            SelfTraceFormat("UnlinkChannel: unlink %s from %s. Failed rc=%i", source.c_str(), toName.c_str(),
                            rc);
            return rc;
        }
        SelfTraceFormat("UnlinkChannel: unlink %s from %s", source.c_str(), toName.c_str());
    }
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::RedirectChannel(const char* from, const char* to) {
    if (IsReserved(from) || IsPattern(to)) {
        SelfTraceFormat("RedirectChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    WriteHold lock(*this);
    const bool removal = IsReserved(to);
    const std::string toName = removal ? std::string() : ResolveName(to);
    if (!removal) NoteChannelName(toName);
    const std::string fromName = ResolveName(from);
    const std::vector<std::string> sources = ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("RedirectChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) {
        NoteChannelName(source);
        Backend* backend = FindBackend(source);
        if (backend == nullptr) {
            SelfTraceFormat("RedirectChannel: no such channel (from) %s", source.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        if (removal) {
            SelfTraceFormat("RedirectChannel: Remove redirection of channel %s", source.c_str());
            backend->SetRedirect(std::string());
            continue;
        }
        if (!CreatePredefinedChannel(toName)) {
            SelfTraceFormat("RedirectChannel: no such channel (to) %s", toName.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        backend->SetRedirect(toName);
        if (!CheckLinkLoop(source)) {
            SelfTraceFormat("RedirectChannel: invalid redirection %s->%s", source.c_str(), toName.c_str());
            backend->SetRedirect(std::string());
            return LOGGING_RC_ENDLESS_LOOP;
        }
        SelfTraceFormat("RedirectChannel: %s->%s", source.c_str(), toName.c_str());
    }
    return LOGGING_RC_NOERROR;
}

void LoggingManager::FlushAll() {
    ReadHold lock(*this);
    for (auto& entry : m_channels) {
        BackendWrite guard(*entry.second);
        entry.second->Flush();
    }
}

// ---- Start-up and shutdown ----------------------------------------------------------------------

int32_t LoggingManager::Initialize(const _log_init_config* config, _log_trace_logic* panic) {
    if (config == nullptr || m_cookie != 0) return 0;
    m_controlPipe = config->ControlPipe;
    m_listener = config->Listener;
    m_configMode = config->ConfigMode;
    if (config->MinPort != 0 && config->MaxPort != 0) {
        LOGGING_CHECK(config->MaxPort >= config->MinPort, "config->MaxPort >= config->MinPort");
        LOGGING_CHECK(config->MaxPort > config->MinPort || !config->Listener,
                      "config->MaxPort > config->MinPort || !config->Listener");
    }
    {
        // Channels made on other threads read these under the table lock.
        WriteHold lock(*this);
        m_logFolder = config->LogFolder != nullptr ? config->LogFolder : "";
        m_configFolder = config->ConfigFolder != nullptr ? config->ConfigFolder : "";
        m_configFile = config->ConfigFile != nullptr ? config->ConfigFile : "";
        if (config->MinPort != 0 && config->MaxPort != 0) {
            m_minPort = static_cast<uint16_t>(config->MinPort);
            m_maxPort = static_cast<uint16_t>(config->MaxPort);
        }
    }
    {
        // The caller hands its reference over.
        std::lock_guard<std::mutex> lock(m_panicLock);
        if (m_panic != nullptr) m_panic->Release(m_panic);
        m_panic = panic;
    }

    // Start the worker.
    FillProcessCaches();
    int32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<int32_t>(std::rand());
    m_cookie = cookie;
    m_pendingConfigMode.store(m_configMode, std::memory_order_release);
    m_pipeName = "logging-control-" + ToDecimal(ProcessId());
    RunEnvironmentCommands("LOGGING_INIT_CMD");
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
    if (cookie == 0 || cookie != m_cookie) return false;
    m_shuttingDown.store(true, std::memory_order_release);
    ManagerServices* services = Services();
    if (services != nullptr && m_workerRunning.load()) services->SignalWorkerExit(*this);
    RemoveAllChannels();
    if (services != nullptr && m_workerRunning.exchange(false)) services->JoinWorker(*this);
    if (services != nullptr) services->StopBackgroundWork();
    ReleasePanicLogic();
    m_cookie = 0;
    return true;
}

std::string LoggingManager::LogFolder() {
    ReadHold lock(*this);
    return m_logFolder;
}

uint16_t LoggingManager::MinPort() {
    ReadHold lock(*this);
    return m_minPort;
}

uint16_t LoggingManager::MaxPort() {
    ReadHold lock(*this);
    return m_maxPort;
}

void LoggingManager::LoadConfigOnce() {
    if (m_pendingConfigMode.load(std::memory_order_acquire) == 0) return;
    WriteHold lock(*this);
    const int32_t mode = m_pendingConfigMode.exchange(0, std::memory_order_acq_rel);
    if (mode == 0) return;
    ConfigFileLoader(m_configFolder, m_configFile, mode);
    RunEnvironmentCommands("LOGGING_POST_INIT_CMD");
}

void LoggingManager::RunEnvironmentCommands(const char* variable) {
    const char* commands = std::getenv(variable);
    if (commands == nullptr || *commands == '\0') return;
    if (ManagerServices* services = Services()) services->RunCommands(*this, commands);
}

// ---- The panic side -----------------------------------------------------------------------------

void LoggingManager::SetPanicBackend(std::shared_ptr<Backend> backend) {
    _log_trace_logic* stub = PanicLogicStub::Create(std::move(backend));
    _log_trace_logic* old;
    {
        std::lock_guard<std::mutex> lock(m_panicLock);
        old = m_panic;
        m_panic = stub;
    }
    if (old != nullptr) old->Release(old);
}

_log_trace_logic* LoggingManager::AcquirePanicLogic() {
    std::lock_guard<std::mutex> lock(m_panicLock);
    if (m_panic != nullptr && m_panic->AddRef != nullptr) m_panic->AddRef(m_panic);
    return m_panic;
}

void LoggingManager::ReleasePanicLogic() {
    _log_trace_logic* old;
    {
        std::lock_guard<std::mutex> lock(m_panicLock);
        old = m_panic;
        m_panic = nullptr;
    }
    if (old != nullptr) old->Release(old);
}

} // namespace Logging
