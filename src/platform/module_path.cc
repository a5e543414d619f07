#include "platform/module_path.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

#include "platform/last_error.h"

namespace Platform {

std::string GetExecutablePath() {
    // The whole path or nothing: a path cut short would name another file.
    for (size_t capacity = 512; capacity <= (size_t(1) << 20); capacity *= 2) {
        std::vector<char> buffer(capacity);
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            SetLastErrorFromErrno(errno);
            return std::string();
        }
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
    }
    SetLastError(kErrorFilenameExcedRange);
    return std::string();
}

std::string GetExecutableDirectory() {
    const std::string path = GetExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace Platform
