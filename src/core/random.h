// Random bytes from the system's cryptographic source.
#pragma once

#include <cstdint>

namespace Common {

// Fills `length` bytes with random bytes from the kernel's cryptographic source. Answers false
// only when the source fails, which is reported as an assertion; there is no weaker fallback,
// so `strict` (demanding cryptographic bytes) holds for every call.
bool GenerateRandom(void* buffer, uint32_t length, bool strict);

} // namespace Common
