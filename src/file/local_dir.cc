/*
 * Gives access to local directories through POSIX calls: listing entries, opening, creating,
 * renaming and removing them, and answering control requests. A directory object holds just a
 * composed path ending with "/", or empty text for the computer, which stands above the root
 * folder. A name given to a method is composed with that path, turned into a native path and
 * passed to a platform call, whose outcome is stored as the object's last error. Iterators keep an
 * error of their own, and the end of a listing is such an error too. Change notification ties a
 * directory object to a registration through a cookie, which has to be given up before the object
 * goes.
 */
#include "file/local_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/thread/thread_token.h"
#include "file/backup_entry.h"
#include "file/backup_restore.h"
#include "file/dir_notify.h"
#include "file/file_errors.h"
#include "file/ioctl_codes.h"
#include "file/local_file.h"
#include "file/path_codec.h"
#include "file/security_descriptor.h"
#include "platform/change_watch.h"
#include "platform/dir_ops.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/last_error.h"
#include "platform/scoped_fd.h"
#include "platform/volume.h"

namespace {

using Common::WChar;
using Common::WString;
using Common::WStringView;

// Stored as the platform's last error by GetReparsePointIoctl when the entry exists but is not a
// symbolic link.
constexpr uint32_t kErrorNotAReparsePoint = 4390;

// The native form of a composed path, without its trailing "/" (the root stays "/").
bool ToSystemPath(const WString& composed, std::string& native) {
    // "/home/user/" becomes "/home/user", while "/" has size 1 and is kept. A conversion that
    // yields empty text counts as a failure, so callers never pass an empty path to a system call.
    if (!WideToNativePath(composed, native) || native.empty()) return false;
    if (native.size() > 1 && native.back() == '/') native.pop_back();
    return true;
}

// An error made of a place and a code alone, for failures that the code explains by itself, such
// as no memory, the end of a listing or a name that composes to no path. Failures of a system call
// mostly go through MakeWin32PathError, which also takes the call and the path.
Common::Error Plain(const Common::TraceLocation& location, uint32_t code) {
    return MakeFileError(location, code);
}

// ---- iterators -----------------------------------------------------------------------------------

// A cursor over the entries of one local directory, or over one named entry.
class local_iterator : public i_dir::iterator {
public:
    // Lists every entry of the directory `dirPath` (composed, ending with "/").
    static local_iterator* List(const WString& dirPath);
    // Stands on the one entry `name` of the directory `dirPath`.
    static local_iterator* Single(const WString& dirPath, const WString& name);

    void Next() override;
    file_identifier* GetIdentifier() override;
    // The simple accessors answer from what the latest Load stored and make no system call. While
    // the cursor is not ready they give neutral values: a null name, zero sizes and times, a link
    // count of 1. The name pointer belongs to the iterator and holds until the cursor moves.
    const WChar* FileName() override { return Ready() ? m_name.c_str() : nullptr; }
    uint64_t Size() override { return Ready() ? m_info.size : 0; }
    uint64_t AllocatedSize() override;
    uint32_t FileType() override;
    int64_t ModifyTime() override { return Ready() ? m_info.modifyMs : 0; }
    int64_t ChangeTime() override { return Ready() ? m_info.changeMs : 0; }
    int64_t CreateTime() override { return Ready() ? m_info.createMs : 0; }
    int64_t AccessTime() override { return Ready() ? m_info.accessMs : 0; }
    uint32_t DOSAttributes() override;
    // Hidden follows from the name alone, by the leading dot: ".profile" is hidden, "profile" is
    // not.
    bool IsHidden() override { return Ready() && !m_name.empty() && m_name[0] == u'.' && m_name != u"/"; }
    uint32_t HardlinkCount() override { return Ready() ? m_info.links : 1; }
    uint64_t InodeId() override { return Ready() ? m_info.inode : 0; }
    const WChar* SymbolicLinkTarget() override;
    // The owner as a SID text (S-1-22-1-<uid>), read once.
    const WChar* OwnerSid() override;
    void IOCTL(void* record) override;

protected:
    // Stands on the root folder "/".
    void StandOnRoot();

private:
    // Fills m_ownerSid, or stores an error and answers false. OwnerSid calls it at most once for
    // each loaded entry.
    bool GetOwnerSidValue();

    // Both parts are needed: an entry must be loaded and no error stored. An error stored by a
    // later query, such as a failed read of a link target, therefore makes the accessors neutral
    // and stops Next as well.
    bool Ready() const { return !HasError() && m_hasEntry; }
    // Moves a listing to its next readable entry, or stores the error that ends it.
    void Advance();
    bool Load(const std::string& nativeName);

    // The composed path as the caller gave it, kept for the text of a failed listing; system calls
    // use m_dirNative.
    WString m_dirPath;
    std::string m_dirNative; // without the trailing "/" (the root stays "/")
    // Open in a listing only. Its descriptor also serves the look-up of each entry and the reading
    // of link targets, so it must stay open while the cursor stands on an entry.
    Platform::DirectoryReader m_reader;
    // Tells the two modes apart: look-ups relative to the open directory or by full path, and
    // whether Next reads on or ends at once.
    bool m_listing = false;
    // Set for the root folder alone, whose path is "/" itself rather than a directory and a name
    // joined together.
    bool m_root = false;
    bool m_hasEntry = false;
    // The entry's name in native form, kept beside m_name so that later system calls use the very
    // name that was looked up and not one converted back from wide text.
    std::string m_nameNative;
    WString m_name;
    Platform::EntryInfo m_info;
    WString m_linkTarget;
    // Set before the target is read, so one entry costs one attempt, whether it succeeds or not.
    // Load resets it, as it does m_ownerTried.
    bool m_linkTried = false;
    WString m_ownerSid;
    bool m_ownerTried = false;
};

// Null means no memory. A directory that cannot be opened still gives an iterator, with the error
// stored in it, so a caller has to look at both.
local_iterator* local_iterator::List(const WString& dirPath) {
    auto* it = new (std::nothrow) local_iterator();
    if (it == nullptr) return nullptr;
    it->m_dirPath = dirPath;
    // Must be set before Advance runs, since Load chooses its look-up by this flag.
    it->m_listing = true;
    if (!ToSystemPath(dirPath, it->m_dirNative) || !it->m_reader.Open(it->m_dirNative)) {
        it->SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::iterator::iterator"), "opendir",
                                            FileError::Read, dirPath.c_str()));
        return it;
    }
    // The cursor stands on the first entry when it is handed out. If the reader yields no entry,
    // it comes back holding the end-of-file error.
    it->Advance();
    return it;
}

// Leaves m_listing false, so no directory is opened and the entry is looked up by its full path.
// As with List, null means no memory and other failures are stored in the iterator.
local_iterator* local_iterator::Single(const WString& dirPath, const WString& name) {
    auto* it = new (std::nothrow) local_iterator();
    if (it == nullptr) return nullptr;
    it->m_dirPath = dirPath;
    std::string nativeName;
    if (!ToSystemPath(dirPath, it->m_dirNative) || !WideToNativePath(name, nativeName)) {
        it->SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::iterator::iterator"), FileError::Open));
        return it;
    }
    // The result can be ignored: outside a listing, each failure of Load leaves an error in the
    // iterator.
    it->Load(nativeName);
    return it;
}

void local_iterator::StandOnRoot() {
    m_dirPath.assign(1, u'/');
    m_dirNative.assign(1, '/');
    // Has to come before Load; otherwise the path would be joined from "/" and "/" to "//".
    m_root = true;
    Load("/");
}

// The cursor on a volume's own entry: the root folder "/", the computer's only volume here.
class volume_self_iterator final : public local_iterator {
public:
    volume_self_iterator() { StandOnRoot(); }
};

// Looks up one entry and makes it the current one. True means the entry is loaded. False has two
// meanings: with an error stored the cursor has failed, and without one the entry vanished during
// a listing, which Advance takes as a sign to read on.
bool local_iterator::Load(const std::string& nativeName) {
    std::string full =
        m_root ? std::string("/") : (m_dirNative == "/" ? "/" + nativeName : m_dirNative + "/" + nativeName);
    // A listing asks relative to its open directory and gives only the name. The full path is
    // needed for the single-entry look-up and for the text of an error.
    const bool ok = m_listing ? Platform::GetEntryInfoAt(m_reader.Fd(), nativeName, m_info)
                              : Platform::GetEntryInfo(full, m_info);
    // Three outcomes: an entry not found in a listing returns without an error, an entry not found
    // by name becomes NotFound, and any other failure becomes a Read error with the path. The
    // platform's last error decides, so no other platform call may come before it is read.
    if (!ok) {
        m_hasEntry = false;
        if (m_listing && Platform::GetLastError() == Platform::kErrorFileNotFound) return false;
        if (!m_listing && Platform::GetLastError() == Platform::kErrorFileNotFound) {
            SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::iterator::FetchFileInformationData"),
                               FileError::NotFound));
        } else {
            SetLastError(
                MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::iterator::FetchFileInformationData"),
                                   "statx", FileError::Read, NativeToWidePath(full).c_str()));
        }
        return false;
    }
    m_nameNative = nativeName;
    m_name = NativeToWidePath(nativeName);
    // Target and owner are fetched on demand and belong to one entry. Without this reset the next
    // entry of a listing would answer with those of the one before.
    m_linkTarget.clear();
    m_linkTried = false;
    m_ownerSid.clear();
    m_ownerTried = false;
    m_hasEntry = true;
    return true;
}

void local_iterator::IOCTL(void* record) {
    // A record starts with its 32-bit request code. A null record counts as code 0 and goes to the
    // base class like other requests not handled here.
    const uint32_t code = record != nullptr ? *static_cast<const uint32_t*>(record) : 0;
    if (code != IoctlCode::GetSecurity) {
        i_dir::iterator::IOCTL(record);
        return;
    }
    // Nothing while the iterator holds an error or stands on no entry.
    if (!Ready()) return;
    const std::string full =
        m_root ? std::string("/")
               : (m_dirNative == "/" ? "/" + m_nameNative : m_dirNative + "/" + m_nameNative);
    // The descriptor set is loaded from the full path, also during a listing, and then turned into
    // one block of bytes for the record.
    SecurityDescriptorSet set;
    set.Load(full);
    uint8_t* blob = nullptr;
    const uint32_t size = set.Serialize(blob);
    if (blob == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::iterator::IOCTL"), FileError::OutOfMemory));
        return;
    }
    // The record is written only now, so a failed request leaves its fields alone. The block is
    // not released here: whoever holds the record has it from this point on.
    auto* r = static_cast<ioctl_get_security*>(record);
    r->blob = blob;
    r->size = size;
}

// Loops because an entry may be gone by the time it is looked up. It ends in one of two states: an
// entry loaded, or an error stored and the reader closed.
void local_iterator::Advance() {
    for (;;) {
        std::string name;
        unsigned char type = 0;
        bool end = false;
        // The reader answers false both at the end and on a failure, and `end` tells which. The
        // normal end is stored as EndOfFile, so a caller that loops has to tell this code from a
        // real Read error.
        if (!m_reader.Next(name, type, end)) {
            m_hasEntry = false;
            // Nothing uses the descriptor after this, because m_hasEntry is false and the
            // accessors stop at Ready. Closing here frees it without waiting for the iterator to
            // be destroyed.
            m_reader.Close();
            if (end) {
                SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::iterator::FetchFileInformationData"),
                                   FileError::EndOfFile));
            } else {
                SetLastError(
                    MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::iterator::FetchFileInformationData"),
                                       "readdir", FileError::Read, m_dirPath.c_str()));
            }
            return;
        }
        // An entry removed between the listing and the look-up is skipped.
        if (Load(name) || HasError()) return;
    }
}

void local_iterator::Next() {
    // Once an error is stored, the end included, further calls change nothing, so the first error
    // is the one that stays.
    if (!Ready()) return;
    // A cursor on one named entry is at its end after a single step.
    if (!m_listing) {
        m_hasEntry = false;
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::iterator::FetchFileInformationData"),
                           FileError::EndOfFile));
        return;
    }
    Advance();
}

file_identifier* local_iterator::GetIdentifier() {
    if (!Ready()) return nullptr;
    // A new object for each call, which the iterator does not keep, so the caller has to dispose
    // of it. Null also stands for no memory, and no error is stored for that.
    return new (std::nothrow) the_identifier(m_name.c_str());
}

uint32_t local_iterator::FileType() {
    if (!Ready()) return 0;
    switch (m_info.kind) {
    case Platform::EntryKind::Directory:
        // A mounted file system stands for another place, like a junction: never entered by
        // recursive removal.
        return m_info.mountRoot ? file_type::Junction : file_type::Directory;
    // The link itself is classified, not its target: a link to a directory and a link to anything
    // else get different types, and neither is reported as a plain directory or file.
    case Platform::EntryKind::SymLink:
        return m_info.linkToDirectory ? file_type::DirectorySymLink : file_type::FileLink;
    default: return file_type::File;
    }
}

// Builds the attribute bits from the loaded information. A link to a directory gives 0x10 + 0x400
// = 0x410, as does a mounted directory; a read-only file named ".x" gives 0x1 + 0x2 = 0x3. The
// read-only bit is set for files alone. Without an entry all 32 bits are set.
uint32_t local_iterator::DOSAttributes() {
    if (!Ready()) return 0xFFFFFFFFu;
    uint32_t a = 0;
    if (m_info.kind == Platform::EntryKind::File && m_info.readOnly) a |= 0x1;
    if (IsHidden()) a |= 0x2;
    if (m_info.kind == Platform::EntryKind::Directory || m_info.linkToDirectory) a |= 0x10;
    if (m_info.sparse) a |= 0x200;
    if (m_info.kind == Platform::EntryKind::SymLink || m_info.mountRoot) a |= 0x400;
    if (m_info.compressed) a |= 0x800;
    if (m_info.encrypted) a |= 0x4000;
    // 0x80 is used only when no other bit is set, so it never appears in a combination.
    return a == 0 ? 0x80 : a;
}

uint64_t local_iterator::AllocatedSize() {
    if (!Ready()) return 0;
    // An allocation of 0 is taken at face value only for sparse or compressed entries. For an
    // ordinary file of 100 bytes that reports 0, the answer is 100.
    if (m_info.allocated == 0 && !m_info.sparse && !m_info.compressed) return m_info.size;
    return m_info.allocated;
}

const WChar* local_iterator::SymbolicLinkTarget() {
    // An entry that is no link gives null without an error, so null alone does not mean a failure.
    if (!Ready() || m_info.kind != Platform::EntryKind::SymLink) return nullptr;
    if (!m_linkTried) {
        m_linkTried = true;
        std::string target;
        // The same two ways as in Load: relative to the open directory in a listing, by full path
        // otherwise. The root is joined specially, as "/" and "tmp" must give "/tmp" and not
        // "//tmp".
        const bool ok =
            m_listing
                ? Platform::ReadSymLinkAt(m_reader.Fd(), m_nameNative, target)
                : Platform::ReadSymLink(
                      m_dirNative == "/" ? "/" + m_nameNative : m_dirNative + "/" + m_nameNative, target);
        if (!ok) {
            SetLastError(
                MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::iterator::GetSymbolicLinkTarget"),
                                   "readlink", FileError::Open, m_name.c_str()));
            return nullptr;
        }
        m_linkTarget = NativeToWidePath(target);
    }
    // An empty target is answered as null. Otherwise the pointer stays good until the cursor moves
    // to another entry.
    return m_linkTarget.empty() ? nullptr : m_linkTarget.c_str();
}

const WChar* local_iterator::OwnerSid() {
    if (!Ready()) return nullptr;
    if (!m_ownerTried) {
        // Set before the look-up, so a failed one is not repeated for this entry.
        m_ownerTried = true;
        if (!GetOwnerSidValue()) return nullptr;
    }
    return m_ownerSid.empty() ? nullptr : m_ownerSid.c_str();
}

bool local_iterator::GetOwnerSidValue() {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::iterator::GetOwnerSidValue");
    // The owner the entry has now (a link's own), as its security descriptor names it.
    Platform::EntryInfo now;
    const std::string full =
        m_root ? std::string("/")
               : (m_dirNative == "/" ? "/" + m_nameNative : m_dirNative + "/" + m_nameNative);
    // Asks again instead of using m_info, so the answer can differ from what the listing saw. It
    // goes by full path in both modes, and an entry removed meanwhile is reported as AccessDenied
    // with the path.
    if (!Platform::GetEntryInfo(full, now)) {
        SetLastError(MakeWin32PathError(here, "GetFileSecurityW", FileError::AccessDenied,
                                        NativeToWidePath(full).c_str()));
        return false;
    }
    const Windows::Sid owner = UnixUserSid(now.uid);
    WChar text[256];
    // The text must fit into the local buffer with its end; if the conversion fails, m_ownerSid
    // stays empty and the error is stored.
    if (!Windows::SidToString(text, std::size(text), &owner)) {
        SetLastError(Plain(here, FileError::AccessDenied));
        return false;
    }
    m_ownerSid = text;
    return true;
}

// The computer itself: one entry without a name.
class root_iterator final : public i_dir::iterator {
public:
    // Stays where it is and never reports an end, so a loop that waits for the end of the entries
    // would not finish. The class is used by GetSelfIterator alone, to describe the computer and
    // not to list it.
    void Next() override {}
    file_identifier* GetIdentifier() override { return nullptr; }
    // Empty text means an entry without a name, while null is kept for an error.
    const WChar* FileName() override { return HasError() ? nullptr : u""; }
    uint64_t Size() override { return 0; }
    uint32_t FileType() override { return HasError() ? 0u : static_cast<uint32_t>(file_type::Computer); }
};

// ---- the directory -------------------------------------------------------------------------------

const WString* NameOf(const file_identifier* id) {
    // A null identifier, or one of another type than the_identifier, gives null here, and the
    // callers turn that into an error.
    const auto* the = dynamic_cast<const the_identifier*>(id);
    // The answer points into one buffer per thread: it holds until the next NameOf on the same
    // thread, and the caller must not free it. Callers use the name before they resolve another
    // identifier.
    static thread_local WString name;
    if (the == nullptr) return nullptr;
    name = the->Name();
    return &name;
}

} // namespace

// The local directory (over POSIX calls here).
class winnt_dir final : public rio_dir, public nocache_dir, public notification_registrant {
public:
    // `base` must already be composed: absolute and ending with "/", or empty for the computer. It
    // is not checked here, and the methods below rely on that last "/" when they join, compare or
    // shorten paths.
    explicit winnt_dir(WString base) : m_base(std::move(base)) {}
    // A live registration goes first.
    ~winnt_dir() override {
        if (m_cookie != 0) EnableNotification(nullptr);
    }

    ri_file* OpenI(const file_identifier* id, bool share) override;
    ri_file* OpenI(const iterator* it, bool share) override;
    ri_file* OpenI(const WChar* name, bool share) override;
    rio_dir* OpenDir(const file_identifier* id) override;
    rio_dir* OpenDir(const iterator* it) override;
    rio_dir* OpenDir(const WChar* name) override;
    rio_dir* OpenDirOfPath(const WChar** cursor) override;
    rio_dir* OpenSpecialDir(uint32_t kind) override;
    // A well-known application-data folder at `native` (which must exist) as a directory object.
    rio_dir* OpenAppDataFolder(const std::string& native);
    iterator* GetIterator(const file_identifier* id) override;
    iterator* GetIterator(const WChar* name) override;
    iterator* GetIterator() override;
    iterator* GetSelfIterator() override;
    // The pointer belongs to this object and is good while the object lives. The computer answers
    // empty text, not null.
    const WChar* GetPath() override { return m_base.c_str(); }
    int GetRelation(i_dir* other) override;
    int CompareNames(const file_identifier* a, const file_identifier* b) override;
    uint32_t GetDriveType() override;
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
    void GetVolumeLabel(WChar* buffer, uint32_t capacity) override;
    bool IsPathSeparator(WChar c) override { return IsSeparator(c); }
    WChar GetPathSeparator() override { return u'/'; }
    std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, uint32_t flags) override;
    bool IsNotificationSupported() override { return true; }
    void EnableNotification(notification_sink* sink) override;
    void RearmNotification() override { RearmDirNotification(m_cookie); }

    uint32_t GetNotificationCookie() const override { return m_cookie; }
    void SetNotificationCookie(uint32_t cookie) override { m_cookie = cookie; }
    // A second object on the same path with a cookie of 0, so it neither shares nor ends the
    // registration of this one. It is a new object that the caller has to dispose of.
    notification_registrant* OpenForNotification() override { return new (std::nothrow) winnt_dir(m_base); }
    i_dir* AsDir() override { return this; }

    ro_file* OpenO(const file_identifier* id, bool share) override;
    ro_file* OpenO(const iterator* it, bool share) override;
    ro_file* OpenO(const WChar* name, bool share) override;
    rio_file* OpenIO(const file_identifier* id, bool share) override;
    rio_file* OpenIO(const iterator* it, bool share) override;
    rio_file* OpenIO(const WChar* name, bool share) override;
    rio_file* CreateIO(const WChar* name, bool share, security_attributes_source* security) override;

    void Remove(const WChar* name) override;
    void Rename(const WChar* oldName, const WChar* newName) override;
    void CreateHardLink(const WChar* newName, const WChar* existing) override;
    void CreateSymLink(const WChar* linkName, const WChar* target) override;
    void CreateDir(const WChar* name, security_attributes_source* security) override;
    void RemoveDir(const WChar* name) override;
    void SetUnixPermissions(const WChar* name, uint32_t mode) override;

    rio_file* OpenNoCache(const WChar* name, uint32_t mode, bool share) override;
    uint32_t GetSectorSize() override;

    void IOCTL(void* record) override;

private:
    // Composed and native forms of a name; false when the name composes to no path.
    bool ComposeLongPath(const WChar* name, WString& composed, std::string& native) const;
    // The native path of the directory itself; false for the computer.
    bool ComposeLongDirPath(std::string& native) const { return ToSystemPath(m_base, native); }
    // The mount point of the volume that holds the directory, and its file-system type.
    bool GetVolumePathOfDir(std::string& mountPoint, std::string& fsType) const {
        std::string native;
        return ComposeLongDirPath(native) && Platform::FindMountPoint(native, mountPoint, fsType);
    }
    win32_file* OpenByName(const WChar* name, uint32_t access, uint32_t disposition);
    // Opens the entry `name` with `open` (native path to descriptor, or -1 with the last error
    // set); a name that composes to no path, or a failed open naming `call`, is stored (0x4000A
    // when `create`, else 0x40007). Answers the descriptor or -1.
    template <typename Open>
    int OpenEntry(const WChar* name, bool create, const char* call, Open open);
    // A new file object over `fd`; without memory the descriptor is closed and null answered.
    template <typename File, typename... Args>
    File* WrapFile(int fd, const Common::TraceLocation& location, Args... args);
    // Like NameOf, but for the entry an iterator stands on; it has its own buffer for each thread.
    const WString* NameOfIterator(const iterator* it);
    // The native path of a name ("." for none).
    bool ResolveEntry(const WChar* name, std::string& native) const;
    void SetEntryTimes(const ioctl_set_entry_times& r);
    void BackupEntry(const ioctl_backup& r);
    void RestoreEntry(const ioctl_restore& r);
    void SetSecurity(const ioctl_set_security& r);
    void GetReparsePointIoctl(ioctl_read_reparse_point& r);
    void Compress(bool compress);
    void GetFileSystemName(ioctl_file_system_name& r);
    // Runs `op` on the native forms of one or two names and stores its outcome; a name that
    // composes to no path fails with `code` before any system call.
    template <typename Op>
    void OnPaths(const Common::TraceLocation& location, uint32_t code, const char* call, const WChar* first,
                 const WChar* second, Op op);

    // The change handle of the directory, or -1 with the failure stored.
    int OpenNotification();

    // Set by the constructor and not changed afterwards, so GetPath answers the same text for the
    // life of the object.
    WString m_base;
    // 0 while there is no registration. Any other value makes the destructor end the registration,
    // so it must match a live one.
    uint32_t m_cookie = 0;
    // 0 until GetSectorSize has been asked.
    uint32_t m_sectorSize = 0;
};

bool winnt_dir::ComposeLongPath(const WChar* name, WString& composed, std::string& native) const {
    // A null name is refused here, so most callers can pass their argument on unchecked. With the
    // base "/home/" the name "a.txt" gives the composed "/home/a.txt/" and the native
    // "/home/a.txt".
    if (name == nullptr || !ComposePath(m_base, name, composed)) return false;
    return ToSystemPath(composed, native);
}

// Joins the steps that every open by name shares: compose the name, call `open`, store a failure.
// A successful open does not clear the last error here, because wrapping the descriptor can still
// fail; WrapFile does that.
template <typename Open>
int winnt_dir::OpenEntry(const WChar* name, bool create, const char* call, Open open) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::OpenFile");
    const uint32_t code = create ? FileError::Create : FileError::Open;
    WString composed;
    std::string native;
    if (!ComposeLongPath(name, composed, native)) {
        SetLastError(Plain(here, code));
        return -1;
    }
    const int fd = open(native);
    if (fd < 0) {
        // A composed path ends with "/", which is taken off so that the error shows the path of a
        // file.
        composed.pop_back();
        SetLastError(MakeWin32PathError(here, call, code, composed.c_str()));
    }
    return fd;
}

template <typename File, typename... Args>
File* winnt_dir::WrapFile(int fd, const Common::TraceLocation& location, Args... args) {
    // Once the object exists it holds the descriptor. Until then nothing else does, which is why
    // the failure branch has to close it.
    auto* file = new (std::nothrow) File(fd, args...);
    if (file == nullptr) {
        Platform::CloseFile(fd);
        SetLastError(Plain(location, FileError::OutOfMemory));
        return nullptr;
    }
    // Success clears the error of an earlier call, so callers may judge the latest open by the
    // last error too.
    ClearLastError();
    return file;
}

// The common way of the plain open methods and of CreateIO. Only the disposition for creating
// makes a failure a Create error; the others give an Open error.
win32_file* winnt_dir::OpenByName(const WChar* name, uint32_t access, uint32_t disposition) {
    const int fd =
        OpenEntry(name, disposition == Platform::kCreateAlways, "open", [&](const std::string& native) {
            // The mode 0600 matters only if the file is made by this call: its owner may read and
            // write it, nobody else.
            return Platform::OpenFile(native, access, disposition, 0600);
        });
    return fd < 0 ? nullptr : WrapFile<win32_file>(fd, TRACE_LOCATION_NAMED("win32_dir::OpenFile"));
}

rio_file* winnt_dir::OpenNoCache(const WChar* name, uint32_t mode, bool) {
    const auto here = TRACE_LOCATION_NAMED("win32_dir::OpenNoCache");
    // The sector size is asked first; the name is one entry (the computer has none).
    if (m_sectorSize == 0 || m_base.empty() || name == nullptr || !IsValidEntryName(name)) {
        SetLastError(Plain(here, FileError::NotSupported));
        return nullptr;
    }
    // Indexed by `mode`: 0 creates, 1 opens an existing file, 2 opens or creates. A change of the
    // order changes what callers get.
    static constexpr uint32_t kDispositions[] = {Platform::kCreateAlways, Platform::kOpenExisting,
                                                 Platform::kOpenAlways};
    const bool create = mode == 0;
    const int fd =
        OpenEntry(name, create, create ? "CreateFileNoCacheW" : "OpenFileW", [&](const std::string& native) {
            // Checked inside the callback so that a mode of 3 or more never indexes the table, and
            // is still reported by OpenEntry with the path like a failed open.
            if (mode >= std::size(kDispositions)) {
                Platform::SetLastError(Platform::kErrorInvalidParameter);
                return -1;
            }
            return Platform::OpenUnbufferedFile(native, kDispositions[mode], m_sectorSize);
        });
    return fd < 0 ? nullptr : WrapFile<win32_nocache_file>(fd, here, m_sectorSize);
}

uint32_t winnt_dir::GetSectorSize() {
    // 512 is set first and replaced only by an answer that is not 0. The result is therefore never
    // 0, and OpenNoCache gets past its check even when the query fails.
    m_sectorSize = 512;
    std::string native;
    if (ComposeLongDirPath(native)) {
        const uint32_t size = Platform::GetSectorSize(native);
        if (size != 0) m_sectorSize = size;
    }
    return m_sectorSize;
}

const WString* winnt_dir::NameOfIterator(const iterator* it) {
    static thread_local WString name;
    // The iterator's methods are not const, so the const is cast away to ask for its error and
    // name. The text is copied into a buffer per thread, so it stays valid if the iterator moves
    // on or is destroyed.
    auto* mutableIt = const_cast<iterator*>(it);
    if (it == nullptr || mutableIt->HasError() || mutableIt->FileName() == nullptr) return nullptr;
    name = mutableIt->FileName();
    return &name;
}

// The whole body of an open method: it declares `name`, returns on both ways, and leaves the
// semicolon to its user. An identifier or iterator without a usable name ends with an Open error
// before any path is composed.
#define LOCAL_OPEN_BY(idOrIt, resolver, access, disposition)                                                 \
    const WString* name = resolver(idOrIt);                                                                  \
    if (name == nullptr) {                                                                                   \
        SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::OpenFile"), FileError::Open));                   \
        return nullptr;                                                                                      \
    }                                                                                                        \
    return OpenByName(name->c_str(), access, disposition)

// The sharing flag has no effect in these methods. OpenI asks for reading, OpenO for writing and
// OpenIO for both, and all of them need a file that exists; making one is left to CreateIO.
ri_file* winnt_dir::OpenI(const file_identifier* id, bool) {
    LOCAL_OPEN_BY(id, NameOf, Platform::kAccessRead, Platform::kOpenExisting);
}
ri_file* winnt_dir::OpenI(const iterator* it, bool) {
    LOCAL_OPEN_BY(it, NameOfIterator, Platform::kAccessRead, Platform::kOpenExisting);
}
ri_file* winnt_dir::OpenI(const WChar* name, bool) {
    return OpenByName(name, Platform::kAccessRead, Platform::kOpenExisting);
}
ro_file* winnt_dir::OpenO(const file_identifier* id, bool) {
    LOCAL_OPEN_BY(id, NameOf, Platform::kAccessWrite, Platform::kOpenExisting);
}
ro_file* winnt_dir::OpenO(const iterator* it, bool) {
    LOCAL_OPEN_BY(it, NameOfIterator, Platform::kAccessWrite, Platform::kOpenExisting);
}
ro_file* winnt_dir::OpenO(const WChar* name, bool) {
    return OpenByName(name, Platform::kAccessWrite, Platform::kOpenExisting);
}
rio_file* winnt_dir::OpenIO(const file_identifier* id, bool) {
    LOCAL_OPEN_BY(id, NameOf, Platform::kAccessReadWrite, Platform::kOpenExisting);
}
rio_file* winnt_dir::OpenIO(const iterator* it, bool) {
    LOCAL_OPEN_BY(it, NameOfIterator, Platform::kAccessReadWrite, Platform::kOpenExisting);
}
rio_file* winnt_dir::OpenIO(const WChar* name, bool) {
    return OpenByName(name, Platform::kAccessReadWrite, Platform::kOpenExisting);
}

rio_file* winnt_dir::CreateIO(const WChar* name, bool, security_attributes_source* security) {
    // Security attributes are refused outright instead of being dropped, so a caller never gets a
    // file that lacks the protection it asked for. Nothing has been created at this point.
    if (security != nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::OpenFile"), FileError::NotSupported));
        return nullptr;
    }
    return OpenByName(name, Platform::kAccessReadWrite, Platform::kCreateAlways);
}

// Composes the path and makes an object for it, without asking here whether the directory exists.
// A missing one shows up at the first call that uses it, which is why OpenAppDataFolder looks for
// its folder beforehand.
rio_dir* winnt_dir::OpenDir(const WChar* name) {
    WString composed;
    if (name == nullptr || !ComposePath(m_base, name, composed)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::OpenWin32Dir"), FileError::Open));
        return nullptr;
    }
    auto* dir = new (std::nothrow) winnt_dir(std::move(composed));
    if (dir == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::OpenWin32Dir"), FileError::OutOfMemory));
        return nullptr;
    }
    ClearLastError();
    return dir;
}

rio_dir* winnt_dir::OpenDir(const file_identifier* id) {
    const WString* name = NameOf(id);
    if (name == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("windows_dir::OpenDir"), FileError::Open));
        return nullptr;
    }
    return OpenDir(name->c_str());
}

rio_dir* winnt_dir::OpenDir(const iterator* it) {
    const WString* name = NameOfIterator(it);
    if (name == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::OpenDir"), FileError::Open));
        return nullptr;
    }
    return OpenDir(name->c_str());
}

// Opens the directory part of a path and moves the cursor to what follows it. "a/b/c.txt" opens
// "a/b/" and leaves the cursor at "c.txt"; "a/b/" leaves it at empty text.
rio_dir* winnt_dir::OpenDirOfPath(const WChar** cursor) {
    if (cursor == nullptr || *cursor == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("windows_dir::OpenDirOfPath"), FileError::Open));
        return nullptr;
    }
    const WChar* text = *cursor;
    const WChar* last = nullptr;
    for (const WChar* p = text; *p != 0; ++p) {
        if (IsSeparator(*p)) last = p;
    }
    // Without a separator the whole text is the name: this directory is opened again as a new
    // object, and the cursor stays.
    if (last == nullptr) return OpenDir(u".");
    const WString head(text, static_cast<size_t>(last - text) + 1);
    rio_dir* dir = OpenDir(head.c_str());
    // The cursor moves only on success, so after a failure the caller still has the full path.
    if (dir != nullptr) *cursor = last + 1;
    return dir;
}

rio_dir* winnt_dir::OpenSpecialDir(uint32_t kind) {
    std::string native;
    switch (kind) {
    // The computer is made without a path. Releasing the pointer hands the new object to the
    // caller.
    case file_type::Computer: {
        rio_dir* computer = CreateRootDir().release();
        if (computer == nullptr) {
            SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::OpenSpecialDir"), FileError::OutOfMemory));
        } else {
            ClearLastError();
        }
        return computer;
    }
    // Folders that leave the switch by `break` are composed and opened below without a check that
    // they exist. The application-data kinds return through OpenAppDataFolder, which demands that
    // they do.
    case file_type::Temporary: native = Platform::GetTempFolder(); break;
    case file_type::CommonAppData:
    case file_type::CommonAppData2: return OpenAppDataFolder(Platform::GetCommonAppDataFolder());
    case file_type::UserAppData: return OpenAppDataFolder(Platform::GetUserConfigFolder());
    case file_type::UserLocalAppData: return OpenAppDataFolder(Platform::GetUserDataFolder());
    case file_type::Documents: native = Platform::GetDocumentsFolder(); break;
    case file_type::Desktop: native = Platform::GetDesktopFolder(); break;
    default:
        SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::OpenSpecialDir"), FileError::NotSupported));
        return nullptr;
    }
    WString composed;
    // Composed against empty text, so the result does not depend on the directory this method is
    // called on.
    if (native.empty() || !ComposePath(u"", NativeToWidePath(native), composed)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::OpenSpecialDir"), FileError::Open));
        return nullptr;
    }
    return OpenDir(composed.c_str());
}

rio_dir* winnt_dir::OpenAppDataFolder(const std::string& native) {
    const Common::TraceLocation here = TRACE_LOCATION_NAMED("win32_dir::OpenSpecialDir");
    WString composed;
    if (native.empty() || !ComposePath(u"", NativeToWidePath(native), composed)) {
        SetLastError(Plain(here, FileError::Open));
        return nullptr;
    }
    // Application-data folders are looked up, never made: one that does not exist is an error.
    struct stat st {};
    // stat follows links, so a link to a directory is accepted. Something that exists but is no
    // directory is turned into ENOTDIR, and both failures then take the same way out.
    const int err = ::stat(native.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
        // The error below is built from the platform's last error, so errno has to be carried over
        // first.
        Platform::SetLastErrorFromErrno(err, native.c_str());
        SetLastError(MakeWin32PathError(here, "OpenDir", FileError::Open, composed.c_str()));
        return nullptr;
    }
    // The folder is opened from a fresh computer object, which is destroyed at the end of this
    // method. The error would go with it.
    std::unique_ptr<rio_dir> computer = CreateRootDir();
    rio_dir* folder = computer ? computer->OpenDir(composed.c_str()) : nullptr;
    // Takes over the outcome of that open, success included, so this object's last error fits the
    // answer. A computer object that could not be made gives OutOfMemory.
    SetLastError(computer ? computer->TakeError() : Plain(here, FileError::OutOfMemory));
    return folder;
}

i_dir::iterator* winnt_dir::GetIterator(const WChar* name) {
    // Only a single entry name is accepted here, not a path with folders in it. The computer is
    // refused because an entry of it cannot be looked up by name.
    if (m_base.empty() || name == nullptr || !IsValidEntryName(name)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::GetIterator"), FileError::Open));
        return nullptr;
    }
    return AnswerIterator(local_iterator::Single(m_base, name),
                          TRACE_LOCATION_NAMED("winnt_dir::GetIterator"), false);
}

i_dir::iterator* winnt_dir::GetIterator(const file_identifier* id) {
    const WString* name = NameOf(id);
    if (name == nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::GetIterator"), FileError::Open));
        return nullptr;
    }
    return GetIterator(name->c_str());
}

// Lists the directory; on the computer the listing consists of a single entry, the root folder
// "/", and ends after it.
i_dir::iterator* winnt_dir::GetIterator() {
    if (m_base.empty()) {
        return AnswerIterator(new (std::nothrow) volume_self_iterator(),
                              TRACE_LOCATION_NAMED("winnt_dir::GetIterator"), false);
    }
    return AnswerIterator(local_iterator::List(m_base), TRACE_LOCATION_NAMED("winnt_dir::GetIterator"), true);
}

i_dir::iterator* winnt_dir::GetSelfIterator() {
    // The computer has no parent to look it up in, so it gets a cursor that asks the system
    // nothing.
    if (m_base.empty()) return new (std::nothrow) root_iterator();
    // The root has to be handled before the split below, which needs a name between two
    // separators.
    if (m_base == u"/") {
        return AnswerIterator(new (std::nothrow) volume_self_iterator(),
                              TRACE_LOCATION_NAMED("winnt_dir::GetSelfIterator"), false);
    }
    // The parent lists the directory's own entry.
    const size_t cut = m_base.rfind(u'/', m_base.size() - 2);
    // The search for the separator starts before the last "/". For "/home/user/" of size 11 it
    // finds 5, so the parent is "/home/" and the name is 4 units from 6, "user". For "/tmp/" it
    // finds 0, and the parent is "/".
    const WString parent = m_base.substr(0, cut + 1);
    const WString name = m_base.substr(cut + 1, m_base.size() - cut - 2);
    return AnswerIterator(local_iterator::Single(parent, name),
                          TRACE_LOCATION_NAMED("winnt_dir::GetSelfIterator"), false);
}

// Answers 0 for the same directory, 1 when `other` lies beneath this one and 2 otherwise, which
// includes the case that `other` is a parent. Only the texts are compared: two ways to one
// directory through a link count as unrelated.
int winnt_dir::GetRelation(i_dir* other) {
    if (other == nullptr) return 2;
    if (other == this) return 0;
    const WChar* p = other->GetPath();
    const size_t length = m_base.size();
    if (p == nullptr) return length != 0 ? 2 : 0;
    const WStringView path(p);
    // Since m_base ends with "/", "/home/" is a prefix of "/home/user/" but not of "/homes/". The
    // computer has length 0 and skips the test, so every directory with a path lies beneath it.
    if (length != 0 && (path.size() < length || path.compare(0, length, m_base) != 0)) return 2;
    return path.size() > length ? 1 : 0;
}

int winnt_dir::CompareNames(const file_identifier* a, const file_identifier* b) {
    const auto* x = dynamic_cast<const the_identifier*>(a);
    const auto* y = dynamic_cast<const the_identifier*>(b);
    // An identifier of a foreign type, or null, compares as empty text and so comes before any
    // real name. The result is brought down to -1, 0 or 1, so callers may compare with these
    // values.
    const int c = WStringView(x ? x->Name() : u"").compare(y ? y->Name() : u"");
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t winnt_dir::GetDriveType() {
    std::string native;
    // The computer has no drive of its own. This answer leaves the last error as it was, while a
    // known directory clears it.
    if (m_base.empty() || !ComposeLongDirPath(native)) return file_type::UnknownDrive;
    ClearLastError();
    return MapDriveType(Platform::GetDriveKind(native));
}

void winnt_dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    // Zeroed before anything can fail, so the computer, which has no volume, gives three zeros
    // along with its Read error.
    total = free = available = 0;
    std::string native;
    if (m_base.empty() || !ComposeLongDirPath(native)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::GetDriveSize"), FileError::Read));
        return;
    }
    if (!Platform::GetVolumeSpace(native, total, free, available)) {
        SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::GetDriveSize"), "statvfs",
                                        FileError::Read, m_base.c_str()));
        return;
    }
    ClearLastError();
}

void winnt_dir::GetVolumeLabel(WChar* buffer, uint32_t capacity) {
    // Emptied first, so the buffer holds a proper text after each failure. A null buffer or a
    // capacity of 0 is tolerated here and reported further down, once the label is known.
    if (capacity != 0 && buffer != nullptr) buffer[0] = 0;
    std::string native, label;
    if (m_base.empty() || !ComposeLongDirPath(native)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::GetVolumeLabel"), FileError::NotSupported));
        return;
    }
    if (!Platform::GetVolumeLabel(native, label)) {
        SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::GetVolumeLabel"),
                                        "FS_IOC_GETFSLABEL", FileError::Read, m_base.c_str()));
        return;
    }
    const WString wide = NativeToWidePath(label);
    // The capacity includes the closing zero: a label of 8 units needs 9. A label that is too long
    // is refused as a whole, never cut.
    if (capacity == 0 || buffer == nullptr || wide.size() >= capacity) {
        // The label does not fit: the buffer keeps the empty text.
        Platform::SetLastError(Platform::kErrorMoreData);
        SetLastError(MakeLastWin32Error(TRACE_LOCATION_NAMED("winnt_dir::GetVolumeLabel"),
                                        "FS_IOC_GETFSLABEL", FileError::Read));
        return;
    }
    wide.copy(buffer, wide.size());
    // `copy` writes the units only, so the closing zero is added here; the test above left room
    // for it.
    buffer[wide.size()] = 0;
    ClearLastError();
}

// Answers a directory and an identifier that name the same place with links resolved; the caller
// gets both as new objects. It tries the entry first, then the directory alone, and leaves the
// rest to the base class, the only one to see `flags`.
std::pair<i_dir*, file_identifier*> winnt_dir::ResolveSymLinks(const file_identifier* id, uint32_t flags) {
    std::string native, real;
    WString composed;
    if (id != nullptr) {
        const WString* name = NameOf(id);
        if (name != nullptr && ComposeLongPath(name->c_str(), composed, native) &&
            Platform::RealPath(native, real)) {
            WString wide = NativeToWidePath(real);
            const WChar* cursor = wide.c_str();
            // If the entry resolves to "/srv/x.txt", this opens "/srv/" and moves the cursor to
            // "x.txt", so directory and name may both differ from what was asked. The cursor
            // points into `wide`, which must live until the identifier is made.
            rio_dir* dir = OpenDirOfPath(&cursor);
            if (dir == nullptr) return {nullptr, nullptr};
            auto* ident = new (std::nothrow) the_identifier(cursor);
            if (ident == nullptr) {
                // The pair is handed out whole or not at all, so the directory opened just before
                // is given up.
                delete dir;
                SetLastError(
                    Plain(TRACE_LOCATION_NAMED("winnt_dir::ResolveSymLinks"), FileError::OutOfMemory));
                return {nullptr, nullptr};
            }
            return {dir, ident};
        }
    }
    // Reached without an identifier, or when the entry itself does not resolve, for instance
    // because it does not exist yet. The directory is then resolved alone and the name is kept as
    // it is.
    if (!m_base.empty() && ComposeLongDirPath(native) && Platform::RealPath(native, real)) {
        rio_dir* dir = OpenDir(NativeToWidePath(real).c_str());
        if (dir == nullptr) return {nullptr, nullptr};
        if (id == nullptr) return {dir, nullptr};
        // The identifier passed in stays with the caller, so the answer gets a copy of its own.
        file_identifier* clone = id->Clone();
        if (clone == nullptr) {
            delete dir;
            SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::ResolveSymLinks"), FileError::OutOfMemory));
            return {nullptr, nullptr};
        }
        return {dir, clone};
    }
    return i_dir::ResolveSymLinks(id, flags);
}

template <typename Op>
void winnt_dir::OnPaths(const Common::TraceLocation& location, uint32_t code, const char* call,
                        const WChar* first, const WChar* second, Op op) {
    WString composed, otherComposed;
    std::string native, otherNative;
    // A null `second` means an operation on one name, and `op` then gets an empty second path.
    // Operations that need two names must not pass null on, or a missing name would go unnoticed
    // here.
    if (!ComposeLongPath(first, composed, native) ||
        (second != nullptr && !ComposeLongPath(second, otherComposed, otherNative))) {
        Common::Error error = Plain(location, code);
        // A rename names the invalid name as its reason.
        if (code == FileError::Rename) error.AddWindowsError(Platform::kErrorInvalidName);
        SetLastError(std::move(error));
        return;
    }
    if (!op(native, otherNative)) {
        // The error shows the first path only, without its closing "/", also when the second one
        // caused the failure.
        composed.pop_back();
        SetLastError(MakeWin32PathError(location, call, code, composed.c_str()));
        return;
    }
    ClearLastError();
}

// The directory must have a path, so EnableNotification turns the computer away before it calls
// this. A handle of 0 or more has to be passed on to the registration, as nothing here keeps or
// closes it.
int winnt_dir::OpenNotification() {
    std::string native;
    if (!ComposeLongDirPath(native)) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::OpenNotification"), FileError::Open));
        return -1;
    }
    const int handle = Platform::OpenDirChangeWatch(native);
    if (handle < 0) {
        WString path = m_base;
        // The closing "/" is dropped for the error text, except for the root, which would be left
        // empty.
        if (path.size() > 1) path.pop_back();
        SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("winnt_dir::OpenNotification"),
                                        "inotify_add_watch", FileError::Open, path.c_str()));
    }
    return handle;
}

// Three cases: a null sink ends the registration, a first sink opens a watch and registers it, and
// a later sink reuses the registration that exists. The registration is given `this`, so it must
// not outlive the object; the destructor sees to that.
void winnt_dir::EnableNotification(notification_sink* sink) {
    if (sink == nullptr) {
        // The cookie takes the value the call answers, so m_cookie follows the state of the
        // registration.
        m_cookie = RegisterDirNotification(m_cookie, -1, nullptr, nullptr);
        ClearLastError();
        return;
    }
    // Kept apart from m_cookie until it is known to be good. If a change of sink fails, the object
    // still has the cookie of the earlier registration and can end it later.
    uint32_t cookie = 0;
    if (m_cookie == 0) {
        if (m_base.empty()) {
            SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::EnableNotification"), FileError::Open));
            return;
        }
        const int handle = OpenNotification();
        // OpenNotification has already stored its error.
        if (handle < 0) return;
        cookie = RegisterDirNotification(0, handle, this, sink);
    } else {
        // No new watch is opened for a change of sink: -1 is given in place of a handle, and the
        // old cookie names the registration.
        cookie = RegisterDirNotification(m_cookie, -1, this, sink);
    }
    if (cookie == 0) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("win32_dir::EnableNotification"), FileError::Read));
        return;
    }
    m_cookie = cookie;
    ClearLastError();
}

void winnt_dir::Remove(const WChar* name) {
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::Remove"), FileError::Delete, "unlink", name, nullptr,
            [](const std::string& path, const std::string&) { return Platform::RemoveFileEntry(path); });
}

void winnt_dir::RemoveDir(const WChar* name) {
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::RemoveDir"), FileError::Delete, "rmdir", name, nullptr,
            [](const std::string& path, const std::string&) { return Platform::RemoveDirectory(path); });
}

void winnt_dir::Rename(const WChar* oldName, const WChar* newName) {
    // A missing new name is passed as empty text, because null would make OnPaths treat the rename
    // as an operation on one name.
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::Rename"), FileError::Rename, "rename", oldName,
            newName ? newName : u"", &Platform::RenameEntry);
}

void winnt_dir::CreateHardLink(const WChar* newName, const WChar* existing) {
    // The new link comes first and the existing file second, the reverse of a rename's order.
    // Errors therefore show the path of the link that could not be made.
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::CreateHardLink"), FileError::Create, "link", newName,
            existing ? existing : u"", &Platform::MakeHardLink);
}

// The target is composed with this directory like any other name: in "/a/" the target "b" is
// stored as "/a/b". The text of the link thus differs from what the caller passed if that was
// relative.
void winnt_dir::CreateSymLink(const WChar* linkName, const WChar* target) {
    // The link holds the absolute path of its target.
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::CreateSymLink"), FileError::Create, "symlink", linkName,
            target ? target : u"", &Platform::MakeSymLink);
}

void winnt_dir::CreateDir(const WChar* name, security_attributes_source* security) {
    // As in CreateIO, attributes that cannot be honoured are refused before anything is made.
    // Without them the directory gets the mode 0700, which leaves it to its owner.
    if (security != nullptr) {
        SetLastError(Plain(TRACE_LOCATION_NAMED("winnt_dir::CreateDir"), FileError::NotSupported));
        return;
    }
    OnPaths(TRACE_LOCATION_NAMED("winnt_dir::CreateDir"), FileError::Create, "mkdir", name, nullptr,
            [](const std::string& path, const std::string&) { return Platform::MakeDirectory(path, 0700); });
}

void winnt_dir::SetUnixPermissions(const WChar* name, uint32_t mode) {
    OnPaths(
        TRACE_LOCATION_NAMED("winnt_dir::SetUnixPermissions"), FileError::Write, "chmod", name, nullptr,
        [mode](const std::string& path, const std::string&) { return Platform::SetPermissions(path, mode); });
}

// Dispatches on the 32-bit code at the start of the record. Each code fixes the record's type, and
// the casts below rely on that without a check, so a new code needs its matching structure here.
void winnt_dir::IOCTL(void* record) {
    const uint32_t code = record ? *static_cast<const uint32_t*>(record) : 0;
    if (code == IoctlCode::GetSystemPath) {
        // The path still belongs to this object; the record's holder may use it only while the
        // directory lives.
        static_cast<ioctl_get_system_path*>(record)->path = GetPath();
        ClearLastError();
        return;
    }
    if (code == IoctlCode::GetNoCacheDir) {
        // Hands out this same object under its other interface, not a new one, so the receiver
        // must not dispose of it separately.
        static_cast<ioctl_nocache_dir*>(record)->dir = this;
        ClearLastError();
        return;
    }
    if (code == IoctlCode::OpenForBackup) {
        auto* r = static_cast<ioctl_open_for_backup*>(record);
        r->file = nullptr;
        // The file opened here goes to the record's holder. On a failure it is null and OpenByName
        // has stored the error.
        r->file = OpenByName(r->name, Platform::kAccessRead, Platform::kOpenExisting);
        return;
    }
    switch (code) {
    case IoctlCode::SetTimes: SetEntryTimes(*static_cast<ioctl_set_entry_times*>(record)); return;
    case IoctlCode::Backup: BackupEntry(*static_cast<ioctl_backup*>(record)); return;
    case IoctlCode::Restore: RestoreEntry(*static_cast<ioctl_restore*>(record)); return;
    case IoctlCode::SetSecurity: SetSecurity(*static_cast<ioctl_set_security*>(record)); return;
    case IoctlCode::ReadReparsePoint:
        GetReparsePointIoctl(*static_cast<ioctl_read_reparse_point*>(record));
        return;
    case IoctlCode::Compression: Compress(static_cast<ioctl_compress_dir*>(record)->compress != 0); return;
    case IoctlCode::GetFileSystemName:
        GetFileSystemName(*static_cast<ioctl_file_system_name*>(record));
        return;
    case IoctlCode::GetLogonToken:
        // No logon tokens here: the holder is empty and the last error stays as it was.
        static_cast<ioctl_logon_token*>(record)->holder = nullptr;
        return;
    case IoctlCode::FileRecordReader:
    case IoctlCode::UsnJournal:
    case IoctlCode::SetShortName:
    case IoctlCode::RenameAtRestart:
    case IoctlCode::Encryption: {
        // No change journal or file records, short names, changes at restart or file
        // encryption on this platform: refused before anything is touched.
        Common::Error error = Plain(TRACE_LOCATION_NAMED("winnt_dir::IOCTL"), FileError::NotSupported);
        error.AddWindowsError(Platform::kErrorNotSupported);
        SetLastError(std::move(error));
        return;
    }
    default: break;
    }
    // "SPWD": this platform has no logon tokens for other credentials; the password is not read.
    i_dir::IOCTL(record);
}

bool winnt_dir::ResolveEntry(const WChar* name, std::string& native) const {
    WString composed;
    // A null name stands for the directory itself, through ".". The requests that need a name
    // refuse null before they come here.
    return ComposeLongPath(name == nullptr ? u"." : name, composed, native);
}

void winnt_dir::SetEntryTimes(const ioctl_set_entry_times& r) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    std::string native;
    if (r.name == nullptr || !ResolveEntry(r.name, native)) return SetLastError(Plain(here, FileError::Open));
    const WString wide = NativeToWidePath(native);
    struct stat st {};
    // Only tests that the entry exists, without following a link, so a missing entry becomes an
    // Open error with its path and a refused change a Write error. The values read are not used.
    if (::lstat(native.c_str(), &st) != 0) {
        Platform::SetLastErrorFromErrno(errno, native.c_str());
        return SetLastError(MakeWin32PathError(here, "OpenFileW", FileError::Open, wide.c_str()));
    }
    // The creation time of an entry cannot be set on this platform; it is left unchanged.
    auto toSpec = [](int64_t ms) {
        struct timespec t {};
        // A time of 0 means "leave it alone", and UTIME_OMIT asks the system for just that. A
        // caller can so change one of the two times without knowing the other.
        if (ms == 0) {
            t.tv_nsec = UTIME_OMIT;
            return t;
        }
        // The nanoseconds must lie between 0 and 999999999, but division rounds toward zero. For
        // -1500 ms it gives -1 and -500, which is moved to -2 s and 500 ms, the same instant.
        int64_t sec = ms / 1000, rest = ms % 1000;
        if (rest < 0) {
            rest += 1000;
            --sec;
        }
        t.tv_sec = static_cast<time_t>(sec);
        t.tv_nsec = static_cast<long>(rest * 1000000);
        return t;
    };
    // utimensat takes the access time first and the modification time second.
    const struct timespec times[2] = {toSpec(r.accessTime), toSpec(r.modifyTime)};
    // With this flag the times of a link are set on the link and not on its target, in line with
    // the lstat above.
    if (::utimensat(AT_FDCWD, native.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        Platform::SetLastErrorFromErrno(errno, native.c_str());
        return SetLastError(MakeLastWin32Error(here, "SetFileTime", FileError::Write));
    }
    ClearLastError();
}

void winnt_dir::BackupEntry(const ioctl_backup& r) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    // Without an identifier the directory itself is backed up.
    const WChar* name = u".";
    if (r.identifier != nullptr) {
        const WString* named = NameOf(r.identifier);
        if (named == nullptr) return SetLastError(Plain(here, FileError::Open));
        // Points into the buffer of NameOf, so the path has to be composed before another
        // identifier is resolved.
        name = named->c_str();
    }
    std::string native;
    if (!ResolveEntry(name, native)) return SetLastError(Plain(here, FileError::Open));
    EntryLocation at;
    if (!at.Locate(native)) {
        return SetLastError(
            MakeWin32PathError(here, "OpenFileW", FileError::Open, NativeToWidePath(native).c_str()));
    }
    // BackupFile's result is stored as it comes, so success also clears an earlier error.
    SetLastError(BackupFile(at, r.request));
}

void winnt_dir::RestoreEntry(const ioctl_restore& r) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    std::string base, relative;
    // The name is converted but not composed with the directory. Composing would settle the path
    // beforehand and take away what LocateBeneath has to look at, part by part.
    if (!ComposeLongDirPath(base) || (r.name != nullptr && !WideToNativePath(r.name, relative))) {
        return SetLastError(Plain(here, FileError::Create));
    }
    // The entry is looked for beneath this directory only: no absolute name, no "..", no link
    // on the way. Names are separated by "/"; a backslash belongs to the name it is in.
    EntryLocation at;
    // Without a name the directory itself is restored. Otherwise empty text and a leading "/" are
    // turned down before the search starts.
    const bool found = r.name == nullptr
                           ? at.Locate(base)
                           : !relative.empty() && relative[0] != '/' && at.LocateBeneath(base, relative);
    if (!found) {
        Common::Error error = Plain(here, FileError::Create);
        if (r.name != nullptr && Platform::GetLastError() != 0)
            error.AddWindowsError(Platform::GetLastError());
        return SetLastError(std::move(error));
    }
    SetLastError(RestoreFile(at, r.request));
}

void winnt_dir::SetSecurity(const ioctl_set_security& r) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    std::string native;
    if (r.name == nullptr || !ResolveEntry(r.name, native))
        return SetLastError(Plain(here, FileError::Create));
    SecurityDescriptorSet set;
    // A null block is passed with size 0, whatever size the record gives. The block is read in
    // full before Apply runs, so one that cannot be read changes nothing on the entry.
    Common::Error error = set.Deserialize(r.blob, r.blob == nullptr ? 0 : r.size);
    if (error.IsSuccess()) error = set.Apply(native);
    SetLastError(std::move(error));
}

void winnt_dir::GetReparsePointIoctl(ioctl_read_reparse_point& r) {
    const auto here = TRACE_LOCATION_NAMED("win32_dir::GetReparsePointIoctl");
    // Set before the first possible failure, so a count above 0 always goes with data in the
    // buffer.
    r.bytesReturned = 0;
    std::string native;
    if (r.name == nullptr || !ResolveEntry(r.name, native)) return SetLastError(Plain(here, FileError::Open));
    // The only reparse points here are symbolic links, given as the backup gives them.
    std::string target;
    // ReadSymLink looks at the entry itself. Its failures are split up below: a missing entry is
    // reported as a failed open, anything else as a failed query.
    if (!Platform::ReadSymLink(native, target)) {
        const uint32_t error = Platform::GetLastError();
        if (error == Platform::kErrorFileNotFound || error == Platform::kErrorPathNotFound) {
            return SetLastError(MakeWin32PathError(TRACE_LOCATION_NAMED("win32_dir::OpenFile"), "OpenFileW",
                                                   FileError::Open, NativeToWidePath(native).c_str()));
        }
        // An entry that is no link is no reparse point.
        if (error == Platform::kErrorInvalidParameter) Platform::SetLastError(kErrorNotAReparsePoint);
        return SetLastError(MakeLastWin32Error(here, "FSCTL_GET_REPARSE_POINT", FileError::Read));
    }
    const std::vector<uint8_t> data = EncodeSymlinkReparse(target);
    // Nothing is copied in part: a target that cannot be encoded gives the invalid-data reason,
    // and a null or short buffer the one for too little room. In both cases bytesReturned stays 0.
    if (data.empty() || r.buffer == nullptr || r.size < data.size()) {
        Platform::SetLastError(data.empty() ? Platform::kErrorInvalidData
                                            : Platform::kErrorInsufficientBuffer);
        return SetLastError(MakeLastWin32Error(here, "FSCTL_GET_REPARSE_POINT", FileError::Read));
    }
    std::memcpy(r.buffer, data.data(), data.size());
    r.bytesReturned = static_cast<uint32_t>(data.size());
    ClearLastError();
}

void winnt_dir::Compress(bool compress) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    std::string native;
    if (!ComposeLongDirPath(native)) return SetLastError(Plain(here, FileError::Open));
    // O_DIRECTORY makes the open fail if the path is no directory, and O_CLOEXEC keeps the
    // descriptor from programs started meanwhile. ScopedFd closes it on every way out.
    Platform::ScopedFd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        Platform::SetLastErrorFromErrno(errno, native.c_str());
        return SetLastError(
            MakeWin32PathError(here, "OpenFileW", FileError::Open, NativeToWidePath(native).c_str()));
    }
    // Set exactly as a file sets its own.
    SetLastError(win32_file::SetCompressAttributes(fd.Get(), compress));
}

void winnt_dir::GetFileSystemName(ioctl_file_system_name& r) {
    const auto here = TRACE_LOCATION_NAMED("winnt_dir::IOCTL");
    // Emptied first, so the record holds an empty name after a failure.
    r.name[0] = 0;
    std::string native, mountPoint, fsType;
    // Composed here as well as inside GetVolumePathOfDir, because the error text below needs the
    // path and the computer needs its own error.
    if (!ComposeLongDirPath(native)) return SetLastError(Plain(here, FileError::Open));
    if (!GetVolumePathOfDir(mountPoint, fsType)) {
        return SetLastError(MakeWin32PathError(here, "GetVolumeInformationW", FileError::Open,
                                               NativeToWidePath(native).c_str()));
    }
    const WString wide = NativeToWidePath(fsType);
    // Unlike a volume label, a longer name is cut to the size of the array, with one unit kept for
    // the closing zero.
    const std::size_t n = std::min<std::size_t>(wide.size(), std::size(r.name) - 1);
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), r.name);
    r.name[n] = 0;
    ClearLastError();
}

// ---- free functions ------------------------------------------------------------------------------

std::unique_ptr<rio_dir> CreateCurrentDir() {
    // Captured once, at the first call.
    static const WString captured = [] {
        const std::string cwd = Platform::GetCurrentDirectory();
        WString composed;
        // If the working directory is unknown or cannot be composed, empty text is captured, and
        // the object then stands for the computer.
        if (cwd.empty() || !ComposePath(u"", NativeToWidePath(cwd), composed)) return WString();
        return composed;
    }();
    // Each call gives a new object on the captured path, so a later change of the working
    // directory has no effect on it. Null means no memory.
    return std::unique_ptr<rio_dir>(new (std::nothrow) winnt_dir(captured));
}

std::unique_ptr<rio_dir> CreateRootDir() {
    // The empty path is what makes this object the computer. Null means no memory, which both
    // callers in the directory class check for.
    return std::unique_ptr<rio_dir>(new (std::nothrow) winnt_dir(WString()));
}
