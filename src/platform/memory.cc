#include "platform/memory.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace Platform {

void PreferLargePages(void* address, size_t length) noexcept {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(address);
    if (address == nullptr || length == 0 || begin + length < begin) return;
    // The advice takes whole pages: those that lie inside the range, not the ones it shares.
    const uintptr_t first = (begin + page - 1) / page * page;
    const uintptr_t end = (begin + length) / page * page;
    if (first >= end) return;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

} // namespace Platform
