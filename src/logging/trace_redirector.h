// The forwarder of the library's own trace: while the worker listens, self-trace records go
// through a gate to the process's own loopback listener.
#pragma once

#include <cstdint>
#include <memory>

#include "logging/services.h"
#include "platform/std_mutex.h"

namespace Logging {

class GateBackend;

class TraceRedirector {
public:
    // Starts a gate towards 127.0.0.1:`port`; 0 or LOGGING_RC_INVALID_PARAM.
    uint32_t Start(ChannelControl& channels, uint16_t minPort, uint16_t maxPort, uint16_t port);
    // The running gate, shared with the caller for one write; null when none runs.
    std::shared_ptr<GateBackend> Acquire();
    // Drops the gate; a write still running holds its own reference, and the gate goes with it.
    void Stop();

    // Fork handlers: held across the fork, and the running gate's own lock with it (tried for a
    // while only: false when another thread kept it; with `last`, true and the child drops the
    // gate, which it never calls nor destroys).
    void Lock() ACQUIRE(m_lock) { m_lock.Lock(); }
    void Unlock() RELEASE(m_lock) { m_lock.Unlock(); }
    bool TryHoldGate(bool last) REQUIRES(m_lock);
    void ReleaseGate(bool child) REQUIRES(m_lock);

private:
    Platform::StdMutex m_lock;
    std::shared_ptr<GateBackend> m_gate GUARDED_BY(m_lock);
    std::shared_ptr<GateBackend> m_held GUARDED_BY(m_lock);     // the gate held across a fork
    std::shared_ptr<GateBackend> m_forsaken GUARDED_BY(m_lock); // the gate a fork's last try did not get
};

} // namespace Logging
