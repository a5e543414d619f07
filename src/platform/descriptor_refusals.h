// The descriptors the system refused this process for want of room: EMFILE (the process's own
// limit, `ulimit -n`) or ENFILE (the system's). Noted where the platform layer makes descriptors
// (sockets, events) and where a name lookup failed with them, and counted for the whole process,
// so that a step whose work failed can tell a failure for want of descriptors from one of what it
// checked (a connect or a lookup refused for that reason says nothing about the network).
#pragma once

#include <cstdint>

namespace Platform {

// Counts `error` when it is EMFILE or ENFILE; any other number is not counted. Safe from any
// thread; takes no lock.
void NoteDescriptorRefusal(int error) noexcept;

// How many refusals were noted since the process started; a step reads it before and after its
// work.
uint64_t DescriptorRefusals() noexcept;

} // namespace Platform
