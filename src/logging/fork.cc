#include "logging/fork.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

#include "logging/dispatch.h"
#include "logging/logging_thread.h"
#include "logging/manager.h"
#include "logging/standard_services.h"

namespace Logging {
namespace {

// How long a fork tries to take every backend's lock before it goes on without those it could not.
constexpr std::chrono::seconds kForkWaitLimit{1};
// How long a fork waits for a backend that another thread holds before it gives everything back
// and lets the holders move on (see LoggingManager::HoldForFork).
constexpr std::chrono::microseconds kForkOutputWait{2000};

std::atomic<LoggingManager::ForkHook> g_forkHook{nullptr};

void CallForkHook(ChannelTable& channels, LoggingManager::ForkStep step, bool last) {
    if (const LoggingManager::ForkHook hook = g_forkHook.load(std::memory_order_relaxed))
        hook(channels, step, last);
}

} // namespace

void LoggingManager::SetForkHookForTesting(ForkHook hook) { g_forkHook = hook; }

// ---- The manager's part ------------------------------------------------------------------------

// The locks taken here stay held until ReleaseAfterFork, in another function: the analysis cannot
// follow that.
bool LoggingManager::HoldForFork(bool last, ForkLeftovers& leftovers) NO_THREAD_SAFETY_ANALYSIS {
    const bool loadHeld = m_configLoad.TryHoldForFork();
    if (!loadHeld && !last) return false;
    // Every try first looks at the table and tries its backends without the publisher's lock, in
    // the lock order: a backend's write may read the table (a gate asks for the default name), so
    // a thread writing to it, to be had, must be able to take the publisher's lock meanwhile.
    TablePtr looked = Snapshot();
    std::vector<Backend*> held;
    std::vector<std::shared_ptr<Backend>> forsaken;
    const auto giveBack = [&]() NO_THREAD_SAFETY_ANALYSIS {
        for (Backend* backend : held) backend->Lock().Unlock();
        m_configLoad.ReleaseAfterFork(false, loadHeld);
        leftovers.push_back(std::move(looked));
        return false;
    };
    // False when the backend was not had in time and this is not the last try; the last try
    // leaves such a backend to its holder.
    const auto hold = [&](const std::shared_ptr<Backend>& backend) NO_THREAD_SAFETY_ANALYSIS {
        if (backend->Lock().TryLockFor(kForkOutputWait)) {
            held.push_back(backend.get());
        } else if (last) {
            forsaken.push_back(backend);
        } else {
            return false;
        }
        return true;
    };
    held.reserve(looked->channels.size());
    CallForkHook(m_channels, ForkStep::kBeforeBackends, last);
    for (const auto& entry : looked->channels) {
        if (!hold(entry.second.backend)) return giveBack();
    }
    CallForkHook(m_channels, ForkStep::kBeforeHold, last);
    TablePtr table;
    if (!last) {
        // Changed meanwhile: a backend made since is not held.
        if (!m_channels.HoldForFork(looked)) return giveBack();
        table = looked;
    } else {
        // The last try holds the table whatever it became, so that a thread that keeps changing
        // it cannot send the fork round again, and under it tries only the backends made since
        // its look (for a bounded time each: the publisher's holders wait for nothing).
        table = m_channels.HoldCurrentForFork();
        if (table != looked) {
            for (const auto& entry : table->channels) {
                const std::shared_ptr<Backend>& backend = entry.second.backend;
                const auto same = [&](const std::shared_ptr<Backend>& other) { return other == backend; };
                if (std::find(held.begin(), held.end(), backend.get()) == held.end() &&
                    std::find_if(forsaken.begin(), forsaken.end(), same) == forsaken.end()) {
                    hold(backend);
                }
            }
        }
    }
    m_statistics.Lock();
    m_panicLock.Lock();
    m_forkTable = std::move(table);
    // The backends held from the look stay held across the fork, those the current table no
    // longer lists too: the look keeps them.
    m_forkLooked = std::move(looked);
    m_forkHeld = std::move(held);
    m_forkForsaken = std::move(forsaken);
    m_forkLoadHeld = loadHeld;
    return true;
}

// Leaves the locks HoldForFork took (see there).
void LoggingManager::ReleaseAfterFork(bool child, ForkLeftovers& leftovers) NO_THREAD_SAFETY_ANALYSIS {
    if (child) {
        PreallocatedRecords::FreeOthersInChild();
        // Backends that a thread of the parent kept writing to through the fork's whole wait
        // were left halfway: the child stops them without calling them (their write would wait
        // here too) and never destroys them. Its records to them are counted, not written.
        static auto* const kForsaken = new std::vector<std::shared_ptr<Backend>>();
        for (std::shared_ptr<Backend>& backend : m_forkForsaken) {
            backend->Lock().ForsakeInChild();
            backend->MarkStopped();
            kForsaken->push_back(std::move(backend));
        }
    }
    m_panicLock.Unlock();
    m_statistics.Unlock();
    m_channels.ReleaseAfterFork(child, leftovers);
    for (Backend* backend : m_forkHeld) backend->Lock().Unlock();
    m_configLoad.ReleaseAfterFork(child, m_forkLoadHeld);
    m_forkHeld.clear();
    m_forkForsaken.clear();
    leftovers.push_back(std::move(m_forkTable));
    leftovers.push_back(std::move(m_forkLooked));
}

// ---- The handlers ------------------------------------------------------------------------------

// Lock order: the worker's lock, the log-scope writer's (taken once its thread is outside every
// channel; it writes files, which may rotate and self-trace, only there), the compression's (a
// rotation queues a compression), the manager's (the configuration loader's, every backend's, then
// the table's, the statistics' and the panic side's), then the redirector's and its backend's,
// which the self-trace of any of them takes last. The manager's backends are tried for a while
// only: a thread may hold one while it waits for a log-scope queue held here, so when one is not
// had, everything is given back, the threads move on, and the fork tries again. It tries again for
// kForkWaitLimit at most: a backend whose write has not ended by then (a console writing into a
// pipe nobody reads, a stalled disk) may never end, and the fork goes on without it, leaving it to
// its holder; the child never calls it. That last try holds the table once it has tried the
// backends it looked at, and then tries only those made since, so that a thread changing the
// table all the while cannot make it try again (see LoggingManager::HoldForFork).
void ForkHandlers::Prepare() {
    LoggingManager& manager = LoggingManager::Instance();
    StandardServices& services = StandardServices::Instance();
    const auto giveUp = std::chrono::steady_clock::now() + kForkWaitLimit;
    for (;;) {
        // Past the limit, a lock still held by another thread is left to it (see HoldForFork).
        const bool last = std::chrono::steady_clock::now() >= giveUp;
        LoggingManager::ForkLeftovers leftovers; // dropped after the locks below
        if (services.LockForFork(last)) {
            if (manager.HoldForFork(last, leftovers)) {
                if (services.HoldRedirectorForFork(last)) return;
                manager.ReleaseAfterFork(false, leftovers);
            }
            services.UnlockAfterFork(false);
        }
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
