// Whether a thread of this process still runs: its task is listed and has not begun to end in
// the kernel. A thread that has been joined may stay listed for a moment while the kernel
// finishes it, but it is then marked as exiting and runs no code of the process any more.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace RuntimeTest {

inline bool ThreadRuns(uint64_t id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string stat;
    if (!file || !std::getline(file, stat)) return false;
    // The fields after the command name (which may hold blanks and parentheses): state, parent,
    // group, session, terminal, terminal group, flags.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    uint64_t skipped = 0;
    uint64_t flags = 0;
    fields >> state >> skipped >> skipped >> skipped >> skipped;
    int64_t terminalGroup = 0; // -1 without a terminal
    fields >> terminalGroup >> flags;
    constexpr uint64_t kExiting = 0x4; // PF_EXITING
    return fields && state != "Z" && state != "X" && (flags & kExiting) == 0;
}

} // namespace RuntimeTest
