/*
 * Translates between the storage libraries' negative result codes and the program's error chains.
 * MakeVessa3Error builds a chain from the top down: a general file error chosen from one of two
 * tables, below it the failed operation with its path and the library's text, and below that the
 * I/O detail of the vs_error record. ToQeltError goes the other way, reducing a chain to one
 * result code and storing the whole chain in the record as type 3. MakeRecordDetail unpacks such a
 * record again, so an error can pass through the library without losing its reasons.
 */
#include "storage/errors.h"

#include <cstring>

#include "core/printable_text.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "messages/message_keys.h"
#include "storage/libraries.h"

namespace Vessa3 {
namespace Detail {

namespace {

// Stays zero until a table entry is chosen; the two tables return an empty error instead of a
// Classification with code 0.
struct Classification {
    uint32_t code;
    Common::MessageKey text;
};

Common::Error Classified(const Common::TraceLocation& location, const Classification& c) {
    return Common::Error(location, c.code, c.text);
}

} // namespace

// Expects the signed result code, unlike ConvertQeltError. A code without an entry gives an empty
// error, which tells MakeVessa3Error to use the detail alone.
Common::Error ConvertVessa3Error(int32_t rc) noexcept {
    Classification c{};
    switch (rc) {
    case -5001:
    case -5022: c = {FileError::NotFound, Msg::FILE_NOT_FOUND}; break;
    case -5002: c = {FileError::AccessDenied, Msg::FILE_ACCESS_DENIED}; break;
    case -5003: c = {FileError::Corrupted, Msg::FILE_CORRUPTED}; break;
    case -5004: c = {FileError::NotSupported, Msg::FILE_NOT_SUPPORTED}; break;
    case -5006: c = {FileError::DiskFull, Msg::FILE_DISK_FULL}; break;
    case -5007: c = {FileError::ReadOnly, Msg::FILE_READ_ONLY}; break;
    case -5009: c = {FileError::OutOfMemory, Msg::FILE_OUT_OF_MEMORY}; break;
    case -5012: c = {FileError::Canceled, Msg::FILE_CANCELED}; break;
    case -5014: c = {FileError::BackupPassword, Msg::FILE_BACKUP_PASSWORD}; break;
    case -5016: c = {FileError::NetworkTimeout, Msg::FILE_NETWORK_TIMEOUT}; break;
    case -5017: c = {FileError::NetworkDisconnected, Msg::FILE_NETWORK_DISCONNECTED}; break;
    case -5020: c = {0x7001F, Msg::StorageNewerArchive}; break;
    case -5099: c = {FileError::InvalidUsage, Msg::FILE_INVALID_USAGE}; break;
    default: return Common::Error();
    }
    return Classified(TRACE_LOCATION_NAMED("(anonymous)::ConvertVessa3Error"), c);
}

// Expects the magnitude, not the negative result: 12 falls in the range 11 to 14 and becomes
// NetworkTimeout, while -12 would match nothing and give an empty error. The ranges include both
// ends.
Common::Error ConvertQeltError(int32_t code) noexcept {
    Classification c{};
    if (code == 1)
        c = {FileError::OutOfMemory, Msg::FILE_OUT_OF_MEMORY};
    else if (code == 3)
        c = {FileError::BackupPassword, Msg::FILE_BACKUP_PASSWORD};
    else if (code == 4 || code == 10)
        c = {FileError::NetworkDisconnected, Msg::FILE_NETWORK_DISCONNECTED};
    else if (code == 5)
        c = {FileError::DiskFull, Msg::FILE_DISK_FULL};
    else if (code == 8 || code == 75)
        c = {FileError::NotFound, Msg::FILE_NOT_FOUND};
    else if (code == 9)
        c = {FileError::DeviceBusy, Msg::FILE_DEVICE_BUSY};
    else if (code >= 11 && code <= 14)
        c = {FileError::NetworkTimeout, Msg::FILE_NETWORK_TIMEOUT};
    else if (code == 18 || code == 19)
        c = {FileError::Canceled, Msg::FILE_CANCELED};
    else if ((code >= 20 && code <= 22) || (code >= 81 && code <= 83))
        c = {FileError::LockFailed, Msg::FILE_LOCK_FAILED};
    else if ((code >= 23 && code <= 25) || code == 30)
        c = {FileError::InvalidUsage, Msg::FILE_INVALID_USAGE};
    else if (code == 34 || code == 40)
        c = {FileError::DriveNotReady, Msg::FILE_DRIVE_NOT_READY};
    else if (code == 36)
        c = {FileError::ReadOnly, Msg::FILE_READ_ONLY};
    else if (code == 37 || code == 51 || (code >= 401 && code <= 404))
        c = {FileError::AccessDenied, Msg::FILE_ACCESS_DENIED};
    else if (code == 38)
        c = {FileError::NotSupported, Msg::FILE_NOT_SUPPORTED};
    else if (code == 70)
        c = {FileError::AlreadyExists, Msg::FILE_ALREADY_EXISTS};
    else if (code == 300 || code == 301)
        c = {FileError::QuotaViolated, Msg::FILE_QUOTA_VIOLATED};
    else
        return Common::Error();
    return Classified(TRACE_LOCATION_NAMED("(anonymous)::ConvertQeltError"), c);
}

Common::WString ErrCodeToString(int32_t rc) {
    const Storage::Libraries& libs = Storage::Libs();
    // Zero and positive values are results, not failures, so they have no text; the misuse is
    // reported to the runtime.
    if (rc >= 0) {
        libs.qelt_bug("storage/errors", "ErrCodeToString: a result code that is no failure");
        return Common::WString();
    }
    // Widened before the sign changes, because the magnitude of the lowest 32-bit value,
    // 2147483648, does not fit int32_t.
    const int64_t magnitude = -static_cast<int64_t>(rc);
    try {
        // The two libraries take the code differently: qelt_strerror gets the positive magnitude,
        // vs_strerror the signed result.
        const char* text =
            IsQeltCode(magnitude) ? libs.qelt_strerror(static_cast<int>(magnitude)) : libs.vs_strerror(rc);
        return Common::Utf8ToUnicode(text);
    } catch (const Common::Error&) {
        // The library that knows the text cannot be loaded: the code itself still tells.
        return Common::WString();
    }
}

} // namespace Detail

namespace {

// "function,path,$module", and with `withCode` "function,path,code,$module".
Common::Error MakeFunctionPathError(const Common::TraceLocation& location, uint32_t code,
                                    const Common::WString& text, const char* function,
                                    const Common::WString& path) {
    return Common::MakeFieldError(location, code, text.c_str(),
                                  {Common::ErrorField::String("function", function),
                                   Common::ErrorField::WideString("path", path.c_str())});
}

Common::Error MakeFunctionPathCodeError(const Common::TraceLocation& location, uint32_t code,
                                        const Common::WString& text, const char* function,
                                        const Common::WString& path, uint32_t value) {
    return Common::MakeFieldError(location, code, text.c_str(),
                                  {Common::ErrorField::String("function", function),
                                   Common::ErrorField::WideString("path", path.c_str()),
                                   Common::ErrorField::Unsigned("code", value)});
}

// The I/O detail of a record (empty when the type is unknown).
Common::Error MakeRecordDetail(const Common::TraceLocation& location, const vs_error& record) {
    // Type 3 is what ToQeltError writes: data holds a serialized chain that already has its own
    // texts and paths, so the record's message and path are not read.
    if (record.type == 3)
        return Common::Error::Deserialize(record.data, record.data != nullptr ? record.length : 0);
    // The message may be the storage server's own text: shown by the rule of every peer's text.
    const Common::WString message = Common::Utf8ToUnicode(
        Common::PrintableText(record.message != nullptr ? record.message : "", Common::kWholePeerText));
    const Common::WString path = Common::Utf8ToUnicode(record.path);
    switch (record.type) {
    case 1: {
        // A negative code is taken as a complete HRESULT and keeps its bits. A positive one is a
        // plain Win32 error and gets the HRESULT prefix: 5 becomes 0x80070005. Zero does not
        // arrive here, since ToCommonError passes over records whose code is 0.
        const uint32_t value = record.code < 0
                                   ? static_cast<uint32_t>(record.code)
                                   : (0x80070000u | (static_cast<uint32_t>(record.code) & 0xFFFF));
        return MakeFunctionPathCodeError(location, Common::kSystemErrorCode, message, record.function, path,
                                         value);
    }
    case 2:
        return MakeFunctionPathCodeError(location, Common::kSecondSystemErrorCode, message, record.function,
                                         path, static_cast<uint32_t>(record.code));
    // Both types go through the same mapping that ToCommonError uses for the result code itself.
    case 4:
    case 5:
        return MakeFunctionPathError(location, StorageResultCode(record.code), message, record.function,
                                     path);
    case 6:
        // Only the low 16 bits survive under module 0x294: code 404 (0x194) becomes 0x2940194.
        return MakeFunctionPathError(location, (static_cast<uint32_t>(record.code) & 0xFFFF) | 0x2940000,
                                     message, record.function, path);
    // The record's own code is dropped for the fixed 0x29BFFFF. Its low part lies above 0xFFF, so
    // the first pass of ToQeltError does not take it for a result code.
    case -1: return MakeFunctionPathError(location, 0x29B0000 | 0xFFFF, message, record.function, path);
    default: Storage::Libs().qelt_bug("storage/errors", "Vessa3::ToCommonError"); return Common::Error();
    }
}

} // namespace

// Builds the operation's error and hangs the record's detail below it as a reason. Being noexcept,
// it turns an exception thrown on the way, whatever its kind, into the out-of-memory error.
Common::Error ToCommonError(const Common::TraceLocation& location, const char* operation, int32_t rc,
                            const char* path, const vs_error* record) noexcept {
    if (rc >= 0) return Common::Error();
    try {
        Common::Error error =
            MakeFunctionPathError(location, StorageResultCode(rc), Detail::ErrCodeToString(rc), operation,
                                  Common::Utf8ToUnicode(path));
        const int64_t magnitude = -static_cast<int64_t>(rc);
        // A record with code 0 holds nothing. For a code of the runtime the record is used without
        // asking further; for the others vs_error_is_io decides whether it belongs to this
        // failure.
        if (record != nullptr && record->code != 0 &&
            (IsQeltCode(magnitude) || Storage::Libs().vs_error_is_io(rc, record))) {
            Common::Error detail = MakeRecordDetail(location, *record);
            // An unknown record type yields an empty detail, which must not become a link in the
            // chain.
            if (detail.GetCode() != 0) error.AddReason(detail);
        }
        return error;
    } catch (...) {
        return Common::OutOfMemoryError();
    }
}

// Gives 0 for an empty error. The record is optional and is filled only while its code is 0, so
// the error stored first is kept.
int32_t ToQeltError(const Common::Error& error, vs_error* record) noexcept {
    if (error.GetCode() == 0) return 0;
    if (record != nullptr && record->code == 0) {
        uint32_t size = 0;
        unsigned char* blob = Common::Error::Serialize(error, size);
        if (blob != nullptr) {
            // The serialized blob belongs to this function and is freed below, so the record needs
            // its own copy from the runtime's allocator. The inner try keeps a failed library load
            // from leaving this noexcept function.
            void* copy = nullptr;
            try {
                copy = Storage::Libs().__qelt_malloc(0, "storage/errors.cc:237", 1, size);
            } catch (...) {
                copy = nullptr;
            }
            // Without the runtime's memory the record stays empty rather than claim a chain it lacks.
            if (copy != nullptr) {
                std::memcpy(copy, blob, size);
                // Set only once the copy exists. The nonzero code marks the record as filled, and
                // type 3 tells MakeRecordDetail how to read data and length.
                record->code = static_cast<int32_t>(error.GetCode());
                record->type = 3;
                record->data = copy;
                record->length = size;
            }
            delete[] blob;
        }
    }
    // The first pass searches the whole chain for a result code kept under module 0x29B, because
    // it is more exact than a general class above it: NetworkTimeout over 0x29B000C gives -12,
    // where the second pass would give -11. Low parts above 0xFFF are passed over, such as
    // 0x29B1389 for 5001.
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr && info->Code != 0;
         info = info->Reason) {
        if (Common::GetErrorModule(info->Code) == 0x29B && (info->Code & 0xFFFF) <= 0xFFF)
            return -static_cast<int32_t>(info->Code & 0xFFFF);
    }
    // The second pass takes the outermost code that has an entry; the default case leaves only the
    // switch, so the walk goes on to the next reason. ConvertQeltError maps these results back to
    // the same class, except that EndOfFile returns as InvalidUsage and PathNotFound as NotFound.
    // A new entry should keep to this pairing.
    for (const Common::ErrorInfo* info = error.GetInfo(); info != nullptr && info->Code != 0;
         info = info->Reason) {
        switch (info->Code) {
        case FileError::EndOfFile:
        case FileError::InvalidUsage: return -30;
        case FileError::DiskFull:
        case 0x4001E: return -5;
        case FileError::OutOfMemory: return -1;
        case FileError::ReadOnly: return -36;
        case FileError::NotSupported:
        case 0x40021: return -38;
        case FileError::Canceled: return -19;
        case FileError::DeviceBusy: return -9;
        case FileError::NotFound:
        case FileError::PathNotFound: return -8;
        case FileError::AlreadyExists: return -70;
        case FileError::AccessDenied: return -37;
        case FileError::NetworkDisconnected: return -4;
        case FileError::NetworkTimeout: return -11;
        case FileError::LockFailed: return -22;
        case FileError::QuotaViolated: return -300;
        case FileError::BackupPassword: return -3;
        default: break;
        }
    }
    // Nothing in the chain had an entry. ConvertQeltError has no class for 6, so on the way back
    // only the detail remains.
    return -6;
}

} // namespace Vessa3

// Puts the general class on top, so a caller that looks only at the head code sees, for example,
// Canceled for -5012, with the exact result as its reason. A result of 0 or more gives an empty
// error.
Common::Error MakeVessa3Error(const Common::TraceLocation& location, const char* operation, int32_t rc,
                              const char* path, const vs_error* record) noexcept {
    if (rc >= 0) return Common::Error();
    const int64_t magnitude = -static_cast<int64_t>(rc);
    // The sign differs on purpose: the runtime's table is keyed by magnitude, the storage
    // library's by the negative result.
    Common::Error classification = IsQeltCode(magnitude)
                                       ? Vessa3::Detail::ConvertQeltError(static_cast<int32_t>(magnitude))
                                       : Vessa3::Detail::ConvertVessa3Error(rc);
    Common::Error detail = Vessa3::ToCommonError(location, operation, rc, path, record);
    // Without a class the detail itself becomes the head, so an unlisted failure is still reported
    // as an error.
    if (classification.GetCode() == 0) return detail;
    classification.AddReason(detail);
    return classification;
}
