// An entry held by a descriptor that names it without following a final symbolic link. What is
// read of the entry and what is changed on it is then the same entry, even when someone who can
// write to its folder replaces the name meanwhile (with a link to a file elsewhere, say).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class HeldEntry {
public:
    HeldEntry() = default;
    HeldEntry(const HeldEntry&) = delete;
    HeldEntry& operator=(const HeldEntry&) = delete;
    ~HeldEntry();

    // Holds the entry `name` in the folder `folder` (AT_FDCWD for a path); a final link is held
    // itself. False with errno set.
    bool Open(int folder, const char* name);
    // The held entry's status. False with errno set.
    bool Stat(struct stat& st) const;
    // Changes the owner and group (-1 leaves one as it is); those of a link are its own.
    // False with errno set.
    bool ChangeOwner(uid_t uid, gid_t gid) const;
    // Changes the permission bits; a link has none of its own (EOPNOTSUPP). False with errno set.
    bool ChangeMode(mode_t mode) const;
    // Sets an extended attribute of the held entry (of a link itself, where the file system
    // allows that). False with errno set.
    bool SetExtendedAttribute(const std::string& name, const std::string& value) const;

private:
    int m_fd = -1;
};
