// The bridge from the storage I/O runtime's log to the logging library: the runtime's log
// handler only copies each message into the bounded log queue; one log thread empties the queue
// into the channel "qelt". Error events raised inside runtime callbacks travel the same way.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "storage/deque.h"

namespace Vessa3::Detail {

// One queued log event.
struct LogEvent {
    std::string Text;
    Common::Error Error;
    int32_t Level = 0;
};

} // namespace Vessa3::Detail

// Every use of the log queue names it so.
namespace Jarvel::Concurrency {

template <>
struct DequeNames<Vessa3::Detail::LogEvent> {
    static constexpr const char* PreparePush =
        "Jarvel::Concurrency::Deque<struct `anonymous namespace'::LogEvent>::PreparePush";
    static constexpr const char* Restart =
        "Jarvel::Concurrency::Deque<struct `anonymous namespace'::LogEvent>::Restart";
};

} // namespace Jarvel::Concurrency

namespace Vessa3::Detail {

using LogQueue = Jarvel::Concurrency::Deque<LogEvent>;

// The process-wide log queue (262,144 events).
inline constexpr uint64_t kLogQueueCapacity = 0x40000;
LogQueue& GetLogQueue();

// The logging level of a runtime level byte (the low 8 bits count): 0 -> 4, 1 -> 3, 2..7 -> 2,
// 8 and above -> 1.
int32_t QeltLevelToLogLevel(int32_t level);
// The runtime level for a channel's logging level: 1 -> 9, 2 -> 7, 3 -> 1, 4..6 -> 0, else 2.
int32_t ChannelLevelToQeltLevel(int32_t level);
// The runtime level from the channel "qelt" (the default channel's when it is missing; 0 when
// it is disabled; 2 when its configuration cannot be read).
int32_t GetQeltLogLevel();
int32_t GetDefaultChannelQeltLogLevel();

// Queues an error event; blocks while the queue is full; dropped once the queue has stopped.
void PushLogEvent(int32_t level, const Common::Error& error) noexcept;
// The handler given to the runtime: copies the text and queues it at the mapped level.
void QeltLogHandler(int level, const char* text, uint32_t length) noexcept;
// The log thread's function: writes events to "qelt" until the queue ends; answers 0.
uint32_t LogThreadMain(void* unused);

// Restarts the queue and starts a new log thread (replacing an earlier one). Throws the queue
// error or the thread's error.
void StartLogThread();
// Stops the queue (every queued event is written first) and waits for the log thread to end.
void StopLogThread();

} // namespace Vessa3::Detail
