// Programming-error reports of the formats library: the condition text, file and line go to the
// process's assertion handler and execution goes on.
#pragma once

namespace Formats {

void ReportAssertion(const char* condition, const char* file, int line);

} // namespace Formats

// Reports `condition` (as written) when it does not hold; evaluates to the condition's value.
#define FORMATS_CHECK(condition)                                                                             \
    ((condition) ? true : (::Formats::ReportAssertion(#condition, __FILE__, __LINE__), false))
// Reports `text` unconditionally.
#define FORMATS_ASSERT_TEXT(text) ::Formats::ReportAssertion(text, __FILE__, __LINE__)
