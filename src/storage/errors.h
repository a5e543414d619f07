// Error conversion between the storage libraries and Common::Error.
//
// A negative result of the libraries becomes a chain whose head carries a file-library code
// (module 4) where the code has one, and whose reason keeps what the library said: the
// operation, the code and its text, the path and the I/O detail of its error record. In the
// other direction an error raised in a callback of ours becomes a negative runtime code, and the
// whole chain travels in the library's error record in its serialized form.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/trace_location.h"
#include "core/types.h"

struct vs_error;

namespace Vessa3 {

// Storage result code of a library result: (-rc & 0xFFFF) | 0x29B0000.
constexpr uint32_t StorageResultCode(int32_t rc) {
    return (static_cast<uint32_t>(-static_cast<int64_t>(rc)) & 0xFFFF) | 0x29B0000;
}

// The detailed error alone (empty for rc >= 0): a record of the operation, the result code and
// its text and the path, with the record's I/O detail as its reason. `path` is UTF-8 and may be
// null, as may `record`.
Common::Error ToCommonError(const Common::TraceLocation& location, const char* operation, int32_t rc,
                            const char* path, const vs_error* record) noexcept;

// The negative runtime code for an error (0 for success). When `record` is given and still
// holds no code, the serialized chain is copied into it (type 3) in the runtime's heap.
int32_t ToQeltError(const Common::Error& error, vs_error* record) noexcept;

namespace Detail {

// The classifications (empty when the code has none).
Common::Error ConvertVessa3Error(int32_t rc) noexcept;
Common::Error ConvertQeltError(int32_t code) noexcept;
// The libraries' text of a negative result code.
Common::WString ErrCodeToString(int32_t rc);

} // namespace Detail
} // namespace Vessa3

// A runtime code is one whose magnitude is at most 0xFFF.
constexpr bool IsQeltCode(int64_t value) { return value <= 0xFFF; }

// The conversion of every directory, file and iterator operation: the classification (module 4
// where the code has one) with the detailed error as its reason; empty for rc >= 0.
Common::Error MakeVessa3Error(const Common::TraceLocation& location, const char* operation, int32_t rc,
                              const char* path, const vs_error* record) noexcept;
