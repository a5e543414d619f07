#include "launcher/launch_state.h"

#include "launcher/output_gate.h"

namespace Launcher {

void DataStream::Write(const void* buffer, uint64_t size, uint64_t& written) {
    // An output that cannot take the bytes loses them; the tool runs on.
    WriteRelayed(m_fd, buffer, size);
    written = size;
}

LaunchState& GetLaunchState() {
    // Kept until exit and never destroyed: the interrupt thread may use it while the process ends.
    static LaunchState* state = new LaunchState();
    return *state;
}

} // namespace Launcher
