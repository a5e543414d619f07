#include "platform/account_home.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace Platform {

std::string AccountHomeFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // An entry larger than the buffer: a larger one, up to a bound no real entry reaches.
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
            return std::string();
        return found->pw_dir;
    }
}

} // namespace Platform
