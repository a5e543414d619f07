// The library across fork(): the handlers that RegisterForkHandlers (logging_thread.h) installs. Before a
// fork they take, in order, the worker's lock, the log-scope writers' and the compression's
// (StandardServices), the manager's (LoggingManager::HoldForFork), then the trace redirector's,
// so that no thread of the parent is inside any of them when the child is made; after it both
// sides give them back, and the child forgets the threads that live on in the parent only. The
// manager's own part (LoggingManager::HoldForFork and ReleaseAfterFork) is defined with them.
#pragma once

namespace Logging {

struct ForkHandlers {
    static void Prepare();
    static void Parent();
    static void Child();
};

} // namespace Logging
