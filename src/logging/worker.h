// The library's worker: one thread that serves the internal datagram socket (whose "exit" stops
// it), the loopback listener (records and channel-list requests of other processes, and the
// library's own redirected trace) and the control endpoint. Also the trace redirector, a gate
// aimed at the process's own listener, and the outputs of the kinds the manager does not make.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "logging/manager.h"

namespace Logging {

class GateBackend;

class StandardServices : public ManagerServices {
public:
    // The process's services (installed in the manager on its first use).
    static StandardServices& Instance();

    bool StartWorker(LoggingManager& manager, bool controlPipe, bool listener) override;
    void SignalWorkerExit(LoggingManager& manager) override;
    void JoinWorker(LoggingManager& manager) override;
    void StopBackgroundWork() override;
    void RunCommands(LoggingManager& manager, const std::string& commands) override;
    bool Redirect(LogRecord& record) override;
    std::unique_ptr<Backend> MakeBackend(uint32_t type, const std::string& logFolder, uint16_t minPort,
                                         uint16_t maxPort) override;

    // The ports the worker's sockets are bound to (0 when not running).
    uint16_t InternalPort() const;
    uint16_t ListenerPort() const;
    // The control endpoint's path ("" when none).
    std::string ControlPath() const;

    // Trace redirector: starts a gate towards 127.0.0.1:`port`; 0 or LOGGING_RC_INVALID_PARAM.
    uint32_t StartRedirector(uint16_t minPort, uint16_t maxPort, uint16_t port);
    void StopRedirector();

    // Fork handlers (see RegisterForkHandlers).
    void PrepareFork();
    void ParentAfterFork();
    void ChildAfterFork();

private:
    StandardServices();
    struct Worker;
    static void WorkerThread(void* argument);

    mutable std::mutex m_lock;
    std::unique_ptr<Worker> m_worker;
    std::mutex m_redirectorLock;
    std::shared_ptr<GateBackend> m_redirector;
};

} // namespace Logging
