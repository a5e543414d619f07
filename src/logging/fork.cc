#include "logging/fork.h"

#include <chrono>
#include <pthread.h>
#include <thread>

#include "logging/manager.h"
#include "logging/thread.h"
#include "logging/worker.h"

namespace Logging {
namespace {

// How long a fork tries to take every output's lock before it goes on without those it could not.
constexpr std::chrono::seconds kForkWaitLimit{1};

} // namespace

// Lock order: the worker's lock, the log-scope writer's (taken once its thread is outside every
// channel; it writes files, which may rotate and self-trace, only there), the compression's (a
// rotation queues a compression), the manager's (the configuration loader's, every output's, then
// the table's, the statistics' and the panic side's), then the redirector's and its output's,
// which the self-trace of any of them takes last. The manager's outputs are tried for a while
// only: a thread may hold one while it waits for a log-scope queue held here, so when one is not
// had, everything is given back, the threads move on, and the fork tries again. It tries again for
// kForkWaitLimit at most: an output whose write has not ended by then (a console writing into a
// pipe nobody reads, a stalled disk) may never end, and the fork goes on without it, leaving it to
// its holder; the child never calls it (see LoggingManager::HoldForFork).
void ForkHandlers::Prepare() {
    LoggingManager& manager = LoggingManager::Instance();
    StandardServices& services = StandardServices::Instance();
    const auto giveUp = std::chrono::steady_clock::now() + kForkWaitLimit;
    for (;;) {
        // Past the limit, a lock still held by another thread is left to it (see HoldForFork).
        const bool last = std::chrono::steady_clock::now() >= giveUp;
        LoggingManager::ForkLeftovers leftovers; // dropped after the locks below
        services.LockForFork();
        if (manager.HoldForFork(last, leftovers)) {
            if (services.HoldRedirectorForFork(last)) return;
            manager.ReleaseAfterFork(false, leftovers);
        }
        services.UnlockAfterFork(false);
        leftovers.clear();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void ForkHandlers::Parent() {
    LoggingManager::ForkLeftovers leftovers; // dropped last, with every lock given back
    StandardServices& services = StandardServices::Instance();
    services.ReleaseRedirectorAfterFork(false);
    LoggingManager::Instance().ReleaseAfterFork(false, leftovers);
    services.UnlockAfterFork(false);
}

void ForkHandlers::Child() {
    LoggingManager::ForkLeftovers leftovers; // dropped last, with every lock given back
    StandardServices& services = StandardServices::Instance();
    services.ReleaseRedirectorAfterFork(true);
    LoggingManager::Instance().ReleaseAfterFork(true, leftovers);
    services.UnlockAfterFork(true);
}

void RegisterForkHandlers() {
    static const bool registered = [] {
        ::pthread_atfork(&ForkHandlers::Prepare, &ForkHandlers::Parent, &ForkHandlers::Child);
        return true;
    }();
    (void)registered;
}

} // namespace Logging
