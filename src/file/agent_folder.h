// The folders where a locally installed agent of the service keeps its data: the program's own
// folder, the current and temporary folders, the common and per-user application-data folders and
// the maker's folders inside them. Paths are joined with the local separator ("/" here).
//
// Unlike the file objects, these functions throw Common::Error on failure: the error a directory
// object held, or 0x25E0001 (no text) for a failure of their own.
#pragma once

#include <cstdint>
#include <memory>

#include "core/types.h"
#include "file/dir.h"

namespace FileUtils {

inline constexpr uint32_t kFolderQueryFailed = 0x25E0001;

// Folder ids of QueryDirectoryFullPathByID.
enum DirectoryId : uint32_t {
    kModuleDirectory = 0, // the folder of the program file
    kCurrentDirectory = 1,
    kTemporaryDirectory = 2,
    kCommonAppDataDirectory = 3,
    kCommonMakerDirectory = 4, // id 3 joined with the maker's folder name
    kProgramDirectory = 5,     // the parent of the program file's path
    kUserAppDataDirectory = 6,
    kUserMakerDirectory = 7, // id 6 joined with the maker's folder name
};

// The full path of a folder by id; any other id throws 0x25E0001.
Common::WString QueryDirectoryFullPathByID(uint32_t id);

// The directory, the separator unless the directory already ends with it (an empty directory
// still gets one), then the name.
Common::WString CombinePath(const Common::WString& directory, const Common::WChar* name);
Common::WString CombinePath(const Common::WString& directory, Common::WString&& name);

// The text before the last separator; a path without one is answered whole.
Common::WString GetParentPath(const Common::WString& path);

// The program file's path, and the folder holding it (empty when it cannot be read).
Common::WString GetModuleFilePath();
Common::WString GetModuleDirectory();

// The agent's folder of the product line (id 4 joined with "Salvindo") and its online-backup data
// folder inside it ("OnlineBackup"); neither is tested for existence.
Common::WString GetProductLineDirectory();
Common::WString GetOnlineBackupDirectory();

namespace Detail {

// A special folder (a file_type kind that i_dir::OpenSpecialDir takes) as its directory object
// answers its path; the temporary folder (kind 149) must exist.
Common::WString QuerySpecialDirectoryFullPath(uint32_t kind);
// The path of the folder `path` names, relative to the current folder.
Common::WString QueryDirectoryFullPath(const Common::WString& path);
// New directory objects, opened from the current folder.
std::unique_ptr<rio_dir> OpenDirectory(const Common::WString& path);
std::unique_ptr<rio_dir> OpenSpecialDirectory(uint32_t kind);

} // namespace Detail
} // namespace FileUtils
