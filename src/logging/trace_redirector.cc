#include "logging/trace_redirector.h"

#include <chrono>
#include <vector>

#include "logging/gate_backend.h"
#include "logging/self_trace.h"

namespace Logging {

uint32_t TraceRedirector::Start(ChannelControl& channels, uint16_t minPort, uint16_t maxPort, uint16_t port) {
    auto gate = std::make_shared<GateBackend>(channels, minPort, maxPort);
    GateConfig config;
    config.server = "127.0.0.1";
    config.port = port;
    config.filter = false;
    uint32_t rc;
    {
        BackendLockHold lock(gate->Lock());
        rc = gate->SetConfig("trace-redirector", config);
    }
    if (rc != LOGGING_RC_NOERROR) {
        SelfTraceFormat("Unable to start trace redirector");
        return LOGGING_RC_INVALID_PARAM;
    }
    Platform::StdMutexLock guard(m_lock);
    m_gate = std::move(gate);
    return LOGGING_RC_NOERROR;
}

// The gate's lock taken here stays held until ReleaseGate, in another function: the analysis
// cannot follow that.
bool TraceRedirector::TryHoldGate(bool last) NO_THREAD_SAFETY_ANALYSIS {
    if (m_gate == nullptr) return true;
    if (!m_gate->Lock().TryLockFor(std::chrono::microseconds(2000))) {
        if (!last) return false;
        m_forsaken = m_gate;
        return true;
    }
    m_held = m_gate;
    return true;
}

// Leaves the gate's lock TryHoldGate took (see there).
void TraceRedirector::ReleaseGate(bool child) NO_THREAD_SAFETY_ANALYSIS {
    if (m_held != nullptr) m_held->Lock().Unlock();
    m_held.reset();
    if (child && m_forsaken != nullptr) {
        // A thread of the parent was writing to the gate: the child sends nothing through it
        // and never destroys it.
        static auto* const kForsaken = new std::vector<std::shared_ptr<GateBackend>>();
        m_forsaken->Lock().ForsakeInChild();
        kForsaken->push_back(m_forsaken);
        m_gate.reset();
    }
    m_forsaken.reset();
}

std::shared_ptr<GateBackend> TraceRedirector::Acquire() {
    Platform::StdMutexLock guard(m_lock);
    return m_gate;
}

void TraceRedirector::Stop() {
    std::shared_ptr<GateBackend> gate;
    {
        Platform::StdMutexLock guard(m_lock);
        gate.swap(m_gate);
    }
    // A write still running holds its own reference; the gate goes with the last one.
}

} // namespace Logging
