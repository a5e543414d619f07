// How the logging library reports on itself. Notes of the manager and its readers go as records
// to the channel "logging-trace"; notes of backends and writers, which run while records are
// dispatched, travel through the trace redirector and are dispatched later; failures of the
// library's file handling go to the "panic" side. Everything is dropped while the library shuts
// down.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>

#include "logging/log_api.h"

namespace Logging {

class Backend;

inline constexpr const char* kTraceChannel = "logging-trace";
inline constexpr const char* kPanicChannel = "panic";

// What the self-trace needs of the manager above it. The manager installs itself as the target on
// its first use; until then notes are dropped and reports go to the debugger output.
class SelfTraceTarget {
public:
    // While true, notes are dropped (and reports but those of ReportLoss).
    virtual bool IsShuttingDown() const = 0;
    // A record for "logging-trace" at `level`: dispatched, or with `redirected` handed to the
    // trace redirector only.
    virtual void TraceToSelf(int32_t level, const char* format, va_list args, bool redirected) = 0;
    // The panic trace logic with a reference taken (the caller releases it), or null.
    virtual _log_trace_logic* AcquirePanicLogic() = 0;

protected:
    ~SelfTraceTarget() = default;
};
// Installs the target for the rest of the process (it is never destroyed).
void SetSelfTraceTarget(SelfTraceTarget* target);

// A record for "logging-trace" at `level`, dispatched at once.
void SelfTraceLevel(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same at level 2.
void SelfTraceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A level-2 record for "logging-trace" handed to the trace redirector, never dispatched here.
void SelfTraceRedirected(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Reports a failure of the library's file handling: to the panic trace logic when there is one,
// else to the debugger output; and a level-5 copy to the redirected path.
//
// A report raised while another is being made on the same thread, or one that would be written
// through a backend this thread is writing to right now (the backend that failed), goes to the
// debugger output only: a failing log file never reports through itself.
void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// ReportError for log records lost: also while the library shuts down (then to the panic side
// alone), since the records a channel could not write when it closes are never lost unsaid.
void ReportLoss(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The panic trace logic over the backend of the "panic" channel. Its writes take the backend's
// lock and skip the level filter, links and redirection.
struct PanicLogicStub {
    static constexpr uint32_t kSignature = 0x62736c70; // "plsb"

    _log_trace_logic Table;
    uint32_t Signature;
    std::atomic<int32_t> RefCount;
    std::shared_ptr<Backend> Target;

    // A new stub with one reference.
    static _log_trace_logic* Create(std::shared_ptr<Backend> backend);
    // The stub behind a table, or null when the table is not a stub.
    static PanicLogicStub* FromTable(_log_trace_logic* table);
};

// Marks the backends the calling thread is writing to (for the rule of ReportError above).
class WritingScope {
public:
    explicit WritingScope(const Backend* backend);
    ~WritingScope();
    WritingScope(const WritingScope&) = delete;
    WritingScope& operator=(const WritingScope&) = delete;
    static bool IsWriting(const Backend* backend);
    // Whether the calling thread is writing to any backend.
    static bool IsWritingAny();
};

} // namespace Logging
