#include "file/held_entry.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

HeldEntry::~HeldEntry() {
    if (m_fd >= 0) ::close(m_fd);
}

bool HeldEntry::Open(int folder, const char* name) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return m_fd >= 0;
}

bool HeldEntry::Stat(struct stat& st) const { return ::fstat(m_fd, &st) == 0; }

bool HeldEntry::ChangeOwner(uid_t uid, gid_t gid) const {
    return ::fchownat(m_fd, "", uid, gid, AT_EMPTY_PATH) == 0;
}

bool HeldEntry::SetExtendedAttribute(const std::string& name, const std::string& value) const {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_fd);
    return ::setxattr(self, name.c_str(), value.data(), value.size(), 0) == 0;
}

bool HeldEntry::ChangeMode(mode_t mode) const {
    struct stat st {};
    if (!Stat(st)) return false;
    if (S_ISLNK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return false;
    }
    // A descriptor that only names the entry cannot take fchmod; its name in /proc leads to
    // exactly the entry it holds, whatever its folder now holds under the entry's name.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_fd);
    if (::chmod(self, mode) == 0) return true;
    if (errno == ENOENT) errno = EOPNOTSUPP; // no /proc: the held entry itself is there
    return false;
}
