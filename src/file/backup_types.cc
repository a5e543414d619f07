/*
 * Converts stream headers to and from their wire form, allocates the owned pieces that carry
 * backup data, and keeps the running byte total of one backup or restore call. The context methods
 * share that total and an optional callback; without a callback, work continues and questions are
 * answered with GoOn.
 */
#include "file/backup_types.h"

#include <cstring>
#include <new>

#include "file/backup_privileges.h"
#include "file/byte_order.h"
#include "file/file_errors.h"

namespace {

using ByteOrder::GetU32;
using ByteOrder::GetU64;
using ByteOrder::PutU32;
using ByteOrder::PutU64;

} // namespace

// Fields are written one by one at offsets 0, 4, 8 and 16, so struct padding and the machine's
// byte order stay off the wire. A size of 0x0102 puts 02 01 at bytes 8 and 9.
void BackupStreamHeader::Encode(unsigned char out[kSize]) const {
    PutU32(out, streamId);
    PutU32(out + 4, attributes);
    PutU64(out + 8, size);
    PutU32(out + 16, nameSize);
}

BackupStreamHeader BackupStreamHeader::Decode(const unsigned char in[kSize]) {
    BackupStreamHeader h;
    h.streamId = GetU32(in);
    h.attributes = GetU32(in + 4);
    h.size = GetU64(in + 8);
    h.nameSize = GetU32(in + 16);
    return h;
}

raw_data* file_backup_raw_data_factory::Create(uint64_t length) {
    if (length > SIZE_MAX) return nullptr;
    // A zero length still allocates one byte, while the piece's capacity stays 0.
    auto* buffer = new (std::nothrow) unsigned char[length == 0 ? 1 : static_cast<size_t>(length)];
    if (buffer == nullptr) return nullptr;
    auto* piece = new (std::nothrow) raw_data(buffer, length);
    // Until the piece exists nothing owns the buffer, so it is freed here.
    if (piece == nullptr) delete[] buffer;
    return piece;
}

raw_data* CreateRawData(file_backup_raw_data_factory& factory, const void* bytes, uint64_t length) {
    raw_data* piece = factory.Create(length);
    if (piece == nullptr) return nullptr;
    // A factory of the caller's may give less room than asked for.
    if (piece->offset > piece->capacity || piece->capacity - piece->offset < length) {
        // With capacity 16 and offset 12, a request for 8 bytes ends here because only 4 remain.
        // Testing the offset first keeps the subtraction from wrapping.
        delete piece;
        return nullptr;
    }
    piece->size = length;
    if (bytes != nullptr && length != 0) std::memcpy(piece->Data(), bytes, length);
    return piece;
}

bool BackupContext::Progress(uint64_t count) {
    if (m_callback == nullptr) return true;
    if (m_callback->IsCancelled()) return false;
    m_total += count;
    m_callback->Progress(m_total);
    return true;
}

bool BackupContext::ProgressHalf(uint64_t count) {
    const uint64_t half = count / 2;
    bool cancelled = false;
    if (m_callback == nullptr || !(cancelled = m_callback->IsCancelled())) {
        m_total += half;
        if (m_callback != nullptr) m_callback->Progress(m_total);
    }
    // For an uncancelled count of 5, 2 bytes were reported above; these 3 show only in the next
    // report.
    m_total += count - half;
    return !cancelled;
}

void BackupContext::Count(uint64_t count) {
    m_total += count;
    if (m_callback != nullptr) m_callback->Progress(m_total);
}

Common::Error BackupContext::MakeError(const Common::TraceLocation& location, const Common::Error& reason,
                                       uint32_t hints) const {
    Common::Error error =
        MakePathHintsError(location, m_backup ? FileError::Backup : FileError::Recovery, m_path, hints);
    if (!reason.IsSuccess()) error.AddReason(reason);
    return error;
}

int BackupContext::AskForSecurityWriting(const Common::Error& failure) {
    if (m_callback == nullptr) return BackupDecision::GoOn;
    const auto location = TRACE_LOCATION_NAMED("BackupContext::AskForSecurityWriting");
    Common::Error error = MakeFileError(location, FileError::SecurityWrite);
    Common::Error privilege = EnableRestorePrivilege();
    // The second privilege is tried only after the first succeeds. A privilege failure replaces
    // the write failure as the reason given to the callback.
    if (privilege.IsSuccess()) privilege = EnableSecurityPrivilege();
    error.AddReason(privilege.IsSuccess() ? failure : privilege);
    return m_callback->Ask(error, m_path);
}

int BackupContext::ProcessAlternateStreamError() {
    if (m_callback == nullptr) return BackupDecision::GoOn;
    return m_callback->Ask(MakeFileError(TRACE_LOCATION_NAMED("BackupContext::ProcessAlternateStreamError"),
                                         FileError::AlternateStream),
                           m_path);
}
