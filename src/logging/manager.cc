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
#include "logging/file_backend.h"
#include "logging/names.h"
#include "logging/self_trace.h"
#include "logging/simple_backends.h"
#include "logging/system_info.h"
#include "logging/worker.h"

namespace Logging {
namespace {

bool HasBlankTabOrHash(const std::string& name) { return name.find_first_of(" \t#") != std::string::npos; }

const char* KindWord(uint32_t type) {
    switch (type) {
    case LOG_TYPE_SHAREDFILE: return "shared file";
    default: return TypeToString(type);
    }
}

// A self-trace line made now and written later (after the publisher's lock is released).
std::string Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Note(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string()
                 : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

void TraceNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) SelfTraceFormat("%s", note.c_str());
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

// ---- Construction -------------------------------------------------------------------------------

LoggingManager& LoggingManager::Instance() {
    // Never destroyed: threads of other subsystems may log while the process exits.
    static LoggingManager* instance = [] {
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

void LoggingManager::AtExit() {
    m_shuttingDown.store(true, std::memory_order_release);
    RemoveAllChannels();
    ReleasePanicLogic();
}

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
    m_cookie = 0;
    m_pipeName.clear();
    m_shuttingDown.store(false);
    m_statistics.Clear();
    ReleasePanicLogic();
}

// ---- Outputs ------------------------------------------------------------------------------------

bool LoggingManager::CreatePredefinedChannel(const std::string& name) {
    for (;;) {
        if (Snapshot()->Find(name) != nullptr) return true;
        if (!IsPredefined(name)) return false;
        uint32_t rc = LOGGING_RC_NOERROR;
        if (CreateChannel(name, *MakeConfig(name), nullptr, rc) == Made::kRaced) continue;
        LOGGING_CHECK(rc == LOGGING_RC_NOERROR, "code == LOGGING_RC_NOERROR");
        return rc == LOGGING_RC_NOERROR;
    }
}

bool LoggingManager::CreatePredefinedChannelShared(TableReader& table, std::string_view name) {
    if (!IsPredefined(name) || table->Find(name) != nullptr) return false;
    CreatePredefinedChannel(std::string(name));
    table.Renew();
    return true;
}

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

bool LoggingManager::ConfigureBackend(Backend& backend, const std::string& name, const ChannelConfig& config,
                                      const char* operation, uint32_t& rc) {
    uint32_t answer;
    {
        OutputLockHold hold(backend.Lock());
        if (backend.IsStopped()) return false;
        answer = backend.SetConfig(name.c_str(), config);
    }
    if (answer != LOGGING_RC_NOERROR && operation != nullptr) {
        SelfTraceFormat("%s: SetConfig for channel %s. status=%Xh", operation, name.c_str(), answer);
    }
    rc = answer;
    return true;
}

void LoggingManager::StopBackend(Backend& backend) {
    OutputLockHold hold(backend.Lock());
    if (backend.IsStopped()) return;
    backend.MarkStopped();
    backend.Stop();
}

LoggingManager::Made LoggingManager::CreateChannel(const std::string& name, const ChannelConfig& config,
                                                   const Backend* expected, uint32_t& rc) {
    std::shared_ptr<Backend> backend;
    try {
        backend = MakeBackend(config.GetType(), *Snapshot());
    } catch (const std::bad_alloc&) {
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
    // Not yet published: nothing else reaches the new output while it opens.
    ConfigureBackend(*backend, name, config, nullptr, rc);
    const auto current = [&] {
        const Channel* channel = Snapshot()->Find(name);
        return channel != nullptr ? channel->backend.get() : nullptr;
    };
    if (rc != LOGGING_RC_NOERROR) {
        // Another thread's output took the name meanwhile (and may hold what this one wanted to
        // open): the caller asks again, with that one.
        if (current() != expected) {
            StopBackend(*backend);
            return Made::kRaced;
        }
        SelfTraceFormat("CreateChannel: SetConfig for channel %s. status=%Xh", name.c_str(), rc);
        return Made::kDone;
    }
    std::shared_ptr<Backend> replaced;
    bool published = false;
    Change([&](Table& table) {
        auto it = table.channels.find(name);
        if ((it != table.channels.end() ? it->second.backend.get() : nullptr) != expected) return false;
        // A replaced output's links and redirection go with it.
        if (it != table.channels.end()) {
            replaced = std::move(it->second.backend);
            it->second = Channel{backend, {}, {}};
        } else {
            table.channels.emplace(name, Channel{backend, {}, {}});
        }
        published = true;
        return true;
    });
    if (!published) {
        StopBackend(*backend);
        return Made::kRaced;
    }
    if (replaced != nullptr) StopBackend(*replaced);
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

void LoggingManager::SelfTrace(LogRecord& record) {
    if (IsShuttingDown()) return;
    if (ManagerServices* services = Services()) {
        record.MarkRedirected();
        services->Redirect(record);
    }
}

void LoggingManager::Dispatch(LogRecord& record) {
    const char* name = record.DisplayChannel();
    if (IsReservedName(name)) return;
    if (name == nullptr || std::strcmp(name, kTraceChannel) != 0) LoadConfigOnce();

    TableReader table(m_channels);
    // A name the caller gave stands for itself; the default name is the table's.
    const bool named = name != nullptr && *name != '\0';
    std::string_view target = named ? std::string_view(name) : std::string_view(table->defaultName);
    if (CreatePredefinedChannelShared(table, target) && !named) target = table->defaultName;
    RecordDispatch::ToChannels(*table, target, record, m_statistics);
}

// ---- Queries ------------------------------------------------------------------------------------

bool LoggingManager::ChannelExists(const char* name, bool local) {
    if (IsReservedName(name) || (!local && (name == nullptr || *name == '\0' || IsPatternName(name)))) {
        SelfTraceFormat("ChannelExists: invalid param");
        return false;
    }
    const TablePtr table = Snapshot();
    const std::string resolved = table->ResolveName(name);
    NoteChannelName(resolved);
    if (IsPatternName(resolved.c_str())) return !table->ResolveChannels(resolved).empty();
    return table->Find(resolved) != nullptr;
}

bool LoggingManager::CheckLevel(const char* name, int32_t level) {
    if (IsReservedName(name) || IsPatternName(name)) {
        SelfTraceFormat("CheckLevel: invalid param");
        return false;
    }
    return FindChannelConfig(name, false, [level](const ChannelConfig& config) {
        if (!config.enabled) return false;
        return level == 0 || level >= std::atomic_ref<int32_t>(const_cast<int32_t&>(config.level))
                                          .load(std::memory_order_relaxed);
    });
}

template <class Result, class Take>
Result LoggingManager::FindChannelConfig(const char* name, Result missing, Take&& take) {
    const std::string resolved = Snapshot()->ResolveName(name);
    CreatePredefinedChannel(resolved);
    NoteChannelName(resolved);
    const TablePtr table = Snapshot();
    const Channel* channel = table->Find(resolved);
    if (channel == nullptr) return missing;
    // The configuration changes under the output's lock.
    OutputLockHold hold(channel->backend->Lock());
    return take(channel->backend->GetConfig());
}

uint32_t LoggingManager::GetChannelConfig(const char* name, void** flat) {
    if (IsReservedName(name) || IsPatternName(name)) return LOGGING_RC_INVALID_PARAM;
    return FindChannelConfig(name, static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                             [flat](const ChannelConfig& config) {
                                 // The record carries copies of its texts, so it stays valid when the channel
                                 // is re-tuned.
                                 *flat = config.ToSelfContainedCStruct();
                                 return *flat != nullptr ? LOGGING_RC_NOERROR : LOGGING_RC_INTERNAL;
                             });
}

uint32_t LoggingManager::CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) {
    if (IsReservedName(name) || IsPatternName(name)) return LOGGING_RC_INVALID_PARAM;
    return FindChannelConfig(name, static_cast<uint32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST),
                             [&out](const ChannelConfig& config) {
                                 out = config.Copy();
                                 return static_cast<uint32_t>(LOGGING_RC_NOERROR);
                             });
}

std::string LoggingManager::GetDefaultChannel() { return Snapshot()->defaultName; }

std::vector<std::string> LoggingManager::GetChannelNames() {
    const TablePtr table = Snapshot();
    std::vector<std::string> names;
    for (const auto& entry : table->channels) names.push_back(entry.first);
    return names;
}

std::map<std::string, int32_t> LoggingManager::GetStatistics() {
    std::map<std::string, int32_t> result = m_statistics.Copy();
    const TablePtr table = Snapshot();
    for (const auto& entry : table->channels) {
        if (entry.second.backend->UsageCount() != 0) result.emplace(entry.first, 0);
    }
    return result;
}

bool LoggingManager::RefuseName(const char* name, bool patternAllowed, const char* operation) {
    if (!IsReservedName(name) && (patternAllowed || !IsPatternName(name))) return false;
    SelfTraceFormat("%s: invalid param", operation);
    return true;
}

template <class Result, class Query>
Result LoggingManager::QueryChannel(const char* name, const char* operation, Result fallback, Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    const TablePtr table = Snapshot();
    const Channel* channel = table->Find(table->ResolveName(name));
    return channel != nullptr ? query(*channel) : fallback;
}

template <class Result, class Query>
Result LoggingManager::QueryCreatingBackend(const char* name, const char* operation, Result fallback,
                                            Query&& query) {
    if (RefuseName(name, false, operation)) return fallback;
    const std::string resolved = Snapshot()->ResolveName(name);
    CreatePredefinedChannel(resolved);
    NoteChannelName(resolved);
    const TablePtr table = Snapshot();
    const Channel* channel = table->Find(resolved);
    return channel != nullptr ? query(*channel->backend) : fallback;
}

bool LoggingManager::GetUsageCount(const char* name, uint64_t& count) {
    return QueryChannel(name, "GetUsageCount", false, [&](const Channel& channel) {
        count = channel.backend->UsageCount();
        return true;
    });
}

std::vector<std::string> LoggingManager::GetLinks(const char* name) {
    return QueryChannel(name, "GetLinks", std::vector<std::string>(),
                        [](const Channel& channel) { return channel.links; });
}

std::string LoggingManager::GetRedirect(const char* name) {
    return QueryChannel(name, "GetRedirect", std::string(),
                        [](const Channel& channel) { return channel.redirect; });
}

std::vector<std::string> LoggingManager::GetPropertyName(const char* name, bool all) {
    return QueryChannel(name, "GetPropertyName", std::vector<std::string>(),
                        [all](const Channel& channel) { return channel.backend->ListProperties(all); });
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
    const std::string resolved = Snapshot()->ResolveName(name);
    NoteChannelName(resolved);
    CreatePredefinedChannel(resolved);
    const TablePtr table = Snapshot();
    const std::vector<std::string> targets = table->ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("%s %s", missing, resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& channel : targets) {
        const Channel* found = table->Find(channel);
        if (found == nullptr) continue;
        if (const uint32_t rc = action(channel, *found->backend); rc != LOGGING_RC_NOERROR) return rc;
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
    if (name == nullptr || *name == '\0' || IsReservedName(name) || IsPatternName(name)) {
        SelfTraceFormat("SetDefaultChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    const std::string resolved = name;
    NoteChannelName(resolved);
    CreatePredefinedChannel(resolved);
    bool exists = false;
    Change([&](Table& table) {
        exists = table.Find(resolved) != nullptr;
        if (exists) table.defaultName = resolved;
        return exists;
    });
    if (!exists) {
        SelfTraceFormat("SetDefaultChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    SelfTraceFormat("SetDefaultChannel: %s", resolved.c_str());
    return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
    if (IsReservedName(name) || IsPatternName(name)) {
        SelfTraceFormat("TuneChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    const std::string resolved = Snapshot()->ResolveName(name);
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
    // Each turn works on the table as it finds it; a turn that another thread's change of the
    // same channel overtook is done again against that change.
    for (;;) {
        const TablePtr table = Snapshot();
        const Channel* channel = table->Find(resolved);
        const std::shared_ptr<Backend> old = channel != nullptr ? channel->backend : nullptr;
        uint32_t rc = LOGGING_RC_NOERROR;
        // A stopped output that the table still lists is replaced: another thread is replacing
        // it, or, in a forked child, it is one a thread of the parent left halfway and that
        // stays stopped.
        if (old == nullptr || old->IsStopped() || old->GetConfig().GetType() != type) {
            if (ReplaceChannel(resolved, config, old, rc) == Made::kRaced) continue;
            return rc;
        }
        if (!ConfigureBackend(*old, resolved, config, "TuneChannel", rc)) continue; // stopped meanwhile
        if (rc == LOGGING_RC_NOERROR && resolved == kPanicChannel) SetPanicBackend(old);
        return rc;
    }
}

LoggingManager::Made LoggingManager::ReplaceChannel(const std::string& name, const ChannelConfig& config,
                                                    const std::shared_ptr<Backend>& old, uint32_t& rc) {
    // The new output is made and published in place of the old one, which writes on until then.
    if (CreateChannel(name, config, old.get(), rc) == Made::kRaced) return Made::kRaced;
    if (rc == LOGGING_RC_NOERROR || old == nullptr) return Made::kDone;
    // It could not open beside the old one (the same file, say): the old one is stopped first.
    StopBackend(*old);
    if (CreateChannel(name, config, old.get(), rc) == Made::kRaced) return Made::kRaced;
    if (rc == LOGGING_RC_NOERROR) return Made::kDone;
    // The old output is stopped and no new one could be made: the channel goes.
    Change([&](Table& next) {
        auto it = next.channels.find(name);
        if (it == next.channels.end() || it->second.backend != old) return false;
        next.EraseChannel(it);
        return true;
    });
    return Made::kDone;
}

uint32_t LoggingManager::RemoveChannel(const char* name) {
    if (IsReservedName(name)) {
        SelfTraceFormat("RemoveChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    const TablePtr table = Snapshot();
    const std::string resolved = table->ResolveName(name);
    NoteChannelName(resolved);
    const std::vector<std::string> targets = table->ResolveChannels(resolved);
    if (targets.empty()) {
        SelfTraceFormat("RemoveChannel: channel does not exist %s", resolved.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    std::vector<std::shared_ptr<Backend>> removed;
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        for (const std::string& channel : targets) {
            auto it = next.channels.find(channel);
            if (it == next.channels.end()) {
                notes.push_back(Note("RemoveChannel: channel does not exist %s", channel.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            removed.push_back(std::move(it->second.backend));
            next.EraseChannel(it);
            notes.push_back(Note("RemoveChannel: %s", channel.c_str()));
        }
        return !removed.empty();
    });
    for (const std::shared_ptr<Backend>& backend : removed) StopBackend(*backend);
    TraceNotes(notes);
    return rc;
}

void LoggingManager::RemoveAllChannels() {
    std::vector<std::shared_ptr<Backend>> removed;
    Change([&](Table& table) {
        for (auto& entry : table.channels) removed.push_back(std::move(entry.second.backend));
        table.channels.clear();
        table.RepairDefault();
        return true;
    });
    for (const std::shared_ptr<Backend>& backend : removed) StopBackend(*backend);
}

uint32_t LoggingManager::LinkChannel(const char* from, const char* to) {
    if (IsReservedName(from) || IsReservedName(to) || IsPatternName(to)) {
        SelfTraceFormat("LinkChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    std::string toName;
    std::string fromName;
    {
        const TablePtr table = Snapshot();
        toName = table->ResolveName(to);
        fromName = table->ResolveName(from);
    }
    NoteChannelName(toName);
    if (!IsPatternName(fromName.c_str())) CreatePredefinedChannel(fromName);
    const std::vector<std::string> sources = Snapshot()->ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("LinkChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) NoteChannelName(source);
    CreatePredefinedChannel(toName);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        for (const std::string& source : sources) {
            if (next.Find(source) == nullptr) {
                notes.push_back(Note("LinkChannel: no such channel (from) %s", source.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            auto target = next.channels.find(toName);
            if (target == next.channels.end()) {
                notes.push_back(Note("LinkChannel: no such channel (to) %s", toName.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            Channel& linked = target->second;
            if (const uint32_t added = linked.AddLink(source); added != LOGGING_RC_NOERROR) {
                rc = added;
                notes.push_back(
                    Note("LinkChannel: add link %s->%s error %Xh", source.c_str(), toName.c_str(), rc));
                break;
            }
            if (!next.CheckLinkLoop(toName)) {
                linked.RemoveLink(source);
                notes.push_back(Note("LinkChannel: invalid link %s->%s", source.c_str(), toName.c_str()));
                rc = LOGGING_RC_ENDLESS_LOOP;
                break;
            }
            notes.push_back(Note("LinkChannel: %s linked to %s", source.c_str(), toName.c_str()));
            changed = true;
        }
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

uint32_t LoggingManager::UnlinkChannel(const char* from, const char* to) {
    if (IsReservedName(from) || IsReservedName(to) || IsPatternName(to)) return LOGGING_RC_INVALID_PARAM;
    const TablePtr table = Snapshot();
    const std::string toName = table->ResolveName(to);
    NoteChannelName(toName);
    if (table->Find(toName) == nullptr) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    const std::vector<std::string> sources = table->ResolveChannels(table->ResolveName(from));
    if (sources.empty()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    for (const std::string& source : sources) NoteChannelName(source);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        auto target = next.channels.find(toName);
        if (target == next.channels.end()) {
            rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
            return false;
        }
        for (const std::string& source : sources) {
            if (const uint32_t removed = target->second.RemoveLink(source); removed != LOGGING_RC_NOERROR) {
                rc = removed;
                notes.push_back(Note("UnlinkChannel: unlink %s from %s. Failed rc=%i", source.c_str(),
                                     toName.c_str(), static_cast<int>(rc)));
                break;
            }
            notes.push_back(Note("UnlinkChannel: unlink %s from %s", source.c_str(), toName.c_str()));
            changed = true;
        }
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

uint32_t LoggingManager::RedirectChannel(const char* from, const char* to) {
    if (IsReservedName(from) || IsPatternName(to)) {
        SelfTraceFormat("RedirectChannel: invalid param");
        return LOGGING_RC_INVALID_PARAM;
    }
    const bool removal = IsReservedName(to);
    std::string toName;
    std::string fromName;
    {
        const TablePtr table = Snapshot();
        if (!removal) toName = table->ResolveName(to);
        fromName = table->ResolveName(from);
    }
    if (!removal) NoteChannelName(toName);
    const std::vector<std::string> sources = Snapshot()->ResolveChannels(fromName);
    if (sources.empty()) {
        SelfTraceFormat("RedirectChannel: no such channel (from) %s", fromName.c_str());
        return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    for (const std::string& source : sources) NoteChannelName(source);
    if (!removal) CreatePredefinedChannel(toName);
    std::vector<std::string> notes;
    uint32_t rc = LOGGING_RC_NOERROR;
    Change([&](Table& next) {
        bool changed = false;
        for (const std::string& source : sources) {
            auto it = next.channels.find(source);
            if (it == next.channels.end()) {
                notes.push_back(Note("RedirectChannel: no such channel (from) %s", source.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            if (removal) {
                notes.push_back(Note("RedirectChannel: Remove redirection of channel %s", source.c_str()));
                it->second.redirect.clear();
                changed = true;
                continue;
            }
            if (next.Find(toName) == nullptr) {
                notes.push_back(Note("RedirectChannel: no such channel (to) %s", toName.c_str()));
                rc = LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
                break;
            }
            const std::string previous = it->second.redirect;
            it->second.redirect = toName;
            if (!next.CheckLinkLoop(source)) {
                notes.push_back(
                    Note("RedirectChannel: invalid redirection %s->%s", source.c_str(), toName.c_str()));
                it->second.redirect.clear();
                changed = changed || !previous.empty();
                rc = LOGGING_RC_ENDLESS_LOOP;
                break;
            }
            notes.push_back(Note("RedirectChannel: %s->%s", source.c_str(), toName.c_str()));
            changed = true;
        }
        return changed;
    });
    TraceNotes(notes);
    return rc;
}

void LoggingManager::FlushAll() {
    const TablePtr table = Snapshot();
    for (const auto& entry : table->channels) {
        Backend& backend = *entry.second.backend;
        OutputLockHold hold(backend.Lock());
        if (!backend.IsStopped()) backend.Flush();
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
        std::lock_guard<std::mutex> lock(m_panicLock);
        if (m_panic != nullptr) m_panic->Release(m_panic);
        m_panic = panic;
    }

    // Start the worker.
    FillProcessCaches();
    int32_t cookie = 0;
    while (cookie == 0) cookie = static_cast<int32_t>(std::rand());
    m_cookie = cookie;
    m_configLoad.Arm(m_configMode);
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

std::string LoggingManager::LogFolder() { return Snapshot()->logFolder; }

uint16_t LoggingManager::MinPort() { return Snapshot()->minPort; }

uint16_t LoggingManager::MaxPort() { return Snapshot()->maxPort; }

void LoggingManager::LoadConfigOnce() {
    m_configLoad.Once([this](int32_t mode, const std::string& folder, const std::string& file) {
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
