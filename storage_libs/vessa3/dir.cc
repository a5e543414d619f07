// Directory records over the storage client: listings, entries and subdirectories.
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "vessa3/internal.h"

namespace vessa3 {

namespace {

// Turns the operations of a directory record into requests sent through Call, resolving entry
// names against the record's own path. NewDir builds the record and fills its operation table, and
// private_[0] leads from the public part back to the Dir. A listing starts with FindFirst, moves
// on with FindNext and ends with FindClose, while its Find keeps one page of entries between the
// calls. A record holds one reference on the client, which PutDir gives back once the record's
// last reference is gone.
constexpr uint32_t kPageSize = 1000;

Dir* Of(vs_dir* dir) { return static_cast<Dir*>(dir->private_[0]); }

// Slot 0 covers list, stat, rename and the PathOp requests; opening a file goes through OpenFile,
// which takes slot 4.
int32_t DirTimeout(const Dir* dir) { return RequestTimeout(dir->timeouts.value[0]); }

// A listing: one page of entries at a time, the next asked for after the last name.
struct Find {
    vs_find pub{};
    std::vector<std::pair<std::string, vs_stat>> page;
    size_t index = 0;
    std::string next; // cursor of the next page; empty on the last one
    // Set together with next by LoadPage, so it is true exactly when next holds a cursor.
    bool more = false;
};

Find* Of(vs_find* handle) { return static_cast<Find*>(handle->private_); }

// Fetches the page after cursor, or the first page when cursor is empty. The Find changes only
// after the whole answer has been checked, so a failed load leaves the page, index and cursor as
// they were and the same load can be tried again.
int32_t LoadPage(Dir* dir, Find* find, const std::string& cursor, vs_error* error) {
    Json::Value answer;
    const std::string limit = std::to_string(kPageSize);
    int32_t rc;
    if (cursor.empty()) {
        rc = Call(dir->client, "GET", "list", {{"path", dir->path.c_str()}, {"limit", limit.c_str()}},
                  DirTimeout(dir), "list", dir->path, error, &answer);
    } else {
        rc = Call(dir->client, "GET", "list",
                  {{"path", dir->path.c_str()}, {"cursor", cursor.c_str()}, {"limit", limit.c_str()}},
                  DirTimeout(dir), "list", dir->path, error, &answer);
    }
    if (rc != 0) return rc;
    const Json::Value& entries = answer["entries"];
    const Json::Value& next = answer["next"];
    if (!entries.isArray() || !(next.isNull() || next.isString())) {
        SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "list", dir->path, "unreadable listing");
        return -QELT_EIO;
    }
    // The next page starts after a name that sorts after this page's cursor: a cursor that does
    // not move on would have us ask for ever.
    if (next.isString() && next.asString() <= cursor) {
        // With cursor "b", a next of "b" or "a" is refused and "c" is accepted. On the first page
        // the cursor is empty, so an empty next is refused too; a cursor kept in the Find is
        // therefore never empty, and FindNext cannot restart the listing from the top.
        SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "list", dir->path, "the listing does not move on");
        return -QELT_EIO;
    }
    // Read whole before it replaces the present page, whose entry the handle still names.
    std::vector<std::pair<std::string, vs_stat>> page;
    for (const Json::Value& entry : entries) {
        vs_stat st;
        if (!entry.isObject() || !entry["name"].isString() || !ReadStat(entry["stat"], &st)) {
            SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "list", dir->path, "unreadable listing entry");
            return -QELT_EIO;
        }
        page.emplace_back(entry["name"].asString(), st);
    }
    find->page = std::move(page);
    find->index = 0;
    find->more = next.isString();
    find->next = find->more ? next.asString() : std::string();
    return 0;
}

// Positions the handle on the current entry; 1 when there is one, 0 at the end.
int32_t Position(Find* find) {
    // The index may equal the page size, which is the state after the last entry and also that of
    // an empty page.
    if (find->index >= find->page.size()) {
        find->pub.name = nullptr;
        return 0;
    }
    // Borrowed from the page: the name stays valid until a later page replaces this one or
    // FindClose deletes the Find.
    find->pub.name = find->page[find->index].first.c_str();
    find->pub.stat = find->page[find->index].second;
    return 1;
}

int32_t FindFirst(vs_dir* record, int32_t /*flags*/, vs_find** handle, vs_error* error) {
    if (handle == nullptr) return -QELT_EINVAL;
    *handle = nullptr;
    auto* find = new (std::nothrow) Find;
    if (find == nullptr) return -QELT_ENOMEM;
    find->pub.private_ = find;
    Dir* dir = Of(record);
    const int32_t rc = LoadPage(dir, find, std::string(), error);
    // The handle has not been given out yet, so the Find must be freed here; the caller gets null
    // and has nothing to close.
    if (rc != 0) {
        delete find;
        return rc;
    }
    // Pages may come back empty while the server has more (entries removed meanwhile).
    while (find->page.empty() && find->more) {
        const int32_t next = LoadPage(dir, find, find->next, error);
        if (next != 0) {
            delete find;
            return next;
        }
    }
    *handle = &find->pub;
    return Position(find);
}

int32_t FindNext(vs_dir* record, vs_find* handle, vs_error* error) {
    if (handle == nullptr) return -QELT_EINVAL;
    Find* find = Of(handle);
    // Stops at the page size, so repeated calls at the end keep answering 0. After a failed load
    // the index is already there, and the next call goes straight to asking for the same page
    // again.
    if (find->index < find->page.size()) ++find->index;
    // A loop, since a page that was just loaded can be empty while more is still true.
    while (find->index >= find->page.size() && find->more) {
        const int32_t rc = LoadPage(Of(record), find, find->next, error);
        if (rc != 0) return rc;
    }
    return Position(find);
}

void FindClose(vs_dir*, vs_find* handle) {
    // Frees local memory alone; no request is sent to end a listing. The name the handle pointed
    // to goes with it.
    if (handle != nullptr) delete Of(handle);
}

int32_t StatPath(Dir* dir, const std::string& path, vs_stat* st, vs_error* error) {
    Json::Value answer;
    const int32_t rc = Call(dir->client, "GET", "stat", {{"path", path.c_str()}}, DirTimeout(dir), "stat",
                            path, error, &answer);
    if (rc != 0) return rc;
    if (!ReadStat(answer, st)) {
        SetError(error, -QELT_EIO, VS_ERROR_RUNTIME, "stat", path, "unreadable stat answer");
        return -QELT_EIO;
    }
    return 0;
}

// The mask keeps the file type bits of a POSIX mode. A directory with mode 0x41ED gives 0x4000 and
// passes; a regular file with 0x81A4 gives 0x8000 and does not.
bool IsDir(const vs_stat& st) { return (st.mode & 0xF000) == 0x4000; }

int32_t StatOp(vs_dir* record, const char* name, int32_t /*flags*/, vs_stat* st, vs_error* error) {
    if (name == nullptr || st == nullptr) return -QELT_EINVAL;
    Dir* dir = Of(record);
    // An empty name resolves to the directory's own path, so it asks for the stat of the directory
    // itself.
    return StatPath(dir, Resolve(dir->path, name), st, error);
}

int32_t OpenDir(vs_dir* record, const char* name, vs_dir** subdir, vs_error* error) {
    if (name == nullptr || subdir == nullptr) return -QELT_EINVAL;
    *subdir = nullptr;
    Dir* dir = Of(record);
    const std::string path = Resolve(dir->path, name);
    // The type is checked before a record is made, so a missing path or a plain file fails here
    // and not at the first listing.
    vs_stat st;
    const int32_t rc = StatPath(dir, path, &st, error);
    if (rc != 0) return rc;
    if (!IsDir(st)) {
        SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "open_dir", path, "not a directory");
        return -QELT_EINVAL;
    }
    // The new record takes its own client reference and a copy of the time-outs. It does not refer
    // to its parent, which may be released first, and later time-out changes on the parent do not
    // reach it.
    Dir* sub = NewDir(dir->client, path, dir->timeouts);
    if (sub == nullptr) return -QELT_ENOMEM;
    *subdir = &sub->pub;
    return 0;
}

int32_t OpenFileOp(vs_dir* record, const char* name, int32_t flags, vs_file** file, vs_error* error) {
    // OpenFile writes through file and reads name without checking them, so both must be non-null
    // from here on.
    if (name == nullptr || file == nullptr) return -QELT_EINVAL;
    return OpenFile(Of(record), name, flags, file, error);
}

// An entry change names its entry: an empty name would change the directory itself.
bool NoEntryName(Dir* dir, const char* function, const char* name, vs_error* error) {
    // Reads the first character, so callers must rule out a null name beforehand.
    if (name[0] != '\0') return false;
    SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, function, dir->path, "no entry name");
    return true;
}

// Shared body of unlink, mkdir and rmdir. The endpoint text also serves as the function name in
// the error record.
int32_t PathOp(vs_dir* record, const char* endpoint, const char* name, vs_error* error) {
    if (name == nullptr) return -QELT_EINVAL;
    Dir* dir = Of(record);
    if (NoEntryName(dir, endpoint, name, error)) return -QELT_EINVAL;
    const std::string path = Resolve(dir->path, name);
    return Call(dir->client, "POST", endpoint, {{"path", path.c_str()}}, DirTimeout(dir), endpoint, path,
                error);
}

int32_t RenameOp(vs_dir* record, const char* old_name, const char* new_name, vs_error* error) {
    if (old_name == nullptr || new_name == nullptr) return -QELT_EINVAL;
    Dir* dir = Of(record);
    if (NoEntryName(dir, "rename", old_name, error) || NoEntryName(dir, "rename", new_name, error))
        return -QELT_EINVAL;
    // Both names resolve independently: in "/a", renaming "x" to "/b/y" sends "/a/x" and "/b/y",
    // so an absolute name can move an entry to another directory.
    const std::string from = Resolve(dir->path, old_name), to = Resolve(dir->path, new_name);
    return Call(dir->client, "POST", "rename", {{"from", from.c_str()}, {"to", to.c_str()}}, DirTimeout(dir),
                "rename", "'" + from + "' -> '" + to + "'", error);
}

int32_t UnlinkOp(vs_dir* record, const char* name, vs_error* error) {
    return PathOp(record, "unlink", name, error);
}
int32_t MkdirOp(vs_dir* record, const char* name, vs_error* error) {
    return PathOp(record, "mkdir", name, error);
}
int32_t RmdirOp(vs_dir* record, const char* name, int32_t, vs_error* error) {
    return PathOp(record, "rmdir", name, error);
}

// The storage path of a directory: absolute, without a trailing "/" (except the root).
std::string Normalized(const std::string& path) {
    // "/a/b//" becomes "/a/b", while "" and "///" both become "/". Resolve compares its base with
    // "/" and otherwise adds a slash, so it relies on this form.
    std::string p = path.empty() ? "/" : path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

} // namespace

Dir* NewDir(vaultix_client* client, const std::string& path, const vs_dir_timeouts& timeouts) {
    auto* dir = new (std::nothrow) Dir;
    if (dir == nullptr) return nullptr;
    // Copying the path can throw. Catching it here frees the record and lets callers treat null as
    // the one sign of failed allocation.
    try {
        dir->path = Normalized(path);
    } catch (...) {
        delete dir;
        return nullptr;
    }
    // Taken after the path is stored, so the failure exits above have no client reference to give
    // back.
    vxs_ops(client)->get(client);
    dir->client = client;
    dir->timeouts = timeouts;
    dir->pub.private_[0] = dir;
    dir->pub.ctx = vxs_ops(client)->process(client);
    // Points into the record's own string, so path must not be changed while the record is in use.
    dir->pub.path = dir->path.c_str();
    dir->pub.ops = vs_dir_ops{
        Guard<FindFirst>::Call,  Guard<FindNext>::Call, Guard<FindClose>::Call, Guard<OpenDir>::Call,
        Guard<OpenFileOp>::Call, Guard<RenameOp>::Call, Guard<UnlinkOp>::Call,  nullptr,
        Guard<StatOp>::Call,     Guard<MkdirOp>::Call,  Guard<RmdirOp>::Call};
    return dir;
}

} // namespace vessa3

namespace vessa3 {
namespace {

int32_t OpenVaultixDir(vaultix_client* client, const char* path, vs_dir** dir, vs_error* error) {
    if (client == nullptr || dir == nullptr) return -QELT_EINVAL;
    *dir = nullptr;
    if (path == nullptr || path[0] != '/') {
        vessa3::SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "open", path != nullptr ? path : "",
                         "the path must start with \"/\"");
        return -QELT_EINVAL;
    }
    // Made before the path is known to be a directory, because the stat below runs as an operation
    // of a record. The time-outs start at zero, which means none.
    vessa3::Dir* record = vessa3::NewDir(client, path, vs_dir_timeouts{});
    if (record == nullptr) return -QELT_ENOMEM;
    vs_stat st;
    // Called through the table and so through Guard: an exception comes back as a code, and the
    // record is still released below. The path is absolute, so Resolve uses it as it stands.
    const int32_t rc = record->pub.ops.stat(&record->pub, path, 0, &st, error);
    if (rc != 0 || (st.mode & 0xF000) != 0x4000) {
        // A failed stat has filled the error record itself; a successful one on something else
        // than a directory needs its own text.
        if (rc == 0) vessa3::SetError(error, -QELT_EINVAL, VS_ERROR_RUNTIME, "open", path, "not a directory");
        vs_io_dir_put(&record->pub);
        return rc != 0 ? rc : -QELT_EINVAL;
    }
    *dir = &record->pub;
    return 0;
}

void PutDir(vs_dir* dir) {
    if (dir == nullptr) return;
    auto* record = static_cast<vessa3::Dir*>(dir->private_[0]);
    // fetch_sub answers the count before the decrement, so 1 means this was the last reference.
    if (record->refs.fetch_sub(1) != 1) return;
    // Saved first, because the record that holds the pointer is deleted before the client
    // reference is given back.
    vaultix_client* client = record->client;
    delete record;
    vxs_ops(client)->put(client);
}

} // namespace
} // namespace vessa3

extern "C" {

VESSA3_API int32_t vs_io_open_vaultix_dir_cl(vaultix_client* client, const char* path, vs_dir** dir,
                                             vs_error* error) {
    return vessa3::Guard<vessa3::OpenVaultixDir>::Call(client, path, dir, error);
}

// Applies to later requests on this record. Files and subdirectories opened earlier keep the
// copies they took.
VESSA3_API void vs_io_vaultix_set_dir_ops_timeout(vs_dir* dir, const vs_dir_timeouts* timeouts) {
    if (dir != nullptr && timeouts != nullptr)
        static_cast<vessa3::Dir*>(dir->private_[0])->timeouts = *timeouts;
}

// The pointer leads into the record: it shows later changes and is valid only while the caller
// holds a reference.
VESSA3_API const vs_dir_timeouts* vs_io_vaultix_get_dir_timeout(vs_dir* dir) {
    return dir != nullptr ? &static_cast<vessa3::Dir*>(dir->private_[0])->timeouts : nullptr;
}

VESSA3_API vs_dir* vs_io_dir_get(vs_dir* dir) {
    // Pairs with one vs_io_dir_put; the same pointer is returned, not a new record.
    if (dir != nullptr) static_cast<vessa3::Dir*>(dir->private_[0])->refs.fetch_add(1);
    return dir;
}

VESSA3_API void vs_io_dir_put(vs_dir* dir) { vessa3::Guard<vessa3::PutDir>::Call(dir); }

} // extern "C"
