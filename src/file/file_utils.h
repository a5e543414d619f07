// Copying a stream, creating a directory with its parents and removing a directory tree, through
// the file-object interfaces alone. None of them throws: each answers an error, empty on success.
#pragma once

#include <cstdint>

#include "file/dir.h"

// Copies `input` to `output` until a read delivers no more bytes. `copied` counts the bytes
// written. A null input answers 0x40001, a null output 0x40003; a failure of either file is taken
// from it and answered. Neither file is rewound, flushed or closed.
Common::Error SimpleCopyFile(i_file* input, o_file* output, uint64_t& copied, uint32_t bufferSize = 0x10000);
Common::Error SimpleCopyFile(i_file* input, o_file* output, uint32_t bufferSize = 0x10000);

// Creates the directory that `dir` denotes and every missing parent. A file in the way fails.
Common::Error CreateDirRecursive(rio_dir* dir);

// Removes everything below `dir` and, unless `keepRoot` is set, the directory itself. Links and
// mounted file systems are removed (or left) without being entered. Answers the first failure and
// still removes what it can. The object stays the caller's.
Common::Error RemoveDirRecursive(rio_dir* dir, bool keepRoot);
