// Programming checks of the logging library: a failed check goes to the process's assertion
// handler with the condition text, and the code then carries on as its caller specifies.
#pragma once

namespace Logging {

// Reports a failed programming check (condition text, source location).
void ReportProgrammingError(const char* condition, const char* file, int line, const char* function);

// Tests capture programming errors instead of reaching the process's assertion handler.
using ProgrammingErrorHook = void (*)(const char* condition);
void SetProgrammingErrorHookForTesting(ProgrammingErrorHook hook);

} // namespace Logging

// Evaluates to the condition; reports `text` when it is false.
#define LOGGING_CHECK(condition, text)                                                                       \
    ((condition) ? true : (::Logging::ReportProgrammingError(text, __FILE__, __LINE__, __func__), false))
