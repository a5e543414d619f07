// Paths of the local file system, shared by the local directory and the shell namespace: how a
// name is composed with a directory's path, which names can be one entry, and the drive kinds.
//
// Paths: a directory's path is absolute and ends with "/"; the empty path stands for the
// computer, which takes absolute names only. Names given to a directory may be relative paths of
// several components, separated by "/", with "." and ".." resolved by text (".." at "/" stays
// "/"). A backslash is an ordinary character of a name here, as the file system has it: "a\b"
// is one entry, never "a" and "b".
#pragma once

#include <cstdint>
#include <memory>

#include "core/types.h"
#include "file/dir.h"

// True for the separator of a local path, "/".
bool IsSeparator(Common::WChar c);

// Composes `name` with the directory path `base` (see above). False for an empty name, a
// relative name on the computer, a component longer than 255 bytes, or text that names no path.
bool ComposePath(Common::WStringView base, Common::WStringView name, Common::WString& result);

// True when `name` can be one entry of a directory: not empty, not "." or "..", no separator,
// at most 255 bytes.
bool IsValidEntryName(Common::WStringView name);

// Windows drive kind to file_type.
uint32_t MapDriveType(uint32_t windowsDriveType);

// A directory object for the computer: absolute names given to it are used as they are. It is a
// local directory, made where that class is (local_dir.cc).
std::unique_ptr<rio_dir> CreateRootDir();
