// The ZIP reader: a ZIP archive held in a random-access input file, also one appended to another
// file such as a program, as a flat read-only directory. Every entry of the central directory is
// one directory entry named by its stored name (separators included, each byte one character).
//
// Stored (method 0), deflated (method 8) and zstd-compressed (method 93: one zstd frame or several,
// each asking for a window of at most 128 MiB) members can be read; a member's data is checked
// against its CRC-32 by the read that delivers its last byte, which reports 0x4000D "The file is
// corrupted." on a mismatch, or when a zstd member's data holds more than its size. The central directory is
// read once at opening and checked to lie inside itself; member data must lie between the archive's start and
// its central directory. Members of one archive may be read from several threads, one member by one thread at
// a time (their reads of the archive file take one lock per archive; each decompresses outside it). Directory
// objects, members, iterators and identifiers of an archive all keep it open; the last of them closes it.
#pragma once

#include <memory>

#include "file/dir.h"

// Opens the archive held in `archive` (its position does not matter) and answers the archive's
// directory, or null when the file holds no readable archive. The directory owns the file.
std::unique_ptr<si_dir> CreateZipDir(std::unique_ptr<ri_file> archive);
// The same, with the reason of a null answer in `error` (the out-of-memory record when memory ran
// out on the way).
std::unique_ptr<si_dir> CreateZipDir(std::unique_ptr<ri_file> archive, Common::Error& error);
