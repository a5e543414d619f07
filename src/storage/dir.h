// Vaultix::File::Dir: one directory of the cloud storage as a read-write directory object. Every
// operation becomes a call of the storage library's directory record, made inside the runtime's
// coroutine context; results become the object's last error (nothing is thrown to the caller).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/message_key.h"
#include "core/types.h"
#include "file/dir.h"
#include "storage/libraries.h"

namespace Vaultix::File {

// Error codes of module 0x203 raised by the directory.
inline constexpr uint32_t kErrorReadDirectory = 0x20303E8;
inline constexpr uint32_t kErrorDriveSize = 0x20303E9;
inline constexpr uint32_t kErrorOpenDirectory = 0x20303EA;
inline constexpr uint32_t kErrorOpenFile = 0x20303EB;
inline constexpr uint32_t kErrorFileLocked = 0x2032714;

// IOCTL "VSIO" (also answered as "ARIO"): a new reference to the directory record.
struct ioctl_storage_dir {
    uint32_t code;
    vs_dir* dir; // out, at byte 8; the caller releases it with vs_io_dir_put
};
inline constexpr uint32_t kIoctlStorageDir = MakeIoctlCode("VSIO");
inline constexpr uint32_t kIoctlStorageDirAlias = MakeIoctlCode("ARIO");

// IOCTL "ISFI" of the listing cursors: bit 0 of the current entry's flags.
struct ioctl_is_flagged {
    uint32_t code;
    uint32_t answer; // out, at byte 4: 0 or 1
};
inline constexpr uint32_t kIoctlIsFlagged = MakeIoctlCode("ISFI");

class Dir : public rio_dir {
public:
    // Takes over one reference of `record` (released when the object ends). `keepAlive` holds the
    // owner of `client` (the storage client) for as long as this object and the directories
    // opened from it exist. A null record or client is a fatal assertion of the runtime.
    Dir(vs_dir* record, vaultix_client* client, std::string fesAddress,
        std::shared_ptr<const void> keepAlive);
    ~Dir() override;

    // The record's path, "/" added when it does not end in one, then the entry name (UTF-8).
    // Throws 0x4001F for a null record or record path.
    static std::string GetFilePath(const vs_dir* record, const char* name);

    // An error of this directory (code, catalogue text, field "fesAddress") over `reason`; a
    // reason whose head is a file-library code (module 4) keeps that head on top.
    Common::Error MakeError(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                            const Common::Error& reason) const;

    // Opens a file record; with `lockOnOpen` takes the exclusive lock and closes the file again
    // when that fails ("File is locked."). Throws Common::Error.
    vs_file* OpenFile(const Common::WChar* name, int32_t flags, bool lockOnOpen);

    // rio_dir
    ri_file* OpenI(const file_identifier* id, bool share) override;
    ri_file* OpenI(const iterator* it, bool share) override;
    ri_file* OpenI(const Common::WChar* name, bool share) override;
    rio_dir* OpenDir(const file_identifier* id) override;
    rio_dir* OpenDir(const iterator* it) override;
    rio_dir* OpenDir(const Common::WChar* name) override;
    rio_dir* OpenDirOfPath(const Common::WChar** cursor) override;
    iterator* GetIterator(const file_identifier* id) override;
    iterator* GetIterator(const Common::WChar* name) override;
    iterator* GetIterator() override;
    iterator* GetSelfIterator() override;
    const Common::WChar* GetPath() override;
    int GetRelation(i_dir* other) override;
    int CompareNames(const file_identifier* a, const file_identifier* b) override;
    uint32_t GetDriveType() override;
    void GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) override;
    bool IsPathSeparator(Common::WChar c) override;
    Common::WChar GetPathSeparator() override;

    ro_file* OpenO(const Common::WChar* name, bool share) override;
    ro_file* OpenO(const file_identifier* id, bool share) override;
    ro_file* OpenO(const iterator* it, bool share) override;
    rio_file* OpenIO(const file_identifier* id, bool share) override;
    rio_file* OpenIO(const iterator* it, bool share) override;
    rio_file* OpenIO(const Common::WChar* name, bool share) override;
    rio_file* CreateIO(const Common::WChar* name, bool share, security_attributes_source* security) override;
    void Remove(const Common::WChar* name) override;
    void Rename(const Common::WChar* oldName, const Common::WChar* newName) override;
    void CreateDir(const Common::WChar* name, security_attributes_source* security) override;
    void RemoveDir(const Common::WChar* name) override;

    void IOCTL(void* record) override;

    vs_dir* Record() const { return m_record; }

private:
    rio_file* OpenAppend(const Common::WChar* name, int32_t flags, bool share);
    // The full storage path of a listing cursor's entry, or null (assertion) for another kind.
    static const Common::WString* CursorName(const iterator* it, Common::WString& out);
    static const Common::WString* IdentifierName(const file_identifier* id);
    // Runs a step that answers a storage result and sets the last error from it.
    template <typename Step>
    void Change(const char* operation, const Common::WChar* name, Step step);

    vs_dir* m_record;
    vaultix_client* m_client;
    Common::WString m_path;
    std::string m_fesAddress;
    std::shared_ptr<const void> m_keepAlive;
};

} // namespace Vaultix::File
