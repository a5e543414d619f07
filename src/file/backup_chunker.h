// Splits the backup stream of one entry at its stream headers and hands every stream to a sink:
// the 20-byte header as a piece of its own, then the name and data in pieces of at most 64 KiB.
// Unnamed data and sparse blocks go to the data sink, every other stream to the other sink; a
// missing sink drops those streams. Bytes before the skip position are not delivered again.
#pragma once

#include <cstdint>

#include "file/backup_types.h"

// The largest stream name accepted (bytes); a longer one is a damaged stream.
inline constexpr uint32_t kMaxBackupStreamName = 32768;
// The size of the pieces the data moves in.
inline constexpr uint64_t kBackupPieceSize = 65536;

// Reads `input` to the end of the backup stream. `delivered`, when given, receives the position
// (bytes of the backup stream from where this call started) up to which every byte has been
// handed to a sink or dropped for want of one: a repeat that skips to it loses and repeats
// nothing.
Common::Error ChunkNTBackupStream(file_backup_stream* dataSink, file_backup_stream* otherSink, ri_file& input,
                                  ChunkNTBackupStreamCallback* hook, int64_t skipPosition,
                                  int64_t* delivered = nullptr);

// The same with `sink` as data sink unless BackupFlags::NoDataStreams is set and as other sink
// unless BackupFlags::DataOnly is set.
Common::Error ChunkNTBackupStreamByFlags(file_backup_stream* sink, ri_file& input, uint32_t flags,
                                         ChunkNTBackupStreamCallback* hook, int64_t skipPosition,
                                         int64_t* delivered = nullptr);
