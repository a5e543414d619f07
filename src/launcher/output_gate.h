// The launcher's outputs (standard output and standard error), shared by the main thread, the
// relays of the tool's outputs and the interrupt thread, whose "The check was interrupted." is the
// launcher's last line: once the interrupt thread closes the outputs, nothing more is written.
#pragma once

#include <cstddef>
#include <optional>
#include <sys/types.h>

#include "platform/deadline.h"

namespace Launcher {

// The most written at once once an output has room: a pipe with room takes a page without
// blocking, so no thread sits in a write while the outputs are to be closed.
inline constexpr size_t kOutputChunk = 4096;

// Writes at most kOutputChunk bytes of `text` to `fd` (one write); answers its result (-1 with
// errno set), or nothing, having written nothing, once the outputs are closed.
std::optional<ssize_t> WriteOutputChunk(int fd, const char* text, size_t size);

// Writes what the tool wrote to `fd`, from a relay thread: waits as long as the reader takes
// nothing (the tool's writes then wait too), and loses the bytes an output refuses. Answers false,
// having written nothing more, once the outputs are closed.
bool WriteRelayed(int fd, const void* data, size_t size);

// Closes the outputs, from the interrupt thread before its last line: no write begins from now
// on, and one under way has ended, unless it sits in a reader that takes nothing until `deadline`.
void CloseOutputs(const Platform::Deadline& deadline);

} // namespace Launcher
