// The colour sequences a message may carry (ESC "[" numbers "m"): read by the console backend,
// which applies them, and by the line format, which removes them.
#pragma once

#include <cstddef>
#include <string_view>

namespace Logging {

// Parses ESC "[" n (";" n)* "m" at text[pos] into at most `capacity` numbers and the position
// after it; false when malformed. An empty list is valid, and so is a sequence that the end of
// the text cuts right after a ";".
bool ParseAnsiSequence(std::string_view text, size_t pos, size_t& end, int* numbers, int& count,
                       int capacity);

// When text[pos] starts a colour sequence (ESC "[", numbers 0-8, 30-37 or 40-47 separated by
// ";", "m"), the position after it; otherwise `pos`.
size_t StripAnsiSequence(std::string_view text, size_t pos);

} // namespace Logging
