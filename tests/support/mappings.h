// What the system says of this process's memory mappings (/proc/self/smaps).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace TestSupport {

// The "VmFlags" of the mapping that holds `address` (two-letter flags, as "rd wr mr mw me ac hg";
// "hg": large pages advised), or "" when no mapping holds it.
inline std::string MappingFlags(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // A mapping's first line: "start-end perms ...", both in hexadecimal.
        if (line.find(':') > line.find(' ') && fields >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8);
        }
    }
    return "";
}

// Whether large pages were advised for the mapping that holds `address`.
inline bool LargePagesAdvised(const void* address) {
    return (" " + MappingFlags(address) + " ").find(" hg ") != std::string::npos;
}

} // namespace TestSupport
