/*
 * Carries log messages and error events from the threads that raise them to a single log thread,
 * through one shared queue. QeltLogHandler and PushLogEvent fill the queue and LogThreadMain
 * empties it, between StartLogThread and StopLogThread. The level functions work at both ends: a
 * channel's configured level becomes the runtime's level, and the level of each runtime message is
 * mapped back before it is queued.
 */
#include "storage/log_bridge.h"

#include <memory>
#include <new>

#include "core/thread/common_thread.h"
#include "logging/channel_config.h"
#include "logging/log_api.h"

namespace Vessa3::Detail {

namespace {

constexpr const char kQeltChannel[] = "qelt";

LogQueue g_logQueue(kLogQueueCapacity);
// Declared after the queue: deleted before it at exit.
std::unique_ptr<Common::Thread> g_logThread;

// The runtime level of one channel's configuration; `enabledCounts` consults the enabled flag.
// Answers false when the configuration cannot be read (code in `rc`).
bool ChannelQeltLevel(const char* channel, bool enabledCounts, int32_t& rc, int32_t& level) {
    void* flat = nullptr;
    rc = log_get_channel_config(channel, &flat);
    if (rc != 0) {
        // A failed call may still have set the buffer, so it is freed on this path too.
        if (flat != nullptr) log_free(flat);
        return false;
    }
    std::unique_ptr<Logging::ChannelConfig> config = Logging::MakeChannelConfig(flat);
    log_free(flat);
    // Here `rc` is still 0, so GetQeltLogLevel answers 2 and does not turn to the default channel.
    if (!config) return false;
    // A disabled channel at level 2 gives 0 when the flag counts and 7 when it does not.
    level = enabledCounts && !config->enabled ? 0 : ChannelLevelToQeltLevel(config->level);
    return true;
}

} // namespace

LogQueue& GetLogQueue() { return g_logQueue; }

int32_t QeltLevelToLogLevel(int32_t level) {
    // Higher bits are dropped first: 0x100 counts as 0 and gives 4, while -1 counts as 255 and
    // gives 1.
    const uint32_t byte = static_cast<uint32_t>(level) & 0xFF;
    if (byte == 0) return 4;
    if (byte == 1) return 3;
    if (byte <= 7) return 2;
    return 1;
}

// QeltLevelToLogLevel takes these results back to levels 1 to 4 unchanged (2 -> 7 -> 2); 5 and 6
// come back as 4.
int32_t ChannelLevelToQeltLevel(int32_t level) {
    switch (level) {
    case 1: return 9;
    case 2: return 7;
    case 3: return 1;
    case 4:
    case 5:
    case 6: return 0;
    default: return 2;
    }
}

int32_t GetDefaultChannelQeltLogLevel() {
    char* name = nullptr;
    log_get_default_channel(&name);
    // Copied because the library's buffer is freed before the name is used.
    const std::string channel = name != nullptr ? name : "";
    if (name != nullptr) log_free(name);
    int32_t rc = 0;
    int32_t level = 0;
    return ChannelQeltLevel(channel.c_str(), false, rc, level) ? level : 2;
}

int32_t GetQeltLogLevel() {
    int32_t rc = 0;
    int32_t level = 0;
    if (ChannelQeltLevel(kQeltChannel, true, rc, level)) return level;
    if (rc == static_cast<int32_t>(LOGGING_RC_CHANNEL_DOES_NOT_EXIST)) return GetDefaultChannelQeltLogLevel();
    return 2;
}

void PushLogEvent(int32_t level, const Common::Error& error) noexcept {
    try {
        g_logQueue.PreparePush(LogEvent{std::string(), error, level});
    } catch (...) {
        // The queue no longer takes events (stopping) or memory ran out: the event is dropped.
    }
}

void QeltLogHandler(int level, const char* text, uint32_t length) noexcept {
    try {
        LogEvent event;
        if (text != nullptr) event.Text.assign(text, length);
        event.Level = QeltLevelToLogLevel(level);
        g_logQueue.PreparePush(event);
    } catch (...) {
        // Called from the runtime's threads: nothing may unwind into it.
    }
}

uint32_t LogThreadMain(void*) {
    for (;;) {
        LogQueue::PopResult popped = g_logQueue.Pop(Jarvel::Concurrency::kPopFront);
        if (popped.none) return 0;
        const LogEvent& event = popped.item;
        // A non-zero error code decides the route, so text beside it is not written; an event with
        // neither leaves no line.
        if (event.Error.GetCode() != 0) {
            if (_log_trace_logic* logic = log_get_trace_logic())
                logic->TraceError(logic, kQeltChannel, event.Level, &event.Error);
        } else if (!event.Text.empty()) {
            log_write_raw(kQeltChannel, event.Level, event.Text.data(),
                          static_cast<uint32_t>(event.Text.size()));
        }
    }
}

void StartLogThread() {
    // The queue must be running again before the new thread's first Pop, which would otherwise
    // find it ended and finish the thread.
    g_logQueue.Restart();
    g_logThread.reset();
    g_logThread = std::make_unique<Common::Thread>(&LogThreadMain, nullptr);
}

void StopLogThread() {
    // Stopping comes before waiting: the thread leaves its loop only when Pop has nothing more to
    // give.
    g_logQueue.Stop();
    if (g_logThread) {
        g_logThread->Wait();
        g_logThread.reset();
    }
}

} // namespace Vessa3::Detail
