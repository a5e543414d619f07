// The process-wide logging manager: owns every channel (a name bound to one output), dispatches
// every record synchronously in the logging thread, answers the configuration calls, keeps
// per-name statistics and creates the predefined channels "null", "debugger" and "panic" on first
// use. It lives from its first use to process exit and is never destroyed, so logging stays safe
// for threads that log late.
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

#include "core/sync/mutex.h"
#include "core/sync/rw_mutex.h"
#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"
#include "logging/log_record.h"

namespace Logging {

class LoggingManager;

// Services a further layer plugs into the manager: the worker thread with its control endpoint
// and loopback listener, the trace redirector, the control-command interpreter and the outputs
// of the log-scope, gate and file-folder kinds. Without them the manager runs as it does when its
// internal socket cannot be bound: no worker, no redirector, no environment commands.
class ManagerServices {
public:
    virtual ~ManagerServices() = default;
    // Starts the worker when the internal socket can be bound; true when a worker runs (it has
    // signalled readiness before this returns).
    virtual bool StartWorker(LoggingManager& manager, bool controlPipe, bool listener) = 0;
    // Sends the worker its "exit" (called before the channels are removed).
    virtual void SignalWorkerExit(LoggingManager& manager) = 0;
    // Joins the worker, releases the internal socket.
    virtual void JoinWorker(LoggingManager& manager) = 0;
    // Stops and joins the library's background work (compression) at shutdown, whether or not a
    // worker ran.
    virtual void StopBackgroundWork() {}
    // Runs a ";"-separated list of control commands; replies are discarded.
    virtual void RunCommands(LoggingManager& manager, const std::string& commands) = 0;
    // The redirected self-trace path; false when no redirector runs (the record is dropped).
    virtual bool Redirect(LogRecord& record) = 0;
    // An output of a kind the manager does not make itself, or null.
    virtual std::unique_ptr<Backend> MakeBackend(uint32_t type, const std::string& logFolder,
                                                 uint16_t minPort, uint16_t maxPort) = 0;
};

// The default channel's name and the predefined channels.
class PredefinedChannels {
public:
    virtual ~PredefinedChannels() = default;
    virtual bool ChannelExists(const char* name, bool local) = 0;

    static bool IsPredefined(std::string_view name);
    // A null configuration for "null", a debugger configuration for "debugger" and "panic".
    static std::unique_ptr<ChannelConfig> MakeConfig(std::string_view name);

protected:
    // The default name for a null or empty name, else the name itself.
    std::string ResolveName(const char* name) const;
    std::string m_defaultName = "debugger"; // guarded by the manager's table lock
};

class LoggingManager : public PredefinedChannels {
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
    void Dispatch(LogRecord& record);
    // The redirected self-trace path.
    void SelfTrace(LogRecord& record);

    // ---- Configuration and queries --------------------------------------------------------------
    bool ChannelExists(const char* name, bool local) override;
    bool CheckLevel(const char* name, int32_t level);
    uint32_t GetChannelConfig(const char* name, void** flat);
    uint32_t CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out);
    std::string GetDefaultChannel();
    std::vector<std::string> GetChannelNames();
    std::map<std::string, int32_t> GetStatistics();
    // Names that records or calls gave (received records name any channel they like): past this
    // bound, names not yet counted are no longer entered.
    static constexpr size_t kMaxStatisticsNames = 4096;
    bool GetUsageCount(const char* name, uint64_t& count);
    std::vector<std::string> GetLinks(const char* name);
    std::string GetRedirect(const char* name);
    std::vector<std::string> GetPropertyName(const char* name, bool all);
    uint32_t GetProperty(const char* name, const char* property, std::string& value);
    uint32_t GetDWordProperty(const char* name, const char* property, uint32_t& value);
    uint32_t SetProperty(const char* name, const char* property, const char* value);
    uint32_t SetLevel(const char* name, int32_t level);
    uint32_t SetDefaultChannel(const char* name);
    uint32_t TuneChannel(const char* name, const ChannelConfig& config);
    uint32_t RemoveChannel(const char* name);
    void RemoveAllChannels();
    uint32_t LinkChannel(const char* from, const char* to);
    uint32_t UnlinkChannel(const char* from, const char* to);
    uint32_t RedirectChannel(const char* from, const char* to);
    void FlushAll();

    // ---- Start-up and shutdown ------------------------------------------------------------------
    int32_t Initialize(const _log_init_config* config, _log_trace_logic* panic);
    bool Shutdown(int32_t cookie);
    bool IsShuttingDown() const { return m_shuttingDown.load(std::memory_order_acquire); }
    // Reads the configuration files once, on the first program record after initialisation.
    void LoadConfigOnce();
    _log_trace_logic* GetTraceLogic() { return &m_traceLogic; }

    // ---- The panic side -------------------------------------------------------------------------
    // Replaces the panic trace logic with a stub over `backend`.
    void SetPanicBackend(std::shared_ptr<Backend> backend);
    // The panic trace logic with a reference taken (the caller releases it), or null.
    _log_trace_logic* AcquirePanicLogic();

    // ---- Settings ---------------------------------------------------------------------------------
    // Read under the table lock, which the caller must not hold.
    std::string LogFolder();
    uint16_t MinPort();
    uint16_t MaxPort();
    const std::string& ControlPipeName() const { return m_pipeName; }
    int32_t ConfigMode() const { return m_configMode; }
    // A thread waits for the table or holds it exclusively.
    bool TableWanted() const { return m_gateClosers.load() != 0; }
    void SetServices(ManagerServices* services) { m_services.store(services, std::memory_order_release); }
    ManagerServices* Services() const { return m_services.load(std::memory_order_acquire); }

    // Restores the state of a fresh process (channels, default name, statistics, start-up
    // settings, shutting-down flag). For tests only.
    void ResetForTesting();

private:
    class ReadHold;
    class WriteHold;
    struct alignas(64) GateSlot {
        std::atomic<int32_t> readers{0};
    };
    static constexpr size_t kGateSlots = 32;
    GateSlot& Slot();
    // False when the caller must take the table lock shared instead.
    bool EnterGate();
    void LeaveGate();
    void LeaveSlot(GateSlot& slot);
    // Closes the gate and waits until every other thread has left it.
    void CloseGate();
    template <typename Take>
    uint32_t WithChannelConfig(const char* name, Take take);
    LoggingManager();
    ~LoggingManager() override = default;
    void AtExit();

    struct Visited;
    using ChannelMap = std::map<std::string, std::shared_ptr<Backend>, std::less<>>;

    static bool IsPattern(const char* name);
    Backend* FindBackend(std::string_view name);
    std::vector<std::string> ResolveChannels(const std::string& name);
    bool CreatePredefinedChannel(const std::string& name);
    // Makes a missing predefined channel while the caller holds the table lock shared (`hold`):
    // gives the shared hold up, makes the channel under the exclusive lock, takes the hold again.
    void CreatePredefinedChannelShared(const std::string& name, ReadHold& hold);
    uint32_t CreateChannel(const std::string& name, const ChannelConfig& config);
    // SetConfig under the output's own lock; a failure is traced as "<operation>: SetConfig ...".
    uint32_t ConfigureBackend(const std::shared_ptr<Backend>& backend, const std::string& name,
                              const ChannelConfig& config, const char* operation);
    std::unique_ptr<Backend> MakeBackend(uint32_t type);
    const ChannelConfig* FindChannelConfig(const std::string& name);
    bool CheckLinkLoop(const std::string& name);
    void RepairDefault();
    void NoteChannelName(const std::string& name);
    // Counts a record for `name`; answers its entry (null past the bound of names).
    std::atomic<int32_t>* CountChannelEvent(std::string_view name);
    void WriteToChannel(std::string_view name, LogRecord& record, Visited& visited);
    void WriteToBackend(Backend& backend, LogRecord& record, Visited& visited);
    void RunEnvironmentCommands(const char* variable);
    void ReleasePanicLogic();

    template <class... Args>
    void Emit(int slot, int32_t level, Args&&... args);
    // Answers true, after the "<operation>: invalid param" line, for a name the operation refuses.
    bool RefuseName(const char* name, bool patternAllowed, const char* operation);
    template <class Result, class Query>
    Result QueryBackend(const char* name, const char* operation, Result fallback, Query&& query);
    template <class Result, class Query>
    Result QueryCreatingBackend(const char* name, const char* operation, Result fallback, Query&& query);
    // Runs `action` on every channel the name (or pattern) stands for, under the shared lock.
    template <class Action>
    uint32_t ForEachChannel(const char* name, const char* operation, const char* missing, Action&& action);

    // The table lock: held shared to read and exclusive to change the channel table, the default
    // channel's name (m_defaultName) and the settings that making an output reads. Each output
    // has a lock of its own for its writes and properties (BackendWrite). Readers go through the
    // gate instead while no thread wants the table exclusively (ReadHold, WriteHold): a reader
    // counts itself into the slot of its thread, which mostly no other thread touches, where the
    // lock would make every record of every thread write to the same lines.
    Common::RwMutex m_tableLock;
    GateSlot m_gateSlots[kGateSlots];
    std::atomic<int32_t> m_gateClosers{0}; // threads closing the gate or holding it closed
    std::atomic<uint32_t> m_gateLeft{0};   // moved on when a reader leaves a closed gate
    ChannelMap m_channels;                 // guarded by m_tableLock
    std::string m_logFolder;               // guarded by m_tableLock
    uint16_t m_minPort = 24100;            // guarded by m_tableLock
    uint16_t m_maxPort = 24300;            // guarded by m_tableLock
    std::string m_configFolder;            // guarded by m_tableLock (read by LoadConfigOnce under it)
    std::string m_configFile;              // guarded by m_tableLock (read by LoadConfigOnce under it)

    // Start-up settings: written by Initialize (before it starts the worker, which reads them)
    // and ResetForTesting, read-only in between; no lock.
    bool m_controlPipe = true;
    bool m_listener = true;
    int32_t m_configMode = 2;
    int32_t m_cookie = 0;
    std::string m_pipeName;

    std::atomic<int32_t> m_pendingConfigMode{0}; // taken once under the exclusive m_tableLock
    std::atomic<bool> m_workerRunning{false};
    std::atomic<bool> m_shuttingDown{false};
    std::atomic<ManagerServices*> m_services{nullptr};

    _log_trace_logic m_traceLogic{}; // filled once by the constructor

    // The panic lock: guards the panic trace logic's pointer (its references are its own).
    std::mutex m_panicLock;
    _log_trace_logic* m_panic = nullptr; // guarded by m_panicLock

    // The statistics lock: guards the map of per-name event counts. Entries are never removed
    // (but by ResetForTesting, after the channels), so a channel keeps a pointer to its count and
    // counts its records without the lock.
    Common::Mutex m_statisticsLock;
    std::map<std::string, std::atomic<int32_t>, std::less<>> m_statistics; // guarded by m_statisticsLock

    std::atomic<int64_t> m_scopeCounter{0};
};

} // namespace Logging
