// The local file system as directory objects. Every local directory is a `winnt_dir` (over POSIX
// calls here); the two factories below are the only way in.
//
// Paths: a directory's path is absolute and ends with "/"; the empty path stands for the
// computer, which takes absolute names only. Names given to a directory may be relative paths of
// several components, separated by "/" or backslash, with "." and ".." resolved by text (".." at
// "/" stays "/"). Entries are created 0600 (files) and 0700 (folders); there are no share modes,
// short names or logon tokens on this platform.
#pragma once

#include <memory>

#include "file/dir.h"

// A directory object over the process's current directory as captured at the first call (later
// changes of the current directory are not seen); its path is empty when the current directory
// could not be read. Null when the object cannot be made.
std::unique_ptr<rio_dir> CreateCurrentDir();

// A directory object for the computer: absolute names given to it are used as they are.
std::unique_ptr<rio_dir> CreateRootDir();

// Composes `name` with the directory path `base` (see above). False for an empty name, a
// relative name on the computer, a component longer than 255 bytes, or text that names no path.
bool ComposePath(Common::WStringView base, Common::WStringView name, Common::WString& result);

// True when `name` can be one entry of a directory: not empty, not "." or "..", no separator,
// at most 255 bytes.
bool IsValidEntryName(Common::WStringView name);

// Windows drive kind to file_type.
uint32_t MapDriveType(uint32_t windowsDriveType);
