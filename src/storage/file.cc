/*
 * Carries out reads, seeks, appends, locks and advice on one storage file record through its
 * operation table. Apart from the close in the destructor, each operation goes through Step, which
 * runs it in the record's runtime context and turns the result code into an error. The methods
 * keep that error as the last error, while PRead hands it to its caller. Reads pass through
 * ReadAdvised, which takes buffered bytes first and leaves the rest to ReadRaw. The window exists
 * only after an advise IOCTL, and the appending class drops it before it changes data.
 */
#include "storage/file.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "file/file_errors.h"
#include "storage/environment.h"
#include "storage/error_record.h"
#include "storage/errors.h"
#include "storage/log_bridge.h"

namespace Vaultix::File {

// ---- ReadonlyFile -------------------------------------------------------------------------------

ReadonlyFile::ReadonlyFile(vs_file* file) : m_file(file), m_path(file->path != nullptr ? file->path : "") {}

ReadonlyFile::~ReadonlyFile() {
    try {
        // Closing releases the handle and its lock on the storage: it goes on after a stop.
        const Vessa3::CleanupCalls cleanup;
        Detail::ErrorRecord error;
        // A destructor has no caller to answer, so a failed close is only logged.
        const Common::Error closed = Vessa3::CallInQeltContext(m_file->ctx, [&] {
            const int32_t rc = m_file->ops.close(m_file, &error.record);
            return MakeVessa3Error(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::~ReadonlyFile"),
                                   "File->ops.close", rc, m_path.c_str(), &error.record);
        });
        if (closed.GetCode() != 0) Vessa3::Detail::PushLogEvent(4, closed);
    } catch (...) {
        // Nothing leaves a destructor; the record is the library's to release.
    }
}

template <typename Call>
Common::Error ReadonlyFile::Step(const Common::TraceLocation& location, const char* operation, Call call) {
    // The record lives outside the lambda, but the conversion reads it inside, straight after the
    // call that filled it.
    Detail::ErrorRecord error;
    return Vessa3::CallInQeltContext(m_file->ctx, [&] {
        const int32_t rc = call(&error.record);
        return MakeVessa3Error(location, operation, rc, m_path.c_str(), &error.record);
    });
}

void ReadonlyFile::Unsupported(const Common::TraceLocation& location) {
    // An error already held is kept, so the first failure is the one reported.
    if (!HasError()) SetLastError(MakeFileError(location, FileError::NotSupported));
}

Common::Error ReadonlyFile::ReadRaw(void* buffer, int64_t offset, uint64_t count, uint64_t& read) {
    read = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min(count, kMaxCallCount));
        // Step returns only the error, so the byte count leaves the lambda through this variable.
        int32_t rc = 0;
        Common::Error error = Step(TRACE_LOCATION, "pread", [&](vs_error* record) {
            rc = m_file->ops.pread(m_file, out, chunk, offset, record);
            return rc;
        });
        if (error.GetCode() != 0) return error;
        // rc is not negative here, as a negative one has returned above. The cap keeps `out` and
        // `count` within the chunk that was asked for.
        const uint32_t got = std::min(static_cast<uint32_t>(rc), chunk);
        read += got;
        out += got;
        offset += got;
        count -= got;
        // A short read is the end of the file.
        if (got < chunk) break;
    }
    return Common::Error();
}

// Takes what the window's buffer holds, then reads the rest directly or by refilling the buffer.
// The buffer starts at window.offset, so both must change together. With useWindow false the
// buffer is still used, but the window is neither moved nor dropped.
Common::Error ReadonlyFile::ReadAdvised(void* buffer, int64_t position, uint64_t count, bool useWindow,
                                        uint64_t& read) {
    read = 0;
    if (!m_window) return ReadRaw(buffer, position, count, read);
    auto* out = static_cast<uint8_t*>(buffer);
    AdviceWindow& window = *m_window;
    const int64_t buffered = static_cast<int64_t>(window.buffer.size());
    if (window.offset <= position && position < window.offset + buffered) {
        // With offset 1000, 500 bytes buffered and 300 wanted at 1400, 100 bytes come from the
        // buffer and 200 remain to be read at 1500.
        const uint64_t take = std::min(count, static_cast<uint64_t>(window.offset + buffered - position));
        std::memcpy(out, window.buffer.data() + (position - window.offset), take);
        count -= take;
        read += take;
        out += take;
        position += static_cast<int64_t>(take);
    }
    if (count == 0) return Common::Error();
    uint64_t got = 0;
    Common::Error error;
    if (!useWindow) {
        error = ReadRaw(out, position, count, got);
    } else if (position < window.offset || position >= window.offset + window.length) {
        // The reader has left the advised range, so the advice no longer applies and later reads
        // go straight to the storage.
        DropWindow();
        error = ReadRaw(out, position, count, got);
    } else if (count > kReadAheadCap) {
        // A read larger than the buffer can ever be gains nothing from it; the window stays for
        // the reads that follow.
        error = ReadRaw(out, position, count, got);
    } else {
        // The window moves up to the read position and keeps the advised range's end.
        const int64_t end = window.offset + window.length;
        window.offset = position;
        window.length = end - position;
        // For a 10 MiB range read in 64 KiB steps, the first read fills 4 MiB and the next 63 come
        // from memory. The read at 4 MiB fills again with 6 MiB left, and the one at 8 MiB fills
        // only the last 2 MiB.
        const uint64_t fill = std::min(static_cast<uint64_t>(window.length), kReadAheadCap);
        if (count >= fill) {
            DropWindow();
            error = ReadRaw(out, position, count, got);
        } else {
            window.buffer.resize(fill);
            uint64_t filled = 0;
            error = ReadRaw(window.buffer.data(), position, fill, filled);
            if (error.GetCode() != 0) {
                // The buffer was already resized for the fill, so it is emptied lest later reads
                // take its contents for file data.
                window.buffer.clear();
                return error;
            }
            // A fill cut short by the end of the file must shrink the buffer, or the unfilled tail
            // would be served as file bytes.
            window.buffer.resize(filled);
            const uint64_t take = std::min(filled, count);
            std::memcpy(out, window.buffer.data(), take);
            read += take;
            return Common::Error();
        }
    }
    read += got;
    return error;
}

void ReadonlyFile::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    if (HasError()) return;
    Common::Error error = ReadAdvised(buffer, m_position, size, true, read);
    const bool failed = error.GetCode() != 0;
    SetLastError(std::move(error));
    // The position moves only on success, even though `read` can be above zero after a failure.
    if (!failed) m_position += static_cast<int64_t>(read);
}

// Passing false for useWindow keeps a positional read from disturbing the read-ahead of the
// sequential reads around it.
void ReadonlyFile::PRead(Common::Error& error, void* buffer, int64_t offset, uint64_t count, uint64_t& read) {
    error = ReadAdvised(buffer, offset, count, false, read);
}

// The result goes to SetLastError on success too, so callers check HasError first in order not to
// replace an error already held.
int64_t ReadonlyFile::StatSize() {
    vs_stat stat{};
    Common::Error error = Step(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::Size"), "File->ops.stat",
                               [&](vs_error* record) { return m_file->ops.stat(m_file, &stat, record); });
    const bool failed = error.GetCode() != 0;
    SetLastError(std::move(error));
    return failed ? -1 : stat.size;
}

uint64_t ReadonlyFile::Size() {
    if (HasError()) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(StatSize());
}

// Only the stored position changes: there is no storage call and no comparison with the file's
// size.
int64_t ReadonlyFile::Seek(int64_t position) {
    if (HasError()) return -1;
    m_position = position;
    return m_position;
}

int64_t ReadonlyFile::SeekRel(int64_t delta) {
    if (HasError()) return -1;
    return Seek(m_position + delta);
}

int64_t ReadonlyFile::SeekEnd(int64_t delta) {
    if (HasError()) return -1;
    // Size is virtual, so an AppendFile counts from its own end as well. If it fails, the last
    // error is set and Seek answers -1 without moving. With size 1000 and delta -100 the position
    // becomes 900.
    const int64_t size = static_cast<int64_t>(Size());
    return Seek(size + delta);
}

void ReadonlyFile::Rewind() { Seek(0); }

void ReadonlyFile::LockShared(uint64_t, uint64_t, bool) {
    Unsupported(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::LockShared"));
}

void ReadonlyFile::Unlock(uint64_t, uint64_t) {
    Unsupported(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::Unlock"));
}

void ReadonlyFile::StorageLock(int32_t kind) {
    SetLastError(Step(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::IOCTL"), "File->ops.lock",
                      [&](vs_error* record) { return m_file->ops.lock(m_file, kind, record); }));
}

void ReadonlyFile::IOCTL(void* record) {
    if (HasError()) return;
    const uint32_t code = *static_cast<const uint32_t*>(record);
    if (code == kIoctlPRead) {
        // The caller gets this object's own positional-read interface, which is valid only as long
        // as the file object.
        static_cast<ioctl_pread*>(record)->file = this;
    } else if (code == kIoctlLock) {
        // Record kinds are one above the storage's: release is 1 here and 0 there. A read-only
        // file accepts no other kind.
        if (static_cast<const ioctl_lock*>(record)->kind == 1)
            StorageLock(0);
        else
            SetLastError(MakeFileError(TRACE_LOCATION_NAMED("Vaultix::File::ReadonlyFile::IOCTL"),
                                       FileError::InvalidUsage));
    } else if (code == kIoctlAdvise) {
        const auto* advise = static_cast<const ioctl_advise*>(record);
        // Advice that does not apply is ignored without an error, and an existing window stays as
        // it is.
        if (advise->offset < 0 || advise->length <= 0 || advise->advice != 1) return;
        // A range past the largest offset ends there: the window's end is always a valid offset.
        const int64_t length = std::min(advise->length, std::numeric_limits<int64_t>::max() - advise->offset);
        // Advice that starts inside the window or right at its end extends it and keeps the
        // buffer: a window at 0 of length 100, advised at 100 for 50, gets length 150. Any other
        // start begins a new, empty window.
        if (m_window && m_window->offset <= advise->offset &&
            advise->offset <= m_window->offset + m_window->length) {
            m_window->length = advise->offset + length - m_window->offset;
        } else {
            m_window = std::make_unique<AdviceWindow>();
            m_window->offset = advise->offset;
            m_window->length = length;
        }
    } else {
        file_object::IOCTL(record);
    }
}

// ---- AppendFile ---------------------------------------------------------------------------------

AppendFile::AppendFile(vs_file* file) : ReadonlyFile(file) {
    m_end = 0;
    SeekEnd(0);
    m_end = m_position;
}

uint64_t AppendFile::Size() {
    if (HasError()) return static_cast<uint64_t>(-1);
    const int64_t size = StatSize();
    // Without this test the maximum below would turn a failed stat into m_end and hide the
    // failure.
    if (size == -1) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(std::max(size, m_end));
}

int64_t AppendFile::SeekEnd(int64_t delta) { return ReadonlyFile::SeekEnd(delta); }

// Writes at m_end whatever the read position is. A failure or a short write ends the loop with
// `written` and m_end covering what was stored; a short write sets no error, so callers must
// compare `written` with the size.
void AppendFile::Write(const void* buffer, uint64_t size, uint64_t& written) {
    written = 0;
    if (HasError()) return;
    // Bytes read ahead may be overwritten below.
    DropWindow();
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const uint32_t chunk = static_cast<uint32_t>(std::min(size, kMaxCallCount));
        int32_t rc = 0;
        Common::Error error = Step(TRACE_LOCATION, "pwrite", [&](vs_error* record) {
            rc = m_file->ops.pwrite(m_file, 0, in, chunk, m_end, record);
            return rc;
        });
        if (error.GetCode() != 0) {
            SetLastError(std::move(error));
            return;
        }
        const uint32_t put = std::min(static_cast<uint32_t>(rc), chunk);
        written += put;
        // A position standing at the end moves along with it, which must be decided before m_end
        // changes. At position 100 and end 100, a write of 20 moves both to 120; a position of 40
        // stays.
        if (m_position == m_end) m_position = m_end + put;
        m_end += put;
        in += put;
        size -= put;
        if (put < chunk) break;
    }
}

void AppendFile::Flush() {
    if (HasError()) return;
    SetLastError(Step(TRACE_LOCATION, "File->ops.sync",
                      [&](vs_error* record) { return m_file->ops.sync(m_file, 0, record); }));
}

void AppendFile::Truncate(uint64_t size) {
    if (HasError()) return;
    // Buffered bytes may lie beyond the new end.
    DropWindow();
    const int64_t length = static_cast<int64_t>(size);
    Common::Error error = Step(TRACE_LOCATION, "File->ops.trunc",
                               [&](vs_error* record) { return m_file->ops.trunc(m_file, length, record); });
    const bool failed = error.GetCode() != 0;
    SetLastError(std::move(error));
    if (failed) return;
    // Later writes land at the new end, also when the file grew.
    m_end = length;
    // With the position at 80, truncating to 50 moves it to 50, while truncating to 200 leaves it
    // at 80.
    m_position = std::min(m_position, m_end);
}

void AppendFile::LockExclusive(uint64_t, uint64_t, bool wait) {
    if (HasError()) return;
    // A waiting lock is refused without trying the storage; the range arguments are not used in
    // either case.
    if (wait) {
        Unsupported(TRACE_LOCATION);
        return;
    }
    StorageLock(2);
}

void AppendFile::PunchHoles(uint32_t count, const vs_range* ranges) {
    // Buffered bytes inside the punched ranges would be stale. The last error is not checked here,
    // as IOCTL has done so.
    DropWindow();
    SetLastError(Step(TRACE_LOCATION, "File->ops.punch_holes", [&](vs_error* record) {
        return m_file->ops.punch_holes(m_file, count, ranges, record);
    }));
}

void AppendFile::IOCTL(void* record) {
    if (HasError()) return;
    const uint32_t code = *static_cast<const uint32_t*>(record);
    // Adds the shared and exclusive kinds; release falls through to the base method, which rejects
    // other kinds.
    if (code == kIoctlLock && static_cast<const ioctl_lock*>(record)->kind == 2) {
        StorageLock(1);
    } else if (code == kIoctlLock && static_cast<const ioctl_lock*>(record)->kind == 3) {
        StorageLock(2);
    } else if (code == kIoctlPunchHoles) {
        const auto* punch = static_cast<const ioctl_punch_holes*>(record);
        PunchHoles(punch->count, punch->ranges);
    } else if (code == kIoctlZeroData) {
        const auto* zero = static_cast<const ioctl_zero_data*>(record);
        const vs_range range{zero->offset, zero->length};
        // The range is a local, which is enough because PunchHoles finishes the call before it
        // returns.
        PunchHoles(1, &range);
    } else {
        ReadonlyFile::IOCTL(record);
    }
}

} // namespace Vaultix::File
