/*
 * Gives the file facets their default behaviour. Unsupported operations that report through the
 * last error store it only when none is held, so the first failure is the one a caller takes. The
 * exact-size reads and writes call the virtual three-argument forms and turn a silent short count
 * into an error.
 */
#include "file/file_object.h"

#include "file/file_errors.h"

void file_object::IOCTL(void*) {
    if (!HasError())
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("file_object::IOCTL"), FileError::NotSupported));
}

Common::Error file_object::TakeError() {
    // The explicit reset leaves success behind whatever state the move leaves the member in.
    Common::Error taken = std::move(m_lastError);
    m_lastError = Common::Error();
    return taken;
}

void i_file::Read(void* buffer, uint64_t size) {
    uint64_t read = 0;
    Read(buffer, size, read);
    // A failure of the read itself wins; 40 bytes delivered of 100 without one become EndOfFile.
    if (!HasError() && read < size) {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("i_file::Read"), FileError::EndOfFile));
    }
}

void o_file::Write(const void* buffer, uint64_t size) {
    uint64_t written = 0;
    Write(buffer, size, written);
    if (!HasError() && written < size) {
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("o_file::Write"), FileError::DiskFull));
    }
}

void o_file::Flush() {}

void raccess_file::Unlock(uint64_t, uint64_t) {
    if (!HasError())
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("raccess_file::Unlock"), FileError::NotSupported));
}

void raccess_file::Rewind() { Seek(0); }

uint64_t raccess_file::Size() {
    // The position must be fetched before SeekEnd moves it.
    const int64_t position = SeekRel(0);
    const int64_t size = SeekEnd(0);
    Seek(position);
    // A negative answer would turn into a huge unsigned size.
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

void ri_file::LockShared(uint64_t, uint64_t, bool) {
    if (!HasError())
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("ri_file::LockShared"), FileError::NotSupported));
}

Common::Error ri_file::ReadAt(uint64_t, void*, uint64_t, uint64_t& read) {
    read = 0;
    return MakeFileError(TRACE_LOCATION_NAMED("ri_file::ReadAt"), FileError::NotSupported);
}

void ro_file::LockExclusive(uint64_t, uint64_t, bool) {
    if (!HasError())
        SetLastError(MakeFileError(TRACE_LOCATION_NAMED("ro_file::LockExclusive"), FileError::NotSupported));
}
