// The storage I/O runtime's one process object and the entry points that bring the runtime up
// and down, the scope object that bundles them for the tool, and CallInQeltContext, through which
// every call into the storage libraries runs.
//
// Every storage call watches the process's stop request (core/thread/stop_request.h): the context
// it runs in is given the stop's descriptor, so that a call waiting on the network when the stop
// is asked for ends at once, and one made after it ends without sending anything (both as
// canceled). Calls made inside a CleanupCalls scope are the run's clean-up and go on after a stop.
#pragma once

#include <type_traits>
#include <utility>

#include "core/types.h"
#include "storage/libraries.h"

// Entry points, called by the tool in this order: Initialize, StartLogging, StartEventloop; at
// the end StopEventloop, Deinitialize, StopLogging. Misuse (a second Initialize, a start before
// Initialize, ...) goes to the runtime's fatal assertion. A runtime that fails to initialise or
// to start throws its error: nothing runs on a dead runtime.
void Vessa3_InitializeQeltEnvironment();
// Starts the log bridge; throws the queue's or the log thread's error.
void Vessa3_StartQeltLogging();
void Vessa3_StartQeltEventloop();
// No effect when the loop is not started.
void Vessa3_StopQeltEventloop();
void Vessa3_DeinitializeQeltEnvironment();
// Only after Vessa3_StartQeltLogging succeeded; returns once every queued event is written.
void Vessa3_StopQeltLogging();
// The process object; the runtime must be initialised and started.
qelt_process* Vessa3_GetDefaultQeltProcess();

namespace Vessa3 {

// True between Initialize and Deinitialize / between StartEventloop and StopEventloop.
bool IsQeltInitialized();
bool IsQeltStarted();

class BaseQeltInitializer {
public:
    BaseQeltInitializer() = default;
    BaseQeltInitializer(const BaseQeltInitializer&) = delete;
    BaseQeltInitializer& operator=(const BaseQeltInitializer&) = delete;
    // Stops the loop, releases the process (when it was initialised) and stops logging when it
    // was started.
    virtual ~BaseQeltInitializer();

protected:
    bool m_loggingStarted = false;
};

// Initialize, StartLogging, StartEventloop; a step that throws undoes the ones before it.
class ApplicationQeltInitializer : public BaseQeltInitializer {
public:
    ApplicationQeltInitializer();
};

// While an object lives, the storage calls that its thread makes are clean-up after a stop
// (closing a file, deleting what the run made on the storage): they do not watch the stop and run
// to their own time-outs, under the bound of the tool's forced end. Objects nest.
class CleanupCalls : public Common::NonCopyable {
public:
    CleanupCalls() noexcept;
    ~CleanupCalls() override;

private:
    bool m_outer;
};

// While an object lives, the storage calls that its thread makes (but the clean-up's, CleanupCalls)
// have a bound: one still under way when the bound and then the storage client's stall time have
// passed is ended (as timed out, its message saying what it moved in how long), and one made after
// that ends so at once. Objects nest: the innermost one's bound holds.
class CallBound : public Common::NonCopyable {
public:
    // The bound `milliseconds` from now.
    explicit CallBound(int64_t milliseconds) noexcept;
    ~CallBound() override;
    // Moves the bound to `milliseconds` from now.
    void Set(int64_t milliseconds) noexcept;
    // Whether the bound ended a call made under this object.
    bool Ended() const noexcept { return m_ended; }

    // The calling thread's innermost object, null for none or inside CleanupCalls.
    static CallBound* Current() noexcept;
    // The time left to the bound in milliseconds, negative once it has passed, held to 32 bits.
    int32_t Left() const noexcept;
    void NoteEnded() noexcept { m_ended = true; }

private:
    CallBound* m_outer;
    int64_t m_bound; // monotonic milliseconds
    bool m_ended = false;
};

// The descriptor that ends the calling thread's storage calls: the stop request's, or -1 inside
// CleanupCalls (or when the system gave the stop none).
int CallCancelDescriptor() noexcept;

// Runs `call` inside the runtime's coroutine context of `context` (a process object, or the
// runtime context of a directory or file record): directly when the thread already runs inside
// the runtime, otherwise between qelt_move_to_coroutine and qelt_move_from_coroutine, with the
// context watching CallCancelDescriptor. An exception of the call is thrown again after the
// thread has left the context.
template <typename F>
decltype(auto) CallInQeltContext(void* context, F&& call) {
    const Storage::Libraries& libs = Storage::Libs();
    qelt_thread_rec* record = libs.qelt_thread_tls();
    if (record != nullptr && record->current_coroutine != nullptr) return std::forward<F>(call)();
    struct Leave {
        const Storage::Libraries& libs;
        ~Leave() { libs.qelt_move_from_coroutine(); }
    };
    libs.qelt_move_to_coroutine(context);
    Leave leave{libs};
    libs.qelt_co_ctx_set_cancel_fd(CallCancelDescriptor());
    CallBound* bound = CallBound::Current();
    if (bound == nullptr) return std::forward<F>(call)();
    libs.qelt_co_ctx_set_bound(bound->Left());
    struct NoteEnded {
        const Storage::Libraries& libs;
        CallBound& bound;
        ~NoteEnded() {
            if (libs.qelt_co_ctx_bound_ended() != 0) bound.NoteEnded();
        }
    };
    NoteEnded note{libs, *bound};
    return std::forward<F>(call)();
}

} // namespace Vessa3

// A static fatal-assertion record of this check (the function's name and a line) handed to the
// runtime's qelt_bug_at.
#define STORAGE_BUG_AT(function, line)                                                                       \
    do {                                                                                                     \
        static const qelt_bug_loc storageBugRecord{__FILE__, function, line, {}};                            \
        ::Storage::Libs().qelt_bug_at(&storageBugRecord);                                                    \
    } while (0)
