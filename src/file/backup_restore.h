// Backup of one local entry into a caller's target, and its restore from a caller's source.
//
// A backup writes the typed streams of file/backup_types.h: the header with the entry's
// attributes, the backup stream format of the entry (file/backup_entry.h), and its times. It
// runs in attempts: after a failure that may be retried the caller's callback is asked, and a
// new attempt continues exactly after the last byte the target received.
//
// A restore takes those streams back and recreates the entry: a folder or a file, its data, holes,
// extended attributes, owner and mode, link and last-write time. It never follows a link at the
// entry's place and creates files 0600 and folders 0700 until the stream gives their mode.
#pragma once

#include "file/backup_entry.h"
#include "file/backup_types.h"

// The outcome of the backup of the entry `at`.
Common::Error BackupFile(const EntryLocation& at, const backup_request& request);

// The outcome of the restore of the entry `at`: success, or 0x4001A "Error occurred while
// recovering." (or a failure with that code).
Common::Error RestoreFile(const EntryLocation& at, const restore_request& request);

// True when the entry `at` already holds exactly the backup stream data of `stream` (the rest of
// the stream included), with its security or, for a backup made without security, without it:
// when the first piece of the entry's data differs (the security leads), the entry is compared
// once more without its security, against the stream from its start.
bool CompareWithBackup(i_file& stream, const EntryLocation& at);

// Reads from `stream` until `size` bytes came or the stream ended (a read of 0 bytes); short
// reads in between are not the end. `read` counts the bytes.
void ReadFull(i_file& stream, void* buffer, uint64_t size, uint64_t& read);
