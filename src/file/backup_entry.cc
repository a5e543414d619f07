/*
 * Reads a file, folder or link as a backup stream and restores it from one. An EntryLocation pins
 * the parent folder with a descriptor, and a FileHandle opens the entry beneath it. BackupReader
 * first plans the streams (security, data, extended attributes, link target) and then serves their
 * bytes in order; NTBackupStream wraps it with a position and held errors. BackupWriter takes the
 * same bytes in chunks of any size, writes file data at once and gathers the rest, so Finish must
 * be called at the end to make the link and set owner, attributes and mode. Failures return false
 * with the platform's last error set.
 */
#include "file/backup_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "file/byte_order.h"
#include "file/file_errors.h"
#include "file/held_entry.h"
#include "file/path_codec.h"
#include "file/security_descriptor.h"
#include "platform/dir_ops.h"
#include "platform/file_io.h"
#include "platform/last_error.h"

namespace {

constexpr uint32_t kErrorInvalidOwner = 1307;
constexpr uint32_t kSymlinkTag = 0xA000000C;
// The size limits bound the streams that BackupWriter gathers in memory before it uses them. File
// data is written as it arrives and has no such limit.
constexpr std::size_t kMaxReparse = 16384;
constexpr std::size_t kMaxSecurity = 65536;
constexpr std::size_t kMaxExtendedAttributes = 16u << 20;

// Returns false in each case, so a caller can record the error and fail in one return statement.
// Fail does the same for a code that is already a Windows error.
bool Errno(int err, const std::string& path = std::string()) {
    Platform::SetLastErrorFromErrno(err, path.empty() ? nullptr : path.c_str());
    return false;
}

bool Fail(uint32_t windowsError) {
    Platform::SetLastError(windowsError);
    return false;
}

using ByteOrder::GetU16;
using ByteOrder::GetU32;
using ByteOrder::GetU64;
using ByteOrder::PutU16;
using ByteOrder::PutU32;

// UTF-16 little-endian bytes of a native text and back.
std::vector<uint8_t> ToUtf16Bytes(const std::string& native) {
    const Common::WString wide = NativeToWidePath(native);
    std::vector<uint8_t> out(wide.size() * 2);
    for (std::size_t i = 0; i < wide.size(); ++i) PutU16(out, 2 * i, static_cast<uint16_t>(wide[i]));
    return out;
}
bool FromUtf16Bytes(const uint8_t* bytes, std::size_t size, std::string& native) {
    // Each UTF-16 unit takes two bytes, so an odd size cannot be a text.
    if (size % 2 != 0) return false;
    Common::WString wide(size / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<Common::WChar>(GetU16(bytes + 2 * i));
    return WideToNativePath(wide, native);
}

} // namespace

// ---- where an entry lives ------------------------------------------------------------------------

EntryLocation::EntryLocation(EntryLocation&& other) noexcept
    : m_folder(other.m_folder), m_name(std::move(other.m_name)), m_path(std::move(other.m_path)),
      m_widePath(std::move(other.m_widePath)) {
    // The descriptor has one owner. If it stayed in the source too, both destructors would close
    // it, and the second close could hit a descriptor opened in the meantime.
    other.m_folder = -1;
}

EntryLocation& EntryLocation::operator=(EntryLocation&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then lose it.
    if (this != &other) {
        if (m_folder >= 0) ::close(m_folder);
        m_folder = other.m_folder;
        other.m_folder = -1;
        m_name = std::move(other.m_name);
        m_path = std::move(other.m_path);
        m_widePath = std::move(other.m_widePath);
    }
    return *this;
}

EntryLocation::~EntryLocation() {
    if (m_folder >= 0) ::close(m_folder);
}

// Splits an absolute path into an open parent folder and a last name; the entry itself need not
// exist. "/a/b/" gives folder "/a" and name "b", and "/" gives folder "/" and name ".". Links in
// the parent path are followed.
bool EntryLocation::Locate(const std::string& path) {
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean.empty() || clean[0] != '/') return Fail(Platform::kErrorBadPathname);
    const std::size_t slash = clean.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : clean.substr(0, slash);
    std::string name(slash + 1 < clean.size() ? clean.c_str() + slash + 1 : ".");
    // O_PATH gives a descriptor that serves as a base for the *at calls without read permission on
    // the folder. The old descriptor is closed after this open has succeeded, so a failure leaves
    // the location as it was.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno(errno, folder);
    if (m_folder >= 0) ::close(m_folder);
    m_folder = fd;
    m_name = std::move(name);
    m_path = clean;
    m_widePath = NativeToWidePath(clean);
    return true;
}

// Opens the folders of the relative path one by one, so that a link among them cannot lead out of
// the base. For base "/r" and "a/b/c" it opens "/r", "a" and "b" and keeps "c" as the name,
// unopened. The base itself may contain links.
bool EntryLocation::LocateBeneath(const std::string& base, const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts and "." are dropped, so "a//./b" gives "a" and "b". A ".." is refused wherever
    // it stands, since it could climb above the base.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        if (part == "..") return Fail(Platform::kErrorBadPathname);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    if (parts.empty()) return Locate(base);
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno(errno, base);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // A link on the way is refused rather than followed.
        const int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is saved because the close that follows may overwrite it.
        const int err = errno;
        ::close(fd);
        // A missing folder on the way is reported as ENOTDIR, so it gives a different errno from a
        // missing entry.
        if (next < 0) return Errno(err == ENOENT ? ENOTDIR : err);
        fd = next;
    }
    if (m_folder >= 0) ::close(m_folder);
    m_folder = fd;
    m_name = parts.back();
    m_path = base;
    while (m_path.size() > 1 && m_path.back() == '/') m_path.pop_back();
    // The separator is left out when the path so far is just "/": base "/" with "a" and "b" gives
    // "/a" and then "/a/b".
    for (const std::string& part : parts) m_path += (m_path == "/" ? "" : "/") + part;
    m_widePath = NativeToWidePath(m_path);
    return true;
}

// ---- attributes and times ------------------------------------------------------------------------

namespace {

// Normal stands for the absence of other attributes and is not combined with them: a read-only
// ".cfg" gives ReadOnly and Hidden without Normal. A link to a folder carries both Directory and
// ReparsePoint.
uint32_t AttributesOf(const Platform::EntryInfo& info, const std::string& name) {
    uint32_t a = 0;
    if (info.kind == Platform::EntryKind::File && info.readOnly) a |= FileAttribute::ReadOnly;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") a |= FileAttribute::Hidden;
    if (info.kind == Platform::EntryKind::Directory || info.linkToDirectory) a |= FileAttribute::Directory;
    if (info.sparse) a |= FileAttribute::Sparse;
    if (info.kind == Platform::EntryKind::SymLink || info.mountRoot) a |= FileAttribute::ReparsePoint;
    if (info.compressed) a |= FileAttribute::Compressed;
    if (info.encrypted) a |= FileAttribute::Encrypted;
    return a == 0 ? FileAttribute::Normal : a;
}

} // namespace

bool GetEntryAttributes(const EntryLocation& at, uint32_t& attributes) {
    Platform::EntryInfo info;
    if (!Platform::GetEntryInfoAt(at.Folder(), at.Name(), info)) return false;
    attributes = AttributesOf(info, at.Name());
    return true;
}

bool GetFollowedAttributes(const EntryLocation& at, uint32_t& attributes) {
    struct stat st {};
    // Flag 0 makes fstatat follow a final link, so a link to a folder answers as a folder and a
    // dangling link fails.
    if (::fstatat(at.Folder(), at.Name().c_str(), &st, 0) != 0) return Errno(errno);
    Platform::EntryInfo info;
    info.kind = S_ISDIR(st.st_mode)   ? Platform::EntryKind::Directory
                : S_ISREG(st.st_mode) ? Platform::EntryKind::File
                                      : Platform::EntryKind::Other;
    info.readOnly = (st.st_mode & S_IWUSR) == 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size is. A file of
    // 1048576 bytes with 8 blocks has 4096 bytes stored and counts as sparse.
    info.sparse =
        S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_blocks) * 512 < static_cast<uint64_t>(st.st_size);
    // An empty name is passed, so a leading dot does not make the result hidden.
    attributes = AttributesOf(info, std::string()) & ~(FileAttribute::Hidden | FileAttribute::System);
    return true;
}

// ReadOnly is the one attribute acted on; other bits are accepted and ignored with success. The
// entry is held open, so the mode that is read and the mode that is changed belong to the same
// entry.
bool SetEntryAttributes(const EntryLocation& at, uint32_t attributes) {
    HeldEntry entry;
    struct stat st {};
    if (!entry.Open(at.Folder(), at.Name().c_str()) || !entry.Stat(st)) return Errno(errno);
    // Only a file is read-only (no write permission for its owner); the modes of folders and
    // links are not the attribute's.
    if (!S_ISREG(st.st_mode)) return true;
    const bool readOnly = (attributes & FileAttribute::ReadOnly) != 0;
    // A mode that already says what the attribute says stays exactly as it is.
    if (readOnly == ((st.st_mode & S_IWUSR) == 0)) return true;
    // Setting takes write permission from everyone, so 0664 becomes 0444. Clearing gives it back
    // to the owner alone, so 0444 becomes 0644 and the group's former right does not return.
    const mode_t mode = readOnly ? (st.st_mode & 07777 & ~0222) : ((st.st_mode & 07777) | S_IWUSR);
    if (!entry.ChangeMode(mode)) return Errno(errno);
    return true;
}

bool GetEntryTimes(const EntryLocation& at, int64_t& modifyMs, int64_t& createMs) {
    Platform::EntryInfo info;
    if (!Platform::GetEntryInfoAt(at.Folder(), at.Name(), info)) return false;
    modifyMs = info.modifyMs;
    createMs = info.createMs;
    return true;
}

bool SetEntryModifyTime(const EntryLocation& at, int64_t modifyMs) {
    // A time of 0 means that no time is given: the entry stays untouched and the call succeeds.
    if (modifyMs == 0) return true;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    int64_t sec = modifyMs / 1000, ms = modifyMs % 1000;
    // The nanoseconds must not be negative, but division in C++ rounds toward zero. For -1 ms it
    // gives 0 s and -1 ms, which is turned into -1 s and 999 ms, the same moment.
    if (ms < 0) {
        ms += 1000;
        --sec;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(ms * 1000000);
    if (::utimensat(at.Folder(), at.Name().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Errno(errno);
    return true;
}

// ---- the handle ----------------------------------------------------------------------------------

bool FileHandle::Open(uint32_t access, uint32_t disposition, bool entryItself) {
    // Close must come before the flags are reset, because it reads m_created to decide whether the
    // previous entry is removed. After it m_fd is -1, which the later tests of m_fd depend on.
    Close();
    m_created = false;
    m_directory = false;
    m_link = false;
    const bool create = disposition == Platform::kCreateAlways || disposition == Platform::kOpenAlways ||
                        disposition == Platform::kCreateNew;
    const int folder = m_at.Folder();
    const char* name = m_at.Name().c_str();
    auto fail = [&](uint32_t windowsError) {
        // The code travels in the platform's last error, since MakeWin32PathError is not given it
        // as an argument. It must therefore be set first.
        Platform::SetLastError(windowsError);
        SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("FileHandle::init"), "CreateFileW",
                                        create ? FileError::Create : FileError::Open,
                                        m_at.WidePath().c_str()));
        return false;
    };
    auto failErrno = [&](int err) { return fail(Platform::ErrnoToWindows(err)); };

    struct stat st {};
    bool exists = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT alone counts as a missing entry. With any other failure, such as a refused
    // permission, it is unknown what is there, so nothing is created.
    if (!exists && errno != ENOENT) return failErrno(errno);
    if (exists && S_ISLNK(st.st_mode) && entryItself) {
        if (!create) {
            // O_PATH with O_NOFOLLOW gives a descriptor that names the link itself. It cannot be
            // read or written, whatever access was asked for, and m_link tells the reader and
            // writer so.
            m_fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (m_fd < 0) return failErrno(errno);
            m_link = true;
            ClearLastError();
            return true;
        }
        // Created over: the link itself is replaced, never its target.
        if (::unlinkat(folder, name, 0) != 0) return failErrno(errno);
        // From here on the entry counts as missing, so the exclusive create below makes a new file
        // in place of the link.
        exists = false;
    }
    if (exists && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return fail(Platform::kErrorNotSupported);
    }
    // A folder is opened for reading whatever access was asked for, and the create dispositions
    // other than kCreateNew open an existing folder as it is. O_NOFOLLOW makes the open fail if a
    // link has taken the folder's place since the check.
    if (exists && S_ISDIR(st.st_mode)) {
        if (disposition == Platform::kCreateNew) return fail(Platform::kErrorFileExists);
        m_fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (m_fd < 0) return failErrno(errno);
        m_directory = true;
        ClearLastError();
        return true;
    }
    // O_NONBLOCK keeps the open from waiting when a followed link leads to a FIFO without a peer.
    // The type of such a target is known after the open, so the check below comes too late to
    // prevent the wait.
    int flags = O_CLOEXEC | O_NONBLOCK | (entryItself ? O_NOFOLLOW : 0);
    flags |= access == Platform::kAccessRead    ? O_RDONLY
             : access == Platform::kAccessWrite ? O_WRONLY
                                                : O_RDWR;
    if (!exists && !create) return fail(Platform::kErrorFileNotFound);
    if (!exists) {
        // O_EXCL makes sure that m_created is set just for a file this call made, since Close may
        // delete such a file. Mode 0600 keeps the content to its owner until another mode is set.
        m_fd = ::openat(folder, name, flags | O_CREAT | O_EXCL, 0600);
        if (m_fd >= 0)
            m_created = true;
        else if (errno != EEXIST)
            return failErrno(errno);
    }
    // Reached with no descriptor when the entry existed or when someone else created it between
    // the check and the exclusive create. kCreateAlways empties the file, while kOpenAlways keeps
    // its content. O_CREAT is not passed, so a followed link without a target fails instead of
    // creating one.
    if (m_fd < 0) {
        if (disposition == Platform::kCreateNew) return fail(Platform::kErrorFileExists);
        m_fd = ::openat(folder, name, flags | (disposition == Platform::kCreateAlways ? O_TRUNC : 0));
        if (m_fd < 0) return failErrno(errno);
    }
    // What was opened after following a link must still be a file or folder; a FIFO or device
    // is refused before anything reads it.
    struct stat opened {};
    if (::fstat(m_fd, &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
        return fail(Platform::kErrorNotSupported);
    }
    // Set again from the opened entry, because a followed link may have led to a folder.
    m_directory = S_ISDIR(opened.st_mode);
    // Reads and writes block as usual from here on.
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    ClearLastError();
    return true;
}

void FileHandle::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (deleteOnClose && m_created) {
        // Only what this handle created is removed; an entry that was there before stays.
        struct stat st {};
        // The entry is looked up again because a restore may have put something else in its place,
        // such as a link, and a folder needs AT_REMOVEDIR. A failed removal is not reported.
        if (::fstatat(m_at.Folder(), m_at.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            ::unlinkat(m_at.Folder(), m_at.Name().c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        }
        // Cleared so that a second Close does not remove a later entry of the same name.
        m_created = false;
    }
}

// ---- record formats ------------------------------------------------------------------------------

bool EncodeExtendedAttributes(const std::vector<std::pair<std::string, std::string>>& pairs,
                              std::vector<uint8_t>& out) {
    // A record holds a 4-byte distance to the next record, a flag byte, the name length, a 2-byte
    // value length, the name, a zero byte and the value. Records start at multiples of 4: name "a"
    // with value "xyz" takes 8 + 1 + 1 + 3 = 13 bytes, so the next record starts at 16 and the
    // distance is 16.
    out.clear();
    std::size_t previous = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const std::string& name = pairs[i].first;
        const std::string& value = pairs[i].second;
        // The lengths must fit their fields of one and two bytes. When this fails, the output may
        // already hold earlier records and is not to be used.
        if (name.empty() || name.size() > 0xFF || value.size() > 0xFFFF) return false;
        std::size_t at = out.size();
        if (i != 0) {
            at = (at + 3) & ~std::size_t{3};
            out.resize(at);
            PutU32(out, previous, static_cast<uint32_t>(at - previous));
        }
        // resize fills with zeros, so the last record keeps a distance of 0, which marks the end.
        out.resize(at + 8 + name.size() + 1 + value.size());
        out[at + 4] = 0;
        out[at + 5] = static_cast<uint8_t>(name.size());
        PutU16(out, at + 6, static_cast<uint16_t>(value.size()));
        std::memcpy(&out[at + 8], name.data(), name.size());
        out[at + 8 + name.size()] = 0;
        if (!value.empty()) std::memcpy(&out[at + 9 + name.size()], value.data(), value.size());
        previous = at;
    }
    return true;
}

bool DecodeExtendedAttributes(const uint8_t* bytes, std::size_t size,
                              std::vector<std::pair<std::string, std::string>>& pairs) {
    pairs.clear();
    std::size_t at = 0;
    while (at < size) {
        // The fixed part must be there before its length fields are read.
        if (size - at < 8) return false;
        const uint32_t next = GetU32(bytes + at);
        const std::size_t nameLength = bytes[at + 5];
        const std::size_t valueLength = GetU16(bytes + at + 6);
        const std::size_t length = 8 + nameLength + 1 + valueLength;
        if (nameLength == 0 || size - at < length || bytes[at + 8 + nameLength] != 0) return false;
        // A distance shorter than the record would overlap it, and one past the end would leave
        // the buffer. As the length is at least 10, each accepted step also moves forward, so the
        // loop ends.
        if (next != 0 && (next < length || next > size - at)) return false;
        pairs.emplace_back(
            std::string(reinterpret_cast<const char*>(bytes + at + 8), nameLength),
            std::string(reinterpret_cast<const char*>(bytes + at + 9 + nameLength), valueLength));
        if (next == 0) return true;
        at += next;
    }
    // Empty input is a valid empty list. Otherwise the loop gets here when the last record's
    // distance leads exactly to the end instead of being 0, and that is refused.
    return size == 0;
}

std::vector<uint8_t> EncodeSymlinkReparse(const std::string& target) {
    const std::vector<uint8_t> name = ToUtf16Bytes(target);
    // Header 8, link fields 12, substitute name and print name.
    const std::size_t total = 20 + 2 * name.size();
    // An empty result means failure. The total limit of 16384 leaves (16384 - 20) / 2 = 8182 bytes
    // for each copy of the name, or 4091 UTF-16 units.
    if (name.empty() || total > kMaxReparse) return {};
    std::vector<uint8_t> out(total);
    PutU32(out, 0, kSymlinkTag);
    // The length field leaves out the first 8 bytes. Target "ab" takes 4 bytes per copy, so the
    // total is 28 and the field holds 20; the substitute name lies at offset 0 and the print name
    // at offset 4, both counted from byte 20.
    PutU16(out, 4, static_cast<uint16_t>(total - 8));
    PutU16(out, 8, 0);                                   // substitute name offset
    PutU16(out, 10, static_cast<uint16_t>(name.size())); // substitute name length
    PutU16(out, 12, static_cast<uint16_t>(name.size())); // print name offset
    PutU16(out, 14, static_cast<uint16_t>(name.size())); // print name length
    PutU32(out, 16, target[0] == '/' ? 0u : 1u);         // relative
    std::memcpy(&out[20], name.data(), name.size());
    std::memcpy(&out[20 + name.size()], name.data(), name.size());
    return out;
}

// The target comes from the substitute name; the print name and the relative flag are not looked
// at. The declared length and the name's range are each checked against the real size before the
// name is read.
bool DecodeSymlinkReparse(const uint8_t* bytes, std::size_t size, std::string& target) {
    if (size < 20 || size > kMaxReparse || GetU32(bytes) != kSymlinkTag) return false;
    if (static_cast<std::size_t>(GetU16(bytes + 4)) + 8 > size) return false;
    const std::size_t offset = GetU16(bytes + 8), length = GetU16(bytes + 10);
    if (length == 0 || length % 2 != 0 || offset + length > size - 20) return false;
    if (!FromUtf16Bytes(bytes + 20 + offset, length, target)) return false;
    // The target is later passed on as a C string, which an embedded zero would cut short.
    return target.find('\0') == std::string::npos;
}

// ---- reading -------------------------------------------------------------------------------------

void BackupReader::Add(uint32_t id, std::vector<uint8_t> data, uint64_t fileOffset, uint64_t fileLength) {
    // The head holds the header and the bytes kept in memory; the file range is noted here and
    // read later. The size field counts the data without the header: a sparse block of 4096 bytes
    // has 8 offset bytes, a size of 4104 and a head of 28 bytes. Streams are served in the order
    // they are added.
    Stream stream;
    BackupStreamHeader header;
    header.streamId = id;
    header.size = data.size() + fileLength;
    stream.head.resize(BackupStreamHeader::kSize);
    header.Encode(stream.head.data());
    stream.head.insert(stream.head.end(), data.begin(), data.end());
    stream.fileOffset = fileOffset;
    stream.fileLength = fileLength;
    m_streams.push_back(std::move(stream));
}

bool BackupReader::PlanData(int fd, uint64_t size) {
    // An empty file gets no data stream at all.
    if (size == 0) return true;
    std::vector<Platform::FileRange> ranges;
    if (!Platform::GetDataRanges(fd, 0, static_cast<int64_t>(size), ranges)) return false;
    // One range covering the whole file means there are no holes, so a plain data stream is
    // enough. Otherwise each range becomes a sparse block that begins with its offset.
    if (ranges.size() == 1 && ranges[0].offset == 0 && static_cast<uint64_t>(ranges[0].length) == size) {
        Add(BackupStreamId::Data, {}, 0, size);
        return true;
    }
    std::vector<uint8_t> offset(8);
    for (const Platform::FileRange& range : ranges) {
        // The offset is stored with its lowest byte first, the order BackupWriter reads it in. Add
        // gets a copy, so the same vector can serve the next range.
        for (int i = 0; i < 8; ++i)
            offset[i] = static_cast<uint8_t>(static_cast<uint64_t>(range.offset) >> (8 * i));
        Add(BackupStreamId::SparseBlock, offset, static_cast<uint64_t>(range.offset),
            static_cast<uint64_t>(range.length));
    }
    // The last, empty block carries the size (the file may end in a hole).
    for (int i = 0; i < 8; ++i) offset[i] = static_cast<uint8_t>(size >> (8 * i));
    // For a file of 1048576 bytes with data in just the first 4096, this block follows the one at
    // offset 0 and has offset 1048576 and no data. A file that is one large hole has this block
    // alone.
    Add(BackupStreamId::SparseBlock, offset);
    return true;
}

bool BackupReader::PlanAttributes(int fd, bool link) {
    // A descriptor that only names a link reaches the link's own attributes through its name in
    // /proc, which leads to exactly the entry it holds.
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    auto list = [&](char* buffer, std::size_t size) {
        return link ? ::listxattr(self, buffer, size) : ::flistxattr(fd, buffer, size);
    };
    auto get = [&](const char* name, void* buffer, std::size_t size) {
        return link ? ::getxattr(self, name, buffer, size) : ::fgetxattr(fd, name, buffer, size);
    };
    std::vector<char> names(1024);
    ssize_t length;
    // The list can grow between two calls, so the buffer is enlarged until it fits: from 1024
    // bytes fourfold up to 4194304, after which ERANGE is a failure. A file system without
    // extended attributes gives ENOTSUP, and there is nothing to back up.
    for (;;) {
        length = list(names.data(), names.size());
        if (length >= 0) break;
        if (errno == ENOTSUP) return true;
        if (errno != ERANGE || names.size() > (1u << 20)) return Errno(errno);
        names.resize(names.size() * 4);
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    // The names lie one after another, each ended by a zero byte, hence the step of one more than
    // the name's size.
    for (ssize_t at = 0; at < length;) {
        const std::string name(&names[static_cast<std::size_t>(at)]);
        at += static_cast<ssize_t>(name.size()) + 1;
        std::string value(256, '\0');
        bool gone = false;
        for (;;) {
            const ssize_t n = get(name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<std::size_t>(n));
                break;
            }
            // Removed since it was listed: not part of the entry any more. Any other failure is
            // the backup's, never an empty value in its place.
            if (errno == ENODATA) {
                gone = true;
                break;
            }
            if (errno != ERANGE) return Errno(errno);
            // The buffer grows from 256 to 1024, 4096, 16384 and 65536 bytes. A value that does
            // not fit the last one cannot fit the record's length field either, so there is no
            // point in trying further.
            if (value.size() > 0xFFFF) return Fail(Platform::kErrorInvalidData);
            value.resize(value.size() * 4);
        }
        if (gone) continue;
        pairs.emplace_back(name, value);
    }
    if (pairs.empty()) return true;
    std::vector<uint8_t> records;
    // A value longer than the record's 16-bit length field is refused, never cut.
    if (!EncodeExtendedAttributes(pairs, records)) return Fail(Platform::kErrorInvalidData);
    Add(BackupStreamId::ExtendedAttributes, std::move(records));
    return true;
}

namespace {
// Owner, group and, but for a link, the DACL of the mode.
std::vector<uint8_t> SecurityDescriptorOf(const struct stat& st) {
    const Windows::Sid owner = UnixUserSid(st.st_uid), group = UnixGroupSid(st.st_gid);
    const std::vector<AccessEntry> dacl = DaclFromMode(st.st_mode, st.st_uid, st.st_gid);
    return BuildSecurityDescriptor(&owner, &group, S_ISLNK(st.st_mode) ? nullptr : &dacl);
}
} // namespace

// Gives the same bytes that Start puts behind the first header when security is asked for, since
// both use SecurityDescriptorOf. No streams are planned for this.
bool LeadingSecurityDescriptor(const FileHandle& handle, std::vector<uint8_t>& descriptor) {
    struct stat st {};
    if (::fstat(handle.Descriptor(), &st) != 0) return Errno(errno);
    descriptor = SecurityDescriptorOf(st);
    return true;
}

bool BackupReader::Start(const FileHandle& handle, bool processSecurity) {
    // Clearing the plan first lets Start be repeated after a failure without adding streams twice.
    // The descriptor is borrowed, so the handle must stay open for as long as the reader is used.
    m_streams.clear();
    m_current = 0;
    m_offset = 0;
    m_fd = handle.Descriptor();
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return Errno(errno);
    // The security leads, as the backup interface gives it: an entry whose backup differs in
    // its security alone differs in the first bytes already.
    if (processSecurity) Add(BackupStreamId::Security, SecurityDescriptorOf(st));
    // Folders and links have no data stream. The size is the one seen here; bytes appended later
    // are not part of this backup.
    if (S_ISREG(st.st_mode) && !PlanData(m_fd, static_cast<uint64_t>(st.st_size))) return false;
    if (!PlanAttributes(m_fd, handle.IsLink())) return false;
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        // With an empty name the call reads the link that the descriptor itself stands for, so a
        // change of name in the folder does not matter.
        if (!Platform::ReadSymLinkAt(m_fd, "", target)) return false;
        std::vector<uint8_t> reparse = EncodeSymlinkReparse(target);
        if (reparse.empty()) return Fail(Platform::kErrorInvalidData);
        Add(BackupStreamId::ReparseData, std::move(reparse));
    }
    // Set last, so a failed first Start leaves the reader not started and the next read tries
    // again.
    m_started = true;
    return true;
}

bool BackupReader::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // One call can run across several streams. It returns fewer bytes than asked for when the last
    // stream ends or on a failure, and in that case too the count tells what the buffer holds.
    while (read < size && m_current < m_streams.size()) {
        const Stream& stream = m_streams[m_current];
        if (m_offset < stream.head.size()) {
            const uint64_t n = std::min<uint64_t>(size - read, stream.head.size() - m_offset);
            std::memcpy(out + read, stream.head.data() + m_offset, n);
            read += n;
            m_offset += n;
        } else if (m_offset < stream.Length()) {
            const uint64_t inFile = m_offset - stream.head.size();
            const uint64_t n =
                std::min<uint64_t>({size - read, stream.fileLength - inFile, Platform::kMaxTransfer});
            // pread takes its own offset, so the descriptor's file position plays no part. In a
            // sparse block at file offset 8192 with a 28-byte head, m_offset 128 reads from 8192 +
            // 100 = 8292.
            const ssize_t got = ::pread(m_fd, out + read, n, static_cast<off_t>(stream.fileOffset + inFile));
            if (got < 0) {
                if (errno == EINTR) continue;
                return Errno(errno);
            }
            // The file became shorter than it was when the read began.
            if (got == 0) return Fail(Platform::kErrorHandleEof);
            read += static_cast<uint64_t>(got);
            m_offset += static_cast<uint64_t>(got);
        }
        if (m_offset >= stream.Length()) {
            ++m_current;
            m_offset = 0;
        }
    }
    return true;
}

// Moves within the current stream, header bytes included. With 100 bytes left and 150 asked for,
// it moves 100, stands at the next stream's header and fails with the end-of-file code; moved
// tells how far it got even then.
bool BackupReader::Seek(uint64_t count, uint64_t& moved) {
    moved = 0;
    if (m_current >= m_streams.size()) return count == 0 ? true : Fail(Platform::kErrorHandleEof);
    const uint64_t left = m_streams[m_current].Length() - m_offset;
    moved = std::min(count, left);
    m_offset += moved;
    if (m_offset >= m_streams[m_current].Length()) {
        ++m_current;
        m_offset = 0;
    }
    // The backup interface never seeks past the end of the current stream.
    return moved == count ? true : Fail(Platform::kErrorHandleEof);
}

// ---- writing -------------------------------------------------------------------------------------

bool BackupWriter::StartStream() {
    // Decodes from m_header, which stays as it is until the next header arrives. A failed start
    // can therefore be repeated without the caller sending the header again.
    m_stream = BackupStreamHeader::Decode(m_header);
    const uint32_t id = m_stream.streamId;
    if (id < BackupStreamId::Data || id > BackupStreamId::SparseBlock || m_stream.nameSize > 32768 ||
        (id == BackupStreamId::SparseBlock && m_stream.size < 8)) {
        return Fail(Platform::kErrorInvalidData);
    }
    // No alternate data streams here: the answer the backup interface gives on such a volume.
    if (id == BackupStreamId::AlternateData) return Fail(Platform::kErrorPathNotFound);
    // File data needs a descriptor open on a plain file. Folders and links can still receive the
    // other kinds of stream.
    if ((id == BackupStreamId::Data || id == BackupStreamId::SparseBlock) &&
        (!m_handle.IsOpen() || m_handle.IsDirectory() || m_handle.IsLink())) {
        return Fail(Platform::kErrorInvalidData);
    }
    const uint64_t limit = id == BackupStreamId::ExtendedAttributes ? kMaxExtendedAttributes
                           : id == BackupStreamId::Security         ? kMaxSecurity
                           : id == BackupStreamId::ReparseData      ? kMaxReparse
                                                                    : UINT64_MAX;
    // The declared size is checked before any data is gathered, so a damaged header cannot make
    // memory grow beyond the limit of its kind.
    if (m_stream.size > limit) return Fail(Platform::kErrorInvalidData);
    m_sparse = id == BackupStreamId::SparseBlock;
    m_name.clear();
    m_collected.clear();
    m_dataDone = 0;
    m_dataLeft = m_stream.size - (m_sparse ? 8 : 0);
    // A sparse block's 8 offset bytes are read in the name phase even when the name is empty.
    m_phase = m_stream.nameSize + (m_sparse ? 8u : 0u) != 0 ? Phase::Name : Phase::Data;
    // A stream without name and data ends at once. If it waited for more input, a backup that ends
    // with it would look cut off to Finish.
    if (m_phase == Phase::Data && m_dataLeft == 0) return EndStream();
    return true;
}

bool BackupWriter::TakeData(const uint8_t* bytes, uint64_t size) {
    switch (m_stream.streamId) {
    case BackupStreamId::Data:
    case BackupStreamId::SparseBlock: {
        const uint64_t base = m_sparse ? m_sparseOffset : 0;
        uint64_t done = 0;
        while (done < size) {
            // The place is computed from m_dataDone, which moves on after the whole chunk is
            // written. After a failure the caller can send the chunk again and it lands in the
            // same place. Sparse offset 8192 with 100 bytes done writes at 8292.
            const ssize_t n = ::pwrite(m_handle.Descriptor(), bytes + done, size - done,
                                       static_cast<off_t>(base + m_dataDone + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Errno(errno);
            }
            // No progress without an error is treated as a full disk; otherwise the loop would not
            // end.
            if (n == 0) return Fail(Platform::kErrorDiskFull);
            done += static_cast<uint64_t>(n);
        }
        m_wrote = true;
        break;
    }
    case BackupStreamId::ExtendedAttributes:
    case BackupStreamId::Security:
    // These streams have a meaning only as a whole, so they are gathered here and used in
    // EndStream.
    case BackupStreamId::ReparseData: m_collected.insert(m_collected.end(), bytes, bytes + size); break;
    default: break; // links, property data, object ids: nothing to keep here
    }
    m_dataDone += size;
    return true;
}

bool BackupWriter::EndStream() {
    // A case that fails returns before the gathered bytes are cleared and the phase changes, so
    // the same end can be tried again.
    switch (m_stream.streamId) {
    case BackupStreamId::SparseBlock: {
        struct stat st {};
        const uint64_t end = m_sparseOffset + m_dataDone;
        if (::fstat(m_handle.Descriptor(), &st) != 0) return Errno(errno);
        // The file is extended but never shortened. The closing block with offset 1048576 and no
        // data sets the end to 1048576, which leaves a hole there without writing zeros.
        if (static_cast<uint64_t>(st.st_size) < end &&
            ::ftruncate(m_handle.Descriptor(), static_cast<off_t>(end)) != 0)
            return Errno(errno);
        m_wrote = true;
        break;
    }
    case BackupStreamId::ExtendedAttributes: {
        std::vector<std::pair<std::string, std::string>> pairs;
        if (!DecodeExtendedAttributes(m_collected.data(), m_collected.size(), pairs))
            return Fail(Platform::kErrorInvalidData);
        // Given to the entry at the end, once it is what it will be (a link is made last) and
        // has its owner.
        m_attributes.insert(m_attributes.end(), pairs.begin(), pairs.end());
        break;
    }
    case BackupStreamId::Security: {
        // When security is not to be restored, the stream has been read and is dropped here.
        if (!m_security) break;
        SecurityDescriptorParts parts;
        if (!ParseSecurityDescriptor(m_collected.data(), m_collected.size(), parts))
            return Fail(Platform::kErrorInvalidData);
        uint32_t id = 0;
        // The ids found here are thrown away. The test is made now so that an owner or group
        // without a local id fails with its own stream; Finish maps them again.
        if ((parts.hasOwner && !UnixIdOfSid(parts.owner, false, id)) ||
            (parts.hasGroup && !UnixIdOfSid(parts.group, true, id))) {
            return Fail(kErrorInvalidOwner);
        }
        m_securityParts = std::move(parts);
        m_haveSecurity = true;
        break;
    }
    case BackupStreamId::ReparseData: m_reparse = std::move(m_collected); break;
    default: break;
    }
    m_collected.clear();
    m_phase = Phase::Header;
    m_have = 0;
    return true;
}

// Takes chunks cut at any place and moves through header, name and data, keeping what is
// unfinished in members. After a failure the caller goes on with the bytes behind consumed.
bool BackupWriter::Write(const void* buffer, uint64_t size, uint64_t& consumed) {
    consumed = 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    // When the start or end of a stream fails, its bytes already count as consumed, so the step
    // itself is noted and repeated on the next call, even one with size 0. A failed data write
    // needs no such note, because its bytes are not consumed and will be sent again.
    const Retry retry = m_retry;
    m_retry = Retry::None;
    if (retry == Retry::Start && !StartStream()) {
        m_retry = Retry::Start;
        return false;
    }
    if (retry == Retry::End && !EndStream()) {
        m_retry = Retry::End;
        return false;
    }
    while (size != 0) {
        switch (m_phase) {
        case Phase::Header: {
            // A header may arrive in parts, such as 7 bytes and then 13, and is decoded once all
            // of it is there.
            const std::size_t n =
                static_cast<std::size_t>(std::min<uint64_t>(size, BackupStreamHeader::kSize - m_have));
            std::memcpy(m_header + m_have, in, n);
            m_have += n;
            in += n;
            size -= n;
            consumed += n;
            if (m_have == BackupStreamHeader::kSize && !StartStream()) {
                m_retry = Retry::Start;
                return false;
            }
            break;
        }
        case Phase::Name: {
            const std::size_t want = m_stream.nameSize + (m_sparse ? 8u : 0u);
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(size, want - m_name.size()));
            m_name.insert(m_name.end(), in, in + n);
            in += n;
            size -= n;
            consumed += n;
            if (m_name.size() == want) {
                // A sparse block's offset lies right behind the name.
                if (m_sparse) m_sparseOffset = GetU64(m_name.data() + m_stream.nameSize);
                m_phase = Phase::Data;
                // The same as in StartStream: a stream without data must end here, since no
                // further byte belongs to it.
                if (m_dataLeft == 0 && !EndStream()) {
                    m_retry = Retry::End;
                    return false;
                }
            }
            break;
        }
        case Phase::Data: {
            // The chunk may reach into the next stream, so no more than the rest of this one is
            // taken. What is left goes through the loop as the next header.
            const uint64_t n = std::min(size, m_dataLeft);
            if (!TakeData(in, n)) return false;
            in += n;
            size -= n;
            consumed += n;
            m_dataLeft -= n;
            if (m_dataLeft == 0 && !EndStream()) {
                m_retry = Retry::End;
                return false;
            }
            break;
        }
        }
    }
    return true;
}

// The steps run in a fixed order: link, owner, extended attributes, mode. On Linux a change of
// owner can clear special mode bits and file capabilities, so attributes and mode come after it.
// The mode comes last because it may take away the write permission that setting attributes needs.
// With complete false the check for a cut stream is left out and what was gathered is still
// applied.
bool BackupWriter::Finish(bool complete) {
    // A stream cut off in the middle is damaged data, not a complete entry.
    if (complete && (m_phase != Phase::Header || m_have != 0 || m_retry != Retry::None))
        return Fail(Platform::kErrorInvalidData);
    const int folder = m_handle.Location().Folder();
    const char* name = m_handle.Location().Name().c_str();
    if (!m_reparse.empty()) {
        std::string target;
        if (!DecodeSymlinkReparse(m_reparse.data(), m_reparse.size(), target))
            return Fail(Platform::kErrorInvalidData);
        // The link is made last, so nothing of this restore is ever written through it.
        struct stat st {};
        // Whatever has the name is removed first, because symlinkat does not replace an entry. A
        // folder is removed just when it is empty; otherwise the restore fails here.
        if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::unlinkat(folder, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            return Errno(errno);
        }
        if (::symlinkat(target.c_str(), folder, name) != 0) return Errno(errno);
        // Cleared so that calling Finish again after a later failure does not remove and remake
        // the link.
        m_reparse.clear();
        m_wrote = true;
    }
    if (!m_haveSecurity && m_attributes.empty()) return true;
    // What follows changes the entry as it now is (the link itself for a link).
    HeldEntry entry;
    struct stat st {};
    if (!entry.Open(folder, name) || !entry.Stat(st)) return Errno(errno);
    // The current ids are the starting values, so a descriptor without an owner or a group leaves
    // that one unchanged.
    uint32_t uid = st.st_uid, gid = st.st_gid;
    if (m_haveSecurity) {
        if (m_securityParts.hasOwner) UnixIdOfSid(m_securityParts.owner, false, uid);
        if (m_securityParts.hasGroup) UnixIdOfSid(m_securityParts.group, true, gid);
        // The owner is changed just when it differs, so a user without the right to give files
        // away can still restore their own. If the change is refused with EPERM, the error names
        // the owner as the cause.
        if ((uid != st.st_uid || gid != st.st_gid) && !entry.ChangeOwner(uid, gid)) {
            return Fail(errno == EPERM ? kErrorInvalidOwner : Platform::ErrnoToWindows(errno));
        }
    }
    for (const auto& [key, value] : m_attributes) {
        if (!entry.SetExtendedAttribute(key, value)) return Errno(errno);
        m_wrote = true;
    }
    // Reached after each attribute has been set. If one fails, the full list is kept, and a repeat
    // sets them all again.
    m_attributes.clear();
    if (m_haveSecurity && m_securityParts.hasDacl && !S_ISLNK(st.st_mode)) {
        // Read against the owner and group just given, whatever the entry had before.
        const uint32_t permissions = ModeFromDacl(m_securityParts.dacl, uid, gid);
        // Of the special mode bits, only the sticky bit is taken over: permissions 0755 with it
        // give 01755, while set-user-ID and set-group-ID are not restored.
        const uint32_t sticky = SpecialModeOfDacl(m_securityParts.dacl) & S_ISVTX;
        if (!entry.ChangeMode(static_cast<mode_t>(permissions | sticky))) return Errno(errno);
    }
    m_haveSecurity = false;
    return true;
}

// ---- the reading facet ---------------------------------------------------------------------------

void NTBackupStream::Read(void* buffer, uint64_t size, uint64_t& read) {
    read = 0;
    // A held error stops further reads with a count of 0 until it has been taken.
    if (HasError()) return;
    // The streams are planned on the first read, so the entry's state is taken then and not when
    // this object is made.
    if (!m_reader.Started() && !m_reader.Start(m_handle, m_security)) {
        SetLastError(m_context.MakeError(
            TRACE_LOCATION_NAMED("NTBackupStream::Read"),
            MakeLastWin32Error(TRACE_LOCATION_NAMED("NTBackupStream::Read"), "BackupRead", FileError::Read),
            1));
        return;
    }
    const bool ok = m_reader.Read(buffer, size, read);
    // The position moves on before the result is looked at, because bytes read ahead of a failure
    // are already in the caller's buffer.
    m_position += static_cast<int64_t>(read);
    if (!ok) {
        SetLastError(m_context.MakeError(
            TRACE_LOCATION_NAMED("NTBackupStream::Read"),
            MakeLastWin32Error(TRACE_LOCATION_NAMED("NTBackupStream::Read"), "BackupRead", FileError::Read),
            1));
    }
}

int64_t NTBackupStream::SeekRel(int64_t delta) {
    // A delta of 0 serves to ask for the position. A negative one moves nothing and sets no error,
    // so a caller has to compare positions to notice it.
    if (delta <= 0) return m_position;
    uint64_t moved = 0;
    const bool ok = m_reader.Started() && m_reader.Seek(static_cast<uint64_t>(delta), moved);
    // Before the first read there is no plan to move in. The reader was not called in that case
    // and set no error, so the code is set here, ahead of the call below that picks it up.
    if (!m_reader.Started()) Platform::SetLastError(Platform::kErrorInvalidHandle);
    // A seek stopped at the end of a stream still moved, so the position stays true beside the
    // error.
    m_position += static_cast<int64_t>(moved);
    if (!ok) {
        SetLastError(m_context.MakeError(TRACE_LOCATION_NAMED("NTBackupStream::SeekRel"),
                                         MakeLastWin32Error(TRACE_LOCATION_NAMED("NTBackupStream::SeekRel"),
                                                            "BackupSeek", FileError::Seek),
                                         1));
    }
    return m_position;
}

// The stream runs forward only, so this and the next two calls hold a NotSupported error and leave
// the position alone.
int64_t NTBackupStream::Seek(int64_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("NTBackupStream::Seek"), FileError::NotSupported));
    return m_position;
}
int64_t NTBackupStream::SeekEnd(int64_t) {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("NTBackupStream::SeekEnd"), FileError::NotSupported));
    return m_position;
}
void NTBackupStream::Rewind() {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("NTBackupStream::Rewind"), FileError::NotSupported));
}
uint64_t NTBackupStream::Size() {
    SetLastError(MakeFileError(TRACE_LOCATION_NAMED("NTBackupStream::Size"), FileError::NotSupported));
    // The 0 is not a size; the held error tells it apart from an empty stream.
    return 0;
}
