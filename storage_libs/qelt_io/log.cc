// The runtime's log output: messages are queued by any thread and handed to the log handler by
// the event-loop thread. The handler is called with the handler lock held, so that removing it
// waits for a call in progress and no call follows the removal.
#include "qelt_io/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "private/qelt_private.h"

namespace {

constexpr size_t kMaxQueued = 100000;
constexpr size_t kMaxMessage = 4096;

std::atomic<int32_t> g_level{QELT_LOG_INFO};

std::mutex g_queue_mu;
std::deque<std::pair<int, std::string>> g_queue;
std::atomic<size_t> g_pending{0};
size_t g_dropped = 0;
bool g_terminated = false;

std::mutex g_handler_mu;
qelt_log_handler_fn g_handler = nullptr;

} // namespace

namespace qelt_internal {

bool LogPending() { return g_pending.load() != 0; }

void DeliverLog() {
    // One batch, what is queued now: a busy producer cannot keep the caller here.
    std::deque<std::pair<int, std::string>> batch;
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(g_queue_mu);
        batch.swap(g_queue);
        dropped = g_dropped;
        g_dropped = 0;
        g_pending = 0;
    }
    if (batch.empty() && dropped == 0) return;
    std::lock_guard<std::mutex> handler(g_handler_mu);
    if (g_handler == nullptr) return;
    if (dropped != 0) {
        char note[80];
        const int n = std::snprintf(note, sizeof note, "qelt: %zu log messages were dropped", dropped);
        if (n > 0)
            g_handler(QELT_LOG_WARNING, note, static_cast<uint32_t>(std::min<size_t>(n, sizeof note - 1)));
    }
    for (const auto& [level, text] : batch) {
        g_handler(level & 0xFF, text.data(), static_cast<uint32_t>(text.size()));
    }
}

} // namespace qelt_internal

extern "C" {

QELT_API void qelt_log_printf(int level, const char* format, ...) {
    if (level > g_level.load(std::memory_order_relaxed)) return;
    char buffer[kMaxMessage];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    {
        std::lock_guard<std::mutex> lock(g_queue_mu);
        if (g_terminated) return;
        if (g_queue.size() >= kMaxQueued) {
            ++g_dropped;
            return;
        }
        // Called from every part of the libraries, often on failure paths: a message that finds
        // no memory is counted as dropped, never thrown at the caller.
        try {
            g_queue.emplace_back(
                level, std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1)));
        } catch (...) {
            ++g_dropped;
            return;
        }
        ++g_pending;
    }
    qelt_internal::WakeLoop();
}

QELT_API void qelt_set_log_handler(qelt_log_handler_fn handler) {
    {
        std::lock_guard<std::mutex> lock(g_handler_mu);
        g_handler = handler;
    }
    if (handler != nullptr) {
        std::lock_guard<std::mutex> lock(g_queue_mu);
        g_terminated = false;
    }
}

QELT_API int32_t* qelt_log_lvl(void) {
    static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free);
    return reinterpret_cast<int32_t*>(&g_level);
}

QELT_API void qelt_log_terminate(void) {
    // What is queued still reaches the handler: from the loop when one runs, else from here.
    if (!qelt_internal::DeliverOnLoop()) qelt_internal::DeliverLog();
    std::lock_guard<std::mutex> lock(g_queue_mu);
    g_terminated = true;
    g_queue.clear();
    g_pending = 0;
}

} // extern "C"
