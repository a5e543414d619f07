// A gate that writers pass one write (or one step) at a time, and that an ending closes: once it
// is closed no pass begins, and the closer waits out the passes under way, until a deadline. The
// launcher's outputs, the tool's progress on standard output and a password prompt's terminal
// record each stand behind one, so that an ending's lines are the last and a record it puts back
// is not changed under it.
//
// One 32-bit word, changed by compare-and-swap and waited on by futex: no lock, no allocation, so a
// pass may be made in a signal handler and the closer may wait while any other thread of the
// process is stuck holding any lock. A gate is made at compile time and has nothing to destroy: a
// global one (constinit) is there before any code of the process runs and still there while the
// process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/deadline.h"

namespace Platform {

class WriterGate {
public:
    constexpr WriterGate() noexcept = default;
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    // Begins a pass: false, and nothing begun, once the gate is closed. Each true answer is
    // followed by one Leave (from the same thread or another one).
    bool Enter() noexcept;
    // Begins a pass also when the gate is closed, for a step that must run whatever ends (a signal
    // handler that puts back what the process is about to end with); a closer that waits out the
    // passes, or waits again, waits for it too. Followed by one Leave.
    void EnterEvenClosed() noexcept;
    // Ends a pass; wakes whoever waits for the passes under way when this was the last.
    void Leave() noexcept;

    // Closes the gate (no pass begins from now on; closing a closed gate changes nothing), then
    // waits until no pass is under way or `deadline` has passed; true when none is.
    bool Close(const Deadline& deadline) noexcept;
    // Waits until no pass is under way, or `deadline` has passed, without closing the gate (a pass
    // may begin meanwhile, and one that began before the answer is not waited for); true when none
    // is. Not from within a pass of the calling thread (it would wait for itself).
    bool WaitOut(const Deadline& deadline) noexcept;

    bool IsClosed() const noexcept { return (m_word.load(std::memory_order_acquire) & kClosed) != 0; }
    // The passes under way now.
    uint32_t Passing() const noexcept { return m_word.load(std::memory_order_acquire) & kCount; }

    // A pass for the life of the object, when the gate was open; `if (pass)` tells.
    class Pass {
    public:
        explicit Pass(WriterGate& gate) noexcept : m_gate(gate.Enter() ? &gate : nullptr) {}
        ~Pass() {
            if (m_gate != nullptr) m_gate->Leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const noexcept { return m_gate != nullptr; }

    private:
        WriterGate* m_gate;
    };

private:
    // The gate is closed; somebody waits for the passes under way (a pass that leaves last wakes
    // them); the number of passes under way.
    static constexpr uint32_t kClosed = 1u << 31;
    static constexpr uint32_t kWaited = 1u << 30;
    static constexpr uint32_t kCount = kWaited - 1;

    std::atomic<uint32_t> m_word{0};
};

static_assert(std::is_trivially_destructible_v<WriterGate>, "a gate stays usable while the process ends");

} // namespace Platform
