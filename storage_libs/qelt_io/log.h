// The runtime's log queue, shared by the process code and the log calls.
#pragma once

namespace qelt_internal {

// Whether messages wait for delivery.
bool LogPending();
// Hands the messages waiting now to the log handler (on the calling thread).
void DeliverLog();
// Wakes the running event loop so that it delivers what was queued.
void WakeLoop();
// Delivers the waiting messages on the running event loop and waits; false when no loop runs.
bool DeliverOnLoop();

} // namespace qelt_internal
