#include "logging/manager.h"

#include <algorithm>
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

namespace Logging {
namespace {

constexpr uint16_t kDefaultMinPort = 24100;
constexpr uint16_t kDefaultMaxPort = 24300;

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

// A shared hold of the table lock that can be given up and taken again.
class SharedHold {
public:
    explicit SharedHold(Common::RwMutex& lock) : lock_(lock) { lock_.LockShared(); }
    ~SharedHold() {
        if (held_) lock_.UnlockShared();
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    void Release() {
        lock_.UnlockShared();
        held_ = false;
    }
    void Acquire() {
        lock_.LockShared();
        held_ = true;
    }

private:
    Common::RwMutex& lock_;
    bool held_ = true;
};

// Holds an output's own lock (when it has one) and marks it as being written by this thread.
class BackendWrite {
public:
    explicit BackendWrite(Backend& backend)
        : lock_(backend.HasOwnLock() ? &backend.Lock() : nullptr), scope_(&backend) {}

private:
    Common::MutexLock lock_;
    WritingScope scope_;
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
    if (name == nullptr || *name == '\0') return defaultName_;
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
        if (count < 8) inlineNames[count] = name;
        else more.push_back(name);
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
    traceLogic_.AddRef = &TableAddRef;
    traceLogic_.Release = &TableRelease;
    traceLogic_.Trace = &TableTrace;
    traceLogic_.TraceWithFields = &TableTraceWithFields;
    traceLogic_.TraceError = &TableTraceError;
}

void LoggingManager::AtExit() {
    shuttingDown_.store(true, std::memory_order_release);
    RemoveAllChannels();
    ReleasePanicLogic();
}

void LoggingManager::ResetForTesting() {
    {
        Common::RwMutexExclusiveLock lock(tableLock_);
        for (auto& entry : channels_) entry.second->Stop();
        channels_.clear();
        defaultName_ = "debugger";
        pendingConfigMode_.store(0);
        configFolder_.clear();
        configFile_.clear();
        controlPipe_ = listener_ = true;
        configMode_ = 2;
        logFolder_.clear();
        minPort_ = kDefaultMinPort;
        maxPort_ = kDefaultMaxPort;
        cookie_ = 0;
        pipeName_.clear();
        shuttingDown_.store(false);
    }
    {
        Common::MutexLock lock(statisticsLock_);
        statistics_.clear();
    }
    ReleasePanicLogic();
}

// ---- Helpers ------------------------------------------------------------------------------------

bool LoggingManager::IsPattern(const char* name) {
    return name != nullptr && !IsReserved(name) && std::strncmp(name, "re:", 3) == 0;
}

Backend* LoggingManager::FindBackend(std::string_view name) {
    auto it = channels_.find(name);
    return it != channels_.end() ? it->second.get() : nullptr;
}

std::vector<std::string> LoggingManager::ResolveChannels(const std::string& name) {
    std::vector<std::string> names;
    if (!IsPattern(name.c_str())) {
        if (FindBackend(name) != nullptr) names.push_back(name);
        return names;
    }
    try {
        const std::regex pattern(name.substr(3), std::regex::ECMAScript);
        for (const auto& entry : channels_) {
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

void LoggingManager::CreatePredefinedChannelShared(const std::string& name) {
    if (!IsPredefined(name) || FindBackend(name) != nullptr) return;
    // The caller holds the lock shared: give that up while the channel is made.
    tableLock_.UnlockShared();
    tableLock_.LockExclusive();
    CreatePredefinedChannel(name);
    tableLock_.UnlockExclusive();
    tableLock_.LockShared();
}

std::unique_ptr<Backend> LoggingManager::MakeBackend(uint32_t type) {
    switch (type) {
    case LOG_TYPE_NULL: return std::make_unique<NullBackend>();
    case LOG_TYPE_DEBUGGER: return std::make_unique<DebuggerBackend>();
    case LOG_TYPE_CONSOLE: return std::make_unique<ConsoleBackend>();
    case LOG_TYPE_FILE: return std::make_unique<FileBackend>(logFolder_);
    case LOG_TYPE_CUSTOM: return std::make_unique<CustomBackend>();
    case LOG_TYPE_SHAREDFILE: return std::make_unique<SharedFileBackend>(logFolder_);
    default:
        if (ManagerServices* services = Services()) return services->MakeBackend(type, logFolder_, minPort_, maxPort_);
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
    if (FindBackend(defaultName_) == nullptr && !IsPredefined(defaultName_)) defaultName_ = "debugger";
}

void LoggingManager::NoteChannelName(const std::string& name) {
    Common::MutexLock lock(statisticsLock_);
    if (statistics_.find(name) == statistics_.end()) statistics_.emplace(name, 0);
}

void LoggingManager::CountChannelEvent(std::string_view name) {
    Common::MutexLock lock(statisticsLock_);
    auto it = statistics_.find(name);
    if (it == statistics_.end()) statistics_.emplace(std::string(name), 1);
    else ++it->second;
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
    if (scope != nullptr) scope->Id = static_cast<uint64_t>(scopeCounter_.fetch_add(1) + 1);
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

    SharedHold hold(tableLock_);
    std::string target = ResolveName(name);
    if (IsPredefined(target) && FindBackend(target) == nullptr) {
        hold.Release();
        {
            Common::RwMutexExclusiveLock exclusive(tableLock_);
            CreatePredefinedChannel(target);
        }
        hold.Acquire();
        target = ResolveName(name);
    }
    Visited visited;
    if (!IsPattern(target.c_str())) {
        WriteToChannel(target, record, visited);
        return;
    }
    for (const std::string& match : ResolveChannels(target)) {
        auto it = channels_.find(match);
        if (it != channels_.end()) WriteToChannel(it->first, record, visited);
    }
}

void LoggingManager::WriteToChannel(std::string_view name, LogRecord& record, Visited& visited) {
    if (visited.Contains(name)) return;
    visited.Add(name);
    CountChannelEvent(name);
    if (Backend* backend = FindBackend(name)) WriteToBackend(*backend, record, visited);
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
        if (!LOGGING_CHECK(FindBackend(link) != nullptr, "it != Channels.end() || !\"logging: Invalid link\"")) {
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
    Common::RwMutexSharedLock lock(tableLock_);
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
    SharedHold hold(tableLock_);
    const std::string resolved = ResolveName(name);
    CreatePredefinedChannelShared(resolved);
    NoteChannelName(resolved);
    const ChannelConfig* config = FindChannelConfig(resolved);
    if (config == nullptr || !config->enabled) return false;
    return level == 0 ||
           level >= std::atomic_ref<int32_t>(const_cast<int32_t&>(config->level)).load(std::memory_order_relaxed);
}

// Looks a channel up as the configuration queries do (a predefined channel is made on first
// use, the name is counted) and hands its configuration to `take` under the table lock.
template <typename Take>
uint32_t LoggingManager::WithChannelConfig(const char* name, Take take) {
    if (IsReserved(name) || IsPattern(name)) return LOGGING_RC_INVALID_PARAM;
    Common::RwMutexExclusiveLock lock(tableLock_);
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
    Common::RwMutexSharedLock lock(tableLock_);
    return defaultName_;
}

std::vector<std::string> LoggingManager::GetChannelNames() {
    Common::RwMutexSharedLock lock(tableLock_);
    std::vector<std::string> names;
    for (const auto& entry : channels_) names.push_back(entry.first);
    return names;
}

std::map<std::string, int32_t> LoggingManager::GetStatistics() {
    std::map<std::string, int32_t> result;
    {
        // Copied first: the statistics lock is never held while the table lock is waited for.
        Common::MutexLock lock(statisticsLock_);
        result.insert(statistics_.begin(), statistics_.end());
    }
    Common::RwMutexSharedLock lock(tableLock_);
    for (const auto& entry : channels_) {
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
    Common::RwMutexSharedLock lock(tableLock_);
    Backend* backend = FindBackend(ResolveName(name));
    return backend != nullptr ? query(*backend) : fallback;
}

template <class Result, class Query>
Result LoggingManager::QueryCreatingBackend(const char* name, const char* operation, Result fallback, Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    SharedHold hold(tableLock_);
    const std::string resolved = ResolveName(name);
    CreatePredefinedChannelShared(resolved);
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
    return QueryBackend(name, "GetLinks", std::vector<std::string>(), [](Backend& backend) { return backend.Links(); });
}

std::string LoggingManager::GetRedirect(const char* name) {
    return QueryBackend(name, "GetRedirect", std::string(), [](Backend& backend) { return backend.Redirect(); });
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
    return QueryCreatingBackend(name, "GetDWordProperty", static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                                [&](Backend& backend) { return backend.GetDWordProperty(property, value); });
}

// ---- Configuration ------------------------------------------------------------------------------

template <class Action>
uint32_t LoggingManager::ForEachChannel(const char* name, const char* operation, const char* missing,
                                        Action&& action) {
    if (RefuseName(name, true, operation)) return LOGGING_RC_INVALID_PARAM;
    SharedHold hold(tableLock_);
    const std::string resolved = ResolveName(name);
    NoteChannelName(resolved);
    CreatePredefinedChannelShared(resolved);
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
            SelfTraceFormat("SetProp: channel=%s %s=%s. Failed rc=%i", channel.c_str(), prop, shown, rc);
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
    Common::RwMutexExclusiveLock lock(tableLock_);
    const std::string resolved = name;
    NoteChannelName(resolved);
    if (!CreatePredefinedChannel(resolved)) {
        SelfTraceFormat("SetDefaultChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    SelfTraceFormat("SetDefaultChannel: %s", resolved.c_str());
    defaultName_ = resolved;
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
    if (IsReserved(name) || IsPattern(name)) {
        SelfTraceFormat("TuneChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    Common::RwMutexExclusiveLock lock(tableLock_);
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
    auto it = channels_.find(resolved);
    if (it == channels_.end()) return CreateChannel(resolved, config);
    std::shared_ptr<Backend> backend = it->second;
    if (backend->GetConfig().GetType() == type) {
        const uint32_t rc = ConfigureBackend(backend, resolved, config, "TuneChannel");
        if (rc == LOGGING_RC_NOERROR && resolved == kPanicChannel) SetPanicBackend(backend);
        return rc;
    }
    backend->Stop();
    channels_.erase(it);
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
    if (const uint32_t rc = ConfigureBackend(backend, name, config, "CreateChannel"); rc != LOGGING_RC_NOERROR) {
        return rc;
    }
    channels_.emplace(name, backend);
    if (name == kPanicChannel) SetPanicBackend(backend);
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::RemoveChannel(const char* name) {
    if (IsReserved(name)) {
        SelfTraceFormat("RemoveChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    Common::RwMutexExclusiveLock lock(tableLock_);
    const std::string resolved = ResolveName(name);
    NoteChannelName(resolved);
    const std::vector<std::string> targets = ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("RemoveChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& channel : targets) {
        auto it = channels_.find(channel);
        if (it == channels_.end()) {
            SelfTraceFormat("RemoveChannel: channel does not exist %s", channel.c_str());
            return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
        }
        it->second->Stop();
        channels_.erase(it);
        RepairDefault();
        for (auto& entry : channels_) {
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
        Common::RwMutexExclusiveLock lock(tableLock_);
        for (auto& entry : channels_) entry.second->Stop();
        removed.swap(channels_);
        RepairDefault();
    }
}

uint32_t LoggingManager::LinkChannel(const char* from, const char* to) {
    if (IsReserved(from) || IsReserved(to) || IsPattern(to)) {
        SelfTraceFormat("LinkChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    Common::RwMutexExclusiveLock lock(tableLock_);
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
    Common::RwMutexExclusiveLock lock(tableLock_);
    const std::string toName = ResolveName(to);
    NoteChannelName(toName);
    Backend* target = FindBackend(toName);
    if (target == nullptr) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    const std::vector<std::string> sources = ResolveChannels(ResolveName(from));
    if (sources.empty()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    for (const std::string& source : sources) {
        NoteChannelName(source);
        if (const uint32_t rc = target->RemoveLink(source); rc != LOGGING_RC_NOERROR) {
            SelfTraceFormat("UnlinkChannel: unlink %s from %s. Failed rc=%i", source.c_str(), toName.c_str(), rc);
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
    Common::RwMutexExclusiveLock lock(tableLock_);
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
    Common::RwMutexSharedLock lock(tableLock_);
    for (auto& entry : channels_) {
        BackendWrite guard(*entry.second);
        entry.second->Flush();
    }
}

// ---- Start-up and shutdown ----------------------------------------------------------------------

int32_t LoggingManager::Initialize(const _log_init_config* config, _log_trace_logic* panic) {
    if (config == nullptr || cookie_ != 0) return 0;
    logFolder_ = config->LogFolder != nullptr ? config->LogFolder : "";
    configFolder_ = config->ConfigFolder != nullptr ? config->ConfigFolder : "";
    configFile_ = config->ConfigFile != nullptr ? config->ConfigFile : "";
    controlPipe_ = config->ControlPipe;
    listener_ = config->Listener;
    configMode_ = config->ConfigMode;
    if (config->MinPort != 0 && config->MaxPort != 0) {
        LOGGING_CHECK(config->MaxPort >= config->MinPort, "config->MaxPort >= config->MinPort");
        LOGGING_CHECK(config->MaxPort > config->MinPort || !config->Listener,
                      "config->MaxPort > config->MinPort || !config->Listener");
        minPort_ = static_cast<uint16_t>(config->MinPort);
        maxPort_ = static_cast<uint16_t>(config->MaxPort);
    }
    {
        // The caller hands its reference over.
        std::lock_guard<std::mutex> lock(panicLock_);
        if (panic_ != nullptr) panic_->Release(panic_);
        panic_ = panic;
    }

    // Start the worker.
    FillProcessCaches();
    int32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<int32_t>(std::rand());
    cookie_ = cookie;
    pendingConfigMode_.store(configMode_, std::memory_order_release);
    pipeName_ = "logging-control-" + ToDecimal(ProcessId());
    RunEnvironmentCommands("LOGGING_INIT_CMD");
    if (configMode_ == 0) RunEnvironmentCommands("LOGGING_POST_INIT_CMD");
    bool worker = false;
    if (controlPipe_ || listener_) {
        if (ManagerServices* services = Services()) worker = services->StartWorker(*this, controlPipe_, listener_);
    }
    workerRunning_.store(worker, std::memory_order_release);
    return cookie_;
}

bool LoggingManager::Shutdown(int32_t cookie) {
    if (cookie == 0 || cookie != cookie_) return false;
    shuttingDown_.store(true, std::memory_order_release);
    ManagerServices* services = Services();
    if (services != nullptr && workerRunning_.load()) services->SignalWorkerExit(*this);
    RemoveAllChannels();
    if (services != nullptr && workerRunning_.exchange(false)) services->JoinWorker(*this);
    ReleasePanicLogic();
    cookie_ = 0;
    return true;
}

void LoggingManager::LoadConfigOnce() {
    if (pendingConfigMode_.load(std::memory_order_acquire) == 0) return;
    Common::RwMutexExclusiveLock lock(tableLock_);
    const int32_t mode = pendingConfigMode_.exchange(0, std::memory_order_acq_rel);
    if (mode == 0) return;
    ConfigFileLoader(configFolder_, configFile_, mode);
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
        std::lock_guard<std::mutex> lock(panicLock_);
        old = panic_;
        panic_ = stub;
    }
    if (old != nullptr) old->Release(old);
}

_log_trace_logic* LoggingManager::AcquirePanicLogic() {
    std::lock_guard<std::mutex> lock(panicLock_);
    if (panic_ != nullptr && panic_->AddRef != nullptr) panic_->AddRef(panic_);
    return panic_;
}

void LoggingManager::ReleasePanicLogic() {
    _log_trace_logic* old;
    {
        std::lock_guard<std::mutex> lock(panicLock_);
        old = panic_;
        panic_ = nullptr;
    }
    if (old != nullptr) old->Release(old);
}

} // namespace Logging
