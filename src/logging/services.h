// The seam between the logging manager and the parts of the library below it. The control-command
// interpreter, the configuration loader, the datagram receiver, the gate and the worker change
// and read the channels through ChannelControl, which the manager implements and hands them; the
// manager reaches the worker, the trace redirector and the backends of the kinds it does not make
// through ManagerServices, which StandardServices (standard_services.h) implements. None of those
// parts includes the manager. The manager includes standard_services.h for one thing only: to
// install StandardServices as its services on first use (tests install others); everything else
// it asks of them goes through ManagerServices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/backend.h"
#include "logging/channel_config.h"
#include "logging/log_record.h"

namespace Logging {

// The manager's channel operations as the parts below it use them (LoggingManager gives the
// meaning of each).
class ChannelControl {
public:
    // Records.
    virtual void Dispatch(LogRecord& record) = 0;

    // Queries.
    virtual std::string GetDefaultChannel() = 0;
    virtual std::vector<std::string> GetChannelNames() = 0;
    virtual uint32_t CloneChannelConfig(const char* name, std::unique_ptr<ChannelConfig>& out) = 0;
    virtual std::map<std::string, int32_t> GetStatistics() = 0;
    virtual bool GetUsageCount(const char* name, uint64_t& count) = 0;
    virtual std::vector<std::string> GetLinks(const char* name) = 0;
    virtual std::string GetRedirect(const char* name) = 0;
    virtual std::vector<std::string> GetPropertyName(const char* name, bool all) = 0;
    virtual uint32_t GetProperty(const char* name, const char* property, std::string& value) = 0;
    virtual uint32_t GetDWordProperty(const char* name, const char* property, uint32_t& value) = 0;

    // Changes.
    virtual uint32_t SetProperty(const char* name, const char* property, const char* value) = 0;
    virtual uint32_t SetLevel(const char* name, int32_t level) = 0;
    virtual uint32_t SetDefaultChannel(const char* name) = 0;
    virtual uint32_t TuneChannel(const char* name, const ChannelConfig& config) = 0;
    virtual uint32_t RemoveChannel(const char* name) = 0;
    virtual uint32_t LinkChannel(const char* from, const char* to) = 0;
    virtual uint32_t UnlinkChannel(const char* from, const char* to) = 0;
    virtual uint32_t RedirectChannel(const char* from, const char* to) = 0;

    // Settings of start-up.
    virtual uint16_t MinPort() = 0;
    virtual uint16_t MaxPort() = 0;
    virtual const std::string& ControlPipeName() const = 0;
    virtual bool IsShuttingDown() const = 0;

protected:
    ~ChannelControl() = default;
};

// Services a further layer plugs into the manager: the worker thread with its control endpoint
// and loopback listener, the trace redirector, the control-command interpreter and the backends
// of the log-scope, gate and file-folder kinds. Without them the manager runs as it does when its
// internal socket cannot be bound: no worker, no redirector, no environment commands.
class ManagerServices {
public:
    virtual ~ManagerServices() = default;
    // Starts the worker when the internal socket can be bound; true when a worker runs (it has
    // signalled readiness before this returns).
    virtual bool StartWorker(ChannelControl& manager, bool controlPipe, bool listener) = 0;
    // Sends the worker its "exit" (called before the channels are removed).
    virtual void SignalWorkerExit(ChannelControl& manager) = 0;
    // Joins the worker, releases the internal socket.
    virtual void JoinWorker(ChannelControl& manager) = 0;
    // Stops and joins the library's background work (compression) at shutdown, whether or not a
    // worker ran.
    virtual void StopBackgroundWork() {}
    // Runs a ";"-separated list of control commands; replies are discarded.
    virtual void RunCommands(ChannelControl& manager, const std::string& commands) = 0;
    // The redirected self-trace path; false when no redirector runs (the record is dropped).
    virtual bool Redirect(LogRecord& record) = 0;
    // A backend of a kind the manager does not make itself, or null.
    virtual std::unique_ptr<Backend> MakeBackend(ChannelControl& manager, uint32_t type,
                                                 const std::string& logFolder, uint16_t minPort,
                                                 uint16_t maxPort) = 0;
};

} // namespace Logging
