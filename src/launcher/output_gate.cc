#include "launcher/output_gate.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <span>
#include <unistd.h>

#include "platform/wait.h"
#include "platform/writer_gate.h"

namespace Launcher {
namespace {

// Each write (one chunk, once poll found room for it) passes the gate; the interrupt thread closes
// it, which waits out the writes under way, and only then writes its line: nothing written after
// that line was begun before it. A relay may write while the process ends; the gate, made at
// compile time, has nothing to destroy.
constinit Platform::WriterGate g_outputGate;

} // namespace

std::optional<ssize_t> WriteOutputChunk(int fd, const char* text, size_t size) {
    const Platform::WriterGate::Pass pass(g_outputGate);
    if (!pass) return std::nullopt;
    return ::write(fd, text, std::min(kOutputChunk, size));
}

bool WriteRelayed(int fd, const void* data, size_t size) {
    const char* text = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        pollfd entry{fd, POLLOUT, 0};
        // Only room ends the wait (or a reader gone, which the write then finds): a relay has no
        // stop of its own, and an interrupted run does not wait for it long.
        if (Platform::Wait(std::span<pollfd>(&entry, 1),
                           Platform::WaitBounds(Platform::NeverSignalled(), Platform::Deadline::Never())) !=
            Platform::WaitResult::Ready)
            return true;
        const std::optional<ssize_t> count = WriteOutputChunk(fd, text + done, size - done);
        if (!count) return false;
        if (*count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (*count <= 0) return true;
        done += static_cast<size_t>(*count);
    }
    return true;
}

void CloseOutputs(const Platform::Deadline& deadline) { g_outputGate.Close(deadline); }

} // namespace Launcher
