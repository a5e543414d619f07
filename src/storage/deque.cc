/*
 * Holds the queue's out-of-line parts: building its expression errors and taking its spin lock
 * with growing back-off, so a long wait stops burning a core.
 */
#include "storage/deque.h"

#include <sched.h>

#include "core/thread/common_thread.h"
#include "messages/message_keys.h"

namespace Jarvel::Concurrency {

Common::Error MakeExpressionError(const Common::TraceLocation& location, uint32_t code,
                                  Common::MessageKey text, const char* condition) noexcept {
    return Common::MakeFieldError(location, code, text,
                                  {Common::ErrorField::String("Expression", condition)});
}

void YieldProcessor() noexcept { sched_yield(); }

void SpinLock::Lock() noexcept {
    // The exchange answers the former word: 0 means this thread just took the lock, and acquire
    // pairs with the release store in Unlock.
    for (uint32_t retry = 0; m_word.exchange(1, std::memory_order_acquire) == 1; ++retry) {
        if (retry < 4) continue;
        if (retry < 16) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else if (retry < 32) {
            YieldProcessor();
        } else {
            Common::Sleep(1);
        }
    }
}

} // namespace Jarvel::Concurrency
