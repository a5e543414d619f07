/*
 * Adapts the storage library's directory records to the directory, cursor and file-opening
 * interfaces of Vaultix::File. Operations on a record run inside CallInQeltContext on that
 * record's own context, where the library's result code is turned into a Common::Error. Helpers
 * such as OpenFile throw that error; the public methods catch it, store it as the object's last
 * error and answer null, so a caller looks there after a null answer. A Dir, and a cursor that
 * stands on a real entry, owns one reference to its vs_dir and puts it back in its destructor.
 * Identifiers and listing cursors are first resolved to a full path and then opened like plain
 * names.
 */
#include "storage/dir.h"

#include <algorithm>
#include <limits>

#include "core/assert.h"
#include "core/error_codes.h"
#include "core/text_conversion.h"
#include "file/file_errors.h"
#include "messages/message_keys.h"
#include "storage/environment.h"
#include "storage/error_record.h"
#include "storage/errors.h"
#include "storage/file.h"
#include "storage/log_bridge.h"

namespace Vaultix::File {

namespace {

constexpr const Common::WChar kDot[] = u".";

// ---- Identifier: an entry named by its full storage path -----------------------------------------

class Identifier : public file_identifier {
public:
    explicit Identifier(Common::WString name) : m_name(std::move(name)) {}
    // The copy is a separate heap object with its own string, so it does not depend on the
    // original's lifetime.
    file_identifier* Clone() const override { return new Identifier(m_name); }
    const Common::WString& Name() const { return m_name; }

private:
    Common::WString m_name;
};

// ---- Cursors -----------------------------------------------------------------------------------

// The stat record's modification time (10-ns units) in milliseconds.
int64_t ModifyMilliseconds(const vs_stat& stat) { return static_cast<int64_t>(stat.mtime_10ns / 100000); }
uint32_t StatFileType(const vs_stat& stat) {
    // The mask keeps the type bits of a POSIX mode, in which 0x4000 marks a directory. Mode 0x41ED
    // gives 0x4000 and answers Directory; 0x81A4 gives 0x8000 and answers File, as does whatever
    // else is not a directory.
    return (stat.mode & 0xF000) == 0x4000 ? file_type::Directory : file_type::File;
}

// "ISFI": bit 0 of the entry's flags, as a 32-bit answer at byte 4; answers the cursor's new
// last error (cleared, or "not supported" for any other code).
Common::Error AnswerIsFlagged(void* record, const vs_stat& stat) {
    // The record must not be null, since its code is read at once. The answer is written only
    // after the code has matched, so a request with another code is left as it came.
    auto* request = static_cast<ioctl_is_flagged*>(record);
    if (request->code != kIoctlIsFlagged)
        return MakeFileError(TRACE_LOCATION_NAMED("(anonymous)::Iterator::IOCTL"), FileError::NotSupported);
    request->answer = stat.flags & 1u;
    return Common::Error();
}

// A listing of the storage (find_first / find_next).
class Iterator : public i_dir::iterator {
public:
    // Takes over one reference to the record and the open find handle; the destructor releases
    // both. The name belongs to the entry that find_first has already found, so a new cursor
    // stands on an entry and Next is needed only to move on.
    Iterator(vs_dir* record, vs_find* handle, Common::WString name, Common::WString directoryPath)
        : m_record(record), m_handle(handle), m_directoryPath(std::move(directoryPath)),
          m_name(std::move(name)) {
        if (record == nullptr || handle == nullptr) STORAGE_BUG_AT("(anonymous)::Iterator::Iterator", 60);
    }

    ~Iterator() override {
        // The handle is closed before the reference goes back, because find_close still works on
        // the record. The catch-all keeps an exception from leaving the destructor, which would
        // terminate the program.
        try {
            Vessa3::CallInQeltContext(m_record->ctx, [&] {
                m_record->ops.find_close(m_record, m_handle);
                Storage::Libs().vs_io_dir_put(m_record);
            });
        } catch (...) {
        }
    }

    void Next() override {
        // A cursor with an error does not move again: after the end, a further Next leaves
        // EndOfFile in place and makes no library call.
        if (HasError()) return;
        Detail::ErrorRecord error;
        const Common::TraceLocation location = TRACE_LOCATION;
        Common::Error result = Vessa3::CallInQeltContext(m_record->ctx, [&] {
            // The library answers below 0 for a failure, 0 at the end and above 0 for an entry.
            // The end is stored as the EndOfFile error, so a caller must read the code of the last
            // error to tell a finished listing from a broken one. The name changes only when a
            // good entry has arrived.
            const int32_t rc = m_record->ops.find_next(m_record, m_handle, &error.record);
            if (rc < 0) return MakeVessa3Error(location, "find_next", rc, m_record->path, &error.record);
            if (rc == 0) return MakeFileError(location, FileError::EndOfFile);
            if (m_handle->name == nullptr) return MakeFileError(location, FileError::Corrupted);
            m_name = Common::Utf8ToUnicode(m_handle->name);
            return Common::Error();
        });
        SetLastError(std::move(result));
    }

    file_identifier* GetIdentifier() override {
        // The directory path comes from Dir and already ends in a slash, so plain joining is
        // enough: "/a/" and "b" give "/a/b".
        return HasError() ? nullptr : new Identifier(m_directoryPath + m_name);
    }
    // The pointer goes into m_name, so it must not be used after the next Next or after the cursor
    // is gone.
    const Common::WChar* FileName() override { return HasError() ? nullptr : m_name.c_str(); }
    uint64_t Size() override { return HasError() ? 0 : static_cast<uint64_t>(m_handle->stat.size); }
    uint64_t AllocatedSize() override { return HasError() ? 0 : static_cast<uint64_t>(m_handle->stat.alloc); }
    uint32_t FileType() override { return HasError() ? 0 : StatFileType(m_handle->stat); }
    int64_t ModifyTime() override { return HasError() ? 0 : ModifyMilliseconds(m_handle->stat); }
    void IOCTL(void* record) override { SetLastError(AnswerIsFlagged(record, m_handle->stat)); }

    // CursorName joins these two into the same full path that GetIdentifier builds, without
    // creating an identifier.
    const Common::WString& DirectoryPath() const { return m_directoryPath; }
    const Common::WString& CurrentName() const { return m_name; }

private:
    vs_dir* m_record;
    vs_find* m_handle;
    Common::WString m_directoryPath;
    Common::WString m_name;
};

// The one entry that a stat call described.
class SingleFileIterator : public i_dir::iterator {
public:
    // Keeps its own copy of the stat record, so it needs no find handle and its sizes and time
    // stay as they were at the query. The record reference passes to this object and is put back
    // by the destructor.
    SingleFileIterator(vs_dir* record, const vs_stat& stat, Common::WString name,
                       Common::WString directoryPath)
        : m_record(record), m_stat(stat), m_directoryPath(std::move(directoryPath)), m_name(std::move(name)) {
        if (record == nullptr) STORAGE_BUG_AT("(anonymous)::SingleFileIterator::SingleFileIterator", 120);
    }

    ~SingleFileIterator() override {
        try {
            Vessa3::CallInQeltContext(m_record->ctx, [&] { Storage::Libs().vs_io_dir_put(m_record); });
        } catch (...) {
        }
    }

    void Next() override {
        // There is one entry, so the first Next already reaches the end. An error that is already
        // set is kept and not covered by EndOfFile.
        if (!HasError()) SetLastError(MakeFileError(TRACE_LOCATION, FileError::EndOfFile));
    }
    file_identifier* GetIdentifier() override {
        return HasError() ? nullptr : new Identifier(m_directoryPath + m_name);
    }
    const Common::WChar* FileName() override { return HasError() ? nullptr : m_name.c_str(); }
    uint64_t Size() override { return HasError() ? 0 : static_cast<uint64_t>(m_stat.size); }
    uint64_t AllocatedSize() override { return HasError() ? 0 : static_cast<uint64_t>(m_stat.alloc); }
    uint32_t FileType() override { return HasError() ? 0 : StatFileType(m_stat); }
    int64_t ModifyTime() override { return HasError() ? 0 : ModifyMilliseconds(m_stat); }
    void IOCTL(void* record) override { SetLastError(AnswerIsFlagged(record, m_stat)); }

private:
    vs_dir* m_record;
    vs_stat m_stat;
    Common::WString m_directoryPath;
    Common::WString m_name;
};

// A directory without entries: at its end from the start; reading it is a programming error.
class EmptyIterator : public i_dir::iterator {
public:
    // Holds neither a record nor a find handle, so there is nothing to give back on destruction.
    // Dir::GetIterator() answers this cursor when find_first finds no entry, which lets callers
    // treat an empty directory like a listing that has run out.
    EmptyIterator() { SetLastError(MakeFileError(TRACE_LOCATION, FileError::EndOfFile)); }

    void Next() override {}
    file_identifier* GetIdentifier() override {
        Storage::Libs().qelt_bug("storage/dir", "(anonymous)::EmptyIterator::GetIdentifier");
        return nullptr;
    }
    const Common::WChar* FileName() override {
        Storage::Libs().qelt_bug("storage/dir", "(anonymous)::EmptyIterator::FileName");
        return nullptr;
    }
    uint64_t Size() override {
        Storage::Libs().qelt_bug("storage/dir", "(anonymous)::EmptyIterator::Size");
        return 0;
    }
    // Forwards to Size, so the bug report carries that method's name.
    uint64_t AllocatedSize() override { return Size(); }
    uint32_t FileType() override {
        Storage::Libs().qelt_bug("storage/dir", "(anonymous)::EmptyIterator::FileType");
        return 0;
    }
    int64_t ModifyTime() override { return 0; }
};

// The storage library's answer converted, for the entry changes.
std::string ToUtf8(const Common::WChar* name) { return Common::UnicodeToUtf8(name); }

} // namespace

// ---- Dir -----------------------------------------------------------------------------------------

Dir::Dir(vs_dir* record, vaultix_client* client, std::string fesAddress,
         std::shared_ptr<const void> keepAlive)
    : m_record(record), m_client(client), m_fesAddress(std::move(fesAddress)),
      m_keepAlive(std::move(keepAlive)) {
    if (record == nullptr || client == nullptr) STORAGE_BUG_AT("Vaultix::File::Dir::Dir", 210);
    try {
        // An empty name gives the directory's path with its closing slash. Cursors rely on that
        // slash when they append entry names, and GetRelation relies on it when it compares two
        // paths.
        m_path = Common::Utf8ToUnicode(GetFilePath(record, ""));
    } catch (...) {
        // The object is not made: its reference goes back.
        if (record != nullptr)
            Vessa3::CallInQeltContext(record->ctx, [&] { Storage::Libs().vs_io_dir_put(record); });
        // C++ runs no destructor for an object whose constructor throws, so ~Dir cannot do this
        // put. Passing the exception on lets OpenDir store it as its last error.
        throw;
    }
}

Dir::~Dir() {
    // Members are destroyed after this body, so what m_keepAlive holds is still held while the
    // record is put back. As in the cursors, no exception may leave a destructor.
    try {
        Vessa3::CallInQeltContext(m_record->ctx, [&] { Storage::Libs().vs_io_dir_put(m_record); });
    } catch (...) {
    }
}

std::string Dir::GetFilePath(const vs_dir* record, const char* name) {
    if (record == nullptr || record->path == nullptr)
        throw MakeFileError(TRACE_LOCATION_NAMED("Vaultix::File::Dir::GetFilePath"), FileError::InvalidUsage);
    std::string path = record->path;
    // The empty test must come first, because back() on an empty string is undefined. A path
    // "/data" with the name "x" gives "/data/x", "/data/" gives the same without a doubled slash,
    // and an empty path gives "/x". A null name is allowed and leaves the directory with its
    // slash.
    if (path.empty() || path.back() != '/') path += '/';
    if (name != nullptr) path += name;
    return path;
}

// Wraps the failure of one step in an error of the directory operation, and the module of the
// reason decides which of the two ends on top. A reason from outside the file module goes beneath
// the new error, and one with code 0 is left out because it reports no failure.
Common::Error Dir::MakeError(const Common::TraceLocation& location, uint32_t code, Common::MessageKey text,
                             const Common::Error& reason) const {
    Common::Error error = Common::MakeFieldError(
        location, code, text, {Common::ErrorField::String("fesAddress", m_fesAddress.c_str())});
    if (Common::GetErrorModule(reason.GetCode()) != Common::ErrorModule::kFile) {
        if (reason.GetCode() != 0) error.AddReason(reason);
        return error;
    }
    // The storage's classification stays on top: head of the reason, then this error, then the
    // reason's former chain.
    Common::Error rest = reason.GetReason();
    if (rest.GetCode() != 0) error.AddReason(rest);
    // The reason is const and AddReason changes the error it is called on, so the work is done on
    // a copy and the caller's error stays as it was.
    Common::Error head = reason;
    head.AddReason(error);
    return head;
}

// Answers an open file or throws; it never answers null. The caller takes over the handle, and
// OpenI and OpenAppend wrap it in a file object at once. With lockOnOpen set, a returned handle
// also holds the exclusive lock.
vs_file* Dir::OpenFile(const Common::WChar* name, int32_t flags, bool lockOnOpen) {
    if (name == nullptr) throw MakeFileError(TRACE_LOCATION, FileError::InvalidUsage);
    Detail::ErrorRecord error;
    const std::string utf8 = ToUtf8(name);
    const Common::TraceLocation location = TRACE_LOCATION;
    vs_file* file = nullptr;
    Common::Error opened = Vessa3::CallInQeltContext(m_record->ctx, [&] {
        const int32_t rc = m_record->ops.open_file(m_record, utf8.c_str(), flags, &file, &error.record);
        return MakeVessa3Error(location, "DirPtr->ops.open_file", rc, utf8.c_str(), &error.record);
    });
    // A success code without a file is turned into an error here, because the lock step below and
    // the callers use the pointer without testing it.
    if (opened.GetCode() == 0 && file == nullptr) opened = MakeFileError(location, FileError::Corrupted);
    if (opened.GetCode() != 0) throw MakeError(location, kErrorOpenFile, Msg::StorageOpenFileFailed, opened);
    if (lockOnOpen) {
        // From here on the calls use the file's own context and operation table, not the
        // directory's.
        Common::Error locked = Vessa3::CallInQeltContext(file->ctx, [&] {
            const int32_t rc = file->ops.lock(file, VS_LOCK_EXCLUSIVE, &error.record);
            return MakeVessa3Error(location, "file->ops.lock", rc, utf8.c_str(), &error.record);
        });
        if (locked.GetCode() != 0) {
            // The lock error is stored before the close, because the close needs the same error
            // record, which is reset for it. A failed close is only logged, so the caller learns
            // why the lock was refused and not what happened while tidying up.
            SetLastError(MakeError(location, kErrorFileLocked, Msg::StorageFileLocked, locked));
            error.Reset();
            const Vessa3::CleanupCalls cleanup;
            Common::Error closed = Vessa3::CallInQeltContext(file->ctx, [&] {
                const int32_t rc = file->ops.close(file, &error.record);
                return MakeVessa3Error(location, "file->ops.close", rc, utf8.c_str(), &error.record);
            });
            if (closed.GetCode() != 0) Vessa3::Detail::PushLogEvent(4, closed);
            // Throws a copy of the stored lock error. The handle has been through close by now, so
            // it must not be used or returned.
            throw Common::Error(LastError());
        }
    }
    return file;
}

// ---- Opening -----------------------------------------------------------------------------------

const Common::WString* Dir::IdentifierName(const file_identifier* id) {
    // A null id or another implementation's identifier fails the cast, is reported by the
    // assertion and answers null. On success the pointer goes into the identifier itself, so it is
    // valid only while the identifier lives.
    const auto* identifier = dynamic_cast<const Identifier*>(id);
    if (identifier == nullptr) {
        SafeAssertFailed("dynamic_cast<T>(arg)", __FILE__, __LINE__);
        return nullptr;
    }
    return &identifier->Name();
}

// Builds the cursor's full path in the caller's string, since the cursor stores directory and name
// apart and has no joined text to point to. It accepts the listing cursor alone: a
// SingleFileIterator, an EmptyIterator or null fails the cast and answers null.
const Common::WString* Dir::CursorName(const iterator* it, Common::WString& out) {
    const auto* cursor = dynamic_cast<const Iterator*>(it);
    if (cursor == nullptr) {
        SafeAssertFailed("dynamic_cast<T>(arg)", __FILE__, __LINE__);
        return nullptr;
    }
    out = cursor->DirectoryPath() + cursor->CurrentName();
    return &out;
}

// This has to be a macro because it declares a variable in the calling method and also returns
// from it. Use it at most once per scope, and only in methods that answer a pointer.
#define STORAGE_NAME_OF_ID(id)                                                                               \
    const Common::WString* resolved = IdentifierName(id);                                                    \
    if (resolved == nullptr) {                                                                               \
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::InvalidUsage));                                \
        return nullptr;                                                                                      \
    }
// The joined path lives in a variable of the calling method, so the text behind "resolved" remains
// valid until the open that uses it has returned.
#define STORAGE_NAME_OF_CURSOR(it)                                                                           \
    Common::WString cursorName;                                                                              \
    const Common::WString* resolved = CursorName(it, cursorName);                                            \
    if (resolved == nullptr) {                                                                               \
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::InvalidUsage));                                \
        return nullptr;                                                                                      \
    }

// An identifier holds a full path built from m_path, so the overloads for identifiers and cursors
// hand on that path and not a name relative to this directory.
ri_file* Dir::OpenI(const file_identifier* id, bool share) {
    STORAGE_NAME_OF_ID(id)
    return OpenI(resolved->c_str(), share);
}

ri_file* Dir::OpenI(const iterator* it, bool share) {
    STORAGE_NAME_OF_CURSOR(it)
    return OpenI(resolved->c_str(), share);
}

ri_file* Dir::OpenI(const Common::WChar* name, bool share) {
    // Readers are opened without a lock, so exclusive reading cannot be provided; the request is
    // refused before the library is called.
    if (!share) {
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::NotSupported));
        return nullptr;
    }
    ClearLastError();
    // OpenFile reports by throwing, while this interface reports by null and the last error. Only
    // Common::Error is converted; another exception, such as std::bad_alloc, passes through to the
    // caller.
    try {
        return new ReadonlyFile(OpenFile(name, VS_O_RDONLY, false));
    } catch (const Common::Error& error) {
        SetLastError(error);
        return nullptr;
    }
}

rio_file* Dir::OpenAppend(const Common::WChar* name, int32_t flags, bool share) {
    ClearLastError();
    try {
        // Sharing is inverted into locking: a caller that does not share gets the file only with
        // the exclusive lock. OpenIO, CreateIO and OpenO all end here, so a change to this rule
        // reaches every writable open.
        return new AppendFile(OpenFile(name, flags, !share));
    } catch (const Common::Error& error) {
        SetLastError(error);
        return nullptr;
    }
}

rio_file* Dir::OpenIO(const Common::WChar* name, bool share) { return OpenAppend(name, VS_O_RDWR, share); }

rio_file* Dir::OpenIO(const file_identifier* id, bool share) {
    ClearLastError();
    STORAGE_NAME_OF_ID(id)
    return OpenIO(resolved->c_str(), share);
}

rio_file* Dir::OpenIO(const iterator* it, bool share) {
    STORAGE_NAME_OF_CURSOR(it)
    return OpenIO(resolved->c_str(), share);
}

rio_file* Dir::CreateIO(const Common::WChar* name, bool share, security_attributes_source*) {
    // Differs from OpenIO just by the create flag. The security source has no name and is not
    // used, so it does not influence the new file.
    return OpenAppend(name, VS_O_RDWR | VS_O_CREAT, share);
}

// A write-only request opens the file for reading and writing as OpenIO does; only the returned
// interface is narrower.
ro_file* Dir::OpenO(const Common::WChar* name, bool share) { return OpenIO(name, share); }

ro_file* Dir::OpenO(const file_identifier* id, bool share) {
    STORAGE_NAME_OF_ID(id)
    return OpenO(resolved->c_str(), share);
}

ro_file* Dir::OpenO(const iterator* it, bool share) {
    STORAGE_NAME_OF_CURSOR(it)
    return OpenO(resolved->c_str(), share);
}

rio_dir* Dir::OpenDir(const file_identifier* id) {
    STORAGE_NAME_OF_ID(id)
    return OpenDir(resolved->c_str());
}

rio_dir* Dir::OpenDir(const iterator* it) {
    STORAGE_NAME_OF_CURSOR(it)
    return OpenDir(resolved->c_str());
}

rio_dir* Dir::OpenDir(const Common::WChar* name) {
    if (name == nullptr) {
        STORAGE_BUG_AT("Vaultix::File::Dir::OpenDir", 330);
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::InvalidUsage));
        return nullptr;
    }
    ClearLastError();
    try {
        // The name "." means this directory, so no sub-directory is opened. The new Dir shares the
        // record and needs a reference of its own, because both objects will put one back.
        if (Common::WStringView(name) == kDot) {
            vs_dir* same = Vessa3::CallInQeltContext(m_record->ctx,
                                                     [&] { return Storage::Libs().vs_io_dir_get(m_record); });
            // Copying m_keepAlive makes the new directory a co-owner, so what it holds lasts until
            // the last Dir made this way is gone. The client is handed on as a bare pointer
            // without ownership.
            return new Dir(same, m_client, m_fesAddress, m_keepAlive);
        }
        Detail::ErrorRecord error;
        const std::string utf8 = ToUtf8(name);
        const Common::TraceLocation location = TRACE_LOCATION;
        vs_dir* sub = nullptr;
        Common::Error opened = Vessa3::CallInQeltContext(m_record->ctx, [&] {
            const int32_t rc = m_record->ops.open_dir(m_record, utf8.c_str(), &sub, &error.record);
            return MakeVessa3Error(location, "DirPtr->ops.open_dir", rc, utf8.c_str(), &error.record);
        });
        if (opened.GetCode() == 0 && sub == nullptr) opened = MakeFileError(location, FileError::Corrupted);
        if (opened.GetCode() != 0) {
            SetLastError(MakeError(location, kErrorOpenDirectory, Msg::StorageOpenDirFailed, opened));
            return nullptr;
        }
        // The reference that open_dir delivered passes to the new object, so no vs_io_dir_get is
        // called here, unlike in the branch for ".".
        return new Dir(sub, m_client, m_fesAddress, m_keepAlive);
    } catch (const Common::Error& error) {
        SetLastError(error);
        return nullptr;
    }
}

rio_dir* Dir::OpenDirOfPath(const Common::WChar** cursor) {
    ClearLastError();
    if (cursor == nullptr || *cursor == nullptr) {
        SetLastError(MakeFileError(TRACE_LOCATION, FileError::InvalidUsage));
        return nullptr;
    }
    const Common::WStringView text(*cursor);
    // Splits at the last slash and keeps the slash with the directory. For "a/b/c.txt" it is found
    // at index 3, so "a/b/" is opened and the cursor moves on by 4 to "c.txt".
    const size_t slash = text.rfind(u'/');
    // Without a slash the whole text is an entry name of this directory, so the cursor stays where
    // it is.
    if (slash == Common::WStringView::npos) return OpenDir(kDot);
    const Common::WString directory(text.substr(0, slash + 1));
    rio_dir* opened = OpenDir(directory.c_str());
    // The cursor moves only after a successful open; on failure the caller still has the complete
    // path, for instance for a message.
    if (opened != nullptr) *cursor += slash + 1;
    return opened;
}

// ---- Listing ------------------------------------------------------------------------------------

i_dir::iterator* Dir::GetIterator(const file_identifier*) {
    SetLastError(MakeFileError(TRACE_LOCATION, FileError::NotSupported));
    return nullptr;
}

i_dir::iterator* Dir::GetSelfIterator() {
    SetLastError(MakeFileError(TRACE_LOCATION, FileError::NotSupported));
    return nullptr;
}

i_dir::iterator* Dir::GetIterator(const Common::WChar* name) {
    try {
        Detail::ErrorRecord error;
        const std::string utf8 = ToUtf8(name);
        const Common::TraceLocation location = TRACE_LOCATION;
        vs_stat stat{};
        vs_dir* reference = Vessa3::CallInQeltContext(m_record->ctx, [&]() -> vs_dir* {
            const int32_t rc = m_record->ops.stat(m_record, utf8.c_str(), 0, &stat, &error.record);
            // The result is stored on success too, which removes an error left by an earlier call.
            // Without that, the HasError test on the next line could answer for an old failure.
            SetLastError(MakeVessa3Error(location, "DirPtr->ops.stat", rc, utf8.c_str(), &error.record));
            // The reference is taken only after a successful stat, so a failed query leaves
            // nothing to put back.
            return HasError() ? nullptr : Storage::Libs().vs_io_dir_get(m_record);
        });
        if (reference == nullptr) return nullptr;
        return new SingleFileIterator(reference, stat,
                                      name != nullptr ? Common::WString(name) : Common::WString(), m_path);
    } catch (const Common::Error& error) {
        SetLastError(error);
        return nullptr;
    }
}

i_dir::iterator* Dir::GetIterator() {
    ClearLastError();
    try {
        Detail::ErrorRecord error;
        const Common::TraceLocation location = TRACE_LOCATION;
        vs_find* handle = nullptr;
        vs_dir* reference = Vessa3::CallInQeltContext(m_record->ctx, [&]() -> vs_dir* {
            // This call both starts the listing and fetches its first entry: below 0 is a failure,
            // 0 an empty directory, and above 0 means the handle already describes an entry.
            const int32_t rc = m_record->ops.find_first(m_record, 1, &handle, &error.record);
            if (rc < 0)
                throw MakeError(location, kErrorReadDirectory, Msg::StorageReadDirFailed,
                                MakeVessa3Error(location, "find_first", rc, m_record->path, &error.record));
            if (rc == 0) {
                // No cursor will own the handle in this case, so it is closed here. The null
                // reference then tells the code after the call to answer an EmptyIterator.
                m_record->ops.find_close(m_record, handle);
                return nullptr;
            }
            if (handle == nullptr || handle->name == nullptr) {
                m_record->ops.find_close(m_record, handle);
                throw MakeFileError(location, FileError::Corrupted);
            }
            // The reference comes last, after the paths that end without a cursor, so those have
            // none to return. From here the Iterator is the owner of both reference and handle.
            return Storage::Libs().vs_io_dir_get(m_record);
        });
        if (reference == nullptr) return new EmptyIterator();
        return new Iterator(reference, handle, Common::Utf8ToUnicode(handle->name), m_path);
    } catch (const Common::Error& error) {
        SetLastError(error);
        return nullptr;
    }
}

// ---- Entry changes ------------------------------------------------------------------------------

template <typename Step>
void Dir::Change(const char* operation, const Common::WChar* name, Step step) {
    // Shared frame of Remove, CreateDir and RemoveDir: it converts the name, runs the step in the
    // record's context and stores the outcome. Success is stored as well and so replaces an older
    // error. The step must answer the library's result code and pass on the error record it is
    // given; the UTF-8 text lives until the call has returned.
    try {
        Detail::ErrorRecord error;
        const std::string utf8 = ToUtf8(name);
        const Common::TraceLocation location = TRACE_LOCATION_NAMED("Vaultix::File::Dir");
        SetLastError(Vessa3::CallInQeltContext(m_record->ctx, [&] {
            const int32_t rc = step(utf8.c_str(), &error.record);
            return MakeVessa3Error(location, operation, rc, utf8.c_str(), &error.record);
        }));
    } catch (const Common::Error& error) {
        SetLastError(error);
    }
}

void Dir::Remove(const Common::WChar* name) {
    // The text only names the call in an error and the lambda decides what is really called, so
    // the two must be changed together.
    Change("DirPtr->ops.unlink_file", name, [&](const char* utf8, vs_error* record) {
        return m_record->ops.unlink_file(m_record, utf8, record);
    });
}

void Dir::CreateDir(const Common::WChar* name, security_attributes_source*) {
    Change("DirPtr->ops.mkdir", name,
           [&](const char* utf8, vs_error* record) { return m_record->ops.mkdir(m_record, utf8, record); });
}

void Dir::RemoveDir(const Common::WChar* name) {
    Change("DirPtr->ops.rmdir", name, [&](const char* utf8, vs_error* record) {
        return m_record->ops.rmdir(m_record, utf8, 0, record);
    });
}

void Dir::Rename(const Common::WChar* oldName, const Common::WChar* newName) {
    // Clearing first means that only a failure has to be stored at the end. This method does not
    // use Change because it needs two names.
    ClearLastError();
    try {
        Detail::ErrorRecord error;
        const std::string from = ToUtf8(oldName);
        const std::string to = ToUtf8(newName);
        const Common::TraceLocation location = TRACE_LOCATION;
        // Lets an error show both names in one text: renaming a to b reads 'a' -> 'b'.
        const std::string shown = "'" + from + "' -> '" + to + "'";
        Common::Error renamed = Vessa3::CallInQeltContext(m_record->ctx, [&] {
            const int32_t rc = m_record->ops.rename(m_record, from.c_str(), to.c_str(), &error.record);
            return MakeVessa3Error(location, "rename", rc, shown.c_str(), &error.record);
        });
        if (renamed.GetCode() != 0) SetLastError(std::move(renamed));
    } catch (const Common::Error& error) {
        SetLastError(error);
    }
}

// ---- Queries ------------------------------------------------------------------------------------

const Common::WChar* Dir::GetPath() {
    ClearLastError();
    // The path ends in a slash, and the pointer is valid no longer than this object.
    return m_path.c_str();
}

uint32_t Dir::GetDriveType() {
    ClearLastError();
    return file_type::RemoteDrive;
}

bool Dir::IsPathSeparator(Common::WChar c) { return c == u'/'; }
Common::WChar Dir::GetPathSeparator() { return u'/'; }

// Compares the two stored paths as text, without asking the storage: 0 means the same directory, 1
// that the other one lies below this one, and 2 that neither holds. A directory of another
// implementation is reported by the assertion and also answers 2.
int Dir::GetRelation(i_dir* other) {
    ClearLastError();
    const auto* storage = dynamic_cast<const Dir*>(other);
    if (storage == nullptr) {
        SafeAssertFailed("dynamic_cast<T>(arg) == result", __FILE__, __LINE__);
        return 2;
    }
    const Common::WString& mine = m_path;
    const Common::WString& theirs = storage->m_path;
    const size_t n = mine.size();
    const size_t m = theirs.size();
    if (n > m) return 2;
    // Rejects paths that part in the middle of a name. With "/a/" here and "/abc/" there, indexes
    // 2 and 3 hold b and c, neither a slash, so the answer is 2. "/ab/" has a slash at index 3,
    // passes this test and is refused by the comparison below. The tests on n come first because
    // they keep both indexes in range.
    if (n < m && n > 0 && theirs[n - 1] != u'/' && theirs[n] != u'/') return 2;
    if (theirs.compare(0, n, mine) != 0) return 2;
    // The shorter path is now known to be a prefix, so only the lengths are left to decide: "/a/"
    // against "/a/b/" is 3 against 5 and answers 1.
    return n == m ? 0 : 1;
}

int Dir::CompareNames(const file_identifier* a, const file_identifier* b) {
    ClearLastError();
    const Common::WString* first = IdentifierName(a);
    const Common::WString* second = IdentifierName(b);
    if (first == nullptr || second == nullptr) return 0;
    // The comparison goes by code units of the full paths, so case matters and "/a/B" sorts before
    // "/a/a". Its result may be any positive or negative number and is reduced to 1 or -1.
    const int order = first->compare(*second);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void Dir::GetDriveSize(uint64_t& total, uint64_t& free, uint64_t& available) {
    // Written first: a caller that misses the error still reads no garbage.
    total = free = available = 0;
    try {
        vaultix_space_usage usage{};
        const Common::TraceLocation location = TRACE_LOCATION;
        Common::Error queried = Vessa3::CallInQeltContext(m_record->ctx, [&] {
            const Storage::Libraries& libs = Storage::Libs();
            const vs_dir_timeouts* timeouts = libs.vs_io_vaultix_get_dir_timeout(m_record);
            const int32_t milliseconds = timeouts != nullptr ? static_cast<int32_t>(timeouts->value[3]) : 0;
            // The limit is set inside the context call, directly before the request it applies to.
            // A missing timeout record or a value of 0 or less sets no limit here.
            if (milliseconds > 0)
                libs.qelt_co_ctx_set_timeout_(milliseconds, "Vaultix::File::Dir::GetDriveSize");
            const int32_t rc = libs.vaultix_get_space_usage(m_client, &usage);
            return MakeVessa3Error(location, "vaultix_get_space_usage", rc, m_record->path, nullptr);
        });
        if (queried.GetCode() != 0) {
            SetLastError(MakeError(location, kErrorDriveSize, Msg::StorageDriveSizeFailed, queried));
            return;
        }
        constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        // The two highest values are refused before the capping below, which would otherwise turn
        // them into an ordinary looking size.
        if (usage.used > std::numeric_limits<uint64_t>::max() - 2) {
            SetLastError(MakeFileError(location, FileError::NotSupported));
            return;
        }
        // Capping both numbers at the largest signed value keeps them from turning negative in the
        // casts below, and the difference of two such numbers cannot overflow.
        const uint64_t quota = std::min(usage.quota, kLargest);
        const uint64_t used = std::min(usage.used, kLargest);
        // Raising the total to the used amount keeps the unsigned subtraction from wrapping. Quota
        // 100 and used 30 give total 100, free 70 and available 70; with used 120 the total is 120
        // and free is 0.
        total = std::max(quota, used);
        free = total - used;
        available = static_cast<uint64_t>(static_cast<int64_t>(quota) - static_cast<int64_t>(used));
    } catch (const Common::Error& error) {
        SetLastError(error);
    }
}

void Dir::IOCTL(void* record) {
    auto* request = static_cast<ioctl_storage_dir*>(record);
    // Codes other than these two belong to the base class, which then also decides about the last
    // error.
    if (request->code != kIoctlStorageDir && request->code != kIoctlStorageDirAlias) {
        i_dir::IOCTL(record);
        return;
    }
    try {
        // The caller receives a reference of its own and has to put it back; the one held by this
        // object is not affected.
        request->dir =
            Vessa3::CallInQeltContext(m_record->ctx, [&] { return Storage::Libs().vs_io_dir_get(m_record); });
        ClearLastError();
    } catch (const Common::Error& error) {
        SetLastError(error);
    }
}

} // namespace Vaultix::File
