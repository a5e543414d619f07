// The kernel's cryptographic random source.
#pragma once

#include <cstddef>

namespace Platform {

// Fills `length` bytes from getrandom(2), retrying interrupted and partial reads. On failure
// sets the last error (from errno) and answers false.
bool GetRandomBytes(void* buffer, size_t length) noexcept;

} // namespace Platform
