/*
 * Walks a backup stream header by header and passes each stream on to one of two sinks or drops
 * it. ChunkNTBackupStream decodes and checks a header, then calls ReadStreamData when the stream
 * has a sink, or ReadStreamName and SkipStreamData when it has none. A Walk goes through these
 * steps with the count of input bytes passed and the count the caller gets back, on success and
 * failure alike, as the skip position for a repeat. The input must stand at the start of a header
 * when the walk begins.
 */
#include "file/backup_chunker.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/assert.h"
#include "file/file_errors.h"

namespace {

const Common::TraceLocation& Here() {
    static const Common::TraceLocation location = TRACE_LOCATION_NAMED("ChunkNTBackupStream");
    return location;
}

// A reason that is a success is left out, so a null piece from a sink that holds no error still
// gives an error with the code alone.
Common::Error Wrap(uint32_t code, const Common::Error& reason) {
    Common::Error error = MakeFileError(Here(), code);
    if (!reason.IsSuccess()) error.AddReason(reason);
    return error;
}

struct Walk {
    int64_t position = 0;
    int64_t delivered = 0;
};

// A count of 0 is the regular end of the backup stream and not an error. A part of a header, such
// as 7 of its 20 bytes, means the stream was cut and gives Corrupted.
Common::Error ReadStreamHeader(ri_file& input, unsigned char header[BackupStreamHeader::kSize],
                               uint64_t& read) {
    read = 0;
    input.Read(header, BackupStreamHeader::kSize, read);
    if (input.HasError()) return Wrap(FileError::Read, input.TakeError());
    if (read != 0 && read != BackupStreamHeader::kSize) return MakeFileError(Here(), FileError::Corrupted);
    return {};
}

// The bytes read with the name: a sparse block's 8-byte offset goes with it.
uint64_t NameCount(const BackupStreamHeader& header) {
    return header.nameSize + (header.streamId == BackupStreamId::SparseBlock ? 8u : 0u);
}

// Reads and drops the first `count` bytes of a stream's name (a name is read, never skipped).
Common::Error ReadStreamName(ri_file& input, uint64_t& count) {
    // Names of up to 1024 bytes use the stack buffer. With the caller's limit of 32768 and a
    // sparse block's 8 offset bytes, the heap buffer is at most 32776 bytes. On failure the count
    // becomes 0, so no bytes are claimed as read.
    if (count == 0) return {};
    unsigned char local[1024];
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* buffer = local;
    if (count > sizeof local) {
        heap.reset(new (std::nothrow) unsigned char[count]);
        if (!heap) {
            count = 0;
            return MakeFileError(Here(), FileError::OutOfMemory);
        }
        buffer = heap.get();
    }
    input.Read(buffer, count);
    if (input.HasError()) {
        count = 0;
        return Wrap(FileError::Read, input.TakeError());
    }
    return {};
}

// The distance really moved is compared with the one asked for, so a seek that stops early, say
// 600 bytes into 1000, is an error even when the input reports none.
Common::Error Skip(ri_file& input, uint64_t count) {
    const int64_t before = input.SeekRel(0);
    const int64_t after = input.SeekRel(static_cast<int64_t>(count));
    if (input.HasError()) return Wrap(FileError::Seek, input.TakeError());
    if (after - before != static_cast<int64_t>(count)) return MakeFileError(Here(), FileError::Seek);
    return {};
}

Common::Error SkipStreamData(ri_file& input, const BackupStreamHeader& header, Walk& walk) {
    // The 8 offset bytes of a sparse block are part of its size but were already read with the
    // name. The header check in ChunkNTBackupStream has made sure that the size is at least 8, so
    // this cannot wrap.
    const uint64_t count = header.size - (header.streamId == BackupStreamId::SparseBlock ? 8u : 0u);
    if (count != 0) {
        Common::Error error = Skip(input, count);
        if (!error.IsSuccess()) return error;
    }
    // Both counts move on after the whole skip has succeeded. After a failure a repeat starts
    // again at this stream's header.
    walk.position += static_cast<int64_t>(count);
    walk.delivered = walk.position;
    return {};
}

Common::Error ReadStreamData(file_backup_stream& sink, ri_file& input, const BackupStreamHeader& header,
                             const unsigned char raw[BackupStreamHeader::kSize], Walk& walk, int64_t skip,
                             ChunkNTBackupStreamCallback* hook) {
    // The position already includes this header's 20 bytes. For a first header, skip 0 is below 20
    // and the header is sent; skip 20 means that the sink has it.
    if (skip < walk.position) {
        raw_data* piece = CreateRawData(sink, raw, BackupStreamHeader::kSize);
        if (piece == nullptr || sink.HasError()) {
            delete piece;
            return Wrap(FileError::OutOfMemory, sink.TakeError());
        }
        // The piece is given up here: unlike the failures before it, a failed Write is not
        // followed by a delete.
        sink.Write(piece);
        if (sink.HasError()) return Wrap(FileError::Write, sink.TakeError());
        // The count is updated before the hook runs, so a cancel from the hook does not make a
        // repeat send this piece twice.
        walk.delivered = walk.position;
        if (hook != nullptr && !hook->Progress(BackupStreamHeader::kSize)) {
            return MakeFileError(Here(), FileError::Canceled);
        }
    } else {
        walk.delivered = walk.position;
    }
    uint64_t remaining = header.nameSize + header.size;
    while (remaining != 0) {
        // With the header ending at 20, a 10-byte name, 100 data bytes and skip 50, 10 name bytes
        // are read and dropped, 20 data bytes are seeked over, and 80 remain to be sent from
        // position 50.
        if (walk.position < skip) {
            // Only the part of the name the sink already has is dropped; a name that was cut
            // between two pieces goes on with its rest.
            uint64_t count = std::min(NameCount(header), static_cast<uint64_t>(skip - walk.position));
            Common::Error error = ReadStreamName(input, count);
            if (!error.IsSuccess()) return Wrap(FileError::Read, error);
            remaining -= count;
            walk.position += static_cast<int64_t>(count);
            if (remaining == 0) break;
            if (walk.position < skip) {
                const uint64_t k = std::min(static_cast<uint64_t>(skip - walk.position), remaining);
                error = Skip(input, k);
                if (!error.IsSuccess()) return error;
                remaining -= k;
                walk.position += static_cast<int64_t>(k);
            }
            walk.delivered = std::min(walk.position, skip);
        }
        if (remaining == 0) break;
        raw_data* piece = sink.Create(kBackupPieceSize);
        if (piece == nullptr || sink.HasError()) {
            delete piece;
            return Wrap(FileError::OutOfMemory, sink.TakeError());
        }
        // Data may begin at an offset inside the piece, so the room left bounds the read, not the
        // size asked for. A capacity of 65536 with an offset of 16 takes 65520 bytes. Name and
        // data move as one run, so a piece can hold the end of the name and the first data.
        const uint64_t room = piece->offset < piece->capacity ? piece->capacity - piece->offset : 0;
        const uint64_t k = std::min(remaining, room);
        if (k == 0) {
            // A piece with no room would never move the data on.
            delete piece;
            return MakeFileError(Here(), FileError::OutOfMemory);
        }
        input.Read(piece->Data(), k);
        if (input.HasError()) {
            delete piece;
            return Wrap(FileError::Read, input.TakeError());
        }
        piece->size = k;
        sink.Write(piece);
        if (sink.HasError()) return Wrap(FileError::Write, sink.TakeError());
        remaining -= k;
        walk.position += static_cast<int64_t>(k);
        walk.delivered = walk.position;
        if (hook != nullptr && !hook->Progress(k)) return MakeFileError(Here(), FileError::Canceled);
    }
    return {};
}

} // namespace

Common::Error ChunkNTBackupStream(file_backup_stream* dataSink, file_backup_stream* otherSink, ri_file& input,
                                  ChunkNTBackupStreamCallback* hook, int64_t skipPosition,
                                  int64_t* delivered) {
    Walk walk;
    // Each way out goes through here, so the caller gets the delivered position with an error too.
    auto finish = [&](Common::Error error) {
        if (delivered != nullptr) *delivered = walk.delivered;
        return error;
    };
    for (;;) {
        unsigned char raw[BackupStreamHeader::kSize];
        uint64_t read = 0;
        Common::Error error = ReadStreamHeader(input, raw, read);
        if (!error.IsSuccess()) return finish(Wrap(FileError::Read, error));
        if (read == 0) return finish({});
        const BackupStreamHeader header = BackupStreamHeader::Decode(raw);
        // A damaged header would make the reader allocate or skip without bound.
        if (header.nameSize > kMaxBackupStreamName ||
            (header.streamId == BackupStreamId::SparseBlock && header.size < 8)) {
            return finish(Wrap(FileError::Read, MakeFileError(Here(), FileError::Corrupted)));
        }
        walk.position += BackupStreamHeader::kSize;
        if (header.streamId < BackupStreamId::Data || header.streamId > BackupStreamId::SparseBlock) {
            SafeAssertFailed("header.StreamId >= BACKUP_DATA && header.StreamId <= BACKUP_SPARSE_BLOCK",
                             __FILE__, __LINE__);
        }
        // An id outside the known range counts as other than data here, so if the assertion call
        // returns, that stream goes to the other sink.
        const bool data =
            header.streamId == BackupStreamId::Data || header.streamId == BackupStreamId::SparseBlock;
        file_backup_stream* sink = data ? dataSink : otherSink;
        if (sink != nullptr) {
            error = ReadStreamData(*sink, input, header, raw, walk, skipPosition, hook);
            if (!error.IsSuccess()) return finish(Wrap(FileError::Read, error));
            continue;
        }
        // Without a sink the name is read and the data seeked over. The skip position plays no
        // part, and the hook is not told of these bytes.
        uint64_t count = NameCount(header);
        error = ReadStreamName(input, count);
        if (error.IsSuccess()) {
            walk.position += static_cast<int64_t>(count);
            error = SkipStreamData(input, header, walk);
        }
        if (!error.IsSuccess()) return finish(Wrap(FileError::Read, error));
    }
}

Common::Error ChunkNTBackupStreamByFlags(file_backup_stream* sink, ri_file& input, uint32_t flags,
                                         ChunkNTBackupStreamCallback* hook, int64_t skipPosition,
                                         int64_t* delivered) {
    // With both flags set both sinks are null, and the whole input is walked with nothing
    // delivered.
    return ChunkNTBackupStream((flags & BackupFlags::NoDataStreams) ? nullptr : sink,
                               (flags & BackupFlags::DataOnly) ? nullptr : sink, input, hook, skipPosition,
                               delivered);
}
