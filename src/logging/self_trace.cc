/*
 * Carries the library's messages about itself. Notes go through SelfTraceV to the installed
 * target; failures are first written to the panic logic or the debugger output and then, as a
 * copy, to the redirected path. Thread-local counters record which backends this thread is writing
 * to and whether it is already making a report, which keeps a failing backend from reporting
 * through itself. The stub functions put a reference-counted function table in front of one
 * backend, so the panic side is called like any other trace logic.
 */
#include "logging/self_trace.h"

#include "core/text_conversion.h"
#include "logging/backend.h"
#include "logging/check.h"
#include "logging/log_record.h"
#include "logging/simple_backends.h"

namespace Logging {
namespace {

// Backends the calling thread is writing to, innermost last.
constexpr int kMaxWriting = 16;
thread_local const Backend* t_writing[kMaxWriting];
// Counts open scopes, including those beyond kMaxWriting that found no place in the array, so it
// can exceed 16.
thread_local int t_writingCount = 0;
// Reports being made on this thread, and reports raised while one was being made.
thread_local int t_reportDepth = 0;
// Only grows; ReportToPanic compares the values before and after a call to notice a nested report.
thread_local int t_nestedReports = 0;

constexpr uint32_t kReportFlags = 0x1000B4; // OF_TZD, OF_DUMPERROR, OF_TID, OF_TIMESTAMP, OF_NATIVE_EOL

void WriteToDebugger(LogRecord& record) {
    // Built anew for each call, so this path needs no existing channel and takes no backend lock
    // here.
    DebuggerBackend debugger;
    DebuggerConfig config;
    debugger.SetConfig(kPanicChannel, config);
    debugger.Write(record);
}

// ---- The panic stub -----------------------------------------------------------------------------

PanicLogicStub* CheckStub(_log_trace_logic* table) {
    // Valid only while Table is the first member of PanicLogicStub, so that both share one
    // address.
    auto* stub = reinterpret_cast<PanicLogicStub*>(table);
    if (!LOGGING_CHECK(stub != nullptr && stub->Signature == PanicLogicStub::kSignature,
                       "me && me->Signature == PANIC_LOGIC_STUB_SIGN")) {
        return nullptr;
    }
    if (!LOGGING_CHECK(stub->RefCount.load() > 0, "me->RefCount > 0")) return nullptr;
    return stub;
}

// Straight to the backend: no level filter, no links, no redirection; under its lock (as every
// write of a backend).
void WriteThroughStub(PanicLogicStub& stub, LogRecord& record) {
    Backend& backend = *stub.Target;
    if (backend.Lock().Forsaken()) return; // left halfway by a thread of the parent at a fork
    // Taken before the scope below, so the backend's mark is removed before the lock is released.
    BackendLockHold lock(backend.Lock());
    // Lets a report raised inside Write see that this backend is busy; it then goes to the
    // debugger output instead of coming back for the same lock.
    WritingScope scope(&backend);
    backend.Write(record);
}

void StubAddRef(_log_trace_logic* me) {
    if (PanicLogicStub* stub = CheckStub(me)) stub->RefCount.fetch_add(1);
}

int32_t StubRelease(_log_trace_logic* me) {
    PanicLogicStub* stub = CheckStub(me);
    if (stub == nullptr) return 0;
    // fetch_sub returns the previous value, hence the -1. Only one caller can see 0, and that one
    // deletes the stub, which also drops its share of the backend.
    const int32_t left = stub->RefCount.fetch_sub(1) - 1;
    if (left == 0) {
        stub->Signature = 0;
        delete stub;
    }
    return left;
}

// The channel argument is ignored, here and in the two functions below: the record is always made
// for the panic channel.
void StubTrace(_log_trace_logic* me, const char*, int32_t level, uint16_t module, uint16_t code,
               const char16_t* text) {
    PanicLogicStub* stub = CheckStub(me);
    if (stub == nullptr) return;
    LogRecord record(LogRecord::TraceTag{}, kPanicChannel, level, module, code, text);
    WriteThroughStub(*stub, record);
}

void StubTraceWithFields(_log_trace_logic* me, const char*, int32_t level, uint16_t module, uint16_t code,
                         const char16_t* text, const _log_field* fields, int32_t count) {
    PanicLogicStub* stub = CheckStub(me);
    if (stub == nullptr) return;
    LogRecord record(LogRecord::TraceTag{}, kPanicChannel, level, module, code, text, fields, count);
    WriteThroughStub(*stub, record);
}

void StubTraceError(_log_trace_logic* me, const char*, int32_t level, log_error_ref error) {
    PanicLogicStub* stub = CheckStub(me);
    if (stub == nullptr) return;
    LogRecord record(LogRecord::ErrorTag{}, kPanicChannel, level, error);
    WriteThroughStub(*stub, record);
}

std::atomic<SelfTraceTarget*> g_target{nullptr};

// Pairs with the release store in SetSelfTraceTarget: a thread that sees the pointer also sees
// everything written to the target before it was installed.
SelfTraceTarget* Target() { return g_target.load(std::memory_order_acquire); }

// Uses up `args`, so a caller that needs the arguments again must restart or copy them.
void SelfTraceV(int32_t level, const char* format, va_list args, bool redirected) {
    if (!LOGGING_CHECK(format != nullptr, "format")) return;
    SelfTraceTarget* target = Target();
    if (target == nullptr || target->IsShuttingDown()) return;
    target->TraceToSelf(level, format, args, redirected);
}

} // namespace

void SetSelfTraceTarget(SelfTraceTarget* target) { g_target.store(target, std::memory_order_release); }

// The initial reference belongs to the caller, who gives it back through the table's Release; the
// stub shares ownership of the backend until then.
_log_trace_logic* PanicLogicStub::Create(std::shared_ptr<Backend> backend) {
    auto* stub =
        new PanicLogicStub{{&StubAddRef, &StubRelease, &StubTrace, &StubTraceWithFields, &StubTraceError},
                           kSignature,
                           {1},
                           std::move(backend)};
    return &stub->Table;
}

PanicLogicStub* PanicLogicStub::FromTable(_log_trace_logic* table) {
    // Recognises a stub by its Trace function, not by Signature, because in a foreign table the
    // bytes behind the table are not ours to read. No reference is taken.
    if (table == nullptr || table->Trace != &StubTrace) return nullptr;
    return reinterpret_cast<PanicLogicStub*>(table);
}

WritingScope::WritingScope(const Backend* backend) {
    // Beyond 16 nested scopes the backend is not stored, but the count still rises so that the
    // destructor stays balanced.
    if (t_writingCount < kMaxWriting) t_writing[t_writingCount] = backend;
    ++t_writingCount;
}

// Must run on the thread that made the scope, since the count is per thread.
WritingScope::~WritingScope() { --t_writingCount; }

bool WritingScope::IsWriting(const Backend* backend) {
    const int count = t_writingCount < kMaxWriting ? t_writingCount : kMaxWriting;
    for (int i = 0; i < count; ++i) {
        if (t_writing[i] == backend) return true;
    }
    return false;
}

bool WritingScope::IsWritingAny() { return t_writingCount > 0; }

void SelfTraceLevel(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SelfTraceV(level, format, args, false);
    va_end(args);
}

void SelfTraceFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SelfTraceV(INFORMATION, format, args, false);
    va_end(args);
}

void SelfTraceRedirected(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SelfTraceV(INFORMATION, format, args, true);
    va_end(args);
}

namespace {

// The panic side of ReportError (or the debugger output).
void ReportToPanic(SelfTraceTarget* target, const char* format, va_list args) {
    {
        // Formatting the record here uses up `args`, which is why both callers prepare the
        // arguments a second time.
        LogRecord record(kPanicChannel, ERROR_TRACE, nullptr, format, args);
        if (t_reportDepth > 0) {
            // A report raised while making one: only the debugger output is safe.
            ++t_nestedReports;
            WriteToDebugger(record);
        } else {
            // Raised before the panic logic is acquired, so a report raised while acquiring,
            // formatting or tracing takes the branch above.
            ++t_reportDepth;
            _log_trace_logic* panic = target != nullptr ? target->AcquirePanicLogic() : nullptr;
            PanicLogicStub* stub = PanicLogicStub::FromTable(panic);
            // A logic that is not a stub is always used, since its backend cannot be looked up; a
            // stub is skipped while this thread is writing to its backend.
            if (panic != nullptr && (stub == nullptr || !WritingScope::IsWriting(stub->Target.get()))) {
                const std::string_view line = record.FormatLine(kReportFlags, LinePrefix{});
                const Common::WString text = Common::Utf8ToUnicode(std::string(line));
                // If this is 3 and a report is raised inside Trace, the counter reads 4 afterwards
                // and the record is also written to the debugger output.
                const int nested = t_nestedReports;
                panic->Trace(panic, nullptr, record.Level(), record.Module(), record.Code(), text.c_str());
                // The panic side failed while taking it: keep the report on the debugger output.
                if (t_nestedReports != nested) WriteToDebugger(record);
            } else {
                WriteToDebugger(record);
            }
            // Gives back the reference from AcquirePanicLogic on both paths, whether or not the
            // logic was used.
            if (panic != nullptr) panic->Release(panic);
            --t_reportDepth;
        }
    }
}

} // namespace

void ReportError(const char* format, ...) {
    if (!LOGGING_CHECK(format != nullptr, "format")) return;
    SelfTraceTarget* target = Target();
    // Without a target the report still goes on, to the debugger output; only shutdown drops it.
    if (target != nullptr && target->IsShuttingDown()) return;

    va_list args;
    va_start(args, format);
    ReportToPanic(target, format, args);
    va_end(args);

    // Restarted because the first pass used up the list.
    va_start(args, format);
    SelfTraceV(CRITICAL_ERROR, format, args, true);
    va_end(args);
}

void ReportLoss(const char* format, ...) {
    if (!LOGGING_CHECK(format != nullptr, "format")) return;
    SelfTraceTarget* target = Target();
    va_list args;
    va_start(args, format);
    // During shutdown SelfTraceV would drop the copy, so only the panic side is served.
    if (target != nullptr && target->IsShuttingDown()) {
        ReportToPanic(target, format, args);
    } else {
        va_list copy;
        // The copy goes to the first consumer and leaves `args` untouched for SelfTraceV.
        va_copy(copy, args);
        ReportToPanic(target, format, copy);
        va_end(copy);
        SelfTraceV(CRITICAL_ERROR, format, args, true);
    }
    va_end(args);
}

} // namespace Logging
