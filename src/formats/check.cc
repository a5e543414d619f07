/*
 * Passes reports to SafeAssertFailed, keeping core/assert.h out of the header.
 */
#include "formats/check.h"

#include "core/assert.h"

namespace Formats {

void ReportAssertion(const char* condition, const char* file, int line) {
    SafeAssertFailed(condition, file, line);
}

} // namespace Formats
