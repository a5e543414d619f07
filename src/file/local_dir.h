// The local file system as directory objects. Every local directory is a `winnt_dir` (over POSIX
// calls here); the two factories, CreateCurrentDir below and CreateRootDir (local_path.h), are the
// only way in.
//
// Paths are those of local_path.h. Entries are created 0600 (files) and 0700 (folders); there are
// no share modes, short names or logon tokens on this platform.
#pragma once

#include <memory>

#include "file/dir.h"
#include "file/local_path.h"

// A directory object over the process's current directory as captured at the first call (later
// changes of the current directory are not seen); its path is empty when the current directory
// could not be read. Null when the object cannot be made.
std::unique_ptr<rio_dir> CreateCurrentDir();
