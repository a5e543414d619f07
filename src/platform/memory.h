// Hints to the system about how the process uses its memory.
#pragma once

#include <cstddef>

namespace Platform {

// Asks the system to back the whole pages of [address, address + length) with large pages (2 MiB
// on x86-64) where it can: a buffer of many megabytes written once from end to end then takes a few
// hundred page faults where it took tens of thousands. The pages are not touched. Only a hint: a
// system without large pages, or one that refuses, leaves the memory as it was.
void PreferLargePages(void* address, size_t length) noexcept;

} // namespace Platform
