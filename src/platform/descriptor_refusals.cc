/*
 * Keeps one process-wide count that only grows. Relaxed order is enough because no other data is
 * published through it.
 */
#include "platform/descriptor_refusals.h"

#include <atomic>
#include <cerrno>

namespace Platform {

namespace {
std::atomic<uint64_t> g_refusals{0};
} // namespace

void NoteDescriptorRefusal(int error) noexcept {
    if (error == EMFILE || error == ENFILE) g_refusals.fetch_add(1, std::memory_order_relaxed);
}

uint64_t DescriptorRefusals() noexcept { return g_refusals.load(std::memory_order_relaxed); }

} // namespace Platform
