// Local directories and entries over POSIX calls. Every call answers success or failure and
// leaves the Windows code of a failure in the thread's last error (platform/last_error.h).
// Paths are native (UTF-8 bytes).
#pragma once

#include <cstdint>
#include <dirent.h>
#include <string>

namespace Platform {

// Creates a directory (0700 unless a caller asks otherwise); an existing entry answers
// kErrorAlreadyExists.
bool MakeDirectory(const std::string& path, uint32_t mode = 0700);
// Removes an empty directory; a symbolic link at the path is removed itself, never followed.
bool RemoveDirectory(const std::string& path);
// Removes a non-directory entry (a link is removed, not its target); a directory answers
// kErrorAccessDenied.
bool RemoveFileEntry(const std::string& path);
// Renames an entry, replacing an existing file of the new name. A directory is never replaced
// (kErrorAccessDenied); across file systems kErrorNotSameDevice.
bool RenameEntry(const std::string& oldPath, const std::string& newPath);
bool MakeHardLink(const std::string& newPath, const std::string& existingPath);
bool MakeSymLink(const std::string& linkPath, const std::string& target);
bool SetPermissions(const std::string& path, uint32_t mode);

enum class EntryKind { File, Directory, SymLink, Other };

struct EntryInfo {
    EntryKind kind = EntryKind::Other;
    bool linkToDirectory = false; // a symbolic link whose target is a directory
    bool mountRoot = false;       // a directory on which a file system is mounted
    bool readOnly = false;        // no write permission for the owner
    bool sparse = false;
    bool compressed = false;
    bool encrypted = false;
    uint64_t size = 0;
    uint64_t allocated = 0;
    int64_t modifyMs = 0, changeMs = 0, accessMs = 0, createMs = 0; // 0 when not known
    uint64_t inode = 0;
    uint32_t links = 1;
    uint32_t mode = 0;
    uint32_t uid = 0, gid = 0;
};

// Facts of the entry at `path` (a final link is not followed). A missing entry answers
// kErrorFileNotFound, or kErrorPathNotFound when its folder is missing.
bool GetEntryInfo(const std::string& path, EntryInfo& info);
// The same for `name` inside the open directory `dirFd`.
bool GetEntryInfoAt(int dirFd, const std::string& name, EntryInfo& info);

bool ReadSymLink(const std::string& path, std::string& target);
bool ReadSymLinkAt(int dirFd, const std::string& name, std::string& target);

// The absolute path with every link resolved.
bool RealPath(const std::string& path, std::string& resolved);

// The process's current directory; empty when it cannot be read.
std::string GetCurrentDirectory();

// Lists the entries of one directory, "." and ".." left out.
class DirectoryReader {
public:
    DirectoryReader() = default;
    ~DirectoryReader();
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;

    bool Open(const std::string& path);
    // Moves to the next entry; false at the end (`end` set, last error untouched) or on failure.
    bool Next(std::string& name, unsigned char& type, bool& end);
    // The descriptor of the open directory, for the *At calls.
    int Fd() const;
    void Close();

private:
    DIR* m_dir = nullptr;
};

} // namespace Platform
