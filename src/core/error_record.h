// The record behind a Common::Error handle: the header every error record starts with, and the
// table of operations that is its kind. Records are built by the error code (error.h); other
// code reads them through the handle's GetInfo.
#pragma once

#include <cstdint>

#include "core/trace_location.h"
#include "core/types.h"

namespace Common {

struct ErrorInfo;

// The operations of one record kind; the table is the record's kind.
struct ErrorInfoOps {
    // Frees the record.
    void (*Destroy)(ErrorInfo* info);
    // A copy whose reference count is 1 and whose reason is null; null when memory runs out.
    ErrorInfo* (*Clone)(const ErrorInfo* info);
    // The record's own text (empty when it has none).
    void (*GetText)(const ErrorInfo* info, WString& text);
    // A numeric field, 0 when the kind has no such field.
    uint64_t (*GetNumber)(const ErrorInfo* info, const char* name);
    // A narrow-text field or null. Every kind answers "$module".
    const char* (*GetString)(const ErrorInfo* info, const char* name);
    // A wide-text field or null.
    const WChar* (*GetWString)(const ErrorInfo* info, const char* name);
    // The field names, comma-separated, in formatting and serialization order; ends in "$module".
    const char* (*GetFieldNames)(const ErrorInfo* info);
};

// The header common to every error record. Records are one allocation (new[] of bytes); the
// kind's data follows the header (see error_internal.h).
struct ErrorInfo {
    // Handles pointing at the record plus the reason link of the record before it.
    int32_t RefCount;
    // Module number in the high 16 bits, error number in the low 16 bits; never 0.
    uint32_t Code;
    // The next record of the chain (one reference held), or null.
    ErrorInfo* Reason;
    const ErrorInfoOps* Ops;
    TraceLocation Location;
};

} // namespace Common
