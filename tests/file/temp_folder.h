// A private folder for one test below the system's temporary folder, and the count of the
// process's open descriptors (for checks that a path closed what it opened).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace file_test {

// Makes "<temporary folder>/<prefix>-XXXXXX" (mode 0700); empty when it cannot be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    std::string path = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// Removes `path` with everything below it; entries a test made read-only are opened up first.
inline void RemoveTempFolder(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        if (!entry.is_symlink(ec)) ::chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(path, ec);
}

inline std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

} // namespace file_test
