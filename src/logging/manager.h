// The process-wide logging manager: owns every channel (a name bound to one backend), dispatches
// every record synchronously in the logging thread, answers the configuration calls, keeps
// per-name statistics and creates the predefined channels "null", "debugger" and "panic" on first
// use. It lives from its first use to process exit and is never destroyed, so logging stays safe
// for threads that log late.
//
// How records and changes meet: the channel table (backends, links, redirections, the default
// name, the settings for new backends) is one immutable value. A record takes a reference to the
// current table and walks it holding no lock of the manager; each backend it reaches is written
// under that backend's own lock, the only lock held while a backend writes. A change copies the
// table, edits the copy and publishes it whole under the publisher's lock, which is never held
// while a backend is called or a record is logged; it calls backends (open, configure, stop)
// before or after that, under their own locks. So a backend may change the table, or log,
// from inside its write, on any number of threads, and no record waits for a change nor a change
// for a record. A table goes with the last record that still walks it; backends that a change
// removed are stopped first (a record that still finds one writes nothing to it).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/channel_table.h"
#include "logging/config_load.h"
#include "logging/dispatch.h"
#include "logging/log_api.h"
#include "logging/log_record.h"
#include "logging/self_trace.h"
#include "logging/services.h"
#include "logging/statistics.h"
#include "platform/std_mutex.h"

namespace Logging {

class LoggingManager;

class LoggingManager final : public PredefinedChannels, public ChannelControl, public SelfTraceTarget {
public:
    static LoggingManager& Instance();

    // ---- Records --------------------------------------------------------------------------------
    // With `selfTrace` the record goes only to the trace redirector.
    void Log(const char* channel, int32_t level, const _log_location* location, const char* format,
             va_list args, bool selfTrace = false);
    void LogRaw(const char* channel, int32_t level, const void* data, uint64_t size);
    void LogScopeEnter(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                       const char* format, va_list args);
    void LogScopeLeave(const _log_location* location, int32_t level, const char* channel, _log_scope* scope,
                       bool exception);
    void TraceText(const char* channel, int32_t level, uint16_t module, uint16_t code, const char16_t* text);
    void TraceTextWithFields(const char* channel, int32_t level, uint16_t module, uint16_t code,
                             const char16_t* text, const _log_field* fields, int32_t count);
    void TraceErrorChain(const char* channel, int32_t level, log_error_ref error);
    // Dispatches a built record to its channel, links and redirections.
    void Dispatch(LogRecord& record) override;
    // The redirected self-trace path.
    void SelfTrace(LogRecord& record);
    // A record for "logging-trace" (see SelfTraceTarget).
    void TraceToSelf(int32_t level, const char* format, va_list args, bool redirected) override;

    // ---- Configuration and queries --------------------------------------------------------------
    bool ChannelExists(const char* name, bool local);
    bool CheckLevel(const char* name, int32_t level);
    uint32_t GetChannelConfig(const char* name, void** flat);
    uint32_t CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) override;
    std::string GetDefaultChannel() override;
    std::vector<std::string> GetChannelNames() override;
    // Names that records or calls gave, with their counts (see ChannelStatistics).
    std::map<std::string, int32_t> GetStatistics() override;
    bool GetUsageCount(const char* name, uint64_t& count) override;
    std::vector<std::string> GetLinks(const char* name) override;
    std::string GetRedirect(const char* name) override;
    std::vector<std::string> GetPropertyName(const char* name, bool all) override;
    uint32_t GetProperty(const char* name, const char* property, std::string& value) override;
    uint32_t GetDWordProperty(const char* name, const char* property, uint32_t& value) override;
    uint32_t SetProperty(const char* name, const char* property, const char* value) override;
    uint32_t SetLevel(const char* name, int32_t level) override;
    uint32_t SetDefaultChannel(const char* name) override;
    uint32_t TuneChannel(const char* name, const ChannelConfig& config) override;
    uint32_t RemoveChannel(const char* name) override;
    void RemoveAllChannels();
    uint32_t LinkChannel(const char* from, const char* to) override;
    uint32_t UnlinkChannel(const char* from, const char* to) override;
    uint32_t RedirectChannel(const char* from, const char* to) override;
    void FlushAll();

    // ---- Start-up and shutdown ------------------------------------------------------------------
    int32_t Initialize(const _log_init_config* config, _log_trace_logic* panic);
    bool Shutdown(int32_t cookie);
    bool IsShuttingDown() const override { return m_shuttingDown.load(std::memory_order_acquire); }
    // Reads the configuration files once, on the first program record after initialisation and
    // before shutdown (and runs LOGGING_POST_INIT_CMD). Program records of other threads that
    // arrive while it loads wait for it and then go to the table it made. The loader's own records
    // go ahead, and so do records that a backend makes while it writes (the loader may be waiting
    // for that backend).
    void LoadConfigOnce();
    _log_trace_logic* GetTraceLogic() { return &m_traceLogic; }

    // ---- The panic side -------------------------------------------------------------------------
    // Replaces the panic trace logic with a stub over `backend`.
    void SetPanicBackend(std::shared_ptr<Backend> backend);
    // The panic trace logic with a reference taken (the caller releases it), or null.
    _log_trace_logic* AcquirePanicLogic() override;

    // ---- Settings ---------------------------------------------------------------------------------
    std::string LogFolder();
    uint16_t MinPort() override;
    uint16_t MaxPort() override;
    const std::string& ControlPipeName() const override { return m_pipeName; }
    int32_t ConfigMode() const { return m_configMode; }
    void SetServices(ManagerServices* services) { m_services.store(services, std::memory_order_release); }
    ManagerServices* Services() const { return m_services.load(std::memory_order_acquire); }

    // ---- Fork -----------------------------------------------------------------------------------
    // The fork handlers' part of the manager (see ForkHandlers). Before a fork,
    // HoldForFork takes every lock a record or a change of the table may hold: the configuration
    // loader's, every backend's, the publisher's, the statistics' and the panic side's. Waiting
    // for a backend that another thread holds is bounded: when one is not had in time, everything
    // taken is given back and the answer is false, so that the caller can let the others move on
    // and try again. With `last` (the fork has waited long enough) a backend or the loader's lock
    // not had in time is left to its holder instead: the child stops such a backend without
    // calling it and never destroys it. After the fork, both sides give back what was taken; the
    // child also frees the preallocated records that threads of the parent were using.
    // Tables (and with them, backends) must not go while the fork handlers hold the locks that
    // destroying a backend takes (a log-scope backend's): both functions leave the references they
    // give up in `leftovers`, which the caller drops once every handler has let go.
    using ForkLeftovers = std::vector<std::shared_ptr<const void>>;
    bool HoldForFork(bool last, ForkLeftovers& leftovers);
    void ReleaseAfterFork(bool child, ForkLeftovers& leftovers);
    // Where HoldForFork calls the hook of a test, on each try that gets there (`last` tells the
    // last one): after its look at the table, before it tries the backends the table lists; and
    // between those tries and its hold of the table. For tests that change the table, or let a
    // write end, right there; null removes it.
    enum class ForkStep { kBeforeBackends, kBeforeHold };
    using ForkHook = void (*)(ChannelTable& channels, ForkStep step, bool last);
    static void SetForkHookForTesting(ForkHook hook);
    // Called by CheckLevel with the channel's name as asked, once it has its answer from the
    // channels and before it keeps that answer for the calling thread's next checks. For tests
    // that make a change right there; null removes it.
    using LevelCheckHook = void (*)(const char* name, int32_t level, bool answer);
    static void SetLevelCheckHookForTesting(LevelCheckHook hook);

    // The channel table itself, for tests that reach a backend.
    ChannelTable& ChannelsForTesting() { return m_channels; }

    // Restores the state of a fresh process (channels, default name, statistics, start-up
    // settings, shutting-down flag). For tests only.
    void ResetForTesting();

private:
    using Channel = ChannelTable::Channel;
    using ChannelMap = ChannelTable::ChannelMap;
    using Table = ChannelTable::Table;
    using TablePtr = ChannelTable::TablePtr;
    using TableReader = ChannelTable::Reader;

    LoggingManager();
    ~LoggingManager() = default;
    void AtExit();

    TablePtr Snapshot() const { return m_channels.Snapshot(); }
    // Changes the table (see ChannelTable::Change). An edit calls no backend and logs nothing: what
    // it has to say it leaves in notes, which are traced once it is done. A configuration load
    // that a shutdown ended publishes nothing: its edits are refused under the publisher's lock,
    // so that each comes either before the shutdown's removal of every channel (and goes with
    // it) or after it, and is then not made.
    template <class Edit>
    void Change(Edit&& edit) {
        m_channels.Change([&](Table& table) { return !LoadEndedByShutdown() && edit(table); });
        NoteChange();
    }
    // Counts a change that may change an answer of CheckLevel, once it is made (see m_changes).
    void NoteChange() { m_changes.fetch_add(1, std::memory_order_release); }
    // The calling thread loads the configuration, and the library is shutting down.
    bool LoadEndedByShutdown() const { return IsShuttingDown() && ConfigLoad::OnLoadingThread(); }

    // ---- Backends ----
    // Makes `name` when it is predefined and missing; answers whether the channel exists now.
    bool CreatePredefinedChannel(const std::string& name);
    // The same for a record that reads `table`: when it made the channel, the reader reads the
    // table again (views into the one read before are no longer valid) and the answer is true.
    bool CreatePredefinedChannelShared(TableReader& table, std::string_view name);
    // The outcome of making a channel: done, or the table changed under it and the caller asks
    // again.
    enum class Made { kDone, kRaced };
    // Makes a backend for `config` and publishes it under `name` in place of `expected` (the
    // backend the table had under that name when the caller looked, or none); `rc` is the answer.
    Made CreateChannel(const std::string& name, const ChannelConfig& config, const Backend* expected,
                       uint32_t& rc);
    // Puts a backend of another kind (or a first one) in place of `old` under `name`.
    Made ReplaceChannel(const std::string& name, const ChannelConfig& config,
                        const std::shared_ptr<Backend>& old, uint32_t& rc);
    std::unique_ptr<Backend> MakeBackend(uint32_t type, const Table& settings);
    // SetConfig under the backend's lock; a failure is traced as "<operation>: SetConfig ...".
    // False (and `rc` untouched) when the backend was stopped meanwhile.
    bool ConfigureBackend(Backend& backend, const std::string& name, const ChannelConfig& config,
                          const char* operation, uint32_t& rc);
    // Marks the backend stopped and stops it, under its lock.
    static void StopBackend(Backend& backend);

    // ---- Records ----
    void NoteChannelName(const std::string& name) { m_statistics.Note(name); }
    template <class... Args>
    void Emit(PreallocatedRecords::Slot slot, int32_t level, Args&&... args);

    // ---- Configuration helpers ----
    // Answers true, after the "<operation>: invalid param" line, for a name the operation refuses.
    bool RefuseName(const char* name, bool patternAllowed, const char* operation);
    // The channel of `name` (resolved; a predefined one made first), in `table`, which then holds it.
    const Channel* FindCreating(const char* name, TablePtr& table);
    template <class Result, class Query>
    Result QueryChannel(const char* name, const char* operation, Result fallback, Query&& query);
    template <class Result, class Query>
    Result QueryCreatingBackend(const char* name, const char* operation, Result fallback, Query&& query);
    // Looks a channel up as the configuration queries do (a predefined channel is made on first
    // use, the name is counted) and answers what `take` makes of its configuration, read under
    // the backend's lock; `missing` when there is no such channel.
    template <class Result, class Take>
    Result FindChannelConfig(const char* name, Result missing, Take&& take);
    // Runs `action` on every channel the name (or pattern) stands for.
    template <class Action>
    uint32_t ForEachChannel(const char* name, const char* operation, const char* missing, Action&& action);
    void RunEnvironmentCommands(const char* variable);
    void ReleasePanicLogic();

    // ---- Shared state --------------------------------------------------------------------------
    // Lock order, for the few places that hold more than one: the configuration loader's lock,
    // then backends' locks (a record may nest them: a backend that logs), then the publisher's,
    // the statistics' and the panic side's, each of which is held only around a few reads and
    // writes of memory and never while anything else is waited for.

    // The channels.
    ChannelTable m_channels;
    // The table whose backends HoldForFork holds, and the one it looked at first (the same
    // unless the table changed during its last try); set and cleared by the forking thread only,
    // between the fork handlers (which run with every lock of the manager held).
    TablePtr m_forkTable;
    TablePtr m_forkLooked;
    // Likewise: the backends HoldForFork holds, those it left to their holders (the last try
    // only) and whether it holds the configuration loader's lock.
    std::vector<Backend*> m_forkHeld;
    std::vector<std::shared_ptr<Backend>> m_forkForsaken;
    bool m_forkLoadHeld = false;

    // The configuration files, loaded once.
    ConfigLoad m_configLoad;

    // Start-up settings: written by Initialize (before it starts the worker, which reads them),
    // Shutdown (the cookie only) and ResetForTesting, read-only in between; no lock (the program
    // initialises and shuts down from one thread).
    bool m_controlPipe = true;
    bool m_listener = true;
    int32_t m_configMode = 2;
    int32_t m_cookie = 0;
    std::string m_pipeName;

    // Set by Initialize when the worker started; Shutdown exchanges it for false, so that only
    // one caller joins the worker.
    std::atomic<bool> m_workerRunning{false};
    // Set by Shutdown and at exit (cleared by ResetForTesting); while set, self-trace is dropped.
    std::atomic<bool> m_shuttingDown{false};
    // Set on first use (and by tests between their runs); read with acquire wherever used.
    std::atomic<ManagerServices*> m_services{nullptr};

    _log_trace_logic m_traceLogic{}; // filled once by the constructor

    // The panic lock: guards the panic trace logic's pointer (its references are its own).
    Platform::StdMutex m_panicLock;
    _log_trace_logic* m_panic GUARDED_BY(m_panicLock) = nullptr;

    // The per-name record counts; a backend keeps a pointer to its own.
    ChannelStatistics m_statistics;

    std::atomic<int64_t> m_scopeCounter{0}; // the last scope Id handed out; only incremented

    // Moved on once each change that may change an answer of CheckLevel is made: a table
    // published (Change: channels made, removed, linked, redirected, the default name), a backend
    // configured (ConfigureBackend), a level set (SetLevel), a reset for tests. Each thread keeps
    // the answers CheckLevel gave it last with the count it read before asking (acquire, against
    // the release of NoteChange): an answer stands while the count is still that one, so a change
    // made before a check began is always seen by it.
    std::atomic<uint64_t> m_changes{1};
};

} // namespace Logging
