// The standard services the manager is given (ManagerServices): the library's worker, one thread
// that serves the internal datagram socket (whose "exit" stops it), the loopback listener (records
// and channel-list requests of other processes, and the library's own redirected trace) and the
// control endpoint; the trace redirector it starts (trace_redirector.h); the control commands;
// and the backends of the kinds the manager does not make itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logging/services.h"
#include "logging/trace_redirector.h"
#include "platform/std_mutex.h"

namespace Logging {

class StandardServices : public ManagerServices {
public:
    // The process's services (installed in the manager on its first use).
    static StandardServices& Instance();

    bool StartWorker(ChannelControl& manager, bool controlPipe, bool listener) override;
    void SignalWorkerExit(ChannelControl& manager) override;
    void JoinWorker(ChannelControl& manager) override;
    void StopBackgroundWork() override;
    void RunCommands(ChannelControl& manager, const std::string& commands) override;
    bool Redirect(LogRecord& record) override;
    std::unique_ptr<Backend> MakeBackend(ChannelControl& manager, uint32_t type, const std::string& logFolder,
                                         uint16_t minPort, uint16_t maxPort) override;

    // The ports the worker's sockets are bound to (0 when not running).
    uint16_t InternalPort() const;
    uint16_t ListenerPort() const;
    // The control endpoint's path ("" when none).
    std::string ControlPath() const;

    // The fork handlers' parts (see fork.h), in the order a fork takes them: LockForFork takes the
    // worker's lock and the log-scope writers' and the compression's (false, and nothing held,
    // when the compression's rename lock is not had in time and `last` is not set: see
    // TxtWriter::PrepareFork); HoldRedirectorForFork, once the manager's locks are held, the
    // redirector's and its gate's (false, and nothing held, when the gate's is not had in time and
    // `last` is not set). After the fork each side gives them back in the opposite order; a child
    // also closes its copies of the worker's descriptors.
    bool LockForFork(bool last);
    bool HoldRedirectorForFork(bool last);
    void ReleaseRedirectorAfterFork(bool child);
    void UnlockAfterFork(bool child);

private:
    StandardServices();
    struct Worker;
    static void WorkerThread(void* argument);

    mutable Platform::StdMutex m_lock;
    std::unique_ptr<Worker> m_worker GUARDED_BY(m_lock);
    TraceRedirector m_redirector;
};

} // namespace Logging
