#include "logging/config_load.h"

#include <new>
#include <utility>

#include "logging/self_trace.h"

namespace Logging {
namespace {

// Set while the calling thread loads the configuration.
thread_local bool t_loading = false;

} // namespace

void ConfigLoad::SetFiles(std::string folder, std::string file) {
    Platform::StdMutexLock lock(m_lock);
    m_folder = std::move(folder);
    m_file = std::move(file);
}

void ConfigLoad::Arm(int32_t mode) {
    // After a load that runs now, which clears the mode it found when it ends.
    Platform::StdMutexLock lock(m_lock);
    m_pending.store(mode, std::memory_order_release);
}

void ConfigLoad::Disarm() { m_pending.store(0, std::memory_order_release); }

void ConfigLoad::Run(const Load& load) {
    // The loader's own records, and those a backend makes while it writes, go ahead: the loader
    // may be waiting for that backend.
    if (t_loading || WritingScope::IsWritingAny()) return;
    Platform::StdMutexLock lock(m_lock);
    const int32_t mode = m_pending.load(std::memory_order_acquire);
    if (mode == 0) return; // loaded while this thread waited
    struct Loading {
        std::atomic<int32_t>& pending;
        explicit Loading(std::atomic<int32_t>& p) : pending(p) { t_loading = true; }
        // Done, also when it failed: it is not tried again.
        ~Loading() {
            t_loading = false;
            pending.store(0, std::memory_order_release);
        }
    } loading(m_pending);
    load(mode, m_folder, m_file);
}

bool ConfigLoad::OnLoadingThread() { return t_loading; }

void ConfigLoad::Reset() {
    Platform::StdMutexLock lock(m_lock);
    m_pending.store(0);
    m_folder.clear();
    m_file.clear();
}

bool ConfigLoad::TryHoldForFork() { return m_lock.TryLock(); }

void ConfigLoad::ReleaseAfterFork(bool child, bool held) {
    if (held) {
        m_lock.Unlock();
        return;
    }
    if (child) {
        m_lock.ResetInForkedChild();
        m_pending.store(0);
    }
}

} // namespace Logging
