#include "launcher/launch_state.h"

#include <cstdio>

namespace Launcher {

void DataStream::Write(const void* buffer, uint64_t size, uint64_t& written) {
    // A standard output that cannot take the bytes loses them; the tool runs on.
    std::fwrite(buffer, 1, size, stdout);
    std::fflush(stdout);
    written = size;
}

LaunchState& GetLaunchState() {
    // Kept until exit and never destroyed: the interrupt thread may use it while the process ends.
    static LaunchState* state = new LaunchState();
    return *state;
}

} // namespace Launcher
