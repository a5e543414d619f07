// Loading the configuration once: Initialize arms it, the first program record loads it (the
// configuration files, then LOGGING_POST_INIT_CMD). Program records of other threads that arrive
// while it loads wait for it and then go to the table it made. The loader's own records go ahead,
// and so do records that a backend makes while it writes (the loader may be waiting for that
// backend).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/std_mutex.h"

namespace Logging {

class ConfigLoad {
public:
    using Load = std::function<void(int32_t mode, const std::string& folder, const std::string& file)>;

    // Where the files are (the modes of ConfigFileLoader).
    void SetFiles(std::string folder, std::string file);
    // Makes `mode` the one to load on the next call of Once (after a load that runs now).
    void Arm(int32_t mode);
    // Nothing more to load; does not wait for a load that runs now.
    void Disarm();
    // Runs `load` once after Arm (see above); a load that fails is not tried again.
    template <class Loader>
    void Once(Loader&& load) {
        if (m_pending.load(std::memory_order_acquire) != 0) Run(std::forward<Loader>(load));
    }
    // Nothing to load, no files.
    void Reset();
    // Whether the calling thread is loading the configuration right now.
    static bool OnLoadingThread();

    // Fork handlers' part: the loader's lock, tried (false when a thread loads right now). After
    // the fork, a lock that was held is given back; a child whose fork did not hold it (a thread
    // of the parent was loading) does not load again, nor wait for that thread: it goes on with
    // the table as the fork found it.
    // The lock is held from one to the other, across functions the analysis cannot follow.
    bool TryHoldForFork() NO_THREAD_SAFETY_ANALYSIS;
    void ReleaseAfterFork(bool child, bool held) NO_THREAD_SAFETY_ANALYSIS;

private:
    void Run(const Load& load);

    // Held while the configuration loads; records of other threads wait for it.
    Platform::StdMutex m_lock;
    // The mode still to load: set by Arm and cleared once loaded, both under m_lock; cleared by
    // Disarm.
    std::atomic<int32_t> m_pending{0};
    std::string m_folder GUARDED_BY(m_lock);
    std::string m_file GUARDED_BY(m_lock);
};

} // namespace Logging
