// The descriptors a test opened, told apart from every other descriptor of the process by what
// each stands for, rather than counted: another thread of the process may open or close
// descriptors of its own at any moment, but not one on the test's own folder or socket.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace TestSupport {

// What descriptor `fd` of this process stands for: the link /proc/self/fd/N (a path,
// "socket:[inode]", "pipe:[inode]", "anon_inode:inotify"); "" when the descriptor is not open.
inline std::string DescriptorObject(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// Every open descriptor of this process with what it stands for.
inline std::map<int, std::string> OpenObjects() {
    std::map<int, std::string> open;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return open;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        std::string object = DescriptorObject(fd);
        if (!object.empty()) open.emplace(fd, std::move(object));
    }
    ::closedir(folder);
    return open;
}

// Whether descriptor `fd`, standing for `object`, is a TCP socket that does not listen: a
// connection, made or under way.
inline bool TcpConnection(int fd, const std::string& object) {
    if (object.rfind("socket:[", 0) != 0) return false;
    const auto option = [fd](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
    };
    const int domain = option(SO_DOMAIN);
    return (domain == AF_INET || domain == AF_INET6) && option(SO_TYPE) == SOCK_STREAM &&
           option(SO_ACCEPTCONN) == 0;
}

// Which descriptors are a test's own: given the number and what it stands for.
using DescriptorFilter = std::function<bool(int fd, const std::string& object)>;

// Accepts what stands in `folder` or below it, and the folder itself (by the path the system
// gives, links resolved).
inline DescriptorFilter Under(const std::string& path) {
    std::error_code error;
    const std::string folder = std::filesystem::weakly_canonical(path, error).string();
    return [folder](int, const std::string& object) {
        return object == folder || object.compare(0, folder.size() + 1, folder + "/") == 0;
    };
}

// The descriptors opened from its making on that are still open, among those whose object `ours`
// accepts: a descriptor counts as opened when its number did not stand for the same object at
// the making.
class DescriptorsOpened {
public:
    explicit DescriptorsOpened(DescriptorFilter ours) : m_ours(std::move(ours)), m_before(OpenObjects()) {}

    // "N -> object" for each (empty when every one was closed).
    std::vector<std::string> StillOpen() const {
        std::vector<std::string> open;
        for (const auto& [fd, object] : OpenObjects()) {
            const auto before = m_before.find(fd);
            if (before != m_before.end() && before->second == object) continue;
            if (m_ours(fd, object)) open.push_back(std::to_string(fd) + " -> " + object);
        }
        return open;
    }

private:
    DescriptorFilter m_ours;
    std::map<int, std::string> m_before;
};

// Those of `descriptors` ("N -> object", as DescriptorsOpened lists them) that still stand for
// the same object.
inline std::vector<std::string> StillOpen(const std::vector<std::string>& descriptors) {
    std::vector<std::string> open;
    for (const std::string& descriptor : descriptors) {
        const int fd = std::atoi(descriptor.c_str());
        if (descriptor == std::to_string(fd) + " -> " + DescriptorObject(fd)) open.push_back(descriptor);
    }
    return open;
}

} // namespace TestSupport
