// The process-wide logging manager: owns every channel (a name bound to one output), dispatches
// every record synchronously in the logging thread, answers the configuration calls, keeps
// per-name statistics and creates the predefined channels "null", "debugger" and "panic" on first
// use. It lives from its first use to process exit and is never destroyed, so logging stays safe
// for threads that log late.
//
// How records and changes meet: the channel table (outputs, links, redirections, the default
// name, the settings for new outputs) is one immutable value. A record takes a reference to the
// current table and walks it holding no lock of the manager; each output it reaches is written
// under that output's own lock, the only lock held while an output writes. A change copies the
// table, edits the copy and publishes it whole under the publisher's lock, which is never held
// while an output is called or a record is logged; it calls outputs (open, configure, stop)
// before or after that, under their own locks. So an output may change the table, or log,
// from inside its write, on any number of threads, and no record waits for a change nor a change
// for a record. A table goes with the last record that still walks it; outputs that a change
// removed are stopped first (a record that still finds one writes nothing to it).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"
#include "logging/log_record.h"
#include "logging/self_trace.h"
#include "logging/services.h"

namespace Logging {

class LoggingManager;

// The predefined channels.
class PredefinedChannels {
public:
    virtual ~PredefinedChannels() = default;
    virtual bool ChannelExists(const char* name, bool local) = 0;

    static bool IsPredefined(std::string_view name);
    // A null configuration for "null", a debugger configuration for "debugger" and "panic".
    static std::unique_ptr<ChannelConfig> MakeConfig(std::string_view name);
};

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
    bool ChannelExists(const char* name, bool local) override;
    bool CheckLevel(const char* name, int32_t level);
    uint32_t GetChannelConfig(const char* name, void** flat);
    uint32_t CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) override;
    std::string GetDefaultChannel() override;
    std::vector<std::string> GetChannelNames() override;
    std::map<std::string, int32_t> GetStatistics() override;
    // Names that records or calls gave (received records name any channel they like): past this
    // bound, names not yet counted are no longer entered.
    static constexpr size_t kMaxStatisticsNames = 4096;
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
    // Reads the configuration files once, on the first program record after initialisation (and
    // runs LOGGING_POST_INIT_CMD). Program records of other threads that arrive while it loads
    // wait for it and then go to the table it made. The loader's own records go ahead, and so do
    // records that an output makes while it writes (the loader may be waiting for that output).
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
    // The fork handlers' part of the manager (see StandardServices::PrepareFork). Before a fork,
    // HoldForFork takes every lock a record or a change of the table may hold: the configuration
    // loader's, every output's, the publisher's, the statistics' and the panic side's. Waiting
    // for an output that another thread holds is bounded: when one is not had in time, everything
    // taken is given back and the answer is false, so that the caller can let the others move on
    // and try again. With `last` (the fork has waited long enough) an output or the loader's lock
    // not had in time is left to its holder instead: the child stops such an output without
    // calling it and never destroys it. After the fork, both sides give back what was taken; the
    // child also frees the preallocated records that threads of the parent were using.
    // Tables (and with them, outputs) must not go while the fork handlers hold the locks that
    // destroying an output takes (a log-scope output's): both functions leave the references they
    // give up in `leftovers`, which the caller drops once every handler has let go.
    using ForkLeftovers = std::vector<std::shared_ptr<const void>>;
    bool HoldForFork(bool last, ForkLeftovers& leftovers);
    void ReleaseAfterFork(bool child, ForkLeftovers& leftovers);

    // Restores the state of a fresh process (channels, default name, statistics, start-up
    // settings, shutting-down flag). For tests only.
    void ResetForTesting();

private:
    // One channel as records see it: its output, the channels its records also go to and the
    // one they go to instead.
    struct Channel {
        std::shared_ptr<Backend> backend;
        // Names of channels that receive every record this one receives, in the order added.
        std::vector<std::string> links;
        // When set, records go to this channel instead: this output neither writes nor follows
        // its links.
        std::string redirect;

        // Adds a link: 0, or LOGGING_RC_CHANNEL_DOES_NOT_EXIST when `name` is linked already.
        uint32_t AddLink(const std::string& name);
        // Removes a link: 0, or LOGGING_RC_CHANNEL_DOES_NOT_EXIST when `name` is not linked.
        uint32_t RemoveLink(const std::string& name);
    };
    using ChannelMap = std::map<std::string, Channel, std::less<>>;

    // Everything a record reads of the manager, as one value that never changes once published:
    // a change copies the current table, edits the copy and publishes it whole (Change). Readers
    // hold a reference for as long as they use it, so a table and the outputs it lists live on
    // until the last record that found them is done. A published table keeps these: every link
    // and redirection names a channel of the table; no channel reaches itself through links and
    // redirections; the default name is a channel of the table or a predefined name. An output
    // is stopped once a table without it is published, with one exception: a kind change whose
    // new output cannot open beside the old one stops the old one first, and the current table
    // lists it, stopped, until the new one (or the channel's removal) is published.
    struct Table {
        ChannelMap channels;
        // The default channel's name; "debugger" at first. Never empty.
        std::string defaultName = "debugger";
        // Settings that making an output reads (Initialize sets them).
        std::string logFolder;
        uint16_t minPort = 24100;
        uint16_t maxPort = 24300;
    };
    using TablePtr = std::shared_ptr<const Table>;
    struct ReaderCache;
    class TableReader;

    LoggingManager();
    ~LoggingManager() override = default;
    void AtExit();

    // ---- The table ----
    // The current table, with a reference taken under the publisher's lock.
    TablePtr Snapshot() const;
    // Copies the current table, lets `edit` change the copy and publishes it, all under the
    // publisher's lock; `edit` answers whether to publish. An edit only changes the copy: it
    // calls no output and logs nothing (what it has to say it leaves in `notes`, which are traced
    // after the lock is released), so the lock is never held while anything else is waited for.
    template <class Edit>
    void Change(Edit&& edit);
    // Publishes `next` under the publisher's lock (which the caller holds) and sweeps the idle
    // threads' references; the references given up go to `released`, to be dropped after the
    // lock.
    void PublishLocked(TablePtr next, std::vector<TablePtr>& released);

    // ---- Looking up ----
    static bool IsPattern(const char* name);
    static const Channel* Find(const Table& table, std::string_view name);
    // The table's default name for a null or empty name, else the name itself.
    static std::string ResolveName(const Table& table, const char* name);
    // The names `name` (a pattern or not) stands for, in table order.
    static std::vector<std::string> ResolveChannels(const Table& table, const std::string& name);
    static bool CheckLinkLoop(const Table& table, const std::string& name);
    static void RepairDefault(Table& table);

    // ---- Outputs ----
    // Makes `name` when it is predefined and missing; answers whether the channel exists now.
    bool CreatePredefinedChannel(const std::string& name);
    // The same for a record that reads `table`: when it made the channel, the reader reads the
    // table again (views into the one read before are no longer valid) and the answer is true.
    bool CreatePredefinedChannelShared(TableReader& table, std::string_view name);
    // The outcome of making a channel: done, or the table changed under it and the caller asks
    // again.
    enum class Made { kDone, kRaced };
    // Makes an output for `config` and publishes it under `name` in place of `expected` (the
    // output the table had under that name when the caller looked, or none); `rc` is the answer.
    Made CreateChannel(const std::string& name, const ChannelConfig& config, const Backend* expected,
                       uint32_t& rc);
    // Puts an output of another kind (or a first one) in place of `old` under `name`.
    Made ReplaceChannel(const std::string& name, const ChannelConfig& config,
                        const std::shared_ptr<Backend>& old, uint32_t& rc);
    // Takes a channel out of `table` with every link and redirection to it; repairs the default.
    static void EraseChannel(Table& table, ChannelMap::iterator it);
    std::unique_ptr<Backend> MakeBackend(uint32_t type, const Table& settings);
    // SetConfig under the output's lock; a failure is traced as "<operation>: SetConfig ...".
    // False (and `rc` untouched) when the output was stopped meanwhile.
    bool ConfigureBackend(Backend& backend, const std::string& name, const ChannelConfig& config,
                          const char* operation, uint32_t& rc);
    // Marks the output stopped and stops it, under its lock.
    static void StopBackend(Backend& backend);

    // ---- Records ----
    struct Visited;
    // To a channel by name: once per record; counted; to its output when it exists.
    void WriteToChannel(const Table& table, std::string_view name, LogRecord& record, Visited& visited);
    // To a channel's output: to its redirection instead, or written (unless the output filters it
    // out) and then to its links.
    void WriteToBackend(const Table& table, const Channel& channel, LogRecord& record, Visited& visited);
    void NoteChannelName(const std::string& name);
    // Counts a record for `name`; answers its entry (null past the bound of names).
    std::atomic<int32_t>* CountChannelEvent(std::string_view name);
    template <class... Args>
    void Emit(int slot, int32_t level, Args&&... args);

    // ---- Configuration helpers ----
    // Answers true, after the "<operation>: invalid param" line, for a name the operation refuses.
    bool RefuseName(const char* name, bool patternAllowed, const char* operation);
    template <class Result, class Query>
    Result QueryChannel(const char* name, const char* operation, Result fallback, Query&& query);
    template <class Result, class Query>
    Result QueryCreatingBackend(const char* name, const char* operation, Result fallback, Query&& query);
    // Looks a channel up as the configuration queries do (a predefined channel is made on first
    // use, the name is counted) and answers what `take` makes of its configuration, read under
    // the output's lock; `missing` when there is no such channel.
    template <class Result, class Take>
    Result FindChannelConfig(const char* name, Result missing, Take&& take);
    // Runs `action` on every channel the name (or pattern) stands for.
    template <class Action>
    uint32_t ForEachChannel(const char* name, const char* operation, const char* missing, Action&& action);
    void RunEnvironmentCommands(const char* variable);
    void ReleasePanicLogic();

    // ---- Shared state --------------------------------------------------------------------------
    // Lock order, for the few places that hold more than one: the configuration loader's lock,
    // then outputs' locks (a record may nest them: an output that logs), then the publisher's,
    // the statistics' and the panic side's, each of which is held only around a few reads and
    // writes of memory and never while anything else is waited for.

    // The publisher's lock: guards m_table, and orders the changes of the table (each one copies
    // the table it replaces under it). Held only inside Snapshot, Change and the thread caches'
    // renewal, never while an output is called or a record is logged.
    mutable std::mutex m_publishLock;
    // The current table; never null. Written only under m_publishLock (PublishLocked); read under
    // it with a reference taken (Snapshot, TableReader).
    TablePtr m_table;
    // Every thread's cached reference (ReaderCache); the list is guarded by m_publishLock, each
    // entry's table by its own state.
    std::vector<ReaderCache*> m_readerCaches;
    // Moved on (under m_publishLock, after m_table) by every publication: a thread's cached
    // reference is the current table while the generation it read with it is still this one.
    std::atomic<uint64_t> m_generation{1};
    // The table whose outputs HoldForFork holds; set and cleared by the forking thread only,
    // between the fork handlers (which run with every lock of the manager held).
    TablePtr m_forkTable;
    // Likewise: the outputs HoldForFork holds, those it left to their holders (the last try
    // only) and whether it holds the configuration loader's lock.
    std::vector<Backend*> m_forkHeld;
    std::vector<std::shared_ptr<Backend>> m_forkForsaken;
    bool m_forkLoadHeld = false;

    // The configuration loader's lock: the first program record reads the configuration files
    // under it, once; records of other threads that arrive meanwhile wait for it (LoadConfigOnce).
    std::mutex m_configLoadLock;
    // The mode still to load: set by Initialize, cleared under m_configLoadLock once loaded.
    std::atomic<int32_t> m_pendingConfigMode{0};
    std::string m_configFolder; // written by Initialize, read under m_configLoadLock
    std::string m_configFile;   // written by Initialize, read under m_configLoadLock

    // Start-up settings: written by Initialize (before it starts the worker, which reads them)
    // and ResetForTesting, read-only in between; no lock.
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
    std::mutex m_panicLock;
    _log_trace_logic* m_panic = nullptr; // guarded by m_panicLock

    // The statistics lock: guards the map of per-name event counts. Entries are never removed
    // (but by ResetForTesting, after the channels), so an output keeps a pointer to its count
    // and counts its records without the lock.
    std::mutex m_statisticsLock;
    std::map<std::string, std::atomic<int32_t>, std::less<>> m_statistics; // guarded by m_statisticsLock

    std::atomic<int64_t> m_scopeCounter{0}; // the last scope Id handed out; only incremented
};

} // namespace Logging
