// The directory interfaces, their iterators and entry identifiers.
//
// A directory stores the outcome of each operation that can fail as its last error (success
// when it succeeds); queries that cannot fail leave it alone. Objects answered by open, create,
// iterator, identifier and clone operations are new and belong to the caller, who deletes them
// through the virtual destructor of any facet. Names and paths are UTF-16 texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "file/file_object.h"

// The kind of an entry, a volume or a well-known folder: below 128 file kinds, 128 and above
// folders and drives (callers rely on that split).
namespace file_type {
enum : uint32_t {
    File = 0,
    FileLink = 5, // a file reached through a link
    ShellLink = 6,
    Directory = 128,
    FloppyDrive = 129,
    RemovableDrive = 130,
    FixedDrive = 131,
    RemoteDrive = 132,
    CdromDrive = 133,
    RamDisk = 136,
    UnknownDrive = 137,
    Computer = 138, // the list of drives
    Network = 139,
    Server = 141,
    Share = 142,
    CommonAppData = 143,
    UserAppData = 144,
    UserLocalAppData = 145,
    Documents = 147,
    Desktop = 148,
    Temporary = 149,
    Junction = 150, // a directory that stands for another place (a mount point here)
    DirectorySymLink = 151,
    OtherReparsePoint = 154,
    CommonAppData2 = 156, // treated like CommonAppData
};
} // namespace file_type

inline bool IsDirectoryType(uint32_t type) { return type >= file_type::Directory; }

class i_dir;

// The callback object of `i_dir::EnableNotification`; reference-counted.
class notification_sink {
public:
    // Called with a temporary directory object for the changed directory; the caller of the
    // callback deletes it after the call returns.
    virtual void OnChange(i_dir* changed) = 0;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    virtual ~notification_sink() = default;

private:
    std::atomic<int32_t> m_refs{1};
};

// Optional supplier of security attributes for creating entries. The local file system of this
// platform takes no security attributes: every caller passes null.
struct security_attributes_source {
    void* reserved;
    void* (*obtain)(security_attributes_source* source);
    uint32_t (*check)(void* attributes);
    void (*release)(void* attributes);
};

// An opaque, cloneable name of one directory entry, handed out by iterators and taken back by the
// directory that made it (or one of the same kind).
class file_identifier {
public:
    virtual ~file_identifier() = default;
    virtual file_identifier* Clone() const = 0;
};

// The identifier of the local directories: a shared, immutable, reference-counted payload holding
// the entry name and optional binary id bytes.
class the_identifier : public file_identifier {
public:
    // A null name counts as empty. An empty name without id bytes shares the static payload, as
    // does any identifier whose payload cannot be allocated.
    explicit the_identifier(const Common::WChar* name, const void* idBytes = nullptr, uint32_t idSize = 0);
    ~the_identifier() override;
    the_identifier(const the_identifier&) = delete;
    the_identifier& operator=(const the_identifier&) = delete;

    file_identifier* Clone() const override;

    const Common::WChar* Name() const;
    // The copied binary id bytes, or null.
    const void* BinaryId() const;
    // True when the identifier shares the static empty payload.
    bool IsStaticPayload() const;

    struct Payload;

private:
    the_identifier(Payload* payload, bool) : m_payload(payload) {}
    Payload* m_payload;
};

// The reading facet of a directory.
class i_dir : public virtual file_object {
public:
    class iterator;

    virtual i_file* OpenI(const file_identifier* id, bool share) = 0;
    virtual i_file* OpenI(const iterator* it, bool share) = 0;
    virtual i_file* OpenI(const Common::WChar* name, bool share) = 0;
    virtual i_dir* OpenDir(const file_identifier* id) = 0;
    virtual i_dir* OpenDir(const iterator* it) = 0;
    // A name may be a relative path of several components, or an absolute path where the class
    // allows it.
    virtual i_dir* OpenDir(const Common::WChar* name) = 0;
    // Opens the directory of the text up to and including the last separator at *cursor and
    // moves the cursor to the last component; without a separator the directory itself and the
    // cursor unchanged.
    virtual i_dir* OpenDirOfPath(const Common::WChar** cursor) = 0;
    // Default: null, last error untouched.
    virtual i_dir* OpenSelf();
    // A well-known folder (a file_type code). Default: unsupported.
    virtual i_dir* OpenSpecialDir(uint32_t kind);
    virtual iterator* GetIterator(const file_identifier* id) = 0;
    virtual iterator* GetIterator(const Common::WChar* name) = 0;
    // Over all entries; without any, the iterator's last error is already 0x40002.
    virtual iterator* GetIterator() = 0;
    // Positioned on the directory's own entry.
    virtual iterator* GetSelfIterator() = 0;
    // The directory's path, owned by the directory. Default: null.
    virtual const Common::WChar* GetPath();
    // 0 when `other` is this directory or has the same path, 1 when it lies inside this one,
    // 2 when unrelated (also for null).
    virtual int GetRelation(i_dir* other) = 0;
    // -1, 0 or 1 in the directory's collation.
    virtual int CompareNames(const file_identifier* a, const file_identifier* b) = 0;
    // Default: file_type::UnknownDrive.
    virtual uint32_t GetDriveType();
    // Byte counts of the volume. Default: all three 0, then unsupported.
    virtual void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available);
    // Default: an empty label when the capacity is not 0, then unsupported.
    virtual void GetVolumeLabel(Common::WChar* buffer, uint32_t capacity);
    // Default: true for "/" and backslash.
    virtual bool IsPathSeparator(Common::WChar c);
    // Default: backslash.
    virtual Common::WChar GetPathSeparator();
    // Default: false.
    virtual bool IsNotificationSupported();
    // A sink registers for change notification, null unregisters. Default: unsupported.
    virtual void EnableNotification(notification_sink* sink);
    // The last reported change was handled, so that the next change is reported. Default: nothing.
    virtual void RearmNotification();
    // The same operation under its other name.
    void DisableNotification() { RearmNotification(); }
    // Where the entry (or, for null, the directory itself) really lives. Default: itself.
    virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, uint32_t flags);
    // Shell namespace only. Defaults: null.
    virtual void* GetIDList(const file_identifier* id, bool flag);
    virtual std::pair<i_dir*, file_identifier*> OpenParentOf(const void* absoluteIdList);
    virtual void* GetShellFolder();

    // Default: unsupported, whatever the last error holds.
    void IOCTL(void* record) override;

protected:
    // Hands a freshly made iterator to the caller: null is out of memory; one holding an error
    // is deleted and its error becomes this directory's, except the end of the entries where
    // `endIsSuccess`. Answers the iterator, or null.
    iterator* AnswerIterator(iterator* it, const Common::TraceLocation& location, bool endIsSuccess);
};

// A directory cursor, positioned on an entry from its creation. After the last entry its last
// error becomes 0x40002, the normal end. Texts stay owned by the iterator until the next Next.
// Times are milliseconds since 1970-01-01 UTC, 0 when not known.
class i_dir::iterator : public virtual file_object {
public:
    virtual void Next() = 0;
    virtual file_identifier* GetIdentifier() = 0;
    virtual const Common::WChar* FileName() = 0;
    virtual const Common::WChar* ShortName();
    virtual const Common::WChar* DisplayName();
    virtual uint64_t Reserved1();
    virtual uint64_t Size() = 0;
    virtual uint64_t AllocatedSize();
    virtual uint32_t FileType() = 0;
    virtual int64_t ModifyTime();
    virtual int64_t ChangeTime();
    virtual int64_t CreateTime();
    virtual int64_t AccessTime();
    // Windows attribute bits, all ones when unknown.
    virtual uint32_t DOSAttributes();
    virtual int32_t UnixPermissions();
    virtual bool IsHidden();
    virtual int64_t UnixOwner();
    virtual int64_t UnixGroup();
    virtual const Common::WChar* OwnerSid();
    virtual uint32_t HardlinkCount();
    virtual uint64_t Reserved2();
    virtual uint64_t Reserved3();
    // 2 when the entry has (or is taken to have) sub-entries, 1 when not known, 0 when it cannot.
    virtual int SubEntriesHint();
    virtual uint64_t InodeId();
    virtual const Common::WChar* SymbolicLinkTarget();
};

using dir_iterator = i_dir::iterator;

// Files open as si_file, subdirectories as si_dir.
class si_dir : public i_dir {
public:
    si_file* OpenI(const file_identifier* id, bool share) override = 0;
    si_file* OpenI(const iterator* it, bool share) override = 0;
    si_file* OpenI(const Common::WChar* name, bool share) override = 0;
    si_dir* OpenDir(const file_identifier* id) override = 0;
    si_dir* OpenDir(const iterator* it) override = 0;
    si_dir* OpenDir(const Common::WChar* name) override = 0;
    si_dir* OpenDirOfPath(const Common::WChar** cursor) override = 0;
    si_dir* OpenSelf() override;
    si_dir* OpenSpecialDir(uint32_t kind) override;
};

// Files open as ri_file, subdirectories as ri_dir.
class ri_dir : public si_dir {
public:
    ri_file* OpenI(const file_identifier* id, bool share) override = 0;
    ri_file* OpenI(const iterator* it, bool share) override = 0;
    ri_file* OpenI(const Common::WChar* name, bool share) override = 0;
    ri_dir* OpenDir(const file_identifier* id) override = 0;
    ri_dir* OpenDir(const iterator* it) override = 0;
    ri_dir* OpenDir(const Common::WChar* name) override = 0;
    ri_dir* OpenDirOfPath(const Common::WChar** cursor) override = 0;
    ri_dir* OpenSelf() override;
    ri_dir* OpenSpecialDir(uint32_t kind) override;
};

// The writing facet of a directory. Unsupported defaults set 0x4000E.
class o_dir : public virtual file_object {
public:
    // Opens an existing entry for writing.
    virtual o_file* OpenO(const Common::WChar* name, bool share) = 0;
    // Deletes a file entry.
    virtual void Remove(const Common::WChar* name) = 0;
    virtual void Rename(const Common::WChar* oldName, const Common::WChar* newName) = 0;
    virtual void CreateHardLink(const Common::WChar* newName, const Common::WChar* existing);
    virtual void CreateSymLink(const Common::WChar* linkName, const Common::WChar* target);
    // "." creates the directory that the object itself denotes.
    virtual void CreateDir(const Common::WChar* name, security_attributes_source* security) = 0;
    // "." removes the directory that the object denotes.
    virtual void RemoveDir(const Common::WChar* name) = 0;
    virtual void SetAccessRights(const Common::WChar* name, security_attributes_source* security);
    virtual void SetDOSAttributes(const Common::WChar* name, uint32_t attributes);
    // Permission bits (07777) of an entry.
    virtual void SetUnixPermissions(const Common::WChar* name, uint32_t mode);
    virtual void SetUnixOwner(const Common::WChar* name, int64_t owner, int64_t group);
    virtual void CreateDeviceNode(const Common::WChar* name, uint32_t mode, uint64_t device);
    // Creates a file, or empties it when it exists.
    virtual o_file* CreateIO(const Common::WChar* name, bool share, security_attributes_source* security) = 0;
    virtual o_dir* OpenDir(const Common::WChar* name) = 0;
    virtual o_dir* OpenDirOfPath(const Common::WChar** cursor) = 0;

    // Default: unsupported, whatever the last error holds.
    void IOCTL(void* record) override;
};

// Files open for writing as ro_file, subdirectories as ro_dir.
class ro_dir : public o_dir {
public:
    ro_file* OpenO(const Common::WChar* name, bool share) override = 0;
    ro_file* CreateIO(const Common::WChar* name, bool share,
                      security_attributes_source* security) override = 0;
    ro_dir* OpenDir(const Common::WChar* name) override = 0;
    ro_dir* OpenDirOfPath(const Common::WChar** cursor) override = 0;
};

// A directory for reading and writing. `OpenDir` (name), `OpenDirOfPath` and `CreateIO` fill
// the slots of both facets with one override each.
class rio_dir : public ri_dir, public ro_dir {
public:
    using ri_dir::OpenDir;
    using ri_dir::OpenI;
    using ro_dir::CreateDir;
    using ro_dir::OpenO;
    using ro_dir::Remove;
    using ro_dir::RemoveDir;
    using ro_dir::Rename;

    virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
    virtual ro_file* OpenO(const iterator* it, bool share) = 0;
    virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
    virtual rio_file* OpenIO(const iterator* it, bool share) = 0;
    virtual rio_file* OpenIO(const Common::WChar* name, bool share) = 0;
    rio_file* CreateIO(const Common::WChar* name, bool share,
                       security_attributes_source* security) override = 0;

    rio_dir* OpenDir(const file_identifier* id) override = 0;
    rio_dir* OpenDir(const iterator* it) override = 0;
    rio_dir* OpenDir(const Common::WChar* name) override = 0;
    rio_dir* OpenDirOfPath(const Common::WChar** cursor) override = 0;
    // OpenDir (".").
    rio_dir* OpenSelf() override;
    rio_dir* OpenSpecialDir(uint32_t kind) override;

    // The facets' IOCTL defaults agree: unsupported.
    void IOCTL(void* record) override;
};

// The unbuffered facet of a local directory ("NCDR" answers it): files opened past the system's
// cache, whose reads and writes move whole sectors.
class nocache_dir : public virtual file_object {
public:
    // Opens the entry `name` of the directory for reading and writing past the cache: `mode` 0
    // creates or empties the file, 1 opens an existing one, 2 opens or creates it. Refused until
    // GetSectorSize has been asked. Answers a new file, or null with the last error set.
    virtual rio_file* OpenNoCache(const Common::WChar* name, uint32_t mode, bool share) = 0;
    // The sector size of the directory's volume in bytes (512 when it cannot be learned), which
    // the files OpenNoCache makes align to; the last error is left alone.
    virtual uint32_t GetSectorSize() = 0;
};
