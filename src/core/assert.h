// Reports of failed programming checks. What a report does is configured per process by the
// environment setting QUORVEL_SAFE_ASSERT (a hexadecimal mask, or words: "break", "debug",
// "log", "event", "msgbox", "abort", "stack"); unset, the mask is 0x4E (debugger output, log,
// trace event, stack). The log target is standard error unless QUORVEL_SAFE_ASSERT_LOGFILE names
// "stdout", "stderr" or a file to append to (read only when the setting asks for the log).
#pragma once

#include <cstdint>

// Formats "Assertion failed: <condition>, file <file>, line <line>" and reports it. Answers 0
// when the report ended early (reports disabled, or a debugger broke in), 1 otherwise; aborts
// when so configured.
int32_t SafeAssertFailed(const char* condition, const char* file, int line);

// Reports a failed check with an already formatted text (or null: no text is sent).
int32_t SafeAssertReport(const char* condition, const char* file, int line, const char* text);

// Reports `condition` when it is false; execution goes on unless the handler stops it.
#define SAFE_ASSERT(condition)                                                                               \
    ((condition) ? static_cast<void>(0)                                                                      \
                 : static_cast<void>(::SafeAssertFailed(#condition, __FILE__, __LINE__)))

namespace Common {

// Bits of the report mask.
enum SafeAssertBits : int32_t {
    kAssertBreak = 0x01,
    kAssertDebug = 0x02,
    kAssertLog = 0x04,
    kAssertEvent = 0x08,
    kAssertMsgBox = 0x10,
    kAssertAbort = 0x20,
    kAssertStack = 0x40,
};
inline constexpr int32_t kAssertDefaultMask = 0x4E;
inline constexpr int32_t kAssertDisabled = -1;

// Where reports go as trace events ("event" in the mask): a function that sends the text of one
// event, at the critical level, with module 0 and code kAssertTraceCode. The handler stands below
// the trace dispatch and does not know it; the dispatch installs its entry point here whenever a
// sink registers (installing it again changes nothing). Until then the events go nowhere, as they would with
// no sink registered.
inline constexpr uint16_t kAssertTraceCode = 27;
using AssertEventSink = void (*)(const char* text);
void SetAssertEventSink(AssertEventSink sink) noexcept;

// The meaning of one value of QUORVEL_SAFE_ASSERT (null or empty: the default mask).
struct SafeAssertSetting {
    int32_t Mask = kAssertDefaultMask;
    // The log target is chosen from QUORVEL_SAFE_ASSERT_LOGFILE.
    bool ReadLogTarget = false;
};
SafeAssertSetting ParseSafeAssertSetting(const char* value);

} // namespace Common
