/*
 * Formats the storage adapter's trace lines and hands them to the common trace, at a level read
 * from the environment and then cached. VaultixTrace asks GetVaultixTraceLevel first and does no
 * formatting when the answer is 0. The cache is a pair of atomics, a level and a flag saying that
 * the level is valid.
 */
#include "storage/vaultix_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "core/environment.h"
#include "core/error_codes.h"
#include "core/text_conversion.h"
#include "core/trace.h"

namespace Vessa3 {
namespace Detail {

namespace {

// Decided once per process; two threads deciding at once decide alike.
std::atomic<bool> g_levelDecided{false};
std::atomic<int32_t> g_level{0};

} // namespace

int32_t TraceLevelFromSetting(const Common::WString& value) {
    if (value == u"debug") return 1;
    if (value == u"info") return 2;
    return 0;
}

int32_t GetVaultixTraceLevel() {
    // Acquire pairs with the release store below: a thread that sees the flag set also sees the
    // level stored before it.
    if (g_levelDecided.load(std::memory_order_acquire)) return g_level.load(std::memory_order_relaxed);
    try {
        g_level.store(TraceLevelFromSetting(Common::GetEnvironmentVariable(u"VXC_TRACE_LEVEL")),
                      std::memory_order_relaxed);
        g_levelDecided.store(true, std::memory_order_release);
    } catch (...) {
        // Undecided: the next trace tries again; this one is not written.
        return 0;
    }
    return g_level.load(std::memory_order_relaxed);
}

void ResetVaultixTraceLevel() {
    g_levelDecided.store(false, std::memory_order_release);
    g_level.store(0, std::memory_order_relaxed);
}

} // namespace Detail

void VaultixTrace(const Common::TraceLocation& location, const char* format, ...) noexcept {
    const int32_t level = Detail::GetVaultixTraceLevel();
    if (level == 0) return;
    try {
        char buffer[4096];
        buffer[0] = '\0';
        // snprintf returns the length it needed, not what fitted, hence the range check before it
        // serves as an offset. "a.cc:12: " takes 9 bytes and leaves 4087 for the message and its
        // terminator; longer messages are cut.
        const int prefix = std::snprintf(buffer, sizeof buffer, "%s:%u: ", location.File ? location.File : "",
                                         static_cast<unsigned>(location.Line));
        if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof buffer) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(buffer + prefix, sizeof buffer - static_cast<size_t>(prefix), format, args);
            va_end(args);
        }
        const Common::WString text = Common::Utf8ToUnicode(buffer);
        Common::Trace(level, static_cast<uint16_t>(Common::ErrorModule::kStorageClient), 0, text.c_str());
    } catch (...) {
        // A trace line never fails its caller.
    }
}

} // namespace Vessa3
