#include "file/backup_restore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/assert.h"
#include "file/backup_chunker.h"
#include "file/backup_privileges.h"
#include "file/byte_order.h"
#include "file/file_errors.h"
#include "platform/file_io.h"
#include "platform/last_error.h"

namespace {

constexpr uint64_t kPiece = 0x10000;
constexpr uint32_t kErrorInvalidOwner = 1307;

bool HasCodeInChain(Common::Error error, uint32_t code) {
    for (; !error.IsSuccess(); error = error.GetReason()) {
        if (error.GetCode() == code) return true;
    }
    return false;
}

Common::Error Canceled(const Common::TraceLocation& location, const Common::Error& reason = {}) {
    Common::Error error = MakeFileError(location, FileError::Canceled);
    if (!reason.IsSuccess()) error.AddReason(reason);
    return error;
}

// The bytes a piece from a sink's factory can take (at most one piece's worth; 0 for none).
uint64_t PieceRoom(const raw_data* piece) {
    if (piece == nullptr || piece->offset >= piece->capacity) return 0;
    return std::min(piece->capacity - piece->offset, kPiece);
}

// Progress of a fixed-size record: false when the caller cancelled.
bool CountRecord(BackupContext& context, uint64_t count) {
    if (context.Callback() != nullptr && context.Callback()->IsCancelled()) return false;
    context.Count(count);
    return true;
}

// The raw encrypted-file interface does not exist here: the open of the raw context fails with
// "not supported", for every path.
Common::Error RawInterfaceUnsupported(const Common::TraceLocation& location, const BackupContext& context,
                                      const Common::WChar* path) {
    Platform::SetLastError(Platform::kErrorNotSupported);
    return context.MakeError(location,
                             MakeWin32PathError(location, "OpenEncryptedFileRawW", FileError::Open, path), 3);
}

// Export of an encrypted entry's raw data into the raw-encrypted stream of a backup.
class EncryptedFileReader {
public:
    explicit EncryptedFileReader(const BackupContext& context) : m_context(context) {}
    Common::Error ReadFrom(const Common::WChar* path, bool /*directory*/) {
        return RawInterfaceUnsupported(TRACE_LOCATION_NAMED("EncryptedFileReader::ReadFrom"), m_context,
                                       path);
    }

private:
    const BackupContext& m_context;
};

// Import of an encrypted entry's raw data from the raw-encrypted stream of a backup.
class EncryptedFileWriter {
public:
    explicit EncryptedFileWriter(const BackupContext& context) : m_context(context) {}
    Common::Error WriteTo(const Common::WChar* path, bool /*directory*/) {
        return RawInterfaceUnsupported(TRACE_LOCATION_NAMED("EncryptedFileWriter::WriteTo"), m_context, path);
    }

private:
    const BackupContext& m_context;
};

// ---- backup --------------------------------------------------------------------------------------

class RepeatingBackuper : public file_object {
public:
    RepeatingBackuper(const EntryLocation& at, const backup_request& request, BackupContext& context)
        : m_at(at), m_request(request), m_context(context) {}

    void PerformBackup();
    Common::Error CheckFileChanges(uint32_t attributes, int64_t modifyMs, int64_t createMs);
    bool TakeNoRetry() {
        const bool noRetry = m_noRetry;
        m_noRetry = false;
        return noRetry;
    }

private:
    void End(Common::Error error, bool noRetry = false) {
        SetLastError(std::move(error));
        if (noRetry) m_noRetry = true;
    }
    Common::Error BackupEncryptedData(uint32_t attributes);
    Common::Error SaveFileTo(FileHandle& handle, file_backup_stream& sink);
    Common::Error WriteFileTimesChunk(int64_t modifyMs, int64_t createMs);

    const EntryLocation& m_at;
    const backup_request& m_request;
    BackupContext& m_context;
    std::unique_ptr<file_backup_stream> m_dataSink;
    int64_t m_attributes = -1;
    int64_t m_modifyMs = 0;
    int64_t m_createMs = 0;
    int64_t m_skip = 0;
    std::size_t m_securityLength = 0; // of the security the delivered backup data starts with
    bool m_rawDone = false;
    bool m_dataDone = false;
    bool m_noRetry = false;
    bool m_headerDone = false;
};

Common::Error RepeatingBackuper::CheckFileChanges(uint32_t attributes, int64_t modifyMs, int64_t createMs) {
    bool changed = false;
    if (m_attributes == -1)
        m_attributes = attributes;
    else
        changed |= m_attributes != static_cast<int64_t>(attributes);
    if (m_modifyMs == 0)
        m_modifyMs = modifyMs;
    else
        changed |= m_modifyMs != modifyMs;
    if (m_createMs == 0)
        m_createMs = createMs;
    else
        changed |= m_createMs != createMs;
    if (changed)
        return MakeFileError(TRACE_LOCATION_NAMED("RepeatingBackuper::CheckFileChanges"),
                             FileError::FileChanged);
    return {};
}

void RepeatingBackuper::PerformBackup() {
    const auto here = TRACE_LOCATION_NAMED("RepeatingBackuper::PerformBackup");
    if (HasError()) return;
    const uint32_t flags = m_request.flags;
    uint32_t attributes = 0;
    int64_t modifyMs = 0, createMs = 0;
    if (!GetEntryAttributes(m_at, attributes) || !GetEntryTimes(m_at, modifyMs, createMs)) {
        return End(
            MakeWin32PathError(here, "GetFileAttributesExW", FileError::Read, m_at.WidePath().c_str()));
    }
    const bool directory = (attributes & FileAttribute::Directory) != 0;
    if ((flags & BackupFlags::DataOnly) && directory) return End({});
    const bool encrypted = (attributes & FileAttribute::Encrypted) != 0;
    const bool decryptedRead = encrypted && (flags & BackupFlags::DecryptedRead);

    FileHandle handle(m_at);
    if (!encrypted || decryptedRead) {
        const bool entryItself = (flags & BackupFlags::FollowReparse) == 0;
        if (!handle.Open(Platform::kAccessRead, Platform::kOpenExisting, entryItself)) {
            Common::Error error = handle.TakeError();
            if (!(decryptedRead && HasCodeInChain(error, FileError::AccessDenied)))
                return End(std::move(error));
        } else if ((attributes & FileAttribute::ReparsePoint) && !entryItself) {
            if (!GetFollowedAttributes(m_at, attributes)) {
                return End(MakeWin32PathError(here, "GetFileInformationByHandle", FileError::Read,
                                              m_at.WidePath().c_str()));
            }
        }
    }

    if (!m_headerDone) {
        std::unique_ptr<file_backup_stream> sink(m_request.target->CreateStream(BackupStreamKind::Header));
        if (m_request.target->HasError()) return End(m_request.target->TakeError(), true);
        if (!sink) return End(MakeFileError(here, FileError::OutOfMemory), true);
        unsigned char bytes[4];
        ByteOrder::PutU32(bytes, attributes);
        raw_data* piece = CreateRawData(*sink, bytes, 4);
        if (piece == nullptr) return End(MakeFileError(here, FileError::OutOfMemory), true);
        sink->Write(piece);
        if (sink->HasError()) return End(sink->TakeError(), true);
        if (!m_context.Progress(4)) return End(Canceled(here), true);
        m_headerDone = true;
    }

    Common::Error changed = CheckFileChanges(attributes, modifyMs, createMs);
    if (!changed.IsSuccess()) return End(std::move(changed), true);

    bool opened = false;
    if (handle.IsOpen()) {
        if (!m_dataSink && !m_dataDone) {
            m_dataSink.reset(m_request.target->CreateStream(BackupStreamKind::BackupData));
            if (m_request.target->HasError()) return End(m_request.target->TakeError(), true);
        }
        if (m_dataSink && !m_dataDone) {
            const bool security = (flags & BackupFlags::NoSecurity) == 0;
            // The backup data starts with the entry's security, and an attempt that goes on after
            // an earlier one counts its place from that start: a security that grew or shrank in
            // between (a set-id or sticky bit given or taken) would shift every later byte. Such
            // an entry has changed.
            std::vector<uint8_t> descriptor;
            if (security && LeadingSecurityDescriptor(handle, descriptor)) {
                if (m_skip == 0)
                    m_securityLength = descriptor.size();
                else if (descriptor.size() != m_securityLength)
                    return End(MakeFileError(here, FileError::FileChanged), true);
            }
            NTBackupStream stream(handle, security, m_context);
            int64_t delivered = 0;
            Common::Error error =
                ChunkNTBackupStreamByFlags(m_dataSink.get(), stream, flags, &m_context, m_skip, &delivered);
            if (!error.IsSuccess()) {
                // The next attempt starts after the last byte the sink received, not after the
                // last byte read: what was read but not delivered comes again.
                m_skip = std::max(m_skip, delivered);
                return End(std::move(error));
            }
        }
        m_skip = 0;
        handle.Close();
        opened = true;
    }
    if (m_dataSink) {
        m_dataSink.reset();
        m_dataDone = true;
    }
    if (flags & BackupFlags::DataOnly) {
        return End(opened ? Common::Error() : MakeFileError(here, FileError::Read));
    }
    if (!m_rawDone && !opened) {
        Common::Error error = BackupEncryptedData(attributes);
        if (!error.IsSuccess()) return End(std::move(error), true);
        m_rawDone = true;
    }
    End(WriteFileTimesChunk(modifyMs, createMs));
}

Common::Error RepeatingBackuper::BackupEncryptedData(uint32_t attributes) {
    const auto here = TRACE_LOCATION_NAMED("BackupEncryptedData");
    const bool encrypted = (attributes & FileAttribute::Encrypted) != 0;
    const bool directory = (attributes & FileAttribute::Directory) != 0;
    if ((m_request.flags & BackupFlags::DecryptedRead) || !encrypted) {
        if (!encrypted || directory) return {};
        FileHandle handle(m_at);
        if (!handle.Open(Platform::kAccessRead, Platform::kOpenExisting, true)) return handle.TakeError();
        std::unique_ptr<file_backup_stream> sink(
            m_request.target->CreateStream(BackupStreamKind::PlainContent));
        if (m_request.target->HasError()) return m_request.target->TakeError();
        if (!sink) return MakeFileError(here, FileError::OutOfMemory);
        return SaveFileTo(handle, *sink);
    }
    std::unique_ptr<file_backup_stream> sink(m_request.target->CreateStream(BackupStreamKind::RawEncrypted));
    if (m_request.target->HasError()) return m_request.target->TakeError();
    return EncryptedFileReader(m_context).ReadFrom(m_context.Path(), directory);
}

Common::Error RepeatingBackuper::SaveFileTo(FileHandle& handle, file_backup_stream& sink) {
    const auto here = TRACE_LOCATION_NAMED("SaveFileTo");
    file_backup_callback* callback = m_context.Callback();
    for (;;) {
        if (callback != nullptr) {
            if (callback->IsCancelled()) return Canceled(here);
            callback->Progress(m_context.Total());
        }
        std::unique_ptr<raw_data> piece(sink.Create(kPiece));
        const uint64_t room = PieceRoom(piece.get());
        if (room == 0) return MakeFileError(here, FileError::OutOfMemory);
        uint64_t read = 0;
        if (!Platform::ReadFile(handle.Descriptor(), piece->Data(), room, read)) {
            return m_context.MakeError(here, MakeLastWin32Error(here, "ReadFile", FileError::Read), 1);
        }
        if (read == 0) {
            if (callback != nullptr) {
                if (callback->IsCancelled()) return Canceled(here);
                callback->Progress(m_context.Total());
            }
            return {};
        }
        piece->size = read;
        if (!m_context.ProgressHalf(read)) return Canceled(here);
        sink.Write(piece.release());
        if (sink.HasError()) return m_context.MakeError(here, sink.TakeError(), 1);
    }
}

Common::Error RepeatingBackuper::WriteFileTimesChunk(int64_t modifyMs, int64_t createMs) {
    const auto here = TRACE_LOCATION_NAMED("WriteFileTimesChunk");
    std::unique_ptr<file_backup_stream> sink(m_request.target->CreateStream(BackupStreamKind::FileTimes));
    if (m_request.target->HasError()) return m_request.target->TakeError();
    if (!sink) return MakeFileError(here, FileError::OutOfMemory);
    unsigned char bytes[16];
    ByteOrder::PutU64(bytes, static_cast<uint64_t>(modifyMs));
    ByteOrder::PutU64(bytes + 8, static_cast<uint64_t>(createMs));
    raw_data* piece = CreateRawData(*sink, bytes, 16);
    if (piece == nullptr) return MakeFileError(here, FileError::OutOfMemory);
    sink->Write(piece);
    if (sink->HasError()) return sink->TakeError();
    if (!CountRecord(m_context, 16)) return Canceled(here);
    return {};
}

bool IsRepeatPossible(file_backup_callback* callback, Common::Error& failure, const Common::WChar* path) {
    if (callback == nullptr || failure.IsSuccess()) return false;
    const int decision = callback->Ask(failure, path);
    if (decision == BackupDecision::Cancel) {
        failure = Canceled(TRACE_LOCATION_NAMED("IsRepeatPossible"), failure);
        return false;
    }
    return decision == BackupDecision::Retry;
}

// ---- restore -------------------------------------------------------------------------------------

// A sink that compares what it is given with the next bytes of a stream. The bytes the first
// piece took from the stream are kept: a second pass over the entry starts with them again, so
// that it compares from the start of the backup although the stream itself never goes back.
class BackupStreamsComparator : public file_backup_stream {
public:
    explicit BackupStreamsComparator(i_file& source) : m_source(source) {}
    void Write(raw_data* piece) override {
        std::unique_ptr<raw_data> owned(piece);
        if (piece == nullptr || piece->size == 0 || !m_equal) return;
        const uint64_t n = piece->size;
        ++m_pieces;
        uint64_t read = 0;
        const unsigned char* theirs = nullptr;
        // Whether this piece took bytes from the stream: an error the stream holds from an
        // earlier read (its end, reached by the first pass) says nothing of bytes that were kept.
        bool fromStream = true;
        if (!m_replay && m_pieces == 1) {
            // The first piece of the first pass: what it takes from the stream is kept.
            m_kept.resize(n);
            ReadFull(m_source, m_kept.data(), n, read);
            m_kept.resize(read);
            theirs = m_kept.data();
        } else {
            if (m_buffer.size() < n) m_buffer.resize(n);
            // A second pass takes the kept bytes first, then goes on in the stream.
            if (m_replay && m_replayed < m_kept.size()) {
                read = std::min<uint64_t>(n, m_kept.size() - m_replayed);
                std::memcpy(m_buffer.data(), m_kept.data() + m_replayed, read);
                m_replayed += read;
                fromStream = read < n;
            }
            if (read < n && !m_source.HasError()) {
                uint64_t more = 0;
                ReadFull(m_source, m_buffer.data() + read, n - read, more);
                read += more;
            }
            theirs = m_buffer.data();
        }
        if ((fromStream && m_source.HasError()) || read != n || std::memcmp(theirs, piece->Data(), n) != 0) {
            m_equal = false;
            // Stops the read that feeds this sink.
            SetLastError(
                MakeFileError(TRACE_LOCATION_NAMED("BackupStreamsComparator::Write"), FileError::Canceled));
        }
    }
    bool Equal() const { return m_equal; }
    uint32_t Pieces() const { return m_pieces; }
    // Starts the second pass: equal again, no piece compared, the kept bytes come first.
    void StartSecondPass() {
        m_equal = true;
        m_pieces = 0;
        m_replay = true;
        m_replayed = 0;
        ClearLastError();
    }
    // True when nothing of the backup is left: neither kept bytes a pass did not reach nor bytes
    // in the stream (a stream that ends with 0x40002 "The end of the file has been reached." has
    // none left either).
    bool Exhausted() {
        if (m_replay && m_replayed < m_kept.size()) return false;
        unsigned char probe;
        uint64_t read = 0;
        m_source.Read(&probe, 1, read);
        if (m_source.HasError()) return m_source.TakeError().GetCode() == FileError::EndOfFile;
        return read == 0;
    }

private:
    i_file& m_source;
    std::vector<unsigned char> m_kept;   // what the first piece took from the stream
    std::vector<unsigned char> m_buffer; // the stream's bytes for every other piece
    uint64_t m_replayed = 0;
    uint32_t m_pieces = 0;
    bool m_replay = false;
    bool m_equal = true;
};

Common::Error DoBackupRead(const FileHandle& handle, file_backup_stream& sink, BackupContext& context,
                           bool processSecurity) {
    const auto here = TRACE_LOCATION_NAMED("DoBackupRead");
    BackupReader reader;
    if (!reader.Start(handle, processSecurity)) {
        return context.MakeError(here, MakeLastWin32Error(here, "BackupRead", FileError::Read), 1);
    }
    for (;;) {
        std::unique_ptr<raw_data> piece(sink.Create(kPiece));
        const uint64_t room = PieceRoom(piece.get());
        if (room == 0) return MakeFileError(here, FileError::OutOfMemory);
        uint64_t read = 0;
        if (!reader.Read(piece->Data(), room, read)) {
            return context.MakeError(here, MakeLastWin32Error(here, "BackupRead", FileError::Read), 1);
        }
        // The end of the entry is a read of nothing, not a piece that is not full.
        if (read == 0) return {};
        if (context.Callback() != nullptr) {
            if (context.Callback()->IsCancelled()) return Canceled(here);
            context.Count(read);
        }
        piece->size = read;
        sink.Write(piece.release());
        if (sink.HasError()) return context.MakeError(here, sink.TakeError(), 1);
    }
}

Common::Error StartCompression(const FileHandle& target, bool compressed) {
    if (!compressed || !target.IsOpen() || target.IsLink()) return {};
    if (Platform::SetCompression(target.Descriptor(), true)) return {};
    // A file system without compression keeps the data as it is.
    if (Platform::GetLastError() == Platform::kErrorNotSupported) return {};
    return MakeLastWin32Error(TRACE_LOCATION_NAMED("StartCompression"), "FSCTL_SET_COMPRESSION",
                              FileError::Recovery);
}

Common::Error DoBackupWrite(FileHandle& target, i_file& stream, BackupContext& context,
                            bool processSecurity) {
    const auto here = TRACE_LOCATION_NAMED("DoBackupWrite");
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
    if (!buffer) return MakeFileError(here, FileError::OutOfMemory);
    BackupWriter writer(target, processSecurity);
    Common::Error result;
    bool stop = false;
    for (;;) {
        uint64_t count = 0;
        stream.Read(buffer.get(), kPiece, count);
        if (stream.HasError()) {
            Common::Error error = stream.TakeError();
            if (error.GetCode() == FileError::EndOfFile) break;
            return context.MakeError(here, error, 1);
        }
        // A short read is not the end of the data; only a read of nothing is.
        if (count == 0) break;
        uint64_t offset = 0;
        Common::Error pending;
        for (;;) {
            uint64_t consumed = 0;
            if (writer.Write(buffer.get() + offset, count - offset, consumed)) break;
            offset += consumed;
            const uint32_t e = Platform::GetLastError();
            pending = context.MakeError(
                here, MakeWin32PathError(here, "BackupWrite", FileError::Write, context.Path()), 1);
            int decision = -1;
            if ((e == Platform::kErrorAccessDenied || e == kErrorInvalidOwner) && processSecurity) {
                // A local entry: the security could not be written, and that is the answer.
                result = pending;
                break;
            }
            if (e == Platform::kErrorDiskFull) {
                decision = context.Callback() != nullptr ? context.Callback()->Ask(pending, context.Path())
                                                         : BackupDecision::Cancel;
            } else if (e == Platform::kErrorPathNotFound && writer.WroteSomething()) {
                decision = context.ProcessAlternateStreamError();
            } else {
                result = pending;
                break;
            }
            if (decision == BackupDecision::Retry) continue;
            if (decision == BackupDecision::Cancel)
                result = Canceled(here, pending);
            else if (decision == BackupDecision::GoOn)
                stop = true;
            else
                result = pending;
            break;
        }
        if (context.Callback() != nullptr) {
            if (context.Callback()->IsCancelled())
                result = Canceled(here, pending);
            else
                context.Count(count);
        }
        if (!result.IsSuccess() || stop) break;
    }
    if (!writer.Finish(!stop && result.IsSuccess()) &&
        (result.IsSuccess() || result.GetCode() == FileError::Canceled)) {
        result = context.MakeError(
            here, MakeWin32PathError(here, "BackupWrite", FileError::Write, context.Path()), 1);
    }
    return result;
}

Common::Error FillFileFrom(FileHandle& target, i_file& stream, BackupContext& context) {
    const auto here = TRACE_LOCATION_NAMED("FillFileFrom");
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
    if (!buffer) return MakeFileError(here, FileError::OutOfMemory);
    for (;;) {
        uint64_t count = 0;
        stream.Read(buffer.get(), kPiece, count);
        if (stream.HasError()) {
            Common::Error error = stream.TakeError();
            if (error.GetCode() == FileError::EndOfFile) return {};
            return context.MakeError(here, error, 1);
        }
        if (count == 0) return {};
        uint64_t done = 0;
        while (done < count) {
            uint64_t written = 0;
            if (!Platform::WriteFile(target.Descriptor(), buffer.get() + done, count - done, written)) {
                return context.MakeError(here, MakeLastWin32Error(here, "WriteFile", FileError::Write), 1);
            }
            if (written == 0) {
                Platform::SetLastError(Platform::kErrorDiskFull);
                return context.MakeError(here, MakeLastWin32Error(here, "WriteFile", FileError::Write), 1);
            }
            done += written;
        }
        if (context.Callback() != nullptr) {
            if (context.Callback()->IsCancelled()) return Canceled(here);
            context.Count(count);
        }
    }
}

Common::Error RestoreFileImpl(const EntryLocation& at, const restore_request& request) {
    const auto here = TRACE_LOCATION_NAMED("RestoreFileImpl");
    EnableRestorePrivilege();
    EnableSecurityPrivilege();
    file_restore_source& source = *request.source;
    BackupContext context(request.callback, at.WidePath().c_str(), false);
    uint32_t disposition = Platform::kCreateAlways;

    // The header.
    std::unique_ptr<i_file> stream;
    uint8_t kind = 0;
    for (;;) {
        stream.reset(source.NextStream(kind));
        if (!stream || source.HasError() || kind == BackupStreamKind::Header) break;
    }
    if (!stream || source.HasError()) return source.TakeError();
    unsigned char bytes[4];
    uint64_t read = 0;
    ReadFull(*stream, bytes, 4, read);
    if (stream->HasError()) return stream->TakeError();
    if (read != 4) return MakeFileError(here, FileError::EndOfFile);
    const uint32_t saved = ByteOrder::GetU32(bytes);
    if (!CountRecord(context, 4)) return Canceled(here);
    stream.reset();
    const bool directory = (saved & FileAttribute::Directory) != 0;

    // A read-only entry on disk is made writable only now that there is something to restore; a
    // restore that fails puts the bit back.
    uint32_t existing = 0;
    bool madeWritable = false;
    if (GetEntryAttributes(at, existing) && (existing & FileAttribute::ReadOnly)) {
        if (SetEntryAttributes(at, existing & ~FileAttribute::ReadOnly))
            madeWritable = true;
        else if (!(existing & FileAttribute::Directory))
            return MakeWin32PathError(here, "SetFileAttributesW", FileError::Recovery, at.WidePath().c_str());
    }
    struct PutBack {
        const EntryLocation& at;
        uint32_t attributes;
        bool armed;
        ~PutBack() {
            if (armed) SetEntryAttributes(at, attributes);
        }
    } putBack{at, existing, madeWritable};

    if (directory) {
        if (::mkdirat(at.Folder(), at.Name().c_str(), 0700) != 0 && errno != EEXIST) {
            Platform::SetLastErrorFromErrno(errno);
            return MakeWin32PathError(here, "CreateDirectoryW", FileError::Recovery, at.WidePath().c_str());
        }
        disposition = Platform::kOpenExisting;
    }

    FileHandle target(at);
    int64_t wantedModify = 0;
    for (;;) {
        stream.reset(source.NextStream(kind));
        if (!stream) break;
        switch (kind) {
        case BackupStreamKind::BackupData: {
            const bool security = (request.flags & RestoreFlags::NoSecurity) == 0;
            // Ownership and permission rights need no access of their own here, so one open
            // stands for both of the backup interface's.
            if (!target.Open(Platform::kAccessReadWrite, disposition, true)) {
                Common::Error error = target.TakeError();
                if (CompareWithBackup(*stream, at)) break;
                return context.MakeError(here, error, 1);
            }
            Common::Error error = StartCompression(target, (saved & FileAttribute::Compressed) != 0);
            if (error.IsSuccess()) error = DoBackupWrite(target, *stream, context, security);
            if (!error.IsSuccess()) return error;
            target.deleteOnClose = false;
            break;
        }
        case BackupStreamKind::RawEncrypted:
            target.Close();
            return EncryptedFileWriter(context).WriteTo(context.Path(), directory);
        case BackupStreamKind::PlainContent: {
            if (!target.IsOpen() && !target.Open(Platform::kAccessReadWrite, disposition, true)) {
                return context.MakeError(here, target.TakeError(), 1);
            }
            target.deleteOnClose = true;
            Common::Error error = StartCompression(target, (saved & FileAttribute::Compressed) != 0);
            if (error.IsSuccess()) error = FillFileFrom(target, *stream, context);
            if (!error.IsSuccess()) return error;
            target.deleteOnClose = false;
            break;
        }
        case BackupStreamKind::FileTimes: {
            if (request.flags & RestoreFlags::IgnoreTimes) break;
            unsigned char times[16];
            ReadFull(*stream, times, 16, read);
            if (stream->HasError()) return stream->TakeError();
            if (read != 16) return MakeFileError(here, FileError::EndOfFile);
            if (!CountRecord(context, 16)) return Canceled(here);
            wantedModify = static_cast<int64_t>(ByteOrder::GetU64(times));
            break;
        }
        case BackupStreamKind::Existence6:
        case BackupStreamKind::Existence7:
            if (!directory && !target.IsOpen() &&
                !target.Open(Platform::kAccessReadWrite, disposition, true)) {
                return context.MakeError(here, target.TakeError(), 1);
            }
            break;
        default: break;
        }
        stream.reset();
    }
    if (source.HasError()) {
        Common::Error error = source.TakeError();
        if (error.GetCode() != FileError::EndOfFile) return error;
    }
    if ((request.flags & RestoreFlags::FollowReparse) == 0) {
        if (!SetEntryAttributes(at, saved) && !directory) {
            return MakeWin32PathError(here, "SetFileAttributesW", FileError::AccessDenied,
                                      at.WidePath().c_str());
        }
        putBack.armed = false;
    }
    // The creation time of an entry cannot be set on this platform; the last-write time is.
    if (wantedModify != 0 && !SetEntryModifyTime(at, wantedModify)) {
        return context.MakeError(
            here, MakeWin32PathError(here, "SetFileTime", FileError::Write, at.WidePath().c_str()), 1);
    }
    putBack.armed = false;
    return {};
}

} // namespace

void ReadFull(i_file& stream, void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (read < size) {
        uint64_t got = 0;
        stream.Read(out + read, size - read, got);
        read += got;
        if (stream.HasError() || got == 0) return;
    }
}

Common::Error BackupFile(const EntryLocation& at, const backup_request& request) {
    // The right is raised for this backup only.
    const PrivilegeScope scope;
    EnableBackupPrivilege();
    if (request.target == nullptr) {
        return MakeFileError(TRACE_LOCATION_NAMED("BackupFile"), FileError::InvalidUsage);
    }
    BackupContext context(request.callback, at.WidePath().c_str(), true);
    RepeatingBackuper backuper(at, request, context);
    for (;;) {
        backuper.PerformBackup();
        Common::Error error = backuper.TakeError();
        if (error.IsSuccess()) return {};
        if (backuper.TakeNoRetry()) return error;
        if (!IsRepeatPossible(request.callback, error, at.WidePath().c_str())) return error;
    }
}

Common::Error RestoreFile(const EntryLocation& at, const restore_request& request) {
    // The rights are raised for this restore only.
    const PrivilegeScope scope;
    Common::Error error = request.source == nullptr
                              ? MakeFileError(TRACE_LOCATION_NAMED("RestoreFile"), FileError::InvalidUsage)
                              : RestoreFileImpl(at, request);
    if (!error.IsSuccess() && error.GetCode() != FileError::Recovery) {
        Common::Error wrapped = MakeFileError(TRACE_LOCATION_NAMED("RestoreFile"), FileError::Recovery);
        wrapped.AddReason(error);
        return wrapped;
    }
    return error;
}

bool CompareWithBackup(i_file& stream, const EntryLocation& at) {
    FileHandle handle(at);
    if (!handle.Open(Platform::kAccessRead, Platform::kOpenExisting, true)) return false;
    BackupStreamsComparator comparator(stream);
    BackupContext context(nullptr, at.WidePath().c_str(), true);
    // A difference shows as the comparator's cancel; any other failure is no answer at all.
    auto pass = [&](bool processSecurity) {
        const Common::Error error = DoBackupRead(handle, comparator, context, processSecurity);
        return error.IsSuccess() || HasCodeInChain(error, FileError::Canceled);
    };
    if (!pass(true)) return false;
    // The security comes first in the entry's data: a first piece that differs may differ in the
    // security alone (a backup made without it), and the entry is compared once more without it.
    // A difference further on is one in the data.
    if (!comparator.Equal() && comparator.Pieces() == 1) {
        comparator.StartSecondPass();
        if (!pass(false)) return false;
    }
    // Everything the backup holds must be on disk: a stream with more to come does not match.
    return comparator.Equal() && comparator.Exhausted();
}
