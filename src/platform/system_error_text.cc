/*
 * Turns numeric error codes into English messages, from fixed tables or, for errno values, from
 * the C library. An HRESULT is sorted by its upper 16 bits: one prefix carries a Windows error in
 * the lower half, another an errno value, and what remains is looked up whole or taken as a bare
 * Windows error. NTSTATUS values have a table and an entry point of their own, because the same
 * number can mean something else there. A code without a message gives an empty string, so callers
 * must be ready for one. The tables are constant, so lookups need no lock.
 */
#include "platform/system_error_text.h"

#include <cstring>

namespace Platform {
namespace {

// One row of a table. The code is unsigned so that values with the top bit set, such as
// 0x80004005, can be written as they are usually printed; `text` points to a literal and is never
// freed.
struct Entry {
    uint32_t code;
    const char* text;
};

// Windows error codes the system's code raises or receives, with their message.
constexpr Entry kWindowsMessages[] = {
    {0, "The operation completed successfully."},
    {1, "The function is not valid."},
    {2, "The file cannot be found."},
    {3, "The path cannot be found."},
    {4, "Too many files are open."},
    {5, "Access is denied."},
    {6, "The handle is not valid."},
    {8, "There is not enough memory to complete this operation."},
    {13, "The data is not valid."},
    {14, "There is not enough memory to complete this operation."},
    {17, "The file cannot be moved to a different disk drive."},
    {18, "There are no more files."},
    {19, "The medium is write protected."},
    {21, "The device is not ready."},
    {32, "The file is in use by another process."},
    {33, "A part of the file is locked by another process."},
    {38, "The end of the file has been reached."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is not valid."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The file name, directory name or volume label syntax is not valid."},
    {126, "The specified module cannot be found."},
    {127, "The specified procedure cannot be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is not valid."},
    {170, "The requested resource is in use."},
    {183, "A file of that name already exists."},
    {206, "The file name or extension is too long."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is not valid."},
    {288, "The caller does not own the mutex."},
    {317, "No message text exists for this status value."},
    {995, "The I/O operation was aborted."},
    {997, "An overlapped I/O operation is in progress."},
    {998, "The memory location cannot be accessed."},
    {1008, "The token does not exist."},
    {1009, "The configuration registry database is corrupt."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1142, "There are too many links to the file."},
    {1223, "The operation was canceled by the user."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1314, "The client does not hold a required privilege."},
    {1460, "The operation returned because the time-out period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
};

// HRESULTs that are not Windows errors.
constexpr Entry kHResultMessages[] = {
    {0x80004001, "Not implemented."},          {0x80004002, "The interface is not supported."},
    {0x80004003, "The pointer is not valid."}, {0x80004004, "The operation was aborted."},
    {0x80004005, "Unspecified error."},        {0x8000FFFF, "An unexpected failure occurred."},
};

// NTSTATUS values.
constexpr Entry kNtStatusMessages[] = {
    {0x00000000, "The operation completed successfully."},
    {0xC0000001, "The operation was unsuccessful."},
    {0xC0000002, "The requested operation is not implemented."},
    {0xC0000008, "The handle is not valid."},
    {0xC000000D, "A parameter passed to a service or function is not valid."},
    {0xC000000F, "The file does not exist."},
    {0xC0000010, "The request is not valid for this device."},
    {0xC0000011, "The end of the file has been reached."},
    {0xC0000017, "There are not enough quotas or memory to complete the operation."},
    {0xC0000022, "A process has requested access to an object but has not been granted those access rights."},
    {0xC0000023, "The buffer is too small to contain the entry."},
    {0xC0000033, "The object name is not valid."},
    {0xC0000034, "The object name is not found."},
    {0xC0000035, "The object name already exists."},
    {0xC000003A, "The path does not exist."},
    {0xC0000043, "A file cannot be opened because the share access flags are incompatible."},
    {0xC0000054, "A requested read or write cannot be granted because of a conflicting file lock."},
    {0xC000007F, "There is not enough space on the disk."},
    {0xC00000BA, "The file that was specified as a target is a directory."},
    {0xC00000BB, "The request is not supported."},
    {0xC0000101, "The directory is not empty."},
    {0xC0000103, "The file is not a directory."},
    {0xC0000120, "The I/O request was canceled."},
    {0x80000005, "The data was too large to fit into the specified buffer."},
    {0x80000006, "No more files were found that match the file name pattern."},
};

// Searches from the front, so the rows need no order, and if a code stood twice the first row
// would win. The array's size comes from its type, so a new row needs no other change.
template <std::size_t N>
const char* Find(const Entry (&table)[N], uint32_t code) {
    for (const Entry& entry : table)
        if (entry.code == code) return entry.text;
    // Null, not an empty text, marks an unknown code; callers must test it before making a string
    // of it.
    return nullptr;
}

} // namespace

// The order of the tests matters little between the prefixes, which exclude each other, but each
// prefix branch returns even when it finds nothing: an unknown code there does not fall through to
// the later tables.
std::string GetSystemErrorText(int32_t hresult) {
    const auto value = static_cast<uint32_t>(hresult);
    // Zero needs its own case: it has neither prefix, is not in the HRESULT table, and fails the
    // test for a positive value at the end. The row for code 0 must therefore stay first in its
    // table.
    if (value == 0) return kWindowsMessages[0].text;
    // 0x8007 in the upper half marks a Windows error wrapped in an HRESULT. 0x80070005 leaves 5
    // after the mask, which gives "Access is denied."
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        const char* text = Find(kWindowsMessages, value & 0xFFFF);
        return text != nullptr ? text : std::string();
    }
    if ((value & 0xFFFF0000u) == 0xA0000000u) { // an errno value kept with the customer bit
        char buffer[256];
        // This is the GNU strerror_r, which returns the text and may leave `buffer` untouched, so
        // only the returned pointer is read. It can point into `buffer`, hence the copy into a
        // string before the block ends.
        const char* text = strerror_r(static_cast<int>(value & 0xFFFF), buffer, sizeof buffer);
        std::string message = text != nullptr ? text : "";
        // The C library's messages have no full stop, while those in the tables do. An empty
        // message stays empty instead of becoming a lone stop.
        if (!message.empty()) message += '.';
        return message;
    }
    // Compared with all 32 bits, since these codes mean something only as a whole: 0x80004001 has
    // 0x8000 above, not 0x8007, and so gets past the prefix tests.
    if (const char* text = Find(kHResultMessages, value)) return text;
    // A small positive value is a Windows error passed without conversion.
    if (hresult > 0 && hresult <= 0xFFFF) {
        // No mask is needed, as the value is already at most 0xFFFF: a plain 5 finds the same row
        // as 0x80070005.
        const char* text = Find(kWindowsMessages, value);
        return text != nullptr ? text : std::string();
    }
    return std::string();
}

// Takes the status as it is, without prefixes or conversion; a status not in the table gives an
// empty string.
std::string GetNtStatusText(int32_t status) {
    // The cast keeps the bits: a failure status is negative as int32_t, and -1073741790 becomes
    // 0xC0000022, the form the table uses.
    const char* text = Find(kNtStatusMessages, static_cast<uint32_t>(status));
    return text != nullptr ? text : std::string();
}

} // namespace Platform
