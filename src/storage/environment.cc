/*
 * Brings the one process-wide storage runtime up and down and keeps the thread-local state that
 * decides how storage calls end. Initialising, starting, releasing and fetching the process check
 * g_initialized or g_started and send a call made out of order to the fatal assertion.
 * CleanupCalls and CallBound work per thread: their objects save the outer state and put it back,
 * so they must end in reverse order on the thread that made them.
 */
#include "storage/environment.h"

#include <algorithm>
#include <cstdint>

#include "core/error.h"
#include "core/thread/stop_request.h"
#include "logging/log_api.h"
#include "platform/sync.h"
#include "storage/errors.h"
#include "storage/log_bridge.h"

namespace {

qelt_process g_process{};
int32_t g_initialized = 0;
int32_t g_started = 0;
// Whether the thread's storage calls are clean-up (CleanupCalls).
thread_local bool t_cleanup = false;
// The thread's innermost CallBound, null for none.
thread_local Vessa3::CallBound* t_bound = nullptr;

} // namespace

void Vessa3_InitializeQeltEnvironment() {
    const Storage::Libraries& libs = Storage::Libs();
    if (g_initialized) STORAGE_BUG_AT("Vessa3_InitializeQeltEnvironment", 101);
    const int32_t rc = libs.qelt_process_init(&g_process);
    if (rc < 0) throw MakeVessa3Error(TRACE_LOCATION, "qelt_process_init", rc, nullptr, nullptr);
    libs.qelt_signal_set_fatal_handlers();
    // Set only after success, so that a failed qelt_process_init makes ~BaseQeltInitializer skip
    // the release.
    g_initialized = 1;
}

void Vessa3_StartQeltEventloop() {
    const Storage::Libraries& libs = Storage::Libs();
    if (!g_initialized) STORAGE_BUG_AT("Vessa3_StartQeltEventloop", 142);
    if (g_started) STORAGE_BUG_AT("Vessa3_StartQeltEventloop", 143);
    const int32_t rc = libs.qelt_process_start(&g_process, "default");
    if (rc < 0) throw MakeVessa3Error(TRACE_LOCATION, "qelt_process_start", rc, nullptr, nullptr);
    g_started = 1;
}

void Vessa3_StopQeltEventloop() {
    if (!g_started) return;
    const Storage::Libraries& libs = Storage::Libs();
    libs.qelt_process_terminate(&g_process);
    libs.qelt_process_wait(&g_process);
    g_started = 0;
}

void Vessa3_DeinitializeQeltEnvironment() {
    const Storage::Libraries& libs = Storage::Libs();
    if (!g_initialized) STORAGE_BUG_AT("Vessa3_DeinitializeQeltEnvironment", 163);
    libs.qelt_process_fini(&g_process);
    g_initialized = 0;
}

qelt_process* Vessa3_GetDefaultQeltProcess() {
    if (!g_initialized) STORAGE_BUG_AT("Vessa3_GetDefaultQeltProcess", 170);
    if (!g_started) STORAGE_BUG_AT("Vessa3_GetDefaultQeltProcess", 171);
    return &g_process;
}

void Vessa3_StartQeltLogging() {
    const Storage::Libraries& libs = Storage::Libs();
    // The log thread runs before the handler is installed, and Vessa3_StopQeltLogging removes the
    // handler before it stops the thread.
    Vessa3::Detail::StartLogThread();
    libs.qelt_set_log_handler(&Vessa3::Detail::QeltLogHandler);
    *libs.qelt_log_lvl() = Vessa3::Detail::GetQeltLogLevel();
}

void Vessa3_StopQeltLogging() {
    const Storage::Libraries& libs = Storage::Libs();
    libs.qelt_log_terminate();
    libs.qelt_set_log_handler(nullptr);
    Vessa3::Detail::StopLogThread();
    log_flush();
}

namespace Vessa3 {

// Saves the previous value instead of clearing it at the end, so an inner scope that closes leaves
// the outer one in force.
CleanupCalls::CleanupCalls() noexcept : m_outer(t_cleanup) { t_cleanup = true; }

CleanupCalls::~CleanupCalls() { t_cleanup = m_outer; }

CallBound::CallBound(int64_t milliseconds) noexcept : m_outer(t_bound) {
    Set(milliseconds);
    t_bound = this;
}

CallBound::~CallBound() { t_bound = m_outer; }

void CallBound::Set(int64_t milliseconds) noexcept {
    m_bound = static_cast<int64_t>(Platform::GetMonotonicMilliseconds()) + milliseconds;
}

CallBound* CallBound::Current() noexcept { return t_cleanup ? nullptr : t_bound; }

// With the bound at 5000 and the clock at 7000 this gives -2000. The clamp matters for bounds more
// than about 24 days away, which would not fit 32 bits.
int32_t CallBound::Left() const noexcept {
    const int64_t left = m_bound - static_cast<int64_t>(Platform::GetMonotonicMilliseconds());
    return static_cast<int32_t>(std::clamp<int64_t>(left, INT32_MIN, INT32_MAX));
}

int CallCancelDescriptor() noexcept { return t_cleanup ? -1 : Common::StopRequestDescriptor(); }

bool IsQeltInitialized() { return g_initialized != 0; }
bool IsQeltStarted() { return g_started != 0; }

BaseQeltInitializer::~BaseQeltInitializer() {
    // A destructor must not let an exception out, or the program terminates. Logging stops last,
    // so the handler is still installed while the loop ends and the process is released.
    try {
        Vessa3_StopQeltEventloop();
        // A runtime whose initialisation failed has nothing to release.
        if (g_initialized) Vessa3_DeinitializeQeltEnvironment();
        if (m_loggingStarted) Vessa3_StopQeltLogging();
    } catch (...) {
        // The runtime's library went away under us; nothing more can be stopped.
    }
}

ApplicationQeltInitializer::ApplicationQeltInitializer() {
    // When a step throws, the finished base part is still destroyed, and ~BaseQeltInitializer
    // undoes what the flags show as done. That is why m_loggingStarted is set only once logging
    // has started.
    Vessa3_InitializeQeltEnvironment();
    Vessa3_StartQeltLogging();
    m_loggingStarted = true;
    Vessa3_StartQeltEventloop();
}

} // namespace Vessa3
