/*
 * Reads the NTFS change journal of a volume and looks up single file records by number.
 * UsnJournalImpl queries the journal's data once at construction and hands that copy to the
 * readers it creates, which take their lowest start and the journal id from it. A reader fetches a
 * batch from the volume and gives out one record per Read call until the batch is used up.
 * Constructors and Read throw their errors, while CreateReader and GetFileRecordInfo return them.
 */
#include "file/usn_journal.h"

#include <algorithm>

#include "file/byte_order.h"
#include "file/file_errors.h"
#include "platform/last_error.h"

namespace {

constexpr uint32_t kMinRecord = 60; // the fixed part of a version-2 record

using ByteOrder::GetU16;
using ByteOrder::GetU32;
using ByteOrder::GetU64;

// The code travels through the thread's last-error value, because MakeLastWin32Error takes no code
// as an argument.
Common::Error DeviceError(const Common::TraceLocation& location, uint32_t windowsError, const char* call) {
    Platform::SetLastError(windowsError);
    return MakeLastWin32Error(location, call, FileError::Read);
}

} // namespace

UsnJournalImpl::UsnJournalImpl(std::unique_ptr<UsnVolume> volume) : m_volume(std::move(volume)) {
    const auto here = TRACE_LOCATION_NAMED("UsnJournalImpl::UsnJournalImpl");
    if (!m_volume) throw MakeFileError(here, FileError::Open);
    if (const uint32_t err = m_volume->QueryJournal(m_data)) {
        throw DeviceError(here, err, "DeviceIoControl(FSCTL_QUERY_USN_JOURNAL)");
    }
}

Common::Error UsnJournalImpl::CreateReader(int64_t start, std::unique_ptr<UsnJournalReader>& slot) {
    try {
        std::unique_ptr<UsnJournalReader> reader =
            std::make_unique<UsnJournalReaderImpl>(*m_volume, m_data, start);
        // Assigned only after construction succeeded, so a failure leaves the caller's slot as it
        // was.
        slot = std::move(reader);
        return {};
    } catch (const Common::Error& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return MakeFileError(TRACE_LOCATION_NAMED("UsnJournalImpl::CreateReader"), FileError::OutOfMemory);
    }
}

UsnJournalReaderImpl::UsnJournalReaderImpl(UsnVolume& volume, const UsnJournalData& data, int64_t start)
    : m_volume(volume), m_buffer(kBufferSize) {
    // Both limits must hold, so the higher one counts: with firstUsn 4096 and lowestValidUsn 8192,
    // a start of 0 becomes 8192 and a start of 5000 throws UsnNoData.
    const int64_t lowest = std::max(data.firstUsn, data.lowestValidUsn);
    if (start == 0)
        start = lowest;
    else if (start < lowest) {
        throw MakeFileError(TRACE_LOCATION_NAMED("UsnJournalReaderImpl::UsnJournalReaderImpl"),
                            FileError::UsnNoData);
    }
    m_request.startUsn = start;
    m_request.journalId = data.journalId;
}

// Returns the next record, or null when the journal has nothing new; a later call then asks again
// from the same position. The pointer leads into m_buffer, so it holds only until a call that
// fetches the next batch. With 168 bytes returned and two records of 80, m_cursor goes 8, 88, 168
// and m_unread 160, 80, 0.
const uint8_t* UsnJournalReaderImpl::Read() {
    const auto here = TRACE_LOCATION_NAMED("UsnJournalReaderImpl::Read");
    if (m_unread == 0) {
        uint32_t returned = 0;
        if (const uint32_t err = m_volume.ReadJournal(m_request, m_buffer.data(), kBufferSize, returned)) {
            throw DeviceError(here, err, "DeviceIoControl(FSCTL_READ_USN_JOURNAL)");
        }
        if (returned < 8 || returned > kBufferSize) throw MakeFileError(here, FileError::Corrupted);
        const int64_t asked = m_request.startUsn;
        // The next batch starts where this one says, whatever the checks below find.
        m_request.startUsn = static_cast<int64_t>(GetU64(m_buffer.data()));
        m_cursor = 8;
        m_unread = returned - 8;
        if (m_unread == 0) {
            // An empty batch is the normal end only if the position stayed put; if it moved,
            // entries were passed over without being delivered.
            if (m_request.startUsn != asked) throw MakeFileError(here, FileError::UsnEntryNotFound);
            return nullptr;
        }
        const uint32_t first = GetU32(m_buffer.data() + 8);
        if (m_unread < kMinRecord || first < kMinRecord || first > m_unread) {
            m_unread = 0;
            throw MakeFileError(here, FileError::Corrupted);
        }
        // The USN at offset 24 of the first record must be the one asked for, so a start that is
        // not exactly a record's USN is refused. Clearing m_unread drops the batch, and the next
        // call goes on from the position after it.
        if (static_cast<int64_t>(GetU64(m_buffer.data() + 8 + 24)) != asked) {
            m_unread = 0;
            throw MakeFileError(here, FileError::UsnEntryNotFound);
        }
    }
    const uint32_t length = GetU32(m_buffer.data() + m_cursor);
    if (length < kMinRecord || length > m_unread) {
        m_unread = 0;
        throw MakeFileError(here, FileError::Corrupted);
    }
    const uint8_t* record = m_buffer.data() + m_cursor;
    m_cursor += length;
    m_unread -= length;
    return record;
}

Common::Error FileRecordInfoReaderImpl::GetFileRecordInfo(uint64_t number, FileRecordInfo& record) {
    const auto here = TRACE_LOCATION_NAMED("FileRecordInfoReaderImpl::GetFileRecordInfo");
    std::vector<uint8_t> buffer(4096);
    uint32_t returned = 0;
    // The enumeration begins at `number` but may answer with a later file's record when that one
    // is not in use, hence the comparison of the reference number below.
    if (const uint32_t err = m_volume->EnumUsnData(number, 0, INT64_MAX, buffer.data(),
                                                   static_cast<uint32_t>(buffer.size()), returned)) {
        return DeviceError(here, err, "DeviceIoControl(FSCTL_ENUM_USN_DATA)");
    }
    if (returned > buffer.size()) return MakeFileError(here, FileError::Corrupted);
    if (returned < 8 + kMinRecord) return MakeFileError(here, FileError::UsnEntryNotFound);
    const uint8_t* r = buffer.data() + 8;
    const uint32_t length = GetU32(r);
    if (length < kMinRecord || length > returned - 8) return MakeFileError(here, FileError::Corrupted);
    if (GetU64(r + 8) != number) return MakeFileError(here, FileError::UsnEntryNotFound);
    const uint32_t nameLength = GetU16(r + 56), nameOffset = GetU16(r + 58);
    // Lengths are in bytes and names in 16-bit units: offset 60 and length 10 need a record of at
    // least 70 bytes and give 5 characters.
    if (nameLength % 2 != 0 || nameOffset + nameLength > length)
        return MakeFileError(here, FileError::Corrupted);
    Common::WString name(nameLength / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<Common::WChar>(GetU16(r + nameOffset + 2 * i));
    // `record` is written only after all checks, so an error return leaves it unchanged.
    record.name = std::move(name);
    record.parentFileReferenceNumber = GetU64(r + 16);
    return {};
}
