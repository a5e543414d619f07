// The head of a log line (time, process and thread ids, level letter and number) made without the
// library: no lock, no allocation and none of the C library's time-zone functions, so that a
// signal handler, or a thread that ends the process while others may hold the library's locks,
// writes a line that reads like the library's own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Logging {

// The letter of a level in a line's signature (a blank for a level without one).
char LevelLetter(int32_t level) noexcept;

// The longest head FormatLineHead writes.
inline constexpr size_t kLineHeadMax = 96;

// When and by whom a line is written.
struct LineHeadSource {
    int64_t utcSeconds = 0; // since 1970-01-01 UTC
    int32_t milliseconds = 0;
    long zoneOffsetSeconds = 0; // east of UTC
    uint32_t processId = 0;
    uint64_t threadId = 0;
};

// What a line of a channel with `flags` starts with, as the library writes it: with OF_TIMESTAMP
// the local time ("YYYY-MM-DD hh:mm:ss:mmm ", or with OF_TZD "YYYY-MM-DDThh:mm:ss:mmm+hh:mm "),
// with OF_PID "(pid) ", with OF_TID "tid ", with OF_SIGNATURE the level letter and "%08X: " of
// `number` ((module << 16) | code). OF_PNAME is left out (the name is not at hand without the
// library). Writes at most kLineHeadMax bytes to `out` and answers the count.
size_t FormatLineHead(char* out, uint32_t flags, int32_t level, uint32_t number,
                      const LineHeadSource& source) noexcept;

// The source of a line written now by the calling thread, in the zone `zoneOffsetSeconds` (which
// the caller took while it could still ask the C library).
LineHeadSource LineHeadNow(long zoneOffsetSeconds) noexcept;

} // namespace Logging
