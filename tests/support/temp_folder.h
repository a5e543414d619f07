// A private folder for one test below the temporary folder ($TMPDIR, else /tmp), removed with
// everything in it when the object goes, also when the test failed half-way.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>

namespace TestSupport {

// Makes "<temporary folder>/<prefix>XXXXXX" (mode 0700); empty when it cannot be made.
inline std::string MakeTempFolder(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string path = (base / (prefix + "XXXXXX")).string();
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// Makes "<base>/<prefix>XXXXXX" (mode 0700) for a test that binds Unix sockets in it, each path
// at most `room` bytes below it: base is the temporary folder, or /tmp where a socket's path would
// not fit below that one (at most 107 bytes; a deep $TMPDIR). Empty when it cannot be made.
inline std::string MakeSocketTempFolder(const std::string& prefix, size_t room) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec || base.string().size() + 1 + prefix.size() + 6 + room >= sizeof(sockaddr_un{}.sun_path))
        base = "/tmp";
    std::string path = (base / (prefix + "XXXXXX")).string();
    return ::mkdtemp(path.data()) != nullptr ? path : std::string();
}

// Removes `path` with everything below it; folders a test made unreadable or read-only are
// opened up first (links are not followed).
inline void RemoveTempFolder(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    ::chmod(path.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path, ec);
}

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "kestrin-test-") : m_path(MakeTempFolder(prefix)) {}
    // For Unix sockets of paths up to `socketRoom` bytes below it (see MakeSocketTempFolder).
    TempFolder(const std::string& prefix, size_t socketRoom)
        : m_path(MakeSocketTempFolder(prefix, socketRoom)) {}
    ~TempFolder() { RemoveTempFolder(m_path); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A TempFolder a test cannot go without: the constructor throws when the folder cannot be made.
class CheckedTempFolder : public TempFolder {
public:
    explicit CheckedTempFolder(const std::string& prefix = "kestrin-test-") : TempFolder(prefix) {
        if (Path().empty()) throw std::runtime_error("mkdtemp failed");
    }
    CheckedTempFolder(const std::string& prefix, size_t socketRoom) : TempFolder(prefix, socketRoom) {
        if (Path().empty()) throw std::runtime_error("mkdtemp failed");
    }
};

} // namespace TestSupport
