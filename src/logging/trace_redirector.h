// The forwarder of the library's own trace: while the worker listens, self-trace records go
// through a gate to the process's own loopback listener.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "logging/services.h"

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
    void Lock() { m_lock.lock(); }
    void Unlock() { m_lock.unlock(); }
    bool TryHoldGate(bool last);
    void ReleaseGate(bool child);

private:
    std::mutex m_lock;
    std::shared_ptr<GateBackend> m_gate;     // guarded by m_lock
    std::shared_ptr<GateBackend> m_held;     // the gate held across a fork (under m_lock)
    std::shared_ptr<GateBackend> m_forsaken; // the gate a fork's last try did not get (under m_lock)
};

} // namespace Logging
